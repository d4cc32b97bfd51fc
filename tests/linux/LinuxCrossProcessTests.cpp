// vireo-devemu in one process, a client of the Linux backend in another: the
// way the program's end-to-end tests and the demo run.

#include "DevEmuProcess.h"
#include "TestFolder.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

// Runs the client with the emulator's environment; returns its output.
std::string runClient (const std::vector<std::string>& environment, const std::string& arguments, int& exitCode)
{
    // The variables travel through env on the command line, so the test's own process keeps its
    // environment and only the client sees the emulated devices. The single quotes hold values
    // with spaces together; a value that itself has a single quote would end the quoting early.
    std::string line = "env";
    for (const auto& variable : environment)
        line += " '" + variable + "'";
    // The arguments go in unquoted, so the shell splits them: "program /tmp/x" reaches the client
    // as two words. A path given here must therefore have no spaces.
    line += " " VIREO_DEVEMU_CLIENT " " + arguments;
    FILE* output = popen (line.c_str(), "r");
    std::string text;
    char buffer[4096];
    size_t n;
    while (output != nullptr && (n = fread (buffer, 1, sizeof (buffer), output)) > 0)
        text.append (buffer, n);
    // pclose waits for the shell and hands back a wait status. The -1 used when popen failed does
    // not count as a normal exit either, so exitCode is then -1, as it is after a signal.
    const int status = output != nullptr ? pclose (output) : -1;
    exitCode = WIFEXITED (status) ? WEXITSTATUS (status) : -1;
    return text;
}

struct Run
{
    int exitCode = -1;
    std::string output; // stdout and stderr together
};

// Runs vireo-devemu to its end with these arguments (quoted for the shell)
// and its stdin at its end.
Run runDevEmu (const std::vector<std::string>& arguments)
{
    std::string line = VIREO_DEVEMU;
    // Single quotes keep the outer shell from touching an argument: "$$" or "$UMOCKDEV_DIR"
    // arrives as written and is expanded only by the sh that runs inside the emulator.
    for (const auto& argument : arguments)
        line += " '" + argument + "'";
    line += " </dev/null 2>&1";
    Run run;
    FILE* output = popen (line.c_str(), "r");
    char buffer[4096];
    size_t n;
    while (output != nullptr && (n = fread (buffer, 1, sizeof (buffer), output)) > 0)
        run.output.append (buffer, n);
    const int status = output != nullptr ? pclose (output) : -1;
    run.exitCode = WIFEXITED (status) ? WEXITSTATUS (status) : -1;
    return run;
}

// A device file in a folder of its own, removed with the object.
struct DeviceFile
{
    // The members are initialised before this body runs, so the folder is already there. The
    // temporary stream closes at the end of the statement, which puts the whole text on disk
    // before another process opens the path.
    explicit DeviceFile (const std::string& json) { std::ofstream (path) << json; }

    // Must stay declared before path, whose initialiser calls getPath on it.
    const TestFolder folder { "vireo-crossprocess" };
    const std::string path = folder.getPath ("device.json").toStdString();
};

// A file that cannot be opened gives an empty vector, so a missing dump shows up as a failed
// comparison with the image.
std::vector<uint8_t> readFile (const std::string& path)
{
    std::ifstream in (path, std::ios::binary);
    return { std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>() };
}

} // namespace

