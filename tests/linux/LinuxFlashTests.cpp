// vireo-flash against devices hosted by vireo-devemu: the real command, the
// real libusb under umockdev, the sample release. Each test reads back what the
// devices hold and what they were asked, and checks the exit status and the
// JSON events a calling program would read.

#include "FlashTestTools.h"

#include <chrono>
#include <set>
#include <thread>

//==============================================================================
// One device, the whole sample

TEST_F (LinuxFlash, OneDeviceGetsEveryFileByteForByteAndTheJsonEventsSayWhatHappened)
{
    struct Case
    {
        std::vector<std::string> options;
        long restartRequests;   // state request Restart (7) the device received
    };
    const Case cases[] = {
        { { "--json", "--no-restart" }, 0 },
        { { "--json", "--restart" }, 1 },
        { { "--json" }, 0 },   // stdin is no terminal: nobody to ask, so no restart
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.options.size() > 1 ? c.options[1] : "no restart option");
        Emulator emulator ({ VIREO_DEVICES_DIR "/sample-device.json" });
        const auto environment = emulator.readEnvironment();
        auto arguments = c.options;
        arguments.push_back (archive->getFullPathName().toStdString());

        const auto run = runFlash (environment, arguments);
        EXPECT_EQ (run.exitCode, 0) << run.output() << run.errors;
        EXPECT_TRUE (run.allLinesAreJson()) << run.output();

        const auto files = run.events ("file");
        const auto ends = run.events ("file-end");
        ASSERT_EQ (files.size(), sampleFiles.size());
        ASSERT_EQ (ends.size(), sampleFiles.size());
        for (size_t i = 0; i < ends.size(); ++i)
        {
            EXPECT_EQ (ends[i]["result"].toString(), "verified");
            EXPECT_EQ (ends[i]["name"].toString(), files[i]["name"].toString());
        }
        // The files go in the order of the device's ranges, each through all three steps.
        EXPECT_EQ (files[0]["name"].toString(), "firmware.bin");
        EXPECT_EQ (files[6]["name"].toString(), "notes.txt");
        std::set<juce::String> steps;
        for (const auto& progress : run.events ("progress"))
            steps.insert (progress["step"].toString());
        EXPECT_EQ (steps, (std::set<juce::String> { "transferring", "completing", "verifying" }));
        // The device's busy text of UpdateStart reaches the caller.
        bool statusSeen = false;
        for (const auto& state : run.events ("state"))
            statusSeen = statusSeen || state["status"].toString() == "Preparing update...";
        EXPECT_TRUE (statusSeen);

        const auto done = run.events ("done");
        ASSERT_EQ (done.size(), 1u);
        EXPECT_EQ (done[0]["outcome"].toString(), "verified");
        EXPECT_EQ (done[0]["device"].toString(), run.events ("device")[0]["device"].toString());
        EXPECT_EQ ((int) run.events ("exit")[0]["code"], 0);

        expectSampleWritten (emulator, 1);
        const auto requests = transcript (emulator, 1);
        EXPECT_EQ (count (requests, "1007 0005"), 1) << "UpdateEnd";
        EXPECT_EQ (count (requests, "1007 0004"), 7) << "FileEnd";
        EXPECT_EQ (count (requests, "1007 0007"), c.restartRequests) << "Restart";
        EXPECT_EQ (emulator.quit(), 0);
    }
}

TEST_F (LinuxFlash, PlainLinesNameEveryFileAndTheOutcome)
{
    Emulator emulator ({ VIREO_DEVICES_DIR "/sample-device.json" });
    const auto environment = emulator.readEnvironment();
    const auto run = runFlash (environment, { "--no-restart", archive->getFullPathName().toStdString() });
    EXPECT_EQ (run.exitCode, 0) << run.output() << run.errors;
    const auto text = run.output();
    EXPECT_NE (text.find ("Updating Vireo Sample Device ("), std::string::npos) << text;
    EXPECT_NE (text.find ("Main firmware 2.4: transferring\n"), std::string::npos) << text;
    EXPECT_NE (text.find ("Main firmware 2.4: verifying\n"), std::string::npos) << text;
    EXPECT_NE (text.find ("Main firmware 2.4: OK, 393216 bytes verified"), std::string::npos) << text;
    EXPECT_NE (text.find ("notes.txt: OK"), std::string::npos) << text;
    EXPECT_EQ (text.find ("FAILED"), std::string::npos) << text;
    EXPECT_NE (text.find ("Programming done! Please restart device\n"), std::string::npos) << text;
    EXPECT_EQ (text.find ('\r'), std::string::npos) << "no redrawn lines in a pipe";
    EXPECT_EQ (emulator.quit(), 0);
}

