#pragma once

// YAML decoding with ${...} references: the text is parsed into a node tree, references in text
// values are replaced, and only then is the tree decoded into a record. This is what the loader
// calls; the tree, the expansion and the scalar typing behind it are in configexpand_detail.h.

#include <cstddef>
#include <cstdint>
#include <istream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "config/yamlrecord.h"
#include "util/error.h"

namespace config {

struct Config;
struct YamlNode;

// What one load may read and build. A real configuration is a few kilobytes and a key file a
// few hundred bytes; the limits only make a mistaken or hostile file (a reference to /dev/zero, a
// log file given as the configuration, an alias of a long text used over and over) fail at once
// instead of filling memory. Every limit is refused with an error naming it.
//
// The configuration text: 1 MiB.
inline constexpr size_t kMaxConfigBytes = 1 << 20;
// What one ${file:} reference reads: 64 KiB.
inline constexpr size_t kMaxFileReferenceBytes = 64 << 10;
// What all references of a document produce together: 1 MiB.
inline constexpr size_t kMaxExpandedBytes = 1 << 20;
// Nodes of the parsed document (about 200 bytes each).
inline constexpr size_t kMaxYamlNodes = 1 << 16;
// Decoding, where an alias counts at every use: values and entries visited, and text copied into
// the record.
inline constexpr size_t kMaxDecodeSteps = 1 << 20;
inline constexpr size_t kMaxDecodedBytes = 4 << 20;
// Type errors listed in one error text; the rest are counted.
inline constexpr size_t kMaxListedErrors = 20;

// Parses the first document of text, expands it and decodes it over out: keys present overwrite,
// absent keys keep what out holds, unknown keys are ignored.
util::Status decodeConfig(std::string_view text, Config& out);
// Reads in to its end (at most kMaxConfigBytes) and decodes it.
util::Status decodeConfigStream(std::istream& in, Config& out);

// The content of a file, refused once it passes limit bytes; nothing beyond limit + 1 bytes is
// read, so an endless source fails as fast as a large file. A missing file fails with
// ErrorCode::not_found.
util::Result<std::string> readFile(const std::string& path, size_t limit);

// Decodes a tree into typed fields, collecting every type error; status() reports them together:
// "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!str `abc` into a 64-bit integer". Errors
// name the YAML shape the value should have had, never a type of the program. A null value leaves
// a scalar field or a record as it was and empties a list. Values that are secrets, or hold
// content read from a file, appear in errors as "[redacted]".
class YamlDecoder {
 public:
  void decode(const YamlNode& node, std::string& out);
  void decode(const YamlNode& node, bool& out);
  void decode(const YamlNode& node, double& out);
  void decode(const YamlNode& node, int64_t& out) { decodeInt(node, out, "a 64-bit integer"); }
  void decode(const YamlNode& node, int16_t& out) {
    decodeInt(node, out, "an integer from -32768 to 32767");
  }
  void decode(const YamlNode& node, uint8_t& out) {
    decodeInt(node, out, "an integer from 0 to 255");
  }

  // A described record (yamlrecord.h), from a mapping.
  template <yaml::Described T>
  void decode(const YamlNode& node, T& out);
  // A sequence of described records; it replaces the list as a whole.
  template <yaml::Described T>
  void decode(const YamlNode& node, std::vector<T>& out);

  util::Status status() const;

 private:
  using Entries = std::vector<std::pair<std::string_view, const YamlNode*>>;

  // The entries of a mapping, merged entries ("<<") included; an entry written in the mapping
  // wins over a merged one, and an earlier merge source over a later one. False when there is
  // nothing to decode: a null, or (after a type error naming `shape`) another kind of node.
  bool mappingEntries(const YamlNode& node, std::string_view shape, Entries& entries);
  // The items of a sequence (none for a null); nothing, after a type error, for another kind.
  std::optional<std::span<YamlNode* const>> listItems(const YamlNode& node, std::string_view shape);
  template <class T>
  void decodeInt(const YamlNode& node, T& out, std::string_view shape);
  template <class T, size_t... I>
  void decodeFieldAt(size_t i, const YamlNode& value, T& out, std::index_sequence<I...>);
  void typeError(const YamlNode& node, std::string_view shape);
  void addError(int line, std::string text);
  // False (after a type error) when node is a collection where a scalar was wanted.
  bool wantScalar(const YamlNode& node, std::string_view shape);
  void collectEntries(const YamlNode& mapping, Entries& entries);

  // Charges the decoding of node (and bytes of text) against the budget; false, after one error,
  // once it is spent, and from then on every decode does nothing.
  bool spend(const YamlNode& node, size_t bytes = 0);

  std::vector<std::string> errors_;
  size_t unlisted_ = 0;  // errors past kMaxListedErrors
  size_t stepsLeft_ = kMaxDecodeSteps;
  size_t bytesLeft_ = kMaxDecodedBytes;
  bool spent_ = false;
};

template <class T, size_t... I>
void YamlDecoder::decodeFieldAt(size_t i, const YamlNode& value, T& out,
                                std::index_sequence<I...>) {
  (void)((i == I && (decode(value, out.*std::get<I>(yaml::recordOf<T>.fields).member), true)) ||
         ...);
}

template <yaml::Described T>
void YamlDecoder::decode(const YamlNode& node, T& out) {
  Entries entries;
  if (!mappingEntries(node, yaml::recordOf<T>.shape, entries)) return;
  constexpr const auto& keys = yaml::keysOf<T>;
  for (const auto& [key, value] : entries) {
    for (size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == key) {
        decodeFieldAt(i, *value, out, std::make_index_sequence<keys.size()>{});
        break;
      }
    }
  }
}

template <yaml::Described T>
void YamlDecoder::decode(const YamlNode& node, std::vector<T>& out) {
  auto items = listItems(node, yaml::recordOf<T>.listShape);
  if (!items) return;
  out.clear();
  for (const YamlNode* item : *items) {
    out.emplace_back();
    decode(*item, out.back());
  }
}

}  // namespace config
