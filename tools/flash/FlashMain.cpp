// vireo-flash: the update without the window. Finds the compatible devices as
// the program does, runs the same range check and request sequence through the
// update engine, and reports on stdout for a person or, with --json, for
// another program. Several devices are updated at once, each on its own thread.
//
// The command line (FlashOptions), the commands (FlashCommands), the devices
// (FlashDevices), the archive (FlashArchive) and one device's update
// (FlashUpdate) live beside this file.

#include "FlashCommands.h"
#include "FlashExit.h"
#include "FlashOptions.h"
#include "FlashPlatform.h"
#include "FlashReport.h"

#include <cstdio>

int main (int argc, char** argv)
{
    // The arguments in UTF-8 on every platform, as every text of the tool is.
    const auto arguments = FlashPlatform::argumentsInUtf8 (argc, argv);
    FlashPlatform::writeUtf8ToConsole();

    FlashOptions::Options options;
    juce::String error;
    const bool understood = FlashOptions::parse (arguments, options, error);
    if (understood && options.help)
    {
        std::fputs (FlashOptions::usage, stdout);
        return exitVerified;
    }
    if (understood && options.version)
    {
        std::fputs ("vireo-flash " VIREO_FLASH_VERSION "\n", stdout);
        return exitVerified;
    }

    const bool json = understood ? options.json : FlashOptions::asksForJson (arguments);
    const bool list = understood && options.command == FlashOptions::Command::list;
    const auto form = json                                          ? Report::Form::json
                      : ! list && FlashPlatform::stdoutIsTerminal() ? Report::Form::terminal
                                                                    : Report::Form::lines;
    Report report (form);
    report.start (VIREO_FLASH_VERSION);

    int code = exitUsage;
    ExitSummary summary;
    if (understood)
        code = runCommand (options, report, summary);
    else
    {
        report.note ("vireo-flash: " + Report::oneLine (error));
        report.say ("(vireo-flash --help shows how to use it)");
    }
    report.finish (code, summary.text, summary.fields);
    return code;
}
