/*
 * Makes the libusb root the platform's root, passing on null when libusb fails to initialise.
 */
#include "VireoRpcLinux.h"
#include "VireoRpcPlatform.h"

VireoRpc* createPlatformRpc()
{
    return VireoRpcLinux::create();
}
