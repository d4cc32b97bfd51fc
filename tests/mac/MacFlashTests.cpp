// vireo-flash built with the macOS backend, on the emulated IOKit: the real
// command in a process of its own, whose emulated bus plugs the devices of a
// folder (emu/mac/MacFolderBus.cpp) and writes back what each device holds
// and was asked when the command ends. The cases of the Linux tool: the list
// with each device's place, a whole update byte for byte, an unplug, a stop in
// a data phase, the station loop over units plugged in, unplugged and plugged
// in again, and JSON lines that a strict reader takes.

#include "FlashTestTools.h"

#include <csignal>

namespace
{

// The devices of one test: a folder the command plugs in at its start.
class Bench
{
public:
    // Plugs in the device of that description under that name.
    void plug (const std::string& name, const std::string& description)
    {
        juce::File (description).copyFileTo (folder.getChildFile (name + ".json"));
    }

    // Plugs the device in while the command runs: its description appears
    // whole, under its final name.
    void plugLater (const std::string& name, const std::string& description)
    {
        const auto written = folder.getChildFile (name + ".json.part");
        juce::File (description).copyFileTo (written);
        written.moveFileTo (folder.getChildFile (name + ".json"));
    }

    // Unplugs the device while the command runs, and plugs it in again into
    // the same port.
    void unplug (const std::string& name) { folder.getChildFile (name + ".unplugged").create(); }
    void replug (const std::string& name) { folder.getChildFile (name + ".unplugged").deleteFile(); }

    std::vector<std::string> environment() const
    {
        return { "VIREO_MAC_STANDIN_DEVICES=" + folder.getFolder().getFullPathName().toStdString() };
    }

    // What a range of the device holds, once the command ended.
    std::vector<uint8_t> memory (const std::string& name, int range) const
    {
        return readBytes (folder.getChildFile (name + ".range" + std::to_string (range) + ".bin"));
    }

    // The requests the device received, one line each ("1007 0004 FFFF ...").
    std::vector<std::string> transcript (const std::string& name) const
    {
        juce::StringArray lines;
        lines.addLines (folder.getChildFile (name + ".transcript").loadFileAsString());
        lines.removeEmptyStrings();
        std::vector<std::string> requests;
        for (const auto& line : lines)
            requests.push_back (line.toStdString());
        return requests;
    }

private:
    TestFolder folder { "vireo-mac-bench" };
};

class MacFlash : public LinuxFlash
{
protected:
    static void SetUpTestSuite()
    {
        LinuxFlash::SetUpTestSuite();
        // One stored file for the sound bank, written in 64 requests of 128
        // KiB, each told by a progress line: more than the page of output the
        // command may be ahead of the test (runFlashWith), so a stop or an
        // unplug on the first such line always comes in the data phase.
        sounds = new Bytes (ArchiveBytes::compressibleBytes (8 * 1024 * 1024, 11));
        ArchiveBuilder builder (0x210);
        builder.add (ArchiveEntrySpec::storedFile ("sounds.bnk", *sounds).withTarget (0x0010, 0x01000000));
        longFile = new std::string (writeArchive ("mac-long", builder));
    }

    static void TearDownTestSuite()
    {
        delete longFile;
        delete sounds;
        LinuxFlash::TearDownTestSuite();
    }

    // The whole sample lies in the device byte for byte; the rest is erased.
    void expectSampleWritten (const Bench& bench, const std::string& name)
    {
        for (const auto& [file, range] : sampleFiles)
        {
            const auto held = bench.memory (name, range);
            const auto& content = (*expected)[range];
            ASSERT_GE (held.size(), content.size()) << file;
            EXPECT_TRUE (std::equal (content.begin(), content.end(), held.begin())) << file << " on " << name;
            EXPECT_TRUE (std::all_of (held.begin() + (long) content.size(), held.end(), [] (uint8_t b) {
                return b == 0xFF;
            })) << file;
        }
    }

    // True for the JSON line of a data request done with more to follow.
    static bool inDataPhase (const std::string& line)
    {
        const auto event = juce::JSON::parse (juce::String (line));
        return event["step"].toString() == "transferring" && (int) event["percent"] > 0;
    }

    static constexpr int soundBank = 2; // the sample device's range that takes the file
    static Bytes* sounds;
    static std::string* longFile;
};

Bytes* MacFlash::sounds = nullptr;
std::string* MacFlash::longFile = nullptr;

} // namespace

