// Helpers shared by the suite's tests: fixture and scratch paths, and child
// processes that run a named function of the same test program.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace suite::test {

// Full path of a file below tests/fixtures.
std::string FixturePath(const std::string& name);

// A fresh, empty folder for the calling test (below the build tree).
std::string ScratchDir(const std::string& hint);

// Child processes: a test registers a function under a name, then starts the
// test program again with that name; the child runs only that function and
// exits with its result.
using ChildMain = std::function<int(const std::vector<std::string>& args)>;
void RegisterChild(const std::string& name, ChildMain fn);

struct ChildRegistrar {
    ChildRegistrar(const std::string& name, ChildMain fn) { RegisterChild(name, std::move(fn)); }
};

// Called by the test main: if the command line names a child, runs it and exits.
void InstallChildDispatcher(int argc, char** argv);

// Path of the running test program.
std::string SelfPath();

// Runs a command line with /bin/sh and waits up to 30 s for it; false when it
// could not be started or did not end in time.
bool Shell(const std::string& line, int& exitCode);

} // namespace suite::test
