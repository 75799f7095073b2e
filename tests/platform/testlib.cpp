// Loaded by the dynamic-library tests.
#if defined(_WIN32)
#define TESTLIB_EXPORT extern "C" __declspec(dllexport)
#else
#define TESTLIB_EXPORT extern "C" __attribute__((visibility("default")))
#endif

TESTLIB_EXPORT int TestLibAnswer(int x)
{
    return x * 2 + 1;
}
