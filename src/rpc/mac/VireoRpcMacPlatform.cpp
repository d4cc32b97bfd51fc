#include "VireoRpcMac.h"
#include "VireoRpcPlatform.h"

VireoRpc* createPlatformRpc()
{
    return new VireoRpcMac();
}

// A device held by another program is skipped like any interface that cannot
// be opened: there is no permission the user could be told to grant.
unsigned getDevicesDeniedAccess (const VireoRpc&)
{
    return 0;
}

void cancelPendingTransfers (VireoRpc& rpc)
{
    if (auto* root = dynamic_cast<VireoRpcMac*> (&rpc))
        root->cancelTransfers();
}
