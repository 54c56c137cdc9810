#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/json_record.h"

namespace {

struct Inner {
  std::string Name;
  int32_t N = 0;
  bool operator==(const Inner&) const = default;
};
constexpr auto jsonRecord(const Inner*) {
  using namespace util::json;
  return record("inner", field("name", &Inner::Name), field("n", &Inner::N, omitEmpty));
}

// One member of every supported kind and flavour.
struct All {
  std::string S;
  bool B = false;
  int8_t I8 = 0;
  uint16_t U16 = 0;
  int64_t I64 = 0;
  uint64_t U64 = 0;
  double D = 0;
  std::optional<int> Opt;
  std::string Omit;
  std::string Raw;
  std::string RawOmit;
  Inner In;
  std::optional<Inner> OptIn;
  std::vector<int> Ints;
  std::vector<Inner> Items;
  std::map<std::string, std::string> Texts;
  std::map<std::string, std::string> Raws;
  std::vector<std::string> RawList;
  bool operator==(const All&) const = default;
};
constexpr auto jsonRecord(const All*) {
  using namespace util::json;
  return record("all", field("s", &All::S), field("b", &All::B), field("i8", &All::I8),
                field("u16", &All::U16), field("i64", &All::I64), field("u64", &All::U64),
                field("d", &All::D), field("opt", &All::Opt), field("omit", &All::Omit, omitEmpty),
                field("raw", &All::Raw, raw), field("raw_omit", &All::RawOmit, raw | omitEmpty),
                field("in", &All::In), field("opt_in", &All::OptIn, omitEmpty),
                field("ints", &All::Ints), field("items", &All::Items),
                field("texts", &All::Texts, omitEmpty), field("raws", &All::Raws, raw | omitEmpty),
                field("raw_list", &All::RawList, raw));
}

All filled() {
  All a;
  a.S = "a<b>&\"c";
  a.B = true;
  a.I8 = -128;
  a.U16 = 65535;
  a.I64 = -9007199254740993;
  a.U64 = 18446744073709551615u;
  a.D = 0.1;
  a.Opt = 7;
  a.Omit = "o";
  a.Raw = R"({"k":[1,"<"]})";
  a.RawOmit = "[]";
  a.In = {"n1", 3};
  a.OptIn = Inner{"n2", 0};
  a.Ints = {1, -2};
  a.Items = {{"x", 1}, {"y", 0}};
  a.Texts = {{"b", "2"}, {"a", "<1>"}, {"B", "3"}};
  a.Raws = {{"z", "true"}, {"m", R"({"q":null})"}};
  a.RawList = {"1", R"("t")"};
  return a;
}

}  // namespace

TEST(JsonRecord, EncodesInOrderAndRoundTrips) {
  const std::string want =
      R"({"s":"a\u003cb\u003e\u0026\"c","b":true,"i8":-128,"u16":65535,)"
      R"("i64":-9007199254740993,"u64":18446744073709551615,"d":0.1,"opt":7,"omit":"o",)"
      R"("raw":{"k":[1,"<"]},"raw_omit":[],"in":{"name":"n1","n":3},"opt_in":{"name":"n2"},)"
      R"("ints":[1,-2],"items":[{"name":"x","n":1},{"name":"y"}],)"
      R"("texts":{"B":"3","a":"\u003c1\u003e","b":"2"},"raws":{"m":{"q":null},"z":true},)"
      R"("raw_list":[1,"t"]})";
  EXPECT_EQ(util::json::encode(filled()), want);
  auto back = util::json::decode<All>(want);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, filled());

  // Zero values: omit-empty members go, an empty raw member is null, a record is never empty.
  EXPECT_EQ(util::json::encode(All{}),
            R"({"s":"","b":false,"i8":0,"u16":0,"i64":0,"u64":0,"d":0,"opt":null,"raw":null,)"
            R"("in":{"name":""},"ints":[],"items":[],"raw_list":[]})");
  // Raw text is embedded byte for byte, neither escaped nor reformatted.
  All r;
  r.Raw = R"({"k": [1.50, "<&>"]})";
  EXPECT_NE(util::json::encode(r).find(R"("raw":{"k": [1.50, "<&>"]},)"), std::string::npos);
}

