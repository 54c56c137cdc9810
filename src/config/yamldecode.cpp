/*
 * Decodes a parsed YAML node tree into typed values. Each decode overload follows aliases, charges
 * the decoder's shared budget through spend, checks that the node is a scalar and types it with
 * scalarOf. It writes the output only when the value fits, so a null or a faulty value leaves the
 * member as it was. Faults do not stop decoding: they collect in errors_ and status() reports them
 * together. collectEntries flattens a mapping and its merge sources into key-value entries.
 */
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "config/configexpand.h"
#include "config/configexpand_detail.h"
#include "util/format.h"

namespace config {

namespace {

// The shapes of scalar values, as errors name them.
constexpr std::string_view kText = "text";
constexpr std::string_view kBoolean = "a boolean";
constexpr std::string_view kNumber = "a number";

// A scalar's typed value: text when quoted, from its text when plain, as its tag says when
// tagged. A tag the text cannot satisfy ("!!int abc") is an error.
util::Result<Scalar> scalarOf(const YamlNode& n) {
  // Untagged: a plain scalar is typed from its text ("5" is an integer); a quoted one gets a
  // default Scalar, the same result resolvePlain gives for text such as "abc".
  if (n.tag.empty()) return n.plain ? resolvePlain(n.value) : Scalar{};
  static const std::unordered_set<std::string_view> typed = {"!!int", "!!float", "!!bool",
                                                             "!!null"};
  if (!typed.contains(n.tag)) return Scalar{};  // !!str, and tags of no known type: text
  Scalar s = resolvePlain(n.value);
  // A !!float tag on whole-number text is widened so that the tag check below passes: "!!float 3"
  // becomes floating 3.0.
  if (n.tag == "!!float" && s.type == Scalar::Type::integer) {
    s.type = Scalar::Type::floating;
    s.f = static_cast<double>(s.i);
  } else if (n.tag == "!!float" && s.type == Scalar::Type::uinteger) {
    s.type = Scalar::Type::floating;
    s.f = static_cast<double>(s.u);
  }
  // The resolved type must agree with the tag: "!!int 1.5" resolves to !!float and "!!bool 1" to
  // !!int, so both fail here.
  if (s.tag() != n.tag) {
    return util::failf("cannot decode {} `{}` as a {}", s.tag(), shown(n, n.value), n.tag);
  }
  return s;
}

}  // namespace

// ---- Decoding --------------------------------------------------------------------------------

std::optional<std::span<YamlNode* const>> YamlDecoder::listItems(const YamlNode& node,
                                                                 std::string_view shape) {
  // A spent budget or a wrong kind (after a type error) gives nullopt. A null node gives an empty
  // span, so a null list decodes as no items. The span points into the node's children.
  const YamlNode& n = node.deref();
  if (!spend(n)) return std::nullopt;
  if (isNull(n)) return std::span<YamlNode* const>();
  if (n.kind != YamlNode::Kind::sequence) {
    typeError(n, shape);
    return std::nullopt;
  }
  return std::span<YamlNode* const>(n.children);
}

void YamlDecoder::addError(int line, std::string text) {
  // Past kMaxListedErrors, errors are only counted; status() then reports them as "... and N
  // more".
  if (errors_.size() == kMaxListedErrors) {
    ++unlisted_;
    return;
  }
  errors_.push_back(fmt::format("line {}: {}", line, text));
}

// Each call costs one step, plus the bytes that wantScalar passes for scalar text. The first call
// that exceeds either budget records one error and sets spent_. After that every call returns
// false without adding errors, and callers just stop.
bool YamlDecoder::spend(const YamlNode& node, size_t bytes) {
  if (spent_) return false;
  std::string_view what;
  if (stepsLeft_ == 0) {
    what = "values";
  } else if (bytes > bytesLeft_) {
    what = "bytes of text";
  } else {
    --stepsLeft_;
    bytesLeft_ -= bytes;
    return true;
  }
  spent_ = true;
  // Listed even past kMaxListedErrors: it says why decoding stopped.
  errors_.push_back(fmt::format("line {}: more than {} {} to decode (aliases count at every use)",
                                node.line, stepsLeft_ == 0 ? kMaxDecodeSteps : kMaxDecodedBytes,
                                what));
  return false;
}

void YamlDecoder::typeError(const YamlNode& node, std::string_view shape) {
  const YamlNode& n = node.deref();
  // Collections are named by kind, e.g. "cannot unmarshal !!seq into a boolean".
  if (n.kind == YamlNode::Kind::mapping || n.kind == YamlNode::Kind::sequence) {
    addError(n.line, fmt::format("cannot unmarshal {} into {}",
                                 n.kind == YamlNode::Kind::mapping ? "!!map" : "!!seq", shape));
    return;
  }
  std::string tag = n.tag;
  // Untagged scalars are named by what their text resolves to, so plain 5 reads as "!!int `5`";
  // quoted ones read as !!str.
  if (tag.empty()) tag = n.plain ? std::string(resolvePlain(n.value).tag()) : "!!str";
  std::string_view v = n.value;
  // Values of more than 10 bytes are cut to their first 7 and "...", so "abcdefghijk" shows as
  // "abcdefg...".
  std::string text = v.size() > 10 ? fmt::format("{}...", v.substr(0, 7)) : std::string(v);
  addError(n.line, fmt::format("cannot unmarshal {} `{}` into {}", tag, shown(n, text), shape));
}

bool YamlDecoder::wantScalar(const YamlNode& node, std::string_view shape) {
  // Charges the dereferenced text's length, so an aliased string counts against the byte budget at
  // every use.
  if (!spend(node, node.deref().value.size())) return false;
  if (node.deref().kind == YamlNode::Kind::scalar) return true;
  typeError(node, shape);
  return false;
}

void YamlDecoder::decode(const YamlNode& node, std::string& out) {
  const YamlNode& n = node.deref();
  if (!wantScalar(n, kText)) return;
  auto s = scalarOf(n);
  if (!s) return addError(n.line, s.error().message());
  // Any non-null scalar keeps its raw text, so 5 and true decode as "5" and "true"; a null leaves
  // out unchanged.
  if (s->type != Scalar::Type::null) out = n.value;
}

void YamlDecoder::decode(const YamlNode& node, bool& out) {
  const YamlNode& n = node.deref();
  if (!wantScalar(n, kBoolean)) return;
  auto s = scalarOf(n);
  if (!s) return addError(n.line, s.error().message());
  switch (s->type) {
    case Scalar::Type::null:
      return;
    case Scalar::Type::boolean:
      out = s->b;
      return;
    case Scalar::Type::text: {
      // The YAML 1.1 words, accepted where a boolean is expected.
      static const std::unordered_map<std::string_view, bool> words = {
          {"y", true},   {"Y", true},    {"yes", true},  {"Yes", true},
          {"YES", true}, {"on", true},   {"On", true},   {"ON", true},
          {"n", false},  {"N", false},   {"no", false},  {"No", false},
          {"NO", false}, {"off", false}, {"Off", false}, {"OFF", false}};
      if (auto it = words.find(n.value); it != words.end()) {
        out = it->second;
        return;
      }
      break;
    }
    default:
      break;
  }
  // Reached for numbers and for text outside the word list, e.g. 1 or maybe.
  typeError(n, kBoolean);
}

void YamlDecoder::decode(const YamlNode& node, double& out) {
  const YamlNode& n = node.deref();
  if (!wantScalar(n, kNumber)) return;
  auto s = scalarOf(n);
  if (!s) return addError(n.line, s.error().message());
  switch (s->type) {
    case Scalar::Type::null:
      return;
    case Scalar::Type::integer:
      // Integers widen to double; above 2^53 the nearest double is taken.
      out = static_cast<double>(s->i);
      return;
    case Scalar::Type::uinteger:
      out = static_cast<double>(s->u);
      return;
    case Scalar::Type::floating:
      out = s->f;
      return;
    default:
      // Text and booleans are refused: true does not decode as 1.
      typeError(n, kNumber);
  }
}

template <class T>
void YamlDecoder::decodeInt(const YamlNode& node, T& out, std::string_view shape) {
  const YamlNode& n = node.deref();
  if (!wantScalar(n, shape)) return;
  auto s = scalarOf(n);
  if (!s) return addError(n.line, s.error().message());
  using L = std::numeric_limits<T>;
  switch (s->type) {
    case Scalar::Type::null:
      return;
    case Scalar::Type::integer:
      // std::cmp_* compares signed and unsigned values by their true value. So -1 into uint8_t
      // fails the min test instead of wrapping to 255, and 300 fails the max test.
      if (std::cmp_greater_equal(s->i, L::min()) && std::cmp_less_equal(s->i, L::max())) {
        out = static_cast<T>(s->i);
        return;
      }
      break;
    case Scalar::Type::uinteger:
      if (std::cmp_less_equal(s->u, L::max())) {
        out = static_cast<T>(s->u);
        return;
      }
      break;
    case Scalar::Type::floating:
      // Whole numbers written as floats (1e3) fit; a fraction is refused rather than cut off.
      // L::max() + 1 is a power of two and exact as a double.
      if (std::trunc(s->f) == s->f && s->f >= static_cast<double>(L::min()) &&
          s->f < static_cast<double>(L::max()) + 1.0) {
        out = static_cast<T>(s->f);
        return;
      }
      break;
    default:
      break;
  }
  typeError(n, shape);
}

// The template is defined only here, so these three types are the ones other files can decode
// through it.
template void YamlDecoder::decodeInt(const YamlNode&, int64_t&, std::string_view);
template void YamlDecoder::decodeInt(const YamlNode&, int16_t&, std::string_view);
template void YamlDecoder::decodeInt(const YamlNode&, uint8_t&, std::string_view);

void YamlDecoder::collectEntries(const YamlNode& mapping, Entries& entries) {
  // Depth-first over the merge sources, so the mapping's own keys come first, then each source's
  // keys in order; the first entry of a key wins. Every mapping is visited once, however many
  // aliases lead to it.
  std::unordered_set<std::string_view> seen;
  std::unordered_set<const YamlNode*> visited;
  std::vector<const YamlNode*> stack{&mapping};
  while (!stack.empty()) {
    const YamlNode& m = *stack.back();
    stack.pop_back();
    // Two merge sources aliasing one mapping contribute once.
    if (!visited.insert(&m).second) continue;
    std::unordered_map<std::string_view, int> lines;
    std::vector<const YamlNode*> sources;
    // Children alternate key and value; an odd trailing child is ignored.
    for (size_t i = 0; i + 1 < m.children.size(); i += 2) {
      const YamlNode& key = m.children[i]->deref();
      // Each key costs a step; a spent budget ends the walk and keeps the entries gathered so far.
      if (!spend(key)) return;
      if (key.kind != YamlNode::Kind::scalar) continue;
      // lines is per mapping, so the same key in a mapping and in one of its merge sources is no
      // error; seen keeps the first.
      if (auto [it, fresh] = lines.emplace(key.value, key.line); !fresh) {
        addError(key.line,
                 fmt::format("mapping key {} already defined at line {}",
                             key.secret ? kRedacted : util::quote(key.value), it->second));
        continue;
      }
      if (isMergeKey(key)) {
        sources.push_back(&m.children[i + 1]->deref());
      } else if (seen.insert(key.value).second) {
        entries.emplace_back(key.value, m.children[i + 1]);
      }
    }
    std::vector<const YamlNode*> found;
    for (const YamlNode* src : sources) {
      bool ok = src->kind == YamlNode::Kind::mapping;
      if (src->kind == YamlNode::Kind::sequence) {
        ok = true;
        // Every item is charged. Once an item is not a mapping, it and the items after it are not
        // merged, and the source gets a single error.
        for (const YamlNode* item : src->children) {
          if (!spend(*item)) return;
          ok = ok && item->deref().kind == YamlNode::Kind::mapping;
          if (ok) found.push_back(&item->deref());
        }
      } else if (ok) {
        found.push_back(src);
      }
      if (!ok) addError(src->line, "map merge requires map or sequence of maps as the value");
    }
    // Reversed so that the first source is popped next: for <<: [*a, *b], a's keys, and those of
    // a's own sources, come before b's.
    for (auto it = found.rbegin(); it != found.rend(); ++it) stack.push_back(*it);
  }
}

bool YamlDecoder::mappingEntries(const YamlNode& node, std::string_view shape, Entries& entries) {
  const YamlNode& n = node.deref();
  // false covers a null node, which adds no error, as well as a wrong kind or a spent budget.
  // entries is appended to, not cleared.
  if (!spend(n)) return false;
  if (isNull(n)) return false;
  if (n.kind != YamlNode::Kind::mapping) {
    typeError(n, shape);
    return false;
  }
  collectEntries(n, entries);
  return true;
}

util::Status YamlDecoder::status() const {
  if (errors_.empty()) return {};
  // Gives the listed errors each on its own indented line, then the count of unlisted ones when
  // there are any.
  std::string more = unlisted_ == 0 ? "" : fmt::format("\n  ... and {} more", unlisted_);
  return util::failf("yaml: unmarshal errors:\n  {}{}", fmt::join(errors_, "\n  "), more);
}

}  // namespace config