TEST_F (MacFlash, TheListShowsEachDeviceAtItsLocationAndTheChosenOneGetsTheWholeArchive)
{
    Bench bench;
    bench.plug ("a", VIREO_DEVICES_DIR "/sample-device.json");
    bench.plug ("b", sampleVariant ("second-serial", [] (auto& d) { setSerial (d, "VS-000456"); }));

    const auto list = runFlash (bench.environment(), { "--list" });
    EXPECT_EQ (list.exitCode, 0) << list.errors;
    ASSERT_EQ (list.lines.size(), 2u) << list.output();
    EXPECT_EQ (list.lines[0].rfind ("0x14100000  1D50:6174  Vireo Sample Device  (serial VS-000123)", 0), 0u)
        << list.lines[0];
    EXPECT_EQ (list.lines[1].rfind ("0x14200000  1D50:6174  Vireo Sample Device  (serial VS-000456)", 0), 0u)
        << list.lines[1];

    // The second device by its location, in the JSON form.
    const auto run = runFlash (bench.environment(), { "--json", "--no-restart", "--device", "0x14200000",
                                                      archive->getFullPathName().toStdString() });
    EXPECT_EQ (run.exitCode, 0) << run.output() << run.errors;
    EXPECT_EQ (strictJsonComplaint (run.lines), "");
    ASSERT_EQ (run.events ("done").size(), 1u) << run.output();
    EXPECT_EQ (run.events ("done")[0]["device"].toString(), "0x14200000");
    EXPECT_EQ (run.events ("done")[0]["outcome"].toString(), "verified");
    EXPECT_EQ (run.events ("file-end").size(), sampleFiles.size());
    EXPECT_EQ ((int) run.events ("exit")[0]["code"], 0);
    expectSampleWritten (bench, "b");
    const auto requests = bench.transcript ("b");
    EXPECT_EQ (count (requests, "1007 0004 FFFF"), 7) << "FileEnd";
    EXPECT_EQ (count (requests, "1007 0005 FFFF"), 1) << "UpdateEnd";
    for (const auto& [file, range] : sampleFiles)
        EXPECT_TRUE (bench.memory ("a", range).empty()) << file << " reached the device not chosen";
}

TEST_F (MacFlash, AnUnplugInTheDataPhaseFailsTheUpdateWithExit1)
{
    Bench bench;
    bench.plug ("a", VIREO_DEVICES_DIR "/sample-device.json");
    bool unplugged = false;
    const auto run = runFlash (bench.environment(), { "--json", "--no-restart", *longFile },
                               [&] (const std::string& line, pid_t) {
                                   if (! unplugged && inDataPhase (line))
                                   {
                                       bench.unplug ("a");
                                       unplugged = true;
                                   }
                               });
    ASSERT_TRUE (unplugged) << run.output();
    EXPECT_EQ (run.exitCode, 1) << run.output() << run.errors;
    EXPECT_EQ (strictJsonComplaint (run.lines), "");
    ASSERT_EQ (run.events ("done").size(), 1u) << run.output();
    EXPECT_EQ (run.events ("done")[0]["outcome"].toString(), "transfer-failed");
    ASSERT_EQ (run.events ("file-end").size(), 1u) << run.output();
    EXPECT_EQ (run.events ("file-end")[0]["result"].toString(), "failed");
    // What arrived is the start of the file, and the file never ended.
    const auto held = bench.memory ("a", soundBank);
    EXPECT_FALSE (held.empty());
    EXPECT_LT (held.size(), sounds->size());
    EXPECT_TRUE (std::equal (held.begin(), held.end(), sounds->begin()));
    EXPECT_EQ (count (bench.transcript ("a"), "1002"), 0) << "no ProgramEnd";
}

