// vireo-flash's command line, read by CLI11: one parser for every command, the
// commands as its subcommands and as the options scripts have always given
// (--list, --check, --loop). CLI11 tells of wrong use by exceptions; they are
// caught here and become the messages vireo-flash has always given.

#include "FlashOptions.h"

#include "FlashStation.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <map>

namespace FlashOptions
{

const char* const usage =
    "usage: vireo-flash [update] [--device SERIAL|PLACE|VID:PID]... [--all] [--json]\n"
    "                   [--yes] [--restart|--no-restart] [--wait[=SECONDS]]\n"
    "                   [--log FILE] [ARCHIVE]\n"
    "       vireo-flash loop [--device D]... [--json] [--yes] [--no-restart]\n"
    "                   [--log FILE] [ARCHIVE]\n"
    "       vireo-flash check [--device D]... [--wait[=SECONDS]] [--json] [ARCHIVE]\n"
    "       vireo-flash list [--json]\n"
    "       vireo-flash --version\n"
    "\n"
    "Writes the files of an update archive into attached devices, with the same\n"
    "checks and requests as the VIREO-Updater window, and checks that each device\n"
    "verified every file.\n"
    "\n"
    "A command may also be named by its option anywhere among the others: --loop,\n"
    "--check and --list are loop, check and list (vireo-flash --check A.vz is\n"
    "vireo-flash check A.vz); without a command, vireo-flash updates. A value\n"
    "follows its option or an \"=\" (--device 1:7, --device=1:7). \"--\" ends the\n"
    "options: what follows it is the ARCHIVE, even when its name begins with \"-\"\n"
    "or is a command's (vireo-flash -- list).\n"
    "\n"
    "ARCHIVE       the update archive (.vz); without it, the archive the program\n"
    "              carries: inside vireo-flash, beside it as vireo-flash.vz, then\n"
    "              inside or beside VIREO-Updater in the same folder\n"
    "update        write the archive into the chosen device or devices (the\n"
    "              command when none is named)\n"
    "list, --list  list the compatible devices with the names the window shows, and\n"
    "              say how many did not answer\n"
    "--device D    the device with serial number D, at the place D that list\n"
    "              shows (bus and address \"1:7\" on Linux), or with vendor and\n"
    "              product ID D (\"1d50:6174\", hexadecimal); given more than once,\n"
    "              every device chosen, all at once as with --all, and each one\n"
    "              named must be attached\n"
    "--all         every compatible device (or every one --device matches), all at\n"
    "              once; one failing does not stop the others\n"
    "--json        one JSON object per event on stdout, one a line; the first is\n"
    "              \"start\" with the events' \"format\" (1), the last \"exit\" with\n"
    "              the exit status as \"code\"\n"
    "--yes         write without asking first; the question is asked only when\n"
    "              stdin is a terminal, after every device's range check (a device\n"
    "              that cannot take the archive is told so, not asked about); no\n"
    "              answer but \"y\" or \"yes\" writes nothing and exits with 8\n"
    "--restart     let the device restart when it asks to after the update\n"
    "--no-restart  leave it running; without either, the question is asked when\n"
    "              stdin is a terminal and one device is updated, else it is not\n"
    "              restarted\n"
    "--wait[=SECONDS]\n"
    "              wait for a compatible device (each one --device names) to\n"
    "              answer before starting: until one comes or Ctrl-C, or at most\n"
    "              SECONDS, then exit 3; one that does not answer yet is asked again\n"
    "              while there is time for its answer. Nothing new is asked after\n"
    "              SECONDS: the wait ends then, or with the request under way (at\n"
    "              most 1 s more)\n"
    "loop, --loop  keep updating every compatible device (or every one --device\n"
    "              matches) that is plugged in, once per plug-in, until Ctrl-C,\n"
    "              SIGTERM or SIGHUP; devices plugged in together are updated\n"
    "              together. One result line per device (serial, result, files\n"
    "              verified, seconds). A device is updated again only once it was\n"
    "              unplugged and plugged in again, whether it failed or not. The\n"
    "              closing count is of devices, each as its last update left it: a\n"
    "              device is known by its serial number, else by its place, which\n"
    "              the system gives anew at each plug-in\n"
    "--log FILE    append one JSON line per device updated (time, device, serial\n"
    "              (null without one), label, release (bcdDevice, \"0204\"), archive\n"
    "              (its path), archiveSha256, result, code, files, verified,\n"
    "              seconds) to FILE, each on the disk before the run goes on; with\n"
    "              update and with loop. A record that does not reach FILE (a full\n"
    "              disk) fails the run with 7, the device updated or not\n"
    "check, --check\n"
    "              write nothing: run the range check of the archive against every\n"
    "              compatible device (or every chosen one) and tell which file would\n"
    "              go into which range; exit 0 when every device can take the\n"
    "              whole archive, 4 when one cannot\n"
    "--version     print the version and end\n"
    "\n"
    "Without --device and --all exactly one compatible device must be attached\n"
    "(check and loop take every one); beside one that does not answer, nothing is\n"
    "written and both are named (exit 3). The commands exclude each other. list\n"
    "goes with none of ARCHIVE, --all, --device, --wait, --log; check with none of\n"
    "--log, --restart, --no-restart; loop not with --wait (it waits itself) nor\n"
    "with --restart (a restarted device comes back as a new plug-in).\n"
    "Every file of the archive is decoded before any device is asked anything.\n"
    "\n"
    "Ctrl-C, SIGTERM or SIGHUP (on Windows: Ctrl-C, Ctrl-Break or closing the\n"
    "console) lets the request under way finish for up to a second (one the\n"
    "device holds longer is cut), closes the file on the device if it answers\n"
    "and exits with 6; a second one, more than 0.3 s after the first, quits at\n"
    "once with 130 (two within 0.3 s count as one). A closed output pipe does not\n"
    "stop an update.\n"
    "\n"
    "Exit status: 0 every file verified on every device; 1 a transfer failed;\n"
    "2 wrong usage, or several devices and no choice; 3 no compatible device, or\n"
    "one beside another that does not answer and no choice; 4 the archive does\n"
    "not fit a device; 5 no archive or a damaged one; 6 cancelled by Ctrl-C or a\n"
    "signal; 7 every device updated as above, but a record did not reach the log\n"
    "--log names; 8 \"Continue?\" answered no, nothing written; 130 quit at once\n"
    "by a second Ctrl-C or signal. With several devices the first that applies\n"
    "of 6, 1, 5, 4, 7. loop ends on Ctrl-C with the same over the devices it\n"
    "updated, each as its last update left it (0 when every one verified every\n"
    "file, 1 when one failed, 6 when an update was cut, 7 when a record was\n"
    "lost), or 3 when none came; a Ctrl-C while an update runs lets it close the\n"
    "file on the device, as without loop.\n";

namespace
{

// What was given besides the command, as far as a command may refuse it.
enum Given : unsigned
{
    archiveGiven = 1u << 0,
    allGiven = 1u << 1,
    deviceGiven = 1u << 2,
    waitGiven = 1u << 3,
    logGiven = 1u << 4,
    restartGiven = 1u << 5,
    noRestartGiven = 1u << 6,
    otherCommandGiven = 1u << 7
};

// A command, its word and its option.
struct CommandName
{
    Command command;
    const char* word;
    const char* option; // none for update, the command without a name
};

// In the order in which one of several commands named is the one that says
// what is wrong: list refuses everything, check and loop their own options.
const CommandName commandNames[] = { { Command::list, "list", "--list" },
                                     { Command::check, "check", "--check" },
                                     { Command::loop, "loop", "--loop" },
                                     { Command::update, "update", nullptr } };

// What a command does not take, each with why, in the order they are told.
// Each text follows the command's name as it was given ("--check" or "check");
// none says that the commands exclude each other.
struct Refusal
{
    unsigned given;
    const char* why;
};

const std::map<Command, std::vector<Refusal>> refusals {
    { Command::list,
      { { archiveGiven | allGiven | deviceGiven | waitGiven | logGiven | otherCommandGiven,
          " takes no ARCHIVE, --all, --device, --check, --loop, --wait or --log" } } },
    { Command::check,
      { { otherCommandGiven, nullptr },
        { logGiven, " writes nothing, so it has nothing to --log" },
        { restartGiven | noRestartGiven, " restarts no device: --restart and --no-restart do not go with it" } } },
    // A device that restarts comes back at a new address, which the loop could
    // not tell from a new plug-in: it would be updated again and again.
    { Command::loop,
      { { otherCommandGiven, nullptr },
        { waitGiven, " waits for devices itself: --wait does not go with it" },
        { restartGiven,
          " leaves every device running: a restarted device would come back as a new plug-in and be updated "
          "again; use --no-restart" } } },
    { Command::update, { { otherCommandGiven, nullptr } } },
};

// The options that take a value, and what is said when one has none (or, for
// --wait, one that is no number of seconds).
const std::map<std::string, const char*> valueNeeded {
    { "--device", "--device needs a device" },
    { "--log", "--log needs a file" },
    { "--wait", "--wait takes a number of seconds after \"=\" (--wait=30), or none" },
};

class Parser
{
public:
    Parser()
    {
        app.set_help_flag ("--help,-h");
        // Unknown options and a second ARCHIVE are told in vireo-flash's words.
        app.allow_extras();

        auto* selection = app.add_option_group ("device selection");
        selection->add_option ("--device", devices)->allow_extra_args (false);
        all = selection->add_flag ("--all");
        // A flag that takes its number only after "=": "--wait ARCHIVE" waits for ever.
        wait = selection->add_flag ("--wait{}");

        json = app.add_flag ("--json");
        yes = app.add_flag ("--yes");
        restart = app.add_flag ("--restart");
        noRestart = app.add_flag ("--no-restart");
        flags = { all, json, yes, restart, noRestart };
        app.add_option ("--log", logs)->allow_extra_args (false);
        version = app.add_flag ("--version");
        app.add_option ("ARCHIVE", archives);

        for (const auto& name : commandNames)
        {
            // The command's word; what follows it is the main parser's.
            auto* command = app.add_subcommand (name.word)->fallthrough();
            words.push_back ({ name.command, command });
            if (name.option != nullptr)
            {
                options.push_back ({ name.command, app.add_flag (name.option) });
                flags.push_back (options.back().second);
            }
        }
        app.require_subcommand (0, 1);
    }

