#include "config/configexpand.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include "config/config.h"
#include "util/format.h"

namespace config {

// ---- Document tree ---------------------------------------------------------------------------

YamlNode& YamlDocument::add(YamlNode::Kind kind, int line) {
  auto& n = nodes_.emplace_back(std::make_unique<YamlNode>());
  n->kind = kind;
  n->line = line;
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
    open_.push_back({&doc_.add(YamlNode::Kind::document, mark.line + 1), YAML::NullAnchor});
  }
  void OnDocumentEnd() override { open_.clear(); }

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    YamlNode& n = attach(YamlNode::Kind::scalar, mark, anchor);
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
      n.tag = shortTag(tag);
    }
    complete(n, anchor);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open_.push_back({&attach(YamlNode::Kind::sequence, mark, anchor), anchor});
  }
  void OnSequenceEnd() override { close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open_.push_back({&attach(YamlNode::Kind::mapping, mark, anchor), anchor});
  }
  void OnMapEnd() override { close(); }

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
    YamlNode& n = doc_.add(kind, mark.line + 1);
    open_.back().node->children.push_back(&n);
    if (anchor != YAML::NullAnchor) {
      n.anchor = std::move(pendingAnchor_);
      names_[anchor] = n.anchor;
    }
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
    complete(*o.node, o.anchor);
  }

  std::string anchorName(YAML::anchor_t anchor) const {
    auto it = names_.find(anchor);
    return it == names_.end() ? std::string() : it->second;
  }

  YamlDocument& doc_;
  std::vector<Open> open_;
  std::unordered_map<YAML::anchor_t, const YamlNode*> anchors_;
  std::unordered_map<YAML::anchor_t, std::string> names_;
  std::string pendingAnchor_;
};

}  // namespace

util::Result<YamlDocument> parseYaml(std::string_view text) {
  std::istringstream in{std::string(text)};
  YamlDocument doc;
  try {
    YAML::Parser parser(in);
    TreeBuilder builder(doc);
    if (!parser.HandleNextDocument(builder)) {
      return std::unexpected(util::Error("EOF", util::ErrorCode::eof));
    }
  } catch (const YAML::DeepRecursion& e) {
    // yaml-cpp's own text for this ("bad file") would send the reader looking elsewhere.
    return util::failf("yaml: line {}: nesting deeper than {} levels", e.mark.line + 1,
                       e.depth() - 1);
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return util::fail("yaml: " + e.msg);
    return util::failf("yaml: line {}: {}", e.mark.line + 1, e.msg);
  } catch (const std::exception& e) {
    return util::failf("yaml: {}", e.what());
  }
  return doc;
}

// ---- Scalar typing ---------------------------------------------------------------------------

namespace {

struct Scalar {
  enum class Type { null, boolean, integer, uinteger, floating, text };
  Type type = Type::text;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;  // integers above the int64 range
  double f = 0;

