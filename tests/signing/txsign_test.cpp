// The txsign tool as operators run it: the built binary, JSON on standard input, JSON or an
// error line out.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <simdjson.h>

#include "signing/encoding.h"
#include "signing/signer.h"

// Declared here so posix_spawn can hand the test's own environment to the child unchanged.
extern char** environ;

namespace {

// SetUp fails each test early when nothing exists at this path, instead of every case failing
// later inside posix_spawn.
constexpr const char* kBinary = LIGHTER_BINARY_DIR "/tools/txsign/txsign";
// Private key used by every mode. The sign test checks that it never shows up on standard output,
// and the bad-input test checks that it never shows up in any error line.
constexpr const char* kKey =
    "0b8e0f63c24d8baacd9d29ad4e9a4b73c4a8d2bb8b16dc4fa9d7c2e1d3a8b1f0e8d3a4c5b6e7f001";
// Public key the tool must derive from kKey. The pubkey test compares against it, and the verify
// calls use it to check signatures made with kKey.
constexpr const char* kPub =
    "2c4fbfa7d45258fb02da89eaaf8a3af8eb62106ddd86cd98886e0fadcd7fcacf6f8fd2af3ca004f5";
// Fixed signing nonce passed as "k". With it, signatures and tokens are deterministic and can be
// compared exactly. Without it, only shape and verification are checked.
constexpr const char* kDemoK =
    "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728";

// Result of one run, with both streams captured in full.
struct Outcome {
  int status = -1;  // exit code, or -1 when the process did not exit normally
  std::string out, err;
};

// Reads a JSON string element as text. The conversion fails if the element is not a string.
std::string text(simdjson::dom::element e) {
  return std::string(std::string_view(e));
}

// Reads a whole file as bytes. A file that cannot be opened yields an empty string.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Runs the tool once. The input is written to a file that becomes its standard input, and stdout
// and stderr go to files in a fresh directory. Using files rather than pipes lets the child write
// any amount without the parent draining it while it runs. The function waits for exit, reads both
// files back and removes the directory.
Outcome txsign(const std::vector<std::string>& args, const std::string& input) {
  // The counter together with the process id keeps each run's directory distinct within this
  // process and from other test processes.
  static int counter = 0;
  std::filesystem::path dir =
      std::filesystem::path(testing::TempDir()) /
      ("txsign_" + std::to_string(getpid()) + "_" + std::to_string(counter++));
  std::filesystem::create_directories(dir);
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before the child opens it.
  std::ofstream(dir / "in", std::ios::binary) << input;

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // In the child, descriptor 0 is reopened from the input file, and 1 and 2 are created or
  // truncated with mode 0600.
  posix_spawn_file_actions_addopen(&fa, 0, (dir / "in").c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, (dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&fa, 2, (dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  // argv[0] is the binary path, followed by the caller's arguments. The char pointers point into
  // argv_s, which must outlive the posix_spawn call, and the array ends with a null pointer.
  std::vector<std::string> argv_s = {kBinary};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  Outcome r;
  pid_t pid;
  // posix_spawn returns an error number rather than setting errno, so rc itself is passed to
  // strerror.
  int rc = posix_spawn(&pid, kBinary, &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // On failure status stays -1 and both streams stay empty, so the caller's assertions fail too.
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << kBinary << ": " << std::strerror(rc);
    return r;
  }
  int ws = 0;
  waitpid(pid, &ws, 0);
  // A child killed by a signal maps to -1, which can never match the expected 0, 1 or 2.
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  r.out = slurp(dir / "out");
  r.err = slurp(dir / "err");
  std::filesystem::remove_all(dir);
  return r;
}

class Txsign : public testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body.
  void SetUp() override {
    if (!std::filesystem::exists(kBinary))
      FAIL() << kBinary << " is missing: build the txsign target";
  }
  // One parser per fixture. An element returned by parse points into this parser's buffer and is
  // valid only until the next parse call.
  simdjson::dom::parser parser;

  simdjson::dom::element parse(const std::string& text) {
    simdjson::dom::element e;
    // A parse failure records a nonfatal failure quoting the text and returns a default element.
    EXPECT_EQ(parser.parse(text).get(e), simdjson::SUCCESS) << text;
    return e;
  }
};

// Builds a sign request with shared header fields (chain 300, account 12345, key index 5, nonce
// 3), then the kind-specific body. The body must be comma-separated fields without braces. "k" is
// included only when fixedK is set.
std::string signInput(const std::string& kind, const std::string& body, bool fixedK = true) {
  std::string in =
      R"({"kind":")" + kind + R"(","chain_id":300,"private_key":")" + kKey +
      R"(","account_index":12345,"api_key_index":5,"nonce":3,"expired_at":1777809907007)";
  if (fixedK) in += std::string(R"(,"k":")") + kDemoK + "\"";
  return in + "," + body + "}";
}

// Create-order fields used by several tests. Order type 0 with time_in_force 1 is accepted here.
// The bad-input test shows order type 1 with the same time_in_force being rejected.
const std::string kCreateBody =
    R"("market_index":0,"client_order_index":123,"base_amount":1000,"price":405000,"is_ask":true,)"
    R"("order_type":0,"time_in_force":1,"reduce_only":false,"trigger_price":0,"order_expiry":1735689600000)";

}  // namespace

