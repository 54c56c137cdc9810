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
  std::string name;
  int32_t n = 0;
  bool operator==(const Inner&) const = default;
};
constexpr auto jsonRecord(const Inner*) {
  using namespace util::json;
  return record("inner", field("name", &Inner::name), field("n", &Inner::n, omitEmpty));
}

// One member of every supported kind and flavour.
struct All {
  std::string s;
  bool b = false;
  int8_t i8 = 0;
  uint16_t u16 = 0;
  int64_t i64 = 0;
  uint64_t u64 = 0;
  double d = 0;
  std::optional<int> opt;
  std::string omit;
  std::string raw;
  std::string rawOmit;
  Inner in;
  std::optional<Inner> optIn;
  std::vector<int> ints;
  std::vector<Inner> items;
  std::map<std::string, std::string> texts;
  std::map<std::string, std::string> raws;
  std::vector<std::string> rawList;
  bool operator==(const All&) const = default;
};
constexpr auto jsonRecord(const All*) {
  using namespace util::json;
  return record("all", field("s", &All::s), field("b", &All::b), field("i8", &All::i8),
                field("u16", &All::u16), field("i64", &All::i64), field("u64", &All::u64),
                field("d", &All::d), field("opt", &All::opt), field("omit", &All::omit, omitEmpty),
                field("raw", &All::raw, raw), field("raw_omit", &All::rawOmit, raw | omitEmpty),
                field("in", &All::in), field("opt_in", &All::optIn, omitEmpty),
                field("ints", &All::ints), field("items", &All::items),
                field("texts", &All::texts, omitEmpty), field("raws", &All::raws, raw | omitEmpty),
                field("raw_list", &All::rawList, raw));
}

All filled() {
  All a;
  a.s = "a<b>&\"c";
  a.b = true;
  a.i8 = -128;
  a.u16 = 65535;
  a.i64 = -9007199254740993;
  a.u64 = 18446744073709551615u;
  a.d = 0.1;
  a.opt = 7;
  a.omit = "o";
  a.raw = R"({"k":[1,"<"]})";
  a.rawOmit = "[]";
  a.in = {"n1", 3};
  a.optIn = Inner{"n2", 0};
  a.ints = {1, -2};
  a.items = {{"x", 1}, {"y", 0}};
  a.texts = {{"b", "2"}, {"a", "<1>"}, {"B", "3"}};
  a.raws = {{"z", "true"}, {"m", R"({"q":null})"}};
  a.rawList = {"1", R"("t")"};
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
  r.raw = R"({"k": [1.50, "<&>"]})";
  EXPECT_NE(util::json::encode(r).find(R"("raw":{"k": [1.50, "<&>"]},)"), std::string::npos);

  // A float of 1e20 and more is written with all its digits, as the hub's peers write it, and
  // reads back.
  for (double d : {1e20, -92233720368547758080.0, 9.999999999999999e20}) {
    All big;
    big.d = d;
    auto again = util::json::decode<All>(util::json::encode(big));
    ASSERT_TRUE(again) << util::json::encode(big) << ": " << again.error().message();
    EXPECT_EQ(again->d, d);
  }
}

TEST(JsonRecord, DecodeRules) {
  struct Case {
    const char* json;
    std::function<void(All&)> change;  // applied to filled() to give the expected record
  } cases[] = {
      {"{}", [](All&) {}},
      {R"({"zzz":[1,{"s":2}],"s":"x","S":"case matters"})", [](All& a) { a.s = "x"; }},
      // Null leaves a value as it is, clears what may be absent, and is kept by a raw member.
      {R"({"s":null,"b":null,"i64":null,"d":null,"in":null,"omit":null})", [](All&) {}},
      {R"({"opt":null,"opt_in":null,"ints":null,"texts":null})",
       [](All& a) {
         a.opt.reset();
         a.optIn.reset();
         a.ints.clear();
         a.texts.clear();
       }},
      {R"({"raw":null})", [](All& a) { a.raw = "null"; }},
      // A nested record is filled in place; a vector or a map is replaced.
      {R"({"in":{"n":5},"opt_in":{"n":6}})",
       [](All& a) {
         a.in.n = 5;
         a.optIn->n = 6;
       }},
      {R"({"items":[{"name":"a"},{"n":2},null],"texts":{"k":"v"}})",
       [](All& a) {
         a.items = {{"a", 0}, {"", 2}, {}};
         a.texts = {{"k", "v"}};
       }},
      {R"({"i8":127,"u16":0,"i64":-9223372036854775808,"d":3})",
       [](All& a) {
         a.i8 = 127;
         a.u16 = 0;
         a.i64 = INT64_MIN;
         a.d = 3;
       }},
      // An integer past 64 bits is a number all the same: it reads as a float. Text that looks
      // like one stays text.
      {R"({"d":123456789012345678901234567890,"s":"100000000000000000000"})",
       [](All& a) {
         a.d = 123456789012345678901234567890.0;
         a.s = "100000000000000000000";
       }},
      // Raw values keep their meaning; the parser prints them compactly.
      {R"({"raw":{ "k" : [1.50, "\u003c"] },"raw_list":[{"a":1}, "x"]})",
       [](All& a) {
         a.raw = R"({"k":[1.5,"<"]})";
         a.rawList = {R"({"a":1})", R"("x")"};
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
  for (const char* bad : {R"({"d":0100000000000000000000})", R"({"d":100000000000000000000x})",
                          R"({"d":1e100000000000000000000})"}) {
    EXPECT_FALSE(util::json::decode<All>(bad)) << bad;
  }
  // Values that are not records decode the same way.
  EXPECT_EQ(util::json::decode<std::vector<int>>("[1,2]").value_or(std::vector<int>{}),
            (std::vector<int>{1, 2}));
  EXPECT_EQ(util::json::decode<std::vector<int>>(R"({"a":1})").error().message(),
            "json: value has the wrong type");
}