TEST_F (MacFlash, AStopInTheDataPhaseClosesTheFileAndExitsWith6)
{
    for (const int stop : { SIGINT, SIGTERM, SIGHUP })
    {
        const char* name = stop == SIGINT ? "SIGINT" : stop == SIGTERM ? "SIGTERM" : "SIGHUP";
        SCOPED_TRACE (name);
        Bench bench;
        bench.plug ("a", VIREO_DEVICES_DIR "/sample-device.json");
        bool sent = false;
        const auto run = runFlash (bench.environment(), { "--json", "--no-restart", *longFile },
                                   [&] (const std::string& line, pid_t pid) {
                                       if (! sent && inDataPhase (line))
                                       {
                                           kill (pid, stop);
                                           sent = true;
                                       }
                                   });
        ASSERT_TRUE (sent) << run.output();
        EXPECT_EQ (run.exitCode, 6) << run.output() << run.errors;
        EXPECT_EQ (strictJsonComplaint (run.lines), "");
        ASSERT_EQ (run.events ("stopping").size(), 1u) << run.output();
        EXPECT_EQ (run.events ("stopping")[0]["signal"].toString(), name);
        ASSERT_EQ (run.events ("done").size(), 1u) << run.output();
        EXPECT_EQ (run.events ("done")[0]["outcome"].toString(), "cancelled");
        EXPECT_EQ ((int) run.events ("exit").back()["code"], 6);

        // The data request under way was finished, then the file closed last.
        const auto requests = bench.transcript ("a");
        ASSERT_FALSE (requests.empty());
        EXPECT_EQ (requests.back().rfind ("1007 0004", 0), 0u) << requests.back();
        EXPECT_EQ (count (requests, "1002"), 0) << "no ProgramEnd: stopped among the data requests";
        EXPECT_EQ (count (requests, "1007 0005"), 0) << "no UpdateEnd";
        const auto held = bench.memory ("a", soundBank);
        EXPECT_FALSE (held.empty());
        EXPECT_LT (held.size(), sounds->size()) << "the file was cut short";
        EXPECT_TRUE (std::equal (held.begin(), held.end(), sounds->begin()));
    }
}

TEST_F (MacFlash, TheLoopUpdatesEachPlugInOnceKeepsAUnitUnderUpdateAtItsPlaceAndTakesItBackAsNew)
{
    // Unit 1 keeps its update waiting at UpdateStart for about three seconds
    // (its own busy replies), longer than a place may be missing before the
    // loop forgets it: the loop lists it all the while and does not update it
    // again. Unit 2 comes once unit 1 is done; then unit 1 is unplugged and,
    // once the loop has said so, plugged into the same port again: a new
    // plug-in.
    Bench bench;
    bench.plug ("a", sampleVariant ("loop-slow-start", [] (juce::DynamicObject& d) {
                    setSerial (d, "VS-000601");
                    auto* wait = new juce::DynamicObject();
                    wait->setProperty ("polls", 30);
                    wait->setProperty ("waitMs", 100);
                    setObject (d, "states", { { "UpdateStart", juce::var (wait) } });
                }));
    const auto second = sampleVariant ("loop-second", [] (juce::DynamicObject& d) { setSerial (d, "VS-000602"); });

    std::vector<std::string> results, unplugs;
    const auto run = runFlash (bench.environment(),
                               { "--loop", "--json", "--no-restart", archive->getFullPathName().toStdString() },
                               [&] (const std::string& line, pid_t pid) {
                                   const auto event = juce::JSON::parse (juce::String (line));
                                   const auto name = event["event"].toString();
                                   const auto where = event["device"].toString().toStdString();
                                   if (name == "unplugged")
                                   {
                                       unplugs.push_back (where);
                                       bench.replug ("a");
                                   }
                                   if (name != "result")
                                       return;
                                   results.push_back (where + " " + event["serial"].toString().toStdString() + " "
                                                      + event["result"].toString().toStdString());
                                   if (results.size() == 1)
                                       bench.plugLater ("b", second);
                                   else if (results.size() == 2)
                                       bench.unplug ("a");
                                   else
                                       kill (pid, SIGINT);
                               });
    EXPECT_EQ (results, (std::vector<std::string> { "0x14100000 VS-000601 verified", "0x14200000 VS-000602 verified",
                                                    "0x14100000 VS-000601 verified" }))
        << run.output() << run.errors;
    EXPECT_EQ (unplugs, std::vector<std::string> { "0x14100000" });
    EXPECT_EQ (run.exitCode, 0) << run.output() << run.errors;
    EXPECT_EQ (strictJsonComplaint (run.lines), "");
    // Updated twice, once per plug-in: seven files each time.
    EXPECT_EQ (count (bench.transcript ("a"), "1007 0004 FFFF"), 14) << "FileEnd";
    expectSampleWritten (bench, "b");
}