TEST (LinuxCrossProcess, ClientProgramsADeviceHostedByTheEmulator)
{
    Emulator emulator ({ VIREO_DEVICES_DIR "/sample-device.json" });
    // Has to come before any command: it consumes the output up to "ready", and a command sent
    // earlier would take one of those lines for its reply.
    const auto environment = emulator.readEnvironment();
    ASSERT_EQ (environment.size(), 2u);
    EXPECT_EQ (environment[0].rfind ("UMOCKDEV_DIR=", 0), 0u);
    EXPECT_NE (environment[1].find ("libumockdev-preload"), std::string::npos);

    const TestFolder folder ("vireo-crossprocess");
    ASSERT_TRUE (folder.exists());
    const std::string imagePath = folder.getPath ("image.bin").toStdString();
    const std::string dumpPath = folder.getPath ("memory.bin").toStdString();
    // 64 * 4096 = 262144 bytes, the number that the client's and the emulator's replies below must
    // name.
    std::vector<uint8_t> image (64 * 4096);
    // i * 131 alone repeats every 256 bytes, so i >> 9 is mixed in to tell one 512-byte block from
    // the next: byte 0 is 0, while byte 512 is 0 ^ 1 = 1. A block written to its neighbour's place
    // then fails the comparison.
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<uint8_t> ((i * 131) ^ (i >> 9));
    std::ofstream (imagePath, std::ios::binary)
        .write (reinterpret_cast<const char*> (image.data()), static_cast<std::streamsize> (image.size()));

    int exitCode = -1;
    EXPECT_EQ (runClient (environment, "list", exitCode), "device VS-000123\n1 devices\n");
    EXPECT_EQ (exitCode, 0);
    EXPECT_EQ (runClient (environment, "program " + imagePath, exitCode), "programmed 262144 bytes to VS-000123\n");
    EXPECT_EQ (exitCode, 0);

    // Reading the reply first matters: the dump file is looked at only after the emulator has
    // answered with its size.
    EXPECT_EQ (emulator.command ("memory 1 0 " + dumpPath), "ok 262144 bytes");
    EXPECT_EQ (readFile (dumpPath), image);

    // Taken before the unplugging and compared after the plugging in. The last "list" stands after
    // that comparison, so that nothing it asks of the device can change the transcript.
    const auto asked = emulator.commandLines ("transcript 1");
    EXPECT_EQ (emulator.command ("unplug 1"), "ok unplugged 1");
    EXPECT_EQ (runClient (environment, "list", exitCode), "0 devices\n");
    // Only the start of the reply is compared, as the node's number may differ from the first
    // time.
    EXPECT_EQ (emulator.command ("plug 1").rfind ("ok plugged 1 on /dev/bus/usb/", 0), 0u);
    // Plugged in again it is the same unit: what was programmed is still
    // there, and its requests go on being counted (a fault set for request k
    // does not come back).
    EXPECT_EQ (emulator.command ("memory 1 0 " + dumpPath), "ok 262144 bytes");
    EXPECT_EQ (readFile (dumpPath), image);
    EXPECT_EQ (emulator.commandLines ("transcript 1"), asked);
    EXPECT_EQ (runClient (environment, "list", exitCode), "device VS-000123\n1 devices\n");

    EXPECT_EQ (emulator.quit(), 0);
}

TEST (LinuxCrossProcess, ControlFifoAndSignalsDriveTheEmulator)
{
    // Declared before the emulator and so destroyed after it: the folder with the FIFO outlives
    // the process that uses it.
    const TestFolder folder ("vireo-crossprocess");
    ASSERT_TRUE (folder.exists());
    // Just a path; the test makes no FIFO itself. It has to exist once "ready" was read, or the
    // stream in send would create an ordinary file there.
    const std::string fifo = folder.getPath ("control").toStdString();

    Emulator emulator ({ "--control", fifo, VIREO_DEVICES_DIR "/sample-device.json",
                         VIREO_DEVICES_DIR "/minimal-two-ranges.json" });
    const auto environment = emulator.readEnvironment();
    ASSERT_EQ (environment.size(), 2u);
    const std::string testbedDirectory = environment[0].substr (std::string ("UMOCKDEV_DIR=").size());

    // Each command comes from a writer of its own, as from separate shell lines.
    const auto send = [&] (const std::string& command) {
        // Opening a FIFO for writing waits until a reader has it open, and the temporary stream
        // closes with the statement. The answer does not come back this way but on the emulator's
        // stdout.
        std::ofstream (fifo) << command << '\n';
        return emulator.readLine();
    };
    EXPECT_EQ (send ("unplug 2"), "ok unplugged 2");
    EXPECT_EQ (send ("unplug 2"), "error: device 2 is not plugged in");
    EXPECT_EQ (send ("frobnicate 1"), "error: unknown command 'frobnicate'");
    // Two descriptions were given, so 3 is the first number out of range.
    EXPECT_EQ (send ("memory 3 0 /dev/null"), "error: no such device (devices are numbered 1 to 2)");
    int exitCode = -1;
    EXPECT_EQ (runClient (environment, "list", exitCode), "device VS-000123\n1 devices\n");

    // With a control FIFO stdin is not read: its end stops nothing.
    emulator.closeInput();
    // This answer has three lines. send returns the first and the two readLine calls take the
    // rest; a line left unread would be taken for the next command's reply.
    EXPECT_EQ (send ("list").rfind ("device 1: 1D50:6174", 0), 0u);
    EXPECT_EQ (emulator.readLine(), "device 2: 0A1B:00C3 (no product name) (unplugged)");
    EXPECT_EQ (emulator.readLine(), "ok 2 devices");

    // 0 means that the emulator caught SIGTERM and exited by itself; death by the signal would
    // give -1.
    EXPECT_EQ (emulator.terminate(), 0);
    struct stat info;
    EXPECT_NE (stat (testbedDirectory.c_str(), &info), 0) << "the testbed's directory is left behind";
}

