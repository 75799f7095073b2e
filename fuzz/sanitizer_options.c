/* Linked into every fuzz target: every sanitizer report ends the run with a
 * failure, so a report is a finding (the build also compiles with
 * -fno-sanitize-recover); the options in the environment still come after these. */
const char* __ubsan_default_options(void);
const char* __asan_default_options(void);

const char* __ubsan_default_options(void)
{
    return "halt_on_error=1:print_stacktrace=1";
}

const char* __asan_default_options(void)
{
    return "halt_on_error=1:detect_leaks=1";
}
