/*
 * Reads the command line of the create subcommand and hands the finished list of files to
 * writeArchive. Options describing a file gather in one FileOptions until the next FILE argument
 * takes them, while the output, the version, --store and --allow-empty hold for the whole archive
 * wherever they stand. Checks that need only the arguments run first, then readInput loads every
 * file, and the archive is written last. Any failure on the way ends the run before the output is
 * touched.
 */
#include "PackArchiveWriter.h"
#include "PackCommands.h"

#include <map>

namespace Pack
{
namespace
{
// The per-file options seen since the last FILE.
struct FileOptions
{
    // Unset means the file's own name is used.
    std::optional<juce::String> name;
    juce::String comment;
    // Target and address are held in 64 bits because parseNumber delivers that; their ranges are
    // checked while parsing, so the casts in readInput lose nothing.
    uint64_t target = 0;
    uint64_t address = 0;
    // Unset means the file's modification time, which keeps --time 0 a valid choice of its own.
    std::optional<uint64_t> timeStamp;
};

// The device counts its memory in 16-bit words with 32-bit addresses.
constexpr uint64_t deviceWords = (uint64_t) 1 << 32;

// Fills input from one file and its options. The first condition that holds sets the error, and
// loading comes last in the chain, so nothing is read from a file already refused. Success is
// judged by error being empty, so it must be empty on entry. The address check rounds an odd
// length up to whole words: at 0xFFFFFFFF a file of 2 bytes ends exactly at the limit and passes,
// while 3 bytes need two words and are refused.
bool readInput (const juce::File& file, const FileOptions& options, bool store, bool allowEmpty, InputFile& input,
                juce::String& error)
{
    const auto path = file.getFullPathName();
    if (file.isDirectory())
        error = path + ": a folder, not a file";
    else if (! file.existsAsFile())
        error = path + ": no such file";
    else if ((uint64_t) file.getSize() > 0xFFFFFFFFu)
        error = path + ": " + juce::String (file.getSize())
                + " bytes; an archive's file is at most 4 GiB - 1 byte long";
    else if (file.getSize() == 0 && ! allowEmpty)
        error = path + ": an empty file (the program would write 0 bytes and report success); "
                       "--allow-empty takes it";
    else if (options.address + ((uint64_t) file.getSize() + 1) / 2 > deviceWords)
        error = path + ": at address 0x" + juce::String::toHexString ((juce::int64) options.address) + " its "
                + juce::String (file.getSize()) + " bytes run past the device's 32-bit word space";
    else if (! file.loadFileAsData (input.content))
        error = path + ": cannot be read";
    if (error.isNotEmpty())
        return false;

    input.name = options.name.value_or (file.getFileName());
    input.comment = options.comment;
    input.target = (uint16_t) options.target;
    input.address = (uint32_t) options.address;
    // Milliseconds become whole seconds. A modification time before 1970 is raised to 0, as a
    // negative number would wrap to a huge one in the unsigned field.
    input.timeStamp = (uint32_t) options.timeStamp.value_or (
        (uint64_t) juce::jmax ((juce::int64) 0, file.getLastModificationTime().toMilliseconds() / 1000));
    input.mayCompress = ! store;
    return true;
}
} // namespace

int runCreate (const juce::StringArray& args)
{
    juce::File out;
    uint64_t version = newestArchiveVersion;
    bool store = false;
    bool allowEmpty = false;
    FileOptions options;
    std::vector<std::pair<juce::File, FileOptions>> inputs;

    for (int i = 0; i < args.size(); ++i)
    {
        const auto& arg = args[i];
        juce::String value;
        // Takes the next argument as a number of at most maxValue. It captures i by reference, so
        // the loop goes on after the value.
        const auto number = [&] (uint64_t maxValue, uint64_t& target) {
            return takeValue (args, i, value) && parseNumber (value, maxValue, target);
        };

        if (arg == "-o")
        {
            if (! takeValue (args, i, value))
                return failUsage ("-o needs a file");
            out = juce::File::getCurrentWorkingDirectory().getChildFile (value);
        }
        else if (arg == "--version")
        {
            if (! number (newestArchiveVersion, version))
                return failUsage ("--version takes 0x000 to 0x210");
        }
        else if (arg == "--store")
            store = true;
        else if (arg == "--allow-empty")
            allowEmpty = true;
        else if (arg == "--name")
        {
            if (! takeValue (args, i, value))
                return failUsage ("--name needs a name");
            options.name = value;
        }
        else if (arg == "--comment")
        {
            if (! takeValue (args, i, options.comment))
                return failUsage ("--comment needs a text");
        }
        else if (arg == "--target")
        {
            if (! number (0xFFFF, options.target))
                return failUsage ("--target takes 0 to 0xFFFF");
        }
        else if (arg == "--address")
        {
            if (! number (0xFFFFFFFFu, options.address))
                return failUsage ("--address takes 0 to 0xFFFFFFFF");
        }
        else if (arg == "--time")
        {
            uint64_t seconds = 0;
            if (! number (0xFFFFFFFFu, seconds))
                return failUsage ("--time takes seconds since 1970");
            options.timeStamp = seconds;
        }
        else if (arg.startsWith ("-") && arg != "-")
            return failUsage ("unknown option " + arg);
        else
        {
            // A lone "-" also ends up here and is taken as a file name.
            inputs.emplace_back (juce::File::getCurrentWorkingDirectory().getChildFile (arg), options);
            // Each FILE starts afresh: with --target 1 a.bin b.bin, only a.bin gets target 1 and
            // b.bin gets 0.
            options = {};
        }
    }

    if (out == juce::File())
        return failUsage ("create needs -o OUT.vz");
    if (inputs.empty())
        return failUsage ("create needs at least one FILE");
    if (inputs.size() > (size_t) maxArchiveFiles)
        return fail ("an archive holds at most 63 files");
    // Options left over here were given after the last FILE, as in a.bin --name x, and would
    // otherwise vanish silently.
    if (options.name || options.comment.isNotEmpty() || options.timeStamp || options.target != 0
        || options.address != 0)
        return failUsage ("file options after the last FILE apply to nothing");

    // What the chosen layout cannot hold is refused, never dropped.
    if (! NoxZipFormat::isExtended ((uint16_t) version))
    {
        for (const auto& [file, fileOptions] : inputs)
        {
            // Gathers every unsuitable option of one file, so the message names them together; the
            // first such file ends the run.
            juce::StringArray dropped;
            if (fileOptions.comment.isNotEmpty())
                dropped.add ("--comment");
            if (fileOptions.target != 0)
                dropped.add ("--target");
            if (fileOptions.address != 0)
                dropped.add ("--address");
            // Tests whether the option was given, not its value, so --time 0 is refused as well.
            if (fileOptions.timeStamp)
                dropped.add ("--time");
            if (! dropped.isEmpty())
                return fail ("version 0x" + juce::String::toHexString ((juce::int64) version).paddedLeft ('0', 3)
                             + " holds no comment, target, address or time stamp (0x200 and later do): "
                             + dropped.joinIntoString (", ") + " for " + file.getFullPathName());
        }
    }

    // The program merges files of the same name into one: each name once.
    std::map<juce::String, juce::String> inputByName;
    for (const auto& [file, fileOptions] : inputs)
    {
        // The same fallback as in readInput, so the name compared here is the one that goes into
        // the archive. The comparison heeds case: A.bin and a.bin count as two names.
        const auto name = fileOptions.name.value_or (file.getFileName());
        // emplace leaves an existing entry alone, so known still holds the path of the earlier
        // input for the message.
        const auto [known, isNew] = inputByName.emplace (name, file.getFullPathName());
        if (! isNew)
            return fail ("two inputs are named \"" + name + "\" in the archive: " + known->second + " and "
                         + file.getFullPathName() + " (give one of them another --name)");
    }

    // One slot for each input in command-line order, which is also the order of the archive's
    // table. All contents are in memory together until the archive is written.
    std::vector<InputFile> files (inputs.size());
    juce::String error;
    for (size_t i = 0; i < inputs.size(); ++i)
        if (! readInput (inputs[i].first, inputs[i].second, store, allowEmpty, files[i], error))
            return fail (error);

    // The cast is lossless, since --version was limited to newestArchiveVersion while parsing.
    if (! writeArchive (out, (uint16_t) version, files, error))
        return fail (error);
    return 0;
}
} // namespace Pack