TEST (LinuxCrossProcess, MistakesOnTheCommandLineAreNamed)
{
    struct Case
    {
        std::vector<std::string> arguments;
        const char* message;
    };
    const Case cases[] = {
        { { "--control" }, "vireo-devemu: --control needs the path of a FIFO\n" },
        { { VIREO_DEVICES_DIR "/sample-device.json", "--control" },
          "vireo-devemu: --control needs the path of a FIFO\n" },
        { { "--control", "--", "true" }, "vireo-devemu: --control needs the path of a FIFO\n" },
        { { VIREO_DEVICES_DIR "/sample-device.json", "--" },
          "vireo-devemu: \"--\" must be followed by the command to run\n" },
        { { "--frobnicate", VIREO_DEVICES_DIR "/sample-device.json" }, "vireo-devemu: unknown option --frobnicate\n" },
        { {}, "vireo-devemu: no device description given\n" },
        { { "--", "true" }, "vireo-devemu: no device description given\n" },
    };
    for (const auto& c : cases)
    {
        const auto run = runDevEmu (c.arguments);
        SCOPED_TRACE (run.output);
        // 2 marks a mistake in the arguments, whereas a refused device file ends with 1 (see the
        // next test).
        EXPECT_EQ (run.exitCode, 2);
        EXPECT_EQ (run.output, std::string (c.message) + "(vireo-devemu --help shows how to use it)\n");
    }

    const auto help = runDevEmu ({ "--help" });
    EXPECT_EQ (help.exitCode, 0);
    EXPECT_NE (help.output.find ("-- COMMAND"), std::string::npos);
    // The newline is part of the searched text, so wrapping the help differently breaks this
    // check.
    EXPECT_NE (help.output.find ("with --control from the FIFO\nFIFO only"), std::string::npos);
}

