/*
 * Converts bytes to lowercase hex and padded Base64 text, and decodes hex, building the same error
 * texts that Go's encoding/hex gives for a bad digit or an odd length.
 */
#include "signing/encoding.h"

#include <cstring>

#include <fmt/format.h>

namespace signing {

namespace {

// Value of one hex digit in either case, or -1 for any other byte.
int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Go's %#U of a byte taken as a rune: "U+0067 'g'", the quoted character only when printable.
util::Error invalidByte(unsigned char c) {
  // Printable here means ASCII 0x20..0x7E or Latin-1 from 0xA1 up, except the soft hyphen 0xAD;
  // for example, 0x07 gives "U+0007" with no quoted character.
  bool printable = (c >= 0x20 && c <= 0x7E) || (c >= 0xA1 && c != 0xAD);
  if (!printable) return util::Error(fmt::format("encoding/hex: invalid byte: U+{:04X}", c));
  std::string ch;
  if (c < 0x80) {
    ch.push_back(static_cast<char>(c));
  } else {
    // Bytes 0x80 and above are written as the two-byte UTF-8 form of that code point; for example,
    // 0xE9 becomes C3 A9.
    ch.push_back(static_cast<char>(0xC0 | (c >> 6)));
    ch.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  return util::Error(fmt::format("encoding/hex: invalid byte: U+{:04X} '{}'", c, ch));
}

}  // namespace

void appendHex(std::string& out, std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (uint8_t b : bytes) {
    // High nibble first, so 0xAB becomes "ab".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
}

std::string hexEncode(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(2 * bytes.size());
  appendHex(out, bytes);
  return out;
}

util::Result<std::vector<uint8_t>> hexDecode(std::string_view text) {
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  // Keys pass through here: a refused text leaves no decoded bytes behind.
  auto refuse = [&out](util::Error e) -> util::Result<std::vector<uint8_t>> {
    if (!out.empty()) explicit_bzero(out.data(), out.size());
    return std::unexpected(std::move(e));
  };
  size_t i = 0;
  // Pairs are decoded left to right, so the first bad character reported is the earliest one; a
  // trailing single character is left for the odd-length check.
  for (; i + 1 < text.size(); i += 2) {
    int hi = hexValue(static_cast<unsigned char>(text[i]));
    if (hi < 0) return refuse(invalidByte(static_cast<unsigned char>(text[i])));
    int lo = hexValue(static_cast<unsigned char>(text[i + 1]));
    if (lo < 0) return refuse(invalidByte(static_cast<unsigned char>(text[i + 1])));
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  if (text.size() % 2 == 1) {
    // An invalid last character is the earlier problem.
    if (hexValue(static_cast<unsigned char>(text.back())) < 0) {
      return refuse(invalidByte(static_cast<unsigned char>(text.back())));
    }
    return refuse(util::Error("encoding/hex: odd length hex string"));
  }
  return out;
}

void appendBase64(std::string& out, std::span<const uint8_t> bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t at = out.size();
  // Every started group of three bytes yields four characters, so 4 bytes make (4+2)/3*4 = 8.
  out.resize(at + (bytes.size() + 2) / 3 * 4);
  char* o = out.data() + at;
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  // One leftover byte gives two characters and "==", and two leftover bytes give three characters
  // and "=".
  if (rest > 0) {
    uint32_t v = uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= uint32_t{bytes[i + 1]} << 8;
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    *o++ = '=';
  }
}

std::string base64Encode(std::span<const uint8_t> bytes) {
  std::string out;
  appendBase64(out, bytes);
  return out;
}

}  // namespace signing
