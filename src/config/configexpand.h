#pragma once

// YAML decoding with ${...} references: the text is parsed into a node tree, references in text
// values are replaced, and only then is the tree decoded into a record. Scalar typing follows the
// YAML 1.2 core schema: a plain scalar is typed from its text (re-typed after expansion), a quoted
// or block scalar is always text.

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace config {

struct Config;
struct MarketConfig;
struct AccountConfig;

// ---- Document tree ---------------------------------------------------------------------------

struct YamlNode {
  enum class Kind { document, sequence, mapping, scalar, alias };

  Kind kind = Kind::scalar;
  int line = 0;  // 1-based line of the node's first character
  // Scalars: the text, and how it was written. `plain` is an untagged scalar without quotes or
  // block indicator: its type comes from its text. `tag` is an explicit tag in short form
  // ("!!str", "!!int", "!custom"), empty when none.
  std::string value;
  std::string tag;
  bool plain = false;
  std::vector<YamlNode*> children;   // documents: one; mappings: key, value, key, value, ...
  const YamlNode* target = nullptr;  // aliases: the anchored node
  std::string anchor;                // the anchor's name, on anchored nodes and aliases

  // The node itself, or an alias's anchored node.
  const YamlNode& deref() const { return kind == Kind::alias ? *target : *this; }
};

// True for a null scalar: "~", "null", an empty plain value, or one tagged !!null.
bool isNull(const YamlNode& node);

// A parsed document; owns its nodes. An alias points at its anchor's node, so that node is shared.
class YamlDocument {
 public:
  YamlNode& root() { return *root_; }
  const YamlNode& root() const { return *root_; }
  // The content of the document node.
  const YamlNode& content() const { return *root_->children.front(); }

  YamlNode& add(YamlNode::Kind kind, int line);

 private:
  std::vector<std::unique_ptr<YamlNode>> nodes_;
  YamlNode* root_ = nullptr;
};

// Parses the first document of text. Syntax errors read "yaml: line N: <what>"; a text without
// any document fails with "EOF".
util::Result<YamlDocument> parseYaml(std::string_view text);

// ---- Reference expansion ---------------------------------------------------------------------

// True when text contains "${" or "$$".
bool HasReference(std::string_view text);
// A variable name: letters, digits and '_', not empty, not starting with a digit.
bool validName(std::string_view name);
// Replaces every reference in text.
util::Result<std::string> Expand(std::string_view text);
// The replacement of one reference, given the text between "${" and "}".
util::Result<std::string> resolve(std::string_view body);

// Expands the text scalars below node, in place; mapping keys are never expanded and aliases are
// left alone (their anchored node is expanded where it stands). Errors carry the scalar's line:
// "config line N: ...". Values under secret keys are kept out of error texts.
util::Status expandNode(YamlNode& node);

// Keys whose values are secrets: their text never appears in an error.
bool isSecretKey(std::string_view key);

// The whole content of a file. A missing file fails with ErrorCode::not_found.
util::Result<std::string> readFile(const std::string& path);

// ---- Decoding --------------------------------------------------------------------------------

// Decodes a tree into typed fields, collecting every type error; status() reports them together:
// "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!str `abc` into int64". A null value
// leaves a scalar field as it was and empties a list.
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
  template <class T>
  void decodeInt(const YamlNode& node, T& out, std::string_view type);
  void typeError(const YamlNode& node, std::string_view type);
  void addError(int line, std::string text);
  // False (after a type error) when node is a collection where a scalar was wanted.
  bool wantScalar(const YamlNode& node, std::string_view type);
  void collectEntries(const YamlNode& mapping,
                      std::vector<std::pair<std::string_view, const YamlNode*>>& entries);

  std::vector<std::string> errors_;
  bool secret_ = false;  // decoding a value under a secret key: its text stays out of errors
};

// Field tables of the records, beside the records in config.cpp.
void decodeRecord(YamlDecoder& d, const YamlNode& node, Config& out);
void decodeRecord(YamlDecoder& d, const YamlNode& node, MarketConfig& out);
void decodeRecord(YamlDecoder& d, const YamlNode& node, AccountConfig& out);

template <class T>
void YamlDecoder::decodeList(const YamlNode& node, std::vector<T>& out, std::string_view type) {
  const YamlNode& n = node.deref();
  if (isNull(n)) {
    out.clear();
    return;
  }
  if (n.kind != YamlNode::Kind::sequence) {
    typeError(n, type);
    return;
  }
  out.clear();
  for (const YamlNode* item : n.children) {
    out.emplace_back();
    decodeRecord(*this, *item, out.back());
  }
}

// Parses the first document of text, expands it and decodes it over out: keys present overwrite,
// absent keys keep what out holds, unknown keys are ignored.
util::Status Decode(std::string_view text, Config& out);
// Reads in to its end and decodes it.
util::Status DecodeReader(std::istream& in, Config& out);

}  // namespace config
