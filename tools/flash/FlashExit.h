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
    exitCancelled = 6
};
