/*
 * Turns text and doubles into the printable forms the log texts use. escapeControls and quote both
 * scan byte by byte and write control bytes as escapes. quote also escapes quotes and backslashes
 * and checks multi-byte UTF-8 sequences, while clipRemote trims and cuts a peer's body. formatG
 * and formatV share formatShortest, which splits the shortest scientific form into sign, digits
 * and exponent, then lays them out by an exponent limit.
 */
#include "util/format.h"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace util {

std::string escapeControls(std::string_view s) {
  auto isControl = [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7f;
  };
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    if (!isControl(ch)) {
      out.push_back(ch);
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (ch == '\t') {
      out += "\\t";
    } else {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(ch));
    }
  }
  return out;
}

std::string clipRemote(std::string_view body) {
  auto isSpace = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!body.empty() && isSpace(body.front())) body.remove_prefix(1);
  while (!body.empty() && isSpace(body.back())) body.remove_suffix(1);
  if (body.size() <= kRemoteTextLimit) return std::string(body);
  size_t cut = kRemoteTextLimit;
  // Never split a UTF-8 sequence: step back over continuation bytes.
  while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
  // The noted length is the size of the trimmed body, not the raw input.
  return fmt::format("{}… ({} bytes)", body.substr(0, cut), body.size());
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        ++i;
        continue;
      case '\\':
        out += "\\\\";
        ++i;
        continue;
      case '\a':
        out += "\\a";
        ++i;
        continue;
      case '\b':
        out += "\\b";
        ++i;
        continue;
      case '\f':
        out += "\\f";
        ++i;
        continue;
      case '\n':
        out += "\\n";
        ++i;
        continue;
      case '\r':
        out += "\\r";
        ++i;
        continue;
      case '\t':
        out += "\\t";
        ++i;
        continue;
      case '\v':
        out += "\\v";
        ++i;
        continue;
      default:
        break;
    }
    // Control bytes without a named escape, such as 0x01, are written as \x01.
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // Keep valid UTF-8 sequences as they are; escape stray bytes.
    size_t len = c >= 0xf0 && c < 0xf8 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
    // The chain above gives 0xf8 to 0xff length 3, so they are reset here to count as stray bytes.
    if (c >= 0xf8) len = 0;
    bool valid = len > 0 && i + len <= s.size();
    for (size_t k = 1; valid && k < len; ++k) {
      valid = (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
    }
    if (!valid) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    out.append(s.substr(i, len));
    i += len;
  }
  out.push_back('"');
  return out;
}

namespace {

std::string formatShortest(double v, int expLimit) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  // sci is "[-]d[.ddd]e[+-]XX": split into sign, digits and exponent.
  bool neg = sci.front() == '-';
  if (neg) sci.remove_prefix(1);
  auto epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  // from_chars does not accept a leading plus, so the start pointer steps past one after the 'e'.
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+'), sci.data() + sci.size(), exp);
  std::string out = neg ? "-" : "";
  // For 1500000 the digits are "15" and exp is 6: formatG writes 1.5e+06, while formatV reaches
  // the padding branch and writes 1500000.
  if (exp < -4 || exp >= expLimit) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out += fmt::format("e{}{:02d}", exp < 0 ? '-' : '+', std::abs(exp));
    return out;
  }
  if (exp < 0) {
    out += "0.";
    // 0.00012 has exp -4 and digits "12": three zeros after "0." give 0.00012.
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  if (static_cast<size_t>(exp) + 1 >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(exp) + 1 - digits.size(), '0');
    return out;
  }
  // 123.45 has digits "12345" and exp 2, so the point goes after the first three digits.
  out.append(digits, 0, static_cast<size_t>(exp) + 1);
  out.push_back('.');
  out.append(digits, static_cast<size_t>(exp) + 1);
  return out;
}

}  // namespace

std::string formatG(double v) {
  return formatShortest(v, 6);
}
std::string formatV(double v) {
  return formatShortest(v, 21);
}

}  // namespace util
