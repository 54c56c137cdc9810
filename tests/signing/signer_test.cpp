// The signer's interface: key texts, the worked create/cancel/modify example, field checks and
// their order, auth tokens, and sign/verify properties.

#include <functional>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "signing/ecgfp5.h"
#include "signing/encoding.h"
#include "signing/signer.h"

using namespace signing;

namespace {

// An 80-digit hex key text, 40 bytes. kPub is the public key text it must give.
constexpr const char* kKey =
    "0b8e0f63c24d8baacd9d29ad4e9a4b73c4a8d2bb8b16dc4fa9d7c2e1d3a8b1f0e8d3a4c5b6e7f001";
constexpr const char* kPub =
    "2c4fbfa7d45258fb02da89eaaf8a3af8eb62106ddd86cd98886e0fadcd7fcacf6f8fd2af3ca004f5";
// The public key text for key value 1, as the n + 1 case below shows.
const std::string kGeneratorPub = "04" + std::string(78, '0');

// Header fields in order: chain id, account index, API key index, nonce and expiry, as the element
// lists in the worked example confirm.
const TxHeader kHeader{kChainIdTestnet, 12345, 5, 0, 1777809907005};
// Create fields in the order of the txInfo keys: market, client order index, base amount, price,
// is-ask, type, time in force, reduce-only, trigger price and order expiry.
const CreateOrder kCreate{0, 123, 1000, 405000, 1, kOrderTypeLimit, 1, 0, 0, 1735689600000};
const CancelOrder kCancel{0, 123};
// Modifies order index 123 to base 1100 and price 410000, with trigger price 0.
const ModifyOrder kModify{0, 123, 1100, 410000, 0};

// Used only with key texts that parse, since value() is taken without a check.
PrivateKey key(const std::string& text = kKey) {
  return PrivateKey::parse(text).value();
}

// The demonstration nonce: bytes 01 02 ... 28, little-endian, reduced.
Scalar demoNonce() {
  std::array<uint8_t, 40> b;
  for (int i = 0; i < 40; ++i) b[i] = static_cast<uint8_t>(i + 1);
  // The same nonce signs create, cancel, modify and the auth token, so each of their outputs is
  // fixed and can be compared to a known answer.
  return fixed_nonce::parse(b).value();
}

Scalar randomScalar(std::mt19937_64& rng) {
  // 64 random bytes, more than a scalar's 40, are folded into a scalar by fromWideBytes.
  // WideReductionKnownAnswer checks that reduction on all-ones input.
  std::array<uint8_t, 64> b;
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return scalar::fromWideBytes(b);
}

// Raw 64-bit values of the field elements, so they can be compared with plain integer lists.
std::vector<uint64_t> values(const TxElements& e) {
  std::vector<uint64_t> out;
  for (Fp x : e.span()) out.push_back(x.v);
  return out;
}

}  // namespace

// Each case names the public key text expected and whether the parsed value had to be reduced
// modulo the group order. A 0x or 0X prefix, upper-case digits, and leading spaces or a trailing
// newline are all accepted.
TEST(PrivateKeyText, ParsesAndReduces) {
  struct Case {
    std::string text, pub;
    bool reduced;
  } cases[] = {
      {kKey, kPub, false},
      {std::string("0x") + kKey, kPub, false},
      {"  0X0B8E0F63C24D8BAACD9D29AD4E9A4B73C4A8D2BB8B16DC4FA9D7C2E1D3A8B1F0E8D3A4C5B6E7F001\n",
       kPub, false},
      {"01" + std::string(78, '0'), kGeneratorPub, false},
      // n + 1 signs as 1.
      {"e2ff8b9496d90fe89ca024d7395c88e83906b8cfe6ffff7f16000000f1ffff7f07000080fdffff7f",
       kGeneratorPub, true},
  };
  for (const auto& c : cases) {
    auto k = PrivateKey::parse(c.text);
    ASSERT_TRUE(k) << c.text << ": " << k.error().message();
    EXPECT_EQ(k->publicKeyHex(), c.pub) << c.text;
    EXPECT_EQ(k->reducedModOrder(), c.reduced) << c.text;
  }
  // 2^320 - 1 is the same key as its residue.
  auto top = PrivateKey::parse(std::string(80, 'f'));
  ASSERT_TRUE(top);
  EXPECT_TRUE(top->reducedModOrder());
  // The comparison key is the residue the parser must reach, and both texts must give one public
  // key.
  EXPECT_EQ(top->publicKeyHex(),
            key("3d00e8d6d24ce02fc6beb6518c47ef2e8cf38f6032000000d3ffffff1d000000f1ffffff04000000")
                .publicKeyHex());
}

