/*
 * Parses YAML text into a YamlDocument tree and types plain scalars. TreeBuilder takes yaml-cpp's
 * events, adds each node to the document, which owns it, and links it under the innermost open
 * collection. An anchor is registered only when its node completes, so an alias to a node still
 * open throws. parseYaml reads the first document, turns parser exceptions into errors with lines
 * counted from one, then marks secret subtrees. resolvePlain and its helpers type plain text:
 * special words, integers in several bases, and YAML-style floats.
 */
#include <cctype>
#include <charconv>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include "config/configexpand_detail.h"

namespace config {

// ---- Document tree ---------------------------------------------------------------------------

YamlNode& YamlDocument::add(YamlNode::Kind kind, int line) {
  // Nodes are held by unique_ptr so their addresses stay fixed as nodes_ grows; children and alias
  // targets point at them.
  auto& n = nodes_.emplace_back(std::make_unique<YamlNode>());
  n->kind = kind;
  n->line = line;
  // The first node added, the document node, becomes the root.
  if (root_ == nullptr) root_ = n.get();
  return *n;
}

namespace {

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

// Builds a YamlDocument from the parser's events.
class TreeBuilder : public YAML::EventHandler {
 public:
  explicit TreeBuilder(YamlDocument& doc) : doc_(doc) {}

  void OnDocumentStart(const YAML::Mark& mark) override {
    // Marks count lines from zero; stored lines count from one, as the error texts do.
    open_.push_back({&doc_.add(YamlNode::Kind::document, mark.line + 1), YAML::NullAnchor});
  }
  void OnDocumentEnd() override { open_.clear(); }

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    YamlNode& n = attach(YamlNode::Kind::scalar, mark, anchor);
    // Plain with an empty value, so isNull and resolvePlain see it as null.
    n.plain = true;
    complete(n, anchor);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) {
      // The anchor is still open: the alias sits inside the node it names.
      throw YAML::ParserException(
          mark, fmt::format("anchor '{}' value contains itself", anchorName(anchor)));
    }
    YamlNode& n = attach(YamlNode::Kind::alias, mark, YAML::NullAnchor);
    n.target = it->second;
    // The alias carries its anchor's name for use in messages; target is what deref follows.
    n.anchor = it->second->anchor;
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    YamlNode& n = attach(YamlNode::Kind::scalar, mark, anchor);
    n.value = value;
    // yaml-cpp reports "?" for an untagged plain scalar and "!" for an untagged quoted or block
    // one (or the non-specific "!" tag), which is text.
    if (tag == "?") {
      n.plain = true;
    } else if (tag != "!") {
      // Core tags are shortened, e.g. "tag:yaml.org,2002:int" to "!!int". Other tags stay whole,
      // and scalarOf treats them as text.
      n.tag = shortTag(tag);
    }
    complete(n, anchor);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    // The anchor id is kept with the open node so that close() can register it when the sequence
    // ends.
    open_.push_back({&attach(YamlNode::Kind::sequence, mark, anchor), anchor});
  }
  void OnSequenceEnd() override { close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open_.push_back({&attach(YamlNode::Kind::mapping, mark, anchor), anchor});
  }
  void OnMapEnd() override { close(); }

  // The name waits for the next attach, which gives it to the anchored node.
  void OnAnchor(const YAML::Mark&, const std::string& name) override { pendingAnchor_ = name; }

 private:
  struct Open {
    YamlNode* node;
    YAML::anchor_t anchor;
  };

  static std::string shortTag(const std::string& tag) {
    if (tag.starts_with(kCoreTagPrefix)) return "!!" + tag.substr(kCoreTagPrefix.size());
    return tag;
  }

  YamlNode& attach(YamlNode::Kind kind, const YAML::Mark& mark, YAML::anchor_t anchor) {
    // Bounds the tree's size before it grows, failing the parse with the node's position.
    if (doc_.size() >= kMaxYamlNodes) {
      throw YAML::ParserException(mark, fmt::format("more than {} nodes", kMaxYamlNodes));
    }
    YamlNode& n = doc_.add(kind, mark.line + 1);
    // Events arrive inside a document, so open_ holds at least the document node here.
    open_.back().node->children.push_back(&n);
    if (anchor != YAML::NullAnchor) {
      n.anchor = std::move(pendingAnchor_);
      names_[anchor] = n.anchor;
    }
    // Cleared even without an anchor, so a name never carries over to a later node.
    pendingAnchor_.clear();
    return n;
  }

  // Aliases may only name finished nodes, so no alias can lead back into its own anchor.
  void complete(YamlNode& n, YAML::anchor_t anchor) {
    if (anchor != YAML::NullAnchor) anchors_[anchor] = &n;
  }

  void close() {
    Open o = open_.back();
    open_.pop_back();
    // The collection becomes a valid alias target only now, once all its children are in.
    complete(*o.node, o.anchor);
  }

  std::string anchorName(YAML::anchor_t anchor) const {
    auto it = names_.find(anchor);
    // An empty name when the id was never seen.
    return it == names_.end() ? std::string() : it->second;
  }

