#include "ArchiveBuilder.h"
#include "NoxZip.h"

#include <gtest/gtest.h>

using namespace ArchiveBytes;

namespace
{
struct ToolRun
{
    int exitCode = -1;
    juce::String output; // stdout and stderr together
};

ToolRun runPack (const juce::StringArray& args)
{
    juce::StringArray command { VIREO_PACK_PATH };
    command.addArray (args);
    juce::ChildProcess process;
    ToolRun run;
    if (! process.start (command))
        return run;
    run.output = process.readAllProcessOutput();
    process.waitForProcessToFinish (60000);
    run.exitCode = (int) process.getExitCode();
    return run;
}

// A temporary folder, removed with everything in it.
class TempDir
{
public:
    TempDir()
        : dir (juce::File::getSpecialLocation (juce::File::tempDirectory)
                   .getNonexistentChildFile ("vireo-pack-test", "", false))
    {
        dir.createDirectory();
    }
    ~TempDir() { dir.deleteRecursively(); }

    juce::File file (const juce::String& name) const { return dir.getChildFile (name); }
    juce::String path (const juce::String& name) const { return file (name).getFullPathName(); }

    juce::String write (const juce::String& name, const Bytes& bytes) const
    {
        file (name).replaceWithData (bytes.data(), bytes.size());
        return path (name);
    }

private:
    juce::File dir;
};

Bytes readBytes (const juce::File& file)
{
    juce::MemoryBlock block;
    file.loadFileAsData (block);
    const auto* p = static_cast<const uint8_t*> (block.getData());
    return Bytes (p, p + block.getSize());
}

juce::var listJson (const juce::StringArray& args, int expectedExit = 0)
{
    juce::StringArray all { "list", "--json" };
    all.addArray (args);
    const auto run = runPack (all);
    EXPECT_EQ (run.exitCode, expectedExit) << run.output;
    return juce::JSON::parse (run.output);
}

Bytes demoBank (size_t size, uint32_t address)
{
    auto b = compressibleBytes (size, 21);
    putText (b, 0, "DmV4");
    putU32 (b, 40, address);
    return b;
}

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
    juce::int64 size, storedSize, target, address;
};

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
} // namespace

TEST (PackTool, CreateThenListRoundTrip)
{
    TempDir dir;
    const auto demo = dir.write ("demo.dmo", demoBank (20000, 0x00400000));
    const auto random = dir.write ("random.bin", noise (5000));
    const auto tiny = dir.write ("tiny", Bytes { 1, 2, 3 });
    const auto e9 = juce::String (juce::CharPointer_UTF8 ("caf\xC3\xA9"));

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
    EXPECT_GT ((int) files->getReference (0)["storedSize"], 12);
    EXPECT_LT ((int) files->getReference (0)["storedSize"], 20000);
    expectListed (files->getReference (1), { e9, "", 5000, 0, 0, 0 });
    expectListed (files->getReference (2), { "tiny", "", 3, 0, 0, 0 });

    // The same records as the program's reader sees them.
    NoxZip zip;
    ASSERT_TRUE (zip.open (dir.file ("out.vz"), 0, (uint32_t) dir.file ("out.vz").getSize()));
    ASSERT_EQ (zip.count, 3u);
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
    EXPECT_EQ (getU16 (archive, 16 + 16) | (getU16 (archive, 16 + 18) << 16), 1700000000);
}

