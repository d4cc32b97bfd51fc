#include "CommandLine_Linux.h"
#include "TestFolder.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{
using Kind = CommandLine_Linux::Request::Kind;

CommandLine_Linux::Request readArguments (std::vector<const char*> arguments)
{
    arguments.insert (arguments.begin(), "vireo-updater");
    return CommandLine_Linux::read ((int) arguments.size(), arguments.data(), juce::File ("/home/user/work"));
}

struct CommandLineCase
{
    const char* what;
    std::vector<const char*> arguments;
    Kind kind;
    const char* file; // the archive's full path when kind is archive
};
} // namespace

// The desktop's "%f" hands over one file's name; a terminal user may type a
// relative one or any name at all. A name is never an option, and "--" lets one
// that begins with "-" through.
TEST (CommandLine, OneNameIsTheArchiveAndEverythingElseIsWrongUse)
{
    const std::vector<CommandLineCase> cases = {
        { "nothing", {}, Kind::none, "" },
        { "an absolute name, as a desktop hands it over",
          { "/media/stick/Release 2.vz" },
          Kind::archive,
          "/media/stick/Release 2.vz" },
        { "a relative name, from the working folder",
          { "dl/release.vz" },
          Kind::archive,
          "/home/user/work/dl/release.vz" },
        { "a leading tilde is part of the name", { "~release.vz" }, Kind::archive, "/home/user/work/~release.vz" },
        { "a name beginning with a dash after --",
          { "--", "-release.vz" },
          Kind::archive,
          "/home/user/work/-release.vz" },
        { "-- twice: the second is a name", { "--", "--" }, Kind::archive, "/home/user/work/--" },
        { "-- alone", { "--" }, Kind::none, "" },
        { "an option", { "--help" }, Kind::wrongUse, "" },
        { "a single dash", { "-" }, Kind::wrongUse, "" },
        { "an option before a name", { "-v", "release.vz" }, Kind::wrongUse, "" },
        { "two names", { "a.vz", "b.vz" }, Kind::wrongUse, "" },
        { "two names after --", { "--", "a.vz", "-b.vz" }, Kind::wrongUse, "" },
        { "an empty name", { "" }, Kind::wrongUse, "" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto request = readArguments (c.arguments);
        EXPECT_EQ (request.kind, c.kind);
        if (c.kind == Kind::archive)
        {
            EXPECT_EQ (request.file.getFullPathName(), juce::String::fromUTF8 (c.file));
        }
        EXPECT_EQ (request.problem.isEmpty(), c.kind != Kind::wrongUse);
    }
}

// A file's name on Linux is bytes: a UTF-8 name arrives whole, and one that is
// not UTF-8 names no file the program could open, so it shows "?" for each byte
// it cannot read rather than some other file's name.
TEST (CommandLine, ANameThatIsNoUtf8ShowsItsUnreadableBytesAsQuestionMarks)
{
    EXPECT_EQ (readArguments ({ "/tmp/Mis\xc3\xa0 \xe2\x82\xac.vz" }).file.getFullPathName(),
               juce::String::fromUTF8 ("/tmp/Mis\xc3\xa0 \xe2\x82\xac.vz"));
    const auto latin1 = readArguments ({ "/tmp/caf\xe9.vz" });
    EXPECT_EQ (latin1.kind, Kind::archive);
    EXPECT_EQ (latin1.file.getFullPathName(), "/tmp/caf?.vz");
    EXPECT_FALSE (latin1.file.exists());
}

TEST (CommandLine, TheUsageLineNamesTheProgramFile)
{
    EXPECT_EQ (CommandLine_Linux::usage ("VIREO-Updater"), "usage: VIREO-Updater [[--] ARCHIVE.vz]");
}

// A relative name goes where the system takes it: a ".." after a link goes up
// from where the link leads, not back beside the link.
TEST (CommandLine, ARelativeNameThroughALinkNamesTheFileTheSystemOpens)
{
    TestFolder folder ("vireo-command-line-test");
    const auto inner = folder.getChildFile ("a").getChildFile ("b");
    ASSERT_TRUE (inner.createDirectory());
    const auto archive = folder.getChildFile ("a").getChildFile ("release.vz");
    ASSERT_TRUE (archive.replaceWithText ("Vi*Z"));
    ASSERT_TRUE (inner.createSymbolicLink (folder.getChildFile ("link"), false));

    std::vector<const char*> arguments = { "vireo-updater", "link/../release.vz" };
    const auto request = CommandLine_Linux::read ((int) arguments.size(), arguments.data(), folder.getFolder());
    EXPECT_EQ (request.kind, Kind::archive);
    EXPECT_EQ (request.file, archive);
}
