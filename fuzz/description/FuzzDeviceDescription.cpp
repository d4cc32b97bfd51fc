// Any bytes as a device description, as vireo-devemu and the tests read one
// from a file: the reader must neither crash nor read outside the text, refuse
// with a message or give a description, and a description it gives must be
// written back as one it reads again unchanged.

#include "DeviceModel.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    const std::string json (reinterpret_cast<const char*> (data), size);
    emu::DeviceDescription description;
    std::string error;
    if (! emu::parseDeviceDescription (json, description, error))
    {
        if (error.empty())
            std::abort(); // a refusal always says why
        return 0;
    }

    const auto written = emu::writeDeviceDescription (description);
    emu::DeviceDescription read;
    if (! emu::parseDeviceDescription (written, read, error) || ! (read == description))
        std::abort();
    return 0;
}
