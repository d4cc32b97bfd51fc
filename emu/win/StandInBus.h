#pragma once

// What the two stand-in system libraries of the Windows tests share: the folder
// that holds the emulated devices. Each device is a JSON device description
// NAME.json; while the device is plugged in, NAME.node exists beside it (the
// device path that CreateFileA opens, one open file at a time as WinUSB allows:
// StandInHandles.h). A test unplugs a device by deleting its
// node and plugs it in again by creating it. A node the program holds open
// cannot be deleted from inside Windows: there NAME.unplugged, while it exists,
// unplugs the device as well. The stand-in WinUSB writes what
// each device holds into NAME.rangeN.bin whenever the host sends a state
// request and when the device is closed, and its transcript into
// NAME.transcript after every transfer to the device, and into NAME.underway
// the most overlapped transfers it had under way at once. NAME.strings, when it
// exists, makes string descriptors declare other lengths; NAME.record, when it
// exists as the device is opened, has every OUT transfer that reached the
// device written into NAME.out when it is closed (StandInWinUsb.cpp).
//
// The folder is named by the environment variable VIREO_STANDIN_DEVICES.

#include <string>
#include <vector>

namespace StandIn
{
// {72B7FC1C-2485-2485-81E4-910F74BD7358}, the interface class of the devices.
extern const unsigned char interfaceClassBytes[16];

std::string devicesFolder();
// The device names (NAME of NAME.json), sorted, plugged in or not.
std::vector<std::string> listDevices();
std::string nodePath (const std::string& name);
std::string descriptionPath (const std::string& name);
bool isPlugged (const std::string& name);
} // namespace StandIn