TEST(JsonRecord, DecodeRules) {
  struct Case {
    const char* json;
    std::function<void(All&)> change;  // applied to filled() to give the expected record
  } cases[] = {
      {"{}", [](All&) {}},
      {R"({"zzz":[1,{"s":2}],"s":"x","S":"case matters"})", [](All& a) { a.S = "x"; }},
      // Null leaves a value as it is, clears what may be absent, and is kept by a raw member.
      {R"({"s":null,"b":null,"i64":null,"d":null,"in":null,"omit":null})", [](All&) {}},
      {R"({"opt":null,"opt_in":null,"ints":null,"texts":null})",
       [](All& a) {
         a.Opt.reset();
         a.OptIn.reset();
         a.Ints.clear();
         a.Texts.clear();
       }},
      {R"({"raw":null})", [](All& a) { a.Raw = "null"; }},
      // A nested record is filled in place; a vector or a map is replaced.
      {R"({"in":{"n":5},"opt_in":{"n":6}})",
       [](All& a) {
         a.In.N = 5;
         a.OptIn->N = 6;
       }},
      {R"({"items":[{"name":"a"},{"n":2},null],"texts":{"k":"v"}})",
       [](All& a) {
         a.Items = {{"a", 0}, {"", 2}, {}};
         a.Texts = {{"k", "v"}};
       }},
      {R"({"i8":127,"u16":0,"i64":-9223372036854775808,"d":3})",
       [](All& a) {
         a.I8 = 127;
         a.U16 = 0;
         a.I64 = INT64_MIN;
         a.D = 3;
       }},
      // Raw values keep their meaning; the parser prints them compactly.
      {R"({"raw":{ "k" : [1.50, "\u003c"] },"raw_list":[{"a":1}, "x"]})",
       [](All& a) {
         a.Raw = R"({"k":[1.5,"<"]})";
         a.RawList = {R"({"a":1})", R"("x")"};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    All got = filled();
    auto root = util::json::parse(c.json);
    ASSERT_TRUE(root);
    auto st = util::json::decode(*root, got);
    ASSERT_TRUE(st) << st.error().message();
    All want = filled();
    c.change(want);
    EXPECT_EQ(got, want);
  }
  // Missing keys leave a fresh record at its zero values.
  EXPECT_EQ(util::json::decode<All>("{}").value_or(filled()), All{});
}

TEST(JsonRecord, AWrongValueFailsTheRecordNamingTheKey) {
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"s":1})", "all: key s has the wrong type"},
      {R"({"b":"true"})", "all: key b has the wrong type"},
      {R"({"i64":1.5})", "all: key i64 has the wrong type"},
      {R"({"d":"1"})", "all: key d has the wrong type"},
      {R"({"i8":128})", "all: key i8 is out of range"},
      {R"({"u16":-1})", "all: key u16 is out of range"},
      {R"({"u64":-1})", "all: key u64 is out of range"},
      {R"({"i64":9223372036854775808})", "all: key i64 is out of range"},
      {R"({"in":[]})", "all: key in has the wrong type"},
      {R"({"in":{"n":"x"}})", "all: key in.n has the wrong type"},
      {R"({"items":[{"name":"a"},{"n":2.5}]})", "all: key items[1].n has the wrong type"},
      {R"({"ints":[1,"2"]})", "all: key ints[1] has the wrong type"},
      {R"({"texts":{"k":1}})", "all: key texts.k has the wrong type"},
      {R"({"raws":[]})", "all: key raws has the wrong type"},
      {R"([1])", "all: not a JSON object"},
  };
  for (const auto& c : cases) {
    auto r = util::json::decode<All>(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message(), c.error) << c.json;
  }
  EXPECT_FALSE(util::json::decode<All>(R"({"s":"x")"));  // not JSON at all
  // Values that are not records decode the same way.
  EXPECT_EQ(util::json::decode<std::vector<int>>("[1,2]").value_or(std::vector<int>{}),
            (std::vector<int>{1, 2}));
  EXPECT_EQ(util::json::decode<std::vector<int>>(R"({"a":1})").error().message(),
            "json: value has the wrong type");
}
