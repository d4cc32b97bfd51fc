// The dialog tests' helpers that do not depend on where the emulated devices are
// plugged in: the in-process bus and the emulated USB device share them.

#include "DialogTestSupport.h"

namespace DialogTesting
{

DeviceDescription makeDevice (uint16_t fragmentWordSize, std::vector<emu::RangeDescription> ranges,
                              const std::string& product)
{
    DeviceDescription description;
    description.usb.vendorID = 0x1D50;
    description.usb.productID = 0x6174;
    description.usb.manufacturer = "Vireo Instruments";
    description.usb.product = product;
    description.usb.interfaceName = "Vireo Update (RPC)";
    description.fragmentWordSize = fragmentWordSize;
    description.ranges = std::move (ranges);
    return description;
}

// Each reads the model under its lock: a worker may still be using the device.
std::vector<uint16_t> commandsOf (const DeviceModel& model)
{
    // The lock is held for the whole walk, and the caller gets copies, so the result stays valid
    // while the device goes on adding entries.
    const std::lock_guard<std::mutex> lock (model.getLock());
    std::vector<uint16_t> commands;
    for (const auto& entry : model.getTranscript())
        commands.push_back (entry.command);
    return commands;
}

std::vector<uint16_t> statesOf (const DeviceModel& model)
{
    const std::lock_guard<std::mutex> lock (model.getLock());
    std::vector<uint16_t> states;
    // The first parameter of a state request is the state. Polls of a busy state are requests too,
    // so one state can appear several times in a row.
    for (const auto& entry : model.getTranscript())
        if (entry.command == stateRequest && ! entry.params.empty())
            states.push_back (entry.params[0]);
    return states;
}

std::vector<emu::TranscriptEntry> entriesOf (const DeviceModel& model, uint16_t command)
{
    const std::lock_guard<std::mutex> lock (model.getLock());
    std::vector<emu::TranscriptEntry> entries;
    for (const auto& entry : model.getTranscript())
        if (entry.command == command)
            entries.push_back (entry);
    return entries;
}

void replug (DeviceModel& model)
{
    const std::lock_guard<std::mutex> lock (model.getLock());
    model.replug();
}

juce::MemoryBlock makeZip (const std::vector<std::pair<juce::String, std::string>>& entries)
{
    juce::ZipFile::Builder builder;
    // The stream keeps its own copy of the bytes and belongs to the builder, which reads it only
    // when the zip is written. The default time gives every entry the same fixed date.
    for (const auto& [name, bytes] : entries)
        builder.addEntry (new juce::MemoryInputStream (bytes.data(), bytes.size(), true), 9, name, juce::Time());
    juce::MemoryOutputStream out;
    builder.writeToStream (out, nullptr);
    return out.getMemoryBlock();
}

void expectProgrammed (const DeviceModel& model, size_t rangeIndex, const Bytes& content)
{
    std::vector<uint8_t> memory;
    {
        const std::lock_guard<std::mutex> lock (model.getLock());
        memory = model.getRangeMemory (rangeIndex);
    }
    const size_t blockBytes = 2u * model.getDescription().fragmentWordSize;
    // The device takes 16-bit words, so an odd length is rounded up. With 301 bytes and 128-word
    // fragments, 302 bytes are sent in blocks of 256, and the memory must be 512 bytes long, with
    // 0xFF from byte 301 on.
    const size_t sent = (content.size() + 1) / 2 * 2;
    // This must stop the helper on a mismatch, because the comparisons below rely on memory being
    // at least as long as content.
    ASSERT_EQ (memory.size(), (sent + blockBytes - 1) / blockBytes * blockBytes) << "range " << rangeIndex;
    EXPECT_TRUE (std::equal (content.begin(), content.end(), memory.begin())) << "range " << rangeIndex;
    EXPECT_TRUE (std::all_of (memory.begin() + (long) content.size(), memory.end(),
                              [] (uint8_t b) { return b == 0xFF; }))
        << "range " << rangeIndex;
}

bool pumpUntil (const std::function<bool()>& predicate, int limitMs)
{
    const auto limit = juce::Time::getMillisecondCounter() + (juce::uint32) limitMs;
    // The predicate is tested before the clock, so a condition that already holds succeeds without
    // pumping, and one met during the last slice still counts.
    while (! predicate())
    {
        if (juce::Time::getMillisecondCounter() > limit)
            return false;
        juce::MessageManager::getInstance()->runDispatchLoopUntil (2);
    }
    return true;
}

void pumpFor (int ms)
{
    // Runs the loop for the whole time, whatever happens; it suits checks that nothing more
    // arrives.
    juce::MessageManager::getInstance()->runDispatchLoopUntil (ms);
}

} // namespace DialogTesting