//==============================================================================
// Several devices

TEST_F (LinuxFlash, AllUpdatesEveryDeviceAtOnceAndReportsEachSeparately)
{
    Emulator emulator ({ sampleVariant ("first", [] (auto& d) { setSerial (d, "VS-000201"); }),
                         sampleVariant ("second", [] (auto& d) { setSerial (d, "VS-000202"); }) });
    const auto environment = emulator.readEnvironment();
    const auto run = runFlash (environment, { "--all", "--json", "--no-restart", archive->getFullPathName().toStdString() });
    EXPECT_EQ (run.exitCode, 0) << run.output() << run.errors;

    std::map<juce::String, int> verifiedFiles;
    for (const auto& end : run.events ("file-end"))
        verifiedFiles[end["device"].toString()] += end["result"].toString() == "verified" ? 1 : 0;
    ASSERT_EQ (verifiedFiles.size(), 2u);
    for (const auto& [device, files] : verifiedFiles)
        EXPECT_EQ (files, 7) << device;
    const auto exit = run.events ("exit");
    ASSERT_EQ (exit.size(), 1u);
    EXPECT_EQ ((int) exit[0]["verified"], 2);

    expectSampleWritten (emulator, 1);
    expectSampleWritten (emulator, 2);
    EXPECT_EQ (emulator.quit(), 0);
}

TEST_F (LinuxFlash, OneDeviceFailingDoesNotStopTheOthers)
{
    // The second device is pulled out during its third data block.
    Emulator emulator ({ sampleVariant ("healthy", [] (auto& d) { setSerial (d, "VS-000301"); }),
                         sampleVariant ("unplugged", [] (auto& d) {
                             setSerial (d, "VS-000302");
                             setObject (d, "faults", { { "failAtBlock", 3 } });
                         }) });
    const auto environment = emulator.readEnvironment();
    const auto run = runFlash (environment, { "--all", "--json", "--no-restart", archive->getFullPathName().toStdString() });
    EXPECT_EQ (run.exitCode, 1) << run.output() << run.errors;

    std::map<juce::String, juce::String> outcomes;
    for (const auto& device : run.events ("device"))
        outcomes[device["serial"].toString()] = {};
    juce::String unpluggedId;
    for (const auto& device : run.events ("device"))
        if (device["serial"].toString() == "VS-000302")
            unpluggedId = device["device"].toString();
    for (const auto& done : run.events ("done"))
        outcomes[done["device"].toString() == unpluggedId ? "VS-000302" : "VS-000301"] = done["outcome"].toString();
    EXPECT_EQ (outcomes["VS-000301"], "verified");
    EXPECT_EQ (outcomes["VS-000302"], "transfer-failed");

    // The failed file says why; nothing after it was started on that device.
    std::vector<juce::var> unpluggedEnds;
    for (const auto& end : run.events ("file-end"))
        if (end["device"].toString() == unpluggedId)
            unpluggedEnds.push_back (end);
    ASSERT_EQ (unpluggedEnds.size(), 1u);
    EXPECT_EQ (unpluggedEnds[0]["result"].toString(), "failed");
    EXPECT_TRUE (unpluggedEnds[0]["error"].toString().contains ("the device stopped answering"));

    expectSampleWritten (emulator, 1);
    EXPECT_EQ (emulator.quit(), 0);
}

TEST_F (LinuxFlash, TheDeviceChoiceDecidesWhichDevicesAreWritten)
{
    const auto first = sampleVariant ("first", [] (auto& d) { setSerial (d, "VS-000401"); });
    const auto second = sampleVariant ("second", [] (auto& d) { setSerial (d, "VS-000402"); });

    struct Case
    {
        std::vector<std::string> choice;   // "BUS:ADDR" stands for the second device's place
        int exitCode;
        bool firstWritten, secondWritten;
    };
    const Case cases[] = {
        { {}, 2, false, false },                               // two devices and no choice
        { { "--device", "1d50:6174" }, 2, false, false },      // both match, no --all
        { { "--device", "VS-999999" }, 3, false, false },      // nothing matches
        { { "--device", "VS-000401" }, 0, true, false },
        { { "--device", "BUS:ADDR" }, 0, false, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.choice.empty() ? "no choice" : c.choice[1]);
        Emulator emulator ({ first, second });
        const auto environment = emulator.readEnvironment();
        // "device 2: 1D50:6174 Vireo Sample Device on /dev/bus/usb/001/003"
        ASSERT_EQ (emulator.deviceLines.size(), 2u);
        const auto& line = emulator.deviceLines[1];
        const auto path = line.substr (line.rfind ("/dev/bus/usb/") + 13);

        auto arguments = c.choice;
        if (! arguments.empty() && arguments[1] == "BUS:ADDR")
            arguments[1] = path.substr (0, 3) + ":" + path.substr (4);
        arguments.insert (arguments.end(), { "--no-restart", archive->getFullPathName().toStdString() });
        const auto run = runFlash (environment, arguments);
        EXPECT_EQ (run.exitCode, c.exitCode) << run.output() << run.errors;
        EXPECT_EQ (count (transcript (emulator, 1), "1001") > 0, c.firstWritten) << "ProgramBegin on the first";
        EXPECT_EQ (count (transcript (emulator, 2), "1001") > 0, c.secondWritten) << "ProgramBegin on the second";
        if (c.firstWritten)
            expectSampleWritten (emulator, 1);
        if (c.secondWritten)
            expectSampleWritten (emulator, 2);
        EXPECT_EQ (emulator.quit(), 0);
    }
}

