#pragma once

// Access to the known-answer vectors of the signing scheme (../shared/crypto/vectors beside the
// repository, or the directory named by LIGHTER_CRYPTO_VECTORS).

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <simdjson.h>

namespace signing_test {

inline std::filesystem::path vectorsDir() {
  if (const char* env = std::getenv("LIGHTER_CRYPTO_VECTORS"); env != nullptr && *env != '\0') {
    return env;
  }
  return std::filesystem::path(LIGHTER_SOURCE_DIR) / ".." / "shared" / "crypto" / "vectors";
}

// A parsed vector file; the document lives as long as this object.
struct VectorFile {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
};

// Loads a vector file, or returns null after recording why (the caller then skips).
inline std::unique_ptr<VectorFile> loadVectors(const std::string& name, std::string& why) {
  std::filesystem::path path = vectorsDir() / name;
  if (!std::filesystem::exists(path)) {
    why = "known-answer vectors not found at " + path.string() +
          " (set LIGHTER_CRYPTO_VECTORS to the vectors directory)";
    return nullptr;
  }
  auto f = std::make_unique<VectorFile>();
  if (auto err = f->parser.load(path.string()).get(f->root); err) {
    why = "cannot parse " + path.string() + ": " + simdjson::error_message(err);
    return nullptr;
  }
  return f;
}

#define LOAD_VECTORS_OR_SKIP(var, name)                               \
  std::string var##_why;                                              \
  auto var = ::signing_test::loadVectors(name, var##_why);            \
  if (!var) {                                                         \
    if (var##_why.rfind("cannot parse", 0) == 0) FAIL() << var##_why; \
    GTEST_SKIP() << var##_why;                                        \
  }

inline std::vector<uint8_t> unhex(std::string_view s) {
  std::vector<uint8_t> out;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    ADD_FAILURE() << "bad hex digit in a vector: " << c;
    return 0;
  };
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(static_cast<uint8_t>(nib(s[i]) << 4 | nib(s[i + 1])));
  return out;
}

template <size_t N>
std::array<uint8_t, N> unhexFixed(std::string_view s) {
  std::vector<uint8_t> v = unhex(s);
  std::array<uint8_t, N> out{};
  EXPECT_EQ(v.size(), N) << s;
  std::copy_n(v.begin(), std::min(N, v.size()), out.begin());
  return out;
}

inline std::string str(simdjson::dom::element e) {
  return std::string(std::string_view(e));
}

}  // namespace signing_test