// Error texts are compared word for word. The length check counts bytes after any 0x prefix, so 78
// digits report 39 and 82 report 41. A bad hex digit is reported by the code point of that single
// byte, even inside a multi-byte character. Keys that are multiples of the group order are
// refused, zero included.
TEST(PrivateKeyText, RefusesWithTheKitTexts) {
  const std::string zeroMsg = "invalid private key: its value is a multiple of the group order";
  struct Case {
    std::string text, error;
  } cases[] = {
      {"", "empty private key"},
      {"a", "empty private key"},
      {"   ", "empty private key"},
      {"0x", "invalid private key length. expected: 40 got: 0"},
      {"abc", "encoding/hex: odd length hex string"},
      {"abg", "encoding/hex: invalid byte: U+0067 'g'"},
      {"0xzz", "encoding/hex: invalid byte: U+007A 'z'"},
      {"a\x01", "encoding/hex: invalid byte: U+0001"},
      {"ab\xc3\xa9", "encoding/hex: invalid byte: U+00C3 '\xc3\x83'"},
      {std::string(78, '1'), "invalid private key length. expected: 40 got: 39"},
      {std::string(82, '1'), "invalid private key length. expected: 40 got: 41"},
      {std::string(80, '0'), zeroMsg},
      {"e1ff8b9496d90fe89ca024d7395c88e83906b8cfe6ffff7f16000000f1ffff7f07000080fdffff7f", zeroMsg},
      {"c2ff17292db31fd0394149ae73b810d1730c709fcdffffff2c000000e2ffffff0e000000fbffffff", zeroMsg},
  };
  for (const auto& c : cases) {
    auto k = PrivateKey::parse(c.text);
    ASSERT_FALSE(k) << c.text;
    EXPECT_EQ(k.error().message(), c.error) << c.text;
  }
}

