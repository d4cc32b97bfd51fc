#pragma once

// What the RPC and device model tests share: loading the shipped device
// descriptions, small descriptions built in code, owning references, and a device
// whose pipes end in a model and which records every pipe call on the way.

#include "DeviceModel.h"
#include "InProcessRpc.h"
#include "LittleEndian.h"
#include "VireoRpcCore.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace rpctest
{
// The command numbers, named once by the host.
using Commands = VireoRpcCore::VireoProgrammer_Core;

inline emu::DeviceDescription loadShippedDevice (const std::string& fileName)
{
    emu::DeviceDescription description;
    std::string error;
    const bool loaded = emu::loadDeviceDescription (std::string (VIREO_EMU_DEVICES_DIR) + "/" + fileName, description,
                                                    error);
    EXPECT_TRUE (loaded) << error;
    return description;
}

// A device with 64-byte blocks and two ranges: "Firmware" at word 0 (65536 words)
// and "SoundBank" at 0x01000000 (4 Mi words).
inline emu::DeviceDescription smallDevice()
{
    emu::DeviceDescription description;
    description.fragmentWordSize = 32;
    description.ranges = { { 0x0000, 0x0001, 0x0001, "Firmware" }, { 0x0100, 0x0140, 0x0010, "SoundBank" } };
    return description;
}

template <typename Counted>
using Held = VireoRpcHeld<Counted>;

struct PipeCall
{
    enum Kind
    {
        Flush,
        Write,
        Read
    };

    Kind kind;
    std::vector<uint8_t> bytes; // written, or delivered by a read
    uint32_t asked = 0;         // bytes a read offered room for
};

// The real core over the real model; each pipe call is recorded, then forwarded.
class RecordingDevice : public VireoRpcCore::UsbDevice_Core
{
public:
    explicit RecordingDevice (std::shared_ptr<emu::DeviceModel> modelToUse, int* destroyed = nullptr)
        : model (std::move (modelToUse)), destructions (destroyed)
    {
    }

    ~RecordingDevice() override
    {
        if (destructions != nullptr)
            ++*destructions;
    }

    uint32_t getReplyCapacity() const { return replyCapacity; }
    const std::shared_ptr<emu::DeviceModel>& getModel() const { return model; }

    std::vector<PipeCall> calls;

protected:
    // Every transfer is recorded as it starts and comes back at once; a device
    // that leaves one outstanding fails it (nothing here waits for a bus).
    bool startTransfer (Transfer& transfer) override
    {
        if (transfer.in)
        {
            size_t length = 0;
            const auto result = model->sendIn (transfer.buffer, transfer.length, length);
            calls.push_back ({ PipeCall::Read, std::vector<uint8_t> (transfer.buffer, transfer.buffer + length),
                               transfer.length });
            transfer.completed = result == emu::DeviceModel::InResult::Data;
            transfer.actual = (uint32_t) length;
        }
        else
        {
            calls.push_back ({ PipeCall::Write,
                               std::vector<uint8_t> (transfer.buffer, transfer.buffer + transfer.length), 0 });
            size_t taken = 0;
            transfer.completed = model->receiveOut (transfer.buffer, transfer.length, taken)
                                 == emu::DeviceModel::OutResult::Accepted;
            transfer.actual = (uint32_t) taken;
        }
        finished.push_back (&transfer);
        return true;
    }

    Transfer* waitForCompletion (int) override
    {
        if (finished.empty())
            return nullptr;
        auto* transfer = finished.front();
        finished.erase (finished.begin());
        return transfer;
    }

    void abortTransfers() override {}

    bool pipeFlushRead() override
    {
        calls.push_back ({ PipeCall::Flush, {}, 0 });
        return true;
    }

private:
    std::shared_ptr<emu::DeviceModel> model;
    int* destructions;
    std::vector<Transfer*> finished;
};

inline Held<RecordingDevice> recordingDevice (const emu::DeviceDescription& description)
{
    return Held<RecordingDevice> (new RecordingDevice (std::make_shared<emu::DeviceModel> (description)));
}

// The root's getProgrammer, which needs no enumeration.
inline Held<VireoRpc::VireoProgrammer> programmerOf (VireoRpc::UsbDevice& device)
{
    VireoRpcInProcess root;
    auto programmer = Held<VireoRpc::VireoProgrammer> (root.getProgrammer (&device));
    return programmer;
}

inline uint16_t wordAt (const std::vector<uint8_t>& bytes, size_t offset)
{
    return LittleEndian::readU16 (bytes.data() + offset);
}

// Deterministic bytes that do not repeat with any short period.
inline std::vector<uint8_t> patternBytes (size_t size, uint32_t seed)
{
    std::vector<uint8_t> bytes (size);
    uint32_t state = seed * 2654435761u + 1;
    for (auto& byte : bytes)
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = (uint8_t) state;
    }
    return bytes;
}

} // namespace rpctest