TEST_F(Txsign, SignEachKindAndVerifyTheResult) {
  // An empty txHash leaves the hash unpinned. For modify_order the same hash is expected with and
  // without a fixed k, so the hash must not depend on k. elements is the length of the element
  // list.
  struct Case {
    std::string kind, body, txHash;
    int txType;
    size_t elements;
  } cases[] = {
      {"create_order", kCreateBody, "", 14, 16},
      {"cancel_order", R"("market_index":0,"index":123)", "", 15, 8},
      {"modify_order",
       R"("market_index":0,"index":123,"base_amount":1100,"price":410000,"trigger_price":0)",
       "6c41b7d8c9c32ca847cfb4371e8a1f5010ef3964f5586f911d257ef3fbe2a1d3b159630b1d6971ff", 17, 11},
  };
  for (const auto& c : cases) {
    for (bool fixedK : {true, false}) {
      // Each kind is signed twice, once with the demo nonce and once letting the tool choose.
      Outcome r = txsign({"sign"}, signInput(c.kind, c.body, fixedK));
      ASSERT_EQ(r.status, 0) << c.kind << ": " << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.out.find(kKey), std::string::npos) << "private key printed";
      auto doc = parse(r.out);
      EXPECT_EQ(int64_t(doc["tx_type"]), c.txType);
      // The counts are six header elements plus the body fields. Create has 6 + 10 = 16, cancel
      // has 6 + 2 = 8, and modify has 6 + 5 = 11.
      EXPECT_EQ(simdjson::dom::array(doc["elements"]).size(), c.elements);
      std::string hash = text(doc["tx_hash"]), sig = text(doc["signature"]);
      if (!c.txHash.empty()) {
        EXPECT_EQ(hash, c.txHash);
      }
      auto sigBytes = signing::hexDecode(sig).value();
      // 80 signature bytes, which is 160 hex digits.
      ASSERT_EQ(sigBytes.size(), 80u);
      EXPECT_EQ(text(doc["sig_base64"]), signing::base64Encode(sigBytes));
      std::string tx_info = text(doc["tx_info"]);
      // No attributes are passed, so tx_info must end with the nonce, the base64 signature and a
      // null attribute list.
      EXPECT_NE(tx_info.find(R"("Nonce":3,"Sig":")" + signing::base64Encode(sigBytes) +
                             R"(","L2TxAttributes":null})"),
                std::string::npos)
          << tx_info;

      Outcome v = txsign({"verify"}, R"({"public_key":")" + std::string(kPub) + R"(","tx_hash":")" +
                                         hash + R"(","signature":")" + sig + "\"}");
      ASSERT_EQ(v.status, 0) << v.err;
      EXPECT_EQ(v.out, "{\"valid\":true}\n");
      // Flipping the first hex digit between 0 and 1 keeps the signature well-formed hex. verify
      // therefore still exits 0, but must answer false.
      sig[0] = sig[0] == '0' ? '1' : '0';
      v = txsign({"verify"}, R"({"public_key":")" + std::string(kPub) + R"(","tx_hash":")" + hash +
                                 R"(","signature":")" + sig + "\"}");
      ASSERT_EQ(v.status, 0) << v.err;
      EXPECT_EQ(v.out, "{\"valid\":false}\n");
    }
  }
}