// The create order of the exchange's own signer, and the same keys and nonce on cancel and
// modify: element lists, hashes, the signature under a fixed nonce and the submitted text.
TEST(Transactions, WorkedExample) {
  PrivateKey k = key();
  // With the fixed demonstration nonce, the hash, the signature and the submitted text are all
  // reproducible.
  auto create = fixed_nonce::signTx(k, kHeader, kCreate, demoNonce());
  ASSERT_TRUE(create) << create.error().message();
  // Create, cancel and modify carry tx types 14, 15 and 17.
  EXPECT_EQ(create->txType, 14);
  // The list opens with chain id, tx type, nonce, expiry, account index and key index. The create
  // fields follow in the order of the txInfo keys, with the limit type as 0.
  EXPECT_EQ(values(create->elements),
            (std::vector<uint64_t>{300, 14, 0, 1777809907005, 12345, 5, 0, 123, 1000, 405000, 1, 0,
                                   1, 0, 0, 1735689600000}));
  EXPECT_EQ(create->txHashHex(),
            "32b8a053dbfef46e8940c2aa8f58328d58eb2396a3bf6fc2bc9017ed2af874fbe15c04242a350e0e");
  EXPECT_EQ(create->signatureHex(),
            "8d5bb5bbdb7456c78d1d167ffbb78100f1d499b08d6995c96bfe03520a808df279bc601bfe27fe0552450"
            "8dc773b2fe155fd78b09a00064012042534ba1373827b2b4dd6f4e1fa1d30f75a31d902c37e");
  // Sig is the base64 of the 80-byte signature, and L2TxAttributes is written as null.
  EXPECT_EQ(
      create->txInfo,
      R"({"AccountIndex":12345,"ApiKeyIndex":5,"MarketIndex":0,"ClientOrderIndex":123,)"
      R"("BaseAmount":1000,"Price":405000,"IsAsk":1,"Type":0,"TimeInForce":1,"ReduceOnly":0,)"
      R"("TriggerPrice":0,"OrderExpiry":1735689600000,"ExpiredAt":1777809907005,"Nonce":0,)"
      R"("Sig":"jVu1u9t0VseNHRZ/+7eBAPHUmbCNaZXJa/4DUgqAjfJ5vGAb/if+BVJFCNx3Oy/hVf14sJoABkASBCU0uhNzgnsrTdb04fodMPdaMdkCw34=",)"
      R"("L2TxAttributes":null})");

  // Only the chain id changes, yet the hash changes with it, so the chain id is part of what is
  // hashed.
  TxHeader mainnet = kHeader;
  mainnet.chainID = kChainIdMainnet;
  EXPECT_EQ(hexEncode(fp5::encode(txHash(elements(mainnet, kCreate).span()))),
            "2eb231f33fe3e08f6099ddbcfea4f8814245caa0c895c2d1da923c06b9d79d18a9a3c5254340c51a");

  // Nonce 2 and a later expiry, which show up as the third and fourth elements.
  TxHeader later{kChainIdTestnet, 12345, 5, 2, 1777809907007};
  auto cancel = fixed_nonce::signTx(k, later, kCancel, demoNonce());
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->txType, 15);
  // After the header a cancel carries only market index and order index.
  EXPECT_EQ(values(cancel->elements),
            (std::vector<uint64_t>{300, 15, 2, 1777809907007, 12345, 5, 0, 123}));
  EXPECT_EQ(cancel->txHashHex(),
            "5aec06e27c14dca89d1418d241954ed5f83ab70ca6a717888e1bc3654917ffb889f13a1ac9b5686d");
  // The cancel text names the order "Index" where create uses "ClientOrderIndex". Its Sig is built
  // from the signature itself, not pinned as text.
  EXPECT_EQ(cancel->txInfo, R"({"AccountIndex":12345,"ApiKeyIndex":5,"MarketIndex":0,"Index":123,)"
                            R"("ExpiredAt":1777809907007,"Nonce":2,"Sig":")" +
                                base64Encode(cancel->signature) + R"(","L2TxAttributes":null})");

  // Only the nonce changes for the modify. Everything else in the header matches the cancel.
  later.nonce = 3;
  auto modify = fixed_nonce::signTx(k, later, kModify, demoNonce());
  ASSERT_TRUE(modify);
  EXPECT_EQ(modify->txType, 17);
  EXPECT_EQ(values(modify->elements),
            (std::vector<uint64_t>{300, 17, 3, 1777809907007, 12345, 5, 0, 123, 1100, 410000, 0}));
  EXPECT_EQ(modify->txHashHex(),
            "6c41b7d8c9c32ca847cfb4371e8a1f5010ef3964f5586f911d257ef3fbe2a1d3b159630b1d6971ff");
  EXPECT_EQ(
      modify->txInfo,
      R"({"AccountIndex":12345,"ApiKeyIndex":5,"MarketIndex":0,"Index":123,"BaseAmount":1100,)"
      R"("Price":410000,"TriggerPrice":0,"ExpiredAt":1777809907007,"Nonce":3,"Sig":")" +
          base64Encode(modify->signature) + R"(","L2TxAttributes":null})");
  // Each fixed-nonce signature must verify under the key's own public key.
  for (const SignedTx* tx : {&*create, &*cancel, &*modify}) {
    EXPECT_TRUE(verify(k.publicKey(), tx->txHash, tx->signature));
  }
}

// Without a fixed nonce every signing draws its own nonce. The hash is the same for both, but the
// signatures differ and both verify.
TEST(Transactions, FreshNoncesGiveDifferentValidSignatures) {
  PrivateKey k = key();
  auto a = signTx(k, kHeader, kCreate);
  auto b = signTx(k, kHeader, kCreate);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->txHash, b->txHash);
  EXPECT_NE(a->signature, b->signature);
  EXPECT_TRUE(verify(k.publicKey(), a->txHash, a->signature));
  EXPECT_TRUE(verify(k.publicKey(), b->txHash, b->signature));
  auto c = signTx(k, kHeader, kCancel);
  auto m = signTx(k, kHeader, kModify);
  ASSERT_TRUE(c && m);
  EXPECT_TRUE(verify(k.publicKey(), c->txHash, c->signature));
  EXPECT_TRUE(verify(k.publicKey(), m->txHash, m->signature));
}

