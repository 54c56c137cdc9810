#pragma once

// The data files tests read, kept in the repository under tests/data: captured exchange messages
// (samples/) and the signing scheme's known-answer vectors (vectors/).

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace testdata {

inline std::filesystem::path path(const std::string& relative) {
  return std::filesystem::path(LIGHTER_TEST_DATA_DIR) / relative;
}

// The whole file. A missing file throws: a test that needs data must fail, not pass on nothing.
inline std::string read(const std::string& relative) {
  std::ifstream in(path(relative), std::ios::binary);
  if (!in) throw std::runtime_error("test data missing: " + path(relative).string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One captured exchange message.
inline std::string sample(const std::string& name) {
  return read("samples/" + name);
}

}  // namespace testdata
