#pragma once

// The emulated device the backend tests plug in: the sample device's identity
// and interface name, two small ranges and large fragments, so that a test
// moves many bytes in few transfers. Test programs that use it link vireo_emu.

#include "DeviceModel.h"

#include <cstdint>
#include <string>

inline emu::DeviceDescription makeDescription (uint16_t vendorID = 0x1D50, uint16_t productID = 0x6174,
                                               const std::string& serial = "VS-000123")
{
    emu::DeviceDescription description;
    description.usb.vendorID = vendorID;
    description.usb.productID = productID;
    description.usb.releaseNumber = 0x0204;
    description.usb.manufacturer = "Vireo Instruments";
    description.usb.product = "Vireo Sample Device";
    description.usb.serial = serial;
    description.usb.interfaceName = "Vireo Update (RPC)";
    description.fragmentWordSize = 2048; // few, large transfers
    description.ranges = { { 0x0000, 0x0040, 0x0001, "Firmware" }, { 0x0100, 0x0200, 0x0010, "SoundBank" } };
    description.finalize.polls = 2;
    description.verify.polls = 1;
    return description;
}
