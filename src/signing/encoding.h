#pragma once

// Text forms of keys, hashes and signatures: lowercase hex, standard padded Base64, and a hex
// decoder whose error texts are those of Go's encoding/hex (operators compare them with the
// exchange tooling's messages).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace signing {

std::string hexEncode(std::span<const uint8_t> bytes);
void appendHex(std::string& out, std::span<const uint8_t> bytes);

// "encoding/hex: invalid byte: U+0067 'g'" for the first non-hex digit,
// "encoding/hex: odd length hex string" for an odd count of valid digits.
util::Result<std::vector<uint8_t>> hexDecode(std::string_view text);

std::string base64Encode(std::span<const uint8_t> bytes);
void appendBase64(std::string& out, std::span<const uint8_t> bytes);

}  // namespace signing
