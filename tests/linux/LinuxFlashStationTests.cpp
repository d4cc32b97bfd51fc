// vireo-flash on a service bench or a production line: the loop that updates
// every unit plugged in and logs each, the wait for a unit, the check that
// writes nothing, and several devices chosen by name. Units are plugged and
// unplugged through the emulator while the real command runs; every step waits
// for what the command or the devices show, never for a time.

#include "FlashStation.h"
#include "FlashTestTools.h"
#include "ToolSha256.h"

#include <chrono>

#include <csignal>

namespace
{

// The tests share one pattern. An Emulator is built from device descriptions, runFlash starts the
// command in the emulator's environment, and a callback gets the command's output line by line
// together with its process id, so it can plug units or send a signal at a known point. Afterwards
// the events, the log and the emulator's transcripts are compared. The emulator numbers its
// devices from 1 in the order they were given, and "plug 2" or transcript (emulator, 2) use that
// number.
class LinuxFlashStation : public LinuxFlash
{
protected:
    // A sample device with this serial; refuseVerify makes it fail its first
    // file's verify (the device stays healthy and plugged in).
    std::string unit (const std::string& serial, bool refuseVerify = false)
    {
        // The serial also serves as the name of the variant, so the same string identifies a unit
        // in its description, in the events, in the log and after --device.
        return sampleVariant (serial, [&] (juce::DynamicObject& d) {
            setSerial (d, serial.c_str());
            if (refuseVerify)
            {
                // No delete is needed: DynamicObject is reference counted, and the juce::var made
                // from it below becomes its owner.
                auto* wrong = new juce::DynamicObject();
                wrong->setProperty ("command", "ProgrammingVerify");
                wrong->setProperty ("status", 7);
                setObject (d, "faults", { { "wrongStatus", juce::var (wrong) } });
            }
        });
    }

    // A fresh log file in the work folder.
    static std::string freshLog (const juce::String& name)
    {
        // The work folder is shared and several tests use one log name for all of their cases,
        // while the command appends to a log it finds. Without the delete, the records of the case
        // before would be counted too. The file is not created here.
        const auto file = work->getFolder().getChildFile (name + ".log");
        file.deleteFile();
        return file.getFullPathName().toStdString();
    }

    static std::vector<std::string> lines (const std::string& path)
    {
        // A log that does not exist loads as an empty string and so gives no lines, the same as an
        // empty one. Cases that expect no record rely on this. Removing the empty strings also
        // keeps blank lines out of the record counts.
        juce::StringArray all;
        all.addLines (juce::File (path).loadFileAsString());
        all.removeEmptyStrings();
        std::vector<std::string> result;
        for (const auto& line : all)
            result.push_back (line.toStdString());
        return result;
    }

    // What sha256sum says of a file: 64 hex digits.
    static juce::String sha256sum (const std::string& path)
    {
        // The output goes through a file because std::system returns just a status. When the
        // command fails, the text returned cannot equal a digest, so the comparison in the calling
        // test fails and shows it.
        const TestFolder scratch ("vireo-sha256sum");
        const auto out = scratch.getChildFile ("sum.txt");
        if (std::system (("sha256sum '" + path + "' > '" + out.getFullPathName().toStdString() + "'").c_str()) != 0)
            return "sha256sum failed";
        // sha256sum prints the digest, then blanks and the file name; the part before the first
        // blank is the digest.
        return out.loadFileAsString().upToFirstOccurrenceOf (" ", false, false);
    }

    static juce::var parse (const std::string& line) { return juce::JSON::parse (juce::String (line)); }

    // A line that is not JSON parses to a void var, whose "event" reads as an empty string. Plain
    // output lines therefore count as no event rather than as an error.
    static bool isEvent (const std::string& line, const char* name) { return parse (line)["event"].toString() == name; }

    // Only identification, the programmer's description and the range check:
    // Hello, Identify, GetProgrammer and the state request RangeCheck.
    static std::string firstChangingRequest (const std::vector<std::string>& requests)
    {
        // Requests are compared by how they start. 1007 needs its second word as well, because the
        // same command carries other states, such as 1007 0005 for UpdateEnd. The first request
        // outside the list is returned so that a failed comparison shows it. An empty transcript
        // also gives an empty string, so a caller has to check separately that the device was
        // asked at all.
        for (const auto& request : requests)
            if (request.rfind ("0F00", 0) != 0 && request.rfind ("0F01", 0) != 0 && request.rfind ("1000", 0) != 0
                && request.rfind ("1007 0001", 0) != 0)
                return request;
        return {};
    }
};

} // namespace

//==============================================================================
// The loop

