#pragma once

// The decoded content of an archive's compressed files, shared by every update
// of a run that sends them (vireo-flash's devices, at once or one after the
// other). A file is decoded the first time it is asked for, and only once however
// many updates ask for it at the same time: the first decodes it, the others
// wait for its bytes, which every one of them then reads, never writes.
//
// Memory: decoded files stay held for the updates that come later while they
// fit in the budget; when a newly decoded file does not, the files asked for
// least recently are let go. A file let go, or one larger than the budget by
// itself, lives on as long as an update still sends it, is handed to every
// update that asks for it meanwhile, and is decoded again only when asked for
// after its last sender finished. So the memory held is at most the budget plus
// the files being sent at the moment (one per update).
//
// Stored files are not held here: every update reads their bytes a chunk at a
// time from the archive's file, as the operating system's file cache serves them.

#include "NoxZip.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

class FileContents
{
public:
    // Enough for the decoded files of any release seen so far.
    static constexpr size_t defaultBudgetBytes = size_t { 256 } << 20;

    // A file's whole content, size bytes.
    struct Content
    {
        juce::HeapBlock<uint8_t> bytes;
        uint32_t size = 0;
    };
    using Shared = std::shared_ptr<const Content>;

    explicit FileContents (size_t budgetBytes = defaultBudgetBytes);
    FileContents (const FileContents&) = delete;
    FileContents& operator= (const FileContents&) = delete;

    // The content of a compressed file: its block decoded, which must yield
    // exactly its size. Null when it cannot be had, with why in error (the
    // file's own readContent's answer). Any thread; a file is known by where its
    // bytes lie (archive file, place in it, sizes), so the records of every
    // opening of the same archive, in whatever order, share one content.
    Shared get (const NoxZip::ArchivedFile& file, NoxZip::ArchivedFile::ContentError& error);

    // How many times a block was decoded, failures included.
    uint64_t getDecodeCount() const { return decodes.load(); }
    // Bytes of decoded content held for later updates (not those only senders hold).
    size_t getHeldBytes() const;

private:
    using Key = std::tuple<std::string, uint32_t, uint32_t, uint32_t, uint32_t>;

    struct Entry
    {
        std::mutex decoding;               // held while the file is decoded
        Shared held;                       // kept for later updates, within the budget
        std::weak_ptr<const Content> sent; // alive while an update holds it
        uint64_t lastAsked = 0;
    };

    // The content already there, held or still sent; null if none. Under lock.
    static Shared existing (const Entry& entry);
    // Keeps a newly decoded content, letting go of the least recently asked for
    // until the held ones fit the budget. Under lock.
    void hold (Entry& entry, const Shared& content);

    const size_t budget;
    mutable std::mutex lock; // the entries' map, held, sent, lastAsked and heldBytes
    std::map<Key, std::shared_ptr<Entry>> entries;
    size_t heldBytes = 0;
    uint64_t askCount = 0;
    std::atomic<uint64_t> decodes { 0 };
};
