// What stops vireo-flash, and what the device is left with: Ctrl-C, SIGTERM
// (timeout, kill) and SIGHUP (a closed terminal) each end the update after the
// request under way and close the open file on the device; a reader that goes
// away (`| head`) stops nothing. Each is delivered in a data phase, in
// finalize and in the busy polls of a state request, and every run is checked
// against the device's transcript and memory.

#include "FlashTestTools.h"

#include <chrono>
#include <csignal>
#include <thread>

namespace
{

// The archive of these tests: a stored file for the firmware range and a
// compressed one for the sound bank, small enough that a whole update takes
// about a second even with small blocks, large enough that its data phase
// lasts long after the first data request.
const int firstRange = 0;  // the sample device's Firmware
const int secondRange = 2; // its SoundBank

// Where the update is when the stop comes.
enum class Phase
{
    data,        // the first file's data requests (64-byte blocks: many transfers)
    finalize,    // the first file's finalize, which the device keeps busy
    updateStart, // UpdateStart's busy polls, before any file is opened
    fileEnd      // the first file's FileEnd, whose busy polls are waited out
};

const char* phaseName (Phase phase)
{
    switch (phase)
    {
        case Phase::data: return "data";
        case Phase::finalize: return "finalize";
        case Phase::updateStart: return "UpdateStart polls";
        case Phase::fileEnd: return "FileEnd polls";
    }
    return "?";
}

// True for the JSON line that shows the update in that phase: in the data phase
// once the first data request is done and more follow.
bool showsPhase (const std::string& line, Phase phase)
{
    switch (phase)
    {
        case Phase::data:
        {
            const auto event = juce::JSON::parse (juce::String (line));
            return event["step"].toString() == "transferring" && (int) event["percent"] > 0;
        }
        case Phase::finalize: return line.find ("\"step\": \"completing\"") != std::string::npos;
        case Phase::updateStart: return line.find ("\"state\": \"UpdateStart\"") != std::string::npos;
        case Phase::fileEnd: return line.find ("\"state\": \"FileEnd\"") != std::string::npos;
    }
    return false;
}

const char* signalName (int signal)
{
    return signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : signal == SIGHUP ? "SIGHUP" : "?";
}

// Waits until condition holds, asking every 10 ms, at most tries times.
bool waitUntil (const std::function<bool()>& condition, int tries = 1000)
{
    for (int i = 0; i < tries; ++i)
    {
        if (condition())
            return true;
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }
    return false;
}

// The failed checks of the running test so far.
int failuresSoFar()
{
    const auto* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    int failed = 0;
    for (int i = 0; i < result->total_part_count(); ++i)
        failed += result->GetTestPartResult (i).failed() ? 1 : 0;
    return failed;
}

long occurrences (const std::string& text, const std::string& part)
{
    long found = 0;
    for (auto at = text.find (part); at != std::string::npos; at = text.find (part, at + 1))
        ++found;
    return found;
}

class LinuxFlashStops : public LinuxFlash
{
protected:
    static void SetUpTestSuite()
    {
        LinuxFlash::SetUpTestSuite();
        first = new Bytes (ArchiveBytes::compressibleBytes (256 * 1024, 11));
        second = new Bytes (ArchiveBytes::compressibleBytes (64 * 1024, 12));
        ArchiveBuilder builder (0x210);
        builder.add (ArchiveEntrySpec::storedFile ("main.bin", *first).withTarget (0x0001, 0).withComment ("Main"));
        builder.add (ArchiveEntrySpec::compressedFile ("sounds.bnk", *second).withTarget (0x0010, 0x01000000));
        small = new std::string (writeArchive ("stops", builder));
    }

    static void TearDownTestSuite()
    {
        delete small;
        delete second;
        delete first;
        LinuxFlash::TearDownTestSuite();
    }

    // The sample device, slowed down where the phase is to be caught.
    std::string deviceFor (Phase phase)
    {
        return sampleVariant (juce::String ("stops-") + phaseName (phase), [phase] (juce::DynamicObject& d) {
            setObject (d, "states", {});
            auto state = [&d] (const char* name, int polls) {
                auto* busy = new juce::DynamicObject();
                busy->setProperty ("polls", polls);
                busy->setProperty ("waitMs", 100);
                d.getProperty ("states").getDynamicObject()->setProperty (name, juce::var (busy));
            };
            switch (phase)
            {
                case Phase::data:
                    d.getProperty ("programmer").getDynamicObject()->setProperty ("fragmentWords", 32);
                    break;
                case Phase::finalize: setObject (d, "finalize", { { "polls", 10 }, { "waitMs", 100 } }); break;
                case Phase::updateStart: state ("UpdateStart", 10); break;
                case Phase::fileEnd: state ("FileEnd", 5); break;
            }
        });
    }