// Any single flipped bit of the signature, the hash or the public key fails verification.
// A signature's nonce point R = s*G + e*PK shows which nonce it used. Nonces differ across
// messages, across repeated signatures of one message, and across key objects made from the same
// text; only the same key object signing the same message at the same point of a fresh thread
// repeats one, which repeats the whole signature and gives nothing away.
TEST(Transactions, NoncesDifferExceptForTheSameSignature) {
  // Two distinct key objects parsed from the same text.
  PrivateKey k1 = key(), k2 = key();
  auto pk = ecgfp5::decodeBytes(k1.publicKey());
  ASSERT_TRUE(pk.has_value());
  // Recovers a signature's nonce point. The first 40 bytes are s and the last 40 are e, both must
  // be canonical, and R = s*G + e*PK is hex-encoded so points compare as strings. A failed signing
  // or decoding fails the test and yields an empty string.
  auto point = [&](const util::Result<SignedTx>& tx) {
    EXPECT_TRUE(tx.has_value());
    if (!tx) return std::string();
    std::span<const uint8_t, 80> sig(tx->signature);
    auto s = scalar::fromBytesCanonical(sig.first<40>());
    auto e = scalar::fromBytesCanonical(sig.last<40>());
    EXPECT_TRUE(s && e);
    if (!s || !e) return std::string();
    return hexEncode(ecgfp5::encodeBytes(ecgfp5::mulAddGenVartime(*s, *pk, *e)));
  };
  // The first signature made on a new thread.
  auto firstInThread = [&](const PrivateKey& k, const CancelOrder& o) {
    std::string r;
    // The thread is joined before r is returned, so the lambda's references stay valid.
    std::thread([&] { r = point(signTx(k, kHeader, o)); }).join();
    return r;
  };
  const CancelOrder other{0, 124};
  const std::string first = firstInThread(k1, kCancel);
  // Same key object, same message, fresh thread: the nonce repeats.
  EXPECT_EQ(firstInThread(k1, kCancel), first);
  // Same text parsed again into a different key object gives a different nonce.
  EXPECT_NE(firstInThread(k2, kCancel), first);
  EXPECT_NE(firstInThread(k1, other), first);

  std::set<std::string> points;
  size_t signatures = 0;
  // Eight orders, each signed by k1, k2 and k1 again, make 24 signatures. All 24 nonce points must
  // be distinct, including k1's second signature of the same order in the same thread.
  for (int64_t i = 1; i <= 8; ++i) {
    CreateOrder o = kCreate;
    o.clientOrderIndex = i;
    for (const PrivateKey* k : {&k1, &k2, &k1}) {
      points.insert(point(signTx(*k, kHeader, o)));
      ++signatures;
    }
  }
  EXPECT_EQ(points.size(), signatures);
}

