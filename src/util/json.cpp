#include "util/json.h"
#include "util/json_record.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace util::json {

void appendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xf]);
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xf]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    size_t len = c >= 0xc2 && c < 0xe0   ? 2
                 : c >= 0xe0 && c < 0xf0 ? 3
                 : c >= 0xf0 && c < 0xf5 ? 4
                                         : 0;
    bool valid = len > 0 && i + len <= s.size();
    for (size_t k = 1; valid && k < len; ++k) {
      valid = (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
    }
    if (!valid) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 break JavaScript string literals; escape them like the hub's peers do.
    if (len == 3 && c == 0xe2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xfe) == 0xa8) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out.push_back('"');
}

void appendDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {  // JSON has no form for these; null keeps the document valid
    out += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(v);
  std::to_chars_result r;
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view t(buf, static_cast<size_t>(r.ptr - buf));
    // "1e-07" -> "1e-7": one-digit exponents without the padding zero.
    auto e = t.find('e');
    out.append(t.substr(0, e + 2));
    std::string_view digits = t.substr(e + 2);
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    out.append(digits);
    return;
  }
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

void Writer::separate() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!needComma_.empty()) {
    if (needComma_.back()) out_.push_back(',');
    needComma_.back() = true;
  }
}

Writer& Writer::beginObject() {
  separate();
  out_.push_back('{');
  needComma_.push_back(false);
  return *this;
}

Writer& Writer::endObject() {
  out_.push_back('}');
  needComma_.pop_back();
  return *this;
}

Writer& Writer::beginArray() {
  separate();
  out_.push_back('[');
  needComma_.push_back(false);
  return *this;
}

Writer& Writer::endArray() {
  out_.push_back(']');
  needComma_.pop_back();
  return *this;
}

Writer& Writer::key(std::string_view k) {
  separate();
  appendString(out_, k);
  out_.push_back(':');
  afterKey_ = true;
  return *this;
}

Writer& Writer::value(std::string_view s) {
  separate();
  appendString(out_, s);
  return *this;
}

Writer& Writer::value(bool b) {
  separate();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::value(int64_t v) {
  separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::value(uint64_t v) {
  separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::value(double v) {
  separate();
  appendDouble(out_, v);
  return *this;
}

Writer& Writer::null() {
  separate();
  out_ += "null";
  return *this;
}

Writer& Writer::raw(std::string_view json) {
  separate();
  out_ += json.empty() ? std::string_view("null") : json;
  return *this;
}

Writer& Writer::value(const std::map<std::string, std::string>& m) {
  beginObject();
  for (const auto& [k, v] : m) field(k, v);
  return endObject();
}

namespace {

// The text with ".0" after every integer of 20 digits or more outside strings, or nothing when it
// has none.
std::optional<std::string> widenLongIntegers(std::string_view text) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto inNumber = [&](char c) {
    return digit(c) || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
  };
  std::string out;
  size_t copied = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
      continue;
    }
    if (!inNumber(c)) continue;
    // A number token: an optional sign, then digits; an integer when nothing follows them.
    size_t digits = i + (c == '-' ? 1 : 0);
    size_t end = digits;
    while (end < text.size() && digit(text[end])) ++end;
    size_t tokenEnd = end;
    while (tokenEnd < text.size() && inNumber(text[tokenEnd])) ++tokenEnd;
    if (tokenEnd == end && end - digits >= 20 && text[digits] != '0') {
      out.append(text.substr(copied, end - copied));
      out += ".0";
      copied = end;
    }
    i = tokenEnd - 1;
  }
  if (copied == 0) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

}  // namespace

Result<Element> parse(std::string_view text) {
  // A parser keeps the buffers of the largest document it has seen, over ten times its size;
  // after a rare large one, the next small one starts on a fresh parser and lets them go.
  constexpr size_t kKeepCapacity = size_t{1} << 20;
  thread_local simdjson::dom::parser parser;
  if (parser.capacity() > kKeepCapacity && text.size() <= kKeepCapacity) {
    parser = simdjson::dom::parser{};
  }
  auto r = parser.parse(text.data(), text.size(), true);
  if (r.error() == simdjson::NUMBER_ERROR) {
    // An integer past 64 bits is still a JSON number (a peer writes 1e20 as
    // 100000000000000000000, and so do we), but the parser refuses it: it is read as the float it
    // is instead. Elements point into the parser, not into the text.
    if (auto widened = widenLongIntegers(text))
      r = parser.parse(widened->data(), widened->size(), true);
  }
  if (r.error()) return fail(simdjson::error_message(r.error()));
  return r.value_unsafe();
}

bool read(Element e, std::string& out) {
  std::string_view s;
  if (e.get_string().get(s)) return false;
  out.assign(s);
  return true;
}

bool read(Element e, double& out) {
  // Integers are numbers too.
  if (e.is_double()) return !e.get_double().get(out);
  int64_t i;
  if (!e.get_int64().get(i)) {
    out = static_cast<double>(i);
    return true;
  }
  uint64_t u;
  if (!e.get_uint64().get(u)) {
    out = static_cast<double>(u);
    return true;
  }
  return false;
}

bool read(Element e, bool& out) {
  return !e.get_bool().get(out);
}

std::string rawText(Element e) {
  return simdjson::minify(e);
}

namespace detail {

void prependKey(std::string& path, std::string_view key) {
  if (path.empty()) {
    path = key;
  } else {
    path.insert(0, path.front() == '[' ? std::string(key) : std::string(key) + '.');
  }
}

void prependIndex(std::string& path, size_t index) {
  // Built by appending: GCC 12 at -O3 warns (-Wrestrict, wrongly) on "[" + std::string.
  std::string i(1, '[');
  i += std::to_string(index);
  i += ']';
  path.insert(0, path.empty() || path.front() == '[' ? i : i + '.');
}

Error decodeError(std::string_view record, bool isRecord, Fault fault, std::string_view path) {
  if (path.empty()) {
    if (isRecord && fault == Fault::wrongType) {
      return Error(fmt::format("{}: not a JSON object", record));
    }
    return Error(
        fmt::format("{}: value {}", record,
                    fault == Fault::outOfRange ? "is out of range" : "has the wrong type"));
  }
  return Error(fmt::format("{}: key {} {}", record, path,
                           fault == Fault::outOfRange ? "is out of range" : "has the wrong type"));
}

}  // namespace detail

}  // namespace util::json
