#pragma once

// Declarative YAML records: one description per record, beside the record, drives the generic
// decoder (YamlDecoder::decode in configexpand.h).
//
// A record is described by a constexpr function `yamlRecord(const T*)` declared beside it (found
// by argument-dependent lookup) that returns `record(shape, listShape, field(...), ...)`:
//
//   struct Market {
//     std::string Symbol;
//     double Scale = 0;
//   };
//   constexpr auto yamlRecord(const Market*) {
//     using namespace config::yaml;
//     return record("a market mapping", "a list of markets", field("symbol", &Market::Symbol),
//                   field("scale", &Market::Scale));
//   }
//
// The two shapes name what the file should have held, in errors: the record itself, and a list
// of such records ("cannot unmarshal !!int `5` into a list of markets").
//
// Decoding: keys are matched exactly, unknown keys are ignored, a missing key leaves its member
// as it is. Supported members: std::string, bool, double, int64_t, int16_t, uint8_t, described
// records and std::vector of described records.

#include <array>
#include <cstddef>
#include <string_view>
#include <tuple>

namespace config::yaml {

template <class C, class M>
struct Field {
  using Member = M;
  std::string_view key;
  M C::*member;
};

template <class... F>
struct Record {
  std::string_view shape;      // the record: "a market mapping"
  std::string_view listShape;  // a list of them: "a list of markets"
  std::tuple<F...> fields;
};

template <class C, class M>
constexpr Field<C, M> field(std::string_view key, M C::*member) {
  return {key, member};
}

template <class... F>
constexpr Record<F...> record(std::string_view shape, std::string_view listShape, F... fields) {
  return {shape, listShape, std::tuple<F...>{fields...}};
}

// A type with a description.
template <class T>
concept Described = requires(const T* p) {
  yamlRecord(p);
};

template <Described T>
inline constexpr auto recordOf = yamlRecord(static_cast<const T*>(nullptr));

// The keys of a record, in the description's order.
template <Described T>
inline constexpr auto keysOf = std::apply(
    [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; },
    recordOf<T>.fields);

}  // namespace config::yaml
