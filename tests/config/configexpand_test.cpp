/*
 * Tests reference expansion and the YAML decoding of the configuration record, one level below
 * loadConfig. expandReferences, validName and hasReference are checked on plain strings,
 * expandNode on a parsed tree, and decodeConfig and decodeConfigStream on whole documents. The
 * decoding cases cover typing after expansion, YAML number and null forms, merges, exact error
 * texts, redaction of secrets, and limits on input size, node count, expanded bytes and the number
 * of errors listed. Files named in references live in a TempDir whose path replaces the token DIR.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"

#include "config/config.h"
#include "config/configexpand_detail.h"

namespace fs = std::filesystem;
using config::Config;

namespace {

// Replaces every occurrence and moves past each replacement, so a replacement that contains from
// is not scanned again.
std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

}  // namespace

TEST(Expand, ReferencesAndTheirErrors) {
  TempDir dir;
  // The files cover the trimming rule: a CRLF ending, two LFs, surrounding spaces, an LF followed
  // by a CR, and no line ending at all.
  dir.write("crlf", "secret\r\n");
  dir.write("twolf", "a\n\n");
  dir.write("spaces", "  x \n");
  dir.write("lfcr", "a\n\r");
  dir.write("noeol", "abc");
  // CFGT_REF holds a reference, to show that values are not expanded a second time. CFGT_EMPTY is
  // set but empty, which counts as unset.
  EnvVars env{{"CFGT_SET", "value"},
              {"CFGT_EMPTY", ""},
              {"CFGT_REF", "${CFGT_SET}"},
              {"CFGT_UNSET", nullptr}};

  // The cases show these rules. A $ not followed by { or $ is literal, and $$ gives one $ and
  // stops a following { from starting a reference. A default after :- is taken literally up to the
  // first }, with no $$ unescaping and no nested reference. A file reference drops one trailing
  // LF, then one trailing CR. An unset or empty variable with no default is an error.
  struct Case {
    std::string in;
    std::string want;  // the result, or the error text when err is set
    bool err = false;
  } cases[] = {
      // No reference: copied unchanged.
      {"plain", "plain"},
      {"costs $5 and $", "costs $5 and $"},
      {"a$b$", "a$b$"},
      // $$ escapes.
      {"$$", "$"},
      {"$$$$", "$$"},
      {"$${CFGT_SET}", "${CFGT_SET}"},
      // Variables and defaults.
      {"${CFGT_SET}/tail", "value/tail"},
      {"pre-${CFGT_SET}-${CFGT_SET}", "pre-value-value"},
      {"${CFGT_REF}", "${CFGT_SET}"},  // a value is not scanned again
      {"${CFGT_SET:-d}", "value"},
      {"${CFGT_UNSET:-}", ""},
      {"${CFGT_EMPTY:-d}", "d"},
      {"${CFGT_UNSET:-a:-b}", "a:-b"},
      {"${CFGT_UNSET:-x}}", "x}"},
      {"${CFGT_UNSET:-$$}", "$$"},
      // Files: one trailing LF, then one CR, are dropped; nothing else.
      {"${file:DIR/crlf}", "secret"},
      {"${file:DIR/twolf}", "a\n"},
      {"${file:DIR/spaces}", "  x "},
      {"${file:DIR/lfcr}", "a\n"},
      {"<${file:DIR/noeol}>", "<abc>"},
      // Errors.
      {"${CFGT_UNSET}",
       "environment variable CFGT_UNSET is not set (or empty) and ${CFGT_UNSET} has no :-default",
       true},
      {"x${CFGT_EMPTY}",
       "environment variable CFGT_EMPTY is not set (or empty) and ${CFGT_EMPTY} has no :-default",
       true},
      {"${1ABC}", "invalid reference ${1ABC} (write $$ for a literal $)", true},
      {"${A-B}", "invalid reference ${A-B} (write $$ for a literal $)", true},
      {"${A.B:-x}", "invalid reference ${A.B:-x} (write $$ for a literal $)", true},
      {"${}", "invalid reference ${} (write $$ for a literal $)", true},
      {"${:-x}", "invalid reference ${:-x} (write $$ for a literal $)", true},
      {"${file:}", "${file:} needs a path", true},
      {"${file:DIR/missing:-x}",
       "${file:DIR/missing:-x}: open DIR/missing:-x: no such file or directory", true},
      {"${file:DIR}", "${file:DIR}: read DIR: is a directory", true},
      {"abc${CFGT_SET", "unterminated ${ in \"abc${CFGT_SET\" (write $$ for a literal $)", true},
      {"${CFGT_SET}\t${", "unterminated ${ in \"${CFGT_SET}\\t${\" (write $$ for a literal $)",
       true},
  };
  // DIR in both the input and the expected text becomes the real temporary path before each call.
  for (const auto& c : cases) {
    std::string in = replaceAll(c.in, "DIR", dir.path());
    std::string want = replaceAll(c.want, "DIR", dir.path());
    // File references take no default: everything after file: is the path, so ":-x" becomes part
    // of the name that fails to open.
    auto got = config::expandReferences(in);
    if (c.err) {
      ASSERT_FALSE(got) << in;
      EXPECT_EQ(got.error().message(), want) << in;
    } else {
      ASSERT_TRUE(got) << in << ": " << got.error().message();
      EXPECT_EQ(*got, want) << in;
    }
  }
}

// validName accepts letters, digits and underscores, provided the name is non-empty and does not
// start with a digit. hasReference is true for ${ and also for $$, both of which expansion
// rewrites, but false for a lone $ and for a $ before a digit or a space.
TEST(Expand, NamesAndReferenceDetection) {
  struct NameCase {
    const char* name;
    bool valid;
  } names[] = {{"A", true},    {"_x1", true},  {"abc_DEF_09", true}, {"", false}, {"1A", false},
               {"A-B", false}, {"A.B", false}, {"A B", false},       {"é", false}};
  for (const auto& c : names) EXPECT_EQ(config::validName(c.name), c.valid) << c.name;

  struct RefCase {
    const char* text;
    bool has;
  } refs[] = {{"${X}", true}, {"a$$b", true}, {"$5", false},
              {"$", false},   {"{x}", false}, {"$ {x}", false}};
  for (const auto& c : refs) EXPECT_EQ(config::hasReference(c.text), c.has) << c.text;
}

TEST(ExpandNode, KeysStayLiteralAndAliasesShareOneExpansion) {
  EnvVars env{{"CFGT_SET", "value"}, {"CFGT_UNSET", nullptr}};
  // The key holds an unset reference but raises no error, because keys are left literal. The
  // anchored "$$$$" becomes $$ once, and both alias uses then see that result rather than
  // expanding it again to $.
  auto doc = config::parseYaml(
      "${CFGT_UNSET}: ${CFGT_SET}\nn: 8080\nanchored: &a \"$$$$\"\n"
      "again: *a\nlist: [*a, \"${CFGT_SET}\"]\n");
  ASSERT_TRUE(doc) << doc.error().message();
  ASSERT_TRUE(config::expandNode(doc->root()));
  const auto& m = doc->content();
  // A mapping's children alternate key and value, so five pairs give ten entries, with the values
  // at odd positions.
  ASSERT_EQ(m.children.size(), 10u);
  EXPECT_EQ(m.children[0]->value, "${CFGT_UNSET}");
  EXPECT_EQ(m.children[1]->value, "value");
  EXPECT_EQ(m.children[3]->value, "8080");
  EXPECT_EQ(m.children[5]->value, "$$");
  // deref follows an alias to its anchored node, which holds the value expanded once.
  EXPECT_EQ(m.children[7]->deref().value, "$$");
  EXPECT_EQ(m.children[9]->children[0]->deref().value, "$$");
  EXPECT_EQ(m.children[9]->children[1]->value, "value");
}

// Decoding the configuration record through the expansion layer: typing, nulls, aliases,
// merges, and the exact texts of the failures.
TEST(Decode, TypesExpansionAndFailures) {
  // CFGT_BIG is outside the 0 to 255 range of api_key_index, which shows that range checks run
  // after expansion.
  EnvVars env{{"CFGT_NUM", "40"},      {"CFGT_FALSE", "false"}, {"CFGT_SET", "value"},
              {"CFGT_UNSET", nullptr}, {"CFGT_EMPTY", ""},      {"CFGT_BIG", "300"}};
  using Check = std::function<void(const Config&)>;
  struct Case {
    std::string name;
    std::string yaml;
    Check check;           // for a successful decode
    std::string err = {};  // the whole error text otherwise
  };
  const std::string unmarshal = "yaml: unmarshal errors:\n  ";
  std::vector<Case> cases = {
      // Plain references are typed after expansion; quoted ones stay text.
      {"plain number", "book_depth: ${CFGT_NUM}",
       [](const Config& c) { EXPECT_EQ(c.bookDepth, 40); }},
      {"plain bool", "auto_start: ${CFGT_FALSE}",
       [](const Config& c) { EXPECT_FALSE(c.autoStart); }},
      {"quoted number", "book_depth: \"${CFGT_NUM}\"", nullptr,
       unmarshal + "line 1: cannot unmarshal !!str `40` into a 64-bit integer"},
      {"quoted block", "name: x\nbook_depth: |\n  ${CFGT_NUM}\n", nullptr,
       unmarshal + "line 2: cannot unmarshal !!str `40\n` into a 64-bit integer"},
      {"number into text", "name: ${CFGT_NUM}\nvenue: '${CFGT_NUM}'",
       [](const Config& c) {
         // An expanded number still decodes into a text field. The single-quoted reference in
         // venue is also expanded: quoting changes the type, not whether expansion happens.
         EXPECT_EQ(c.name, "40");
         EXPECT_EQ(c.venue, "40");
       }},
      {"url with defaults", "velmora_ws_url: ws://${CFGT_UNSET:-localhost}:${CFGT_NUM}/ws",
       [](const Config& c) { EXPECT_EQ(c.velmoraWSURL, "ws://localhost:40/ws"); }},
      {"out of range after expansion", "api_key_index: ${CFGT_BIG}", nullptr,
       unmarshal + "line 1: cannot unmarshal !!int `300` into an integer from 0 to 255"},
      {"alias expanded once", "venue: &v \"$$$$\"\nname: *v",
       [](const Config& c) {
         // The anchor's "$$$$" becomes $$ once, and the alias shares that node, so name is also $$
         // and not $.
         EXPECT_EQ(c.venue, "$$");
         EXPECT_EQ(c.name, "$$");
       }},
      {"aliased market", "m: &m {market_index: 7, symbol: $$X, base_scale: 10}\nmarkets: [*m, *m]",
       [](const Config& c) {
         ASSERT_EQ(c.markets.size(), 2u);
         // $$X unescapes to $X, and price_scale is 0 because a market entry has no defaults of its
         // own.
         EXPECT_EQ(c.markets[1], (config::MarketConfig{7, "$X", 10, 0}));
       }},
      // Every value is expanded, even under keys the record does not know.
      {"unknown key still expanded", "name: a\nextra:\n  deep: [x, \"${CFGT_UNSET}\"]", nullptr,
       "config line 3: environment variable CFGT_UNSET is not set (or empty) and ${CFGT_UNSET} "
       "has no :-default"},
      {"unterminated with line", "name: ok\nvenue: |\n  x\n\nlighter_ws_url: \"abc${X\"", nullptr,
       "config line 5: unterminated ${ in \"abc${X\" (write $$ for a literal $)"},
      {"empty variable", "name: ${CFGT_EMPTY}", nullptr,
       "config line 1: environment variable CFGT_EMPTY is not set (or empty) and ${CFGT_EMPTY} "
       "has no :-default"},
      // Secrets stay out of error texts.
      {"secret unterminated", "private_key_hex: \"deadbeef${X\"", nullptr,
       "config line 1: unterminated ${ in [redacted] (write $$ for a literal $)"},
      {"secret invalid reference", "accounts:\n  - account_id: a\n    private_key_hex: s3${cr-et}",
       nullptr, "config line 3: invalid reference ${[redacted]} (write $$ for a literal $)"},
      {"hub key unterminated", "velmora_api_key: tok${en", nullptr,
       "config line 1: unterminated ${ in [redacted] (write $$ for a literal $)"},
      {"secret type errors",
       "private_key_hex: !!int deadbeef\naccounts:\n  - private_key_hex: !!bool s3cr3t", nullptr,
       unmarshal + "line 1: cannot decode !!str `[redacted]` as a !!int\n"
                   "  line 3: cannot decode !!str `[redacted]` as a !!bool"},
      // Documents.
      {"empty text", "", nullptr, "EOF"},
      {"comments only", "# nothing here\n\n", nullptr, "EOF"},
      {"null document", "---\n", [](const Config& c) { EXPECT_EQ(c.name, "lighter"); }},
      {"later documents ignored", "name: first\n---\n[: bad",
       [](const Config& c) { EXPECT_EQ(c.name, "first"); }},
      {"syntax error", "markets: [1\nname: x", nullptr,
       "yaml: line 2: end of sequence flow not found"},
      {"recursive alias", "a: &x [1, *x]", nullptr,
       "yaml: line 1: anchor 'x' value contains itself"},
      {"undefined alias", "name: *nope", nullptr,
       "yaml: line 1: the referenced anchor is not defined"},
      // Numbers in their YAML forms.
      {"int forms",
       "book_depth: 0x1F\nreconnect_base_ms: 0o17\nreconnect_max_ms: 017\n"
       "publish_interval_ms: 1_000\naccount_ttl_seconds: 1e3\naccount_index: -5\n"
       "api_key_index: +255",
       [](const Config& c) {
         // 0x1F is hexadecimal for 31.
         EXPECT_EQ(c.bookDepth, 31);
         // 0o17 is octal for 15.
         EXPECT_EQ(c.reconnectBaseMs, 15);
         // A leading zero also reads as octal, so 017 is 15.
         EXPECT_EQ(c.reconnectMaxMs, 15);
         // Underscores act as digit separators: 1_000 is 1000.
         EXPECT_EQ(c.publishIntervalMs, 1000);
         // 1e3 is an integer written in float form and is accepted as 1000.
         EXPECT_EQ(c.accountTTLSeconds, 1000);
         EXPECT_EQ(c.accountIndex, -5);
         // A leading plus sign is allowed, and 255 is the top of this field's range.
         EXPECT_EQ(c.apiKeyIndex, 255);
       }},
      {"float forms",
       "market_order_slippage_pct: 0.01\nmarkets:\n  - {base_scale: 1e8, price_scale: 1000000}\n"
       "  - {base_scale: .5, price_scale: -.inf}",
       [](const Config& c) {
         // The _pct value is taken as written, not divided by 100.
         EXPECT_EQ(c.marketOrderSlippage, 0.01);
         ASSERT_EQ(c.markets.size(), 2u);
         // 1e8 and .5 are YAML float forms, and -.inf decodes to negative infinity and is
         // accepted.
         EXPECT_EQ(c.markets[0].baseScale, 1e8);
         EXPECT_EQ(c.markets[0].priceScale, 1e6);
         EXPECT_EQ(c.markets[1].baseScale, 0.5);
         EXPECT_EQ(c.markets[1].priceScale, -std::numeric_limits<double>::infinity());
       }},
      {"bool words", "auto_start: off", [](const Config& c) { EXPECT_FALSE(c.autoStart); }},
      // Type errors, all reported together.
      {"type errors",
       "api_key_index: 300\nmarkets:\n  - market_index: 40000\nreconnect_base_ms: abc\n"
       "book_depth: 1.5\nreconnect_max_ms: abcdefghijkl\naccount_index: -1e30\n"
       "auto_start: maybe\nname: [a]\nslippage: x\nmarket_order_slippage_pct: \"0.01\"\n"
       "publish_interval_ms: !!str 5\naccount_ttl_seconds: !!int abc\n"
       "accounts:\n  - api_key_index: -1",
       nullptr,
       unmarshal + "line 1: cannot unmarshal !!int `300` into an integer from 0 to 255\n"
                   "  line 3: cannot unmarshal !!int `40000` into an integer from -32768 to 32767\n"
                   "  line 4: cannot unmarshal !!str `abc` into a 64-bit integer\n"
                   "  line 5: cannot unmarshal !!float `1.5` into a 64-bit integer\n"
                   "  line 6: cannot unmarshal !!str `abcdefg...` into a 64-bit integer\n"
                   "  line 7: cannot unmarshal !!float `-1e30` into a 64-bit integer\n"
                   "  line 8: cannot unmarshal !!str `maybe` into a boolean\n"
                   "  line 9: cannot unmarshal !!seq into text\n"
                   "  line 11: cannot unmarshal !!str `0.01` into a number\n"
                   "  line 12: cannot unmarshal !!str `5` into a 64-bit integer\n"
                   "  line 13: cannot decode !!str `abc` as a !!int\n"
                   "  line 15: cannot unmarshal !!int `-1` into an integer from 0 to 255"},
      {"list of wrong kind", "markets: 5\naccounts: {a: 1}", nullptr,
       unmarshal + "line 1: cannot unmarshal !!int `5` into a list of markets\n"
                   "  line 2: cannot unmarshal !!map into a list of accounts"},
      {"record of wrong kind", "markets: [x]", nullptr,
       unmarshal + "line 1: cannot unmarshal !!str `x` into a market mapping"},
      {"document of wrong kind", "hello", nullptr,
       unmarshal + "line 1: cannot unmarshal !!str `hello` into a configuration mapping"},
      {"duplicate key", "name: a\nvenue: v\nname: b", nullptr,
       unmarshal + "line 3: mapping key \"name\" already defined at line 1"},
      // Nulls keep scalars and empty lists.
      {"nulls", "name:\nbook_depth: ~\nmarkets:\naccounts: null\nvenue: v",
       [](const Config& c) {
         // Null values leave the defaults in place: name stays "lighter" and book_depth stays 25,
         // while null lists come back empty.
         EXPECT_EQ(c.name, "lighter");
         EXPECT_EQ(c.bookDepth, 25);
         EXPECT_TRUE(c.markets.empty());
         EXPECT_TRUE(c.accounts.empty());
         EXPECT_EQ(c.venue, "v");
       }},
      {"empty list", "markets: []", [](const Config& c) { EXPECT_TRUE(c.markets.empty()); }},
      // Merge keys: own keys win, then earlier sources.
      {"duplicate merge key",
       "a: &a {symbol: A, base_scale: 1, price_scale: 1}\nb: &b {base_scale: 2, market_index: 3}\n"
       "markets:\n  - <<: [*b, *a]\n    symbol: ETH\n  - {<<: *a, <<: *b}",
       nullptr, unmarshal + "line 6: mapping key \"<<\" already defined at line 6"},
      {"merge precedence",
       "a: &a {symbol: A, base_scale: 1, price_scale: 1}\nb: &b {base_scale: 2, market_index: 3}\n"
       "markets:\n  - <<: [*b, *a]\n    symbol: ETH",
       [](const Config& c) {
         ASSERT_EQ(c.markets.size(), 1u);
         // The entry's own key, symbol ETH, wins. Of the merge sources the earlier one, *b,
         // supplies base_scale 2 and market_index 3, and *a only fills price_scale 1.
         EXPECT_EQ(c.markets[0], (config::MarketConfig{3, "ETH", 2, 1}));
       }},
      {"merge of a scalar", "markets:\n  - <<: 5", nullptr,
       unmarshal + "line 2: map merge requires map or sequence of maps as the value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    // decodeConfig fills cfg and returns only a status. Errors from the typing stage are gathered
    // into one "yaml: unmarshal errors" message with one line each in document order, and long
    // values are shortened, as in abcdefg...
    auto st = config::decodeConfig(c.yaml, cfg);
    if (c.check) {
      ASSERT_TRUE(st) << st.error().message();
      c.check(cfg);
    } else {
      ASSERT_FALSE(st);
      // The whole text is compared, so any change of wording, order or line number breaks the
      // case.
      EXPECT_EQ(st.error().message(), c.err);
    }
  }
}

TEST(Decode, HostileInputFailsCleanly) {
  // Deep nesting is refused by the parser rather than exhausting the stack.
  Config cfg;
  // 100000 open brackets would nest that deep, but the parser stops at its own nesting limit and
  // reports it.
  auto st = config::decodeConfig("a: " + std::string(100000, '['), cfg);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("yaml: line 1: nesting deeper than "))
      << st.error().message();

  // Merges that fan out through aliases are visited once each.
  std::string yaml = "l0: &l0 {symbol: S}\n";
  // Each level merges the previous level twice, so walking every path would reach l0 2^63 times.
  // The decode only finishes because each aliased node is visited once.
  for (int i = 1; i < 64; ++i) {
    yaml += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " {<<: [*l" +
            std::to_string(i - 1) + ", *l" + std::to_string(i - 1) + "]}\n";
  }
  yaml += "markets: [*l63]\n";
  ASSERT_TRUE(config::decodeConfig(yaml, cfg));
  ASSERT_EQ(cfg.markets.size(), 1u);
  // All 63 levels end at l0, so the one market just carries symbol S.
  EXPECT_EQ(cfg.markets[0].symbol, "S");

  // A NUL inside a file reference must not name a shorter path.
  using namespace std::string_literals;
  // The s suffix keeps the NUL inside the std::string. The open must fail on it rather than open
  // the path that ends before it.
  auto got = config::expandReferences("${file:/etc/hostname\0x}"s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "${file:/etc/hostname\0x}: open /etc/hostname\0x: invalid argument"s);
}

TEST(Decode, ReaderDecodesTheWholeStream) {
  std::istringstream in("name: svc\nbook_depth: 5\n");
  Config cfg;
  // Reads the stream to its end and decodes it into cfg.
  ASSERT_TRUE(config::decodeConfigStream(in, cfg));
  EXPECT_EQ(cfg.name, "svc");
  EXPECT_EQ(cfg.bookDepth, 5);
}

// What one load reads is bounded: an endless source or a huge file is refused after reading one
// byte past its limit, and an input right at the limit still loads.
TEST(Decode, ReadsAreBounded) {
  TempDir dir;
  // kMaxFileReferenceBytes caps each file reference; the two files sit exactly at that cap and one
  // byte over it, and the messages give it as 65536.
  const size_t ref = config::kMaxFileReferenceBytes;
  dir.write("at-limit", std::string(ref, 'a'));
  dir.write("over-limit", std::string(ref + 1, 'a'));
  struct Case {
    std::string name;
    std::string yaml;
    std::string err;  // empty: decodes
  } cases[] = {
      {"endless file", "venue: ${file:/dev/zero}",
       "config line 1: ${file:/dev/zero}: read /dev/zero: larger than 65536 bytes"},
      {"file over the limit", "name: x\nvenue: \"<${file:DIR/over-limit}>\"",
       "config line 2: ${file:DIR/over-limit}: read DIR/over-limit: larger than 65536 bytes"},
      {"file at the limit", "venue: ${file:DIR/at-limit}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    auto st = config::decodeConfig(replaceAll(c.yaml, "DIR", dir.path()), cfg);
    if (c.err.empty()) {
      ASSERT_TRUE(st) << st.error().message();
      // The at-limit file has no line ending, so venue holds all ref bytes.
      EXPECT_EQ(cfg.venue.size(), ref);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), replaceAll(c.err, "DIR", dir.path()));
    }
  }

  // References together: each under the limit, the sum over it. Aliases do not count again.
  std::string yaml = "a: &a ${file:" + dir.path() + "/at-limit}\n";
  for (size_t i = 1; i * ref < config::kMaxExpandedBytes; ++i) {
    yaml += "k" + std::to_string(i) + ": [*a, *a, \"${file:" + dir.path() + "/at-limit}\"]\n";
  }
  Config cfg;
  // Exactly the cap still decodes, because the limit refuses only more than it.
  auto fits = config::decodeConfig(yaml, cfg);
  ASSERT_TRUE(fits) << fits.error().message();
  yaml += "last: ${file:" + dir.path() + "/at-limit}\n";
  auto st = config::decodeConfig(yaml, cfg);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "config line 17: references expand to more than 1048576 bytes in all");

  // Text handed over directly, and an endless stream.
  auto big = config::decodeConfig(std::string(config::kMaxConfigBytes + 1, '#'), cfg);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "yaml: input larger than 1048576 bytes");
  // A streambuf that refills with 4096 zero bytes each time and never reports end of file, so only
  // the read limit can end decodeConfigStream.
  struct Zeros : std::streambuf {
    char buf[4096] = {};
    int_type underflow() override {
      setg(buf, buf, buf + sizeof buf);
      return 0;
    }
  } zeros;
  std::istream endless(&zeros);
  auto st2 = config::decodeConfigStream(endless, cfg);
  ASSERT_FALSE(st2);
  EXPECT_EQ(st2.error().message(), "read: larger than 1048576 bytes");
}

// No error text shows a value that reaches a secret key, by whatever road, nor anything read
// from a file.
TEST(Decode, SecretsStayOutOfErrors) {
  TempDir dir;
  // The secrets are distinctive strings, so any six-character piece of one can be searched for in
  // a message.
  const std::string fileSecret = "9f5067aaf50368735fcc";
  dir.write("key", fileSecret + "\n");
  const std::string envSecret = "e5k7u9a3g7u3j7w6";
  // LIGHTER_PRIVATE_KEY is set so that a ${LIGHTER_PRIVATE_KEY} reference under a non-secret key
  // can be checked for redaction.
  EnvVars env{{"LIGHTER_PRIVATE_KEY", envSecret.c_str()}, {"CFGT_UNSET", nullptr}};
  const std::string unmarshal = "yaml: unmarshal errors:\n  ";
  struct Case {
    std::string name;
    std::string yaml;
    std::string secret;
    std::string err;  // the whole error text
  } cases[] = {
      // Written under a secret key.
      {"unterminated", "private_key_hex: \"a1b2c3d4e5${X\"", "a1b2c3d4e5${X",
       "config line 1: unterminated ${ in [redacted] (write $$ for a literal $)"},
      {"invalid reference", "velmora_api_key: tok${ab-cdef}", "tok${ab-cdef}",
       "config line 1: invalid reference ${[redacted]} (write $$ for a literal $)"},
      {"tag error", "accounts:\n  - private_key_hex: !!int deadbeefcafe", "deadbeefcafe",
       unmarshal + "line 2: cannot decode !!str `[redacted]` as a !!int"},
      {"duplicate key below a secret",
       "private_key_hex: &m {c0ffee1234: 1, c0ffee1234: 2}\nmarkets: [*m]", "c0ffee1234",
       unmarshal + "line 1: cannot unmarshal !!map into text\n"
                   "  line 1: mapping key [redacted] already defined at line 1"},
      // Carried by an alias from a secret key to a typed key.
      {"private key into a number", "private_key_hex: &k a1b2c3d4e5f6a7b8\nbook_depth: *k",
       "a1b2c3d4e5f6a7b8",
       unmarshal + "line 1: cannot unmarshal !!str `[redacted]` into a 64-bit integer"},
      {"hub key into a number", "velmora_api_key: &k hubt0ken99x\nreconnect_base_ms: *k",
       "hubt0ken99x",
       unmarshal + "line 1: cannot unmarshal !!str `[redacted]` into a 64-bit integer"},
      {"anchored elsewhere, used under a secret key",
       "name: &n a1b2c3d4e5f6\nprivate_key_hex: *n\nbook_depth: *n", "a1b2c3d4e5f6",
       unmarshal + "line 1: cannot unmarshal !!str `[redacted]` into a 64-bit integer"},
      // Carried by an alias from a secret key to a bad reference.
      {"bad reference into a secret key", "name: &n \"x${oops\"\nprivate_key_hex: *n", "x${oops",
       "config line 1: unterminated ${ in [redacted] (write $$ for a literal $)"},
      // Through merges, in either direction.
      {"merged out of a secret key",
       "acct: &a {private_key_hex: &k 5ecre7a1b2c3}\naccounts:\n  - <<: *a\n    api_key_index: *k",
       "5ecre7a1b2c3",
       unmarshal + "line 1: cannot unmarshal !!str `[redacted]` into an integer from 0 to 255"},
      {"merged into a secret key",
       "v: &v 5ecre7a1b2c3\nm: &m {x: *v}\nprivate_key_hex: {<<: *m}\nbook_depth: *v",
       "5ecre7a1b2c3",
       unmarshal + "line 3: cannot unmarshal !!map into text\n"
                   "  line 1: cannot unmarshal !!str `[redacted]` into a 64-bit integer"},
      {"secret key written as an alias",
       "k: &k private_key_hex\naccounts:\n  - {*k : &s 5ecre7a1b2c3}\nbook_depth: *s",
       "5ecre7a1b2c3",
       unmarshal + "line 3: cannot unmarshal !!str `[redacted]` into a 64-bit integer"},
      // Read from a file, under any key.
      {"key file into a number", "reconnect_max_ms: ${file:DIR/key}", fileSecret,
       unmarshal + "line 1: cannot unmarshal !!str `[redacted]` into a 64-bit integer"},
      {"key file inside a text", "name: x\nbook_depth: \"id-${file:DIR/key}\"", fileSecret,
       unmarshal + "line 2: cannot unmarshal !!str `[redacted]` into a 64-bit integer"},
      {"key file through an alias", "name: &n ${file:DIR/key}\napi_key_index: *n", fileSecret,
       unmarshal + "line 1: cannot unmarshal !!str `[redacted]` into an integer from 0 to 255"},
      {"key file under a tag", "book_depth: !!str ${file:DIR/key}", fileSecret,
       unmarshal + "line 1: cannot unmarshal !!str `[redacted]` into a 64-bit integer"},
      // A secret variable referenced under another key.
      {"secret variable into a number", "book_depth: ${LIGHTER_PRIVATE_KEY}", envSecret,
       unmarshal + "line 1: cannot unmarshal !!str `[redacted]` into a 64-bit integer"},
      // What names a secret's source is no secret: it stays, so the fault can be found.
      {"missing key file", "private_key_hex: ${file:DIR/absent}", fileSecret,
       "config line 1: ${file:DIR/absent}: open DIR/absent: no such file or directory"},
      {"unset variable", "private_key_hex: ${CFGT_UNSET}", fileSecret,
       "config line 1: environment variable CFGT_UNSET is not set (or empty) and ${CFGT_UNSET} "
       "has no :-default"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    // The cases show a value redacted wherever it travels: through aliases and merges in either
    // direction, under a key written as an alias, and when it was read from a file or a secret
    // variable.
    auto st = config::decodeConfig(replaceAll(c.yaml, "DIR", dir.path()), cfg);
    ASSERT_FALSE(st);
    const std::string& msg = st.error().message();
    EXPECT_EQ(msg, replaceAll(c.err, "DIR", dir.path()));
    // Checks every six-character window of the secret, so a partial leak fails as well as the
    // whole value. In the last two cases the secret is fileSecret, which is never read there,
    // while the path and the variable name stay visible.
    for (size_t i = 0; i + 6 <= c.secret.size(); ++i) {
      EXPECT_EQ(msg.find(c.secret.substr(i, 6)), std::string::npos)
          << "shows " << c.secret.substr(i, 6);
    }
  }
}

// A small document cannot stand for a huge one: the tree, the decoding through aliases and the
// error list are bounded, each refused with its own text.
TEST(Decode, AliasesCannotBlowUpTheDocument) {
  auto repeat = [](const std::string& item, size_t n) {
    std::string out;
    // Joins n copies with commas, ready for a flow sequence.
    for (size_t i = 0; i < n; ++i) out += (i ? "," : "") + item;
    return out;
  };
  // A text of 64 KiB, aliased into the record n times.
  auto aliasedText = [&](size_t n) {
    // Each use of *m brings the 64 KiB text again: 64 uses give 64 × 65536 = 4194304 bytes, which
    // passes, and 65 uses go over.
    return "b: &b \"" + std::string(64 << 10, 's') + "\"\nm: &m {symbol: *b}\nmarkets: [" +
           repeat("*m", n) + "]\n";
  };
  std::string listed;
  // Twenty listed errors: the list stops at 20, and the remaining 5 of the 25 failures are counted
  // as "... and 5 more".
  for (int i = 0; i < 20; ++i)
    listed += "\n  line 1: cannot unmarshal !!str `a` into a market mapping";
  struct Case {
    std::string name;
    std::string yaml;
    std::string err;  // empty: decodes
  } cases[] = {
      {"many nodes", "x: [" + repeat("a", config::kMaxYamlNodes) + "]",
       "yaml: line 1: more than 65536 nodes"},
      {"aliased text at the limit", aliasedText(64), ""},
      {"aliased text over the limit", aliasedText(65),
       "yaml: unmarshal errors:\n  line 1: more than 4194304 bytes of text to decode (aliases "
       "count at every use)"},
      {"merges fanned out",
       "a: &a {symbol: x}\nm: &m {<<: [" + repeat("*a", 2000) + "]}\nmarkets: [" +
           repeat("*m", 600) + "]\n",
       "yaml: unmarshal errors:\n  line 2: more than 1048576 values to decode (aliases count at "
       "every use)"},
      {"many type errors", "markets: [" + repeat("a", 25) + "]",
       "yaml: unmarshal errors:" + listed + "\n  ... and 5 more"},
  };
  // In the fan-out case, each of the 600 uses of *m merges 2000 copies of *a, 1200000 values in
  // all, which is over 1048576. The node case puts kMaxYamlNodes items in one sequence, and the
  // enclosing nodes take the total past the limit.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    auto st = config::decodeConfig(c.yaml, cfg);
    if (c.err.empty()) {
      ASSERT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.err);
    }
  }
}