    bool parse (const std::vector<std::string>& arguments, Options& result, juce::String& error)
    {
        // CLI11 ends the options at "--" only within the command where it
        // stands; what follows it is taken apart here: every one is an ARCHIVE.
        const auto end = std::find (arguments.begin(), arguments.end(), "--");
        const std::vector<std::string> afterOptions (end == arguments.end() ? end : end + 1, arguments.end());
        std::vector<const char*> argv;
        for (auto it = arguments.begin(); it != end; ++it)
        {
            // CLI11 would take the next argument for a value left out after "=".
            const auto named = valueNeeded.find (it->substr (0, it->size() - 1));
            if (it != arguments.begin() && ! it->empty() && it->back() == '=' && named != valueNeeded.end())
                return error = named->second, false;
            argv.push_back (it->c_str());
        }

        try
        {
            app.parse ((int) argv.size(), argv.data());
        }
        catch (const CLI::CallForHelp&)
        {
            return result.help = true;
        }
        catch (const CLI::ParseError& e)
        {
            // Asked for help before the argument that is wrong.
            if (helpAsked())
                return result.help = true;
            // Only an option at the end can miss its value: CLI11 takes any
            // argument after one for its value.
            const auto named = valueNeeded.find (argv.back());
            error = dynamic_cast<const CLI::ArgumentMismatch*> (&e) != nullptr && named != valueNeeded.end()
                        ? juce::String (named->second)
                        : juce::String (e.what());
            return false;
        }
        if (version->count() > 0)
            return result.version = true;
        return understand (afterOptions, result, error);
    }

private:
    bool helpAsked() const
    {
        return app.get_help_ptr()->count() > 0 || std::any_of (words.begin(), words.end(), [] (const auto& word) {
                   return word.second->get_help_ptr()->count() > 0;
               });
    }

