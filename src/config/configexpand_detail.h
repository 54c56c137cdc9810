#pragma once

// The parts behind configexpand.h, shared by its three units (yamltree.cpp: the document tree
// and scalar typing; configexpand.cpp: ${...} references; yamldecode.cpp: decoding into records)
// and their tests. Scalar typing follows the YAML 1.2 core schema: a plain scalar is typed from
// its text (re-typed after expansion), a quoted or block scalar is always text.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/configexpand.h"
#include "util/error.h"

namespace config {

// ---- Document tree (yamltree.cpp) ------------------------------------------------------------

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
  // The node's text never appears in an error: it reaches a secret key by some road (written
  // under one, anchored and aliased under one, merged), or it holds content read from a file or
  // a secret variable's value.
  bool secret = false;
  std::vector<YamlNode*> children;  // documents: one; mappings: key, value, key, value, ...
  YamlNode* target = nullptr;       // aliases: the anchored node
  std::string anchor;               // the anchor's name, on anchored nodes and aliases

  // The node itself, or an alias's anchored node.
  const YamlNode& deref() const { return kind == Kind::alias ? *target : *this; }
};

// A parsed document; owns its nodes. An alias points at its anchor's node, so that node is shared.
class YamlDocument {
 public:
  YamlNode& root() { return *root_; }
  const YamlNode& root() const { return *root_; }
  // The content of the document node.
  const YamlNode& content() const { return *root_->children.front(); }

  YamlNode& add(YamlNode::Kind kind, int line);
  size_t size() const { return nodes_.size(); }

 private:
  std::vector<std::unique_ptr<YamlNode>> nodes_;
  YamlNode* root_ = nullptr;
};

// Parses the first document of text and marks its secrets (see YamlNode::secret). Syntax errors
// read "yaml: line N: <what>"; a text without any document fails with "EOF".
util::Result<YamlDocument> parseYaml(std::string_view text);

// Keys whose values are secrets.
bool isSecretKey(std::string_view key);

// What stands in an error for a secret node's text.
inline constexpr std::string_view kRedacted = "[redacted]";
// text when node may show it in an error, kRedacted otherwise.
inline std::string_view shown(const YamlNode& node, std::string_view text) {
  return node.deref().secret ? kRedacted : text;
}

// ---- Scalar typing (yamltree.cpp) ------------------------------------------------------------

struct Scalar {
  enum class Type { null, boolean, integer, uinteger, floating, text };
  Type type = Type::text;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;  // integers above the int64 range
  double f = 0;

  // The core-schema tag of the type ("!!int").
  std::string_view tag() const;
};

// The type of a plain scalar from its text (YAML 1.2 core schema, with underscores in numbers
// and the leading-zero octal form also accepted).
Scalar resolvePlain(std::string_view text);
// True for a null scalar: "~", "null", an empty plain value, or one tagged !!null.
bool isNull(const YamlNode& node);
// True for a scalar that decodes as text: quoted, block, tagged !!str, or plain text.
bool isText(const YamlNode& node);
// True for the merge key "<<" (plain).
bool isMergeKey(const YamlNode& node);

// ---- Reference expansion (configexpand.cpp) --------------------------------------------------

// True when text contains "${" or "$$".
bool hasReference(std::string_view text);
// A variable name: letters, digits and '_', not empty, not starting with a digit.
bool validName(std::string_view name);
// Replaces every reference in text.
util::Result<std::string> expandReferences(std::string_view text);
// The replacement of one reference, given the text between "${" and "}".
util::Result<std::string> resolve(std::string_view body);

// Expands the text scalars below node, in place; mapping keys are never expanded and aliases are
// left alone (their anchored node is expanded where it stands). Errors carry the scalar's line:
// "config line N: ...". A scalar that takes in a file's content (or a secret variable's value)
// is marked secret; the texts of secret scalars stay out of error texts. What all references of
// one call produce together is limited to kMaxExpandedBytes.
util::Status expandNode(YamlNode& node);

}  // namespace config