TEST (LinuxCrossProcess, DeviceFilesWithDuplicateOrMissingKeysAreRefused)
{
    struct Case
    {
        const char* what;
        std::string json;
        const char* error; // null: accepted
    };
    // A description nested this deep once overflowed the parser's stack.
    const auto nested = [] (int depth) {
        // The outer object is the first level, hence depth - 1 brackets: nested (3) gives {"usb":
        // [[]]}. At 64 the nesting is accepted and the complaint is about the type of "usb"; at 65
        // the depth itself is refused.
        return R"({"usb": )" + std::string ((size_t) depth - 1, '[') + std::string ((size_t) depth - 1, ']') + "}";
    };
    const Case cases[] = {
        { "a key twice at the top", R"({"restartQueryValue": 1, "restartQueryValue": 2})",
          "the key \"restartQueryValue\" appears twice" },
        { "a key twice in the interface", R"({"usb": {"interface": {"class": "0xFF", "class": "0x08"}}})",
          "usb.interface: the key \"class\" appears twice" },
        { "a key twice in a range",
          R"({"programmer": {"ranges": [{"start": 0, "end": 1}, {"start": 1, "end": 2, "end": 3}]}})",
          "programmer.ranges[1]: the key \"end\" appears twice" },
        { "a key written twice with an escape", R"({"usb": {"serial": "a", "seri\u0061l": "b"}})",
          "usb: the key \"serial\" appears twice" },
        { "a range without its start", R"({"programmer": {"ranges": [{"end": 1, "name": "Firmware"}]}})",
          "programmer.ranges[0]: \"start\" is missing" },
        { "a range without its end", R"({"programmer": {"ranges": [{"start": 0}]}})",
          "programmer.ranges[0]: \"end\" is missing" },
        { "a range without name and target", R"({"programmer": {"ranges": [{"start": 0, "end": 1}]}})", nullptr },
        { "equal keys in different objects", R"({"finalize": {"polls": 1}, "verify": {"polls": 1}})", nullptr },
        { "nested as deep as may be", nested (64), "usb: expected an object" },
        { "nested a level deeper", nested (65), "objects and lists nested more than 64 deep" },
        { "nested 100,000 deep", nested (100000), "objects and lists nested more than 64 deep" },
        { "brackets inside a text do not nest", R"({"usb": {"serial": ")" + std::string (100, '[') + R"("}})",
          nullptr },
        // A sequence that breaks off once took the key check past the end of the text.
        { "bytes that are not UTF-8", "\xE0\xDF\xF5\xD8", "not valid UTF-8" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const DeviceFile file (c.json);
        // "true" ends at once with status 0, so an accepted file gives 0 and the emulator does not
        // linger.
        const auto run = runDevEmu ({ file.path, "--", "true" });
        if (c.error == nullptr)
        {
            EXPECT_EQ (run.exitCode, 0) << run.output;
            continue;
        }
        EXPECT_EQ (run.exitCode, 1);
        // The whole output is compared: a refused file gives this one line and nothing else.
        EXPECT_EQ (run.output, "vireo-devemu: " + file.path + ": " + c.error + "\n");
    }
}

// "vireo-devemu DEVICE.json -- COMMAND": the command runs against the devices
// and the emulator ends with it, with its exit status.
TEST (LinuxCrossProcess, ACommandRunsAgainstTheDevicesAndEndsTheEmulator)
{
    const std::string sample = VIREO_DEVICES_DIR "/sample-device.json";

    const auto listed = runDevEmu ({ sample, "--", VIREO_DEVEMU_CLIENT, "list" });
    EXPECT_EQ (listed.exitCode, 0);
    // The first line is the emulator's, the other two are the client's. The "export" and "ready"
    // lines do not appear when a command is given.
    EXPECT_EQ (listed.output,
               "device 1: 1D50:6174 Vireo Sample Device on /dev/bus/usb/001/002\n"
               "device VS-000123\n1 devices\n");

    // The command's own status, and what a shell reports for a signal; the
    // testbed's directory is gone once the emulator has ended.
    const auto failed = runDevEmu ({ sample, "--", "sh", "-c", "echo $UMOCKDEV_DIR; exit 7" });
    EXPECT_EQ (failed.exitCode, 7);
    // Cuts out the last line. The search starts at size - 2 to step over the final newline: in
    // "a\nbc\n" it starts at 3, finds the newline at 1 and leaves "bc\n". The stat below drops
    // that last newline.
    const auto testbedDirectory = failed.output.substr (failed.output.rfind ('\n', failed.output.size() - 2) + 1);
    ASSERT_EQ (testbedDirectory.rfind ("/tmp/umockdev.", 0), 0u) << failed.output;
    struct stat info;
    EXPECT_NE (stat (testbedDirectory.substr (0, testbedDirectory.size() - 1).c_str(), &info), 0);

    // The inner shell kills itself; with SIGTERM being 15 the expected status is 143.
    EXPECT_EQ (runDevEmu ({ sample, "--", "sh", "-c", "kill -TERM $$" }).exitCode, 128 + SIGTERM);

    const auto missing = runDevEmu ({ sample, "--", "/nonexistent/updater" });
    EXPECT_EQ (missing.exitCode, 127);
    // Searched for rather than compared whole, as other output may stand around the message.
    EXPECT_NE (missing.output.find ("vireo-devemu: cannot run /nonexistent/updater: No such file or directory\n"),
               std::string::npos);
}
