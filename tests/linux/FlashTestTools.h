#pragma once

// What the vireo-flash tests share: running the real command with the
// emulator's environment (on pipes, or on a terminal of a given width), reading
// back what the emulated devices hold and were asked, and checking its JSON
// lines with a strict reader that is not the program's own.

#include "ArchiveBuilder.h"
#include "DevEmuProcess.h"
#include "TestFolder.h"

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <pty.h>
#include <string>
#include <sys/ioctl.h>
#include <vector>

namespace
{

// The sample release's files and the range each one goes to on the sample device.
const std::vector<std::pair<std::string, int>> sampleFiles { { "firmware.bin", 0 }, { "subfw.bin", 1 },
                                                             { "sounds.bnk", 2 },   { "demo.dmo", 3 },
                                                             { "styles.sty", 4 },   { "rhythms.rtm", 5 },
                                                             { "notes.txt", 6 } };

inline std::vector<uint8_t> readBytes (const juce::File& file)
{
    std::ifstream in (file.getFullPathName().toStdString(), std::ios::binary);
    return { std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>() };
}

inline int runQuietly (const std::string& commandLine)
{
    return std::system ((commandLine + " >/dev/null 2>&1").c_str());
}

// What one run of vireo-flash left behind.
struct FlashRun
{
    int exitCode = -1; // -1 when a signal ended it
    int signal = 0;
    std::vector<std::string> lines; // stdout
    std::string errors;             // stderr

    // The JSON events of one name, in order.
    std::vector<juce::var> events (const juce::String& name) const
    {
        std::vector<juce::var> found;
        for (const auto& line : lines)
        {
            const auto event = juce::JSON::parse (juce::String (juce::CharPointer_UTF8 (line.c_str())));
            if (event["event"].toString() == name)
                found.push_back (event);
        }
        return found;
    }

    bool allLinesAreJson() const
    {
        for (const auto& line : lines)
            if (! juce::JSON::parse (juce::String (line)).isObject())
                return false;
        return true;
    }

    std::string output() const
    {
        std::string text;
        for (const auto& line : lines)
            text += line + "\n";
        return text;
    }
};

// What to do after a line of stdout: go on reading, or close the pipe as a
// reader that went away does (`| head`); the program then runs on unread.
enum class Reading
{
    goOn,
    closePipe
};

// Runs vireo-flash with the emulator's environment. onLine sees every line of its
// stdout as it comes and gets the process id (to send it signals).
inline FlashRun runFlashWith (const std::vector<std::string>& environment, const std::vector<std::string>& arguments,
                              const std::function<Reading (const std::string&, pid_t)>& onLine)
{
    FlashRun run;
    int out[2];
    if (pipe (out) != 0)
        return run;
    // The smallest pipe there is: the program gets no further ahead of the
    // reader than a page of output, so that what the reader does on a line
    // (a signal, an unplug) comes while the program is still near that line,
    // however busy the machine is.
    fcntl (out[0], F_SETPIPE_SZ, 4096);
    char errorsPath[] = "/tmp/vireo-flash-stderr-XXXXXX";
    const int errorsFd = mkstemp (errorsPath);

    const pid_t pid = fork();
    if (pid == 0)
    {
        for (const auto& variable : environment)
            putenv (const_cast<char*> (variable.c_str()));
        const int nothing = open ("/dev/null", O_RDONLY);
        dup2 (nothing, 0);
        dup2 (out[1], 1);
        dup2 (errorsFd, 2);
        close (out[0]);
        std::vector<char*> argv { const_cast<char*> (VIREO_FLASH) };
        for (const auto& argument : arguments)
            argv.push_back (const_cast<char*> (argument.c_str()));
        argv.push_back (nullptr);
        execv (VIREO_FLASH, argv.data());
        _exit (127);
    }
    close (out[1]);
    FILE* stream = fdopen (out[0], "r");
    char line[8192];
    while (stream != nullptr && fgets (line, sizeof (line), stream) != nullptr)
    {
        std::string text (line);
        if (! text.empty() && text.back() == '\n')
            text.pop_back();
        run.lines.push_back (text);
        if (onLine && onLine (text, pid) == Reading::closePipe)
            break;
    }
    if (stream != nullptr)
        fclose (stream);
    int status = 0;
    waitpid (pid, &status, 0);
    run.exitCode = WIFEXITED (status) ? WEXITSTATUS (status) : -1;
    run.signal = WIFSIGNALED (status) ? WTERMSIG (status) : 0;
    const auto errors = readBytes (juce::File (errorsPath));
    run.errors.assign (errors.begin(), errors.end());
    close (errorsFd);
    std::remove (errorsPath);
    return run;
}

inline FlashRun runFlash (const std::vector<std::string>& environment, const std::vector<std::string>& arguments,
                          const std::function<void (const std::string&, pid_t)>& onLine = {})
{
    return runFlashWith (environment, arguments, [&] (const std::string& line, pid_t pid) {
        if (onLine)
            onLine (line, pid);
        return Reading::goOn;
    });
}

// What a terminal received from vireo-flash, which ran with stdin, stdout and
// stderr on it, as a person runs it.
struct TerminalRun
{
    int exitCode = -1;
    int signal = 0;
    std::string bytes; // everything it wrote, as it came
};

// Runs vireo-flash on a pseudo-terminal of this width. onOutput sees all output
// so far whenever more came, and the terminal's other end: what is written there
// is typed (Ctrl-C is "\x03").
inline TerminalRun runFlashOnTerminal (const std::vector<std::string>& environment,
                                       const std::vector<std::string>& arguments, int columns,
                                       const std::function<void (const std::string&, int)>& onOutput = {})
{
    TerminalRun run;
    winsize size {};
    size.ws_row = 40;
    size.ws_col = (unsigned short) columns;
    int terminal = -1;
    const pid_t pid = forkpty (&terminal, nullptr, nullptr, &size);
    if (pid == 0)
    {
        for (const auto& variable : environment)
            putenv (const_cast<char*> (variable.c_str()));
        std::vector<char*> argv { const_cast<char*> (VIREO_FLASH) };
        for (const auto& argument : arguments)
            argv.push_back (const_cast<char*> (argument.c_str()));
        argv.push_back (nullptr);
        execv (VIREO_FLASH, argv.data());
        _exit (127);
    }
    if (pid < 0)
        return run;
    char buffer[4096];
    for (;;)
    {
        const auto got = read (terminal, buffer, sizeof (buffer));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) // EIO once the program and its terminal are gone
            break;
        run.bytes.append (buffer, (size_t) got);
        if (onOutput)
            onOutput (run.bytes, terminal);
    }
    close (terminal);
    int status = 0;
    waitpid (pid, &status, 0);
    run.exitCode = WIFEXITED (status) ? WEXITSTATUS (status) : -1;
    run.signal = WIFSIGNALED (status) ? WTERMSIG (status) : 0;
    return run;
}