    // What a range holds is what the file has, as far as it was written.
    void expectPartOf (Emulator& emulator, int range, const Bytes& content, bool whole)
    {
        const auto held = memory (emulator, 1, range);
        const auto compared = std::min (held.size(), content.size());
        EXPECT_TRUE (std::equal (held.begin(), held.begin() + (long) compared, content.begin())) << "range " << range;
        if (whole)
        {
            EXPECT_GE (held.size(), content.size()) << "range " << range;
        }
    }

    static Bytes* first;
    static Bytes* second;
    static std::string* small;
};

Bytes* LinuxFlashStops::first = nullptr;
Bytes* LinuxFlashStops::second = nullptr;
std::string* LinuxFlashStops::small = nullptr;

} // namespace

TEST_F (LinuxFlashStops, EachSignalClosesTheOpenFileAndAClosedPipeStopsNothing)
{
    const int closedPipe = 0;
    // One case: a stop in a phase. Each is checked to its end whatever another found.
    const auto check = [&] (Phase phase, int stop) {
        SCOPED_TRACE (std::string (stop == closedPipe ? "closed pipe" : signalName (stop)) + " in "
                      + phaseName (phase));
        Emulator emulator ({ deviceFor (phase) });
        const auto environment = emulator.readEnvironment();
        bool stopped = false;
        const auto run = runFlashWith (environment, { "--json", "--no-restart", *small },
                                       [&] (const std::string& line, pid_t pid) {
                                           if (stopped || ! showsPhase (line, phase))
                                               return Reading::goOn;
                                           stopped = true;
                                           if (stop == closedPipe)
                                               return Reading::closePipe;
                                           kill (pid, stop);
                                           return Reading::goOn;
                                       });
        ASSERT_TRUE (stopped) << run.output() << run.errors;
        const auto requests = transcript (emulator, 1);
        ASSERT_FALSE (requests.empty());
        // Every file the device was told of was closed again ("FFFF": the
        // first request of a state, not one of its polls).
        EXPECT_EQ (count (requests, "1007 0003 FFFF"), count (requests, "1007 0004 FFFF")) << "FileStart, FileEnd";

        if (stop == closedPipe)
        {
            // Nobody reads any more, and the update goes on to its end.
            EXPECT_EQ (run.exitCode, 0) << run.output() << run.errors;
            EXPECT_EQ (count (requests, "1007 0004 FFFF"), 2);
            EXPECT_EQ (count (requests, "1007 0005 FFFF"), 1) << "UpdateEnd";
            expectPartOf (emulator, firstRange, *first, true);
            expectPartOf (emulator, secondRange, *second, true);
            EXPECT_EQ (run.errors, "");
            EXPECT_EQ (emulator.quit(), 0);
            return;
        }

        EXPECT_EQ (run.exitCode, 6) << run.output() << run.errors;
        EXPECT_EQ (occurrences (run.errors, "stopping after the request under way"), 1) << run.errors;
        ASSERT_EQ (run.events ("stopping").size(), 1u) << run.output();
        EXPECT_EQ (run.events ("stopping")[0]["signal"].toString(), signalName (stop));
        ASSERT_EQ (run.events ("done").size(), 1u) << run.output();
        EXPECT_EQ (run.events ("done")[0]["outcome"].toString(), "cancelled");
        ASSERT_EQ (run.events ("exit").size(), 1u) << run.output();
        EXPECT_EQ ((int) run.events ("exit")[0]["code"], 6);
        EXPECT_EQ (count (requests, "1007 0005"), 0) << "no UpdateEnd";
        EXPECT_EQ (count (requests, "1007 0003 FFFF"), phase == Phase::updateStart ? 0 : 1) << "FileStart";

        switch (phase)
        {
            case Phase::data:
                // The data request under way was finished, then the file closed.
                EXPECT_EQ (count (requests, "1002"), 0) << "no ProgramEnd: stopped among the data requests";
                EXPECT_EQ (requests.back().rfind ("1007 0004", 0), 0u) << requests.back();
                expectPartOf (emulator, firstRange, *first, false);
                EXPECT_FALSE (memory (emulator, 1, firstRange).empty());
                EXPECT_LT (memory (emulator, 1, firstRange).size(), first->size()) << "the file was cut short";
                break;
            case Phase::finalize:
                EXPECT_LT (count (requests, "1005"), 11) << "finalize was not polled to its end";
                EXPECT_EQ (count (requests, "1006"), 0) << "no verify";
                EXPECT_EQ (requests.back().rfind ("1007 0004", 0), 0u) << requests.back();
                expectPartOf (emulator, firstRange, *first, true);
                break;
            case Phase::updateStart:
                EXPECT_LT (count (requests, "1007 0002"), 11) << "UpdateStart was not polled to its end";
                EXPECT_EQ (requests.back().rfind ("1007 0002", 0), 0u) << requests.back();
                EXPECT_EQ (count (requests, "1001"), 0) << "nothing written";
                EXPECT_TRUE (memory (emulator, 1, firstRange).empty());
                // A stop during the device's busy replies is told as the stop it
                // was, not as the busy status the device last sent.
                EXPECT_EQ (run.events ("done")[0]["text"].toString(), "Cancelled: Programming was cancelled.");
                break;
            case Phase::fileEnd:
                // The file was verified; closing it is waited out to its end.
                EXPECT_EQ (count (requests, "1007 0004"), 6) << "FileEnd and its 5 polls";
                EXPECT_EQ (requests.back().rfind ("1007 0004", 0), 0u) << requests.back();
                expectPartOf (emulator, firstRange, *first, true);
                break;
        }
        EXPECT_TRUE (memory (emulator, 1, secondRange).empty()) << "the second file was never begun";
        EXPECT_EQ (emulator.quit(), 0);
    };

    int passed = 0, cases = 0;
    for (const auto phase : { Phase::data, Phase::finalize, Phase::updateStart, Phase::fileEnd })
        for (const int stop : { SIGINT, SIGTERM, SIGHUP, closedPipe })
        {
            const int failuresBefore = failuresSoFar();
            check (phase, stop);
            ++cases;
            passed += failuresSoFar() == failuresBefore ? 1 : 0;
        }
    std::printf ("stops: %d of %d cases as they should be\n", passed, cases);
    EXPECT_EQ (passed, 16);
}

