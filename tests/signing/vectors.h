#pragma once

// Access to the known-answer vectors of the signing scheme (tests/data/vectors).

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <simdjson.h>

#include "testdata.h"

namespace signing_test {

// A parsed vector file; the document lives as long as this object.
struct VectorFile {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
};

// Loads a vector file, or returns null after recording why (the caller then fails).
inline std::unique_ptr<VectorFile> loadVectors(const std::string& name, std::string& why) {
  std::string path = testdata::path("vectors/" + name).string();
  auto f = std::make_unique<VectorFile>();
  if (auto err = f->parser.load(path).get(f->root); err) {
    why = "cannot load " + path + ": " + simdjson::error_message(err);
    return nullptr;
  }
  return f;
}

#define LOAD_VECTORS(var, name)                            \
  std::string var##_why;                                   \
  auto var = ::signing_test::loadVectors(name, var##_why); \
  if (!var) FAIL() << var##_why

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
