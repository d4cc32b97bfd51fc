/*
 * Runs the vireo-pack program as a child process and checks its exit code, its output and the
 * files it leaves. The helpers build on each other: runTool() starts a command, runPack() gives it
 * the tool's path, and listJson() parses a listing, while TempDir gives each test a folder of its
 * own. Archives the tool writes are also read with NoxZip and MemUnZip, so that tool and reader
 * are held to the same format. In these tests exit code 0 is success, 1 an input that cannot be
 * read or fails its check, and 2 a command or input refused before anything is written.
 */
#include "ArchiveBuilder.h"
#include "BrandingZip.h"
#include "NoxZip.h"
#include "TestFolder.h"
#include "TestZips.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iterator>

#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace ArchiveBytes;

namespace
{
// exitCode stays -1 when the program could not be started, a value none of the tests expects, so
// such a run fails its check.
struct ToolRun
{
    int exitCode = -1;
    juce::String output; // stdout and stderr together
};

// The command line prefix, then args, run to its end.
ToolRun runTool (juce::StringArray command, const juce::StringArray& args)
{
    // command is a copy, so the caller's prefix is not changed. Each argument stays a string of
    // its own, and names with spaces need no quoting.
    command.addArray (args);
    juce::ChildProcess process;
    ToolRun run;
    if (! process.start (command))
        return run;
    // Reading comes before waiting: it lasts until the child closes its output. A child that fills
    // the pipe while nobody reads would block, and the wait below would run into its 60 seconds.
    run.output = process.readAllProcessOutput();
    process.waitForProcessToFinish (60000);
    // Asked for after the wait, since a process that still runs has no exit code yet.
    run.exitCode = (int) process.getExitCode();
    return run;
}

// Most tests call the tool through here; VIREO_PACK_PATH is also used as a sample of a program
// file that carries no archive.
ToolRun runPack (const juce::StringArray& args)
{
    return runTool ({ VIREO_PACK_PATH }, args);
}

// A test's own folder, removed with everything in it.
class TempDir
{
public:
    // The name may be a path below the folder, such as "main/app.bin". Nothing is created by
    // asking for it.
    juce::File file (const juce::String& name) const { return dir.getChildFile (name); }
    juce::String path (const juce::String& name) const { return file (name).getFullPathName(); }

    // Writes the bytes and returns the full path, so that a call can stand directly in an argument
    // list. An existing file of that name is replaced.
    juce::String write (const juce::String& name, const Bytes& bytes) const
    {
        // Given 0 bytes, replaceWithData() deletes the file instead of leaving an empty one, which
        // is why create() follows. On a file that exists create() changes nothing.
        file (name).replaceWithData (bytes.data(), bytes.size());
        file (name).create(); // an empty file too
        return path (name);
    }

private:
    TestFolder dir { "vireo-pack-test" };
};

// A file that cannot be read gives empty bytes, just as an empty file does. Where the difference
// matters a test asks for the file's existence too.
Bytes readBytes (const juce::File& file)
{
    juce::MemoryBlock block;
    file.loadFileAsData (block);
    const auto* p = static_cast<const uint8_t*> (block.getData());
    return Bytes (p, p + block.getSize());
}

// The output holds stderr as well, so a stray message beside the JSON would spoil the parse and
// fail the checks that follow. A failed listing is JSON too: pass expectedExit 1 and look at "ok"
// and "error".
juce::var listJson (const juce::StringArray& args, int expectedExit = 0)
{
    juce::StringArray all { "list", "--json" };
    all.addArray (args);
    const auto run = runPack (all);
    EXPECT_EQ (run.exitCode, expectedExit) << run.output;
    return juce::JSON::parse (run.output);
}

// Content that is recognised as target 6 at the given address when the archive names no target.
// The address takes bytes 40 to 43, so size must be at least 44.
Bytes demoBankOfSize (size_t size, uint32_t address)
{
    auto b = compressibleBytes (size, 21);
    putText (b, 0, "DmV4");
    putU32 (b, 40, address);
    return b;
}

// Content that compression cannot shrink, so the tool stores it as it is. The fixed seed gives the
// same bytes in every run, and a shorter noise is the beginning of a longer one.
Bytes noise (size_t size)
{
    juce::Random random (99);
    Bytes b (size);
    for (auto& byte : b)
        byte = (uint8_t) random.nextInt (256);
    return b;
}

// One record of list --json, field by field.
struct Listed
{
    juce::String name, comment;
    // 64 bits wide because sizes and addresses use the full unsigned 32-bit range. A storedSize of
    // 0 means stored as it is, and -1 leaves the field unchecked, for compressed files whose exact
    // size depends on zlib.
    juce::int64 size, storedSize, target, address;
};

// Uses EXPECT throughout, so that one wrong field does not hide the others; the trace names the
// file.
void expectListed (const juce::var& file, const Listed& expected)
{
    SCOPED_TRACE (expected.name);
    EXPECT_EQ (file["name"].toString(), expected.name);
    EXPECT_EQ (file["comment"].toString(), expected.comment);
    EXPECT_EQ ((juce::int64) file["size"], expected.size);
    EXPECT_EQ ((juce::int64) file["target"], expected.target);
    EXPECT_EQ ((juce::int64) file["address"], expected.address);
    if (expected.storedSize >= 0)
    {
        EXPECT_EQ ((juce::int64) file["storedSize"], expected.storedSize);
    }
}
// A branding zip as the program reads it: the three entries, each its text in UTF-8 and one NUL byte.
void expectBrandingZip (const juce::File& file, const juce::String& title, const juce::String& welcome,
                        const juce::String& success)
{
    // A failed ASSERT leaves this helper but not the calling test. The count is checked first:
    // with three entries and three names found below, there is no room for an unknown one.
    juce::ZipFile zip (file);
    ASSERT_EQ (zip.getNumEntries(), 3);
    const std::pair<const char*, juce::String> texts[] = { { "AppTitle", title },
                                                           { "WelcomeText", welcome },
                                                           { "SuccessText", success } };
    for (const auto& [name, text] : texts)
    {
        SCOPED_TRACE (name);
        const auto* entry = zip.getEntry (name);
        ASSERT_NE (entry, nullptr);
        std::unique_ptr<juce::InputStream> in (zip.createStreamForEntry (*entry));
        ASSERT_NE (in, nullptr);
        juce::MemoryBlock content;
        in->readIntoMemoryBlock (content);
        // Points into text, which lives until the end of the loop body. The length below is strlen
        // plus one, so the entry's closing NUL byte is compared as well.
        const auto utf8 = text.toRawUTF8();
        EXPECT_EQ (content, juce::MemoryBlock (utf8, strlen (utf8) + 1));
    }
}
} // namespace

// Compares three views of one archive: the tool's listing, the records NoxZip reads, and the raw
// bytes of the time stamp.
TEST (PackTool, CreateThenListRoundTrip)
{
    TempDir dir;
    const auto demo = dir.write ("demo.dmo", demoBankOfSize (20000, 0x00400000));
    const auto random = dir.write ("random.bin", noise (5000));
    const auto tiny = dir.write ("tiny", Bytes { 1, 2, 3 });
    // A letter beyond ASCII that ISO 8859-1 still has. It goes in and comes out as UTF-8, so a
    // mix-up of the two encodings would show.
    const auto e9 = juce::String (juce::CharPointer_UTF8 ("caf\xC3\xA9"));

    // Options belong to the file that follows them and are then used up. The target, address,
    // comment and time apply to demo, --name to random, and tiny gets none, which is why the last
    // two are expected with target 0 and no comment.
    const auto run = runPack ({ "create", "-o", dir.path ("out.vz"), "--target", "0x6", "--address", "0x410000",
                                "--comment", "Demo songs", "--time", "1700000000", demo, "--name", e9, random, tiny });
    ASSERT_EQ (run.exitCode, 0) << run.output;

    const auto json = listJson ({ dir.path ("out.vz") });
    ASSERT_TRUE ((bool) json["ok"]);
    EXPECT_EQ ((int) json["version"], 0x210);
    const auto* files = json["files"].getArray();
    ASSERT_NE (files, nullptr);
    ASSERT_EQ (files->size(), 3);

    // Compressible content is compressed, noise and tiny files are stored as they are.
    expectListed (files->getReference (0), { "demo.dmo", "Demo songs", 20000, -1, 6, 0x410000 });
    // A compressed block starts with a 12-byte header, so a size of 12 or less could hold no data.
    EXPECT_GT ((int) files->getReference (0)["storedSize"], 12);
    EXPECT_LT ((int) files->getReference (0)["storedSize"], 20000);
    expectListed (files->getReference (1), { e9, "", 5000, 0, 0, 0 });
    expectListed (files->getReference (2), { "tiny", "", 3, 0, 0, 0 });

    // The same records as the program's reader sees them.
    NoxZip zip;
    ASSERT_TRUE (zip.open (dir.file ("out.vz"), 0, (uint32_t) dir.file ("out.vz").getSize()));
    ASSERT_EQ (zip.count, 3u);
    // Index, name and data offset must agree record by record, which also fixes the order of the
    // files.
    for (uint32_t i = 0; i < zip.count; ++i)
    {
        SCOPED_TRACE (i);
        const auto& listed = files->getReference ((int) i);
        EXPECT_EQ ((int) listed["index"], (int) i);
        EXPECT_EQ (listed["name"].toString(), zip.files[i].name);
        EXPECT_EQ ((juce::int64) listed["dataOffset"], (juce::int64) zip.files[i].dataOffset);
        EXPECT_EQ ((juce::int64) listed["archiveOffset"], 0);
    }

    // The time stamp lies in the entry: bytes 16 to 19 of the first one.
    const auto archive = readBytes (dir.file ("out.vz"));
    // The table starts at byte 16 and the stamp lies 16 bytes into its first entry. It is put
    // together from two 16-bit halves, the low one first.
    EXPECT_EQ (getU16 (archive, 16 + 16) | (getU16 (archive, 16 + 18) << 16), 1700000000);
}