    // The values parsed, checked and put together.
    bool understand (const std::vector<std::string>& afterOptions, Options& result, juce::String& error)
    {
        // CLI11 lets "--flag=VALUE" set a flag to VALUE; these are only given or not.
        for (const auto* flag : flags)
            for (const auto& value : flag->results())
                if (value != "true")
                    return error = juce::String (flag->get_name()) + " takes no value", false;
        auto given = archives;
        for (const auto& extra : app.remaining (true))
        {
            if (extra.size() > 1 && extra[0] == '-')
                return error = "unknown option " + juce::String (juce::CharPointer_UTF8 (extra.c_str())), false;
            given.push_back (extra);
        }
        given.insert (given.end(), afterOptions.begin(), afterOptions.end());
        if (given.size() > 1)
            return error = "only one ARCHIVE may be given", false;
        if (! given.empty())
            result.archive = juce::String (juce::CharPointer_UTF8 (given[0].c_str()));

        if (restart->count() > 0 && noRestart->count() > 0)
            return error = "--restart and --no-restart exclude each other", false;
        result.restart = restart->count() > 0 ? 1 : noRestart->count() > 0 ? 0 : -1;
        for (const auto& device : devices)
        {
            if (device.empty())
                return error = valueNeeded.at ("--device"), false;
            result.selection.devices.addIfNotAlreadyThere (juce::String (juce::CharPointer_UTF8 (device.c_str())));
        }
        if (logs.size() > 1)
            return error = "--log is given twice", false;
        if (! logs.empty() && logs[0].empty())
            return error = valueNeeded.at ("--log"), false;
        if (! logs.empty())
            result.log = juce::String (juce::CharPointer_UTF8 (logs[0].c_str()));
        // The last --wait holds.
        if (wait->count() > 0)
        {
            const auto& seconds = wait->results().back();
            const auto argument = seconds.empty() ? std::string ("--wait") : "--wait=" + seconds;
            if (! FlashStation::parseWait (juce::String (juce::CharPointer_UTF8 (argument.c_str())),
                                           result.selection.waitSeconds))
                return error = valueNeeded.at ("--wait"), false;
            result.selection.wait = true;
        }
        result.selection.all = all->count() > 0;
        result.json = json->count() > 0;
        result.yes = yes->count() > 0;
        return chooseCommand (result, error);
    }

