// The sanitizers' settings for every program of the sanitizer build, whoever
// starts it (ctest, the scripts, a developer by hand): the sanitizer runtime
// reads these before main().

extern "C" {

// A report ends the program with an exit status of its own, 99, which no
// program of the project gives for a reason of its own (the window program
// ends with 0 or 1, the tools with single digits, 127 or 130): a test that
// expects a program to refuse its job cannot take a report for the refusal.

// umockdev's library is preloaded ahead of the sanitizer's runtime in the
// suites that emulate USB devices; it wraps the system's calls and hands them
// on, so the runtime's check of the library order is left out. Leaks are
// reported (the default on Linux) and fail the program.
const char* __asan_default_options()
{
    return "verify_asan_link_order=0:detect_leaks=1:exitcode=99";
}

// The stack of every report, and the program ends at the first.
const char* __ubsan_default_options()
{
    return "print_stacktrace=1:halt_on_error=1:exitcode=99";
}
}