// Goes through the tool both ways and compares contents. The demo bank takes the compressed path
// unless --store is given; the noise is stored in either round.
TEST (PackTool, ExtractGivesBackEveryFileByteForByte)
{
    TempDir dir;
    const auto demoBytes = demoBankOfSize (300000, 0x00400000);
    const auto noiseBytes = noise (4000);
    const auto demo = dir.write ("demo.dmo", demoBytes);
    const auto random = dir.write ("random.bin", noiseBytes);

    // The second round writes over the first one's archive and extracted files, so create and
    // extract must also replace existing output.
    for (const bool store : { false, true })
    {
        SCOPED_TRACE (store);
        juce::StringArray args { "create", "-o", dir.path ("out.vz") };
        if (store)
            args.add ("--store");
        args.addArray ({ demo, random });
        ASSERT_EQ (runPack (args).exitCode, 0);

        const auto json = listJson ({ dir.path ("out.vz") });
        // With --store the size must be 0, without it not: one comparison covers both rounds.
        EXPECT_EQ ((int) json["files"][0]["storedSize"] == 0, store);
        EXPECT_EQ ((int) json["files"][1]["storedSize"], 0);

        ASSERT_EQ (runPack ({ "extract", dir.path ("out.vz"), "demo.dmo", "-o", dir.path ("demo.out") }).exitCode, 0);
        EXPECT_EQ (readBytes (dir.file ("demo.out")), demoBytes);
        ASSERT_EQ (runPack ({ "extract", dir.path ("out.vz"), "random.bin", "-o", dir.path ("random.out") }).exitCode,
                   0);
        EXPECT_EQ (readBytes (dir.file ("random.out")), noiseBytes);
    }

    EXPECT_NE (runPack ({ "extract", dir.path ("out.vz"), "missing", "-o", dir.path ("x") }).exitCode, 0);
}

// A file goes into the archive compressed whenever that makes it smaller, in
// blocks the program decodes, whatever blocks zlib would have chosen for it: noise
// followed by zeros makes zlib write a stored block first. Only a file that
// compression would not make smaller is stored.
TEST (PackTool, EveryFileIsCompressedUnlessThatMakesItLarger)
{
    // Takes head by value, so the noise that several rows share is not changed by joining a tail
    // to it.
    const auto withTail = [] (Bytes head, const Bytes& tail) {
        head.insert (head.end(), tail.begin(), tail.end());
        return head;
    };
    const auto sameNoise = noise (5000);
    Bytes runs;
    // Runs of 257, 258 and 259 equal bytes in turn, around 258, the longest match DEFLATE can
    // express. The value changes by 41 from run to run, so neighbouring runs do not merge.
    for (int i = 0; i < 40; ++i)
        runs.insert (runs.end(), (size_t) (257 + i % 3), (uint8_t) (i * 41));
    Bytes samples;
    for (int i = 0; i < 40000; ++i)
    {
        // A sine wave with a small repeating disturbance of -48 to 48. The peak of about 9048
        // stays well inside 16 bits.
        const auto sample = (int16_t) (9000.0 * std::sin (i * 0.013) + (i * 7919 % 97) - 48);
        samples.push_back ((uint8_t) sample);
        // The high byte is taken from the unsigned form, so that negative samples shift in zeros.
        // Each sample is written low byte first.
        samples.push_back ((uint8_t) ((uint16_t) sample >> 8));
    }

    // compressed is the expected decision. The two rows with repeated noise bracket the break-even
    // point: 20 repeated bytes save less than the block costs in addition, 400 save more.
    const struct
    {
        const char* name;
        Bytes content;
        bool compressed;
    } table[] = {
        { "empty", {}, false },
        { "one-byte", { 0x41 }, false },
        { "noise", sameNoise, false },
        { "noise-and-20-bytes-again", withTail (sameNoise, Bytes (sameNoise.begin(), sameNoise.begin() + 20)), false },
        { "noise-and-400-bytes-again", withTail (sameNoise, Bytes (sameNoise.begin(), sameNoise.begin() + 400)), true },
        { "noise-then-zeros", withTail (noise (40000), Bytes (30000, 0)), true },
        { "one-byte-value", Bytes (100000, 0xA5), true },
        { "runs-around-258", runs, true },
        { "audio", samples, true },
        { "text", compressibleBytes (70000, 8), true },
    };

    TempDir dir;
    // create refuses an empty file unless --allow-empty is given, and the first row is one.
    juce::StringArray args { "create", "--allow-empty", "-o", dir.path ("all.vz") };
    for (const auto& row : table)
        args.add (dir.write (row.name, row.content));
    ASSERT_EQ (runPack (args).exitCode, 0);

    const auto json = listJson ({ dir.path ("all.vz") });
    ASSERT_EQ (json["files"].size(), (int) std::size (table));
    const auto archive = readBytes (dir.file ("all.vz"));
    for (int i = 0; i < (int) std::size (table); ++i)
    {
        const auto& row = table[i];
        SCOPED_TRACE (row.name);
        const auto& listed = json["files"][i];
        const auto storedSize = (size_t) (juce::int64) listed["storedSize"];
        // A storedSize other than 0 is how the listing tells a compressed file from a stored one.
        EXPECT_EQ (storedSize != 0, row.compressed) << storedSize << " for " << row.content.size();
        if (storedSize != 0)
        {
            // Smaller, and the program's decoder gives the content back from the bytes in the archive.
            EXPECT_LT (storedSize, row.content.size());
            const auto at = (size_t) (juce::int64) listed["dataOffset"];
            // An ASSERT because the decoder below reads storedSize bytes from this place; a wrong
            // offset must end the test before it reads past the buffer.
            ASSERT_LE (at + storedSize, archive.size());
            Bytes decoded (row.content.size());
            // On success MemUnZip returns the number of decoded bytes, so this catches both an
            // error code and a wrong length.
            EXPECT_EQ (MemUnZip (archive.data() + at, (uint32_t) storedSize, decoded.data(), (uint32_t) decoded.size()),
                       (int) row.content.size());
            EXPECT_TRUE (decoded == row.content);
        }
        // Repeats the check through the tool's own extract, for stored rows too. Each row writes
        // over the same output file.
        ASSERT_EQ (runPack ({ "extract", dir.path ("all.vz"), row.name, "-o", dir.path ("out") }).exitCode, 0);
        EXPECT_TRUE (readBytes (dir.file ("out")) == row.content);
    }
}

// Older versions carry no targets: list shows what the classification finds.
TEST (PackTool, OlderVersionsAreClassified)
{
    TempDir dir;
    const auto demo = dir.write ("demo.dmo", demoBankOfSize (20000, 0x00400000));
    // Versions on both sides of 0x200, from which on an entry holds a target, address and comment.
    // 0x1FF and 0x20F are the ends of their ranges below the default 0x210.
    for (const auto* version : { "0x000", "0x100", "0x1FF", "0x20F" })
    {
        SCOPED_TRACE (version);
        // Decides both the options and the expectation. create refuses these options for an older
        // version, and there the demo bank's header gives 6 and 0x400000. In a newer one the given
        // 0x30 and 0x1234 must win over what the header says.
        const bool extended = juce::String (version).getHexValue32() >= 0x200;
        juce::StringArray args { "create", "-o", dir.path ("old.vz"), "--version", version };
        if (extended)
            args.addArray ({ "--target", "0x30", "--address", "0x1234", "--comment", "c" });
        args.add (demo);
        ASSERT_EQ (runPack (args).exitCode, 0);
        const auto json = listJson ({ dir.path ("old.vz") });
        EXPECT_EQ ((int) json["version"], juce::String (version).getHexValue32());
        expectListed (json["files"][0], { "demo.dmo", extended ? "c" : "", 20000, -1, extended ? 0x30 : 6,
                                          extended ? 0x1234 : 0x400000 });
    }
}

