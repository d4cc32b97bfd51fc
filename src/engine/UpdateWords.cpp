/*
 * Turns the results and troubles of an update into the English messages a user reads. The
 * functions build on one another: outcome chooses the situation from the result's kind and from
 * whether a state request ended it, fileTrouble words what befell one file, and deviceTrouble
 * words what the device did. The caller passes in the advice, so each front end can suggest its
 * own remedy. The remaining helpers shape text, such as keeping it to a single line. No state is
 * kept between calls.
 */
#include "UpdateWords.h"

namespace UpdateWords
{

using Kind = UpdateEngine::Trouble::Kind;

// Gives a fragment in lower case, meant to follow a prefix such as a file's label. Status 5 while
// "writing" reads "the device reported error 5 while writing."; the advice is left out there.
// Kinds that do not concern the device give an empty text.
juce::String deviceTrouble (const UpdateEngine::Trouble& trouble, const juce::String& advice)
{
    switch (trouble.kind)
    {
        case Kind::gone:
        case Kind::noAnswer: return "the device stopped answering. " + advice;
        case Kind::refused:
            return "the device reported error " + juce::String (trouble.status) + " while " + trouble.activity + ".";
        default: return {};
    }
}

// The block size and archive messages come without label or full stop, and damagedArchive relies
// on that: it puts the file's name before them and its own ending after them. The cancel and
// device messages carry the label.
juce::String fileTrouble (const NoxZip::ArchivedFile& file, const UpdateEngine::Trouble& trouble,
                          const juce::String& advice)
{
    switch (trouble.kind)
    {
        case Kind::none: return {};
        case Kind::blockSize:
            return "The device reports a data block of " + juce::String (trouble.fragmentWords)
                   + " words and can not be programmed with it";
        case Kind::unreadable: return "Can not access source data";
        case Kind::damaged: return "Error decompressing block";
        case Kind::mismatch: return "Content does not match its checksum";
        case Kind::cancelled: return UpdateEngine::fileLabel (file) + ": programming was cancelled.";
        case Kind::refused:
        case Kind::gone:
        case Kind::noAnswer: break;
    }
    return UpdateEngine::fileLabel (file) + ": " + deviceTrouble (trouble, advice);
}

juce::String damagedArchive (const juce::String& where, const NoxZip::ArchivedFile& file,
                             const UpdateEngine::Trouble& trouble)
{
    auto name = "\"" + file.name + "\"";
    // The comment is added when it tells more than the name does.
    if (file.comment.isNotEmpty() && file.comment != file.name)
        name << " (" << file.comment << ")";
    return "the update archive " + (where.isEmpty() ? juce::String() : where + " ") + "is damaged: file " + name + ": "
           + fileTrouble (file, trouble, {}) + ". Nothing was written.";
}

juce::String notAnswering (int count, const juce::String& advice)
{
    // The advice is joined on without a space, so it has to bring its own separator, unlike the
    // one given to deviceTrouble.
    return count == 1 ? "1 compatible device did not answer; unplug it and plug it in again" + advice
                      : juce::String (count) + " compatible devices did not answer; unplug them and plug them in again"
                            + advice;
}

juce::String noPermission (const juce::String& advice)
{
    // The rule alone grants nothing: it runs the probe on each candidate device.
    return "a compatible device is attached, but this user may not use it. Install the udev rule "
           "70-vireo-updater.rules with its probe vireo-udev-probe, which come with the program's package, and plug "
           "the device in again"
           + advice;
}

juce::String asSentence (const juce::String& text)
{
    // The rest keeps its case, so file names inside it stay as they are; an empty text stays
    // empty.
    return text.substring (0, 1).toUpperCase() + text.substring (1);
}

bool isControl (juce::juce_wchar c)
{
    // The second range is DEL and the C1 controls. Printable Latin-1 starts above it, so a letter
    // such as 0xE9 passes.
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

juce::String oneLine (const juce::String& text)
{
    juce::String result;
    result.preallocateBytes (text.getNumBytesAsUTF8());
    for (auto p = text.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();
        result += juce::String::charToString (isControl (c) ? (juce::juce_wchar) '?' : c);
    }
    return result;
}

juce::String outcome (const UpdateEngine::Update::Result& result, const NoxZip& zip, const juce::String& advice)
{
    using ResultKind = UpdateEngine::Update::Result::Kind;
    const auto& trouble = result.trouble;
    // An index of -1, or one past the archive's files, gives null, and the branches below then use
    // words that name no file.
    const auto* file = result.file >= 0 && (uint32_t) result.file < zip.count ? &zip.files[result.file] : nullptr;

    if (result.kind == ResultKind::verified)
        return {};

    // Nothing was sent: the archive does not fit the device, or a file of it
    // cannot be delivered.
    if (result.kind == ResultKind::notStarted && ! result.atState)
    {
        if (file != nullptr && trouble.isArchiveTrouble())
            return asSentence (damagedArchive ({}, *file, trouble));
        return "Incompatible device: nothing was written.";
    }

    if (result.kind == ResultKind::cancelled)
    {
        // A cancel whose request had to be cut says what became of the device.
        if (file != nullptr && trouble.isDeviceTrouble())
            return fileTrouble (*file, trouble, advice);
        // A cancel that ended at a state request is not told as the programming of a file, even
        // when the result has a file index.
        if (file != nullptr && ! result.atState)
            return UpdateEngine::fileLabel (*file) + ": programming was cancelled.";
        return "Programming was cancelled.";
    }

    // A notStarted that ended at a state request also gets this far, and is worded by the switch
    // below.
    if (! result.atState)
        return file != nullptr ? fileTrouble (*file, trouble, advice) : deviceTrouble (trouble, advice);

    switch (result.state)
    {
        case VireoRpc::VireoProgrammer::UpdateStart:
            return "The update could not be started: " + deviceTrouble (trouble, advice);
        case VireoRpc::VireoProgrammer::UpdateEnd:
            return "The update could not be completed: " + deviceTrouble (trouble, advice);
        default: break;
    }
    // A file's start or end: told of that file.
    return (file != nullptr ? UpdateEngine::fileLabel (*file) : juce::String ("The update")) + ": "
           + deviceTrouble (trouble, advice);
}

} // namespace UpdateWords
