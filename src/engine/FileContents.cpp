// Decoded files shared by the updates of a run, decoded once each.

#include "FileContents.h"

FileContents::FileContents (size_t budgetBytes) : budget (budgetBytes)
{
}

FileContents::Shared FileContents::existing (const Entry& entry)
{
    return entry.held != nullptr ? entry.held : entry.sent.lock();
}

FileContents::Shared FileContents::get (const NoxZip::ArchivedFile& file, NoxZip::ArchivedFile::ContentError& error)
{
    error = NoxZip::ArchivedFile::ContentError::none;
    const Key key { file.file.getFullPathName().toStdString(), file.archiveOffset, file.dataOffset, file.storedSize,
                    file.size };

    std::shared_ptr<Entry> entry;
    {
        const std::lock_guard<std::mutex> guard (lock);
        auto& slot = entries[key];
        if (slot == nullptr)
            slot = std::make_shared<Entry>();
        entry = slot;
        entry->lastAsked = ++askCount;
        if (auto content = existing (*entry))
            return content;
    }

    // One decodes, the others asking for the same file wait here and then find it.
    const std::lock_guard<std::mutex> decoding (entry->decoding);
    {
        const std::lock_guard<std::mutex> guard (lock);
        if (auto content = existing (*entry))
            return content;
    }

    auto content = std::make_shared<Content>();
    ++decodes;
    error = file.readContent (content->bytes);
    if (error != NoxZip::ArchivedFile::ContentError::none)
        return nullptr; // not kept: the next asker tries again
    content->size = file.size;

    Shared shared = std::move (content);
    const std::lock_guard<std::mutex> guard (lock);
    entry->sent = shared;
    hold (*entry, shared);
    return shared;
}

void FileContents::hold (Entry& entry, const Shared& content)
{
    entry.held = content;
    heldBytes += content->size;
    while (heldBytes > budget)
    {
        // The least recently asked for goes first; the new one last of all.
        Entry* oldest = nullptr;
        for (auto& [key, candidate] : entries)
            if (candidate->held != nullptr && candidate.get() != &entry
                && (oldest == nullptr || candidate->lastAsked < oldest->lastAsked))
                oldest = candidate.get();
        if (oldest == nullptr)
            oldest = &entry;
        heldBytes -= oldest->held->size;
        oldest->held.reset();
    }
}

size_t FileContents::getHeldBytes() const
{
    const std::lock_guard<std::mutex> guard (lock);
    return heldBytes;
}
