#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "util/error.h"

namespace util::json {

// ---- Writing -------------------------------------------------------------------------------

// Appends s as a JSON string: quotes, the usual escapes, and <, >, & written as \u003c, \u003e,
// \u0026 so the output is safe to embed in HTML; invalid UTF-8 becomes U+FFFD.
void appendString(std::string& out, std::string_view s);
// Shortest round-trip form of a double as a JSON number (exponent form outside [1e-6, 1e21)).
void appendDouble(std::string& out, double v);

// A compact JSON writer. Keys are written in call order; records choose what to omit.
class Writer {
 public:
  Writer& beginObject();
  Writer& endObject();
  Writer& beginArray();
  Writer& endArray();
  Writer& key(std::string_view k);

  Writer& value(std::string_view s);
  Writer& value(const std::string& s) { return value(std::string_view(s)); }
  Writer& value(const char* s) { return value(std::string_view(s)); }
  Writer& value(bool b);
  Writer& value(int64_t v);
  Writer& value(int v) { return value(static_cast<int64_t>(v)); }
  Writer& value(uint64_t v);
  Writer& value(uint32_t v) { return value(static_cast<uint64_t>(v)); }
  Writer& value(double v);
  Writer& null();
  // Embeds already-encoded JSON as it is; empty text is written as null.
  Writer& raw(std::string_view json);

  template <class V>
  Writer& field(std::string_view k, const V& v) {
    key(k);
    return value(v);
  }
  // Writes the field only when the value is not its zero value.
  template <class V>
  Writer& fieldOmitEmpty(std::string_view k, const V& v) {
    if (isEmpty(v)) return *this;
    return field(k, v);
  }
  Writer& fieldRaw(std::string_view k, std::string_view json) {
    key(k);
    return raw(json);
  }
  // A map of text values with keys in ascending order.
  Writer& value(const std::map<std::string, std::string>& m);

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  static bool isEmpty(std::string_view s) { return s.empty(); }
  static bool isEmpty(const std::string& s) { return s.empty(); }
  static bool isEmpty(bool b) { return !b; }
  static bool isEmpty(int64_t v) { return v == 0; }
  static bool isEmpty(int v) { return v == 0; }
  static bool isEmpty(uint64_t v) { return v == 0; }
  static bool isEmpty(uint32_t v) { return v == 0; }
  static bool isEmpty(double v) { return v == 0; }
  template <class K, class V>
  static bool isEmpty(const std::map<K, V>& m) {
    return m.empty();
  }
  void separate();

  std::string out_;
  std::vector<bool> needComma_;
  bool afterKey_ = false;
};

// ---- Reading -------------------------------------------------------------------------------

using Element = simdjson::dom::element;

// Parses text with this thread's parser. The element is valid until the next parse on the
// same thread, so decode functions copy out what they keep and never suspend in between.
Result<Element> parse(std::string_view text);

// Why a typed read failed.
enum class Fault : uint8_t { none, wrongType, outOfRange };

// An integer of any width: a JSON number with no fraction or exponent that fits the type.
template <std::integral I>
requires(!std::same_as<I, bool>) Fault readInteger(Element e, I& out) {
  if constexpr (std::is_signed_v<I>) {
    int64_t v;
    if (auto err = e.get_int64().get(v)) {
      return err == simdjson::NUMBER_OUT_OF_RANGE ? Fault::outOfRange : Fault::wrongType;
    }
    if (v < std::numeric_limits<I>::min() || v > std::numeric_limits<I>::max()) {
      return Fault::outOfRange;
    }
    out = static_cast<I>(v);
  } else {
    uint64_t v;
    if (auto err = e.get_uint64().get(v)) {
      return err == simdjson::NUMBER_OUT_OF_RANGE ? Fault::outOfRange : Fault::wrongType;
    }
    if (v > std::numeric_limits<I>::max()) return Fault::outOfRange;
    out = static_cast<I>(v);
  }
  return Fault::none;
}

// Typed reads: false when the element holds another JSON type (a wrong type fails a record)
// or an integer that does not fit.
bool read(Element e, std::string& out);
template <std::integral I>
requires(!std::same_as<I, bool>) bool read(Element e, I& out) {
  return readInteger(e, out) == Fault::none;
}
bool read(Element e, double& out);
bool read(Element e, bool& out);
// The element as compact JSON text (for values kept raw). The DOM keeps values, not source
// bytes: white space goes, numbers are printed again (1E2 -> 100.0) and string escapes resolved;
// the meaning is unchanged.
std::string rawText(Element e);

}  // namespace util::json