  std::string_view tag() const {
    switch (type) {
      case Type::null:
        return "!!null";
      case Type::boolean:
        return "!!bool";
      case Type::integer:
      case Type::uinteger:
        return "!!int";
      case Type::floating:
        return "!!float";
      case Type::text:
        break;
    }
    return "!!str";
  }
};

Scalar ofType(Scalar::Type t) {
  Scalar s;
  s.type = t;
  return s;
}

std::optional<Scalar> specialWord(std::string_view in) {
  static const std::unordered_map<std::string_view, Scalar> words = [] {
    std::unordered_map<std::string_view, Scalar> m;
    Scalar t = ofType(Scalar::Type::boolean), f = t, null = ofType(Scalar::Type::null);
    t.b = true;
    for (auto w : {"true", "True", "TRUE"}) m[w] = t;
    for (auto w : {"false", "False", "FALSE"}) m[w] = f;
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
  return 99;
}

// An unsigned integer with its base taken from the prefix: 0x, 0o, 0b, or a leading 0 for octal.
std::optional<uint64_t> parseUnsigned(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t base = 10;
  if (s[0] == '0') {
    char p = s.size() >= 3 ? static_cast<char>(std::tolower(static_cast<unsigned char>(s[1]))) : 0;
    base = p == 'x' ? 16 : p == 'b' ? 2 : 8;
    s.remove_prefix(p == 'x' || p == 'b' || p == 'o' ? 2 : 1);
  }
  uint64_t v = 0;
  for (char c : s) {
    uint64_t d = static_cast<uint64_t>(digitValue(c));
    if (d >= base) return std::nullopt;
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
    if (e == std::string_view::npos || e + 1 >= s.size() || s[e + 1] != '-') return std::nullopt;
    return s[0] == '-' ? -0.0 : 0.0;
  }
  if (ec != std::errc()) return std::nullopt;
  return v;
}

// The type of a plain scalar from its text (YAML 1.2 core schema, with underscores in numbers
// and the leading-zero octal form also accepted).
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
  if (!(c == '+' || c == '-' || (c >= '0' && c <= '9'))) return s;
  std::string plain;
  for (char ch : in)
    if (ch != '_') plain.push_back(ch);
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

bool isMergeKey(const YamlNode& n) {
  return n.kind == YamlNode::Kind::scalar && n.plain && n.value == "<<";
}

constexpr std::string_view kRedacted = "[redacted]";

// A scalar's typed value: text when quoted, from its text when plain, as its tag says when
// tagged. A tag the text cannot satisfy ("!!int abc") is an error.
util::Result<Scalar> scalarOf(const YamlNode& n, bool secret) {
  if (n.tag.empty()) return n.plain ? resolvePlain(n.value) : Scalar{};
  static const std::unordered_set<std::string_view> typed = {"!!int", "!!float", "!!bool",
                                                             "!!null"};
  if (!typed.contains(n.tag)) return Scalar{};  // !!str, and tags of no known type: text
  Scalar s = resolvePlain(n.value);
  if (n.tag == "!!float" && s.type == Scalar::Type::integer) {
    s.type = Scalar::Type::floating;
    s.f = static_cast<double>(s.i);
  } else if (n.tag == "!!float" && s.type == Scalar::Type::uinteger) {
    s.type = Scalar::Type::floating;
    s.f = static_cast<double>(s.u);
  }
  if (s.tag() != n.tag) {
    return util::failf("cannot decode {} `{}` as a {}", s.tag(),
                       secret ? kRedacted : std::string_view(n.value), n.tag);
  }
  return s;
}

bool isText(const YamlNode& n) {
  if (!n.tag.empty()) return n.tag == "!!str";
  return !n.plain || resolvePlain(n.value).type == Scalar::Type::text;
}

}  // namespace

bool isNull(const YamlNode& node) {
  const YamlNode& n = node.deref();
  if (n.kind != YamlNode::Kind::scalar || !(n.plain || n.tag == "!!null")) return false;
  auto w = specialWord(n.value);
  return w && w->type == Scalar::Type::null;
}

// ---- Reference expansion ---------------------------------------------------------------------

namespace {

std::string errnoText(int err) {
  std::string s = std::error_code(err, std::generic_category()).message();
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

util::Result<std::string> resolveBody(std::string_view body, bool secret) {
  if (body.starts_with("file:")) {
    std::string path(body.substr(5));
    if (path.empty()) return util::fail("${file:} needs a path");
    auto content = readFile(path);
    if (!content) {
      return util::fail(util::Error::withCause(
          fmt::format("${{file:{}}}: {}", path, content.error().message()), content.error()));
    }
    std::string& s = *content;
    if (s.ends_with('\n')) s.pop_back();
    if (s.ends_with('\r')) s.pop_back();
    return std::move(s);
  }
  std::string_view name = body, def;
  bool hasDefault = false;
  if (auto sep = body.find(":-"); sep != std::string_view::npos) {
    name = body.substr(0, sep);
    def = body.substr(sep + 2);
    hasDefault = true;
  }
  if (!validName(name)) {
    return util::failf("invalid reference ${{{}}} (write $$ for a literal $)",
                       secret ? kRedacted : body);
  }
  const char* v = std::getenv(std::string(name).c_str());
  if (v != nullptr && *v != '\0') return std::string(v);
  if (hasDefault) return std::string(def);
  return util::failf("environment variable {} is not set (or empty) and ${{{}}} has no :-default",
                     name, name);
}

util::Result<std::string> expandText(std::string_view text, bool secret) {
  if (!HasReference(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '$' && i + 1 < text.size() && text[i + 1] == '$') {
      out.push_back('$');
      ++i;
      continue;
    }
    if (c == '$' && i + 1 < text.size() && text[i + 1] == '{') {
      size_t end = text.find('}', i + 2);
      if (end == std::string_view::npos) {
        return util::failf("unterminated ${{ in {} (write $$ for a literal $)",
                           secret ? std::string(kRedacted) : util::quote(text));
      }
      auto r = resolveBody(text.substr(i + 2, end - i - 2), secret);
      if (!r) return r;
      out += *r;
      i = end;
      continue;
    }
    out.push_back(c);
  }
  return out;
}

util::Status expandIn(YamlNode& n, bool secret) {
  switch (n.kind) {
    case YamlNode::Kind::document:
    case YamlNode::Kind::sequence:
      for (YamlNode* child : n.children) {
        if (auto st = expandIn(*child, secret); !st) return st;
      }
      return {};
    case YamlNode::Kind::mapping:
      for (size_t i = 0; i + 1 < n.children.size(); i += 2) {
        const YamlNode& key = n.children[i]->deref();
        bool s = secret || (key.kind == YamlNode::Kind::scalar && isSecretKey(key.value));
        if (auto st = expandIn(*n.children[i + 1], s); !st) return st;
      }
      return {};
    case YamlNode::Kind::scalar: {
      if (!isText(n) || !HasReference(n.value)) return {};
      auto r = expandText(n.value, secret);
      if (!r)
        return util::fail(util::Error::wrap(fmt::format("config line {}", n.line), r.error()));
      // A plain scalar keeps no type of its own: decoding types it again from the new text.
      n.value = std::move(*r);
      return {};
    }
    case YamlNode::Kind::alias:
      break;
  }
  return {};
}

}  // namespace

bool HasReference(std::string_view text) {
  return text.find("${") != std::string_view::npos || text.find("$$") != std::string_view::npos;
}

bool validName(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name) {
    bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

util::Result<std::string> Expand(std::string_view text) {
  return expandText(text, false);
}

util::Result<std::string> resolve(std::string_view body) {
  return resolveBody(body, false);
}

util::Status expandNode(YamlNode& node) {
  return expandIn(node, false);
}

bool isSecretKey(std::string_view key) {
  return key == "private_key_hex" || key == "velmora_api_key";
}

util::Result<std::string> readFile(const std::string& path) {
  // A NUL would silently cut the path short and name another file.
  if (path.find('\0') != std::string::npos) return util::failf("open {}: invalid argument", path);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    return std::unexpected(
        util::Error(fmt::format("open {}: {}", path, errnoText(err)),
                    err == ENOENT ? util::ErrorCode::not_found : util::ErrorCode::generic));
  }
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      int err = errno;
      ::close(fd);
      return util::failf("read {}: {}", path, errnoText(err));
    }
  }
  ::close(fd);
  return out;
}