TEST_F (LinuxFlashStops, TwoSignalsInQuickSuccessionCountAsOne)
{
    // A signal to the process group often arrives twice: from the terminal and
    // again from a wrapper that passes it on.
    struct Case
    {
        int firstSignal, secondSignal;
        int millisecondsBetween; // how the second follows the first, as sent
    };
    const Case cases[] = {
        { SIGINT, SIGTERM, 0 },
        { SIGTERM, SIGHUP, 0 },
        { SIGINT, SIGINT, 100 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::string (signalName (c.firstSignal)) + " then " + signalName (c.secondSignal) + " after "
                      + std::to_string (c.millisecondsBetween) + " ms");
        Emulator emulator ({ deviceFor (Phase::finalize) });
        const auto environment = emulator.readEnvironment();
        bool sent = false;
        const auto run =
            runFlash (environment, { "--json", "--no-restart", *small }, [&] (const std::string& line, pid_t pid) {
                if (sent || ! showsPhase (line, Phase::finalize))
                    return;
                sent = true;
                kill (pid, c.firstSignal);
                if (c.millisecondsBetween > 0)
                    std::this_thread::sleep_for (std::chrono::milliseconds (c.millisecondsBetween));
                kill (pid, c.secondSignal);
            });
        ASSERT_TRUE (sent) << run.output();
        EXPECT_EQ (run.signal, 0) << "it did not quit at once";
        EXPECT_EQ (run.exitCode, 6) << run.output() << run.errors;
        EXPECT_EQ (occurrences (run.errors, "stopping after the request under way"), 1) << run.errors;
        EXPECT_EQ (run.events ("stopping").size(), 1u) << run.output();
        const auto requests = transcript (emulator, 1);
        ASSERT_FALSE (requests.empty());
        EXPECT_EQ (requests.back().rfind ("1007 0004", 0), 0u) << "the file was closed last: " << requests.back();
        EXPECT_EQ (count (requests, "1006"), 0) << "no verify";
        expectPartOf (emulator, firstRange, *first, true);
        EXPECT_EQ (emulator.quit(), 0);
    }
}