// The screen a terminal of this width shows after these bytes: printable
// characters wrap at the right edge; carriage return, line feed, cursor up
// (ESC [ n A), erase below (ESC [ J) and erase to the end of the line (ESC [ K)
// act as they do; the rows are kept from the first on (no scrolling away).
// wraps counts the characters that did not fit their row.
struct Screen
{
    std::vector<std::string> rows { std::string() };
    int wraps = 0;

    Screen (const std::string& bytes, int columns)
    {
        size_t row = 0, column = 0;
        for (size_t i = 0; i < bytes.size(); ++i)
        {
            const auto c = (unsigned char) bytes[i];
            if (c == '\r')
                column = 0;
            else if (c == '\n')
                moveTo (++row);
            else if (c == 0x1b && i + 1 < bytes.size() && bytes[i + 1] == '[')
            {
                size_t end = i + 2;
                while (end < bytes.size() && (std::isdigit ((unsigned char) bytes[end]) || bytes[end] == ';'))
                    ++end;
                if (end >= bytes.size())
                    break;
                const int n = end > i + 2 ? std::atoi (bytes.substr (i + 2, end - i - 2).c_str()) : 1;
                if (bytes[end] == 'A')
                    row = row >= (size_t) n ? row - (size_t) n : 0;
                else if (bytes[end] == 'J')
                {
                    rows.resize (row + 1);
                    cut (row, column);
                }
                else if (bytes[end] == 'K')
                    cut (row, column);
                i = end;
            }
            else if (c >= 0x20)
            {
                // A UTF-8 character takes one column: its continuation bytes go with it.
                if ((c & 0xC0) == 0x80 && column > 0)
                {
                    rows[row] += (char) c;
                    continue;
                }
                if (column == (size_t) columns)
                {
                    ++wraps;
                    column = 0;
                    moveTo (++row);
                }
                put (row, column++, (char) c);
            }
        }
    }

    // The rows that hold this text.
    long count (const std::string& text) const
    {
        return std::count_if (rows.begin(), rows.end(),
                              [&] (const std::string& r) { return r.find (text) != std::string::npos; });
    }

