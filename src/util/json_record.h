#pragma once

// Declarative JSON records: one description per record drives both the encoder and the decoder.
//
// A record is described by a constexpr function `jsonRecord(const T*)` declared beside it (found
// by argument-dependent lookup) that returns `record(name, field(...), ...)`:
//
//   struct Level {
//     std::string Price;
//     int64_t Size = 0;
//     std::optional<std::string> Note;
//     std::string Extra;  // encoded JSON
//   };
//   constexpr auto jsonRecord(const Level*) {
//     using namespace util::json;
//     return record("level", field("price", &Level::Price), field("size", &Level::Size, omitEmpty),
//                   field("note", &Level::Note, omitEmpty), field("extra", &Level::Extra, raw));
//   }
//
// Encoding writes the fields in the description's order. `omitEmpty` leaves a field out when it
// holds its zero value (empty text, zero, false, nullopt, empty vector or map, null pointer);
// records are never empty. `raw` marks text members holding encoded JSON, embedded as it is
// (empty text is absent: null, or left out with omitEmpty); on a vector, optional or map it
// applies to the text values inside.
//
// Decoding: unknown keys are ignored, missing keys leave the member as it is, JSON null leaves a
// member as it is except that it clears an optional, a vector or a map (a raw member keeps the
// text "null"). A value of the wrong JSON type, or an integer that does not fit its member,
// fails the whole record with an error that names the key ("envelope: key ack.status has the
// wrong type"). A successful decode allocates nothing beyond the members it fills.
//
// Supported members: std::string, bool, integers of every width, double, std::optional<T>,
// described records, std::vector<T>, std::map<std::string, T> (written with keys in ascending
// order). Encoding also takes std::string_view and pointers to any of these (null pointer ->
// null). A field may name a codec type for a shape of its own: a struct with
// `static bool read(Element, M&)` (false: wrong type) and `static void write(Writer&, const M&)`;
// the null and omit-empty rules still apply around it.

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/json.h"

namespace util::json {

// ---- Description ---------------------------------------------------------------------------

template <bool OmitEmpty, bool Raw>
struct Flavour {};
template <bool O1, bool R1, bool O2, bool R2>
constexpr Flavour<O1 || O2, R1 || R2> operator|(Flavour<O1, R1>, Flavour<O2, R2>) {
  return {};
}
inline constexpr Flavour<false, false> plain;
inline constexpr Flavour<true, false> omitEmpty;
inline constexpr Flavour<false, true> raw;

template <class C, class M, bool OmitEmpty, bool Raw, class Codec>
struct Field {
  using Class = C;
  using Member = M;
  using CodecType = Codec;
  static constexpr bool omitEmpty = OmitEmpty;
  static constexpr bool raw = Raw;
  std::string_view key;
  M C::*member;
};

template <class... F>
struct Record {
  std::string_view name;
  std::tuple<F...> fields;
};

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class T, class C, class A>
struct IsMap<std::map<std::string, T, C, A>> : std::true_type {};

// Members a raw flavour can apply to: text, or containers whose values are text.
template <class M>
constexpr bool rawCapable() {
  if constexpr (std::is_same_v<M, std::string> || std::is_same_v<M, std::string_view>) {
    return true;
  } else if constexpr (IsOptional<M>::value || IsVector<M>::value) {
    return rawCapable<typename M::value_type>();
  } else if constexpr (IsMap<M>::value) {
    return rawCapable<typename M::mapped_type>();
  } else {
    return false;
  }
}

}  // namespace detail

template <class C, class M, bool O = false, bool R = false>
constexpr Field<C, M, O, R, void> field(std::string_view key, M C::*member, Flavour<O, R> = plain) {
  static_assert(!R || detail::rawCapable<M>(), "raw applies to text members only");
  return {key, member};
}

// A field whose value has a shape of its own, read and written by Codec.
template <class Codec, class C, class M, bool O = false>
constexpr Field<C, M, O, false, Codec> field(std::string_view key, M C::*member,
                                             Flavour<O, false> = plain) {
  return {key, member};
}

template <class... F>
constexpr Record<F...> record(std::string_view name, F... fields) {
  return {name, std::tuple<F...>{fields...}};
}

// A type with a description.
template <class T>
concept Described = requires(const T* p) {
  jsonRecord(p);
};