TEST_F (LinuxFlashStops, ASecondCtrlCLaterQuitsAtOnceEvenWhileTheFileIsBeingClosed)
{
    // The first Ctrl-C comes in finalize; closing the file then keeps the device
    // busy for 3 s, which the second Ctrl-C does not wait for.
    Emulator emulator ({ sampleVariant ("slow-close", [] (auto& d) {
        setObject (d, "finalize", { { "polls", 50 }, { "waitMs", 100 } });
        auto* fileEnd = new juce::DynamicObject();
        fileEnd->setProperty ("polls", 30);
        fileEnd->setProperty ("waitMs", 100);
        setObject (d, "states", {});
        d.getProperty ("states").getDynamicObject()->setProperty ("FileEnd", juce::var (fileEnd));
    }) });
    const auto environment = emulator.readEnvironment();
    int sent = 0;
    int closingPolls = 0;
    const auto run = runFlash (environment, { "--json", "--no-restart", *small },
                               [&] (const std::string& line, pid_t pid) {
                                   if (sent == 0 && showsPhase (line, Phase::finalize))
                                   {
                                       kill (pid, SIGINT);
                                       sent = 1;
                                   }
                                   // Each FileEnd poll follows the one before by 100 ms: after the fifth the
                                   // first Ctrl-C is more than 0.4 s old.
                                   if (sent == 1 && showsPhase (line, Phase::fileEnd) && ++closingPolls == 5)
                                   {
                                       kill (pid, SIGINT);
                                       sent = 2;
                                   }
                               });
    ASSERT_EQ (sent, 2) << run.output() << run.errors;
    // Ended by SIGINT itself, which a shell reports as 130.
    EXPECT_EQ (run.signal, SIGINT) << run.output() << run.errors;
    EXPECT_TRUE (run.events ("done").empty()) << run.output();
    EXPECT_TRUE (run.events ("exit").empty()) << run.output();
    EXPECT_LT (count (transcript (emulator, 1), "1007 0004"), 31) << "closing was not waited out";
    EXPECT_EQ (emulator.quit(), 0);
}

TEST_F (LinuxFlashStops, TheFirstCtrlCEndsEvenARequestTheDeviceNeverAnswers)
{
    // The device takes the first data request and never answers it: the
    // transfer time-out ends it, and the update is told as cancelled.
    Emulator emulator ({ sampleVariant ("silent-block", [] (auto& d) {
        setObject (d, "faults", { { "silent", "ProgramBlock" } });
    }) });
    const auto environment = emulator.readEnvironment();
    bool sent = false;
    std::thread interrupter;
    const auto run = runFlash (environment, { "--json", "--no-restart", *small },
                               [&] (const std::string& line, pid_t pid) {
                                   if (sent || line.find ("\"event\": \"file\"") == std::string::npos)
                                       return;
                                   sent = true;
                                   // Once the data request is under way, as the device's transcript shows.
                                   interrupter = std::thread ([&emulator, pid] {
                                       if (waitUntil ([&] { return count (transcript (emulator, 1), "1003") > 0; }))
                                           kill (pid, SIGINT);
                                   });
                               });
    if (interrupter.joinable())
        interrupter.join();
    ASSERT_TRUE (sent) << run.output();
    EXPECT_EQ (run.exitCode, 6) << run.output() << run.errors;
    EXPECT_EQ (run.events ("stopping").size(), 1u) << run.output();
    ASSERT_EQ (run.events ("done").size(), 1u) << run.output();
    EXPECT_EQ (run.events ("done")[0]["outcome"].toString(), "cancelled");
    EXPECT_EQ (run.events ("done")[0]["text"].toString(),
               "Cancelled: Main: the device stopped answering. Check the cable, plug the device in again and run "
               "vireo-flash again.");
    const auto requests = transcript (emulator, 1);
    ASSERT_FALSE (requests.empty());
    EXPECT_EQ (requests.back().rfind ("1003", 0), 0u) << "nothing reached the device after the unanswered request";
    EXPECT_EQ (emulator.quit(), 0);
}

