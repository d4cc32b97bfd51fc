#include "VireoRpcLinux.h"
#include "VireoRpcPlatform.h"

VireoRpc* createPlatformRpc()
{
    return VireoRpcLinux::create();
}

unsigned getDevicesDeniedAccess (const VireoRpc& rpc)
{
    const auto* root = dynamic_cast<const VireoRpcLinux*> (&rpc);
    return root != nullptr ? root->getDevicesDeniedAccess() : 0;
}

void cancelPendingTransfers (VireoRpc& rpc)
{
    if (auto* root = dynamic_cast<VireoRpcLinux*> (&rpc))
        root->cancelTransfers();
}