TEST (PackTool, ExtractGivesBackEveryFileByteForByte)
{
    TempDir dir;
    const auto demoBytes = demoBank (300000, 0x00400000);
    const auto noiseBytes = noise (4000);
    const auto demo = dir.write ("demo.dmo", demoBytes);
    const auto random = dir.write ("random.bin", noiseBytes);

    for (const bool store : { false, true })
    {
        SCOPED_TRACE (store);
        juce::StringArray args { "create", "-o", dir.path ("out.vz") };
        if (store)
            args.add ("--store");
        args.addArray ({ demo, random });
        ASSERT_EQ (runPack (args).exitCode, 0);

        const auto json = listJson ({ dir.path ("out.vz") });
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

// Older versions carry no targets: list shows what the classification finds.
TEST (PackTool, OlderVersionsAreClassified)
{
    TempDir dir;
    const auto demo = dir.write ("demo.dmo", demoBank (20000, 0x00400000));
    for (const auto* version : { "0x000", "0x100", "0x1FF", "0x20F" })
    {
        SCOPED_TRACE (version);
        ASSERT_EQ (runPack ({ "create", "-o", dir.path ("old.vz"), "--version", version, "--target", "0x30",
                              "--address", "0x1234", "--comment", "c", demo })
                       .exitCode,
                   0);
        const auto json = listJson ({ dir.path ("old.vz") });
        const bool extended = juce::String (version).getHexValue32() >= 0x200;
        EXPECT_EQ ((int) json["version"], juce::String (version).getHexValue32());
        expectListed (json["files"][0],
                      { "demo.dmo", extended ? "c" : "", 20000, -1, extended ? 0x30 : 6, extended ? 0x1234 : 0x400000 });
    }
}

TEST (PackTool, ListsAnArchiveInsideALargerFile)
{
    TempDir dir;
    ArchiveBuilder builder (0x100);
    builder.add (ArchiveEntrySpec::storedFile ("demo.dmo", demoBank (100, 0x00400000)));
    const auto archive = builder.build();
    Bytes larger (0x1A000 + archive.size() + 777, 0);
    std::fill_n (larger.begin(), 0x1A000, uint8_t { 0x5A });
    std::copy (archive.begin(), archive.end(), larger.begin() + 0x1A000);
    const auto path = dir.write ("program.bin", larger);

    const auto json = listJson ({ path, "--offset", "0x1A000", "--size", juce::String (archive.size()) });
    ASSERT_TRUE ((bool) json["ok"]);
    EXPECT_EQ ((int) json["files"][0]["archiveOffset"], 0x1A000);
    EXPECT_EQ ((int) json["files"][0]["target"], 6);

    EXPECT_FALSE ((bool) listJson ({ path }, 1)["ok"]);
}

TEST (PackTool, ListOfADamagedArchiveSaysNotOk)
{
    TempDir dir;
    ArchiveBuilder builder (0x210);
    builder.add (ArchiveEntrySpec::storedFile ("a", Bytes (100, 1)));
    auto bytes = builder.build();
    putU16 (bytes, 6, 64);

    for (const auto& path : { dir.write ("bad.vz", bytes), dir.write ("empty.vz", {}), dir.path ("missing.vz") })
    {
        SCOPED_TRACE (path);
        const auto run = runPack ({ "list", "--json", path });
        EXPECT_EQ (run.exitCode, 1);
        EXPECT_EQ (run.output.trim(), "{\"ok\": false}");
        EXPECT_EQ (runPack ({ "list", path }).exitCode, 1);
    }
}

TEST (PackTool, InflateReportsTheDecodersCode)
{
    TempDir dir;
    const auto content = demoBank (50000, 0x1);
    const auto good = dir.write ("good.blk", compressBlock (content));
    ASSERT_EQ (runPack ({ "inflate", good, "-o", dir.path ("good.out") }).exitCode, 0);
    EXPECT_EQ (readBytes (dir.file ("good.out")), content);

    // Four code-length codes of length 1: an over-subscribed code-length code.
    Bytes badCode { 'z', 'F', 'E', 'D', 0, 0, 0, 0, 0, 0, 0, 0, 0x05, 0x00, 0x92, 0x04, 0x00 };
    putU32 (badCode, 4, 1000);
    putU32 (badCode, 8, (uint32_t) badCode.size());
    auto wrongMagic = compressBlock (content);
    wrongMagic[1] = 'G';
    auto hugeClaim = compressBlock (content, 0xFFFFFFF0u);

    const struct
    {
        const char* what;
        Bytes block;
        const char* expected;
    } cases[] = {
        { "bad code-length code", badCode, "error -4" },
        { "wrong magic", wrongMagic, "error -1" },
        { "size claimed beyond what the block can hold", hugeClaim, "error -1" },
        { "too short for a header", Bytes { 'z', 'F' }, "error -1" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto run = runPack ({ "inflate", dir.write ("bad.blk", c.block), "-o", dir.path ("bad.out") });
        EXPECT_EQ (run.exitCode, 1);
        EXPECT_EQ (run.output.trim(), c.expected);
    }

    // A compressed file whose block the decoder refuses: extract fails the same way.
    ArchiveBuilder builder (0x210);
    ArchiveEntrySpec e;
    e.name = "bad";
    e.stored = badCode;
    e.storedSize = (uint32_t) badCode.size();
    e.size = 1000;
    builder.add (std::move (e));
    const auto archive = dir.write ("bad.vz", builder.build());
    const auto run = runPack ({ "extract", archive, "bad", "-o", dir.path ("bad.out") });
    EXPECT_EQ (run.exitCode, 1);
    EXPECT_EQ (run.output.trim(), "error -4");
}

TEST (PackTool, RefusesWrongUse)
{
    TempDir dir;
    const auto file = dir.write ("a.bin", Bytes (10, 1));
    juce::StringArray sixtyFour { "create", "-o", dir.path ("many.vz") };
    for (int i = 0; i < 64; ++i)
        sixtyFour.addArray ({ "--name", "f" + juce::String (i), file });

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
          { "create", "-o", dir.path ("x.vz"), "--name", juce::String (juce::CharPointer_UTF8 ("\xE2\x82\xAC")), file } },
        { "a comment outside ISO 8859-1",
          { "create", "-o", dir.path ("x.vz"), "--comment", juce::String (juce::CharPointer_UTF8 ("\xC4\x80")), file } },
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
    EXPECT_FALSE (dir.file ("x.vz").exists());
    EXPECT_FALSE (dir.file ("many.vz").exists());
}

TEST (PackTool, SampleReleaseMatchesItsTable)
{
    TempDir dir;
    ASSERT_EQ (runPack ({ "sample", dir.path ("release") }).exitCode, 0);
    const auto archive = dir.file ("release").getChildFile ("sample.vz");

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
    ASSERT_EQ (json["files"].size(), 7);

    // The same contents in an archive without targets classify as their kinds.
    juce::StringArray repack { "create", "-o", dir.path ("old.vz"), "--version", "0x1FF" };
    for (int i = 0; i < 7; ++i)
    {
        const auto& row = table[i];
        expectListed (json["files"][i], row.listed);
        EXPECT_EQ ((int) json["files"][i]["storedSize"] != 0, row.compressed) << row.listed.name;
        const auto extracted = dir.path (row.listed.name);
        ASSERT_EQ (runPack ({ "extract", archive.getFullPathName(), row.listed.name, "-o", extracted }).exitCode, 0);
        EXPECT_EQ (dir.file (row.listed.name).getSize(), row.listed.size);
        repack.add (extracted);
    }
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
    EXPECT_EQ (readBytes (archive), readBytes (dir.file ("again").getChildFile ("sample.vz")));

    // The branding zip: three DEFLATE entries (method 8 in the central directory), each text ending in one NUL.
    const auto zipBytes = readBytes (dir.file ("release").getChildFile ("VireoUpdater.zip"));
    int deflated = 0;
    for (size_t i = 0; i + 12 <= zipBytes.size(); ++i)
        if (zipBytes[i] == 'P' && zipBytes[i + 1] == 'K' && zipBytes[i + 2] == 1 && zipBytes[i + 3] == 2)
            deflated += getU16 (zipBytes, i + 10) == 8 ? 1 : 0;
    EXPECT_EQ (deflated, 3);

    juce::ZipFile zip (dir.file ("release").getChildFile ("VireoUpdater.zip"));
    ASSERT_EQ (zip.getNumEntries(), 3);
    const std::pair<const char*, const char*> texts[] = {
        { "AppTitle", "VIREO-Updater Sample Release" },
        { "WelcomeText", "Content version 2.4 for the sample device." },
        { "SuccessText", "The update is complete. Switch the device off and on again." },
    };
    for (const auto& [name, text] : texts)
    {
        SCOPED_TRACE (name);
        const auto* entry = zip.getEntry (name);
        ASSERT_NE (entry, nullptr);
        std::unique_ptr<juce::InputStream> in (zip.createStreamForEntry (*entry));
        ASSERT_NE (in, nullptr);
        juce::MemoryBlock content;
        in->readIntoMemoryBlock (content);
        EXPECT_EQ (content, juce::MemoryBlock (text, strlen (text) + 1));
    }
}
