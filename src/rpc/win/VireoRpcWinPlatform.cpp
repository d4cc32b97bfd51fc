#include "VireoRpcWin.h"
#include "VireoRpcPlatform.h"

// WinUSB devices are not guarded per user: the root counts no device denied.
VireoRpc* createPlatformRpc()
{
    return VireoRpcWin::create();
}
