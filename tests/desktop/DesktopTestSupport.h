// Helpers of the desktop tests: fixture files, bytes in hex, Windows path forms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace desktop_test {

using Bytes = std::vector<uint8_t>;

// A file of tests/fixtures/desktop.
inline std::string Fixture(const std::string& name) { return std::string(SUITE_FIXTURES_DIR) + "/desktop/" + name; }

inline Bytes ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline Bytes ReadFixture(const std::string& name) { return ReadBytes(Fixture(name)); }

// Lower-case hex without separators.
inline std::string Hex(const void* data, size_t size) {
  static const char digits[] = "0123456789abcdef";
  const uint8_t* p = static_cast<const uint8_t*>(data);
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}
inline std::string Hex(const Bytes& b) { return Hex(b.data(), b.size()); }
inline std::string Hex(const std::string& s) { return Hex(s.data(), s.size()); }

// The path with backslashes, as Windows programs and the registry expect it.
inline std::string WindowsPath(std::string path) {
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}

}  // namespace desktop_test
