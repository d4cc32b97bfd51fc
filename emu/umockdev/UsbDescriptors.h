#pragma once

// The standard USB descriptors of an emulated device, built from the device
// model's identity: what the kernel would show in sysfs and what the device
// answers to GET_DESCRIPTOR.

#include "DeviceModel.h"

#include <cstdint>
#include <string>
#include <vector>

namespace emu
{

struct UsbDescriptors
{
    // String indexes the device descriptor and the interface refer to (0: none).
    enum StringIndex : uint8_t
    {
        ManufacturerString = 1,
        ProductString = 2,
        SerialString = 3,
        InterfaceString = 4
    };

    static constexpr uint8_t inEndpoint = 0x81;
    static constexpr uint8_t outEndpoint = 0x01;
    static constexpr uint16_t maxPacketSize = 512; // high-speed bulk

    explicit UsbDescriptors (const UsbIdentity& identity);

    // The 18-byte device descriptor.
    std::vector<uint8_t> device;
    // The configuration descriptor with its interface and endpoints.
    std::vector<uint8_t> configuration;

    // String descriptor by index (0 is the list of languages) in the language
    // asked for; empty when the device has no such string, or does not
    // answer in that language (UsbIdentity::onlyListedLanguages).
    std::vector<uint8_t> string (uint8_t index, uint16_t language) const;

    // Device and configuration descriptor back to back, as sysfs holds them.
    std::vector<uint8_t> sysfsDescriptors() const;

private:
    UsbIdentity identity;
    std::vector<std::string> texts; // by string index; empty: none
};

} // namespace emu