    // The command named (update when none is), and whether it takes what was given.
    bool chooseCommand (Options& result, juce::String& error) const
    {
        // Each command named, in the order of commandNames, by its word or its option.
        std::vector<std::pair<Command, juce::String>> named;
        for (const auto& name : commandNames)
        {
            const auto word = std::find_if (words.begin(), words.end(), [&] (const auto& w) {
                return w.first == name.command && w.second->parsed();
            });
            const auto option = std::find_if (options.begin(), options.end(), [&] (const auto& o) {
                return o.first == name.command && o.second->count() > 0;
            });
            if (word != words.end())
                named.push_back ({ name.command, name.word });
            else if (option != options.end())
                named.push_back ({ name.command, name.option });
        }
        if (named.empty())
            named.push_back ({ Command::update, "update" });
        result.command = named[0].first;
        const auto& name = named[0].second;

        const unsigned present = (result.archive.isNotEmpty() ? archiveGiven : 0u)
                                 | (result.selection.all ? allGiven : 0u)
                                 | (! result.selection.devices.isEmpty() ? deviceGiven : 0u)
                                 | (result.selection.wait ? waitGiven : 0u) | (result.log.isNotEmpty() ? logGiven : 0u)
                                 | (result.restart == 1 ? restartGiven : 0u)
                                 | (result.restart == 0 ? noRestartGiven : 0u)
                                 | (named.size() > 1 ? otherCommandGiven : 0u);
        for (const auto& refusal : refusals.at (result.command))
            if ((present & refusal.given) != 0)
                return error = refusal.why != nullptr ? name + refusal.why
                                                      : name + " and " + named[1].second + " exclude each other",
                       false;
        return true;
    }

    CLI::App app { "Writes the files of an update archive into attached devices", "vireo-flash" };
    std::vector<std::string> devices, logs, archives;
    CLI::Option* all = nullptr;
    CLI::Option* wait = nullptr;
    CLI::Option* json = nullptr;
    CLI::Option* yes = nullptr;
    CLI::Option* restart = nullptr;
    CLI::Option* noRestart = nullptr;
    CLI::Option* version = nullptr;
    std::vector<CLI::Option*> flags; // the options without a value
    std::vector<std::pair<Command, CLI::App*>> words;
    std::vector<std::pair<Command, CLI::Option*>> options;
};

} // namespace

bool parse (const std::vector<std::string>& arguments, Options& options, juce::String& error)
{
    return Parser().parse (arguments, options, error);
}

bool asksForJson (const std::vector<std::string>& arguments)
{
    return std::find (arguments.begin(), std::find (arguments.begin(), arguments.end(), "--"), "--json")
           != arguments.end();
}

} // namespace FlashOptions
