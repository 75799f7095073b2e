/*
 * Builds fixture and scratch paths and lets the test program start itself again as a child.
 * Functions registered by name wait in one map until InstallChildDispatcher finds a matching
 * argument, runs the function and ends the process. Registration must therefore come before the
 * dispatcher runs.
 */
#include "tests/support/TestSupport.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "platform/Process.h"

namespace suite::test {

namespace {
// Built on first use, since a static ChildRegistrar in another source file may register before
// this file's own globals are set up.
std::map<std::string, ChildMain>& Children()
{
    static std::map<std::string, ChildMain> children;
    return children;
}
std::string g_self;
}

std::string FixturePath(const std::string& name)
{
    return std::string(SUITE_FIXTURES_DIR) + "/" + name;
}

std::string ScratchDir(const std::string& hint)
{
    static std::atomic<int> counter{0};
    // Process id and counter keep parallel runs and repeated hints apart: hint "a" in process 50
    // gives a-50-0, and a later call a different number. Leftovers of an earlier process with the
    // same id are removed.
    std::string dir = std::string(SUITE_TEST_TMP_DIR) + "/" + hint + "-" +
                      std::to_string(platform::CurrentProcessId()) + "-" + std::to_string(counter++);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    std::filesystem::create_directories(dir);
    return dir;
}

void RegisterChild(const std::string& name, ChildMain fn)
{
    Children()[name] = std::move(fn);
}

std::string SelfPath()
{
    return g_self.empty() ? platform::ExecutablePath() : g_self;
}

void InstallChildDispatcher(int argc, char** argv)
{
    g_self = platform::ExecutablePath();
    for (int i = 1; i < argc; ++i) {
        const char* prefix = "--child=";
        if (std::strncmp(argv[i], prefix, std::strlen(prefix)) != 0)
            continue;
        std::string name = argv[i] + std::strlen(prefix);
        // What follows the marker goes to the child: "--child=foo x y" runs foo with x and y.
        std::vector<std::string> args(argv + i + 1, argv + argc);
        auto it = Children().find(name);
        if (it == Children().end()) {
            std::cerr << "unknown child " << name << "\n";
            std::exit(97);
        }
        std::exit(it->second(args));
    }
}

bool Shell(const std::string& line, int& exitCode)
{
    platform::ChildProcess child;
    if (!child.Start("/bin/sh", {"-c", line}))
        return false;
    return child.Wait(30000, exitCode);
}

} // namespace suite::test
