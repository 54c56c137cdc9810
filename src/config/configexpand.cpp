#include "config/configexpand.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "config/config.h"
#include "config/configexpand_detail.h"
#include "util/format.h"

namespace config {

namespace {

std::string errnoText(int err) {
  std::string s = std::error_code(err, std::generic_category()).message();
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Variables whose values are secrets wherever they are referenced.
bool isSecretVariable(std::string_view name) {
  return name == "LIGHTER_PRIVATE_KEY" || name == "VELMORA_API_KEY";
}

// Expands the texts of one document, keeping count of what its references produce.
class Expander {
 public:
  // Replaces every reference in text. secret keeps text out of the error texts. After a success,
  // tainted() tells whether the result holds a file's content or a secret variable's value.
  util::Result<std::string> expand(std::string_view text, bool secret);
  // The replacement of one reference, given the text between "${" and "}".
  util::Result<std::string> resolve(std::string_view body, bool secret);

  bool tainted() const { return tainted_; }

 private:
  size_t left_ = kMaxExpandedBytes;
  bool tainted_ = false;
};

util::Result<std::string> Expander::resolve(std::string_view body, bool secret) {
  if (body.starts_with("file:")) {
    // The path says where a secret lives, not what it is: it stays in the error even under a
    // secret key, so that a missing key file can be found.
    std::string path(body.substr(5));
    if (path.empty()) return util::fail("${file:} needs a path");
    auto content = readFile(path, kMaxFileReferenceBytes);
    if (!content) {
      return util::fail(util::Error::withCause(
          fmt::format("${{file:{}}}: {}", path, content.error().message()), content.error()));
    }
    std::string& s = *content;
    if (s.ends_with('\n')) s.pop_back();
    if (s.ends_with('\r')) s.pop_back();
    tainted_ = true;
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
  if (v != nullptr && *v != '\0') {
    if (isSecretVariable(name)) tainted_ = true;
    return std::string(v);
  }
  if (hasDefault) return std::string(def);
  // A valid name, like a file path, names where a value comes from; it is shown even under a
  // secret key.
  return util::failf("environment variable {} is not set (or empty) and ${{{}}} has no :-default",
                     name, name);
}

util::Result<std::string> Expander::expand(std::string_view text, bool secret) {
  tainted_ = false;
  if (!hasReference(text)) return std::string(text);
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
      auto r = resolve(text.substr(i + 2, end - i - 2), secret);
      if (!r) return r;
      if (r->size() > left_) {
        return util::failf("references expand to more than {} bytes in all", kMaxExpandedBytes);
      }
      left_ -= r->size();
      out += *r;
      i = end;
      continue;
    }
    out.push_back(c);
  }
  return out;
}

util::Status expandIn(Expander& ex, YamlNode& n) {
  switch (n.kind) {
    case YamlNode::Kind::document:
    case YamlNode::Kind::sequence:
      for (YamlNode* child : n.children) {
        if (auto st = expandIn(ex, *child); !st) return st;
      }
      return {};
    case YamlNode::Kind::mapping:
      for (size_t i = 0; i + 1 < n.children.size(); i += 2) {
        if (auto st = expandIn(ex, *n.children[i + 1]); !st) return st;
      }
      return {};
    case YamlNode::Kind::scalar: {
      if (!isText(n) || !hasReference(n.value)) return {};
      auto r = ex.expand(n.value, n.secret);
      if (!r)
        return util::fail(util::Error::wrap(fmt::format("config line {}", n.line), r.error()));
      // A plain scalar keeps no type of its own: decoding types it again from the new text.
      n.value = std::move(*r);
      if (ex.tainted()) n.secret = true;
      return {};
    }
    case YamlNode::Kind::alias:
      break;
  }
  return {};
}

}  // namespace

bool hasReference(std::string_view text) {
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

util::Result<std::string> expandReferences(std::string_view text) {
  Expander ex;
  return ex.expand(text, false);
}

util::Result<std::string> resolve(std::string_view body) {
  Expander ex;
  return ex.resolve(body, false);
}

util::Status expandNode(YamlNode& node) {
  Expander ex;
  return expandIn(ex, node);
}

util::Result<std::string> readFile(const std::string& path, size_t limit) {
  // A NUL would silently cut the path short and name another file.
  if (path.find('\0') != std::string::npos) return util::failf("open {}: invalid argument", path);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    return std::unexpected(
        util::Error(fmt::format("open {}: {}", path, errnoText(err)),
                    err == ENOENT ? util::ErrorCode::not_found : util::ErrorCode::generic));
  }
  // One byte past the limit tells a file of exactly limit bytes from a longer one.
  std::string out;
  char buf[16384];
  while (out.size() <= limit) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit + 1 - out.size()));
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
  if (out.size() > limit) return util::failf("read {}: larger than {} bytes", path, limit);
  return out;
}

util::Status decodeConfig(std::string_view text, Config& out) {
  if (text.size() > kMaxConfigBytes) {
    return util::failf("yaml: input larger than {} bytes", kMaxConfigBytes);
  }
  auto doc = parseYaml(text);
  if (!doc) return util::fail(doc.error());
  if (auto st = expandNode(doc->root()); !st) return st;
  YamlDecoder d;
  d.decode(doc->content(), out);
  return d.status();
}

util::Status decodeConfigStream(std::istream& in, Config& out) {
  std::string text;
  char buf[16384];
  while (in && text.size() <= kMaxConfigBytes) {
    in.read(buf,
            static_cast<std::streamsize>(std::min(sizeof buf, kMaxConfigBytes + 1 - text.size())));
    text.append(buf, static_cast<size_t>(in.gcount()));
  }
  if (in.bad()) return util::fail("read: input stream failed");
  if (text.size() > kMaxConfigBytes) {
    return util::failf("read: larger than {} bytes", kMaxConfigBytes);
  }
  return decodeConfig(text, out);
}

}  // namespace config