// The caller names the place of the archive with --offset and --size, and the file's own start is
// no archive.
TEST (PackTool, ListsAnArchiveInsideALargerFile)
{
    TempDir dir;
    ArchiveBuilder builder (0x100);
    builder.add (ArchiveEntrySpec::storedFile ("demo.dmo", demoBankOfSize (100, 0x00400000)));
    const auto archive = builder.build();
    // Layout: 0x1A000 bytes before the archive, then the archive, then 777 zero bytes. The
    // trailing part makes --size matter, since without it the archive would seem to run to the end
    // of the file.
    Bytes larger (0x1A000 + archive.size() + 777, 0);
    // Fills the front with a byte that cannot be taken for the magic, so that the listing without
    // an offset at the end of the test must fail.
    std::fill_n (larger.begin(), 0x1A000, uint8_t { 0x5A });
    std::copy (archive.begin(), archive.end(), larger.begin() + 0x1A000);
    const auto path = dir.write ("program.bin", larger);

    const auto json = listJson ({ path, "--offset", "0x1A000", "--size", juce::String (archive.size()) });
    ASSERT_TRUE ((bool) json["ok"]);
    // archiveOffset tells where the archive starts in the file that was named, not where this
    // file's data lies.
    EXPECT_EQ ((int) json["files"][0]["archiveOffset"], 0x1A000);
    EXPECT_EQ ((int) json["files"][0]["target"], 6);

    EXPECT_FALSE ((bool) listJson ({ path }, 1)["ok"]);
}