// Pins the complete outputs for nonce 0, a different expired_at and the fixed nonce.
TEST_F(Txsign, WorkedExampleSignatureAndText) {
  Outcome r = txsign({"sign"}, R"({"kind":"create_order","chain_id":300,"private_key":")" +
                                   std::string(kKey) +
                                   R"(","account_index":12345,"api_key_index":5,"nonce":0,)"
                                   R"("expired_at":1777809907005,"k":")" +
                                   kDemoK + "\"," + kCreateBody + "}");
  ASSERT_EQ(r.status, 0) << r.err;
  auto doc = parse(r.out);
  EXPECT_EQ(text(doc["tx_hash"]),
            "32b8a053dbfef46e8940c2aa8f58328d58eb2396a3bf6fc2bc9017ed2af874fbe15c04242a350e0e");
  EXPECT_EQ(text(doc["sig_base64"]),
            "jVu1u9t0VseNHRZ/+7eBAPHUmbCNaZXJa/4DUgqAjfJ5vGAb/if+BVJFCNx3Oy/"
            "hVf14sJoABkASBCU0uhNzgnsrTdb04fodMPdaMdkCw34=");
  // The list is chain id 300, tx type 14, nonce, expired_at, account 12345 and key index 5. After
  // these come the body fields in kCreateBody order, with booleans as 1 or 0; for example, is_ask
  // true becomes 1 and reduce_only false becomes 0.
  EXPECT_EQ(simdjson::minify(doc["elements"]),
            "[300,14,0,1777809907005,12345,5,0,123,1000,405000,1,0,1,0,0,1735689600000]");
}

TEST_F(Txsign, PubkeyAndAuthToken) {
  // The "0x" prefix on the private key is accepted.
  Outcome r = txsign({"pubkey"}, R"({"private_key":"0x)" + std::string(kKey) + "\"}");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, R"({"public_key":")" + std::string(kPub) + "\"}\n");

  // The token is deadline, account index and key index joined by colons, then a colon and the
  // signature in hex.
  r = txsign({"authtoken"},
             R"({"private_key":")" + std::string(kKey) +
                 R"(","account_index":12345,"api_key_index":5,"deadline":1700000000,"k":")" +
                 kDemoK + "\"}");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(
      r.out,
      "{\"token\":\"1700000000:12345:5:da6b7b30b628db97f7ab4abfd3c9275bfaad82cb200da4467677c2c4f"
      "452184a256e67d85eeec16bde7123d1c85c77d998109f1a07ebbb71616a584a18fe6995b669441a8aa4109a3f"
      "3c752ec405495f\"}\n");

  // Without k the signature changes from run to run. Only the "3:1:2:" prefix and the length, 6
  // plus 160 hex digits, are checked.
  r = txsign({"authtoken"}, R"({"private_key":")" + std::string(kKey) +
                                R"(","account_index":1,"api_key_index":2,"deadline":3})");
  ASSERT_EQ(r.status, 0) << r.err;
  std::string token = text(parse(r.out)["token"]);
  EXPECT_EQ(token.substr(0, 6), "3:1:2:");
  EXPECT_EQ(token.size(), 6u + 160u);
}

