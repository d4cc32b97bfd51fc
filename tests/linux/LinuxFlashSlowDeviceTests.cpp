// vireo-flash against a device that takes seconds for one request, as one that
// erases flash before it answers: the update waits for it and writes every file
// byte for byte. A device that stops answering is still reported within 13 s.

#include "FlashTestTools.h"

#include <chrono>

namespace
{

using Clock = std::chrono::steady_clock;

class LinuxFlashSlowDevice : public LinuxFlash
{
protected:
    // The requests of an undisturbed update of the sample device, as the
    // emulator lists them ("1003 blocks ...", "1007 0004 ...").
    std::vector<std::string> undisturbedUpdate()
    {
        Emulator emulator ({ VIREO_DEVICES_DIR "/sample-device.json" });
        const auto run = runFlash (emulator.readEnvironment(), { "--json", "--no-restart", sampleArchive() });
        EXPECT_EQ (run.exitCode, 0) << run.output() << run.errors;
        auto requests = transcript (emulator, 1);
        EXPECT_EQ (emulator.quit(), 0);
        return requests;
    }

    // The 1-based number of the first request that starts with these words, as
    // the device's faults count them; 0 when there is none.
    static unsigned firstRequest (const std::vector<std::string>& requests, const std::string& start)
    {
        for (size_t i = 0; i < requests.size(); ++i)
            if (requests[i].rfind (start, 0) == 0)
                return (unsigned) i + 1;
        return 0;
    }

    static std::string sampleArchive() { return archive->getFullPathName().toStdString(); }
};

} // namespace

TEST_F (LinuxFlashSlowDevice, ADeviceThatAnswersOneRequestFiveSecondsLateIsUpdatedByteForByte)
{
    constexpr int lateByMs = 5000;
    const auto undisturbed = undisturbedUpdate();
    struct Case
    {
        const char* what;
        const char* request; // the first request that starts so is answered late
    };
    const Case cases[] = {
        { "a data request", "1003" },
        { "a state request (FileEnd)", "1007 0004" },
        { "a verify poll", "1006" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const unsigned late = firstRequest (undisturbed, c.request);
        ASSERT_NE (late, 0u) << "the update sends no such request";
        Emulator emulator ({ sampleVariant ("late", [&] (auto& d) {
            setObject (d, "faults", { { "lateTransaction", (int) late }, { "lateByMs", lateByMs } });
        }) });
        const auto environment = emulator.readEnvironment();

        const auto started = Clock::now();
        const auto run = runFlash (environment, { "--json", "--no-restart", sampleArchive() });
        const auto took = Clock::now() - started;
        EXPECT_EQ (run.exitCode, 0) << run.output() << run.errors;
        EXPECT_GE (took, std::chrono::milliseconds (lateByMs)) << "the late reply was not waited for";

        const auto ends = run.events ("file-end");
        EXPECT_EQ (ends.size(), sampleFiles.size()) << run.output();
        for (const auto& end : ends)
            EXPECT_EQ (end["result"].toString(), "verified") << end["name"].toString();
        const auto done = run.events ("done");
        ASSERT_EQ (done.size(), 1u) << run.output();
        EXPECT_EQ (done[0]["outcome"].toString(), "verified");

        // Every file in its range, and the device asked exactly what it is asked
        // when it answers at once: nothing was given up or sent again.
        expectSampleWritten (emulator, 1);
        EXPECT_EQ (transcript (emulator, 1), undisturbed);
        EXPECT_EQ (emulator.quit(), 0);
    }
}

TEST_F (LinuxFlashSlowDevice, ADeviceThatStopsAnsweringIsReportedWithinThirteenSeconds)
{
    // It stops answering in the first data request, half of its blocks taken.
    const unsigned firstData = firstRequest (undisturbedUpdate(), "1003");
    ASSERT_NE (firstData, 0u);
    Emulator emulator ({ sampleVariant ("silent-data", [&] (auto& d) {
        setObject (d, "faults", { { "silentFromTransaction", (int) firstData } });
    }) });
    const auto environment = emulator.readEnvironment();

    const auto started = Clock::now();
    Clock::duration reportedAfter {};
    const auto run = runFlash (environment, { "--json", "--no-restart", sampleArchive() },
                               [&] (const std::string& line, pid_t) {
                                   if (reportedAfter == Clock::duration {}
                                       && line.find ("\"event\": \"file-end\"") != std::string::npos)
                                       reportedAfter = Clock::now() - started;
                               });
    EXPECT_EQ (run.exitCode, 1) << run.output() << run.errors;
    const auto ends = run.events ("file-end");
    ASSERT_EQ (ends.size(), 1u) << run.output();
    EXPECT_EQ (ends[0]["result"].toString(), "failed");
    EXPECT_TRUE (ends[0]["error"].toString().contains ("the device stopped answering")) << run.output();
    const auto done = run.events ("done");
    ASSERT_EQ (done.size(), 1u) << run.output();
    EXPECT_EQ (done[0]["outcome"].toString(), "transfer-failed");

    const auto seconds = std::chrono::duration<double> (reportedAfter).count();
    std::printf ("the device that stopped answering was reported %.1f s after vireo-flash started\n", seconds);
    EXPECT_LE (reportedAfter, std::chrono::seconds (13)) << "reported too late";
    EXPECT_GE (reportedAfter, std::chrono::seconds (5)) << "given up while a healthy device might still answer";
    const auto requests = transcript (emulator, 1);
    ASSERT_EQ (requests.size(), firstData) << "nothing reaches the device after the request it stopped answering";
    EXPECT_EQ (requests.back().rfind ("1003", 0), 0u);
    EXPECT_EQ (emulator.quit(), 0);
}