// ---- Decoding --------------------------------------------------------------------------------

void YamlDecoder::addError(int line, std::string text) {
  errors_.push_back(fmt::format("line {}: {}", line, text));
}

void YamlDecoder::typeError(const YamlNode& node, std::string_view type) {
  const YamlNode& n = node.deref();
  if (n.kind == YamlNode::Kind::mapping || n.kind == YamlNode::Kind::sequence) {
    addError(n.line, fmt::format("cannot unmarshal {} into {}",
                                 n.kind == YamlNode::Kind::mapping ? "!!map" : "!!seq", type));
    return;
  }
  std::string tag = n.tag;
  if (tag.empty()) tag = n.plain ? std::string(resolvePlain(n.value).tag()) : "!!str";
  std::string_view v = n.value;
  std::string shown = secret_         ? std::string(kRedacted)
                      : v.size() > 10 ? fmt::format("{}...", v.substr(0, 7))
                                      : std::string(v);
  addError(n.line, fmt::format("cannot unmarshal {} `{}` into {}", tag, shown, type));
}

bool YamlDecoder::wantScalar(const YamlNode& node, std::string_view type) {
  if (node.deref().kind == YamlNode::Kind::scalar) return true;
  typeError(node, type);
  return false;
}

void YamlDecoder::decode(const YamlNode& node, std::string& out) {
  const YamlNode& n = node.deref();
  if (!wantScalar(n, "string")) return;
  auto s = scalarOf(n, secret_);
  if (!s) return addError(n.line, s.error().message());
  if (s->type != Scalar::Type::null) out = n.value;
}

