// The process environment.
#pragma once

#include <string>
#include <vector>

namespace platform {

// The environment strings ("NAME=value"), in environment order.
std::vector<std::string> EnvironmentStrings();

// The value of `name`, or null.  On Linux also null in a process that runs
// with more rights than its caller (set-user-id, capabilities): variables
// that choose files (configuration, token files) cannot steer such a program.
const char* TrustedEnvironment(const char* name);

// Sets `name` to `value`, or removes it when `value` is null. false on failure.
bool SetEnvironment(const char* name, const char* value);

} // namespace platform