// Every refusal of list, extract and test says why, in text and in JSON alike.
TEST (PackTool, SaysWhyAnArchiveCannotBeRead)
{
    TempDir dir;
    // Builds a valid archive with one compressed file. The cases below each spoil one thing in a
    // fresh copy, so that the reason given can have one cause.
    const auto good = [] (uint16_t version = 0x210) {
        ArchiveBuilder builder (version);
        builder.add (ArchiveEntrySpec::compressedFile ("a", compressibleBytes (5000, 3)));
        return builder.build();
    };
    auto wrongMagic = good();
    wrongMagic[0] = 'X';
    // The version stands at byte 4 and the number of files at byte 6, both 16 bits wide. 0x211 is
    // one above the newest version and 64 one above the most files allowed.
    auto tooNew = good();
    putU16 (tooNew, 4, 0x211);
    auto tooMany = good();
    putU16 (tooMany, 6, 64);
    auto noFiles = good();
    putU16 (noFiles, 6, 0);
    auto firstEndsBeyond = good();
    // The single file's data stands at the end of the archive, so 10 bytes less leave it reaching
    // past the end.
    firstEndsBeyond.resize (firstEndsBeyond.size() - 10);
    dir.file ("folder.vz").createDirectory();

    // reason is a part of the message that must appear whichever command is used. The last row
    // takes the tool itself, a real program file that carries no archive.
    const struct
    {
        const char* what;
        juce::String path;
        const char* reason;
    } cases[] = {
        { "missing", dir.path ("missing.vz"), "missing.vz: no such file" },
        { "a folder", dir.path ("folder.vz"), "folder.vz: a folder, not an archive" },
        { "empty", dir.write ("empty.vz", {}), "not an archive: 0 bytes is too short for a header" },
        { "wrong magic", dir.write ("magic.vz", wrongMagic), "not an archive: wrong magic" },
        { "too new", dir.write ("new.vz", tooNew), "version 0x211 is too new" },
        { "64 files", dir.write ("many.vz", tooMany), "64 files is more than 63" },
        { "no files", dir.write ("none.vz", noFiles), "the archive holds no files" },
        { "cut short", dir.write ("short.vz", firstEndsBeyond), "the first file ends beyond the archive" },
        { "a program file without an archive", VIREO_PACK_PATH, "a program file that carries no archive" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto text = runPack ({ "list", c.path });
        EXPECT_EQ (text.exitCode, 1);
        // Errors begin with the tool's name; the JSON form carries the reason in "error" instead.
        EXPECT_TRUE (text.output.startsWith ("vireo-pack: ")) << text.output;
        EXPECT_TRUE (text.output.contains (c.reason)) << text.output;

        const auto json = listJson ({ c.path }, 1);
        EXPECT_FALSE ((bool) json["ok"]);
        EXPECT_TRUE (json["error"].toString().contains (c.reason)) << json["error"].toString();

        // The same file goes to the other two reading commands, which must fail for the same
        // reason and not one of their own.
        for (const auto& args : { juce::StringArray { "extract", c.path, "a", "-o", dir.path ("out") },
                                  juce::StringArray { "test", c.path } })
        {
            const auto run = runPack (args);
            EXPECT_EQ (run.exitCode, 1) << args[0];
            EXPECT_TRUE (run.output.contains (c.reason)) << run.output;
        }
    }
    // None of the refused extractions may have left an output file behind.
    EXPECT_FALSE (dir.file ("out").exists());
}

// inflate takes a bare block, without an archive around it, and must pass on the decoder's result
// code. The second half puts the same bad block into an archive and expects the same code from
// extract and test.
TEST (PackTool, InflateReportsTheDecodersCode)
{
    TempDir dir;
    const auto content = demoBankOfSize (50000, 0x1);
    const auto good = dir.write ("good.blk", compressBlock (content));
    ASSERT_EQ (runPack ({ "inflate", good, "-o", dir.path ("good.out") }).exitCode, 0);
    EXPECT_EQ (readBytes (dir.file ("good.out")), content);

    // Four code-length codes of length 1: an over-subscribed code-length code.
    Bytes badCode { 'z', 'F', 'E', 'D', 0, 0, 0, 0, 0, 0, 0, 0, 0x05, 0x00, 0x92, 0x04, 0x00 };
    // Claims 1000 decoded bytes and the block's true length, so that the header passes and the
    // code lengths are what is refused.
    putU32 (badCode, 4, 1000);
    putU32 (badCode, 8, (uint32_t) badCode.size());
    auto wrongMagic = compressBlock (content);
    wrongMagic[1] = 'G';
    // A correct block whose header claims almost 4 GiB. It must be refused for the claim and not
    // lead to a buffer of that size.
    auto hugeClaim = compressBlock (content, 0xFFFFFFF0u);

    // The expected texts are parts of the message. Three different faults share the result -1,
    // while -4 belongs to the bad code-length code.
    const struct
    {
        const char* what;
        Bytes block;
        const char* expected;
    } cases[] = {
        { "bad code-length code", badCode, "a damaged compressed block: decoder result -4 (a bad code-length code)" },
        { "wrong magic", wrongMagic, "a damaged compressed block: decoder result -1 (no block, wrong magic" },
        { "size claimed beyond what the block can hold", hugeClaim, "decoder result -1 (" },
        { "too short for a header", Bytes { 'z', 'F' }, "decoder result -1 (" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto run = runPack ({ "inflate", dir.write ("bad.blk", c.block), "-o", dir.path ("bad.out") });
        EXPECT_EQ (run.exitCode, 1);
        EXPECT_TRUE (run.output.startsWith ("vireo-pack: " + dir.path ("bad.blk") + ": ")) << run.output;
        EXPECT_TRUE (run.output.contains (c.expected)) << run.output;
    }

    // A compressed file whose block the decoder refuses: extract fails the same way.
    ArchiveBuilder builder (0x210);
    ArchiveEntrySpec e;
    e.name = "bad";
    e.stored = badCode;
    e.storedSize = (uint32_t) badCode.size();
    // The same 1000 the block's header claims: record and block agree, so the decoder is what
    // refuses this file.
    e.size = 1000;
    builder.add (std::move (e));
    const auto archive = dir.write ("bad.vz", builder.build());
    const auto run = runPack ({ "extract", archive, "bad", "-o", dir.path ("bad.out") });
    EXPECT_EQ (run.exitCode, 1);
    // Compared as a whole and not by a part, so nothing may be printed beside this one message.
    EXPECT_EQ (run.output.trim(),
               "vireo-pack: a damaged compressed block in file \"bad\": decoder result -4 (a bad "
               "code-length code)");
    // A failed extraction must not leave a partial file that could be taken for the content.
    EXPECT_FALSE (dir.file ("bad.out").exists());

    // test names the file and fails the archive.
    const auto test = runPack ({ "test", archive });
    EXPECT_EQ (test.exitCode, 1);
    EXPECT_TRUE (
        test.output.contains ("problem: #0 \"bad\": a damaged compressed block in file \"bad\": decoder "
                              "result -4"))
        << test.output;
}

// Wrong command lines must end with 2, while an archive that cannot be read gives 1. a.bin is no
// archive either, so a 2 for the extract and list rows shows that the arguments are judged before
// the file is opened.
TEST (PackTool, RefusesWrongUse)
{
    TempDir dir;
    const auto file = dir.write ("a.bin", Bytes (10, 1));
    // Each input gets a name of its own because create also refuses equal names. That leaves the
    // number of files, one above 63, as the reason for the refusal.
    juce::StringArray sixtyFour { "create", "-o", dir.path ("many.vz") };
    for (int i = 0; i < 64; ++i)
        sixtyFour.addArray ({ "--name", "f" + juce::String (i), file });

    // The two names outside ISO 8859-1 are the characters U+20AC and U+0100; the second is the
    // first one beyond the set, which ends at U+00FF.
    const struct
    {
        const char* what;
        juce::StringArray args;
    } cases[] = {
        { "no command", {} },
        { "unknown command", { "unpack", file } },
        { "create without -o", { "create", file } },
        { "create without files", { "create", "-o", dir.path ("x.vz") } },
        { "a missing input", { "create", "-o", dir.path ("x.vz"), dir.path ("missing") } },
        { "version 0x211", { "create", "-o", dir.path ("x.vz"), "--version", "0x211", file } },
        { "a target above 16 bits", { "create", "-o", dir.path ("x.vz"), "--target", "0x10000", file } },
        { "a number that is not one", { "create", "-o", dir.path ("x.vz"), "--address", "12ab", file } },
        { "a name outside ISO 8859-1",
          { "create", "-o", dir.path ("x.vz"), "--name", juce::String (juce::CharPointer_UTF8 ("\xE2\x82\xAC")),
            file } },
        { "a comment outside ISO 8859-1",
          { "create", "-o", dir.path ("x.vz"), "--comment", juce::String (juce::CharPointer_UTF8 ("\xC4\x80")),
            file } },
        { "options after the last file", { "create", "-o", dir.path ("x.vz"), file, "--name", "b" } },
        { "64 files", sixtyFour },
        { "extract without -o", { "extract", file, "a" } },
        { "inflate without input", { "inflate", "-o", dir.path ("x") } },
        { "list with two archives", { "list", file, file } },
        { "sample without a folder", { "sample" } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto run = runPack (c.args);
        EXPECT_EQ (run.exitCode, 2) << run.output;
        EXPECT_TRUE (run.output.startsWith ("vireo-pack") || run.output.startsWith ("usage")) << run.output;
    }
    // Every create row writes to one of these two paths, so one check after the loop covers them
    // all.
    EXPECT_FALSE (dir.file ("x.vz").exists());
    EXPECT_FALSE (dir.file ("many.vz").exists());
}

// Checks the sample release from several sides: its listing, the sizes of the extracted files,
// their classification after repacking, the repeatability of the output and the branding zip.
TEST (PackTool, SampleReleaseMatchesItsTable)
{
    TempDir dir;
    ASSERT_EQ (runPack ({ "sample", dir.path ("release") }).exitCode, 0);
    const auto archive = dir.file ("release").getChildFile ("sample.vz");

    // Each row holds what the archive's record says and what the content alone reveals. They
    // differ on purpose: subfw.bin is recorded at 0x00200000 but its header gives no address, and
    // notes.txt has target 0x0020 but is not recognised at all.
    const struct
    {
        Listed listed;
        bool compressed;
        uint16_t kindTarget; // what an archive without targets finds by classification
        uint32_t kindAddress;
    } table[] = {
        { { "firmware.bin", "Main firmware 2.4", 393216, -1, 0x0001, 0x00000000 }, true, 0x0001, 0 },
        { { "subfw.bin", "Panel firmware 1.7", 98304, -1, 0x6471, 0x00200000 }, true, 0x6471, 0 },
        { { "sounds.bnk", "Sound bank", 1048576, -1, 0x0010, 0x01000000 }, true, 0x0010, 0x01000000 },
        { { "demo.dmo", "Demo songs", 262144, 0, 0x0006, 0x00400000 }, false, 0x0006, 0x00400000 },
        { { "styles.sty", "Style bank", 196608, -1, 0x0004, 0x00480000 }, true, 0x0004, 0 },
        { { "rhythms.rtm", "Rhythm bank", 65536, -1, 0x0008, 0x00500000 }, true, 0x0008, 0 },
        { { "notes.txt", "", 12345, 0, 0x0020, 0x00580000 }, false, 0, 0 },
    };

    const auto json = listJson ({ archive.getFullPathName() });
    ASSERT_TRUE ((bool) json["ok"]);
    EXPECT_EQ ((int) json["version"], 0x210);
    // An ASSERT because the loops below index seven rows.
    ASSERT_EQ (json["files"].size(), 7);

    // The same contents in an archive without targets classify as their kinds.
    juce::StringArray repack { "create", "-o", dir.path ("old.vz"), "--version", "0x1FF" };
    for (int i = 0; i < 7; ++i)
    {
        const auto& row = table[i];
        expectListed (json["files"][i], row.listed);
        // Rows with storedSize -1 have no exact size to compare, so this is what decides whether
        // such a file is compressed.
        EXPECT_EQ ((int) json["files"][i]["storedSize"] != 0, row.compressed) << row.listed.name;
        // The file keeps its archive name, because create takes the name from the input file and a
        // wrong one would change the repacked archive.
        const auto extracted = dir.path (row.listed.name);
        ASSERT_EQ (runPack ({ "extract", archive.getFullPathName(), row.listed.name, "-o", extracted }).exitCode, 0);
        EXPECT_EQ (dir.file (row.listed.name).getSize(), row.listed.size);
        // Added in the table's order, so row i is also file i of the repacked archive.
        repack.add (extracted);
    }
    // Version 0x1FF has no room for targets, so the listing that follows shows what classification
    // finds in the extracted files.
    ASSERT_EQ (runPack (repack).exitCode, 0);
    const auto old = listJson ({ dir.path ("old.vz") });
    for (int i = 0; i < 7; ++i)
    {
        SCOPED_TRACE (table[i].listed.name);
        EXPECT_EQ ((int) old["files"][i]["target"], table[i].kindTarget);
        EXPECT_EQ ((juce::int64) old["files"][i]["address"], (juce::int64) table[i].kindAddress);
    }

    // Same bytes on every run.
    ASSERT_EQ (runPack ({ "sample", dir.path ("again") }).exitCode, 0);
    // A second run in another folder must give the identical archive, so nothing that varies, such
    // as the time of the run or a path, may get into it.
    EXPECT_EQ (readBytes (archive), readBytes (dir.file ("again").getChildFile ("sample.vz")));

    // The branding zip: three DEFLATE entries (method 8 in the central directory), each text ending in one NUL.
    const auto zipBytes = readBytes (dir.file ("release").getChildFile ("VireoUpdater.zip"));
    int deflated = 0;
    // Looks for the signature of a central directory record, "PK" followed by 1 and 2. The method
    // is the 16-bit value 10 bytes into the record, so 12 bytes must be left for a match to be
    // read.
    for (size_t i = 0; i + 12 <= zipBytes.size(); ++i)
        if (zipBytes[i] == 'P' && zipBytes[i + 1] == 'K' && zipBytes[i + 2] == 1 && zipBytes[i + 3] == 2)
            deflated += getU16 (zipBytes, i + 10) == 8 ? 1 : 0;
    EXPECT_EQ (deflated, 3);

    expectBrandingZip (dir.file ("release").getChildFile ("VireoUpdater.zip"), "VIREO-Updater Sample Release",
                       "Content version 2.4 for the sample device.",
                       "The update is complete. Switch the device off and on again.");
}

// Nothing the user asked for may be left out of the archive without a word.
TEST (PackTool, CreateRefusesWhatTheArchiveWouldLose)
{
    // Sets up inputs that clash or do not fit. The two app.bin files lie in different folders but
    // would get the same name in the archive, which keeps the file name and not the path.
    TempDir dir;
    dir.file ("main").createDirectory();
    dir.file ("panel").createDirectory();
    const auto mainApp = dir.write ("main/app.bin", Bytes (100, 1));
    const auto panelApp = dir.write ("panel/app.bin", Bytes (100, 2));
    const auto other = dir.write ("other.bin", Bytes (100, 3));
    const auto empty = dir.write ("empty.bin", {});
    const auto out = dir.path ("out.vz");

    // Larger than 4 GiB without a byte on disk: refused by its size, before anything is read.
    const auto huge = dir.file ("huge.bin");
    {
        // The inner block closes the stream before the tool looks at the file.
        juce::FileOutputStream stream (huge);
        ASSERT_TRUE (stream.openedOk());
        // Moves to byte 0x100000001 without writing. The one byte written there makes the file
        // 0x100000002 bytes long, the 4294967298 in the expected message.
        ASSERT_TRUE (stream.setPosition ((juce::int64) 0x100000000 + 1));
        stream.write ("", 1);
    }

    // message is a part of the output and names the input concerned. For the word space: 100 bytes
    // are 50 words, and 0xFFFFFFCF + 50 is 0x100000001, one beyond the last address.
    const struct
    {
        const char* what;
        juce::StringArray args;
        juce::String message;
    } cases[] = {
        { "two files of the same name",
          { mainApp, panelApp },
          "two inputs are named \"app.bin\" in the archive: " + mainApp + " and " + panelApp },
        { "the same --name twice",
          { "--name", "x", mainApp, "--name", "x", other },
          "two inputs are named \"x\" in the archive: " + mainApp + " and " + other },
        { "a --name that is another file's name",
          { "--name", "other.bin", mainApp, other },
          "two inputs are named \"other.bin\"" },
        { "options version 0x100 cannot hold",
          { "--version", "0x100", "--comment", "hi", "--target", "1", "--address", "0x20", mainApp },
          "version 0x100 holds no comment, target, address or time stamp (0x200 and later do): --comment, "
          "--target, --address for "
              + mainApp },
        { "a time stamp version 0x1FF cannot hold",
          { "--version", "0x1FF", "--time", "5", mainApp },
          "--time for " + mainApp },
        { "an empty file",
          { empty },
          empty
              + ": an empty file (the program would write 0 bytes and report success); "
                "--allow-empty takes it" },
        { "a file that runs past the word space",
          { "--address", "0xFFFFFFCF", mainApp },
          mainApp + ": at address 0xffffffcf its 100 bytes run past the device's 32-bit word space" },
        { "a file over 4 GiB",
          { huge.getFullPathName() },
          huge.getFullPathName() + ": 4294967298 bytes; an archive's file is at most 4 GiB - 1 byte long" },
        { "a folder", { dir.path ("main") }, dir.path ("main") + ": a folder, not a file" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        juce::StringArray args { "create", "-o", out };
        args.addArray (c.args);
        const auto run = runPack (args);
        // Refused content counts as wrong use here, with exit code 2, and is refused before the
        // output file is created.
        EXPECT_EQ (run.exitCode, 2);
        EXPECT_TRUE (run.output.startsWith ("vireo-pack: ")) << run.output;
        EXPECT_TRUE (run.output.contains (c.message)) << run.output;
        EXPECT_FALSE (dir.file ("out.vz").exists());
    }

    // What is allowed at the edges: an empty file when asked for, a file that ends at the last word.
    const auto atEnd = runPack ({ "create", "-o", out, "--allow-empty", "--address", "0xFFFFFFCE", mainApp, empty });
    // The address 0xFFFFFFCE is one lower than the one refused above: plus 50 words it gives
    // exactly 0x100000000, so the last word of the space is used and nothing lies beyond it.
    ASSERT_EQ (atEnd.exitCode, 0) << atEnd.output;
    const auto json = listJson ({ out });
    // Compared in 64 bits because the address does not fit a signed int.
    EXPECT_EQ ((juce::int64) json["files"][0]["address"], (juce::int64) 0xFFFFFFCE);
    EXPECT_EQ ((int) json["files"][1]["size"], 0);
}

// A request for help or the version is a success with exit code 0; a wrong command line gives 2
// and two lines of output.
TEST (PackTool, HelpAndWrongUse)
{
    const auto help = runPack ({ "create", "--help" });
    EXPECT_EQ (help.exitCode, 0);
    EXPECT_TRUE (help.output.startsWith ("usage: vireo-pack create -o OUT.vz")) << help.output;

    // What is wrong first, then the pointer to --help, as the last line.
    for (const auto& args : { juce::StringArray { "create", "--version" }, juce::StringArray { "unpack" },
                              juce::StringArray {}, juce::StringArray { "list", "-o=a.vz", "b.vz" } })
    {
        const auto run = runPack (args);
        EXPECT_EQ (run.exitCode, 2);
        const auto lines = juce::StringArray::fromLines (run.output.trim());
        // Exactly two lines: a usage text printed in full would push the actual mistake off the
        // screen. The ASSERT guards the two index accesses below.
        ASSERT_EQ (lines.size(), 2) << run.output;
        EXPECT_TRUE (lines[0].startsWith ("vireo-pack: ")) << lines[0];
        // The first line states the mistake alone, and the pointer to the usage is left to the
        // second.
        EXPECT_FALSE (lines[0].contains ("--help")) << lines[0];
        EXPECT_EQ (lines[1], "vireo-pack: \"vireo-pack --help\" shows the usage of every command");
    }

    // Alone, --version asks for the tool's version. After create, as in the loop above, it is an
    // option that needs a value.
    const auto version = runPack ({ "--version" });
    EXPECT_EQ (version.exitCode, 0);
    EXPECT_EQ (version.output, "vireo-pack " VIREO_PROJECT_VERSION "\n");
}

// embed reads the archive and the branding zip as the program will, before it writes anything.
TEST (PackTool, EmbedRefusesWhatTheProgramCannotRead)
{
    // The valid archive and branding zip from sample stand beside the broken ones, so a case can
    // pair one good part with one bad one and the message must name the bad one.
    TempDir dir;
    ASSERT_EQ (runPack ({ "sample", dir.path ("release") }).exitCode, 0);
    const auto archive = dir.path ("release/sample.vz");
    const auto branding = dir.path ("release/VireoUpdater.zip");
    const auto garbage = dir.write ("garbage", noise (3000));
    const auto empty = dir.write ("empty", {});

    juce::ZipFile::Builder strange;
    // Two bytes, the letter and its closing NUL: the entry has the right form, and its name is the
    // one thing wrong. The zip builder takes over the stream and deletes it.
    strange.addEntry (new juce::MemoryInputStream ("x", 2, true), 9, "Greeting", juce::Time());
    juce::MemoryOutputStream strangeBytes;
    ASSERT_TRUE (strange.writeToStream (strangeBytes, nullptr));
    const auto* p = static_cast<const uint8_t*> (strangeBytes.getData());
    const auto strangeZip = dir.write ("strange.zip", Bytes (p, p + strangeBytes.getDataSize()));
    // A title larger than the program reads, and a short one whose entry declares 4 GB.
    auto zipFile = [&dir] (const juce::String& file, const juce::MemoryBlock& zip) {
        const auto* z = static_cast<const uint8_t*> (zip.getData());
        return dir.write (file, Bytes (z, z + zip.getSize()));
    };
    // A branding zip with a title alone, as a base for the two oversized cases.
    auto titleZip = [] (const std::string& title) {
        juce::ZipFile::Builder builder;
        builder.addEntry (new juce::MemoryInputStream (title.data(), title.size(), true), 9, "AppTitle", juce::Time());
        juce::MemoryOutputStream out;
        builder.writeToStream (out, nullptr);
        return out.getMemoryBlock();
    };
    // One byte above the limit, really present in the zip.
    const auto longZip = zipFile ("long.zip", titleZip (std::string ((size_t) BrandingZip::maxEntryBytes + 1, 'T')));
    // The opposite case: four letters of content whose entry claims 0xF0000001 bytes. The declared
    // size alone must lead to the refusal.
    const auto hugeZip = zipFile ("huge.zip", TestZips::withDeclaredSize (titleZip ("Huge"), 0xF0000001u));

    // Every case adds its options to an embed into the tool's own program file. Apart from the
    // missing archive the inputs exist and can be read, so the refusal must come from looking into
    // them.
    const struct
    {
        const char* what;
        juce::StringArray options;
        juce::String message;
    } cases[] = {
        { "a garbage archive",
          { "--archive", garbage },
          "embed: " + garbage + ": the program could not open it: not an archive: wrong magic" },
        { "an empty archive",
          { "--archive", empty },
          "embed: " + empty + ": the program could not open it: not an archive: 0 bytes" },
        { "a garbage branding zip",
          { "--archive", archive, "--branding", garbage },
          "embed: " + garbage + ": not a zip file the program can read (no entries found)" },
        { "an empty branding zip", { "--branding", empty }, "embed: " + empty + ": not a zip file" },
        { "a branding zip with another entry",
          { "--branding", strangeZip },
          "entry \"Greeting\" is none of AppTitle, WelcomeText, SuccessText" },
        { "a missing archive", { "--archive", dir.path ("missing.vz") }, "missing.vz: no such file" },
        { "a title larger than the program reads",
          { "--branding", longZip },
          "entry \"AppTitle\" holds more than the program reads of a text (64 KiB)" },
        { "a title that declares 4 GB",
          { "--branding", hugeZip },
          "entry \"AppTitle\" holds more than the program reads of a text (64 KiB)" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        juce::StringArray args { "embed", VIREO_PACK_PATH, "-o", dir.path ("program") };
        args.addArray (c.options);
        const auto run = runPack (args);
        EXPECT_EQ (run.exitCode, 2);
        EXPECT_TRUE (run.output.contains (c.message)) << run.output;
        // The checks come before the output is written, so a refused embed leaves no half-made
        // program.
        EXPECT_FALSE (dir.file ("program").exists());
    }

    // --unchecked embeds what the program will refuse, for trying out that refusal.
    EXPECT_EQ (runPack ({ "embed", VIREO_PACK_PATH, "-o", dir.path ("program"), "--archive", garbage, "--unchecked" })
                   .exitCode,
               0);
    // The embedded garbage is found at its place in the program file and then refused for its
    // magic. The message differs from the one for a program file without an archive.
    const auto refused = runPack ({ "list", dir.path ("program") });
    EXPECT_EQ (refused.exitCode, 1);
    EXPECT_TRUE (refused.output.contains ("not an archive: wrong magic")) << refused.output;
}

// A program file that carries an archive is read at that archive: no offsets to look up.
TEST (PackTool, ListTestAndExtractReadTheArchiveInAProgramFile)
{
    // Embeds the sample archive in a copy of the tool and then names that program file where an
    // archive is expected.
    TempDir dir;
    ASSERT_EQ (runPack ({ "sample", dir.path ("release") }).exitCode, 0);
    const auto program = dir.path ("VIREO-Updater");
    ASSERT_EQ (runPack ({ "embed", VIREO_PACK_PATH, "-o", program, "--archive", dir.path ("release/sample.vz"),
                          "--branding", dir.path ("release/VireoUpdater.zip") })
                   .exitCode,
               0);

    const auto json = listJson ({ program });
    ASSERT_TRUE ((bool) json["ok"]);
    ASSERT_EQ (json["files"].size(), 7);
    // Above 0 because the archive lies somewhere inside the program file and not at its start.
    EXPECT_GT ((juce::int64) json["files"][0]["archiveOffset"], 0);
    EXPECT_EQ (json["files"][6]["name"].toString(), "notes.txt");

    ASSERT_EQ (runPack ({ "extract", program, "demo.dmo", "-o", dir.path ("demo.dmo") }).exitCode, 0);
    // The same file taken from the loose archive serves as reference: both ways must give the same
    // bytes.
    const auto reference = runPack ({ "extract", dir.path ("release/sample.vz"), "demo.dmo", "-o",
                                      dir.path ("demo.ref") });
    ASSERT_EQ (reference.exitCode, 0);
    EXPECT_EQ (readBytes (dir.file ("demo.dmo")), readBytes (dir.file ("demo.ref")));

    const auto test = runPack ({ "test", program });
    EXPECT_EQ (test.exitCode, 0) << test.output;
    EXPECT_TRUE (test.output.contains ("version 0x210, 7 files")) << test.output;
    // test sets the recorded target and address beside those the content's header gives. Here they
    // differ in the address, which is reported but leaves the result at OK, as exit code 0 shows.
    EXPECT_TRUE (
        test.output.contains ("#1 \"subfw.bin\" (\"Panel firmware 1.7\"): 98304 bytes, compressed\n"
                              "    the program uses target 0x6471, address 0x00200000; its header says "
                              "target 0x6471, address 0x00000000"))
        << test.output;
    EXPECT_TRUE (
        test.output.contains ("#6 \"notes.txt\": 12345 bytes, stored\n    the program uses target 0x0020, "
                              "address 0x00580000; not recognised by its header"))
        << test.output;
    EXPECT_TRUE (test.output.contains ("version 0x210, 7 files, with checksums")) << test.output;
    EXPECT_TRUE (
        test.output.trim().endsWith ("OK: every file decodes, lies inside the archive and matches its checksum"))
        << test.output;
}

// test passes only an archive whose every file the program can write.
TEST (PackTool, TestFailsAnArchiveWithAFileThatCannotBeProgrammed)
{
    // Each archive can be opened but holds one fault that would show up when its files are used.
    TempDir dir;
    const auto content = demoBankOfSize (5000, 0x400000);
    auto truncatedBlock = compressBlock (content);
    truncatedBlock.resize (truncatedBlock.size() / 2);
    // Brings the length in the header in line with the shortened block, so that the decoder meets
    // the missing data and not a wrong length.
    putU32 (truncatedBlock, 8, (uint32_t) truncatedBlock.size());

    // Takes the specs by value and moves them into the builder, which puts them in the archive in
    // the order given.
    const auto build = [] (std::vector<ArchiveEntrySpec> specs) {
        ArchiveBuilder builder (0x210);
        for (auto& spec : specs)
            builder.add (std::move (spec));
        return builder.build();
    };
    // The record is made by hand: it keeps the full decoded size, while the stored bytes are the
    // shortened block.
    ArchiveEntrySpec cut;
    cut.name = "cut";
    cut.stored = truncatedBlock;
    cut.storedSize = (uint32_t) truncatedBlock.size();
    cut.size = (uint32_t) content.size();

    // In "far" the 4 bytes are 2 words, which from 0xFFFFFFFF on go one word beyond the space. In
    // "twice" the reader merges two entries of one name, so the second content would take the
    // place of its own file or be lost; test reports the difference in number.
    const struct
    {
        const char* what;
        Bytes archive;
        const char* problem;
    } cases[] = {
        { "a block cut short", build ({ ArchiveEntrySpec::storedFile ("ok", Bytes (10, 1)), cut }),
          "problem: #1 \"cut\": a damaged compressed block in file \"cut\": decoder result -1" },
        { "past the word space",
          build ({ ArchiveEntrySpec::storedFile ("far", Bytes (4, 1)).withTarget (1, 0xFFFFFFFF) }),
          "problem: #0 \"far\": runs past the device's 32-bit word space" },
        { "a name given twice",
          build ({ ArchiveEntrySpec::storedFile ("twice", Bytes (4, 1)),
                   ArchiveEntrySpec::storedFile ("twice", Bytes (4, 2)) }),
          "problem: 2 entries give only 1 files: the program merges entries of the same name into one" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto run = runPack ({ "test", dir.write ("a.vz", c.archive) });
        EXPECT_EQ (run.exitCode, 1);
        EXPECT_TRUE (run.output.contains (c.problem)) << run.output;
        // Exactly one problem: the sound file beside the damaged one must not be reported, and one
        // fault must not be counted twice.
        EXPECT_TRUE (run.output.contains ("FAILED: 1 problem;")) << run.output;
    }
}

// A file of 0 bytes is programmed like any other (the device opens and closes
// it): test notes it, and extract writes it as an empty file.
TEST (PackTool, AnEmptyFileIsNotedTestedAndExtracted)
{
    TempDir dir;
    ArchiveBuilder builder (0x210);
    // The empty file comes first and another follows, so that a file without data is also seen not
    // to disturb the one after it.
    builder.add (ArchiveEntrySpec::storedFile ("empty", {}).withTarget (1, 0))
        .add (ArchiveEntrySpec::storedFile ("next", Bytes (6, 7)).withTarget (1, 0x100));
    const auto archive = dir.write ("a.vz", builder.withChecksums().build());

    const auto test = runPack ({ "test", archive });
    EXPECT_EQ (test.exitCode, 0) << test.output;
    EXPECT_TRUE (test.output.contains ("note: #0 \"empty\": empty; the device is sent 0 bytes for it")) << test.output;
    // An empty file earns a note and not a problem, and the exit code stays 0. create is stricter
    // and wants --allow-empty.
    EXPECT_FALSE (test.output.contains ("problem:")) << test.output;

    // An output file that was there before becomes the empty file, not a missing one.
    const auto out = dir.write ("empty.bin", Bytes (40, 9));
    const auto extract = runPack ({ "extract", archive, "empty", "-o", out });
    EXPECT_EQ (extract.exitCode, 0) << extract.output;
    // Existence is asked for separately because a missing file also reports a size of 0.
    EXPECT_TRUE (dir.file ("empty.bin").existsAsFile());
    EXPECT_EQ (dir.file ("empty.bin").getSize(), 0);
}

// What vireo-pack writes carries checksums; list says so, and test names the
// part of an archive that no longer matches them.
TEST (PackTool, ArchivesCarryChecksumsThatTestChecks)
{
    // The input is noise, so it is stored uncompressed: a changed byte then reaches the checksum
    // and not the decoder first.
    TempDir dir;
    const auto stored = dir.write ("notes.txt", noise (300));
    ASSERT_EQ (runPack ({ "create", "-o", dir.path ("a.vz"), stored }).exitCode, 0);
    ASSERT_EQ (runPack ({ "create", "--version", "0x200", "-o", dir.path ("old.vz"), stored }).exitCode, 0);

    const auto json = listJson ({ dir.path ("a.vz") });
    EXPECT_TRUE ((bool) json["checksums"]);
    EXPECT_TRUE (json["files"][0].hasProperty ("crc32"));
    // The same input in version 0x200 gives an archive without checksums, which the listing must
    // say and not treat as damage.
    EXPECT_FALSE ((bool) listJson ({ dir.path ("old.vz") })["checksums"]);
    EXPECT_TRUE (runPack ({ "list", dir.path ("a.vz") }).output.contains ("1 files, with checksums"));
    EXPECT_TRUE (runPack ({ "list", dir.path ("old.vz") }).output.contains ("1 files, without checksums"));

    const auto good = readBytes (dir.file ("a.vz"));
    // The listing gives the place of the content, so the test can hit it without knowing how long
    // the table is.
    const auto dataAt = (size_t) (juce::int64) json["files"][0]["dataOffset"];
    // Offset 100 lies inside the 300 bytes of content. 16 + 8 is the size field of the first
    // entry, since the table starts at byte 16. The first damage is reported for the file, the
    // second for the whole table.
    const struct
    {
        const char* what;
        size_t at;
        const char* says;
    } damages[] = {
        { "the file's content", dataAt + 100,
          "problem: #0 \"notes.txt\": file \"notes.txt\": its content does not match "
          "the archive's checksum (CRC-32 0x" },
        { "the file's size in the table", 16 + 8, "bad.vz: the archive's table is damaged (its checksum is 0x" },
    };
    for (const auto& d : damages)
    {
        SCOPED_TRACE (d.what);
        auto bytes = good;
        // Changes a single bit in a fresh copy, so the two damages do not add up.
        bytes[d.at] ^= 0x10;
        const auto run = runPack ({ "test", dir.write ("bad.vz", bytes) });
        EXPECT_EQ (run.exitCode, 1);
        EXPECT_TRUE (run.output.contains (d.says)) << run.output;
    }
}

// Covers the text listing, in which a stored file is named as such and the time is written out in
// UTC.
TEST (PackTool, ListSaysStoredAndShowsTheTimeStamp)
{
    TempDir dir;
    const auto file = dir.write ("notes.txt", noise (300));
    // Each file has a time of its own. The 0 for the second is a real time, shown as the start of
    // 1970, and must not be taken for "no time given".
    ASSERT_EQ (runPack ({ "create", "-o", dir.path ("a.vz"), "--time", "1767225600", file, "--time", "0", "--name",
                          "demo.dmo", dir.write ("demo.dmo", demoBankOfSize (20000, 0x400000)) })
                   .exitCode,
               0);
    const auto run = runPack ({ "list", dir.path ("a.vz") });
    ASSERT_EQ (run.exitCode, 0) << run.output;
    EXPECT_TRUE (run.output.contains ("size 300, stored, dataOffset")) << run.output;
    EXPECT_TRUE (run.output.contains ("time 2026-01-01T00:00:00 UTC")) << run.output;
    EXPECT_TRUE (run.output.contains ("size 20000, compressed to ")) << run.output;
    EXPECT_TRUE (run.output.contains ("time 1970-01-01T00:00:00 UTC")) << run.output;
    // The field name belongs to the JSON form; in the text a reader would have to know that 0
    // means stored.
    EXPECT_FALSE (run.output.contains ("storedSize")) << run.output;

    const auto json = listJson ({ dir.path ("a.vz") });
    EXPECT_TRUE ((bool) json["files"][0]["stored"]);
    // JSON keeps the seconds as a number, which the text form turns into 2026-01-01.
    EXPECT_EQ ((juce::int64) json["files"][0]["timeStamp"], 1767225600);
    EXPECT_FALSE ((bool) json["files"][1]["stored"]);

    // Older versions carry no time stamp, and list shows none.
    ASSERT_EQ (runPack ({ "create", "-o", dir.path ("old.vz"), "--version", "0x100", file }).exitCode, 0);
    EXPECT_FALSE (runPack ({ "list", dir.path ("old.vz") }).output.contains ("time "));
}

// The branding zip the program reads, from texts and from files.
TEST (PackTool, BrandingWritesTheZipTheProgramReads)
{
    // The title and success text are given directly, the welcome text as the path of a file whose
    // content is to be used.
    TempDir dir;
    const auto welcome = juce::String (juce::CharPointer_UTF8 ("Gr\xC3\xBC\xC3\x9F Gott!\nVersion 3"));
    // Written without a closing NUL; the tool has to add the one that expectBrandingZip() looks
    // for.
    dir.file ("welcome.txt").replaceWithData (welcome.toRawUTF8(), welcome.getNumBytesAsUTF8());
    const auto zipPath = dir.path ("dist/VireoUpdater.zip");
    // Made by the test before the tool writes the zip into it.
    dir.file ("dist").createDirectory();
    const auto run = runPack ({ "branding", "--title", "My Release", "--welcome", dir.path ("welcome.txt"), "--success",
                                "All done.", "-o", zipPath });
    ASSERT_EQ (run.exitCode, 0) << run.output;

    expectBrandingZip (dir.file ("dist/VireoUpdater.zip"), "My Release", welcome, "All done.");

    // embed takes it as the program reads it.
    EXPECT_EQ (runPack ({ "embed", VIREO_PACK_PATH, "-o", dir.path ("program"), "--branding", zipPath }).exitCode, 0);

    // The NUL byte would end the text early for a reader that stops at the first one, so such a
    // file is refused and not cut.
    const struct
    {
        const char* what;
        juce::StringArray args;
        int exitCode;
        const char* message;
    } refused[] = {
        { "no title", { "--welcome", "a", "--success", "b", "-o", zipPath }, 2, "branding needs --title" },
        { "a text file with a NUL byte",
          { "--title", "t", "--welcome", dir.write ("nul.txt", Bytes { 'a', 0, 'b' }), "--success", "b", "-o",
            dir.path ("x.zip") },
          2,
          "nul.txt: not a UTF-8 text without NUL bytes" },
    };
    for (const auto& c : refused)
    {
        SCOPED_TRACE (c.what);
        juce::StringArray args { "branding" };
        args.addArray (c.args);
        const auto r = runPack (args);
        EXPECT_EQ (r.exitCode, c.exitCode);
        EXPECT_TRUE (r.output.contains (c.message)) << r.output;
    }
    // The output path of the second case. The first names the zip that was already written above,
    // so its absence could not be checked.
    EXPECT_FALSE (dir.file ("x.zip").exists());
}

// The README's release steps, command by command, with the sample's firmware and sound bank as inputs.
TEST (PackTool, ReadmeReleaseStepsWorkAsWritten)
{
    // The sample release only supplies the two input files; the commands after that run as a user
    // would type them, with relative paths.
    TempDir dir;
    ASSERT_EQ (runPack ({ "sample", dir.path ("release") }).exitCode, 0);
    for (const auto* name : { "firmware.bin", "sounds.bnk" })
        ASSERT_EQ (runPack ({ "extract", dir.path ("release/sample.vz"), name, "-o", dir.path (name) }).exitCode, 0);

    // The order matters: each step reads what an earlier one wrote, my.vz and VireoUpdater.zip
    // first and the finished program last.
    const juce::StringArray steps[] = {
        { "create", "-o", "my.vz", "--comment", "Main firmware", "--target", "1", "--address", "0", "firmware.bin",
          "--comment", "Sound bank", "--target", "0x10", "--address", "0x01000000", "sounds.bnk" },
        { "test", "my.vz" },
        { "branding", "--title", "My Release", "--welcome", "Content version 2.4.", "--success",
          "The update is complete.", "-o", "VireoUpdater.zip" },
        { "embed", VIREO_PACK_PATH, "-o", "dist/VIREO-Updater", "--archive", "my.vz", "--branding",
          "VireoUpdater.zip" },
        { "test", "dist/VIREO-Updater" },
    };
    // The working directory belongs to the whole test process and is inherited by the child, so it
    // is remembered here and put back after the steps. VIREO_PACK_PATH must be absolute for the
    // tool to be found from the new folder.
    const auto previous = juce::File::getCurrentWorkingDirectory();
    // The parent of a name in the folder is the folder itself; no file "x" is needed.
    dir.file ("x").getParentDirectory().setAsCurrentWorkingDirectory();
    dir.file ("dist").createDirectory(); // mkdir -p dist
    for (const auto& step : steps)
    {
        SCOPED_TRACE (step.joinIntoString (" "));
        const auto run = runPack (step);
        // An EXPECT and not an ASSERT: an early return would skip the line that restores the
        // working directory and leave later tests in a folder that has been removed.
        EXPECT_EQ (run.exitCode, 0) << run.output;
    }
    previous.setAsCurrentWorkingDirectory();

    const auto json = listJson ({ dir.path ("dist/VIREO-Updater") });
    ASSERT_EQ (json["files"].size(), 2);
    expectListed (json["files"][0], { "firmware.bin", "Main firmware", 393216, -1, 1, 0 });
    expectListed (json["files"][1], { "sounds.bnk", "Sound bank", 1048576, -1, 0x10, 0x01000000 });
    // The finished program must also have its execute permission, or it could not be started.
    EXPECT_EQ (access (dir.path ("dist/VIREO-Updater").toRawUTF8(), X_OK), 0);
}

#ifdef VIREO_PE_RELEASE_PROGRAM
// A Windows program file carries its archive as the resource "Archive": the
// tool finds it there as the program does, and says so when there is none.
TEST (PackTool, ListAndTestReadTheArchiveInAWindowsProgramFile)
{
    // Runs where the build supplies the Windows sample programs. The release one holds the seven
    // files of the sample, the plain one no archive. The tool reads them as files and does not run
    // them.
    const auto json = listJson ({ VIREO_PE_RELEASE_PROGRAM });
    ASSERT_TRUE ((bool) json["ok"]);
    ASSERT_EQ (json["files"].size(), 7);
    // As with an ELF program, the offset is that of the archive within the program file.
    EXPECT_GT ((juce::int64) json["files"][0]["archiveOffset"], 0);
    EXPECT_EQ (json["files"][6]["name"].toString(), "notes.txt");

    const auto test = runPack ({ "test", VIREO_PE_RELEASE_PROGRAM });
    EXPECT_EQ (test.exitCode, 0) << test.output;
    EXPECT_TRUE (test.output.contains ("version 0x210, 7 files")) << test.output;

    const auto plain = runPack ({ "list", VIREO_PE_PLAIN_PROGRAM });
    EXPECT_NE (plain.exitCode, 0);
    EXPECT_TRUE (plain.output.contains ("a program file that carries no archive")) << plain.output;
}
#endif

// vireo-pack run with stdout and stderr on a pseudo-terminal: what the
// terminal received (its line discipline makes each "\n" "\r\n").
std::string runPackOnTerminal (const juce::StringArray& args)
{
    // Prepared before the fork; the child's argument pointers refer to these strings.
    std::vector<std::string> strings { VIREO_PACK_PATH };
    for (const auto& arg : args)
        strings.push_back (arg.toStdString());
    int terminal = -1;
    // Creates the pseudo-terminal and forks in one call: the child gets it as stdin, stdout and
    // stderr, and the parent keeps the other end in terminal.
    const pid_t pid = forkpty (&terminal, nullptr, nullptr, nullptr);
    if (pid == 0)
    {
        std::vector<char*> argv;
        for (auto& text : strings)
            argv.push_back (text.data());
        // execv() finds the end of the arguments by a null pointer.
        argv.push_back (nullptr);
        execv (VIREO_PACK_PATH, argv.data());
        // Reached when execv() fails. _exit() ends the copy of the test process at once, without
        // running its exit handlers or flushing its buffers a second time.
        _exit (127);
    }
    std::string bytes;
    // Without a child there is nothing to read or wait for. The caller gets an empty string, in
    // which its expected text is not found.
    if (pid < 0)
        return bytes;
    char buffer[4096];
    for (;;)
    {
        const auto got = read (terminal, buffer, sizeof (buffer));
        // A read interrupted by a signal is no end of the output and is tried again.
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) // EIO once the program is gone
            break;
        bytes.append (buffer, (size_t) got);
    }
    // The output has been read to its end by now, so the child cannot be blocked on a full
    // terminal. waitpid() then collects it, so that it does not remain as a zombie.
    close (terminal);
    int status = 0;
    waitpid (pid, &status, 0);
    return bytes;
}

// Names and comments may carry control characters. The JSON listing carries
// them as a strict reader takes them (\uXXXX or \n, never a raw byte or \a) on
// lines that end in "\n" alone; the text listings of list and test show each
// as "?" so that none reaches the terminal.
TEST (PackTool, ControlCharactersInNamesAreEscapedInEveryListing)
{
    // Each name is followed through four forms: the raw JSON text, the parsed JSON, the text
    // output through a pipe and the text output on a terminal.
    TempDir dir;
    const auto content = dir.write ("f.bin", Bytes { 1, 2, 3 });
    struct Case
    {
        const char* name;
        const char* comment;
        const char* jsonName; // as it stands in the JSON listing
        const char* jsonComment;
        const char* shown; // as list and test show the name and comment
    };
    // A bell, an escape sequence that sets a colour or a window title, and line breaks and tabs.
    // In the text form each control character becomes one "?", so the harmless rest of a sequence,
    // such as "[31mred", remains to be read.
    const Case cases[] = {
        { "bell\a", "ring\a", "\"bell\\u0007\"", "\"ring\\u0007\"", "#0 \"bell?\" (\"ring?\")" },
        { "esc\x1b[31mred", "\x1b]0;title\a", "\"esc\\u001B[31mred\"", "\"\\u001B]0;title\\u0007\"",
          "#0 \"esc?[31mred\" (\"?]0;title?\")" },
        { "two\nlines", "tab\there", "\"two\\nlines\"", "\"tab\\there\"", "#0 \"two?lines\" (\"tab?here\")" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.shown);
        const auto archive = dir.path ("a.vz");
        ASSERT_EQ (runPack ({ "create", "-o", archive, "--name", c.name, "--comment", c.comment, content }).exitCode,
                   0);

        const auto json = runPack ({ "list", "--json", archive });
        ASSERT_EQ (json.exitCode, 0) << json.output;
        EXPECT_TRUE (json.output.endsWith ("}\n")) << json.output;
        // Takes off the one newline at the end. In what is left not even a newline is allowed,
        // which also proves that the listing is a single line.
        const auto body = json.output.dropLastCharacters (1);
        for (auto p = body.getCharPointer(); ! p.isEmpty();)
            EXPECT_GE ((int) p.getAndAdvance(), 0x20) << "a raw control character in " << json.output;
        EXPECT_TRUE (json.output.contains ("\"name\": " + juce::String (c.jsonName))) << json.output;
        EXPECT_TRUE (json.output.contains ("\"comment\": " + juce::String (c.jsonComment))) << json.output;
        // Escaping must not lose anything: parsed again, name and comment are those given to
        // create.
        const auto parsed = juce::JSON::parse (json.output);
        EXPECT_EQ (parsed["files"][0]["name"].toString(), juce::String (c.name));
        EXPECT_EQ (parsed["files"][0]["comment"].toString(), juce::String (c.comment));

        for (const char* command : { "list", "test" })
        {
            const auto text = runPack ({ command, archive });
            EXPECT_EQ (text.exitCode, 0) << text.output;
            EXPECT_TRUE (text.output.contains (c.shown)) << command << ": " << text.output;
            // Here a newline is allowed as well, since the text listing has several lines. The one
            // inside a name shows as "?" and cannot pass for a line end of the listing.
            for (auto p = text.output.getCharPointer(); ! p.isEmpty();)
            {
                const auto ch = (int) p.getAndAdvance();
                EXPECT_TRUE (ch >= 0x20 || ch == '\n') << command << ": " << text.output;
            }

            // Repeated on a terminal because a program can tell that from a pipe and might print
            // differently. "\r" is allowed here, as the terminal adds it to every newline.
            const auto onTerminal = runPackOnTerminal ({ command, archive });
            EXPECT_NE (onTerminal.find (c.shown), std::string::npos) << command << ": " << onTerminal;
            for (const auto ch : onTerminal)
                EXPECT_TRUE ((unsigned char) ch >= 0x20 || ch == '\n' || ch == '\r') << command << ": " << onTerminal;
        }
    }

    // A failure is one strict JSON line too.
    const auto missing = runPack ({ "list", "--json", dir.path ("missing\a.vz") });
    // The bell is now in the path, which the error message repeats, so messages need the same
    // escaping as names.
    EXPECT_EQ (missing.exitCode, 1);
    EXPECT_TRUE (missing.output.startsWith ("{\"ok\": false, \"error\": ")) << missing.output;
    EXPECT_TRUE (missing.output.endsWith ("}\n")) << missing.output;
    EXPECT_FALSE (missing.output.containsChar ('\a')) << missing.output;
}

// vireo-pack run in a folder of its own, for file names relative to it.
ToolRun runPackIn (const TempDir& folder, const juce::StringArray& args)
{
    // The shell takes the folder as $0 and the rest, the tool's path and its arguments, as "$@",
    // so nothing has to be quoted. exec makes the exit code the tool's own. If cd fails, the tool
    // is not run and the code is not 0. Unlike changing the directory in the test process, this
    // needs no restoring.
    return runTool ({ "/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", folder.path ("."), VIREO_PACK_PATH }, args);
}

// A long option takes its value after "=" as well as in the next argument, and
// "--" ends the options, so that a file may be named "-x".
TEST (PackTool, LongOptionsTakeEqualsAndDoubleDashEndsTheOptions)
{
    TempDir dir;
    dir.write ("-bank.dmo", demoBankOfSize (100, 0x00400000));
    // "-a.vz" begins with a dash but is taken as the value of -o. The input "-bank.dmo" needs the
    // "--" before it, or it would be read as an option.
    ASSERT_EQ (runPackIn (dir, { "create", "-o", "-a.vz", "--version=0x200", "--target=6", "--name=bank", "--",
                                 "-bank.dmo" })
                   .exitCode,
               0);
    const auto archive = readBytes (dir.file ("-a.vz"));
    ASSERT_FALSE (archive.empty());
    // The filler bytes are 0x1000 long and the archive follows up to the end of the file.
    Bytes larger (0x1000 + archive.size(), 0x5A);
    std::copy (archive.begin(), archive.end(), larger.begin() + 0x1000);
    dir.write ("-larger.bin", larger);

    struct Case
    {
        juce::StringArray args;
        int archiveOffset;
    };
    // --offset is understood as hexadecimal and as decimal, 0x1000 and 4096 being the same place.
    // The last case leaves out --size, which works because the archive reaches to the end of the
    // file.
    const Case cases[] = {
        { { "list", "--json", "--", "-a.vz" }, 0 },
        { { "list", "--json", "--offset=0x1000", "--size=" + juce::String (archive.size()), "--", "-larger.bin" },
          0x1000 },
        { { "list", "--json", "--offset=4096", "--", "-larger.bin" }, 0x1000 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.args.joinIntoString (" "));
        const auto run = runPackIn (dir, c.args);
        ASSERT_EQ (run.exitCode, 0) << run.output;
        const auto json = juce::JSON::parse (run.output);
        // Version, name and target were all given in the "=" form above, so these values show that
        // each was taken whole, without the sign.
        EXPECT_EQ ((int) json["version"], 0x200);
        EXPECT_EQ (json["files"][0]["name"].toString(), "bank");
        EXPECT_EQ ((int) json["files"][0]["target"], 6);
        EXPECT_EQ ((int) json["files"][0]["archiveOffset"], c.archiveOffset);
    }

    // After "--" nothing is an option, not even --json.
    const auto notAnOption = runPackIn (dir, { "list", "--", "--json" });
    // Exit code 1 and not 2: "--json" was accepted as a file name, and the file is what is
    // missing.
    EXPECT_EQ (notAnOption.exitCode, 1) << notAnOption.output;
    EXPECT_TRUE (notAnOption.output.contains ("--json: no such file")) << notAnOption.output;
}
