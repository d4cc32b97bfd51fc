#include "VireoRpcMac.h"
#include "VireoRpcPlatform.h"

// A device held by another program is skipped like any interface that cannot
// be opened: there is no permission the user could be told to grant, so the
// root counts no device denied.
VireoRpc* createPlatformRpc()
{
    return new VireoRpcMac();
}