//==============================================================================
// What stops an update

TEST_F (LinuxFlash, AnArchiveThatDoesNotFitTheDeviceWritesNothing)
{
    // The slow device has only a firmware and a sound bank range.
    Emulator emulator ({ VIREO_DEVICES_DIR "/slow-device.json" });
    const auto environment = emulator.readEnvironment();
    const auto run = runFlash (environment, { "--json", archive->getFullPathName().toStdString() });
    EXPECT_EQ (run.exitCode, 4) << run.output() << run.errors;

    const auto check = run.events ("range-check");
    ASSERT_EQ (check.size(), 1u);
    const auto* messages = check[0]["messages"].getArray();
    ASSERT_NE (messages, nullptr);
    EXPECT_TRUE (messages->contains ("No valid Range for Panel firmware 1.7 (6471/00200000)")) << run.output();
    EXPECT_TRUE (messages->contains ("No valid Range for notes.txt (0020/00580000)")) << run.output();
    EXPECT_TRUE (run.events ("file").empty());

    const auto requests = transcript (emulator, 1);
    EXPECT_EQ (count (requests, "1007 0001"), 3) << "RangeCheck, polled while busy";
    EXPECT_EQ (count (requests, "1007 0002"), 0) << "no UpdateStart";
    EXPECT_EQ (count (requests, "1001"), 0) << "no ProgramBegin";
    EXPECT_EQ (emulator.quit(), 0);
}

TEST_F (LinuxFlash, CtrlCEndsTheRequestUnderWayAndClosesTheFile)
{
    // Finalize keeps the device busy long enough to be interrupted in it.
    Emulator emulator ({ sampleVariant ("slow-finalize", [] (auto& d) {
        setObject (d, "finalize", { { "polls", 50 }, { "waitMs", 100 } });
    }) });
    const auto environment = emulator.readEnvironment();
    bool sent = false;
    const auto run = runFlash (environment, { "--json", archive->getFullPathName().toStdString() },
                               [&] (const std::string& line, pid_t pid) {
                                   if (! sent && line.find ("\"completing\"") != std::string::npos)
                                   {
                                       kill (pid, SIGINT);
                                       sent = true;
                                   }
                               });
    ASSERT_TRUE (sent);
    EXPECT_EQ (run.exitCode, 6) << run.output() << run.errors;

    const auto ends = run.events ("file-end");
    ASSERT_EQ (ends.size(), 1u);
    EXPECT_EQ (ends[0]["result"].toString(), "cancelled");
    EXPECT_EQ (run.events ("done")[0]["outcome"].toString(), "cancelled");

    // The last request the device got closed the file; nothing followed it.
    const auto requests = transcript (emulator, 1);
    ASSERT_FALSE (requests.empty());
    EXPECT_EQ (requests.back().rfind ("1007 0004", 0), 0u) << requests.back();
    EXPECT_LT (count (requests, "1005"), 51) << "finalize was not polled to its end";
    EXPECT_EQ (count (requests, "1006"), 0) << "no verify";
    EXPECT_EQ (count (requests, "1007 0005"), 0) << "no UpdateEnd";
    EXPECT_EQ (emulator.quit(), 0);
}