  YamlDocument& doc_;
  std::vector<Open> open_;
  // Holds only completed anchored nodes; a missing id in OnAlias means the anchor is still open.
  std::unordered_map<YAML::anchor_t, YamlNode*> anchors_;
  // Names of every anchored node by id, including ones still open, for error messages.
  std::unordered_map<YAML::anchor_t, std::string> names_;
  std::string pendingAnchor_;
};

// Marks node and everything below it secret, through aliases: an anchored node that is used
// under a secret key is secret wherever else it is used. A marked node's subtree is marked too,
// so fan-out through aliases costs nothing. No recursion: a chain of aliases may be as long as
// the file.
void markSubtree(YamlNode& node) {
  std::vector<YamlNode*> stack{&node};
  while (!stack.empty()) {
    YamlNode& n = *stack.back();
    stack.pop_back();
    // A node already secret has had its subtree pushed, so each node is expanded at most once.
    if (n.secret) continue;
    n.secret = true;
    // Through an alias the anchored node itself becomes secret, wherever else it is used.
    if (n.kind == YamlNode::Kind::alias) stack.push_back(n.target);
    stack.insert(stack.end(), n.children.begin(), n.children.end());
  }
}

// Marks the value of every secret key in the document, wherever the mapping stands (under an
// unknown key, or as a merge source, it may still reach a record).
void markSecrets(YamlNode& n) {
  if (n.kind == YamlNode::Kind::mapping) {
    for (size_t i = 0; i + 1 < n.children.size(); i += 2) {
      const YamlNode& key = n.children[i]->deref();
      // The key is dereferenced, so an alias whose anchored scalar names a secret key counts too.
      if (key.kind == YamlNode::Kind::scalar && isSecretKey(key.value)) {
        markSubtree(*n.children[i + 1]);
      }
    }
  }
  // Aliases are not followed: their anchored node is visited where it stands.
  for (YamlNode* child : n.children) markSecrets(*child);
}

}  // namespace

util::Result<YamlDocument> parseYaml(std::string_view text) {
  // The text is copied into a stream, which yaml-cpp's parser reads from.
  std::istringstream in{std::string(text)};
  YamlDocument doc;
  try {
    YAML::Parser parser(in);
    TreeBuilder builder(doc);
    // Only the first document is read; input with no document gives an eof-coded error.
    if (!parser.HandleNextDocument(builder)) {
      return std::unexpected(util::Error("EOF", util::ErrorCode::eof));
    }
  } catch (const YAML::DeepRecursion& e) {
    // yaml-cpp's own text for this ("bad file") would send the reader looking elsewhere.
    return util::failf("yaml: line {}: nesting deeper than {} levels", e.mark.line + 1,
                       e.depth() - 1);
  } catch (const YAML::Exception& e) {
    // Some exceptions carry no position; their message goes out without a line.
    if (e.mark.is_null()) return util::fail("yaml: " + e.msg);
    return util::failf("yaml: line {}: {}", e.mark.line + 1, e.msg);
  } catch (const std::exception& e) {
    return util::failf("yaml: {}", e.what());
  }
  // Runs after the whole tree exists, so an alias that meets a secret key can reach a node
  // anchored earlier.
  markSecrets(doc.root());
  return doc;
}

bool isSecretKey(std::string_view key) {
  // Exact, case-sensitive comparison: a key that differs in case is not secret.
  return key == "private_key_hex" || key == "velmora_api_key";
}

// ---- Scalar typing ---------------------------------------------------------------------------

std::string_view Scalar::tag() const {
  switch (type) {
    case Type::null:
      return "!!null";
    case Type::boolean:
      return "!!bool";
    case Type::integer:
    // Both integer forms share one tag, so decoding treats values above int64's maximum as !!int
    // too.
    case Type::uinteger:
      return "!!int";
    case Type::floating:
      return "!!float";
    case Type::text:
      break;
  }
  return "!!str";
}