TEST(Transactions, FlippedBitFailsVerification) {
  PrivateKey k = key();
  auto tx = signTx(k, kHeader, kCreate);
  ASSERT_TRUE(tx);
  PublicKey pk = k.publicKey();
  // Flips each of the signature's 640 bits in turn and expects every one to fail.
  for (size_t bit = 0; bit < 8 * tx->signature.size(); ++bit) {
    Signature s = tx->signature;
    s[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
    EXPECT_FALSE(verify(pk, tx->txHash, s)) << "signature bit " << bit;
  }
  for (size_t bit = 0; bit < 8 * tx->txHash.size(); ++bit) {
    // The hash is flipped the same way, over all of its bits.
    TxHash h = tx->txHash;
    h[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
    EXPECT_FALSE(verify(pk, h, tx->signature)) << "hash bit " << bit;
  }
  // Steps by seven bits through the public key rather than testing each bit.
  for (size_t bit = 0; bit < 8 * pk.size(); bit += 7) {
    PublicKey p = pk;
    p[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
    EXPECT_FALSE(verify(p, tx->txHash, tx->signature)) << "public key bit " << bit;
  }
  // s or e at least n is refused even though it would reduce to a valid value.
  Signature big = tx->signature;
  // Adds n to the first 40 bytes, which hold s, as little-endian bytes with a carry.
  scalar::Bytes sPlusN = scalar::toBytes(scalar::kN);
  unsigned carry = 0;
  for (int i = 0; i < 40; ++i) {
    unsigned v = big[i] + sPlusN[i] + carry;
    big[i] = static_cast<uint8_t>(v);
    carry = v >> 8;
  }
  ASSERT_EQ(carry, 0u);  // s + n < 2n < 2^320
  // s + n reduces to the same s, yet verify must refuse it because it is not canonical.
  EXPECT_FALSE(verify(pk, tx->txHash, big));
}

// The constant-time generator multiplication (with either row scan) agrees with the plain
// double-and-add, and point encodings round-trip.
TEST(Group, FixedBaseAgreesAndEncodingsRoundTrip) {
  // A fixed seed, so a failing scalar recurs on every run.
  std::mt19937_64 rng(20240521);
  // Zero, one, two, n - 1 (0 minus 1), 2^318 alone in the top limb, and 2^256 - 1. Limb 0 is the
  // lowest, as Scalar{{1}} being 1 shows.
  std::vector<Scalar> scalars = {
      Scalar{}, Scalar{{1}}, Scalar{{2}}, scalar::sub(Scalar{}, Scalar{{1}}),
      Scalar{{0, 0, 0, 0, 1ull << 62}}, Scalar{{~0ull, ~0ull, ~0ull, ~0ull, 0}},
      // Every signed digit carries into the next window.
      Scalar{{~0ull, ~0ull, ~0ull, ~0ull, (1ull << 62) - 1}}};
  for (int i = 0; i < 24; ++i) scalars.push_back(randomScalar(rng));
  ecgfp5::Point g = ecgfp5::Point::generator();
  // For each scalar, mulGen must agree with both the variable-time multiply and the narrow-row
  // variant. Decoding an encoding must give an equal point that re-encodes identically, and
  // negating the point must negate its encoding. mulAddGenVartime(k, p, b) must equal k*G + b*p,
  // where p is k*G.
  for (const Scalar& k : scalars) {
    ecgfp5::Point p = ecgfp5::mulGen(k);
    EXPECT_TRUE(ecgfp5::equal(p, ecgfp5::mulVartime(g, k)));
    EXPECT_TRUE(ecgfp5::equal(ecgfp5::detail::mulGenNarrow(k), p));
    Fp5 w = ecgfp5::encode(p);
    auto back = ecgfp5::decode(w);
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(ecgfp5::equal(*back, p));
    EXPECT_EQ(ecgfp5::encode(*back), w);
    EXPECT_EQ(ecgfp5::encode(ecgfp5::negate(p)), fp5::neg(w));
    Scalar b = randomScalar(rng);
    EXPECT_TRUE(
        ecgfp5::equal(ecgfp5::mulAddGenVartime(k, p, b), ecgfp5::add(p, ecgfp5::mulVartime(p, b))));
  }
  // The zero scalar gives the neutral point by both routes.
  EXPECT_TRUE(ecgfp5::isNeutral(ecgfp5::mulGen(Scalar{})));
  EXPECT_TRUE(ecgfp5::isNeutral(ecgfp5::mulVartime(g, Scalar{})));
}

TEST(Scalars, WideReductionKnownAnswer) {
  std::array<uint8_t, 64> ones;
  ones.fill(0xff);
  // Known answer for 64 bytes of 0xff, that is 2^512 - 1, reduced to a scalar.
  EXPECT_EQ(hexEncode(scalar::toBytes(scalar::fromWideBytes(ones))),
            "c0fce811c13134c09de4bf035fb76185c5a935299d6c97a3e6788c5d84237951446193d9bdcc8e74");
}

// Each case edits a copy of the valid header and order. validate and signTx must both accept, or
// both refuse with the same message. The two-field cases at the end show which check runs first.
// The type rules appear here too: a limit order takes no trigger, needs an expiry with time in
// force 1 and none with 0; a market order needs time in force 0, no expiry and no trigger.
TEST(Validation, CreateOrderMessagesInCheckOrder) {
  struct Case {
    const char* what;
    std::function<void(TxHeader&, CreateOrder&)> edit;
    const char* error;  // empty: accepted
  } cases[] = {
      {"valid limit", [](TxHeader&, CreateOrder&) {}, ""},
      {"account -1 allowed", [](TxHeader& h, CreateOrder&) { h.accountIndex = -1; }, ""},
      {"account -2", [](TxHeader& h, CreateOrder&) { h.accountIndex = -2; },
       "AccountIndex should not be less than -1"},
      {"account 2^48-1", [](TxHeader& h, CreateOrder&) { h.accountIndex = (1ll << 48) - 1; },
       "AccountIndex should not be larger than 281474976710654"},
      {"api key 255", [](TxHeader& h, CreateOrder&) { h.apiKeyIndex = 255; },
       "ApiKeyIndex should not be larger than 254"},
      {"market 255", [](TxHeader&, CreateOrder& o) { o.marketIndex = 255; },
       "MarketIndex is not valid"},
      {"market -1", [](TxHeader&, CreateOrder& o) { o.marketIndex = -1; },
       "MarketIndex is not valid"},
      {"client order 0 allowed", [](TxHeader&, CreateOrder& o) { o.clientOrderIndex = 0; }, ""},
      {"client order -1", [](TxHeader&, CreateOrder& o) { o.clientOrderIndex = -1; },
       "ClientOrderIndex should not be less than 1"},
      {"client order 2^48", [](TxHeader&, CreateOrder& o) { o.clientOrderIndex = 1ll << 48; },
       "ClientOrderIndex should not be larger than 281474976710655"},
      {"base 0", [](TxHeader&, CreateOrder& o) { o.baseAmount = 0; },
       "BaseAmount should not be less than 1"},
      {"base 0 reduce-only",
       [](TxHeader&, CreateOrder& o) {
         o.baseAmount = 0;
         o.reduceOnly = 1;
       },
       ""},
      {"base -5 reduce-only",
       [](TxHeader&, CreateOrder& o) {
         o.baseAmount = -5;
         o.reduceOnly = 1;
       },
       "BaseAmount should not be less than 1"},
      {"base 2^48", [](TxHeader&, CreateOrder& o) { o.baseAmount = 1ll << 48; },
       "BaseAmount should not be larger than 281474976710655"},
      {"price 0", [](TxHeader&, CreateOrder& o) { o.price = 0; },
       "OrderPrice should not be less than 1"},
      {"is ask 2", [](TxHeader&, CreateOrder& o) { o.isAsk = 2; }, "IsAsk should be 0 or 1"},
      {"tif 3", [](TxHeader&, CreateOrder& o) { o.timeInForce = 3; },
       "OrderTimeInForce is not valid"},
      {"reduce-only 2", [](TxHeader&, CreateOrder& o) { o.reduceOnly = 2; },
       "ReduceOnly is invalid"},
      {"expiry -1", [](TxHeader&, CreateOrder& o) { o.orderExpiry = -1; },
       "OrderExpiry is invalid"},
      {"limit trigger", [](TxHeader&, CreateOrder& o) { o.triggerPrice = 5; },
       "TriggerPrice is invalid"},
      {"limit gtt without expiry", [](TxHeader&, CreateOrder& o) { o.orderExpiry = 0; },
       "OrderExpiry is invalid"},
      {"limit ioc with expiry", [](TxHeader&, CreateOrder& o) { o.timeInForce = 0; },
       "OrderExpiry is invalid"},
      {"limit ioc without expiry",
       [](TxHeader&, CreateOrder& o) {
         o.timeInForce = 0;
         o.orderExpiry = 0;
       },
       ""},
      {"market",
       [](TxHeader&, CreateOrder& o) {
         o.type = kOrderTypeMarket;
         o.timeInForce = 0;
         o.orderExpiry = 0;
       },
       ""},
      {"market tif 1", [](TxHeader&, CreateOrder& o) { o.type = kOrderTypeMarket; },
       "OrderTimeInForce is not valid"},
      {"market expiry",
       [](TxHeader&, CreateOrder& o) {
         o.type = kOrderTypeMarket;
         o.timeInForce = 0;
       },
       "OrderExpiry is invalid"},
      {"market trigger",
       [](TxHeader&, CreateOrder& o) {
         o.type = kOrderTypeMarket;
         o.timeInForce = 0;
         o.orderExpiry = 0;
         o.triggerPrice = 1;
       },
       "TriggerPrice is invalid"},
      {"other order type", [](TxHeader&, CreateOrder& o) { o.type = 2; }, "OrderType is not valid"},
      {"nonce -1", [](TxHeader& h, CreateOrder&) { h.nonce = -1; },
       "AccountNonce should not be less than 0"},
      {"expired at 2^48", [](TxHeader& h, CreateOrder&) { h.expiredAt = 1ll << 48; },
       "ExpiredAt is invalid"},
      {"expired at -1", [](TxHeader& h, CreateOrder&) { h.expiredAt = -1; },
       "ExpiredAt is invalid"},
      // Order of the checks: the earlier field wins.
      {"account before key",
       [](TxHeader& h, CreateOrder&) {
         h.accountIndex = -5;
         h.apiKeyIndex = 255;
       },
       "AccountIndex should not be less than -1"},
      {"market before client order",
       [](TxHeader&, CreateOrder& o) {
         o.marketIndex = 300;
         o.clientOrderIndex = -1;
       },
       "MarketIndex is not valid"},
      {"base before price",
       [](TxHeader&, CreateOrder& o) {
         o.baseAmount = 0;
         o.price = 0;
       },
       "BaseAmount should not be less than 1"},
      {"price before is-ask",
       [](TxHeader&, CreateOrder& o) {
         o.price = 0;
         o.isAsk = 7;
       },
       "OrderPrice should not be less than 1"},
      {"reduce-only before expiry",
       [](TxHeader&, CreateOrder& o) {
         o.reduceOnly = 9;
         o.orderExpiry = -1;
       },
       "ReduceOnly is invalid"},
      {"type rules before nonce",
       [](TxHeader& h, CreateOrder& o) {
         o.triggerPrice = 1;
         h.nonce = -1;
       },
       "TriggerPrice is invalid"},
      {"nonce before expired at",
       [](TxHeader& h, CreateOrder&) {
         h.nonce = -1;
         h.expiredAt = -1;
       },
       "AccountNonce should not be less than 0"},
  };
  PrivateKey k = key();
  for (const auto& c : cases) {
    TxHeader h = kHeader;
    CreateOrder o = kCreate;
    c.edit(h, o);
    util::Status s = validate(h, o);
    auto signedTx = signTx(k, h, o);
    // An empty error text marks a case that must be accepted.
    if (*c.error == '\0') {
      EXPECT_TRUE(s) << c.what << ": " << s.error().message();
      EXPECT_TRUE(signedTx) << c.what;
    } else {
      ASSERT_FALSE(s) << c.what;
      EXPECT_EQ(s.error().message(), c.error) << c.what;
      // ASSERT stops the case before error() could be read from a success.
      ASSERT_FALSE(signedTx) << c.what;
      EXPECT_EQ(signedTx.error().message(), c.error) << c.what;
    }
  }
}

// Cancel and modify share the header and market checks but bound the order index each in their own
// way, so one index can bring different messages from the two. Checks run from key index to
// market, index, nonce and expiry.
TEST(Validation, CancelAndModifyMessagesInCheckOrder) {
  struct Case {
    const char* what;
    TxHeader h;
    int16_t market;
    int64_t index;
    const char* cancelError;
    const char* modifyError;
  } cases[] = {
      {"valid", kHeader, 0, 123, "", ""},
      {"index 0", kHeader, 0, 0, "OrderIndex should not be less than 281474976710656",
       "ClientOrderIndex should not be less than 1"},
      {"index 2^48 allowed", kHeader, 0, 1ll << 48, "", ""},
      {"index 2^60-1 allowed", kHeader, 0, (1ll << 60) - 1, "", ""},
      {"index 2^60", kHeader, 0, 1ll << 60,
       "OrderIndex should not be larger than 1152921504606846975",
       "ClientOrderIndex should not be larger than 281474976710655"},
      {"market before index", kHeader, 255, 0, "MarketIndex is not valid",
       "MarketIndex is not valid"},
      {"key before market",
       {300, 1, 255, 0, 1},
       255,
       0,
       "ApiKeyIndex should not be larger than 254",
       "ApiKeyIndex should not be larger than 254"},
      {"index before nonce",
       {300, 1, 0, -1, 1},
       0,
       0,
       "OrderIndex should not be less than 281474976710656",
       "ClientOrderIndex should not be less than 1"},
      {"nonce",
       {300, 1, 0, -1, 1},
       0,
       5,
       "AccountNonce should not be less than 0",
       "AccountNonce should not be less than 0"},
      {"expired at",
       {300, 1, 0, 1, 1ll << 48},
       0,
       5,
       "ExpiredAt is invalid",
       "ExpiredAt is invalid"},
  };
  for (const auto& c : cases) {
    util::Status cs = validate(c.h, CancelOrder{c.market, c.index});
    util::Status ms = validate(c.h, ModifyOrder{c.market, c.index, 1100, 410000, 0});
    // A passing status is compared as an empty text, so accepted and refused cases share one
    // comparison.
    EXPECT_EQ(cs ? "" : cs.error().message(), c.cancelError) << c.what;
    EXPECT_EQ(ms ? "" : ms.error().message(), c.modifyError) << c.what;
  }
  // Modify also checks base amount and then price. The last case, with both bad, reports the base
  // amount.
  struct ModifyCase {
    ModifyOrder o;
    const char* error;
  } modify[] = {
      {{0, 5, 0, 410000, 0}, ""},
      {{0, 5, -1, 410000, 0}, "BaseAmount should not be less than 1"},
      {{0, 5, 1ll << 48, 410000, 0}, "BaseAmount should not be larger than 281474976710655"},
      {{0, 5, 1100, 0, 0}, "OrderPrice should not be less than 1"},
      {{0, 5, -1, 0, 0}, "BaseAmount should not be less than 1"},
  };
  for (const auto& c : modify) {
    util::Status s = validate(kHeader, c.o);
    EXPECT_EQ(s ? "" : s.error().message(), c.error) << c.o.baseAmount << " " << c.o.price;
  }
}

TEST(AuthToken, FormatAndKnownAnswer) {
  PrivateKey k = key();
  // authHash is taken over the colon-joined text of the three inputs given to authToken.
  EXPECT_EQ(hexEncode(fp5::encode(authHash("1700000000:12345:5"))),
            "44631ff3b4e5b020373f25fcde4f30e792657b481192049e670ea4068c00eefb31c40de65e7738c9");
  // The token is that same text, a colon, and the 80-byte signature as 160 hex digits.
  EXPECT_EQ(
      fixed_nonce::authToken(k, 1700000000, 12345, 5, demoNonce()),
      "1700000000:12345:5:da6b7b30b628db97f7ab4abfd3c9275bfaad82cb200da4467677c2c4f452184a256e6"
      "7d85eeec16bde7123d1c85c77d998109f1a07ebbb71616a584a18fe6995b669441a8aa4109a3f3c752ec4054"
      "95f");
  // Without a fixed nonce two tokens for the same inputs differ, yet each must verify against the
  // hash of its text.
  auto t1 = authToken(k, 1700000600, 7, 3);
  auto t2 = authToken(k, 1700000600, 7, 3);
  ASSERT_TRUE(t1 && t2);
  EXPECT_NE(*t1, *t2);
  const std::string prefix = "1700000600:7:3:";
  for (const std::string& t : {*t1, *t2}) {
    ASSERT_EQ(t.substr(0, prefix.size()), prefix);
    std::string sig = t.substr(prefix.size());
    ASSERT_EQ(sig.size(), 160u);
    EXPECT_EQ(sig.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The length and digit checks above make this decode safe to take without a check, giving
    // exactly 80 bytes.
    auto bytes = hexDecode(sig).value();
    EXPECT_TRUE(verify(k.publicKey(), fp5::encode(authHash("1700000600:7:3")),
                       std::span<const uint8_t, 80>(bytes.data(), 80)));
  }
}

TEST(Encoding, Base64AndHexForms) {
  // RFC 4648 section 10.
  struct Case {
    std::string in, b64;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"}};
  // Standard base64 with = padding. An empty input gives an empty text.
  for (const auto& c : cases) {
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(c.in.data()), c.in.size());
    EXPECT_EQ(base64Encode(bytes), c.b64) << c.in;
  }
  const std::vector<uint8_t> bytes = {0x00, 0x7f, 0x80, 0xff};
  EXPECT_EQ(hexEncode(bytes), "007f80ff");
  // Hex encodes in lower case and decodes upper and lower case alike.
  EXPECT_EQ(hexDecode("007F80fF").value(), bytes);
}
