#pragma once

// vireo-devemu as a child process of a test, its stdin and stdout on pipes: the
// test plugs, unplugs and reads back devices through its commands while other
// processes program them. VIREO_DEVEMU names the emulator's program file.

#include <csignal>
#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

// The emulator as a child process with its stdin and stdout on pipes.
class Emulator
{
public:
    explicit Emulator (const std::vector<std::string>& arguments)
    {
        int toChild[2], fromChild[2];
        if (pipe (toChild) != 0 || pipe (fromChild) != 0)
            return;
        pid = fork();
        if (pid == 0)
        {
            dup2 (toChild[0], 0);
            dup2 (fromChild[1], 1);
            close (toChild[1]);
            close (fromChild[0]);
            std::vector<char*> argv { const_cast<char*> (VIREO_DEVEMU) };
            for (const auto& argument : arguments)
                argv.push_back (const_cast<char*> (argument.c_str()));
            argv.push_back (nullptr);
            execv (VIREO_DEVEMU, argv.data());
            _exit (127);
        }
        close (toChild[0]);
        close (fromChild[1]);
        commands = fdopen (toChild[1], "w");
        replies = fdopen (fromChild[0], "r");
    }

    ~Emulator()
    {
        if (commands != nullptr)
            fclose (commands); // the end of its input stops the emulator
        if (pid > 0)
            waitpid (pid, nullptr, 0);
        if (replies != nullptr)
            fclose (replies);
    }

    // One line of output, without its newline; empty at the end.
    std::string readLine()
    {
        char line[4096];
        if (replies == nullptr || fgets (line, sizeof (line), replies) == nullptr)
            return {};
        std::string text (line);
        if (! text.empty() && text.back() == '\n')
            text.pop_back();
        return text;
    }

    // The environment lines up to "ready", as NAME=value; the other lines (one
    // per device) go to deviceLines.
    std::vector<std::string> readEnvironment()
    {
        std::vector<std::string> environment;
        for (std::string line = readLine(); ! line.empty() && line != "ready"; line = readLine())
        {
            if (line.rfind ("export ", 0) == 0)
                environment.push_back (line.substr (7));
            else
                deviceLines.push_back (line);
        }
        return environment;
    }

    std::vector<std::string> deviceLines;

    std::string command (const std::string& text)
    {
        fprintf (commands, "%s\n", text.c_str());
        fflush (commands);
        return readLine();
    }

    // A command whose answer spans lines: the lines before its "ok" or "error:" line.
    std::vector<std::string> commandLines (const std::string& text)
    {
        std::vector<std::string> lines;
        for (std::string line = command (text); ! line.empty(); line = readLine())
        {
            if (line.rfind ("ok", 0) == 0 || line.rfind ("error:", 0) == 0)
                break;
            lines.push_back (line);
        }
        return lines;
    }

    // Closes its stdin, as a script ending would.
    void closeInput()
    {
        fclose (commands);
        commands = nullptr;
    }

    int quit()
    {
        command ("quit");
        return waitForExit();
    }

    // Its process (to read what it costs).
    pid_t getPid() const { return pid; }

    // Stops it with a signal, as a script would.
    int terminate()
    {
        kill (pid, SIGTERM);
        return waitForExit();
    }

private:
    int waitForExit()
    {
        if (commands != nullptr)
            fclose (commands);
        commands = nullptr;
        int status = -1;
        waitpid (pid, &status, 0);
        pid = -1;
        return WIFEXITED (status) ? WEXITSTATUS (status) : -1;
    }

    pid_t pid = -1;
    FILE* commands = nullptr;
    FILE* replies = nullptr;
};

} // namespace