    std::string text() const
    {
        std::string all;
        for (const auto& r : rows)
            all += r + "\n";
        return all;
    }

private:
    void moveTo (size_t row)
    {
        if (rows.size() <= row)
            rows.resize (row + 1);
    }

    // The byte position of a column (rows may hold UTF-8).
    static size_t byteAt (const std::string& r, size_t column)
    {
        size_t position = 0;
        for (size_t seen = 0; position < r.size() && seen < column; ++seen)
            for (++position; position < r.size() && ((unsigned char) r[position] & 0xC0) == 0x80;)
                ++position;
        return position;
    }

    void cut (size_t row, size_t column)
    {
        auto& r = rows[row];
        r.resize (std::min (r.size(), byteAt (r, column)));
    }

    void put (size_t row, size_t column, char c)
    {
        auto& r = rows[row];
        const auto at = byteAt (r, column);
        if (at >= r.size())
        {
            r.append (column - std::min (column, (size_t) juce::CharPointer_UTF8 (r.c_str()).length()), ' ');
            r += c;
            return;
        }
        auto next = at + 1;
        while (next < r.size() && ((unsigned char) r[next] & 0xC0) == 0x80)
            ++next;
        r.replace (at, next - at, 1, c);
    }
};

// Reads every line with Python's json module, which refuses control characters
// inside strings, escapes JSON does not have (\a), NaN and Infinity, and bytes
// that are not UTF-8; each line must be an object. Empty text when all pass,
// else what was refused.
inline std::string strictJsonComplaint (const std::vector<std::string>& lines)
{
    const TestFolder scratch ("vireo-json-check");
    const auto input = scratch.getChildFile ("lines.jsonl");
    {
        std::ofstream out (input.getFullPathName().toStdString(), std::ios::binary);
        for (const auto& line : lines)
            out << line << '\n';
    }
    const auto verdict = scratch.getChildFile ("verdict.txt");
    const std::string script =
        "import json, sys\n"
        "def refuse(name): raise ValueError('not JSON: ' + name)\n"
        "for number, line in enumerate(sys.stdin.buffer.read().split(b'\\n')[:-1], 1):\n"
        "    try:\n"
        "        value = json.loads(line.decode('utf-8'), parse_constant=refuse)\n"
        "        if not isinstance(value, dict): raise ValueError('not an object')\n"
        "    except Exception as error:\n"
        "        print('line %d: %s: %r' % (number, error, line[:300])); sys.exit(1)\n";
    const auto scriptFile = scratch.getChildFile ("check.py");
    scriptFile.replaceWithText (script);
    const int status = std::system (("python3 '" + scriptFile.getFullPathName().toStdString() + "' < '"
                                     + input.getFullPathName().toStdString() + "' > '"
                                     + verdict.getFullPathName().toStdString() + "' 2>&1")
                                        .c_str());
    auto complaint = verdict.loadFileAsString().toStdString();
    if (status != 0 && complaint.empty())
        complaint = "python3 failed";
    return status == 0 ? std::string() : complaint;
}