// Each malformed request must exit with its status (2 for usage errors, 1 for input errors) and
// print nothing on stdout. Its stderr line must begin with the expected text and must not contain
// the private key.
TEST_F(Txsign, BadInputIsAnErrorLineNeverACrash) {
  std::string key = kKey;
  struct Case {
    std::vector<std::string> args;
    std::string input, error;  // error: expected start of the standard-error line
    int status;
  } cases[] = {
      {{}, "", "usage: txsign", 2},
      {{"frobnicate"}, "{}", "txsign: unknown mode \"frobnicate\"", 2},
      {{"pubkey"}, "", "txsign: no input", 1},
      {{"pubkey"}, "{\"private_key\":", "txsign: input is not valid JSON", 1},
      {{"pubkey"}, "[1,2]", "txsign: input must be a JSON object", 1},
      {{"pubkey"}, "{}", "txsign: missing field \"private_key\"", 1},
      {{"pubkey"}, R"({"private_key":5})", "txsign: field \"private_key\": expected a string", 1},
      {{"pubkey"},
       R"({"private_key":"g0"})",
       "txsign: private_key: encoding/hex: invalid byte: U+0067 'g'",
       1},
      {{"pubkey"}, R"({"private_key":"x"})", "txsign: private_key: empty private key", 1},
      {{"pubkey"},
       R"({"private_key":"abcd"})",
       "txsign: private_key: invalid private key length. expected: 40 got: 2",
       1},
      {{"pubkey"},
       R"({"private_key":")" + key + R"(","extra":1})",
       "txsign: unknown field \"extra\"",
       1},
      {{"sign"},
       signInput("transfer", kCreateBody),
       "txsign: field \"kind\": unknown transaction kind",
       1},
      {{"sign"},
       signInput("cancel_order", R"("market_index":0,"index":0)"),
       "txsign: sign cancel order: OrderIndex should not be less than 281474976710656",
       1},
      {{"sign"},
       signInput("modify_order",
                 R"("market_index":0,"index":5,"base_amount":1,"price":0,"trigger_price":0)"),
       "txsign: sign modify order: OrderPrice should not be less than 1",
       1},
      {{"sign"},
       signInput("create_order",
                 R"("market_index":0,"client_order_index":1,"base_amount":0,"price":1,)"
                 R"("is_ask":false,"order_type":0,"time_in_force":1,"reduce_only":false,)"
                 R"("trigger_price":0,"order_expiry":1)"),
       "txsign: sign create order: BaseAmount should not be less than 1",
       1},
      {{"sign"},
       signInput("create_order",
                 R"("market_index":0,"client_order_index":1,"base_amount":1,"price":1,)"
                 R"("is_ask":false,"order_type":1,"time_in_force":1,"reduce_only":false,)"
                 R"("trigger_price":0,"order_expiry":0)"),
       "txsign: sign market order: OrderTimeInForce is not valid",
       1},
      {{"sign"},
       signInput("cancel_order", R"("market_index":0,"index":5,"price":1)"),
       "txsign: unknown field \"price\"",
       1},
      {{"sign"},
       signInput("cancel_order", R"("market_index":70000,"index":5)"),
       "txsign: field \"market_index\": expected an integer from -32768 to 32767",
       1},
      {{"sign"},
       signInput("cancel_order", R"("market_index":0,"index":1.5)"),
       "txsign: field \"index\": expected an integer",
       1},
      {{"sign"},
       signInput("cancel_order", R"("market_index":0)"),
       "txsign: missing field \"index\"",
       1},
      {{"sign"},
       signInput("create_order",
                 R"("market_index":0,"client_order_index":1,"base_amount":1,"price":1,)"
                 R"("is_ask":1,"order_type":0,"time_in_force":1,"reduce_only":false,)"
                 R"("trigger_price":0,"order_expiry":1)"),
       "txsign: field \"is_ask\": expected true or false",
       1},
      {{"authtoken"},
       R"({"private_key":")" + key + R"(","account_index":1,"api_key_index":256,"deadline":3})",
       "txsign: field \"api_key_index\": expected an integer from 0 to 255",
       1},
      {{"authtoken"},
       R"({"private_key":")" + key +
           R"(","account_index":1,"api_key_index":2,"deadline":3,"k":"00"})",
       "txsign: k: expected 80 hex digits, got 2",
       1},
      {{"authtoken"},
       R"({"private_key":")" + key + R"(","account_index":1,"api_key_index":2,"deadline":3,"k":")" +
           std::string(80, '0') + "\"}",
       "txsign: k: invalid signing nonce",
       1},
      {{"verify"},
       R"({"public_key":"zz","tx_hash":"00","signature":"00"})",
       "txsign: public_key: encoding/hex: invalid byte: U+007A 'z'",
       1},
      {{"verify"},
       R"({"public_key":")" + std::string(kPub) + R"(","tx_hash":"00","signature":"00"})",
       "txsign: tx_hash: expected 80 hex digits, got 2",
       1},
  };
  for (const auto& c : cases) {
    Outcome r = txsign(c.args, c.input);
    EXPECT_EQ(r.status, c.status) << c.input << "\n" << r.err;
    // Comparing only a prefix lets the tool append detail after the expected text.
    EXPECT_EQ(r.err.substr(0, c.error.size()), c.error) << c.input;
    EXPECT_EQ(r.out, "") << c.input;
    EXPECT_EQ(r.err.find(key), std::string::npos) << "private key printed";
  }
  // A well-formed signature that does not verify is an answer, not an error.
  Outcome r = txsign({"verify"}, R"({"public_key":")" + std::string(80, 'f') + R"(","tx_hash":")" +
                                     std::string(80, '0') + R"(","signature":")" +
                                     std::string(160, '0') + "\"}");
  // The inputs have the right lengths (80, 80 and 160 hex digits), so they pass every format check
  // and reach verification.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"valid\":false}\n");
}
