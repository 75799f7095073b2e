// The process environment.
#pragma once

#include <string>
#include <vector>

namespace platform {

// The environment strings ("NAME=value"), in environment order.
std::vector<std::string> EnvironmentStrings();

// Sets `name` to `value`, or removes it when `value` is null. false on failure.
bool SetEnvironment(const char* name, const char* value);

} // namespace platform
