// Helpers shared by the configuration-file tests.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/TestSupport.h"

namespace initest {

inline std::string ReadBinary(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void WriteBinary(const std::string& path, const std::string& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

// A fresh copy of a fixture from tests/fixtures/common in a scratch folder.
inline std::string CopyFixture(const std::string& name, const std::string& hint)
{
    std::string path = suite::test::ScratchDir(hint) + "/" + name;
    WriteBinary(path, ReadBinary(suite::test::FixturePath("common/" + name)));
    return path;
}

inline void SetEnv(const char* name, const char* value)
{
#ifdef _WIN32
    _putenv_s(name, value ? value : "");
#else
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
#endif
}

// Sets (or removes, with null) an environment variable for a scope.
class EnvScope {
public:
    EnvScope(const char* name, const char* value) : m_name(name)
    {
        if (const char* old = std::getenv(name)) {
            m_had = true;
            m_old = old;
        }
        SetEnv(name, value);
    }
    ~EnvScope() { SetEnv(m_name.c_str(), m_had ? m_old.c_str() : nullptr); }

private:
    std::string m_name;
    bool m_had = false;
    std::string m_old;
};

} // namespace initest