class LinuxFlash : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        work = new TestFolder ("vireo-flash-tests");
        ASSERT_TRUE (work->exists());
        const auto sample = work->getFolder().getChildFile ("sample");
        ASSERT_EQ (runQuietly (std::string (VIREO_PACK) + " sample '" + sample.getFullPathName().toStdString() + "'"),
                   0);
        archive = new juce::File (sample.getChildFile ("sample.vz"));
        expected = new std::map<int, std::vector<uint8_t>>();
        for (const auto& [name, range] : sampleFiles)
        {
            const auto out = work->getFolder().getChildFile ("expected-" + name);
            ASSERT_EQ (runQuietly (std::string (VIREO_PACK) + " extract '" + archive->getFullPathName().toStdString()
                                   + "' " + name + " -o '" + out.getFullPathName().toStdString() + "'"),
                       0);
            (*expected)[range] = readBytes (out);
            ASSERT_FALSE ((*expected)[range].empty());
        }
    }

    static void TearDownTestSuite()
    {
        delete expected;
        delete archive;
        delete work;
    }

    // The sample device's description with some keys replaced, as a file.
    std::string sampleVariant (const juce::String& name, const std::function<void (juce::DynamicObject&)>& change)
    {
        auto description = juce::JSON::parse (juce::File (VIREO_DEVICES_DIR "/sample-device.json"));
        change (*description.getDynamicObject());
        const auto file = work->getFolder().getChildFile (name + ".json");
        file.replaceWithText (juce::JSON::toString (description));
        return file.getFullPathName().toStdString();
    }

    // The sample device with its USB texts (usb.product, usb.manufacturer,
    // usb.serial) set to these 8-bit texts, whatever bytes they hold. JUCE's own
    // writer would put escapes into the file that JSON does not have, so the
    // texts go in through placeholders.
    std::string sampleWithTexts (const juce::String& name, const std::map<std::string, std::string>& texts)
    {
        const auto file = sampleVariant (name, [&] (juce::DynamicObject& d) {
            for (const auto& entry : texts)
                d.getProperty ("usb").getDynamicObject()->setProperty (juce::String (entry.first),
                                                                       juce::String ("@" + entry.first + "@"));
        });
        auto description = juce::File (file).loadFileAsString().toStdString();
        for (const auto& [key, text] : texts)
        {
            const auto placeholder = "\"@" + key + "@\"";
            description.replace (description.find (placeholder), placeholder.size(), jsonString (text));
        }
        juce::File (file).replaceWithText (description);
        return file;
    }

    // 8-bit text (ISO 8859-1) as a JSON string.
    static std::string jsonString (const std::string& text)
    {
        std::string out = "\"";
        for (const unsigned char c : text)
        {
            char escaped[8];
            std::snprintf (escaped, sizeof (escaped), "\\u%04X", (unsigned) c);
            out += c < 0x20 || c >= 0x7F || c == '"' || c == '\\' ? std::string (escaped) : std::string (1, (char) c);
        }
        return out + "\"";
    }

    // 8-bit text as the program reads a device's or an archive's texts.
    static juce::String latin1 (const std::string& text)
    {
        juce::String result;
        for (const unsigned char c : text)
            result += juce::String::charToString ((juce::juce_wchar) c);
        return result;
    }

    // An archive from the tests' builder, as a file in the work folder.
    static std::string writeArchive (const juce::String& name, const ArchiveBuilder& builder)
    {
        const auto bytes = builder.build();
        const auto file = work->getFolder().getChildFile (name + ".vz");
        file.replaceWithData (bytes.data(), bytes.size());
        return file.getFullPathName().toStdString();
    }

    static void setSerial (juce::DynamicObject& description, const char* serial)
    {
        description.getProperty ("usb").getDynamicObject()->setProperty ("serial", serial);
    }

    // Sets key to an object of these fields ("faults", "finalize", ...).
    static void setObject (juce::DynamicObject& description, const char* key,
                           std::initializer_list<std::pair<const char*, juce::var>> fields)
    {
        auto* object = new juce::DynamicObject();
        for (const auto& [name, value] : fields)
            object->setProperty (name, value);
        description.setProperty (key, juce::var (object));
    }

    // What range of the emulated device holds.
    std::vector<uint8_t> memory (Emulator& emulator, int device, int range)
    {
        const auto dump = work->getFolder().getChildFile ("memory.bin");
        dump.deleteFile();
        emulator.command ("memory " + std::to_string (device) + " " + std::to_string (range) + " "
                          + dump.getFullPathName().toStdString());
        return readBytes (dump);
    }

    // Every file of the sample lies in its range byte for byte, the rest is erased.
    void expectSampleWritten (Emulator& emulator, int device)
    {
        for (const auto& [name, range] : sampleFiles)
        {
            const auto held = memory (emulator, device, range);
            const auto& content = (*expected)[range];
            ASSERT_GE (held.size(), content.size()) << name;
            EXPECT_TRUE (std::equal (content.begin(), content.end(), held.begin())) << name << " on device " << device;
            EXPECT_TRUE (std::all_of (held.begin() + (long) content.size(), held.end(), [] (uint8_t b) {
                return b == 0xFF;
            })) << name;
        }
    }

    void expectNothingWritten (Emulator& emulator, int device)
    {
        for (const auto& file : sampleFiles)
            EXPECT_TRUE (memory (emulator, device, file.second).empty()) << file.first << " on device " << device;
    }

    // The requests device received, one line each ("1007 0004 ..." is the state request FileEnd).
    static std::vector<std::string> transcript (Emulator& emulator, int device)
    {
        return emulator.commandLines ("transcript " + std::to_string (device));
    }

    // How many requests of the transcript start with these words.
    static long count (const std::vector<std::string>& requests, const std::string& start)
    {
        return std::count_if (requests.begin(), requests.end(),
                              [&] (const std::string& request) { return request.rfind (start, 0) == 0; });
    }

    static TestFolder* work;
    static juce::File* archive;
    static std::map<int, std::vector<uint8_t>>* expected;
};

TestFolder* LinuxFlash::work = nullptr;
juce::File* LinuxFlash::archive = nullptr;
std::map<int, std::vector<uint8_t>>* LinuxFlash::expected = nullptr;

} // namespace
