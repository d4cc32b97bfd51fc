#pragma once

// vireo-flash's exit statuses, as --help lists them for scripts.

enum ExitCode
{
    exitVerified = 0,
    exitTransferFailed = 1,
    exitUsage = 2,
    exitNoDevice = 3,
    exitRangeCheckFailed = 4,
    exitArchive = 5,
    exitCancelled = 6,
    // Every device did as the run asked, but the record of one did not reach
    // the log --log names (a full disk, a file that takes no writes).
    exitRecordNotLogged = 7,
    // The person asked "Continue?" answered no: nothing was written. Its own
    // status, apart from 6, so that a script can tell a refusal from a signal.
    exitDeclined = 8
};
