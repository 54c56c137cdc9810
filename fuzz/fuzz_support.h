#pragma once

// What the harnesses share: the input as text, split into frames, and a loud stop for a broken
// invariant (libFuzzer keeps the input that got there).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace fuzz {

inline std::string_view text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Frames of one input, one per line: a corpus file is a conversation, a frame at a time.
inline std::vector<std::string_view> lines(std::string_view in, size_t maxLines = 64) {
  std::vector<std::string_view> out;
  while (!in.empty() && out.size() < maxLines) {
    size_t end = in.find('\n');
    out.push_back(in.substr(0, end));
    if (end == std::string_view::npos) break;
    in.remove_prefix(end + 1);
  }
  return out;
}

[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
  std::abort();
}

inline void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

}  // namespace fuzz