namespace {

Scalar ofType(Scalar::Type t) {
  Scalar s;
  s.type = t;
  return s;
}

std::optional<Scalar> specialWord(std::string_view in) {
  static const std::unordered_map<std::string_view, Scalar> words = [] {
    std::unordered_map<std::string_view, Scalar> m;
    // f is copied from t before t.b is set, so only t holds true.
    Scalar t = ofType(Scalar::Type::boolean), f = t, null = ofType(Scalar::Type::null);
    t.b = true;
    for (auto w : {"true", "True", "TRUE"}) m[w] = t;
    for (auto w : {"false", "False", "FALSE"}) m[w] = f;
    // The empty word makes an empty plain scalar null.
    for (auto w : {"", "~", "null", "Null", "NULL"}) m[w] = null;
    Scalar num = ofType(Scalar::Type::floating);
    num.f = std::numeric_limits<double>::quiet_NaN();
    for (auto w : {".nan", ".NaN", ".NAN"}) m[w] = num;
    num.f = std::numeric_limits<double>::infinity();
    for (auto w : {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"}) m[w] = num;
    num.f = -num.f;
    for (auto w : {"-.inf", "-.Inf", "-.INF"}) m[w] = num;
    return m;
  }();
  auto it = words.find(in);
  if (it == words.end()) return std::nullopt;
  return it->second;
}

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // Any other character gets 99, above every base, so it is refused as a digit.
  return 99;
}

// An unsigned integer with its base taken from the prefix: 0x, 0o, 0b, or a leading 0 for octal.
std::optional<uint64_t> parseUnsigned(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t base = 10;
  if (s[0] == '0') {
    // A prefix letter counts only with at least one digit after it: "0x" alone is read as octal
    // and fails on 'x'.
    char p = s.size() >= 3 ? static_cast<char>(std::tolower(static_cast<unsigned char>(s[1]))) : 0;
    // A leading 0 with no letter means octal: "017" is 15, "0" is 0, and "08" fails here, so
    // resolvePlain later reads it as the float 8.
    base = p == 'x' ? 16 : p == 'b' ? 2 : 8;
    s.remove_prefix(p == 'x' || p == 'b' || p == 'o' ? 2 : 1);
  }
  uint64_t v = 0;
  for (char c : s) {
    uint64_t d = static_cast<uint64_t>(digitValue(c));
    if (d >= base) return std::nullopt;
    // Refuses v * base + d whenever it would exceed 2^64 - 1, before it can wrap.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / base) return std::nullopt;
    v = v * base + d;
  }
  return v;
}

std::optional<int64_t> parseSigned(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  auto u = parseUnsigned(s);
  if (!u) return std::nullopt;
  constexpr uint64_t maxPos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (neg) {
    if (*u > maxPos + 1) return std::nullopt;
    // The magnitude 2^63 exists only as a negative: "-9223372036854775808" gives int64's minimum,
    // and one more fails.
    return *u == maxPos + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(*u);
  }
  if (*u > maxPos) return std::nullopt;
  return static_cast<int64_t>(*u);
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool yamlStyleFloat(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    // A leading dot needs digits after it (".5"); a trailing dot does not ("1.").
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

// A decimal float taking the whole text; an overflow is no float, an underflow is zero.
std::optional<double> parseFloat(std::string_view s) {
  // from_chars takes no '+' (and must not read "+-1" as "-1").
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) return std::nullopt;
  }
  if (s.empty() || s[0] == '+') return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (end != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    auto e = s.find_first_of("eE");
    // Only a negative exponent counts as underflow: "1e-400" gives 0.0 and "-1e-400" gives -0.0,
    // while "1e400" is no float.
    if (e == std::string_view::npos || e + 1 >= s.size() || s[e + 1] != '-') return std::nullopt;
    return s[0] == '-' ? -0.0 : 0.0;
  }
  if (ec != std::errc()) return std::nullopt;
  return v;
}

}  // namespace

Scalar resolvePlain(std::string_view in) {
  if (auto w = specialWord(in)) return *w;
  Scalar s;
  if (in.empty()) return s;
  char c = in[0];
  if (c == '.') {
    if (auto f = parseFloat(in)) {
      s.type = Scalar::Type::floating;
      s.f = *f;
    }
    return s;
  }
  // Text not starting with a sign or a digit is left as a default Scalar, i.e. not a number.
  if (!(c == '+' || c == '-' || (c >= '0' && c <= '9'))) return s;
  std::string plain;
  // Underscores are dropped only on this path: "1_000" is 1000, but ".5_0" fails above.
  for (char ch : in)
    if (ch != '_') plain.push_back(ch);
  // Signed first, so "-5" and "42" are integers.
  if (auto i = parseSigned(plain)) {
    s.type = Scalar::Type::integer;
    s.i = *i;
  } else if (auto u = c == '+' || c == '-' ? std::nullopt : parseUnsigned(plain)) {
    s.type = Scalar::Type::uinteger;
    s.u = *u;
  } else if (auto f = yamlStyleFloat(plain) ? parseFloat(plain) : std::nullopt) {
    s.type = Scalar::Type::floating;
    s.f = *f;
  }
  return s;
}

bool isNull(const YamlNode& node) {
  const YamlNode& n = node.deref();
  // A quoted "null" is not null. A !!null tag counts only with a null word: "!!null ~" is null,
  // "!!null abc" is not.
  if (n.kind != YamlNode::Kind::scalar || !(n.plain || n.tag == "!!null")) return false;
  auto w = specialWord(n.value);
  return w && w->type == Scalar::Type::null;
}

bool isText(const YamlNode& n) {
  // A tagged scalar is text only under !!str; untagged, a quoted scalar is always text.
  if (!n.tag.empty()) return n.tag == "!!str";
  return !n.plain || resolvePlain(n.value).type == Scalar::Type::text;
}

bool isMergeKey(const YamlNode& n) {
  // A quoted "<<" is an ordinary key, not a merge.
  return n.kind == YamlNode::Kind::scalar && n.plain && n.value == "<<";
}

}  // namespace config
