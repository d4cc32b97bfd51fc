// vireo-flash against devices hosted by vireo-devemu: the real command, the
// real libusb under umockdev, the sample release. Each test reads back what the
// devices hold and what they were asked, and checks the exit status and the
// JSON events a calling program would read.

#include "FlashTestTools.h"

#include "ArchiveBuilder.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <set>
#include <thread>

//==============================================================================
// One device, the whole sample

TEST_F (LinuxFlash, OneDeviceGetsEveryFileByteForByteAndTheJsonEventsSayWhatHappened)
{
    // The same update is run three times with a different restart option, and what must change
    // between the runs is the number of Restart requests. The archive path is not part of options
    // because it is known to the fixture, so the loop appends it last.
    struct Case
    {
        std::vector<std::string> options;
        long restartRequests; // state request Restart (7) the device received
    };
    const Case cases[] = {
        { { "--json", "--no-restart" }, 0 },
        { { "--json", "--restart" }, 1 },
        { { "--json" }, 0 }, // stdin is no terminal: nobody to ask, so no restart
    };
    for (const auto& c : cases)
    {
        // The third case has a single option, so options[1] is read after a size check. Without
        // the check that case would index past the end of the vector.
        SCOPED_TRACE (c.options.size() > 1 ? c.options[1] : "no restart option");
        // Each case gets its own emulator, so the request counts below belong to one run. With a
        // shared one the seven FileEnd requests of the first case would be counted again in the
        // second.
        Emulator emulator ({ VIREO_DEVICES_DIR "/sample-device.json" });
        const auto environment = emulator.readEnvironment();
        auto arguments = c.options;
        arguments.push_back (archive->getFullPathName().toStdString());

        const auto run = runFlash (environment, arguments);
        EXPECT_EQ (run.exitCode, 0) << run.output() << run.errors;
        EXPECT_TRUE (run.allLinesAreJson()) << run.output();

        const auto files = run.events ("file");
        const auto ends = run.events ("file-end");
        // These two must be ASSERTs: the loop below indexes files and ends by the same i, and
        // files[6] is read after it. A short list has to stop the test here and not read past the
        // end.
        ASSERT_EQ (files.size(), sampleFiles.size());
        ASSERT_EQ (ends.size(), sampleFiles.size());
        // The files of one device are handled one after another, so the i-th file-end event
        // belongs to the i-th file event and their names can be compared pairwise. This would not
        // hold with several devices, whose events may interleave.
        for (size_t i = 0; i < ends.size(); ++i)
        {
            EXPECT_EQ (ends[i]["result"].toString(), "verified");
            EXPECT_EQ (ends[i]["name"].toString(), files[i]["name"].toString());
        }
        // The files go in the order of the device's ranges, each through all three steps.
        EXPECT_EQ (files[0]["name"].toString(), "firmware.bin");
        EXPECT_EQ (files[6]["name"].toString(), "notes.txt");
        // A set reduces the progress events to their distinct step names, as their number is not
        // fixed. Comparing whole sets also catches a step with an unexpected name. The set sorts
        // its entries, so the order of the steps is not checked here.
        std::set<juce::String> steps;
        for (const auto& progress : run.events ("progress"))
            steps.insert (progress["step"].toString());
        EXPECT_EQ (steps, (std::set<juce::String> { "transferring", "completing", "verifying" }));
        // The device's busy text of UpdateStart reaches the caller.
        bool statusSeen = false;
        // One state event with this text is enough. The flag keeps an earlier hit when later
        // events carry another status.
        for (const auto& state : run.events ("state"))
            statusSeen = statusSeen || state["status"].toString() == "Preparing update...";
        EXPECT_TRUE (statusSeen);

        const auto done = run.events ("done");
        ASSERT_EQ (done.size(), 1u);
        EXPECT_EQ (done[0]["outcome"].toString(), "verified");
        // The id in the done event has to be the one announced in the device event, since a caller
        // joins the two by it. With one device attached, the first device event is the right one.
        EXPECT_EQ (done[0]["device"].toString(), run.events ("device")[0]["device"].toString());
        EXPECT_EQ ((int) run.events ("exit")[0]["code"], 0);

        expectSampleWritten (emulator, 1);
        const auto requests = transcript (emulator, 1);
        // A state request is written as 1007 followed by the state's number, so 0005 is UpdateEnd
        // and 0004 is FileEnd. The update is closed once as a whole, while each of the seven
        // sample files is closed by itself: 1 against 7.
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
    // Without --json the output is meant for a person, but it goes to a pipe here. That gives
    // whole lines that can be searched as text, in contrast to the terminal tests further down,
    // which have to deal with redrawn lines.
    const auto run = runFlash (environment, { "--no-restart", archive->getFullPathName().toStdString() });
    EXPECT_EQ (run.exitCode, 0) << run.output() << run.errors;
    const auto text = run.output();
    // The search text stops at the opening bracket because the device's place follows it, and that
    // is not known beforehand.
    EXPECT_NE (text.find ("Updating Vireo Sample Device ("), std::string::npos) << text;
    EXPECT_NE (text.find ("Main firmware 2.4: transferring\n"), std::string::npos) << text;
    EXPECT_NE (text.find ("Main firmware 2.4: verifying\n"), std::string::npos) << text;
    // The label is the file's description and not its file name, and the size is that of the whole
    // file: 393216 bytes are 384 KiB. The check therefore also fails if just a part of the file
    // was counted as verified.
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
    // The two devices differ in their serial numbers, so they remain two distinct devices to the
    // tool. Their position in this list gives the number used below: 1 for the first, 2 for the
    // second.
    Emulator emulator ({ sampleVariant ("first", [] (auto& d) { setSerial (d, "VS-000201"); }),
                         sampleVariant ("second", [] (auto& d) { setSerial (d, "VS-000202"); }) });
    const auto environment = emulator.readEnvironment();
    const auto run = runFlash (environment,
                               { "--all", "--json", "--no-restart", archive->getFullPathName().toStdString() });
    EXPECT_EQ (run.exitCode, 0) << run.output() << run.errors;

    // The counts are kept per device because the events of the two updates may be mixed. A file
    // that is not verified adds 0, which still creates the map entry, so a device whose files all
    // failed shows up with 0 and is not silently left out.
    std::map<juce::String, int> verifiedFiles;
    for (const auto& end : run.events ("file-end"))
        verifiedFiles[end["device"].toString()] += end["result"].toString() == "verified" ? 1 : 0;
    // The loop below says nothing about a device that is not in the map, and passes on an empty
    // one. This check on two entries is what proves that both devices reported.
    ASSERT_EQ (verifiedFiles.size(), 2u);
    for (const auto& [device, files] : verifiedFiles)
        EXPECT_EQ (files, 7) << device;
    const auto exit = run.events ("exit");
    ASSERT_EQ (exit.size(), 1u);
    // The exit event counts devices and not files: 2, although 2 times 7 file-end events came
    // before it.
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
    const auto run = runFlash (environment,
                               { "--all", "--json", "--no-restart", archive->getFullPathName().toStdString() });
    // One failed device is enough for status 1, even though the other was verified. Which one
    // failed can be learnt from the done events alone.
    EXPECT_EQ (run.exitCode, 1) << run.output() << run.errors;

    // Every announced serial starts with an empty outcome. A device that never gets its done event
    // keeps the empty text, which equals neither of the outcomes expected below, so its silence
    // makes the test fail.
    std::map<juce::String, juce::String> outcomes;
    for (const auto& device : run.events ("device"))
        outcomes[device["serial"].toString()] = {};
    // The done and file-end events name a device by its id, not by its serial. The id of the
    // unplugged device is therefore looked up in the device events first, and must be known before
    // those events are sorted by device.
    juce::String unpluggedId;
    for (const auto& device : run.events ("device"))
        if (device["serial"].toString() == "VS-000302")
            unpluggedId = device["device"].toString();
    // With two devices attached, whatever is not the unplugged one counts as the healthy one. If
    // the id was not found, both outcomes would land on VS-000301 and the check on VS-000302 would
    // fail.
    for (const auto& done : run.events ("done"))
        outcomes[done["device"].toString() == unpluggedId ? "VS-000302" : "VS-000301"] = done["outcome"].toString();
    EXPECT_EQ (outcomes["VS-000301"], "verified");
    EXPECT_EQ (outcomes["VS-000302"], "transfer-failed");

    // The failed file says why; nothing after it was started on that device.
    std::vector<juce::var> unpluggedEnds;
    for (const auto& end : run.events ("file-end"))
        if (end["device"].toString() == unpluggedId)
            unpluggedEnds.push_back (end);
    // A single file-end for this device, and a failed one, means that the first file it was sent
    // failed and that no second file was finished. The ASSERT also protects the [0] below.
    ASSERT_EQ (unpluggedEnds.size(), 1u);
    EXPECT_EQ (unpluggedEnds[0]["result"].toString(), "failed");
    EXPECT_TRUE (unpluggedEnds[0]["error"].toString().contains ("the device stopped answering"));

    // The memory of the first device alone is compared. The second was cut off in the middle of a
    // file, so its contents have no expected value.
    expectSampleWritten (emulator, 1);
    EXPECT_EQ (emulator.quit(), 0);
}

TEST_F (LinuxFlash, TheDeviceChoiceDecidesWhichDevicesAreWritten)
{
    // Both descriptions are made once and used by each case's emulator. The emulator itself is
    // started anew in the loop, so a write in one case cannot be taken for a write in the next.
    const auto first = sampleVariant ("first", [] (auto& d) { setSerial (d, "VS-000401"); });
    const auto second = sampleVariant ("second", [] (auto& d) { setSerial (d, "VS-000402"); });

    struct Case
    {
        // This is either empty or an option followed by its value. The code below relies on that
        // when it reads choice[1] after testing for empty alone.
        std::vector<std::string> choice; // "BUS:ADDR" stands for the second device's place
        int exitCode;
        bool firstWritten, secondWritten;
    };
    // The table covers the number of devices a choice can match. Two matches without --all is
    // wrong use (2), none is a missing device (3), and exactly one goes ahead. The last two cases
    // pick a different device each, so always taking the first one would not pass.
    const Case cases[] = {
        { {}, 2, false, false },                          // two devices and no choice
        { { "--device", "1d50:6174" }, 2, false, false }, // both match, no --all
        { { "--device", "VS-999999" }, 3, false, false }, // nothing matches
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
        // 13 is the length of "/dev/bus/usb/", so path is what follows it, such as "001/003". The
        // search runs from the end of the line, so a device name before the path cannot mislead
        // it.
        const auto path = line.substr (line.rfind ("/dev/bus/usb/") + 13);

        auto arguments = c.choice;
        // The address exists once the emulator is running, which is why the table holds a
        // placeholder. From "001/003" the first three characters and those after the slash make
        // "001:003", the form --device takes.
        if (! arguments.empty() && arguments[1] == "BUS:ADDR")
            arguments[1] = path.substr (0, 3) + ":" + path.substr (4);
        arguments.insert (arguments.end(), { "--no-restart", archive->getFullPathName().toStdString() });
        const auto run = runFlash (environment, arguments);
        EXPECT_EQ (run.exitCode, c.exitCode) << run.output() << run.errors;
        // Comparing "was begun" with a bool checks both directions: a chosen device that was not
        // written fails, and so does a device that was written without being chosen. Both devices
        // are looked at in each case, including those that end with an error.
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
    // getArray returns null when the value is not an array. The ASSERT has to come before the
    // pointer is used, as the checks below dereference it.
    const auto* messages = check[0]["messages"].getArray();
    ASSERT_NE (messages, nullptr);
    // The array is searched for an element equal to the whole text, so the label and the numbers
    // in brackets must match to the character. Two messages are looked for because the check has
    // to report all files that do not fit, not stop at the first.
    EXPECT_TRUE (messages->contains ("No valid Range for Panel firmware 1.7 (6471/00200000)")) << run.output();
    EXPECT_TRUE (messages->contains ("No valid Range for notes.txt (0020/00580000)")) << run.output();
    EXPECT_TRUE (run.events ("file").empty());

    const auto requests = transcript (emulator, 1);
    // The device answers that it is busy, and the same request is sent again until it has a
    // result, which makes three here. Range checking comes before UpdateStart, so the refusal
    // leaves no update open on the device.
    EXPECT_EQ (count (requests, "1007 0001"), 3) << "RangeCheck, polled while busy";
    EXPECT_EQ (count (requests, "1007 0002"), 0) << "no UpdateStart";
    EXPECT_EQ (count (requests, "1001"), 0) << "no ProgramBegin";
    EXPECT_EQ (emulator.quit(), 0);
}

TEST_F (LinuxFlash, CtrlCEndsTheRequestUnderWayAndClosesTheFile)
{
    // Finalize keeps the device busy long enough to be interrupted in it.
    Emulator emulator ({ sampleVariant ("slow-finalize", [] (auto& d) {
        // Fifty polls with 100 ms between them make about 5 s in which the device stays busy,
        // which leaves ample time for the signal to arrive while the file is being completed.
        setObject (d, "finalize", { { "polls", 50 }, { "waitMs", 100 } });
    }) });
    const auto environment = emulator.readEnvironment();
    // The flag makes sure that one signal is sent. More than one line may contain "completing",
    // and a second signal would count as a second Ctrl-C, which ends the program at once and does
    // not close the file.
    bool sent = false;
    const auto run = runFlash (environment, { "--json", archive->getFullPathName().toStdString() },
                               [&] (const std::string& line, pid_t pid) {
                                   if (! sent && line.find ("\"completing\"") != std::string::npos)
                                   {
                                       kill (pid, SIGINT);
                                       sent = true;
                                   }
                               });
    // If the step never showed up in the output, no signal was sent and the checks below would
    // fail for a misleading reason. This stops the test with the real one.
    ASSERT_TRUE (sent);
    EXPECT_EQ (run.exitCode, 6) << run.output() << run.errors;

    const auto ends = run.events ("file-end");
    // One entry means that the interrupted file was the first and that none was started and
    // finished after it. Its result is "cancelled" and not "failed", so a caller can tell a stop
    // by the user from a fault of the device.
    ASSERT_EQ (ends.size(), 1u);
    EXPECT_EQ (ends[0]["result"].toString(), "cancelled");
    EXPECT_EQ (run.events ("done")[0]["outcome"].toString(), "cancelled");

    // The last request the device got closed the file; nothing followed it.
    const auto requests = transcript (emulator, 1);
    // back() on an empty vector is undefined, so this has to stop the test before the next line.
    ASSERT_FALSE (requests.empty());
    // Searching backwards from position 0 can match at position 0 alone, so a result of 0 means
    // "starts with". The request may carry more after its state number without failing the check.
    EXPECT_EQ (requests.back().rfind ("1007 0004", 0), 0u) << requests.back();
    // A finalize that runs to its end takes 50 busy answers and one more request that finds it
    // finished, 51 in all. Fewer than that shows that the polling was broken off.
    EXPECT_LT (count (requests, "1005"), 51) << "finalize was not polled to its end";
    EXPECT_EQ (count (requests, "1006"), 0) << "no verify";
    EXPECT_EQ (count (requests, "1007 0005"), 0) << "no UpdateEnd";
    EXPECT_EQ (emulator.quit(), 0);
}

TEST_F (LinuxFlash, ASecondCtrlCEndsTheProgramAtOnce)
{
    // The device never answers the first data block: the request under way lasts
    // until the transfer time-out (10 s). The second Ctrl-C comes well after the
    // 0.3 s in which two count as one.
    Emulator emulator ({ sampleVariant ("silent-block", [] (auto& d) {
        setObject (d, "faults", { { "silent", "ProgramBlock" } });
    }) });
    const auto environment = emulator.readEnvironment();
    // This is set to 2 as soon as the thread is started, before either signal has gone out. It
    // keeps a later matching line from starting a second thread, and the thread itself never
    // touches it, so the two share no data.
    int sent = 0;
    std::thread interrupter;
    const auto run = runFlash (environment, { "--json", archive->getFullPathName().toStdString() },
                               [&] (const std::string& line, pid_t pid) {
                                   // The closing quote after file matters: it keeps a "file-end"
                                   // event from matching. The spacing has to be exactly what the
                                   // tool prints, as the line is searched as text and not parsed.
                                   if (sent == 0 && line.find ("\"event\": \"file\"") != std::string::npos)
                                   {
                                       sent = 2;
                                       // The waiting is done in a thread so that the callback can
                                       // return at once. The signals go out 0.3 s and 1.3 s after
                                       // the event: 1 s apart, so they count as two, and long
                                       // before the 10 s time-out would end the request by itself.
                                       // The pid is captured by value because the thread outlives
                                       // the callback.
                                       interrupter = std::thread ([pid] {
                                           std::this_thread::sleep_for (std::chrono::milliseconds (300));
                                           kill (pid, SIGINT);
                                           std::this_thread::sleep_for (std::chrono::milliseconds (1000));
                                           kill (pid, SIGINT);
                                       });
                                   }
                               });
    // The join comes before the ASSERT below, which leaves the function when it fails. Destroying
    // a thread that is still joinable ends the whole test program. If the event never came, no
    // thread was started and there is nothing to join.
    if (interrupter.joinable())
        interrupter.join();
    ASSERT_EQ (sent, 2) << run.output();
    // The program is ended by the signal itself and not by a normal exit, so the signal is checked
    // here and not an exit status. A shell or a calling program sees the same difference.
    EXPECT_EQ (run.signal, SIGINT) << run.output() << run.errors;
    // Being ended at once leaves no time to report a result, so a caller must not count on a done
    // event in this case.
    EXPECT_TRUE (run.events ("done").empty());
    EXPECT_EQ (emulator.quit(), 0);
}

TEST_F (LinuxFlash, EachKindOfFailureHasItsOwnExitStatus)
{
    // The name has the extension of an archive but the content is plain text, so it is the reading
    // of the content that has to fail and not a check of the name.
    const auto garbage = work->getFolder().getChildFile ("garbage.vz");
    garbage.replaceWithText ("not an update archive");
    struct Case
    {
        const char* what;
        std::string device;
        std::vector<std::string> arguments;
        int exitCode;
        // This text is looked for anywhere on stderr, where the program's name may come before it.
        // In the JSON error event the same text must stand at the very beginning.
        const char* says; // on stderr
    };
    // The cases also fix which complaint wins. "both restart answers" names no archive either, yet
    // it must end with 2 and not with 5, so the options are judged before an archive is looked
    // for.
    const Case cases[] = {
        { "no compatible device",
          VIREO_DEVICES_DIR "/not-rpc-interface.json",
          { archive->getFullPathName().toStdString() },
          3,
          "no compatible device is attached" },
        { "no compatible device, for a program",
          VIREO_DEVICES_DIR "/not-rpc-interface.json",
          { "--json", archive->getFullPathName().toStdString() },
          3,
          "no compatible device is attached" },
        { "a damaged archive",
          VIREO_DEVICES_DIR "/sample-device.json",
          { garbage.getFullPathName().toStdString() },
          5,
          "cannot read the update archive" },
        { "a damaged archive, for a program",
          VIREO_DEVICES_DIR "/sample-device.json",
          { "--json", garbage.getFullPathName().toStdString() },
          5,
          "cannot read the update archive" },
        { "a missing archive",
          VIREO_DEVICES_DIR "/sample-device.json",
          { "/nonexistent/update.vz" },
          5,
          "no such file" },
        { "no archive beside the tool", VIREO_DEVICES_DIR "/sample-device.json", {}, 5, "none found" },
        { "a folder as archive",
          VIREO_DEVICES_DIR "/sample-device.json",
          { work->getFolder().getFullPathName().toStdString() },
          5,
          "is a folder, not an update archive" },
        { "an unknown option", VIREO_DEVICES_DIR "/sample-device.json", { "--fast" }, 2, "unknown option --fast" },
        { "both restart answers",
          VIREO_DEVICES_DIR "/sample-device.json",
          { "--restart", "--no-restart" },
          2,
          "exclude each other" },
    };
    // A device is hosted in each case, even where the command line or the archive is at fault.
    // That way the last check can show that nothing was begun on it.
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        Emulator emulator ({ c.device });
        const auto environment = emulator.readEnvironment();
        const auto run = runFlash (environment, c.arguments);
        EXPECT_EQ (run.exitCode, c.exitCode) << run.output() << run.errors;
        // The text goes to stderr with and without --json, so a person watching a calling
        // program's log still sees the reason.
        EXPECT_NE (run.errors.find (c.says), std::string::npos) << run.errors;
        // With --json the reason is an event as well.
        if (! c.arguments.empty() && c.arguments[0] == "--json")
        {
            const auto errors = run.events ("error");
            ASSERT_EQ (errors.size(), 1u) << run.output();
            EXPECT_TRUE (errors[0]["text"].toString().startsWith (c.says)) << run.output();
        }
        // No kind of failure in the table may get as far as ProgramBegin. The count covers the
        // incompatible device as well, for which no request at all is expected to begin a write.
        EXPECT_EQ (count (transcript (emulator, 1), "1001"), 0);
        EXPECT_EQ (emulator.quit(), 0);
    }
}

TEST_F (LinuxFlash, ListShowsTheDevicesWithTheWindowsLabels)
{
    // Three devices are attached and two are to be listed. The third is there to be left out, so
    // the exact line count below checks the filter as well as the labels.
    Emulator emulator ({ VIREO_DEVICES_DIR "/sample-device.json", VIREO_DEVICES_DIR "/minimal-two-ranges.json",
                         VIREO_DEVICES_DIR "/not-rpc-interface.json" });
    const auto environment = emulator.readEnvironment();
    const auto plain = runFlash (environment, { "--list" });
    EXPECT_EQ (plain.exitCode, 0) << plain.errors;
    ASSERT_EQ (plain.lines.size(), 2u) << plain.output();
    EXPECT_NE (plain.lines[0].find ("1D50:6174  Vireo Sample Device  (serial VS-000123)"), std::string::npos)
        << plain.lines[0];
    // The ids are printed with four upper-case hex digits, padded with zeros: 00C3 and not C3.
    // Here the label itself is made of them, so they appear twice on the line in two notations.
    EXPECT_NE (plain.lines[1].find ("0A1B:00C3  VID:0A1B PID:00C3"), std::string::npos) << plain.lines[1];

    const auto json = runFlash (environment, { "--list", "--json" });
    const auto devices = json.events ("device");
    // Both forms must agree on the devices and on their order, so the indexes here match those of
    // the plain lines above.
    ASSERT_EQ (devices.size(), 2u);
    EXPECT_EQ (devices[0]["label"].toString(), "Vireo Sample Device");
    EXPECT_EQ (devices[0]["serial"].toString(), "VS-000123");
    EXPECT_EQ (devices[1]["label"].toString(), "VID:0A1B PID:00C3");
    EXPECT_EQ (emulator.quit(), 0);
}

//==============================================================================
// The archive is checked before any device hears of it

TEST_F (LinuxFlash, ADamagedFileAnywhereInTheArchiveWritesNothingAndExitsWith5)
{
    // The first file in range order is fine; the second one's block claims more
    // bytes than it yields.
    const auto good = ArchiveBytes::compressibleBytes (30000, 1);
    const auto bad = ArchiveBytes::compressibleBytes (30000, 2);
    auto damaged = ArchiveEntrySpec::compressedFile ("sounds.bnk", bad);
    // The block really holds 30000 bytes but is labelled with 30100. Its compressed data is
    // intact, so the damage shows once it is unpacked and the sizes are compared, not when the
    // archive's table is read.
    damaged.stored = ArchiveBytes::compressBlock (bad, (uint32_t) bad.size() + 100);
    // The stored size has to follow the replaced block. If it kept the old value, the archive
    // would be wrong in a second way and might be refused for that instead.
    damaged.storedSize = (uint32_t) damaged.stored.size();
    ArchiveBuilder builder (0x210);
    // The sound file comes second on purpose: a tool that unpacks and writes file by file would
    // have the firmware on the device before it met the damage. Nothing written therefore proves
    // that the whole archive was checked first.
    builder.add (ArchiveEntrySpec::compressedFile ("firmware.bin", good).withTarget (0x0001, 0));
    builder.add (damaged.withComment ("Sound bank").withTarget (0x0010, 0x01000000));
    const auto file = writeArchive ("damaged", builder);

    for (const bool json : { false, true })
    {
        SCOPED_TRACE (json ? "--json" : "plain");
        Emulator emulator ({ VIREO_DEVICES_DIR "/sample-device.json" });
        const auto environment = emulator.readEnvironment();
        std::vector<std::string> arguments { "--no-restart", file };
        // The option goes to the front so that it is known before the rest of the line is read.
        if (json)
            arguments.insert (arguments.begin(), "--json");
        const auto run = runFlash (environment, arguments);
        EXPECT_EQ (run.exitCode, 5) << run.output() << run.errors;
        EXPECT_NE (run.errors.find ("is damaged: file \"sounds.bnk\" (Sound bank): Error decompressing block. Nothing "
                                    "was written."),
                   std::string::npos)
            << run.errors;
        if (json)
        {
            // Exactly one error and one exit event are wanted. A caller that waits for exit must
            // get it on this way out too, with the same code as the process.
            ASSERT_EQ (run.events ("error").size(), 1u) << run.output();
            EXPECT_TRUE (run.events ("error")[0]["text"].toString().contains ("Error decompressing block"));
            ASSERT_EQ (run.events ("exit").size(), 1u) << run.output();
            EXPECT_EQ ((int) run.events ("exit")[0]["code"], 5);
        }
        // Not even the device search asked the device anything.
        EXPECT_EQ (transcript (emulator, 1), std::vector<std::string>());
        // The empty transcript shows that the device was not asked anything, and the empty memory
        // that it holds no data. The two are recorded apart, so one does not stand in for the
        // other.
        EXPECT_TRUE (memory (emulator, 1, 0).empty());
        EXPECT_EQ (emulator.quit(), 0);
    }
}

// One changed bit in a file of an archive with checksums: the device is not
// told of an update, and the run ends with 5 naming the file.
TEST_F (LinuxFlash, AFileThatDiffersFromItsChecksumWritesNothingAndExitsWith5)
{
    // The file is stored and not compressed. A changed bit in compressed data could already fail
    // in the unpacking, whereas here the checksum is what has to notice it.
    ArchiveBuilder builder (0x210);
    builder.add (ArchiveEntrySpec::storedFile ("firmware.bin", ArchiveBytes::compressibleBytes (3000, 1))
                     .withTarget (0x0001, 0));
    auto bytes = builder.withChecksums().build();
    // The first field of the entry, doubled, is where the file's content starts in the archive.
    // Adding 1000 lands inside its 3000 bytes, and XOR with 0x20 flips a single bit. The checksums
    // were made by build() before this, so they still describe the unchanged content.
    bytes[2 * ArchiveBytes::getU32 (bytes, builder.entryPosition (0)) + 1000] ^= 0x20;
    const auto file = work->getFolder().getChildFile ("flipped.vz");
    // If the archive could not be written, the tool would also end with 5, for a missing file. The
    // ASSERT keeps that from being mistaken for a checksum error.
    ASSERT_TRUE (file.replaceWithData (bytes.data(), bytes.size()));

    Emulator emulator ({ VIREO_DEVICES_DIR "/sample-device.json" });
    const auto run = runFlash (emulator.readEnvironment(), { "--no-restart", file.getFullPathName().toStdString() });
    EXPECT_EQ (run.exitCode, 5) << run.output() << run.errors;
    // No text in brackets follows the file name here, unlike in the test above, because this entry
    // was given no comment.
    EXPECT_NE (run.errors.find ("is damaged: file \"firmware.bin\": Content does not match its checksum. Nothing was "
                                "written."),
               std::string::npos)
        << run.errors;
    EXPECT_EQ (transcript (emulator, 1), std::vector<std::string>());
    EXPECT_TRUE (memory (emulator, 1, 0).empty());
    EXPECT_EQ (emulator.quit(), 0);
}

//==============================================================================
// A device that does not answer

TEST_F (LinuxFlash, ADeviceThatDoesNotAnswerIsToldOfAndTheOneBesideItIsListedAndUpdated)
{
    Emulator emulator ({ VIREO_DEVICES_DIR "/sample-device.json", VIREO_DEVICES_DIR "/fault-stops-answering.json" });
    const auto environment = emulator.readEnvironment();

    // The silent device costs the search its discovery time-out (1 s), not a
    // hang: the bound only tells a hang from a search that ended.
    const auto started = std::chrono::steady_clock::now();
    const auto plain = runFlash (environment, { "--list" });
    EXPECT_LT (std::chrono::steady_clock::now() - started, std::chrono::seconds (10));
    // One device that answers is enough for status 0. The silent one is reported beside the list
    // and does not turn it into a failure; when no device answers at all the status is 3.
    EXPECT_EQ (plain.exitCode, 0) << plain.output() << plain.errors;
    ASSERT_EQ (plain.lines.size(), 1u) << plain.output();
    EXPECT_NE (plain.lines[0].find ("Vireo Sample Device  (serial VS-000123)"), std::string::npos) << plain.lines[0];
    // The whole of stderr is compared, so any further message fails the test. The list on stdout
    // stays free of the notice, and a program reading it gets nothing but devices.
    EXPECT_EQ (plain.errors, "vireo-flash: 1 compatible device did not answer; unplug it and plug it in again\n");

    const auto json = runFlash (environment, { "--list", "--json" });
    EXPECT_EQ (json.exitCode, 0) << json.output() << json.errors;
    ASSERT_EQ (json.events ("device").size(), 1u) << json.output();
    EXPECT_EQ (json.events ("device")[0]["serial"].toString(), "VS-000123");
    ASSERT_EQ (json.events ("not-answering").size(), 1u) << json.output();
    EXPECT_EQ ((int) json.events ("not-answering")[0]["count"], 1);
    ASSERT_EQ (json.events ("exit").size(), 1u) << json.output();
    // The two numbers are kept apart: devices counts those that answered. Of the two attached
    // ones, each count gets 1, and the silent device must not be added to both.
    EXPECT_EQ ((int) json.events ("exit")[0]["notAnswering"], 1);
    EXPECT_EQ ((int) json.events ("exit")[0]["devices"], 1);

    // The healthy device is updated as if it were alone, and the other is told of.
    const auto update = runFlash (environment, { "--device", "VS-000123", "--json", "--no-restart",
                                                 archive->getFullPathName().toStdString() });
    EXPECT_EQ (update.exitCode, 0) << update.output() << update.errors;
    EXPECT_EQ (update.events ("not-answering").size(), 1u) << update.output();
    EXPECT_EQ (update.events ("done")[0]["outcome"].toString(), "verified");
    expectSampleWritten (emulator, 1);
    // The search may have sent the silent device a request, so its transcript need not be empty.
    // ProgramBegin is what must be missing.
    EXPECT_EQ (count (transcript (emulator, 2), "1001"), 0) << "nothing was begun on the silent device";
    EXPECT_EQ (emulator.quit(), 0);
}

TEST_F (LinuxFlash, BesideADeviceThatDoesNotAnswerNothingIsWrittenUntilAChoiceSaysWhich)
{
    // A silent device makes the choice unclear: two are attached and one answers, but the one
    // meant may be the other. The cases check that the tool does not settle this by itself, and
    // that a choice or --all does.
    struct Case
    {
        const char* what;
        std::vector<std::string> choice; // "SILENT" stands for the silent device's place
        int exitCode;
        std::vector<std::string> says; // on stderr
    };
    // The expected messages are split where the device's address stands, as that is not known in
    // advance. The pieces are searched one by one, so their order is not checked. In the last two
    // cases the update goes ahead and the notice about the silent device must still appear.
    const Case cases[] = {
        { "no choice",
          {},
          3,
          { "vireo-flash: 2 compatible devices are attached and one of them does not answer, so which one to "
            "update is not known; choose it with --device, or update every one that answers with --all:\n"
            "  Vireo Sample Device (001:",
            ", serial VS-000123)\n  Fault: Stops Answering (002:", "): does not answer\n" } },
        { "the silent one chosen",
          { "--device", "SILENT" },
          3,
          { "vireo-flash: Fault: Stops Answering (002:", ") does not answer; nothing was written\n" } },
        { "the one that answers chosen", { "--device", "VS-000123" }, 0, { "did not answer" } },
        { "every one that answers", { "--all" }, 0, { "did not answer" } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        Emulator emulator ({ VIREO_DEVICES_DIR "/sample-device.json",
                             VIREO_DEVICES_DIR "/fault-stops-answering.json" });
        const auto environment = emulator.readEnvironment();
        ASSERT_EQ (emulator.deviceLines.size(), 2u);
        const auto& line = emulator.deviceLines[1];
        const auto path = line.substr (line.rfind ("/dev/bus/usb/") + 13);
        // The table is const, so the placeholder is replaced in a copy. It stands last in its
        // list, which is why back() is tested, and the archive path may be appended only after
        // this.
        auto arguments = c.choice;
        if (! arguments.empty() && arguments.back() == "SILENT")
            arguments.back() = path.substr (0, 3) + ":" + path.substr (4);
        arguments.insert (arguments.end(), { "--no-restart", archive->getFullPathName().toStdString() });

        const auto run = runFlash (environment, arguments);
        EXPECT_EQ (run.exitCode, c.exitCode) << run.output() << run.errors;
        for (const auto& text : c.says)
            EXPECT_NE (run.errors.find (text), std::string::npos) << text << "\n" << run.errors;
        if (c.exitCode == 0)
            expectSampleWritten (emulator, 1);
        else
            expectNothingWritten (emulator, 1);
        // UpdateStart must have been sent exactly when the run succeeds. This catches an update
        // that was opened on the healthy device and then given up before any data, which the
        // memory check alone could miss.
        EXPECT_EQ (count (transcript (emulator, 1), "1007 0002") > 0, c.exitCode == 0) << "UpdateStart";
        EXPECT_EQ (emulator.quit(), 0);
    }
}

TEST_F (LinuxFlash, WhenNoDeviceAnswersTheListSaysSoAndExitsWith3)
{
    Emulator emulator ({ VIREO_DEVICES_DIR "/fault-stops-answering.json" });
    const auto environment = emulator.readEnvironment();
    const auto run = runFlash (environment, { "--list" });
    EXPECT_EQ (run.exitCode, 3) << run.output() << run.errors;
    // stdout stays empty, so a script that counts the lines gets 0. Both messages below go to
    // stderr: first what did not answer, then why the status is 3.
    EXPECT_TRUE (run.lines.empty()) << run.output();
    EXPECT_EQ (run.errors,
               "vireo-flash: 1 compatible device did not answer; unplug it and plug it in again\n"
               "vireo-flash: no compatible device answered\n");
    EXPECT_EQ (emulator.quit(), 0);
}

//==============================================================================
// The JSON form

TEST_F (LinuxFlash, EveryJsonLineIsStrictJsonWhateverTheDeviceAndTheArchiveSay)
{
    // Control characters of every kind in the device's texts and in a file's
    // comment: C0 (bell, escape, tab, line feed), DEL and C1 (the 8-bit CSI).
    const std::string product = "Vireo\a Sample\x1b[2J\x01\x7f\x9b";
    const std::string manufacturer = "Vireo\tInstruments\n";
    // A hex escape in a C++ string runs on for as long as hex digits follow. The hyphen ends \x02
    // here; without it the digits of the serial number would become part of the escape.
    const std::string serial = "VS\x02-000123";
    const std::string comment = "Main\afirmware\x1b]0;title\x07\x9b\x85";
    Emulator emulator ({ sampleWithTexts (
        "control-texts", { { "product", product }, { "manufacturer", manufacturer }, { "serial", serial } }) });
    const auto environment = emulator.readEnvironment();
    ArchiveBuilder builder (0x210);
    builder.add (ArchiveEntrySpec::storedFile ("firmware.bin", ArchiveBytes::compressibleBytes (8192, 3))
                     .withTarget (0x0001, 0)
                     .withComment (comment));
    const auto file = writeArchive ("control-texts", builder);

    const auto run = runFlash (environment, { "--json", "--no-restart", file });
    EXPECT_EQ (run.exitCode, 0) << run.output() << run.errors;
    // The helper returns a description of the first problem, and an empty text when there is none,
    // so a failure prints what is wrong with the output.
    EXPECT_EQ (strictJsonComplaint (run.lines), "");

    // The texts arrive as they are, escaped.
    ASSERT_EQ (run.events ("device").size(), 1u) << run.output();
    EXPECT_EQ (run.events ("device")[0]["label"].toString(), latin1 (product));
    EXPECT_EQ (run.events ("device")[0]["serial"].toString(), latin1 (serial));
    ASSERT_EQ (run.events ("file").size(), 1u) << run.output();
    EXPECT_EQ (run.events ("file")[0]["label"].toString(), latin1 (comment));
    // Escaped as JSON has it: the bell as \u0007, never as \a.
    EXPECT_NE (run.output().find ("Vireo\\u0007 Sample\\u001B[2J\\u0001\\u007F\\u009B"), std::string::npos)
        << run.output();
    // This looks for a backslash followed by the letter a, which C++ knows and JSON does not. The
    // raw output is searched because a tolerant parser might accept it.
    EXPECT_EQ (run.output().find ("\\a"), std::string::npos) << run.output();
    EXPECT_EQ (emulator.quit(), 0);
}

TEST_F (LinuxFlash, TheJsonEventsStartWithTheirFormatAndEndWithTheExitOnEveryWayOut)
{
    const auto garbage = work->getFolder().getChildFile ("garbage.vz");
    garbage.replaceWithText ("not an update archive");
    // There is no column for expected messages here: the cases differ in how the run ends, and the
    // checks on the first and last line are the same for all of them.
    struct Case
    {
        const char* what;
        std::string device;
        std::vector<std::string> arguments;
        int exitCode;
    };
    const Case cases[] = {
        { "verified",
          VIREO_DEVICES_DIR "/sample-device.json",
          { "--no-restart", archive->getFullPathName().toStdString() },
          0 },
        { "wrong use", VIREO_DEVICES_DIR "/sample-device.json", { "--fast" }, 2 },
        { "wrong use after --json", VIREO_DEVICES_DIR "/sample-device.json", { "--restart", "--no-restart" }, 2 },
        { "no device", VIREO_DEVICES_DIR "/not-rpc-interface.json", { archive->getFullPathName().toStdString() }, 3 },
        { "no device matches",
          VIREO_DEVICES_DIR "/sample-device.json",
          { "--device", "VS-999999", archive->getFullPathName().toStdString() },
          3 },
        { "does not fit", VIREO_DEVICES_DIR "/slow-device.json", { archive->getFullPathName().toStdString() }, 4 },
        { "damaged archive", VIREO_DEVICES_DIR "/sample-device.json", { garbage.getFullPathName().toStdString() }, 5 },
        { "no archive", VIREO_DEVICES_DIR "/sample-device.json", { "/nonexistent/update.vz" }, 5 },
        { "list", VIREO_DEVICES_DIR "/sample-device.json", { "--list" }, 0 },
        { "list, no device", VIREO_DEVICES_DIR "/not-rpc-interface.json", { "--list" }, 3 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        Emulator emulator ({ c.device });
        const auto environment = emulator.readEnvironment();
        auto arguments = c.arguments;
        // With --json in front, even the complaint about a wrong option behind it must come as
        // events, and the start event must come before it.
        arguments.insert (arguments.begin(), "--json");
        const auto run = runFlash (environment, arguments);
        EXPECT_EQ (run.exitCode, c.exitCode) << run.output() << run.errors;
        EXPECT_EQ (strictJsonComplaint (run.lines), "");
        // The start and exit events have to be two lines. The ASSERT also makes front() and back()
        // below valid, which they are not on an empty list.
        ASSERT_GE (run.lines.size(), 2u) << run.output();

        const auto first = juce::JSON::parse (juce::String (run.lines.front()));
        EXPECT_EQ (first["event"].toString(), "start") << run.lines.front();
        EXPECT_EQ (first["format"], juce::var (1)) << run.lines.front();
        // The expected version is read from the release file while the test runs, so it needs no
        // change for a new release. trim removes the line break at the end of that file.
        EXPECT_EQ (first["version"].toString(), juce::File (VIREO_VERSION_FILE).loadFileAsString().trim());

        const auto last = juce::JSON::parse (juce::String (run.lines.back()));
        EXPECT_EQ (last["event"].toString(), "exit") << run.lines.back();
        // The event must carry the same code that the process ends with, so a caller may use
        // either. Together with the count below this shows that exit comes once and that nothing
        // follows it.
        EXPECT_EQ (last["code"], juce::var (c.exitCode)) << run.lines.back();
        EXPECT_EQ (run.events ("exit").size(), 1u) << run.output();
        EXPECT_EQ (emulator.quit(), 0);
    }
}

//==============================================================================
// The command line

TEST_F (LinuxFlash, EachCommandNamedAsAWordDoesWhatItsOptionDoes)
{
    const auto file = archive->getFullPathName().toStdString();
    struct Case
    {
        std::vector<std::string> word, option; // one command, named both ways
        bool written;                          // the sample lands on the device
    };
    // The third case also moves the device option: it stands before the command word in one form
    // and after --check in the other, and joins its value with an equals sign in one and a space
    // in the other. None of this may change what happens.
    const Case cases[] = {
        { { "list" }, { "--list" }, false },
        { { "check", file }, { "--check", file }, false },
        { { "--device=VS-000123", "check", file }, { "--check", "--device", "VS-000123", file }, false },
        { { "update", "--no-restart", file }, { "--no-restart", file }, true },
        // Stopped once its device's result is told.
        { { "--no-restart", "loop", file }, { "--no-restart", "--loop", file }, true },
    };
    for (const auto& c : cases)
    {
        // Where an option comes first, the command is the second word. The trace then shows
        // "check" or "loop" and not the option.
        SCOPED_TRACE (c.word[0] == "--device=VS-000123" || c.word[0] == "--no-restart" ? c.word[1] : c.word[0]);
        // The exit status and the events (but the progress and the device's
        // busy states, whose number depends on the time taken) of each form.
        std::vector<std::pair<int, std::vector<juce::String>>> forms;
        // The order matters for the comparison at the end: forms[0] comes from the word and
        // forms[1] from the option. Pointers are used so that the argument lists are not copied
        // into the loop's list.
        for (const auto* arguments : { &c.word, &c.option })
        {
            // Each form starts with an untouched device. Otherwise the second form could pass the
            // check of the written sample on what the first had left there.
            Emulator emulator ({ VIREO_DEVICES_DIR "/sample-device.json" });
            auto withJson = *arguments;
            withJson.insert (withJson.begin(), "--json");
            // A loop goes on waiting for the next device, so it is interrupted when the result
            // event appears, and it must then end with 0. A command that prints no such event gets
            // no signal and ends by itself.
            const auto run = runFlash (emulator.readEnvironment(), withJson, [] (const std::string& line, pid_t pid) {
                if (line.find ("\"event\": \"result\"") != std::string::npos)
                    kill (pid, SIGINT);
            });
            std::vector<juce::String> events;
            for (const auto& line : run.lines)
            {
                const auto name = juce::JSON::parse (juce::String (line))["event"].toString();
                if (name != "progress" && name != "state")
                    events.push_back (name);
            }
            EXPECT_EQ (run.exitCode, 0) << run.output() << run.errors;
            forms.push_back ({ run.exitCode, events });
            if (c.written)
                expectSampleWritten (emulator, 1);
            else
                EXPECT_EQ (count (transcript (emulator, 1), "1001"), 0) << "no ProgramBegin";
            EXPECT_EQ (emulator.quit(), 0);
        }
        // The status and the names of the events in their order are compared, not what the events
        // contain. Contents such as device places need not agree between two emulators.
        EXPECT_EQ (forms[0], forms[1]);
    }
}

TEST_F (LinuxFlash, ValuesFollowTheirOptionOrAnEqualsSignAndTwoDashesEndTheOptions)
{
    const auto file = archive->getFullPathName().toStdString();
    // A relative archive name is reported with its full path, which starts in the directory the
    // tool runs in. The expected messages are therefore put together from the test's own
    // directory.
    const auto here = juce::File::getCurrentWorkingDirectory().getFullPathName().toStdString();
    struct Case
    {
        std::vector<std::string> arguments;
        int exitCode;
        std::string says; // on stderr; on stdout for 0
        // This separates complaints made before the device search from those made after it. A
        // missing archive must be noticed without asking the device anything, while "no compatible
        // device matches" can be said only after asking.
        bool asked;       // the device heard of it (discovery)
    };
    // The first two cases give one option in its two notations and must end alike. "--device=" has
    // an empty value, which is wrong use and not a search for an empty name. "check --help" shows
    // that help wins over a missing archive.
    const Case cases[] = {
        { { "check", "--device=VS-999999", file }, 3, "no compatible device matches VS-999999", true },
        { { "check", "--device", "VS-999999", file }, 3, "no compatible device matches VS-999999", true },
        { { "--device=", file }, 2, "--device needs a device", false },
        { { "--all=no", file }, 2, "--all takes no value", false },
        // After "--" an archive may be named like an option or a command.
        { { "--", "--list" }, 5, "no such file: " + here + "/--list", false },
        { { "check", "--", "-x.vz" }, 5, "no such file: " + here + "/-x.vz", false },
        { { "--", "list" }, 5, "no such file: " + here + "/list", false },
        { { "check", file, "--", "-x.vz" }, 2, "only one ARCHIVE may be given", false },
        // A command refuses what it does not take, whichever way it is named.
        { { "list", file }, 2, "list takes no ARCHIVE, --all, --device, --check, --loop, --wait or --log", false },
        { { "check", "--loop", file }, 2, "check and --loop exclude each other", false },
        { { "update", "--check", file }, 2, "--check and update exclude each other", false },
        { { "loop", "--restart", file }, 2, "loop leaves every device running", false },
        { { "check", "--help" }, 0, "usage: vireo-flash ", false },
    };
    for (const auto& c : cases)
    {
        // The trace shows the command line as it was typed, with the long path of the sample
        // replaced by ARCHIVE to keep it readable.
        std::string what;
        for (const auto& argument : c.arguments)
            what += argument == file ? " ARCHIVE" : " " + argument;
        SCOPED_TRACE (what);
        Emulator emulator ({ VIREO_DEVICES_DIR "/sample-device.json" });
        const auto run = runFlash (emulator.readEnvironment(), c.arguments);
        EXPECT_EQ (run.exitCode, c.exitCode) << run.output() << run.errors;
        if (c.exitCode == 0)
        {
            // The usage text has to start the output, and stderr must stay empty, because asking
            // for help is not an error.
            EXPECT_EQ (run.output().rfind (c.says, 0), 0u) << run.output();
            EXPECT_EQ (run.errors, "");
        }
        else
        {
            // The message must be the first thing on stderr, not merely appear somewhere in it, so
            // no other complaint may come before it.
            EXPECT_EQ (run.errors.rfind ("vireo-flash: " + c.says, 0), 0u) << run.errors;
        }
        // The pointer to --help belongs to wrong use alone. The cases that end with 3 or 5 had a
        // valid command line, and the hint is not asked for there.
        if (c.exitCode == 2)
        {
            EXPECT_NE (run.errors.find ("(vireo-flash --help shows how to use it)"), std::string::npos) << run.errors;
        }
        // The transcript is empty exactly when the device was not to be asked. Where it was asked,
        // the next line makes sure that this did not lead to a write.
        EXPECT_EQ (transcript (emulator, 1).empty(), ! c.asked);
        EXPECT_EQ (count (transcript (emulator, 1), "1001"), 0) << "no ProgramBegin";
        EXPECT_EQ (emulator.quit(), 0);
    }
}

//==============================================================================
// In its own words

TEST_F (LinuxFlash, VersionPrintsTheReleaseItWasBuiltFrom)
{
    // No emulator is started and the environment is empty: the version has to be printed without
    // any device being attached.
    const auto run = runFlash ({}, { "--version" });
    EXPECT_EQ (run.exitCode, 0) << run.errors;
    ASSERT_EQ (run.lines.size(), 1u) << run.output();
    EXPECT_EQ (run.lines[0], "vireo-flash " + juce::File (VIREO_VERSION_FILE).loadFileAsString().trim().toStdString());
}

TEST_F (LinuxFlash, ADeviceThatStopsAnsweringGetsAdviceForTheCommandLine)
{
    // The first data request is never answered: the transfer time-out ends it.
    Emulator emulator ({ sampleVariant ("silent-block", [] (auto& d) {
        setObject (d, "faults", { { "silent", "ProgramBlock" } });
    }) });
    const auto environment = emulator.readEnvironment();
    const auto run = runFlash (environment, { "--no-restart", archive->getFullPathName().toStdString() });
    // A device that falls silent during the transfer gives 1, a failed update. Status 3 is for a
    // device that could not be found or did not answer before the update began.
    EXPECT_EQ (run.exitCode, 1) << run.output() << run.errors;
    const auto text = run.output();
    EXPECT_NE (text.find ("FAILED: Main firmware 2.4: the device stopped answering. Check the cable, plug the device "
                          "in again and run vireo-flash again.\n"),
               std::string::npos)
        << text;
    // There is nothing to refresh on a command line, so the advice must not use that word. The
    // text expected above tells the user to run the command again instead.
    EXPECT_EQ (text.find ("Refresh"), std::string::npos) << text;
    EXPECT_EQ (emulator.quit(), 0);
}

TEST_F (LinuxFlash, WhatTheDeviceSaysWhileClosingAFileFollowsThatFilesResult)
{
    Emulator emulator ({ sampleVariant ("closing-text", [] (auto& d) {
        // This gives the description a states object for FileEnd to be put into. getDynamicObject
        // returns null for a value that holds no object, so the call at the end of this lambda
        // depends on it.
        setObject (d, "states", {});
        // The object is reference-counted and is handed over to the juce::var made from it below,
        // which deletes it with its last reference. It must not be deleted here.
        auto* fileEnd = new juce::DynamicObject();
        fileEnd->setProperty ("polls", 1);
        fileEnd->setProperty ("waitMs", 20);
        fileEnd->setProperty ("text", "Closing file...");
        d.getProperty ("states").getDynamicObject()->setProperty ("FileEnd", juce::var (fileEnd));
    }) });
    const auto environment = emulator.readEnvironment();
    const auto run = runFlash (environment, { "--no-restart", archive->getFullPathName().toStdString() });
    EXPECT_EQ (run.exitCode, 0) << run.output() << run.errors;

    // Every file: its result, then what the device said while closing it.
    int closings = 0;
    // The line before each closing text must be a file's result. If the tool printed the device's
    // text as soon as it came, it could stand between a file's steps and its result.
    for (size_t i = 0; i < run.lines.size(); ++i)
        if (run.lines[i] == "Closing file...")
        {
            ++closings;
            // i is unsigned, so i - 1 would wrap round to a huge index if the closing text were
            // the very first line. The ASSERT stops the test before that.
            ASSERT_GT (i, 0u);
            EXPECT_NE (run.lines[i - 1].find (": OK, "), std::string::npos) << run.output();
        }
    // The loop above checks nothing when the text never appears. Seven closings, one for each
    // sample file, show that it did its work.
    EXPECT_EQ (closings, 7) << run.output();
    EXPECT_EQ (emulator.quit(), 0);
}

//==============================================================================
// On a terminal

namespace
{
// The first control character in output that is not a line break, a carriage
// return or one of the progress lines' own cursor moves (ESC [ n A, ESC [ J,
// ESC [ K); DEL and the C1 controls (UTF-8 C2 80 to C2 9F) count. Empty when
// there is none.
std::string firstControlCharacter (const std::string& bytes)
{
    for (size_t i = 0; i < bytes.size(); ++i)
    {
        // char may be signed, and a byte such as 9B would then be negative and pass for less than
        // 0x20. The same cast is needed for isdigit, which is undefined for negative values other
        // than EOF.
        const auto c = (unsigned char) bytes[i];
        // The context starts up to 20 bytes before the place and is at most 40 bytes long. For i =
        // 50 it starts at 30, for i = 5 at 0, and substr shortens it at the end of the text.
        const auto where = " at " + std::to_string (i) + ": ..." + bytes.substr (i >= 20 ? i - 20 : 0, 40);
        if (c == 0x1b)
        {
            // After the digits are skipped, end stands on the letter that closes the sequence. For
            // ESC [ 3 A it is i + 3, for ESC [ K it is i + 2. If no bracket follows, it stays at i
            // + 1.
            size_t end = i + 1;
            if (end < bytes.size() && bytes[end] == '[')
                for (++end; end < bytes.size() && std::isdigit ((unsigned char) bytes[end]);)
                    ++end;
            // end is compared with the size first, so an ESC at the very end is reported and
            // nothing is read past it. A cursor move needs its number: ESC [ 3 A has end at i + 3
            // and is accepted, while ESC [ A has it at i + 2 and is not.
            if (end < bytes.size() && bytes[i + 1] == '['
                && (bytes[end] == 'J' || bytes[end] == 'K' || (bytes[end] == 'A' && end > i + 2)))
            {
                // i is put on the closing letter, and the loop's own increment then moves on to
                // the byte after it.
                i = end;
                continue;
            }
            return "ESC" + where;
        }
        if ((c < 0x20 && c != '\n' && c != '\r') || c == 0x7f)
            return "byte " + std::to_string (c) + where;
        // In UTF-8 the characters U+0080 to U+009F are C2 followed by the same number, so U+009B
        // is C2 9B. From C2 A0 on they are printable and pass. The check for a following byte
        // keeps the read inside the text.
        if (c == 0xc2 && i + 1 < bytes.size() && (unsigned char) bytes[i + 1] >= 0x80
            && (unsigned char) bytes[i + 1] <= 0x9f)
            return "C1 control" + where;
    }
    return {};
}
} // namespace

TEST_F (LinuxFlash, OnATerminalTheStopNoticeStaysAboveTheProgressLine)
{
    // Finalize keeps the device busy long enough to be interrupted in it.
    Emulator emulator ({ sampleVariant ("slow-finalize", [] (auto& d) {
        setObject (d, "finalize", { { "polls", 50 }, { "waitMs", 100 } });
    }) });
    const auto environment = emulator.readEnvironment();
    // This becomes true once the key has really been written. If write fails it stays false, and
    // the next output that matches tries again.
    bool typed = false;
    const auto run = runFlashOnTerminal (environment,
                                         { "--yes", "--no-restart", archive->getFullPathName().toStdString() }, 100,
                                         [&] (const std::string& bytes, int terminal) {
                                             // The byte 03 is typed into the terminal and not sent
                                             // as a signal. It is the terminal that turns it into
                                             // SIGINT for the program, so this takes the way of a
                                             // real Ctrl-C, unlike the kill calls in the tests
                                             // above.
                                             if (! typed && bytes.find ("% completing") != std::string::npos)
                                                 typed = write (terminal, "\x03", 1) == 1; // Ctrl-C
                                         });
    ASSERT_TRUE (typed);
    EXPECT_EQ (run.exitCode, 6) << run.bytes;
    // The raw bytes contain every redraw of the progress line. Screen works out what is left to
    // see in the end, so it has to be given the same width as the terminal the program ran on.
    const Screen screen (run.bytes, 100);
    // The notice is 93 characters long, so it fits one row of the 100 columns used here. On 80
    // columns it would be broken over two rows.
    EXPECT_EQ (screen.count ("vireo-flash: interrupted, stopping after the request under way (Ctrl-C again to quit at "
                             "once)"),
               1)
        << screen.text();
    EXPECT_EQ (screen.count ("Main firmware 2.4: cancelled"), 1) << screen.text();
    EXPECT_EQ (screen.count ("% completing"), 0) << "the progress line gave way to the result\n" << screen.text();
    EXPECT_EQ (emulator.quit(), 0);
}

TEST_F (LinuxFlash, OnATerminalEveryProgressLineFitsTheWidthAndNoneIsLeftBehind)
{
    // Two devices at once on 80 columns: each progress line starts with the
    // device's place, which makes a full one longer than the terminal is wide.
    Emulator emulator ({ sampleVariant ("first", [] (auto& d) { setSerial (d, "VS-000501"); }),
                         sampleVariant ("second", [] (auto& d) { setSerial (d, "VS-000502"); }) });
    const auto environment = emulator.readEnvironment();
    const auto run = runFlashOnTerminal (environment,
                                         { "--all", "--yes", "--no-restart", archive->getFullPathName().toStdString() },
                                         80);
    EXPECT_EQ (run.exitCode, 0) << run.bytes;
    const Screen screen (run.bytes, 80);
    // A line that runs over the edge takes up two rows. Moving the cursor up by the number of
    // lines would then stop too low, and parts of old progress lines would stay on the screen,
    // which is what the next check looks for.
    EXPECT_EQ (screen.wraps, 0) << screen.text();
    for (const char* step : { "% transferring", "% completing", "% verifying" })
        EXPECT_EQ (screen.count (step), 0) << step << " left behind\n" << screen.text();
    // Two devices with seven files each make 14 results, and all of them must still be on the
    // screen: clearing the progress lines must not take a result with it.
    EXPECT_EQ (screen.count (": OK, "), 14) << screen.text();
    EXPECT_EQ (screen.count ("2 of 2 devices updated"), 1) << screen.text();
    // This searches the raw bytes and not the final screen. Without it, the zero counts above
    // would also be reached by a tool that shows no progress at all.
    EXPECT_NE (run.bytes.find ("% transferring"), std::string::npos) << "progress was shown";
    EXPECT_EQ (emulator.quit(), 0);
}

TEST_F (LinuxFlash, DeviceAndArchiveTextsReachAPersonWithoutControlCharacters)
{
    const std::string product = "Vireo\a Sample\x1b[2J\x01\x7f\x9b";
    const std::string serial = "VS\x02-000123";
    // The comment also contains a line feed. It is harmless in JSON, where it is escaped, but in
    // plain output it would let an archive start a line of its own, so it has to be replaced like
    // the others.
    const std::string comment = "Main\afirmware\x1b]0;title\x07\x9b\x85\nnext";
    Emulator emulator ({ sampleWithTexts ("control-texts", { { "product", product }, { "serial", serial } }) });
    const auto environment = emulator.readEnvironment();
    ArchiveBuilder builder (0x210);
    builder.add (ArchiveEntrySpec::storedFile ("firmware.bin", ArchiveBytes::compressibleBytes (8192, 3))
                     .withTarget (0x0001, 0)
                     .withComment (comment));
    const auto file = writeArchive ("control-texts", builder);

    const auto terminal = runFlashOnTerminal (environment, { "--yes", "--no-restart", file }, 100);
    EXPECT_EQ (terminal.exitCode, 0) << terminal.bytes;
    EXPECT_EQ (firstControlCharacter (terminal.bytes), "");
    const Screen screen (terminal.bytes, 100);
    // One question mark stands for one control character, and printable characters stay. The bell
    // and the ESC give one each, "[2J" remains as plain text, and 01, 7F and 9B give the three at
    // the end.
    EXPECT_EQ (screen.count ("Updating Vireo? Sample?[2J??? (001:"), 1) << screen.text();
    EXPECT_EQ (screen.count ("serial VS?-000123)"), 1) << screen.text();
    // The four question marks before "next" are 07, 9B, 85 and the line feed. The texts before and
    // after it must stand on the same row.
    EXPECT_EQ (screen.count ("Main?firmware?]0;title????next: OK, 8192 bytes verified"), 1) << screen.text();

    // The same archive is written to the same device a second time, now through a pipe, because
    // the plain lines are put out in another way than those on a terminal and need the same
    // replacement.
    const auto piped = runFlash (environment, { "--no-restart", file });
    EXPECT_EQ (piped.exitCode, 0) << piped.output() << piped.errors;
    EXPECT_EQ (firstControlCharacter (piped.output()), "");
    EXPECT_EQ (firstControlCharacter (piped.errors), "");
    EXPECT_NE (piped.output().find ("Main?firmware?]0;title????next: transferring\n"), std::string::npos)
        << piped.output();
    EXPECT_EQ (emulator.quit(), 0);
}

TEST_F (LinuxFlash, OnATerminalTheQuestionComesAfterTheRangeCheckAndANoHasItsOwnStatus)
{
    struct Case
    {
        const char* what;
        const char* device;
        // Null means that the question must not be asked. The code below uses it both to choose
        // what to type and to decide how often the question may appear.
        const char* answer; // typed at the question; none when no question may come
        int exitCode;
    };
    // Refusing at the question has a status of its own, 8, so a script can tell it from a run that
    // was interrupted (6) and from an archive that does not fit (4).
    const Case cases[] = {
        { "no", VIREO_DEVICES_DIR "/sample-device.json", "n\n", 8 },
        { "yes", VIREO_DEVICES_DIR "/sample-device.json", "y\n", 0 },
        // The slow device has only a firmware and a sound bank range.
        { "an archive that does not fit", VIREO_DEVICES_DIR "/slow-device.json", nullptr, 4 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        Emulator emulator ({ c.device });
        const auto environment = emulator.readEnvironment();
        bool asked = false;
        const auto run = runFlashOnTerminal (environment, { "--no-restart", archive->getFullPathName().toStdString() },
                                             100, [&] (const std::string& bytes, int terminal) {
                                                 if (! asked && bytes.find ("Continue? [y/N] ") != std::string::npos)
                                                 {
                                                     // A question that should not come is answered no.
                                                     const char* typed = c.answer != nullptr ? c.answer : "n\n";
                                                     // Typing an answer even where none is expected lets
                                                     // the run end, so the count below can report the
                                                     // fault; otherwise the program would wait at the
                                                     // question. The flag is set from the result of
                                                     // write, so a failed write is tried again.
                                                     asked = write (terminal, typed, std::strlen (typed)) > 0;
                                                 }
                                             });
        EXPECT_EQ (run.exitCode, c.exitCode) << run.bytes;
        const Screen screen (run.bytes, 100);
        EXPECT_EQ (screen.count ("Continue? [y/N]"), c.answer != nullptr ? 1 : 0) << screen.text();
        const auto requests = transcript (emulator, 1);
        // The range check must have happened in all three cases, even where the answer was no.
        // That shows that it comes before the question. The number of requests depends on how long
        // the device is busy, so it is given as a minimum.
        EXPECT_GE (count (requests, "1007 0001"), 1) << "RangeCheck";
        if (c.exitCode == 0)
            expectSampleWritten (emulator, 1);
        else
        {
            // Both ways of not going ahead must leave the device without an opened update, and the
            // person must be told so exactly once.
            EXPECT_EQ (count (requests, "1007 0002"), 0) << "no UpdateStart";
            EXPECT_EQ (screen.count ("nothing was written"), 1) << screen.text();
        }
        if (c.answer == nullptr)
        {
            EXPECT_EQ (screen.count ("The archive does not fit Vireo Slow Device ("), 1) << screen.text();
            EXPECT_EQ (screen.count ("Write 7 files"), 0) << screen.text();
        }
        else
        {
            // The question names the device it was checked against.
            EXPECT_EQ (screen.count ("  Vireo Sample Device (001:"), 1) << screen.text();
        }
        EXPECT_EQ (emulator.quit(), 0);
    }
}

namespace
{
// The progress lines a terminal was given: each ends by erasing the rest of
// its row and a new line (which the terminal turns into "\r\n").
std::vector<std::string> progressLines (const std::string& bytes)
{
    std::vector<std::string> found;
    // This is the mark of a progress line: erase to the end of the row, then the new line as the
    // terminal passes it on. Ordinary output lines have no erase before their line break and are
    // not found.
    const std::string end = "\x1b[K\r\n";
    // The next search starts after the five bytes of the mark just found, so each line is taken
    // once.
    for (size_t at = bytes.find (end); at != std::string::npos; at = bytes.find (end, at + end.size()))
    {
        // The search runs backwards from the mark, so it finds the line break that ended the row
        // before. When there is none, the line starts with the first byte of the output.
        size_t start = bytes.rfind ('\n', at);
        start = start == std::string::npos ? 0 : start + 1;
        // A redraw may begin with cursor codes on the same row, which are not part of the text. In
        // ESC [ 1 A, ESC [ J, "Main 5%" the erase stands at 4 and is three bytes long, so the text
        // starts at 7. An erase from an earlier row lies before start and is ignored.
        const auto erased = bytes.rfind ("\x1b[J", at);
        if (erased != std::string::npos && erased + 3 > start)
            start = erased + 3;
        found.push_back (bytes.substr (start, at - start));
    }
    return found;
}
} // namespace

TEST_F (LinuxFlash, ADumbTerminalGetsPlainLinesAndANarrowOneKeepsTheNameAndThePercentage)
{
    // All four runs below use this one device. They look at what the tool prints, not at what the
    // device holds, so it does not matter that it was already written.
    Emulator emulator ({ VIREO_DEVICES_DIR "/sample-device.json" });
    const auto environment = emulator.readEnvironment();
    const auto arguments = std::vector<std::string> { "--yes", "--no-restart",
                                                      archive->getFullPathName().toStdString() };

    // TERM is added to a copy here and again in the loop. Added to the shared list, the values
    // would pile up from run to run.
    auto dumbEnvironment = environment;
    dumbEnvironment.push_back ("TERM=dumb");
    const auto dumb = runFlashOnTerminal (dumbEnvironment, arguments, 80);
    EXPECT_EQ (dumb.exitCode, 0) << dumb.bytes;
    EXPECT_EQ (dumb.bytes.find ('\x1b'), std::string::npos) << "no escape reaches a dumb terminal\n" << dumb.bytes;
    // The tool prints a plain line feed, and the terminal turns it into "\r\n". That carriage
    // return is therefore no sign of a redrawn line, which is why this test looks for ESC and not
    // for '\r'.
    EXPECT_NE (dumb.bytes.find ("Main firmware 2.4: transferring\r\n"), std::string::npos) << dumb.bytes;

    for (const int columns : { 20, 40, 80 })
    {
        SCOPED_TRACE (std::to_string (columns) + " columns");
        auto terminalEnvironment = environment;
        terminalEnvironment.push_back ("TERM=xterm");
        const auto run = runFlashOnTerminal (terminalEnvironment, arguments, columns);
        EXPECT_EQ (run.exitCode, 0) << run.bytes;
        const auto lines = progressLines (run.bytes);
        // Without any progress line the loop below would check nothing and pass.
        ASSERT_FALSE (lines.empty()) << run.bytes;
        for (const auto& line : lines)
        {
            // The length is counted in characters and not in bytes, as a character outside ASCII
            // takes several bytes in UTF-8 but one column. It must be less than the width: at most
            // 19 on 20 columns, so the last column stays free and the cursor does not wrap.
            EXPECT_LT ((int) juce::CharPointer_UTF8 (line.c_str()).length(), columns) << line;
            EXPECT_NE (line.find ("%"), std::string::npos) << line;
        }
        // The name's start and the percentage are there however narrow it is.
        const auto firmware = std::count_if (lines.begin(), lines.end(), [&] (const std::string& line) {
            // On 20 columns the name is cut to "Main firmwa...", which is 14 characters. Of the 19
            // that are allowed this leaves 5, just enough for a space and "100%". On 40 and 80
            // columns the name must be complete, which the space after 2.4 makes sure of.
            return line.rfind (columns == 20 ? "Main firmwa..." : "Main firmware 2.4 ", 0) == 0
                   && line.find ("100%") != std::string::npos;
        });
        // At least one line is asked for and not an exact number, since 100% may be drawn again,
        // for instance in another step of the same file.
        EXPECT_GE (firmware, 1) << run.bytes;
    }
    EXPECT_EQ (emulator.quit(), 0);
}
