/*
 * Turns the folder named by the environment into a device list, building paths by plain joining
 * and reading plug state from the files present at each call, with nothing cached.
 */
#include "StandInBus.h"

#include <windows.h>

#include <algorithm>
#include <cstdlib>

namespace StandIn
{
// Laid out as a GUID lies in memory, first three fields little-endian, because isOurClass compares
// it with memcmp.
const unsigned char interfaceClassBytes[16] = { 0x1C, 0xFC, 0xB7, 0x72, 0x85, 0x24, 0x85, 0x24,
                                                0x81, 0xE4, 0x91, 0x0F, 0x74, 0xBD, 0x73, 0x58 };

std::string devicesFolder()
{
    const char* folder = std::getenv ("VIREO_STANDIN_DEVICES");
    return folder != nullptr ? folder : "";
}

std::vector<std::string> listDevices()
{
    std::vector<std::string> names;
    const auto folder = devicesFolder();
    if (folder.empty())
        return names;
    WIN32_FIND_DATAA found;
    const HANDLE search = FindFirstFileA ((folder + "\\*.json").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return names;
    do
    {
        std::string file = found.cFileName;
        // Drops the five characters of ".json": "pad.json" gives "pad".
        names.push_back (file.substr (0, file.size() - 5));
    } while (FindNextFileA (search, &found));
    FindClose (search);
    // The search promises no order, and SetupAPI's indexes and port numbers follow this one.
    std::sort (names.begin(), names.end());
    return names;
}

std::string nodePath (const std::string& name)
{
    return devicesFolder() + "\\" + name + ".node";
}

std::string descriptionPath (const std::string& name)
{
    return devicesFolder() + "\\" + name + ".json";
}

bool isPlugged (const std::string& name)
{
    const auto unplugged = devicesFolder() + "\\" + name + ".unplugged";
    // Reading attributes opens no handle on the node, so asking does not occupy the device.
    return GetFileAttributesA (nodePath (name).c_str()) != INVALID_FILE_ATTRIBUTES
           && GetFileAttributesA (unplugged.c_str()) == INVALID_FILE_ATTRIBUTES;
}
} // namespace StandIn
