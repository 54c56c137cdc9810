#pragma once

// YAML decoding with ${...} references: the text is parsed into a node tree, references in text
// values are replaced, and only then is the tree decoded into a record. This is what the loader
// calls; the tree, the expansion and the scalar typing behind it are in configexpand_detail.h.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace config {

struct Config;
struct MarketConfig;
struct AccountConfig;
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
util::Status Decode(std::string_view text, Config& out);
// Reads in to its end (at most kMaxConfigBytes) and decodes it.
util::Status DecodeReader(std::istream& in, Config& out);

// The content of a file, refused once it passes limit bytes; nothing beyond limit + 1 bytes is
// read, so an endless source fails as fast as a large file. A missing file fails with
// ErrorCode::not_found.
util::Result<std::string> readFile(const std::string& path, size_t limit);

// Decodes a tree into typed fields, collecting every type error; status() reports them together:
// "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!str `abc` into int64". A null value
// leaves a scalar field as it was and empties a list. Values that are secrets, or hold content
// read from a file, appear in errors as "[redacted]".
class YamlDecoder {
 public:
  void decode(const YamlNode& node, std::string& out);
  void decode(const YamlNode& node, bool& out);
  void decode(const YamlNode& node, double& out);
  void decode(const YamlNode& node, int64_t& out) { decodeInt(node, out, "int64"); }
  void decode(const YamlNode& node, int16_t& out) { decodeInt(node, out, "int16"); }
  void decode(const YamlNode& node, uint8_t& out) { decodeInt(node, out, "uint8"); }

  // A sequence of records; `type` names the list in errors ("[]config.MarketConfig").
  template <class T>
  void decodeList(const YamlNode& node, std::vector<T>& out, std::string_view type);

  // Calls field(key, value) for every entry of a mapping, merged entries ("<<") included; an
  // entry written in the mapping wins over a merged one, and an earlier merge source over a later
  // one. `type` names the record in errors.
  void decodeMapping(const YamlNode& node, std::string_view type,
                     const std::function<void(std::string_view, const YamlNode&)>& field);

  util::Status status() const;

 private:
  // The items of a sequence (none for a null); nothing, after a type error, for another kind.
  std::optional<std::span<YamlNode* const>> listItems(const YamlNode& node, std::string_view type);
  template <class T>
  void decodeInt(const YamlNode& node, T& out, std::string_view type);
  void typeError(const YamlNode& node, std::string_view type);
  void addError(int line, std::string text);
  // False (after a type error) when node is a collection where a scalar was wanted.
  bool wantScalar(const YamlNode& node, std::string_view type);
  void collectEntries(const YamlNode& mapping,
                      std::vector<std::pair<std::string_view, const YamlNode*>>& entries);

  // Charges the decoding of node (and bytes of text) against the budget; false, after one error,
  // once it is spent, and from then on every decode does nothing.
  bool spend(const YamlNode& node, size_t bytes = 0);

  std::vector<std::string> errors_;
  size_t unlisted_ = 0;  // errors past kMaxListedErrors
  size_t stepsLeft_ = kMaxDecodeSteps;
  size_t bytesLeft_ = kMaxDecodedBytes;
  bool spent_ = false;
};

// Field tables of the records, beside the records in config.cpp.
void decodeRecord(YamlDecoder& d, const YamlNode& node, Config& out);
void decodeRecord(YamlDecoder& d, const YamlNode& node, MarketConfig& out);
void decodeRecord(YamlDecoder& d, const YamlNode& node, AccountConfig& out);

template <class T>
void YamlDecoder::decodeList(const YamlNode& node, std::vector<T>& out, std::string_view type) {
  auto items = listItems(node, type);
  if (!items) return;
  out.clear();
  for (const YamlNode* item : *items) {
    out.emplace_back();
    decodeRecord(*this, *item, out.back());
  }
}

}  // namespace config