TEST_F (LinuxFlashStation, FiveUnitsOneAfterAnotherAreEachUpdatedOnceAndLoggedAndAFailedOneOnlyWhenPluggedInAgain)
{
    // Unit 3 refuses its verify. Unit 1 is attached when the loop starts, the
    // others come one after another, each once the one before has its result.
    Emulator emulator ({ unit ("VS-000601"), unit ("VS-000602"), unit ("VS-000603", true), unit ("VS-000604"),
                         unit ("VS-000605") });
    const auto environment = emulator.readEnvironment();
    // All five devices are attached when the emulator starts. Units 2 to 5 are taken out before
    // the command runs, so that its first listing finds unit 1 alone.
    for (int device = 2; device <= 5; ++device)
        ASSERT_EQ (emulator.command ("unplug " + std::to_string (device)).rfind ("ok", 0), 0u);
    const auto log = freshLog ("station");
    // A line already in the file shows that the command appends: it has to be the first of the
    // seven lines read back below.
    juce::File (log).replaceWithText ("{\"earlier\": \"a record of an earlier run\"}\n");

    int results = 0;
    size_t failedUnitRequests = 0;
    std::vector<std::string> plugs;
    const auto run = runFlash (environment,
                               { "--loop", "--json", "--no-restart", "--log", log,
                                 archive->getFullPathName().toStdString() },
                               [&] (const std::string& line, pid_t pid) {
                                   // Results alone drive the sequence. Since the next unit is
                                   // plugged in from the callback for the result before it, the
                                   // order of the records is fixed, however long an update takes.
                                   if (! isEvent (line, "result"))
                                       return;
                                   // The count before each case is that of the results so far: 1
                                   // brings unit 2, 2 brings unit 3, 3 is the failure of unit 3
                                   // and brings unit 4, 4 brings unit 5, 5 takes unit 3 out and
                                   // puts it back, and 6 is its second failure, after which the
                                   // loop is stopped.
                                   switch (++results)
                                   {
                                       case 1: plugs.push_back (emulator.command ("plug 2")); break;
                                       case 2: plugs.push_back (emulator.command ("plug 3")); break;
                                       case 3:
                                           // Taken once unit 3 has its result and before unit 4
                                           // arrives. The comparison at result 5 then covers the
                                           // whole time of two further updates.
                                           failedUnitRequests = transcript (emulator, 3).size();
                                           plugs.push_back (emulator.command ("plug 4"));
                                           break;
                                       case 4: plugs.push_back (emulator.command ("plug 5")); break;
                                       case 5:
                                           // Left plugged in while two more units were updated:
                                           // not asked anything again.
                                           EXPECT_EQ (transcript (emulator, 3).size(), failedUnitRequests);
                                           plugs.push_back (emulator.command ("unplug 3"));
                                           plugs.push_back (emulator.command ("plug 3"));
                                           break;
                                       default: kill (pid, SIGINT); break; // idle: every unit has its result
                                   }
                               });
    // The replies were collected in the callback and are checked here, ahead of the counts, so
    // that a refused plug command is reported next to the wrong number of results it causes.
    for (const auto& reply : plugs)
        EXPECT_EQ (reply.rfind ("ok", 0), 0u) << reply;
    ASSERT_EQ (results, 6) << run.output() << run.errors;
    EXPECT_EQ (run.exitCode, 1) << "one unit failed\n" << run.output() << run.errors;
    EXPECT_EQ (strictJsonComplaint (run.lines), "");
    const auto exit = run.events ("exit");
    ASSERT_EQ (exit.size(), 1u) << run.output();
    // Six plug-ins of five units: the one plugged in again counts once, as
    // its last update left it.
    EXPECT_EQ ((int) exit[0]["devices"], 5);
    EXPECT_EQ ((int) exit[0]["verified"], 4);

    // The log kept what it held and has one record per plug-in, in order.
    const auto logged = lines (log);
    // One earlier line and six plug-ins make seven. The check is an ASSERT because the indexing
    // below relies on it.
    ASSERT_EQ (logged.size(), 7u) << juce::File (log).loadFileAsString();
    EXPECT_EQ (logged[0], "{\"earlier\": \"a record of an earlier run\"}");
    const std::vector<std::pair<juce::String, juce::String>> wanted {
        { "VS-000601", "verified" }, { "VS-000602", "verified" }, { "VS-000603", "transfer-failed" },
        { "VS-000604", "verified" }, { "VS-000605", "verified" }, { "VS-000603", "transfer-failed" }
    };
    // Without the earlier line, records[i], shown[i] and wanted[i] speak of the same plug-in. Both
    // sizes have been asserted by the time the loop uses them.
    const std::vector<std::string> records (logged.begin() + 1, logged.end());
    EXPECT_EQ (strictJsonComplaint (records), "");
    const auto shown = run.events ("result");
    ASSERT_EQ (shown.size(), wanted.size());
    for (size_t i = 0; i < wanted.size(); ++i)
    {
        SCOPED_TRACE (records[i]);
        const auto record = parse (records[i]);
        EXPECT_EQ (record["event"].toString(), "result");
        EXPECT_EQ (record["serial"].toString(), wanted[i].first);
        // Which archive went in, and into which release of the device.
        EXPECT_EQ (record["archive"].toString(), archive->getFullPathName());
        // The expected digest comes from the sha256sum program, so an error in ToolSha256 cannot
        // appear on both sides of the comparison.
        EXPECT_EQ (record["archiveSha256"].toString(), sha256sum (archive->getFullPathName().toStdString()));
        EXPECT_EQ (record["release"].toString(), "0204");
        EXPECT_EQ (record["result"].toString(), wanted[i].second);
        EXPECT_EQ ((int) record["code"], wanted[i].second == "verified" ? 0 : 1);
        // A failed unit still reports all 7 files of the archive, but 0 verified, because the
        // fault strikes at the verify of its first file.
        EXPECT_EQ ((int) record["files"], 7);
        EXPECT_EQ ((int) record["verified"], wanted[i].second == "verified" ? 7 : 0);
        EXPECT_GT ((double) record["seconds"], 0.0);
        // The time of the record, in UTC, to the second.
        const auto time = record["time"].toString();
        // Ten characters of date, the T, eight of time and the Z make 20, as in
        // 2026-12-17T07:07:23Z; the T is at index 10.
        EXPECT_EQ (time.length(), 20) << time;
        EXPECT_TRUE (time.endsWithChar ('Z') && time[10] == 'T') << time;
        const auto stamp = juce::Time::fromISO8601 (time);
        // Ten minutes either way leave room for a slow run, yet a local time wrongly marked with Z
        // would be further off in a zone half an hour or more from UTC.
        EXPECT_LE (std::abs (stamp.toMilliseconds() - juce::Time::getCurrentTime().toMilliseconds()), 600'000) << time;
        EXPECT_TRUE (record["device"].toString().isNotEmpty());
        // stdout told the same.
        EXPECT_EQ (shown[i]["serial"].toString(), wanted[i].first);
        EXPECT_EQ (shown[i]["result"].toString(), wanted[i].second);
    }

    // The healthy units, still plugged in, were asked once and hold the release.
    for (const int device : { 1, 2, 4, 5 })
    {
        SCOPED_TRACE ("unit " + std::to_string (device));
        expectSampleWritten (emulator, device);
        const auto requests = transcript (emulator, device);
        EXPECT_EQ (count (requests, "0F00"), 1) << "Hello";
        EXPECT_EQ (count (requests, "1007 0005"), 1) << "UpdateEnd";
    }
    // Plugged in again, the failed unit was updated again.
    EXPECT_GT (count (transcript (emulator, 3), "1001"), 0) << "ProgramBegin after the second plug-in";
    EXPECT_EQ (emulator.quit(), 0);
}

TEST_F (LinuxFlashStation, AUnitThatFailedAndWasPluggedInAgainIsOneDeviceAndCountsAsUpdatedOnceItVerifies)
{
    // The unit goes away in its 12th request, in the middle of its update.
    // Plugged in again it goes on counting its requests, so the fault is past.
    Emulator emulator ({ sampleVariant ("goes-once", [] (juce::DynamicObject& d) {
        setSerial (d, "VS-000611");
        setObject (d, "faults", { { "unplugDuringTransaction", 12 } });
    }) });
    const auto environment = emulator.readEnvironment();
    int results = 0;
    std::vector<std::string> plugs;
    const auto run = runFlash (environment,
                               { "--loop", "--json", "--no-restart", archive->getFullPathName().toStdString() },
                               [&] (const std::string& line, pid_t pid) {
                                   // The first result leads to the plug-in that starts the second
                                   // update, and the second result stops the loop. Without the
                                   // signal the command would go on waiting for units.
                                   if (! isEvent (line, "result"))
                                       return;
                                   if (++results == 1)
                                   {
                                       plugs.push_back (emulator.command ("unplug 1"));
                                       plugs.push_back (emulator.command ("plug 1"));
                                   }
                                   else
                                       kill (pid, SIGINT);
                               });
    for (const auto& reply : plugs)
        EXPECT_EQ (reply.rfind ("ok", 0), 0u) << reply;
    ASSERT_EQ (results, 2) << run.output() << run.errors;
    const auto shown = run.events ("result");
    EXPECT_EQ (shown[0]["result"].toString(), "transfer-failed");
    EXPECT_EQ (shown[1]["result"].toString(), "verified");
    // The advice is the loop's: plug the unit in again, not run the tool again.
    const auto done = run.events ("done");
    ASSERT_EQ (done.size(), 2u) << run.output();
    EXPECT_TRUE (done[0]["text"].toString().contains ("plug the unit in again: the loop updates it once it is back"))
        << done[0]["text"].toString();
    EXPECT_EQ (run.output().find ("run vireo-flash again"), std::string::npos) << run.output();

    EXPECT_EQ (run.exitCode, 0) << "the one unit ended verified\n" << run.output() << run.errors;
    const auto exit = run.events ("exit");
    ASSERT_EQ (exit.size(), 1u) << run.output();
    // Two results, yet one device: the later result replaces the earlier. Failed and then verified
    // therefore counts as 1 of 1 and exits with 0, whereas unit 3 of the test above, which failed
    // both times, makes its run exit with 1.
    EXPECT_EQ ((int) exit[0]["devices"], 1);
    EXPECT_EQ ((int) exit[0]["verified"], 1);
    expectSampleWritten (emulator, 1);
    EXPECT_EQ (emulator.quit(), 0);
}

TEST_F (LinuxFlashStation, ALogRecordNamesTheArchiveByPathAndDigestAndASerialThatIsNotThereAsNull)
{
    Emulator emulator ({ sampleVariant ("no-serial", [] (juce::DynamicObject& d) {
        // Removing the property differs from an empty serial: the device then has none to report.
        // The release is changed from the sample's, which is logged as 0204, so that the 1234
        // expected below must come from this device.
        d.getProperty ("usb").getDynamicObject()->removeProperty ("serial");
        d.getProperty ("usb").getDynamicObject()->setProperty ("release", "0x1234");
    }) });
    const auto environment = emulator.readEnvironment();
    const auto log = freshLog ("no-serial");
    // Neither --loop nor --json is given: a single update with plain output writes its log record
    // as JSON all the same.
    const auto run = runFlash (environment, { "--no-restart", "--log", log, archive->getFullPathName().toStdString() });
    EXPECT_EQ (run.exitCode, 0) << run.output() << run.errors;
    const auto logged = lines (log);
    ASSERT_EQ (logged.size(), 1u) << juce::File (log).loadFileAsString();
    EXPECT_EQ (strictJsonComplaint (logged), "");
    // Checked in the raw text, since after parsing, a null and a property that is not there at all
    // look alike: both read as a void var.
    EXPECT_NE (logged[0].find ("\"serial\": null, "), std::string::npos) << logged[0];
    const auto record = parse (logged[0]);
    EXPECT_EQ (record["release"].toString(), "1234");
    EXPECT_EQ (record["archive"].toString(), archive->getFullPathName());
    EXPECT_EQ (record["archiveSha256"].toString(), sha256sum (archive->getFullPathName().toStdString()));
    EXPECT_EQ (record["result"].toString(), "verified");
    EXPECT_EQ (emulator.quit(), 0);
}

TEST_F (LinuxFlashStation, AWaitWithATimeEndsInItsTimeBesideDevicesThatDoNotAnswer)
{
    // Each silent device holds a discovery request for its time-out (1 s):
    // asked one after another past the wait's end, five would hold it for
    // five seconds. Nothing new is asked once the time is up, so the wait
    // ends in its second and the one request under way then.
    const std::string silent = VIREO_DEVICES_DIR "/fault-stops-answering.json";
    // The same description given five times makes five separate devices.
    Emulator emulator ({ silent, silent, silent, silent, silent });
    const auto environment = emulator.readEnvironment();
    const auto started = std::chrono::steady_clock::now();
    const auto run = runFlash (environment, { "--wait=1", "--no-restart", archive->getFullPathName().toStdString() });
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ (run.exitCode, 3) << run.output() << run.errors;
    EXPECT_NE (run.errors.find ("no compatible device answered"), std::string::npos) << run.errors;
    // One second of waiting and up to one second for the request under way make about two. The
    // limit leaves 1.5 s for starting the command and still lies below the five seconds of asking
    // all the devices in turn.
    EXPECT_LT (took, std::chrono::milliseconds (3500)) << run.errors;
    EXPECT_EQ (emulator.quit(), 0);
}

TEST (LinuxFlashStationDigest, TheArchivesSha256IsTheOneSha256sumGives)
{
    // The padding adds at least nine bytes, one marker byte and an eight-byte length. So 55 + 9 =
    // 64 just fills a block, while 56 + 9 = 65 spills into a second. The lengths 119 and 120 test
    // the same edge one block later, at 128 and 129 bytes.
    const TestFolder scratch ("vireo-sha256");
    // Lengths around the 55, 56 and 64 bytes where the padding takes a second
    // block, and one of many blocks read in several pieces.
    for (const int length : { 0, 1, 3, 55, 56, 63, 64, 65, 119, 120, 1000, 200'003 })
    {
        SCOPED_TRACE (length);
        std::vector<uint8_t> bytes ((size_t) length + 7);
        // The values vary from byte to byte, so a digest that started at a wrong offset or stopped
        // early would be expected to differ.
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = (uint8_t) ((i * 7919) >> 3);
        const auto whole = scratch.getChildFile ("whole.bin");
        // The stream is a temporary: it is closed, and its data written out, at the end of the
        // statement. Both files are therefore complete before anything reads them.
        std::ofstream (whole.getFullPathName().toStdString(), std::ios::binary)
            .write ((const char*) bytes.data(), (std::streamsize) bytes.size());
        // The archive a program carries lies inside its file: 7 bytes in.
        const auto part = scratch.getChildFile ("part.bin");
        std::ofstream (part.getFullPathName().toStdString(), std::ios::binary)
            .write ((const char*) bytes.data() + 7, length);
        const auto out = scratch.getChildFile ("sum.txt");
        ASSERT_EQ (std::system (("sha256sum '" + part.getFullPathName().toStdString() + "' > '"
                                 + out.getFullPathName().toStdString() + "'")
                                    .c_str()),
                   0);
        const auto expected = out.loadFileAsString().upToFirstOccurrenceOf (" ", false, false);
        // Makes sure that sha256sum really gave a digest. Otherwise an empty text could match the
        // empty string ofFile returns when it fails.
        ASSERT_EQ (expected.length(), 64);
        EXPECT_EQ (ToolSha256::ofFile (whole, 7, length), expected);

        // Added in uneven pieces, the same.
        ToolSha256 pieces;
        // Pieces of 13 bytes do not line up with the 64-byte blocks, so add() has to carry a
        // partly filled block over from call to call. For length 65 there are five full pieces;
        // for 200,003 the last piece has 11 bytes; for 0 the loop does not run and the digest is
        // that of no data.
        for (size_t at = 7; at < bytes.size(); at += 13)
            pieces.add (bytes.data() + at, std::min<size_t> (13, bytes.size() - at));
        EXPECT_EQ (ToolSha256::hex (pieces.finish()), expected);
    }
    // Bytes that are not there give no digest.
    EXPECT_EQ (ToolSha256::ofFile (scratch.getChildFile ("whole.bin"), 7, 1'000'000), "");
}

TEST_F (LinuxFlashStation, TheLoopEndsWithAStatusForTheUnitsItUpdated)
{
    struct Case
    {
        const char* what;
        std::string device;
        bool pluggedAtStart;
        const char* stopAt; // the JSON text after which the signal is sent
        int signal;
        int exitCode;
        const char* logged; // the one record's result; null for none
    };
    // 50 polls with 100 ms each keep the device completing for about five seconds, which gives the
    // signal time to arrive while the update is still under way.
    const auto slowFinalize = sampleVariant ("slow-finalize", [] (auto& d) {
        setObject (d, "finalize", { { "polls", 50 }, { "waitMs", 100 } });
    });
    // Each row pairs a signal with the status that the units' results call for: 0 when the unit
    // verified, 1 when it failed, 3 when none came and 6 when the update was cut short. The -1 is
    // what runFlash reports for the command that was killed and so had no exit status of its own.
    const Case cases[] = {
        { "Ctrl-C while idle after a verified unit", unit ("VS-000701"), true, "\"event\": \"result\"", SIGINT, 0,
          "verified" },
        { "SIGTERM while idle after a failed unit", unit ("VS-000702", true), true, "\"event\": \"result\"", SIGTERM, 1,
          "transfer-failed" },
        { "SIGHUP while idle before any unit came", unit ("VS-000703"), false, "\"event\": \"waiting\"", SIGHUP, 3,
          nullptr },
        { "Ctrl-C during an update", slowFinalize, true, "\"step\": \"completing\"", SIGINT, 6, "cancelled" },
        // Killed at once after a unit's result: its record is in the log all the same.
        { "SIGKILL after a unit", unit ("VS-000704"), true, "\"event\": \"result\"", SIGKILL, -1, "verified" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        Emulator emulator ({ c.device });
        const auto environment = emulator.readEnvironment();
        if (! c.pluggedAtStart)
        {
            ASSERT_EQ (emulator.command ("unplug 1").rfind ("ok", 0), 0u);
        }
        const auto log = freshLog ("ends");
        // Set once the signal has gone out, which keeps it to one signal per run. The text waited
        // for can occur in later lines too, and a second Ctrl-C makes the command quit at once
        // instead of ending in order.
        bool sent = false;
        const auto run = runFlash (environment,
                                   { "--loop", "--json", "--no-restart", "--log", log,
                                     archive->getFullPathName().toStdString() },
                                   [&] (const std::string& line, pid_t pid) {
                                       // The raw line is searched, as one case waits for a "step"
                                       // and the others for an "event". The text in the table
                                       // therefore has to match the output exactly, including the
                                       // blank after the colon.
                                       if (! sent && line.find (c.stopAt) != std::string::npos)
                                           sent = kill (pid, c.signal) == 0;
                                   });
        ASSERT_TRUE (sent) << run.output() << run.errors;
        EXPECT_EQ (run.exitCode, c.exitCode) << run.output() << run.errors;
        // A process ended by SIGKILL cannot write anything more, so the exit event is expected
        // just from the other cases.
        if (c.signal != SIGKILL)
        {
            ASSERT_EQ (run.events ("exit").size(), 1u) << run.output();
            EXPECT_EQ ((int) run.events ("exit")[0]["code"], c.exitCode);
        }

        const auto logged = lines (log);
        // The case without a unit expects no record, and it makes no difference here whether the
        // log was created empty or not at all.
        ASSERT_EQ (logged.size(), c.logged != nullptr ? 1u : 0u) << juce::File (log).loadFileAsString();
        if (c.logged != nullptr)
        {
            EXPECT_EQ (parse (logged[0])["result"].toString(), c.logged);
        }
        // Status 6 occurs in one row, the interrupted update, so these checks apply to it alone.
        if (c.exitCode == 6)
        {
            // As without the loop: the file was closed on the device, nothing followed.
            const auto requests = transcript (emulator, 1);
            ASSERT_FALSE (requests.empty());
            EXPECT_EQ (requests.back().rfind ("1007 0004", 0), 0u) << requests.back();
            EXPECT_EQ (count (requests, "1007 0005"), 0) << "no UpdateEnd";
        }
        EXPECT_EQ (emulator.quit(), 0);
    }
}

// /dev/full takes the open and refuses every write, as a full disk does.
TEST_F (LinuxFlashStation, ARecordThatDoesNotReachTheLogFailsTheRunAndSaysWhetherTheDeviceWasUpdated)
{
    struct Case
    {
        const char* what;
        bool loop;
        bool refuseVerify;
        int exitCode;
        const char* told; // after "vireo-flash: 001:0NN (serial)"
    };
    // A lost record gives status 7 on its own. Together with a failed transfer the run keeps
    // status 1, and the message names the result that would have been logged.
    const Case cases[] = {
        { "update of a unit that verified", false, false, 7,
          ": the device was updated, but its record was not written to the log /dev/full (No space left on device)" },
        { "loop over a unit that verified", true, false, 7,
          ": the device was updated, but its record was not written to the log /dev/full (No space left on device)" },
        // The failed transfer is the status that tells most; the lost record is still told.
        { "update of a unit that failed", false, true, 1,
          ": the record of its update (transfer-failed) was not written to the log /dev/full (No space left on "
          "device)" },
    };
    int serial = 730;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // The number is raised before it is used, so the cases run as VS-000731, VS-000732 and
        // VS-000733.
        const auto name = "VS-000" + std::to_string (++serial);
        Emulator emulator ({ unit (name, c.refuseVerify) });
        const auto environment = emulator.readEnvironment();
        std::vector<std::string> arguments { "--json", "--no-restart", "--log", "/dev/full",
                                             archive->getFullPathName().toStdString() };
        // Put in front, which leaves the file name right behind --log and the archive at the end.
        if (c.loop)
            arguments.insert (arguments.begin(), "--loop");
        const auto run = runFlash (environment, arguments, [&] (const std::string& line, pid_t pid) {
            // Without --loop the command ends by itself after the unit. With it, this signal ends
            // the run, which relies on the result event being written even though the log refused
            // the record.
            if (c.loop && isEvent (line, "result"))
                kill (pid, SIGINT);
        });
        EXPECT_EQ (run.exitCode, c.exitCode) << run.output() << run.errors;
        ASSERT_EQ (run.events ("exit").size(), 1u) << run.output();
        EXPECT_EQ ((int) run.events ("exit")[0]["code"], c.exitCode);

        // Told on stderr and, to a program reading the events, as an error.
        const auto errors = run.events ("error");
        ASSERT_EQ (errors.size(), 1u) << run.output();
        const auto text = errors[0]["text"].toString().toStdString();
        // The message starts with the bus and address of the device, which the test does not know.
        // The comparison therefore begins at the serial in its brackets.
        EXPECT_NE (text.find (" (" + name + ")" + c.told), std::string::npos) << text;
        // Both channels have to carry the same text; stderr puts the program's name in front.
        EXPECT_NE (run.errors.find ("vireo-flash: " + text), std::string::npos) << run.errors;
        if (! c.refuseVerify)
            expectSampleWritten (emulator, 1);
        EXPECT_EQ (emulator.quit(), 0);
    }
}

TEST_F (LinuxFlashStation, UnitsPluggedInTogetherAreUpdatedAtTheSameTime)
{
    Emulator emulator ({ unit ("VS-000711"), unit ("VS-000712") });
    const auto environment = emulator.readEnvironment();
    // Both units are out before the command starts, so that they can be plugged in together once
    // it reports that it is waiting.
    for (const char* command : { "unplug 1", "unplug 2" })
        ASSERT_EQ (emulator.command (command).rfind ("ok", 0), 0u);
    int results = 0;
    const auto run = runFlash (environment,
                               { "--loop", "--json", "--no-restart", archive->getFullPathName().toStdString() },
                               [&] (const std::string& line, pid_t pid) {
                                   if (isEvent (line, "waiting"))
                                   {
                                       for (const char* command : { "plug 1", "plug 2" })
                                           EXPECT_EQ (emulator.command (command).rfind ("ok", 0), 0u);
                                   }
                                   // The counter is raised for result lines alone, because &&
                                   // skips its right side for all others. The loop is stopped
                                   // after the second unit's result; stopping after the first
                                   // could cut the other update short.
                                   if (isEvent (line, "result") && ++results == 2)
                                       kill (pid, SIGINT);
                               });
    EXPECT_EQ (run.exitCode, 0) << run.output() << run.errors;
    ASSERT_EQ (results, 2) << run.output();
    // Both had begun before either was done.
    size_t lastBegun = 0, firstDone = run.lines.size();
    for (size_t i = 0; i < run.lines.size(); ++i)
    {
        if (isEvent (run.lines[i], "device"))
            lastBegun = i;
        if (isEvent (run.lines[i], "done") && firstDone == run.lines.size())
            firstDone = i;
    }
    EXPECT_LT (lastBegun, firstDone) << run.output();
    expectSampleWritten (emulator, 1);
    expectSampleWritten (emulator, 2);
    EXPECT_EQ (emulator.quit(), 0);
}

TEST_F (LinuxFlashStation, AUnitUnderUpdateIsListedBusyAtItsPlaceByAnotherRunAndUpdatedOnce)
{
    // The unit keeps UpdateStart waiting for about three seconds (its own
    // busy replies), longer than the loop takes to forget a place it does not
    // list; meanwhile another run lists it.
    Emulator emulator ({ sampleVariant ("station-slow-start", [&] (juce::DynamicObject& d) {
        setSerial (d, "VS-000721");
        auto* wait = new juce::DynamicObject();
        juce::Array<juce::var> progress;
        // Thirty values from 3 to 90, each with a wait of 100 ms, make up the three seconds.
        for (int i = 1; i <= 30; ++i)
            progress.add (i * 3);
        wait->setProperty ("progress", progress);
        wait->setProperty ("waitMs", 100);
        setObject (d, "states", { { "UpdateStart", juce::var (wait) } });
    }) });
    const auto environment = emulator.readEnvironment();
    std::vector<FlashRun> listings;
    std::string place;
    int results = 0;
    const auto run = runFlash (environment,
                               { "--loop", "--json", "--no-restart", archive->getFullPathName().toStdString() },
                               [&] (const std::string& line, pid_t pid) {
                                   const auto event = parse (line);
                                   // The first state event shows that the update has begun. The
                                   // second run is started and finished inside this callback,
                                   // while the first command still holds the device.
                                   // listings.empty() keeps it to one such run, although more
                                   // state events follow.
                                   if (event["event"].toString() == "state" && listings.empty())
                                   {
                                       place = event["device"].toString().toStdString();
                                       listings.push_back (runFlash (environment, { "--list", "--json" }));
                                   }
                                   if (event["event"].toString() == "result" && ++results == 1)
                                       kill (pid, SIGINT);
                               });
    EXPECT_EQ (run.exitCode, 0) << run.output() << run.errors;
    EXPECT_EQ (results, 1) << run.output();
    ASSERT_EQ (listings.size(), 1u) << run.output();
    const auto devices = listings[0].events ("device");
    ASSERT_EQ (devices.size(), 1u) << listings[0].output();
    EXPECT_EQ (devices[0]["device"].toString().toStdString(), place);
    EXPECT_TRUE ((bool) devices[0]["busy"]) << listings[0].output();
    // Thirty replies with progress and the final one make 31 requests. A second update of the same
    // unit would add to this number.
    EXPECT_EQ (count (transcript (emulator, 1), "1007 0002"), 31) << "UpdateStart and its polls, once";
    expectSampleWritten (emulator, 1);
    EXPECT_EQ (emulator.quit(), 0);
}

TEST_F (LinuxFlashStation, InPlainLinesEachUnitGetsOneResultLine)
{
    Emulator emulator ({ unit ("VS-000721"), unit ("VS-000722", true) });
    const auto environment = emulator.readEnvironment();
    int results = 0;
    const auto run = runFlash (environment, { "--loop", "--no-restart", archive->getFullPathName().toStdString() },
                               [&] (const std::string& line, pid_t pid) {
                                   // Without --json there are no events to parse, so the result
                                   // lines themselves are counted, and the loop is stopped after
                                   // the second.
                                   if (line.find ("] Result: ") != std::string::npos && ++results == 2)
                                       kill (pid, SIGINT);
                               });
    EXPECT_EQ (run.exitCode, 1) << run.output() << run.errors;
    const auto text = run.output();
    // The two lines are looked for anywhere in the output, as the units are updated together and
    // either may finish first. The double blanks between the columns are part of the text
    // compared.
    EXPECT_NE (text.find ("] Result: VS-000721  verified  7 of 7 files verified  "), std::string::npos) << text;
    EXPECT_NE (text.find ("] Result: VS-000722  transfer-failed  0 of 7 files verified  "), std::string::npos) << text;
    EXPECT_NE (text.find ("1 of 2 devices updated"), std::string::npos) << text;
    EXPECT_EQ (emulator.quit(), 0);
}

//==============================================================================
// Waiting for a unit

TEST_F (LinuxFlashStation, WaitStartsWhenAUnitAnswersAndGivesUpOnlyWhenItsTimeIsUp)
{
    struct Case
    {
        const char* what;
        std::vector<std::string> devices; // the last one is unplugged at the start
        std::vector<std::string> wait;    // --wait and the choice
        bool plugWhenWaiting;             // plug the last one in once the program waits
        bool interruptWhenWaiting;        // or send it Ctrl-C then
        int exitCode;
        const char* says; // on stderr
    };
    // The rows differ in what is attached while the command waits: nothing, a healthy unit that is
    // not the one named, or a unit that does not answer. With --all the silent unit is reported
    // and the other updated; without it, the silent one makes the choice unclear and the run ends
    // with status 3.
    const Case cases[] = {
        { "a unit plugged in later",
          { unit ("VS-000801") },
          { "--wait" },
          true,
          false,
          0,
          "waiting for a compatible device" },
        { "the unit named plugged in later beside another",
          { unit ("VS-000806"), unit ("VS-000807") },
          { "--wait", "--device", "VS-000807" },
          true,
          false,
          0,
          "waiting for a compatible device" },
        // Which of the two is meant is not known: neither is written.
        { "a unit plugged in later beside one that does not answer",
          { VIREO_DEVICES_DIR "/fault-stops-answering.json", unit ("VS-000802") },
          { "--wait" },
          true,
          false,
          3,
          "one of them does not answer, so which one to update is not known; choose it with --device" },
        { "a unit plugged in later beside one that does not answer, with --all",
          { VIREO_DEVICES_DIR "/fault-stops-answering.json", unit ("VS-000808") },
          { "--wait", "--all" },
          true,
          false,
          0,
          "1 compatible device did not answer" },
        { "no unit in time",
          { unit ("VS-000803") },
          { "--wait=0.5" },
          false,
          false,
          3,
          "no compatible device is attached" },
        { "Ctrl-C while waiting",
          { unit ("VS-000805") },
          { "--wait" },
          false,
          true,
          6,
          "stopped while waiting; nothing was written" },
        // Asking it takes the device search's time-out (1 s): the wait goes on after.
        { "only a unit that does not answer, in time",
          { VIREO_DEVICES_DIR "/fault-stops-answering.json", unit ("VS-000804") },
          { "--wait=5" },
          false,
          false,
          3,
          "no compatible device answered" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        Emulator emulator (c.devices);
        const auto environment = emulator.readEnvironment();
        // Devices are numbered from 1, so the size of the list is the number of the last one.
        const auto last = std::to_string (c.devices.size());
        ASSERT_EQ (emulator.command ("unplug " + last).rfind ("ok", 0), 0u);
        bool waited = false;
        auto arguments = c.wait;
        arguments.insert (arguments.end(), { "--json", "--no-restart", archive->getFullPathName().toStdString() });
        const auto run = runFlash (environment, arguments, [&] (const std::string& line, pid_t pid) {
            // Just the first waiting event acts. A further one would plug in a unit that is
            // already there or send a second Ctrl-C, which quits at once.
            if (waited || ! isEvent (line, "waiting"))
                return;
            waited = true;
            if (c.interruptWhenWaiting)
                kill (pid, SIGINT);
            if (c.plugWhenWaiting)
            {
                EXPECT_EQ (emulator.command ("plug " + last).rfind ("ok", 0), 0u);
            }
        });
        EXPECT_TRUE (waited) << "it waited rather than gave up at once\n" << run.output();
        EXPECT_EQ (run.exitCode, c.exitCode) << run.output() << run.errors;
        EXPECT_NE (run.errors.find (c.says), std::string::npos) << run.errors;
        // Nothing is under way while it waits: the stop is at once.
        if (c.interruptWhenWaiting)
        {
            EXPECT_NE (run.errors.find ("vireo-flash: interrupted, stopping (Ctrl-C again to quit at once)\n"),
                       std::string::npos)
                << run.errors;
        }
        // In each row that ends with 0 the unit updated is the last. For two devices the loop
        // below thus expects no ProgramBegin on device 1 and at least one on device 2. In rows
        // ending with 3 or 6 its expected side is false for all of them, so that one ProgramBegin
        // anywhere fails the case.
        if (c.exitCode == 0)
            expectSampleWritten (emulator, (int) c.devices.size());
        // Only the last unit, plugged in while the program waited, was written.
        for (int device = 1; device <= (int) c.devices.size(); ++device)
            EXPECT_EQ (count (transcript (emulator, device), "1001") > 0,
                       c.exitCode == 0 && device == (int) c.devices.size())
                << "ProgramBegin on device " << device;
        EXPECT_EQ (emulator.quit(), 0);
    }
}

//==============================================================================
// The check

TEST_F (LinuxFlashStation, CheckTellsWhichFileGoesWhereAndSendsNothingThatChangesADevice)
{
    struct Case
    {
        const char* what;
        std::vector<std::string> devices;
        int exitCode;
        std::vector<bool> fits; // per device, in the order of their places
    };
    // One unit that does not fit is enough for status 4, even beside one that does; the fitting
    // unit still gets its own full answer.
    const Case cases[] = {
        { "a unit that takes the whole archive", { unit ("VS-000901") }, 0, { true } },
        { "a unit without room for every file", { VIREO_DEVICES_DIR "/slow-device.json" }, 4, { false } },
        { "every attached unit, one not fitting",
          { unit ("VS-000902"), VIREO_DEVICES_DIR "/slow-device.json" },
          4,
          { true, false } },
        { "two units that fit", { unit ("VS-000903"), unit ("VS-000904") }, 0, { true, true } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        Emulator emulator (c.devices);
        const auto environment = emulator.readEnvironment();
        const auto run = runFlash (environment, { "--check", "--json", archive->getFullPathName().toStdString() });
        EXPECT_EQ (run.exitCode, c.exitCode) << run.output() << run.errors;
        EXPECT_EQ (strictJsonComplaint (run.lines), "");

        const auto checks = run.events ("check");
        // One check event per device, in the same order as fits. Asserted, since both are indexed
        // together below.
        ASSERT_EQ (checks.size(), c.fits.size()) << run.output();
        for (size_t i = 0; i < checks.size(); ++i)
        {
            EXPECT_EQ ((bool) checks[i]["fits"], (bool) c.fits[i]) << run.lines[i];
            const auto* files = checks[i]["files"].getArray();
            ASSERT_NE (files, nullptr);
            // A unit that does not fit lists no files at all, not even those that would have found
            // room; its messages name the file that has no range.
            if (! c.fits[i])
            {
                EXPECT_TRUE (files->isEmpty());
                EXPECT_TRUE (
                    checks[i]["messages"].getArray()->contains ("No valid Range for notes.txt (0020/00580000)"));
                continue;
            }
            // Every file of the sample, in the range that takes it.
            ASSERT_EQ (files->size(), (int) sampleFiles.size());
            // Files are looked up by name, so their order in the event does not matter. Together
            // with the size checked above, each sample file has to be there and no other. The
            // ASSERT comes before the iterator is used, which would be invalid at the end.
            for (const auto& [name, range] : sampleFiles)
            {
                const auto file = std::find_if (files->begin(), files->end(), [&] (const juce::var& f) {
                    return f["name"].toString() == juce::String (name);
                });
                ASSERT_NE (file, files->end()) << name;
                EXPECT_EQ ((int) (*file)["range"], range) << name;
            }
        }

        for (int device = 1; device <= (int) c.devices.size(); ++device)
        {
            // The three checks complete each other: no request that changes anything was sent, the
            // ranges were really asked for, so an empty transcript does not pass, and the device's
            // memory is as it was.
            const auto requests = transcript (emulator, device);
            EXPECT_EQ (firstChangingRequest (requests), "") << "device " << device;
            EXPECT_GT (count (requests, "1007 0001"), 0) << "RangeCheck asked of device " << device;
            expectNothingWritten (emulator, device);
        }
        EXPECT_EQ (emulator.quit(), 0);
    }
}

TEST_F (LinuxFlashStation, CheckInPlainLinesNamesEachFilesRange)
{
    Emulator emulator ({ unit ("VS-000905") });
    const auto environment = emulator.readEnvironment();
    const auto run = runFlash (environment, { "--check", archive->getFullPathName().toStdString() });
    EXPECT_EQ (run.exitCode, 0) << run.output() << run.errors;
    const auto text = run.output();
    // The line begins with details of the device that are not fixed here, so the comparison starts
    // at the serial.
    EXPECT_NE (text.find ("serial VS-000905): the archive fits\n"), std::string::npos) << text;
    EXPECT_NE (text.find ("  Main firmware 2.4 -> range 0 \"Firmware\" (0001/00000000)\n"), std::string::npos) << text;
    EXPECT_NE (text.find ("  notes.txt -> range 6"), std::string::npos) << text;
    EXPECT_EQ (emulator.quit(), 0);
}

//==============================================================================
// Several devices chosen by name

TEST_F (LinuxFlashStation, DeviceGivenMoreThanOnceUpdatesEachOneNamedAndLogsEach)
{
    struct Case
    {
        const char* what;
        std::vector<std::string> choices;
        int exitCode;
        std::vector<bool> written; // units 1 to 3
        size_t records;
    };
    // A missing unit stops the whole run before anything is written: in the last row VS-001001 is
    // attached and named, yet it stays untouched and the log gets no record.
    const Case cases[] = {
        { "two of three by serial", { "VS-001001", "VS-001003" }, 0, { true, false, true }, 2 },
        { "the same unit twice is one choice", { "VS-001002", "VS-001002" }, 0, { false, true, false }, 1 },
        { "one named unit is missing", { "VS-001001", "VS-009999" }, 3, { false, false, false }, 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        Emulator emulator ({ unit ("VS-001001"), unit ("VS-001002"), unit ("VS-001003") });
        const auto environment = emulator.readEnvironment();
        const auto log = freshLog ("chosen");
        std::vector<std::string> arguments { "--json", "--no-restart", "--log", log };
        // Each choice gets a --device of its own, so the option is repeated rather than given a
        // list.
        for (const auto& choice : c.choices)
            arguments.insert (arguments.end(), { "--device", choice });
        arguments.push_back (archive->getFullPathName().toStdString());
        const auto run = runFlash (environment, arguments);
        EXPECT_EQ (run.exitCode, c.exitCode) << run.output() << run.errors;
        for (int device = 1; device <= 3; ++device)
        {
            SCOPED_TRACE ("unit " + std::to_string (device));
            // Units count from 1 and the vector from 0. A unit that was not chosen may have been
            // asked who it is, so the check looks for ProgramBegin and not for an empty
            // transcript.
            if (c.written[(size_t) device - 1])
                expectSampleWritten (emulator, device);
            else
                EXPECT_EQ (count (transcript (emulator, device), "1001"), 0) << "no ProgramBegin";
        }
        const auto logged = lines (log);
        EXPECT_EQ (logged.size(), c.records) << juce::File (log).loadFileAsString();
        for (const auto& record : logged)
            EXPECT_EQ (parse (record)["result"].toString(), "verified") << record;
        EXPECT_EQ (emulator.quit(), 0);
    }
}

//==============================================================================
// Options that exclude each other

TEST_F (LinuxFlashStation, OptionsThatExcludeEachOtherAreRefusedBeforeAnyDeviceIsAsked)
{
    const auto file = archive->getFullPathName().toStdString();
    struct Case
    {
        std::vector<std::string> arguments;
        const char* says;
    };
    // Each row breaks one rule and is otherwise meant to be complete, which is why those that need
    // an archive name one. In the row with --loop and --log the option comes last, with nothing
    // after it to take as its file.
    const Case cases[] = {
        { { "--list", "--loop" }, "--list takes no ARCHIVE, --all, --device, --check, --loop, --wait or --log" },
        { { "--list", "--check" }, "--list takes no" },
        { { "--check", "--loop", file }, "--check and --loop exclude each other" },
        { { "--check", "--restart", file }, "--check restarts no device" },
        { { "--check", "--log", "/tmp/x.log", file }, "--check writes nothing" },
        { { "--loop", "--wait", file }, "--loop waits for devices itself" },
        { { "--loop", "--restart", file }, "--loop leaves every device running" },
        { { "--wait=soon", file }, "--wait takes a number of seconds" },
        { { "--loop", "--log" }, "--log needs a file" },
        { { "--log", "a.log", "--log", "b.log", file }, "--log is given twice" },
    };
    for (const auto& c : cases)
    {
        // Reads the first two arguments, so a row added to the table needs at least two.
        SCOPED_TRACE (c.arguments[0] + " " + c.arguments[1]);
        // A working device is attached although none should be asked: the empty transcript below
        // means something because a request would have had somewhere to go.
        Emulator emulator ({ VIREO_DEVICES_DIR "/sample-device.json" });
        const auto environment = emulator.readEnvironment();
        const auto run = runFlash (environment, c.arguments);
        EXPECT_EQ (run.exitCode, 2) << run.output() << run.errors;
        EXPECT_NE (run.errors.find (c.says), std::string::npos) << run.errors;
        EXPECT_TRUE (transcript (emulator, 1).empty()) << "the device was asked nothing";
        EXPECT_EQ (emulator.quit(), 0);
    }
}

//==============================================================================
// The station's own rules, without devices

TEST (LinuxFlashStationRules, APlugInIsNewOnceAndForgottenOnlyAfterItsPlaceWasMissingForAWhile)
{
    // Listings at these times (seconds) of these places, and the places each
    // listing offers as new plug-ins; every one offered is taken.
    struct Listing
    {
        double at;
        std::vector<juce::String> places;
        std::vector<juce::String> offered;
    };
    struct Case
    {
        const char* what;
        std::vector<Listing> listings;
    };
    // Taken from the class, so the row about a place missing long enough follows a change of the
    // constant. There the place is seen at 0, missing at 0.25 and still missing at 0.25 + forget,
    // and by then it is forgotten. At 0.5 + forget it counts as a new plug-in.
    const double forget = FlashStation::PlugIns::forgetAfterSeconds;
    const Case cases[] = {
        { "a device that stays is offered once",
          { { 0, { "001:002" }, { "001:002" } }, { 1, { "001:002" }, {} }, { 100, { "001:002" }, {} } } },
        { "a device that misses a listing is not offered again",
          { { 0, { "001:002" }, { "001:002" } }, { 0.25, {}, {} }, { 0.5, { "001:002" }, {} } } },
        { "plugged in again at a new place it is offered at once",
          { { 0, { "001:002" }, { "001:002" } }, { 0.25, {}, {} }, { 0.5, { "001:003" }, { "001:003" } } } },
        { "a place missing long enough is offered again when handed out anew",
          { { 0, { "001:002" }, { "001:002" } },
            { 0.25, {}, {} },
            { 0.25 + forget, {}, {} },
            { 0.5 + forget, { "001:002" }, { "001:002" } } } },
        { "devices plugged in together are offered together",
          { { 0, {}, {} },
            { 0.25, { "001:002", "002:003" }, { "001:002", "002:003" } },
            { 0.5, { "001:002", "002:003" }, {} } } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // A new object for each case, but the same one for all of its listings, since what is
        // tested is what it remembers between them.
        FlashStation::PlugIns plugIns;
        for (const auto& listing : c.listings)
        {
            SCOPED_TRACE (listing.at);
            // The order of calls is the one the class is used with here: beginListing with the
            // time, listed for each place found, endListing, and then take for the places acted
            // on. A place that is not passed to listed between the first and the third counts as
            // missing from that listing.
            plugIns.beginListing (listing.at);
            std::vector<juce::String> offered;
            for (const auto& place : listing.places)
                if (plugIns.listed (place))
                    offered.push_back (place);
            plugIns.endListing();
            // Asking listed() does not use up the offer; take() does. Without this step a device
            // that stays would be offered again at the next listing, as the test after this one
            // shows.
            for (const auto& place : offered)
                plugIns.take (place);
            EXPECT_EQ (offered, listing.offered);
        }
    }
}

TEST (LinuxFlashStationRules, APlaceNotTakenIsOfferedAtEveryListing)
{
    // A device that did not answer yet is asked again.
    FlashStation::PlugIns plugIns;
    // take() is left out on purpose of the sequence, so the place remains new in all three
    // listings.
    for (const double at : { 0.0, 0.25, 0.5 })
    {
        plugIns.beginListing (at);
        EXPECT_TRUE (plugIns.listed ("001:002")) << at;
        plugIns.endListing();
    }
}

TEST (LinuxFlashStationRules, RecordsCarryTheirTimeInUtcAndWaitTakesSeconds)
{
    FlashStation::Record record;
    record.serial = "VS-1";
    // Months count from 0 in juce::Time, so 11 is December, and the last argument, false, means
    // that the values are UTC and not local time. The half second is cut off rather than rounded:
    // 23.5 is written as 23.
    const auto fields = FlashStation::recordFields (record, juce::Time (2026, 11, 17, 7, 7, 23, 500, false));
    EXPECT_EQ (fields["time"].toString(), "2026-12-17T07:07:23Z");
    // Month 1 is February, here with its leap day, one second before midnight. Rounding up or a
    // shift to a zone east of UTC would move the date into March.
    EXPECT_EQ (FlashStation::recordFields (record, juce::Time (2024, 1, 29, 23, 59, 59, 0, false))["time"].toString(),
               "2024-02-29T23:59:59Z");

    struct Case
    {
        const char* argument;
        bool accepted;
        double seconds;
    };
    // A bare --wait gives -1, which cannot be confused with a time that was asked for, as
    // --wait=-1 is refused. Zero is a valid time. Accepted are digits with at most one point; an
    // exponent, a sign, a second point, a lone point or nothing after the equals sign is refused.
    const Case cases[] = {
        { "--wait", true, -1 },     { "--wait=30", true, 30 },    { "--wait=0.5", true, 0.5 },
        { "--wait=0", true, 0 },    { "--wait=", false, 0 },      { "--wait=-1", false, 0 },
        { "--wait=1e3", false, 0 }, { "--wait=1.2.3", false, 0 }, { "--wait=.", false, 0 },
    };
    for (const auto& c : cases)
    {
        // No row expects 99, so an accepted argument that left the value unset would be noticed.
        double seconds = 99;
        EXPECT_EQ (FlashStation::parseWait (c.argument, seconds), c.accepted) << c.argument;
        if (c.accepted)
        {
            // An exact comparison is sound here, because -1, 0, 0.5 and 30 have exact values as
            // doubles.
            EXPECT_EQ (seconds, c.seconds) << c.argument;
        }
    }
}