template <Described T>
inline constexpr auto recordOf = jsonRecord(static_cast<const T*>(nullptr));

// ---- Encoding ------------------------------------------------------------------------------

namespace detail {

template <class M>
bool isEmpty(const M& v) {
  if constexpr (std::is_same_v<M, std::string> || std::is_same_v<M, std::string_view>) {
    return v.empty();
  } else if constexpr (std::is_same_v<M, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<M>) {
    return v == 0;
  } else if constexpr (IsOptional<M>::value) {
    return !v.has_value();
  } else if constexpr (IsVector<M>::value || IsMap<M>::value) {
    return v.empty();
  } else if constexpr (std::is_pointer_v<M>) {
    return v == nullptr;
  } else {
    return false;  // records
  }
}

template <bool Raw, class M>
void encodeValue(Writer& w, const M& v);

template <class F, class C>
void encodeField(Writer& w, const F& f, const C& obj) {
  const auto& m = obj.*f.member;
  if constexpr (F::omitEmpty) {
    if (isEmpty(m)) return;
  }
  w.key(f.key);
  if constexpr (std::is_void_v<typename F::CodecType>) {
    encodeValue<F::raw>(w, m);
  } else {
    F::CodecType::write(w, m);
  }
}

template <bool Raw, class M>
void encodeValue(Writer& w, const M& v) {
  if constexpr (std::is_same_v<M, std::string> || std::is_same_v<M, std::string_view>) {
    if constexpr (Raw) {
      w.raw(v);
    } else {
      w.value(std::string_view(v));
    }
  } else if constexpr (std::is_same_v<M, bool> || std::is_same_v<M, double>) {
    w.value(v);
  } else if constexpr (std::is_integral_v<M> && std::is_signed_v<M>) {
    w.value(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<M>) {
    w.value(static_cast<uint64_t>(v));
  } else if constexpr (IsOptional<M>::value) {
    if (v) {
      encodeValue<Raw>(w, *v);
    } else {
      w.null();
    }
  } else if constexpr (std::is_pointer_v<M>) {
    if (v) {
      encodeValue<Raw>(w, *v);
    } else {
      w.null();
    }
  } else if constexpr (IsVector<M>::value) {
    w.beginArray();
    for (const auto& e : v) encodeValue<Raw>(w, e);
    w.endArray();
  } else if constexpr (IsMap<M>::value) {
    w.beginObject();
    for (const auto& [k, e] : v) {
      w.key(k);
      encodeValue<Raw>(w, e);
    }
    w.endObject();
  } else if constexpr (Described<M>) {
    w.beginObject();
    std::apply([&](const auto&... f) { (encodeField(w, f, v), ...); }, recordOf<M>.fields);
    w.endObject();
  } else {
    static_assert(sizeof(M) == 0, "no JSON form for this member type");
  }
}

}  // namespace detail

template <class T>
void encode(Writer& w, const T& v) {
  detail::encodeValue<false>(w, v);
}

template <class T>
std::string encode(const T& v) {
  Writer w;
  encode(w, v);
  return w.take();
}

// ---- Decoding ------------------------------------------------------------------------------

namespace detail {

// The keys of a record, for the lookup while decoding.
template <Described T>
inline constexpr auto keysOf = std::apply(
    [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; },
    recordOf<T>.fields);

// Paths are built only on failure, innermost first.
void prependKey(std::string& path, std::string_view key);
void prependIndex(std::string& path, size_t index);

template <class M>
void applyNull(M& m) {
  if constexpr (IsOptional<M>::value) {
    m.reset();
  } else if constexpr (IsVector<M>::value || IsMap<M>::value) {
    m.clear();
  }
}

template <bool Raw, class M>
Fault decodeValue(Element e, M& out, std::string& path);

template <class F, class C>
Fault decodeField(const F& f, Element v, C& obj, std::string& path) {
  auto& m = obj.*f.member;
  if constexpr (std::is_void_v<typename F::CodecType>) {
    return decodeValue<F::raw>(v, m, path);
  } else {
    if (v.is_null()) {
      applyNull(m);
      return Fault::none;
    }
    return F::CodecType::read(v, m) ? Fault::none : Fault::wrongType;
  }
}

template <class T, size_t... I>
Fault decodeFieldAt(size_t i, Element v, T& out, std::string& path, std::index_sequence<I...>) {
  Fault f = Fault::none;
  (void)((i == I && (f = decodeField(std::get<I>(recordOf<T>.fields), v, out, path), true)) || ...);
  return f;
}

template <class T>
Fault decodeRecord(Element e, T& out, std::string& path) {
  simdjson::dom::object obj;
  if (e.get_object().get(obj)) return Fault::wrongType;
  constexpr const auto& keys = keysOf<T>;
  constexpr size_t n = keys.size();
  // Keys mostly arrive in the description's order: look from the field after the last match.
  size_t next = 0;
  for (auto [k, v] : obj) {
    size_t i = next;
    size_t tries = 0;
    for (; tries < n; ++tries) {
      if (keys[i] == k) break;
      if (++i == n) i = 0;
    }
    if (tries == n) continue;  // unknown key
    next = i + 1 == n ? 0 : i + 1;
    if (Fault f = decodeFieldAt(i, v, out, path, std::make_index_sequence<n>{}); f != Fault::none) {
      prependKey(path, keys[i]);
      return f;
    }
  }
  return Fault::none;
}

template <bool Raw, class M>
Fault decodeValue(Element e, M& out, std::string& path) {
  if constexpr (Raw && std::is_same_v<M, std::string>) {
    out = rawText(e);  // null stays as the text "null"
    return Fault::none;
  } else {
    if (e.is_null()) {
      applyNull(out);
      return Fault::none;
    }
    if constexpr (std::is_same_v<M, std::string>) {
      std::string_view s;
      if (e.get_string().get(s)) return Fault::wrongType;
      out.assign(s);
      return Fault::none;
    } else if constexpr (std::is_same_v<M, bool> || std::is_same_v<M, double>) {
      return read(e, out) ? Fault::none : Fault::wrongType;
    } else if constexpr (std::is_integral_v<M>) {
      return readInteger(e, out);
    } else if constexpr (IsOptional<M>::value) {
      if (!out) out.emplace();
      return decodeValue<Raw>(e, *out, path);
    } else if constexpr (IsVector<M>::value) {
      simdjson::dom::array arr;
      if (e.get_array().get(arr)) return Fault::wrongType;
      out.clear();
      out.reserve(arr.size());
      size_t i = 0;
      for (Element item : arr) {
        if (Fault f = decodeValue<Raw>(item, out.emplace_back(), path); f != Fault::none) {
          prependIndex(path, i);
          return f;
        }
        ++i;
      }
      return Fault::none;
    } else if constexpr (IsMap<M>::value) {
      simdjson::dom::object obj;
      if (e.get_object().get(obj)) return Fault::wrongType;
      out.clear();
      for (auto [k, v] : obj) {
        if (Fault f = decodeValue<Raw>(v, out[std::string(k)], path); f != Fault::none) {
          prependKey(path, k);
          return f;
        }
      }
      return Fault::none;
    } else if constexpr (Described<M>) {
      return decodeRecord(e, out, path);
    } else {
      static_assert(sizeof(M) == 0, "no JSON decoding for this member type");
    }
  }
}

// "<record>: key <path> has the wrong type", "<record>: not a JSON object", ...
Error decodeError(std::string_view record, bool isRecord, Fault fault, std::string_view path);

}  // namespace detail

// Decodes an element into out; `raw` keeps the text values inside out as encoded JSON. On
// failure out may be partly filled.
template <class T, bool R = false>
Status decode(Element e, T& out, Flavour<false, R> = plain) {
  std::string path;
  Fault f = detail::decodeValue<R>(e, out, path);
  if (f == Fault::none) return {};
  if constexpr (Described<T>) {
    return std::unexpected(detail::decodeError(recordOf<T>.name, true, f, path));
  } else {
    return std::unexpected(detail::decodeError("json", false, f, path));
  }
}

// Parses and decodes one JSON text.
template <class T>
Result<T> decode(std::string_view text) {
  auto root = parse(text);
  if (!root) return std::unexpected(std::move(root.error()));
  T out{};
  if (auto st = decode(*root, out); !st) return std::unexpected(std::move(st.error()));
  return out;
}

}  // namespace util::json
