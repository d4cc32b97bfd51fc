// vireo-pack: makes and inspects update archives with the program's own reader
// and decoder, so that what it accepts is exactly what the program accepts.

#include "PackCommands.h"

#include <iostream>

namespace
{
const Pack::Command commands[] = {
    { "create",
      "create -o OUT.vz [--version V] [--store] [--allow-empty] [FILE-OPTIONS] FILE [[FILE-OPTIONS] FILE ...]\n"
      "      Writes an archive (version 0x210 unless --version names 0x000 to 0x20F).\n"
      "      Every file is compressed whenever that makes it smaller; --store keeps all uncompressed.\n"
      "      Every name is taken once; an empty FILE is refused unless --allow-empty is given.\n"
      "      FILE-OPTIONS apply to the FILE that follows them:\n"
      "        --name NAME      name in the archive (default: the file's name)\n"
      "        --comment TEXT   comment shown by the program (versions 0x200 and later)\n"
      "        --target T       target type, 0 to 0xFFFF (versions 0x200 and later)\n"
      "        --address A      load address in 16-bit words (versions 0x200 and later);\n"
      "                         the file must end inside the device's 32-bit word space\n"
      "        --time T         time stamp, seconds since 1970 (versions 0x200 and later;\n"
      "                         default: the file's modification time)\n"
      "      Names and comments take characters up to U+00FF; at most 63 files.",
      Pack::runCreate },
    { "list",
      "list [--json] ARCHIVE|PROGRAM [--offset N] [--size N]\n"
      "      Opens the archive as the program does and prints every record. A PROGRAM file\n"
      "      is read at the archive it carries; --offset and --size locate an archive inside\n"
      "      any larger file.",
      Pack::runList },
    { "extract",
      "extract ARCHIVE|PROGRAM NAME -o OUT [--offset N] [--size N]\n"
      "      Writes the content of the file NAME.",
      Pack::runExtract },
    { "test",
      "test ARCHIVE|PROGRAM [--offset N] [--size N]\n"
      "      Decodes every file and prints what the program will see (kind, target, address).\n"
      "      Exit code 0 only when every file can be programmed.",
      Pack::runTest },
    { "inflate", "inflate BLOCKFILE -o OUT\n      Decompresses one \"zFED\" block.", Pack::runInflate },
    { "sample", "sample DIR\n      Writes the sample release: DIR/sample.vz and DIR/VireoUpdater.zip.",
      Pack::runSample },
    { "embed",
      "embed PROGRAM -o OUT [--archive A.vz] [--branding B.zip] [--unchecked]\n"
      "      Writes a copy of a Linux program file that carries the archive and the branding zip,\n"
      "      after reading both as the program does. --unchecked embeds them even when the\n"
      "      program will refuse them (for trying out the program's own refusals).",
      Pack::runEmbed },
    { "branding",
      "branding --title TEXT --welcome FILE|TEXT --success FILE|TEXT -o VireoUpdater.zip\n"
      "      Writes a branding zip: the program's title and the texts shown before and after\n"
      "      an update (a value that names an existing file is read from that file, as UTF-8).",
      Pack::runBranding },
};

void printCommandUsage (std::ostream& out, const Pack::Command& command)
{
    out << "usage: vireo-pack " << command.usage << "\n";
}

void printUsage (std::ostream& out)
{
    out << "usage: vireo-pack COMMAND ...\n\n";
    for (const auto& command : commands)
        out << "  vireo-pack " << command.usage << "\n\n";
    out << "  vireo-pack --version\n      Prints the version.\n\n";
    out << "Numbers are decimal or hexadecimal with 0x. A long option takes its value after \"=\" too\n"
           "(--offset=0x1000); \"--\" ends the options, so that a FILE may start with \"-\". Exit code\n"
           "0 on success, 1 when an archive or block cannot be read or decoded, 2 on wrong use.\n";
}

// The command line as the subcommands read it: a long option's value given as
// --option=value becomes the argument after it, and after "--" every argument
// is a file, even one whose name starts with "-" (given as ./-name, which
// names the same file and no option).
juce::StringArray commandLine (int argc, char* argv[])
{
    juce::StringArray args;
    bool options = true;
    for (int i = 1; i < argc; ++i)
    {
        const auto arg = juce::String (juce::CharPointer_UTF8 (argv[i]));
        if (options && arg == "--")
            options = false;
        else if (options && arg.startsWith ("--") && arg.containsChar ('='))
        {
            args.add (arg.upToFirstOccurrenceOf ("=", false, false));
            args.add (arg.fromFirstOccurrenceOf ("=", false, false));
        }
        else if (! options && arg.startsWith ("-"))
            args.add ("./" + arg);
        else
            args.add (arg);
    }
    return args;
}
} // namespace

int main (int argc, char* argv[])
{
    const auto first = argc > 1 ? juce::String (juce::CharPointer_UTF8 (argv[1])) : juce::String();
    if (first == "--version")
    {
        std::cout << "vireo-pack " << VIREO_PACK_VERSION << "\n";
        return 0;
    }
    if (first == "--help" || first == "-h" || first == "help")
    {
        printUsage (std::cout);
        return 0;
    }
    if (first.isEmpty())
        return Pack::failUsage ("no command given");

    auto args = commandLine (argc, argv);

    for (const auto& command : commands)
    {
        if (args[0] == command.name)
        {
            args.remove (0);
            if (args.contains ("--help") || args.contains ("-h"))
            {
                printCommandUsage (std::cout, command);
                return 0;
            }
            return command.run (args);
        }
    }

    return Pack::failUsage ("unknown command \"" + args[0] + "\"");
}