TEST_F (LinuxFlashStops, WithSeveralDevicesACancelOutranksAFailure)
{
    // Two devices at once: the first goes away in its second data request and
    // fails; the stop that follows cancels the second, which a long finalize
    // keeps busy until then. The run was cut short, and its status says so: 6,
    // as the first that applies of 6, 1, 5, 4.
    const auto pulledDevice = [this] (unsigned transaction) {
        return sampleVariant ("outrank-pulled-" + juce::String (transaction), [transaction] (juce::DynamicObject& d) {
            setSerial (d, "VS-000601");
            setObject (d, "faults", { { "unplugDuringTransaction", (int) transaction } });
        });
    };
    // The number of that request as the device counts its requests, from the
    // same device's update that nothing cuts.
    unsigned secondDataRequest = 0;
    {
        Emulator emulator ({ pulledDevice (0) });
        const auto run = runFlash (emulator.readEnvironment(), { "--json", "--no-restart", *small });
        ASSERT_EQ (run.exitCode, 0) << run.output() << run.errors;
        const auto requests = transcript (emulator, 1);
        for (size_t i = 0, seen = 0; i < requests.size() && secondDataRequest == 0; ++i)
            if (requests[i].rfind ("1003", 0) == 0 && ++seen == 2)
                secondDataRequest = (unsigned) i + 1;
        ASSERT_GT (secondDataRequest, 0u) << "the update makes two data requests";
        EXPECT_EQ (emulator.quit(), 0);
    }

    Emulator emulator ({ pulledDevice (secondDataRequest), sampleVariant ("outrank-busy", [] (auto& d) {
                             setSerial (d, "VS-000602");
                             setObject (d, "finalize", { { "polls", 600 }, { "waitMs", 100 } });
                         }) });
    juce::String pulledPlace, pulledOutcome;
    bool finalizing = false, sent = false;
    const auto run = runFlash (emulator.readEnvironment(), { "--all", "--json", "--no-restart", *small },
                               [&] (const std::string& line, pid_t pid) {
                                   const auto event = juce::JSON::parse (juce::String (line));
                                   const auto name = event["event"].toString();
                                   const bool pulled = event["device"].toString() == pulledPlace;
                                   if (name == "device" && event["serial"].toString() == "VS-000601")
                                       pulledPlace = event["device"].toString();
                                   else if (name == "done" && pulled)
                                       pulledOutcome = event["outcome"].toString();
                                   else if (name == "progress" && ! pulled && event["step"].toString() == "completing")
                                       finalizing = true;
                                   // Once the first has failed while the second is in its finalize.
                                   if (! sent && pulledOutcome.isNotEmpty() && finalizing)
                                   {
                                       kill (pid, SIGINT);
                                       sent = true;
                                   }
                               });
    ASSERT_TRUE (sent) << run.output() << run.errors;
    EXPECT_EQ (pulledOutcome, "transfer-failed") << run.output();
    std::map<juce::String, juce::String> outcomes;
    for (const auto& done : run.events ("done"))
        outcomes[done["device"].toString()] = done["outcome"].toString();
    ASSERT_EQ (outcomes.size(), 2u) << run.output();
    for (const auto& [place, outcome] : outcomes)
        EXPECT_EQ (outcome, place == pulledPlace ? "transfer-failed" : "cancelled") << place;
    EXPECT_EQ (run.exitCode, 6) << run.output() << run.errors;
    ASSERT_EQ (run.events ("exit").size(), 1u) << run.output();
    EXPECT_EQ ((int) run.events ("exit")[0]["code"], 6);

    // The first device went away in its data phase; the second closed its file.
    const auto pulledRequests = transcript (emulator, 1);
    ASSERT_EQ (pulledRequests.size(), secondDataRequest);
    EXPECT_EQ (pulledRequests.back().rfind ("1003", 0), 0u) << pulledRequests.back();
    const auto busyRequests = transcript (emulator, 2);
    ASSERT_FALSE (busyRequests.empty());
    EXPECT_EQ (busyRequests.back().rfind ("1007 0004", 0), 0u) << "the file was closed last: " << busyRequests.back();
    EXPECT_EQ (count (busyRequests, "1006"), 0) << "no verify";
    EXPECT_EQ (emulator.quit(), 0);
}
