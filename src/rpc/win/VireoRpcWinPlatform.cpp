#include "VireoRpcWin.h"
#include "VireoRpcPlatform.h"

VireoRpc* createPlatformRpc()
{
    return VireoRpcWin::create();
}

unsigned getDevicesDeniedAccess (const VireoRpc&)
{
    // WinUSB devices are not guarded per user.
    return 0;
}

void cancelPendingTransfers (VireoRpc& rpc)
{
    if (auto* root = dynamic_cast<VireoRpcWin*> (&rpc))
        root->cancelTransfers();
}
