// vireo-pack: makes and inspects update archives with the program's own reader
// and decoder, so that what it accepts is exactly what the program accepts.

#include "PackCommands.h"

#include <iostream>

namespace
{
const Pack::Command commands[] = {
    { "create",
      "create -o OUT.vz [--version V] [--store] [FILE-OPTIONS] FILE [[FILE-OPTIONS] FILE ...]\n"
      "      Writes an archive (version 0x210 unless --version names 0x000 to 0x20F).\n"
      "      Files are compressed where the program can decode the result; --store keeps all uncompressed.\n"
      "      FILE-OPTIONS apply to the FILE that follows them:\n"
      "        --name NAME      name in the archive (default: the file's name)\n"
      "        --comment TEXT   comment shown by the program (versions 0x200 and later)\n"
      "        --target T       target type, 0 to 0xFFFF (versions 0x200 and later)\n"
      "        --address A      load address in 16-bit words (versions 0x200 and later)\n"
      "        --time T         time stamp, seconds since 1970 (default: the file's modification time)\n"
      "      Names and comments take characters up to U+00FF; at most 63 files.",
      Pack::runCreate },
    { "list",
      "list [--json] ARCHIVE [--offset N] [--size N]\n"
      "      Opens the archive as the program does and prints every record.\n"
      "      --offset and --size locate an archive inside a larger file.",
      Pack::runList },
    { "extract",
      "extract ARCHIVE NAME -o OUT [--offset N] [--size N]\n"
      "      Writes the content of the file NAME.",
      Pack::runExtract },
    { "inflate", "inflate BLOCKFILE -o OUT\n      Decompresses one \"zFED\" block.", Pack::runInflate },
    { "sample", "sample DIR\n      Writes the sample release: DIR/sample.vz and DIR/VireoUpdater.zip.", Pack::runSample },
    { "embed", "embed PROGRAM -o OUT [--archive A.vz] [--branding B.zip]\n      Writes a copy of a Linux program file that carries the archive and the branding zip.", Pack::runEmbed },
};

void printUsage (std::ostream& out)
{
    out << "usage: vireo-pack COMMAND ...\n\n";
    for (const auto& command : commands)
        out << "  vireo-pack " << command.usage << "\n\n";
    out << "Numbers are decimal or hexadecimal with 0x. Exit code 0 on success, 1 when an archive\n"
           "or block cannot be read or decoded, 2 on wrong use.\n";
}
} // namespace

int main (int argc, char* argv[])
{
    juce::StringArray args;
    for (int i = 1; i < argc; ++i)
        args.add (juce::String (juce::CharPointer_UTF8 (argv[i])));

    if (args.isEmpty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help")
    {
        printUsage (args.isEmpty() ? std::cerr : std::cout);
        return args.isEmpty() ? 2 : 0;
    }

    for (const auto& command : commands)
    {
        if (args[0] == command.name)
        {
            args.remove (0);
            return command.run (args);
        }
    }

    std::cerr << "vireo-pack: unknown command \"" << args[0] << "\"\n\n";
    printUsage (std::cerr);
    return 2;
}
