/*
 * Tests plain descriptor values and a name without making any USB call; the combined test compares
 * the name only once the descriptor numbers fit.
 */
#include "VireoRpcMatch.h"

#include <cstring>

bool isRpcInterfaceName (const char* interfaceName)
{
    if (interfaceName == nullptr)
        return false;

    // Searching from the right lets an earlier bracket pass: "Port (A) (RPC)" matches, while
    // "(RPC) 2" fails because its tail is compared whole.
    const char* lastParenthesis = std::strrchr (interfaceName, '(');
    return lastParenthesis != nullptr && std::strcmp (lastParenthesis, "(RPC)") == 0;
}

bool isRpcInterfaceDescriptor (uint8_t interfaceClass, uint8_t interfaceSubClass, uint8_t interfaceProtocol,
                               unsigned endpointCount)
{
    return interfaceClass == 0xFF && (interfaceSubClass == 0x44 || interfaceSubClass == 0xFF)
           && (interfaceProtocol == 0x00 || interfaceProtocol == 0xFF) && endpointCount == 2;
}

bool isRpcInterface (uint8_t interfaceClass, uint8_t interfaceSubClass, uint8_t interfaceProtocol,
                     unsigned endpointCount, const char* interfaceName)
{
    return isRpcInterfaceDescriptor (interfaceClass, interfaceSubClass, interfaceProtocol, endpointCount)
           && isRpcInterfaceName (interfaceName);
}
