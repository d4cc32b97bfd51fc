#include "PackArchiveWriter.h"
#include "PackCommands.h"

namespace Pack
{
namespace
{
// The per-file options seen since the last FILE.
struct FileOptions
{
    std::optional<juce::String> name;
    juce::String comment;
    uint64_t target = 0;
    uint64_t address = 0;
    std::optional<uint64_t> timeStamp;
};

bool readInput (const juce::File& file, const FileOptions& options, bool store, InputFile& input, juce::String& error)
{
    if (! file.existsAsFile() || ! file.loadFileAsData (input.content))
    {
        error = "cannot read " + file.getFullPathName();
        return false;
    }
    input.name = options.name.value_or (file.getFileName());
    input.comment = options.comment;
    input.target = (uint16_t) options.target;
    input.address = (uint32_t) options.address;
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
    FileOptions options;
    std::vector<std::pair<juce::File, FileOptions>> inputs;

    for (int i = 0; i < args.size(); ++i)
    {
        const auto& arg = args[i];
        juce::String value;
        const auto number = [&] (uint64_t maxValue, uint64_t& target) {
            return takeValue (args, i, value) && parseNumber (value, maxValue, target);
        };

        if (arg == "-o")
        {
            if (! takeValue (args, i, value))
                return fail ("-o needs a file");
            out = juce::File::getCurrentWorkingDirectory().getChildFile (value);
        }
        else if (arg == "--version")
        {
            if (! number (newestArchiveVersion, version))
                return fail ("--version takes 0x000 to 0x210");
        }
        else if (arg == "--store")
            store = true;
        else if (arg == "--name")
        {
            if (! takeValue (args, i, value))
                return fail ("--name needs a name");
            options.name = value;
        }
        else if (arg == "--comment")
        {
            if (! takeValue (args, i, options.comment))
                return fail ("--comment needs a text");
        }
        else if (arg == "--target")
        {
            if (! number (0xFFFF, options.target))
                return fail ("--target takes 0 to 0xFFFF");
        }
        else if (arg == "--address")
        {
            if (! number (0xFFFFFFFFu, options.address))
                return fail ("--address takes 0 to 0xFFFFFFFF");
        }
        else if (arg == "--time")
        {
            uint64_t seconds = 0;
            if (! number (0xFFFFFFFFu, seconds))
                return fail ("--time takes seconds since 1970");
            options.timeStamp = seconds;
        }
        else if (arg.startsWith ("-") && arg != "-")
            return fail ("unknown option " + arg);
        else
        {
            inputs.emplace_back (juce::File::getCurrentWorkingDirectory().getChildFile (arg), options);
            options = {};
        }
    }

    if (out == juce::File())
        return fail ("create needs -o OUT.vz");
    if (inputs.empty())
        return fail ("create needs at least one FILE");
    if (inputs.size() > (size_t) maxArchiveFiles)
        return fail ("an archive holds at most 63 files");
    if (options.name || options.comment.isNotEmpty() || options.timeStamp || options.target != 0
        || options.address != 0)
        return fail ("file options after the last FILE apply to nothing");

    std::vector<InputFile> files (inputs.size());
    juce::String error;
    for (size_t i = 0; i < inputs.size(); ++i)
        if (! readInput (inputs[i].first, inputs[i].second, store, files[i], error))
            return fail (error);

    if (! writeArchive (out, (uint16_t) version, files, error))
        return fail (error);
    return 0;
}
} // namespace Pack
