#pragma once

// The emulated device: one model of a device's RPC interface that plays the far
// end of the bulk pipes. It parses request frames and data blocks and answers as a
// real device would, keeps what was programmed into each range, and records a
// transcript of what it received. Every test layer drives the same model: an
// in-process pipe pair, the emulated usbdevfs device under umockdev, and the
// Windows and macOS API layers.
//
// The model is not thread-safe: callers that reach it from several threads (the
// umockdev ioctl handler) guard it with a lock of their own.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace emu
{

struct RangeDescription
{
    uint16_t start = 0;        // in units of 65536 words
    uint16_t end = 0;          // one past, in units of 65536 words
    uint16_t targetType = 0;
    std::string name;          // at most 12 characters are sent
};

// What the device reports for a polled request (finalize, verify, a state).
struct BusyBehaviour
{
    unsigned polls = 0;        // replies that report progress before completion
    uint16_t waitMs = 0;
    std::string text;          // status line sent with state progress replies
    bool never = false;        // never completes
};

struct UsbIdentity
{
    uint16_t vendorID = 0x1234;
    uint16_t productID = 0x5678;
    uint16_t releaseNumber = 0x0100;
    std::string manufacturer;  // an empty text means the device has no such string
    std::string product;
    std::string serial;
    std::string interfaceName = "Vireo Programmer (RPC)";
    uint8_t interfaceClass = 0xFF;
    uint8_t interfaceSubClass = 0x44;
    uint8_t interfaceProtocol = 0x00;
    unsigned endpointCount = 2;       // 2: one bulk IN and one bulk OUT
};

struct FaultDescription
{
    // 1-based number of the transaction (request) whose transfer fails, 0 = never;
    // the device behaves as unplugged from then on.
    unsigned failAtTransaction = 0;
    // 1-based number of the data block whose transfer fails, counted over all
    // programBlock requests, 0 = never.
    unsigned failAtBlock = 0;
    // Replies of this command (0 = none) get status wrongStatus instead.
    uint16_t wrongStatusCommand = 0;
    uint16_t wrongStatus = 2;
    // Replies of this command carry extraDataWords more (or fewer, if negative) data words.
    uint16_t wrongLengthCommand = 0;
    int extraDataWords = 0;
    bool shortForm = false;            // use the "st" reply form instead of "St"
    bool descriptionWrongLength = false;
};

struct DeviceDescription
{
    UsbIdentity usb;
    unsigned descriptionLayout = 1;    // programmer description layout 0 or 1
    uint16_t fragmentWordSize = 32;
    std::vector<RangeDescription> ranges;
    BusyBehaviour finalize, verify;
    std::map<uint16_t, BusyBehaviour> states;   // by eProgramState number
    uint32_t restartQueryValue = 0;
    unsigned extraReplyWords = 0;      // pads every reply, to exercise long replies
    FaultDescription faults;
};

// Reads a device description from its JSON text; false with a message on error.
bool parseDeviceDescription (const std::string& json, DeviceDescription& out, std::string& error);
bool loadDeviceDescription (const std::string& path, DeviceDescription& out, std::string& error);

struct TranscriptEntry
{
    uint16_t command = 0;
    std::vector<uint16_t> params;
    uint16_t blockBytes = 0;
    uint16_t blockCount = 0;
};

class DeviceModel
{
public:
    explicit DeviceModel (DeviceDescription description);

    const DeviceDescription& getDescription() const { return description; }

    // Host to device: the bytes of one bulk OUT transfer. False when the transfer
    // fails (an injected fault or an unplugged device).
    bool receiveOut (const uint8_t* data, size_t length);

    enum class InResult { Data, Pending, Failed };
    // Device to host: one bulk IN transfer of at most maxLength bytes. Pending
    // when the device has nothing to send yet (the host's read stays outstanding).
    InResult sendIn (uint8_t* buffer, size_t maxLength, size_t& length);

    // Unplug: every later transfer fails.
    void unplug();
    bool isUnplugged() const;

    // What was programmed: word address -> bytes, per range index.
    const std::vector<uint8_t>& getRangeMemory (size_t rangeIndex) const;
    const std::vector<TranscriptEntry>& getTranscript() const;
};

} // namespace emu