void YamlDecoder::decode(const YamlNode& node, bool& out) {
  const YamlNode& n = node.deref();
  if (!wantScalar(n, "bool")) return;
  auto s = scalarOf(n, secret_);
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
  typeError(n, "bool");
}

void YamlDecoder::decode(const YamlNode& node, double& out) {
  const YamlNode& n = node.deref();
  if (!wantScalar(n, "float64")) return;
  auto s = scalarOf(n, secret_);
  if (!s) return addError(n.line, s.error().message());
  switch (s->type) {
    case Scalar::Type::null:
      return;
    case Scalar::Type::integer:
      out = static_cast<double>(s->i);
      return;
    case Scalar::Type::uinteger:
      out = static_cast<double>(s->u);
      return;
    case Scalar::Type::floating:
      out = s->f;
      return;
    default:
      typeError(n, "float64");
  }
}

template <class T>
void YamlDecoder::decodeInt(const YamlNode& node, T& out, std::string_view type) {
  const YamlNode& n = node.deref();
  if (!wantScalar(n, type)) return;
  auto s = scalarOf(n, secret_);
  if (!s) return addError(n.line, s.error().message());
  using L = std::numeric_limits<T>;
  switch (s->type) {
    case Scalar::Type::null:
      return;
    case Scalar::Type::integer:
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
  typeError(n, type);
}

template void YamlDecoder::decodeInt(const YamlNode&, int64_t&, std::string_view);
template void YamlDecoder::decodeInt(const YamlNode&, int16_t&, std::string_view);
template void YamlDecoder::decodeInt(const YamlNode&, uint8_t&, std::string_view);

void YamlDecoder::collectEntries(
    const YamlNode& mapping, std::vector<std::pair<std::string_view, const YamlNode*>>& entries) {
  // Depth-first over the merge sources, so the mapping's own keys come first, then each source's
  // keys in order; the first entry of a key wins. Every mapping is visited once, however many
  // aliases lead to it.
  std::unordered_set<std::string_view> seen;
  std::unordered_set<const YamlNode*> visited;
  std::vector<const YamlNode*> stack{&mapping};
  while (!stack.empty()) {
    const YamlNode& m = *stack.back();
    stack.pop_back();
    if (!visited.insert(&m).second) continue;
    std::unordered_map<std::string_view, int> lines;
    std::vector<const YamlNode*> sources;
    for (size_t i = 0; i + 1 < m.children.size(); i += 2) {
      const YamlNode& key = m.children[i]->deref();
      if (key.kind != YamlNode::Kind::scalar) continue;
      if (auto [it, fresh] = lines.emplace(key.value, key.line); !fresh) {
        addError(key.line, fmt::format("mapping key {} already defined at line {}",
                                       util::quote(key.value), it->second));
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
        for (const YamlNode* item : src->children) {
          ok = ok && item->deref().kind == YamlNode::Kind::mapping;
          if (ok) found.push_back(&item->deref());
        }
      } else if (ok) {
        found.push_back(src);
      }
      if (!ok) addError(src->line, "map merge requires map or sequence of maps as the value");
    }
    for (auto it = found.rbegin(); it != found.rend(); ++it) stack.push_back(*it);
  }
}

void YamlDecoder::decodeMapping(
    const YamlNode& node, std::string_view type,
    const std::function<void(std::string_view, const YamlNode&)>& field) {
  const YamlNode& n = node.deref();
  if (isNull(n)) return;
  if (n.kind != YamlNode::Kind::mapping) return typeError(n, type);
  std::vector<std::pair<std::string_view, const YamlNode*>> entries;
  collectEntries(n, entries);
  for (const auto& [key, value] : entries) {
    bool outer = secret_;
    secret_ = outer || isSecretKey(key);
    field(key, *value);
    secret_ = outer;
  }
}

util::Status YamlDecoder::status() const {
  if (errors_.empty()) return {};
  return util::failf("yaml: unmarshal errors:\n  {}", fmt::join(errors_, "\n  "));
}

util::Status Decode(std::string_view text, Config& out) {
  auto doc = parseYaml(text);
  if (!doc) return util::fail(doc.error());
  if (auto st = expandNode(doc->root()); !st) return st;
  YamlDecoder d;
  decodeRecord(d, doc->content(), out);
  return d.status();
}

util::Status DecodeReader(std::istream& in, Config& out) {
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return util::fail("read: input stream failed");
  return Decode(text, out);
}

}  // namespace config