TEST_F (LinuxFlash, ASecondCtrlCEndsTheProgramAtOnce)
{
    // The device never answers the first data block: the request under way never ends.
    Emulator emulator ({ sampleVariant ("silent-block", [] (auto& d) {
        setObject (d, "faults", { { "silent", "ProgramBlock" } });
    }) });
    const auto environment = emulator.readEnvironment();
    int sent = 0;
    std::thread interrupter;
    const auto run = runFlash (environment, { "--json", archive->getFullPathName().toStdString() },
                               [&] (const std::string& line, pid_t pid) {
                                   if (sent == 0 && line.find ("\"event\": \"file\"") != std::string::npos)
                                   {
                                       sent = 2;
                                       interrupter = std::thread ([pid] {
                                           std::this_thread::sleep_for (std::chrono::milliseconds (300));
                                           kill (pid, SIGINT);
                                           std::this_thread::sleep_for (std::chrono::milliseconds (300));
                                           kill (pid, SIGINT);
                                       });
                                   }
                               });
    if (interrupter.joinable())
        interrupter.join();
    ASSERT_EQ (sent, 2) << run.output();
    EXPECT_EQ (run.signal, SIGINT) << run.output() << run.errors;
    EXPECT_TRUE (run.events ("done").empty());
    EXPECT_EQ (emulator.quit(), 0);
}

TEST_F (LinuxFlash, EachKindOfFailureHasItsOwnExitStatus)
{
    const auto garbage = work->getFile().getChildFile ("garbage.vz");
    garbage.replaceWithText ("not an update archive");
    struct Case
    {
        const char* what;
        std::string device;
        std::vector<std::string> arguments;
        int exitCode;
        const char* says;   // on stderr
    };
    const Case cases[] = {
        { "no compatible device", VIREO_DEVICES_DIR "/not-rpc-interface.json",
          { archive->getFullPathName().toStdString() }, 3, "no compatible device is attached" },
        { "no compatible device, for a program", VIREO_DEVICES_DIR "/not-rpc-interface.json",
          { "--json", archive->getFullPathName().toStdString() }, 3, "no compatible device is attached" },
        { "a damaged archive", VIREO_DEVICES_DIR "/sample-device.json",
          { garbage.getFullPathName().toStdString() }, 5, "cannot read the update archive" },
        { "a damaged archive, for a program", VIREO_DEVICES_DIR "/sample-device.json",
          { "--json", garbage.getFullPathName().toStdString() }, 5, "cannot read the update archive" },
        { "a missing archive", VIREO_DEVICES_DIR "/sample-device.json",
          { "/nonexistent/update.vz" }, 5, "no such file" },
        { "no archive beside the tool", VIREO_DEVICES_DIR "/sample-device.json", {}, 5, "none found" },
        { "an unknown option", VIREO_DEVICES_DIR "/sample-device.json", { "--fast" }, 2, "unknown option --fast" },
        { "both restart answers", VIREO_DEVICES_DIR "/sample-device.json", { "--restart", "--no-restart" }, 2,
          "exclude each other" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        Emulator emulator ({ c.device });
        const auto environment = emulator.readEnvironment();
        const auto run = runFlash (environment, c.arguments);
        EXPECT_EQ (run.exitCode, c.exitCode) << run.output() << run.errors;
        EXPECT_NE (run.errors.find (c.says), std::string::npos) << run.errors;
        // With --json the reason is an event as well.
        if (! c.arguments.empty() && c.arguments[0] == "--json")
        {
            const auto errors = run.events ("error");
            ASSERT_EQ (errors.size(), 1u) << run.output();
            EXPECT_TRUE (errors[0]["text"].toString().startsWith (c.says)) << run.output();
        }
        EXPECT_EQ (count (transcript (emulator, 1), "1001"), 0);
        EXPECT_EQ (emulator.quit(), 0);
    }
}

TEST_F (LinuxFlash, ListShowsTheDevicesWithTheWindowsLabels)
{
    Emulator emulator ({ VIREO_DEVICES_DIR "/sample-device.json", VIREO_DEVICES_DIR "/minimal-two-ranges.json",
                         VIREO_DEVICES_DIR "/not-rpc-interface.json" });
    const auto environment = emulator.readEnvironment();
    const auto plain = runFlash (environment, { "--list" });
    EXPECT_EQ (plain.exitCode, 0) << plain.errors;
    ASSERT_EQ (plain.lines.size(), 2u) << plain.output();
    EXPECT_NE (plain.lines[0].find ("1D50:6174  Vireo Sample Device  (serial VS-000123)"), std::string::npos)
        << plain.lines[0];
    EXPECT_NE (plain.lines[1].find ("0A1B:00C3  VID:0A1B PID:00C3"), std::string::npos) << plain.lines[1];

    const auto json = runFlash (environment, { "--list", "--json" });
    const auto devices = json.events ("device");
    ASSERT_EQ (devices.size(), 2u);
    EXPECT_EQ (devices[0]["label"].toString(), "Vireo Sample Device");
    EXPECT_EQ (devices[0]["serial"].toString(), "VS-000123");
    EXPECT_EQ (devices[1]["label"].toString(), "VID:0A1B PID:00C3");
    EXPECT_EQ (emulator.quit(), 0);
}
