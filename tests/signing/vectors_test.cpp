// Every layer of the signing scheme against the known-answer vectors.

#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "signing/ecgfp5.h"
#include "signing/encoding.h"
#include "signing/fp5.h"
#include "signing/goldilocks.h"
#include "signing/poseidon2.h"
#include "signing/scalar.h"
#include "signing/schnorr.h"
#include "signing/signer.h"
#include "signing/tx.h"
#include "vectors.h"

using namespace signing;
using signing_test::str;
using signing_test::unhex;
using signing_test::unhexFixed;
using simdjson::dom::element;

namespace {

// Reads 8 bytes little-endian. b[7] is shifted in first and ends up most significant, so bytes 01
// 00 00 00 00 00 00 00 give 1.
uint64_t le64(const uint8_t* b) {
  uint64_t v = 0;
  for (int j = 7; j >= 0; --j) v = (v << 8) | b[j];
  return v;
}

// Turns 16 hex digits into a field element as stored. Unlike fpList, it does not check that the
// value is below P.
Fp fpOf(std::string_view hex) {
  auto b = unhexFixed<8>(hex);
  return Fp{le64(b.data())};
}

// Inverse of fpOf, writing the least significant byte first.
std::string hexOf(Fp a) {
  std::array<uint8_t, 8> b;
  for (int j = 0; j < 8; ++j) b[j] = static_cast<uint8_t>(a.v >> (8 * j));
  return hexEncode(b);
}

// fp5::decode rejects non-canonical encodings. A failure is recorded and a default element is
// returned so the test can continue.
Fp5 fp5Of(std::string_view hex) {
  auto b = unhexFixed<40>(hex);
  auto v = fp5::decode(b);
  EXPECT_TRUE(v.has_value()) << "non-canonical element in a vector: " << hex;
  return v.value_or(Fp5{});
}

std::string hexOf(const Fp5& a) {
  return hexEncode(fp5::encode(a));
}

// Splits concatenated 8-byte little-endian elements. A trailing partial group is dropped after its
// expectation fails, and each value must be below P.
std::vector<Fp> fpList(std::string_view hex) {
  std::vector<uint8_t> b = unhex(hex);
  EXPECT_EQ(b.size() % 8, 0u);
  std::vector<Fp> out;
  for (size_t i = 0; i + 8 <= b.size(); i += 8) {
    uint64_t v = le64(&b[i]);
    EXPECT_LT(v, Fp::P);
    out.push_back(Fp{v});
  }
  return out;
}

// Concatenates the element encodings, the inverse of fpList.
std::string hexOf(std::span<const Fp> xs) {
  std::string out;
  for (Fp x : xs) out += hexOf(x);
  return out;
}

Scalar scalarOf(std::string_view hex) {
  // Every 40-byte string is accepted because the bytes go through fromBytesReduce. There is no
  // failure path here.
  return scalar::fromBytesReduce(unhexFixed<40>(hex));
}
std::string hexOf(const Scalar& s) {
  return hexEncode(scalar::toBytes(s));
}

// An undecodable point is recorded as a failure and replaced by the neutral point.
ecgfp5::Point pointOf(std::string_view hex) {
  auto p = ecgfp5::decodeBytes(unhexFixed<40>(hex));
  EXPECT_TRUE(p.has_value()) << "vector point does not decode: " << hex;
  return p.value_or(ecgfp5::Point::neutral());
}

std::string hexOf(const ecgfp5::Point& p) {
  return hexEncode(ecgfp5::encodeBytes(p));
}

// The conversion fails if the element is not an unsigned integer.
uint64_t u64(element e) {
  return uint64_t(e);
}
// The conversion fails if the element is not a signed integer.
int64_t i64(element e) {
  return int64_t(e);
}

}  // namespace

// Each vector gives a, b and an exponent, together with the expected results of the field
// operations.
TEST(Vectors, GoldilocksField) {
  LOAD_VECTORS(f, "signing_field_goldilocks_vectors.json");
  size_t n = 0;
  for (element v : f->root["vectors"].get_array()) {
    Fp a = fpOf(str(v["a"])), b = fpOf(str(v["b"]));
    // The exponent is stored as decimal text and parsed with stoull, which covers the full 64-bit
    // range.
    uint64_t e = std::stoull(str(v["e"]));
    SCOPED_TRACE(str(v["a"]) + " " + str(v["b"]));
    EXPECT_EQ(hexOf(fp::add(a, b)), str(v["add"]));
    EXPECT_EQ(hexOf(fp::sub(a, b)), str(v["sub"]));
    EXPECT_EQ(hexOf(fp::mul(a, b)), str(v["mul"]));
    EXPECT_EQ(hexOf(fp::neg(a)), str(v["neg_a"]));
    EXPECT_EQ(hexOf(fp::inv(a)), str(v["inv_a"]));
    EXPECT_EQ(hexOf(fp::pow(a, e)), str(v["pow_a_e"]));
    EXPECT_EQ(a == b, bool(v["a_eq_b"]));
    ++n;
  }
  // Pinning the count makes a truncated or swapped vector file fail.
  EXPECT_EQ(n, 92u);
}

TEST(Vectors, QuinticField) {
  LOAD_VECTORS(f, "signing_field_quintic_vectors.json");
  size_t n = 0;
  for (element v : f->root["vectors"].get_array()) {
    Fp5 a = fp5Of(str(v["a"])), b = fp5Of(str(v["b"]));
    uint64_t e = std::stoull(str(v["e"]));
    SCOPED_TRACE(str(v["a"]) + " " + str(v["b"]));
    EXPECT_EQ(hexOf(fp5::add(a, b)), str(v["add"]));
    EXPECT_EQ(hexOf(fp5::sub(a, b)), str(v["sub"]));
    EXPECT_EQ(hexOf(fp5::mul(a, b)), str(v["mul"]));
    // There is no squaring vector, so sqr is checked against multiplying a by itself.
    EXPECT_EQ(hexOf(fp5::sqr(a)), hexOf(fp5::mul(a, a)));
    EXPECT_EQ(hexOf(fp5::neg(a)), str(v["neg_a"]));
    EXPECT_EQ(hexOf(fp5::inv(a)), str(v["inv_a"]));
    EXPECT_EQ(hexOf(fp5::pow(a, e)), str(v["pow_a_e"]));
    EXPECT_EQ(a == b, bool(v["a_eq_b"]));
    // A square root, where one exists, squares back.
    if (auto r = fp5::sqrt(a)) {
      EXPECT_EQ(fp5::sqr(*r), a);
      // sqrt and isSquare must agree on which elements have roots.
      EXPECT_TRUE(fp5::isSquare(a));
    } else {
      EXPECT_FALSE(fp5::isSquare(a));
    }
    ++n;
  }
  EXPECT_EQ(n, 92u);
}

// Checks four groups: permutation, sponge, hash to a quintic element and folded hashing. Together
// they must total 83 vectors.
TEST(Vectors, Poseidon2) {
  LOAD_VECTORS(f, "signing_hash_poseidon2_vectors.json");
  element vs = f->root["vectors"];
  size_t n = 0;
  for (element v : vs["permute"].get_array()) {
    std::vector<Fp> in = fpList(str(v["input"]));
    ASSERT_EQ(in.size(), 12u);
    poseidon2::State s;
    std::copy(in.begin(), in.end(), s.begin());
    // The copy is taken before permute changes s, so the narrow permutation gets the same input.
    poseidon2::State words = s;
    poseidon2::permute(s);
    EXPECT_EQ(hexOf(s), str(v["output"]));
    // The second permutation implementation must produce the same output as the first.
    poseidon2::detail::permuteNarrow(words);
    EXPECT_EQ(hexOf(words), str(v["output"]));
    ++n;
  }
  for (element v : vs["sponge"].get_array()) {
    std::vector<Fp> in = fpList(str(v["input"]));
    // The number of outputs comes from the vector, and hash fills the whole span.
    std::vector<Fp> out(u64(v["num_outputs"]));
    poseidon2::hash(in, out);
    EXPECT_EQ(hexOf(out), str(v["output"])) << "inputs: " << in.size();
    ++n;
  }
  for (element v : vs["hash_to_quintic"].get_array()) {
    EXPECT_EQ(hexOf(poseidon2::hashToQuintic(fpList(str(v["input"])))), str(v["output"]));
    ++n;
  }
  // Left fold of "hash the 8-element concatenation to 4 outputs".
  for (element v : vs["hash_n_to_one"].get_array()) {
    std::vector<Fp> acc;
    for (element in : v["inputs"].get_array()) {
      std::vector<Fp> d = fpList(str(in));
      ASSERT_EQ(d.size(), 4u);
      // The first digest seeds the accumulator. Inputs d1, d2, d3 give hash(hash(d1||d2)||d3).
      if (acc.empty()) {
        acc = d;
        continue;
      }
      // The concatenation is copied out first because acc is also the output buffer of hash.
      std::vector<Fp> both = acc;
      both.insert(both.end(), d.begin(), d.end());
      poseidon2::hash(both, acc);
    }
    EXPECT_EQ(hexOf(acc), str(v["output"]));
    ++n;
  }
  EXPECT_EQ(n, 83u);
}

TEST(Vectors, CurveGroup) {
  LOAD_VECTORS(f, "signing_curve_ecgfp5_vectors.json");
  element vs = f->root["vectors"];
  size_t n = 0;
  for (element v : vs["decode"].get_array()) {
    SCOPED_TRACE(str(v["w"]));
    auto p = ecgfp5::decodeBytes(unhexFixed<40>(str(v["w"])));
    // Whether decoding succeeds must match the vector. On a mismatch the test stops, because the
    // checks below depend on it.
    ASSERT_EQ(p.has_value(), bool(v["decodes"]));
    if (p) {
      EXPECT_EQ(ecgfp5::isNeutral(*p), bool(v["is_neutral"]));
      EXPECT_EQ(hexOf(*p), str(v["encoded_back"]));
    } else {
      // An encoding that fails to decode has an empty expected re-encoding.
      EXPECT_EQ(str(v["encoded_back"]), "");
    }
    ++n;
  }
  for (element v : vs["add"].get_array()) {
    ecgfp5::Point a = pointOf(str(v["a_w"])), b = pointOf(str(v["b_w"]));
    EXPECT_EQ(hexOf(ecgfp5::add(a, b)), str(v["sum_w"]));
    EXPECT_EQ(hexOf(ecgfp5::dbl(a)), str(v["a_double_w"]));
    // Adding a point to itself must give the same encoding as doubling it.
    EXPECT_EQ(hexOf(ecgfp5::add(a, a)), str(v["a_double_w"]));
    // Mixed addition with b in affine form gives the same point.
    ecgfp5::Point bp = pointOf(str(v["b_w"]));
    // Builds the affine form of b from its X/Z and U/T ratios. Mixed addition with it must match
    // the full addition.
    ecgfp5::Affine ba{fp5::div(bp.X, bp.Z), fp5::div(bp.U, bp.T)};
    EXPECT_EQ(hexOf(ecgfp5::addAffine(a, ba)), str(v["sum_w"]));
    ++n;
  }
  const std::string generator = hexOf(ecgfp5::Point::generator());
  // The generator's encoding is pinned: first byte 0x04 and the other 39 bytes zero.
  EXPECT_EQ(generator, "04" + std::string(78, '0'));
  for (element v : vs["scalar_mul"].get_array()) {
    ecgfp5::Point base = pointOf(str(v["base_w"]));
    Scalar k = scalarOf(str(v["scalar_le"]));
    EXPECT_EQ(hexOf(ecgfp5::mulVartime(base, k)), str(v["out_w"]));
    // The fixed-base multiplication is checked only where the vector's base is the generator.
    if (str(v["base_w"]) == generator) {
      EXPECT_EQ(hexOf(ecgfp5::mulGen(k)), str(v["out_w"]));
    }
    ++n;
  }
  for (element v : vs["scalar_ops"].get_array()) {
    Scalar a = scalarOf(str(v["a"])), b = scalarOf(str(v["b"]));
    SCOPED_TRACE(str(v["a"]) + " " + str(v["b"]));
    EXPECT_EQ(hexOf(scalar::add(a, b)), str(v["add"]));
    EXPECT_EQ(hexOf(scalar::sub(a, b)), str(v["sub"]));
    EXPECT_EQ(hexOf(scalar::mul(a, b)), str(v["mul"]));
    // The test expects that Montgomery multiplication with b in Montgomery form equals plain
    // multiplication.
    EXPECT_EQ(hexOf(scalar::montMul(a, scalar::toMont(b))), str(v["mul"]));
    EXPECT_EQ(hexOf(scalar::neg(a)), str(v["neg_a"]));
    EXPECT_EQ(scalar::isZero(a), bool(v["a_is_zero"]));
    ++n;
  }
  EXPECT_EQ(n, 61u);
}

// The curve designer's published points, relations between them and invalid encodings.
TEST(Vectors, CurveDesignerReference) {
  // The count starts at the 8 named points. Relations, invalid encodings and scalar
  // multiplications are added to it, for 23 in all.
  LOAD_VECTORS(f, "extra_curve_reference_vectors.json");
  std::map<std::string, ecgfp5::Point> points;
  for (auto [k, v] : f->root["points"].get_object()) points[std::string(k)] = pointOf(str(v));
  ASSERT_EQ(points.size(), 8u);
  EXPECT_TRUE(ecgfp5::isNeutral(points["w0"]));

  // "wK = expr" with '+' and parentheses, evaluated left to right.
  std::function<ecgfp5::Point(std::string_view&)> sum = [&](std::string_view& s) {
    // Parses one term: a parenthesised sum, or a name made of 'w' and digits. The recursion goes
    // through std::function because a lambda cannot name itself.
    auto term = [&]() {
      while (s.front() == ' ') s.remove_prefix(1);
      if (s.front() == '(') {
        s.remove_prefix(1);
        ecgfp5::Point p = sum(s);
        while (s.front() == ' ') s.remove_prefix(1);
        // The inner sum stops at ')', which must be consumed here.
        EXPECT_EQ(s.front(), ')');
        s.remove_prefix(1);
        return p;
      }
      // The name is the longest prefix of 'w' and digits. An unknown name is recorded as a
      // failure.
      size_t len = s.find_first_not_of("w0123456789");
      std::string name(s.substr(0, len));
      s.remove_prefix(name.size());
      EXPECT_TRUE(points.count(name)) << name;
      return points[name];
    };
    // Terms are summed left to right, so "(w1 + w2) + w3" adds w1 and w2 first.
    ecgfp5::Point acc = term();
    for (;;) {
      while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
      // Returning at ')' as well as at the end lets a parenthesised caller consume it.
      if (s.empty() || s.front() != '+') return acc;
      s.remove_prefix(1);
      acc = ecgfp5::add(acc, term());
    }
  };
  size_t n = points.size();
  for (element r : f->root["relations"].get_array()) {
    std::string expr = str(r["expr"]);
    // Splits the relation into the point named on the left and the expression on the right.
    size_t eq = expr.find(" = ");
    ASSERT_NE(eq, std::string::npos);
    std::string_view rhs = std::string_view(expr).substr(eq + 3);
    ecgfp5::Point got = sum(rhs);
    EXPECT_EQ(hexOf(got), hexOf(points[expr.substr(0, eq)])) << expr;
    ++n;
  }
  for (element w : f->root["invalid_encodings"].get_array()) {
    // Each listed encoding must be rejected.
    EXPECT_FALSE(ecgfp5::decodeBytes(unhexFixed<40>(str(w))).has_value()) << str(w);
    ++n;
  }
  for (element v : f->root["scalar_mul"].get_array()) {
    EXPECT_EQ(hexOf(ecgfp5::mulVartime(pointOf(str(v["base_w"])), scalarOf(str(v["scalar_le"])))),
              str(v["out_w"]));
    ++n;
  }
  EXPECT_EQ(n, 23u);
}

TEST(Vectors, SchnorrKeysAndSignatures) {
  LOAD_VECTORS(f, "signing_schnorr_vectors.json");
  element vs = f->root["vectors"];
  size_t n = 0;
  for (element v : vs["keygen"].get_array()) {
    // The key is parsed from hex, and its derived public key must match in hex form.
    auto key = PrivateKey::parse(str(v["sk"]));
    ASSERT_TRUE(key) << key.error().message();
    EXPECT_EQ(key->publicKeyHex(), str(v["pk"]));
    ++n;
  }
  for (element v : vs["sign"].get_array()) {
    Scalar sk = scalarOf(str(v["sk"]));
    Fp5 m = fp5Of(str(v["hashed_msg"]));
    Scalar k = scalarOf(str(v["k"]));
    // With an explicit k, signing must reproduce the exact bytes. The signature must then verify
    // under the public key derived from the same scalar.
    schnorr::Signature sig = schnorr::sign(schnorr::SecretKey::fromScalar(sk), m, k);
    EXPECT_EQ(hexEncode(sig), str(v["sig"]));
    schnorr::PublicKey pk = schnorr::publicKey(sk);
    EXPECT_TRUE(verify(pk, fp5::encode(m), unhexFixed<80>(str(v["sig"]))));
    ++n;
  }
  EXPECT_EQ(n, 40u);
}

namespace {

// The attributes a vector's fields carry, by attribute type. Only create and modify orders carry
// the integrator ones (an approval names its integrator in its body).
std::vector<TxAttribute> attributesOf(const std::string& kind, element fields) {
  // Only create and modify orders look up the integrator attributes.
  bool integrator = kind == "create_order" || kind == "modify_order";
  // Attribute type numbers 1 to 4. Type 4 applies to every kind.
  static const std::pair<const char*, uint64_t> kTypes[] = {{"integrator_account_index", 1},
                                                            {"integrator_taker_fee", 2},
                                                            {"integrator_maker_fee", 3},
                                                            {"skip_nonce", 4}};
  std::vector<TxAttribute> out;
  for (auto [name, type] : kTypes) {
    if (type != 4 && !integrator) continue;
    element v;
    // Only fields present in the vector become attributes, in table order.
    if (fields[name].get(v) == simdjson::SUCCESS) out.push_back({type, u64(v)});
  }
  return out;
}

std::string sigBase64(std::string_view tx_info) {
  // 7 is the length of the "Sig":" marker. The text runs up to the next quote.
  size_t at = tx_info.find(R"("Sig":")");
  if (at == std::string_view::npos) return "";
  at += 7;
  return std::string(tx_info.substr(at, tx_info.find('"', at) - at));
}

std::string attributesText(std::string_view tx_info) {
  // 17 is the length of the "L2TxAttributes": marker. The text runs to just before the final
  // character, which is the object's closing brace.
  size_t at = tx_info.find(R"("L2TxAttributes":)");
  if (at == std::string_view::npos) return "";
  at += 17;
  return std::string(tx_info.substr(at, tx_info.size() - 1 - at));
}

struct OracleTx {
  TxHeader h;
  std::vector<uint64_t> body;  // for kinds we only hash
};

}  // namespace

// Transactions signed by the exchange's own signer: our element lists and hashes reproduce
// theirs, their signatures verify under the key we derive, and our tx_info texts equal theirs
// up to the spelling of "no attributes".
TEST(Vectors, ExchangeSignedTransactions) {
  // Two files contribute vectors, 12 in all.
  size_t n = 0;
  for (const char* file : {"signing_tx_oracle.json", "signing_cancel_all_tx_oracle.json"}) {
    LOAD_VECTORS(f, file);
    for (element v : f->root["vectors"].get_array()) {
      std::string kind = str(v["kind"]);
      SCOPED_TRACE(kind + " nonce " + std::to_string(i64(v["nonce"])));
      auto key = PrivateKey::parse(str(v["sk"]));
      ASSERT_TRUE(key);
      // The header is built from the vector, narrowing the chain id and key index.
      TxHeader h{static_cast<uint32_t>(u64(v["chain_id"])), i64(v["account_index"]),
                 static_cast<uint8_t>(u64(v["api_key_index"])), i64(v["nonce"]),
                 i64(v["expired_at"])};
      element fl = v["fields"];
      std::string tx_info = str(v["tx_info"]);
      auto sig = unhexFixed<80>(str(v["sig"]));
      // The base64 signature inside their tx_info must be the vector's signature bytes.
      EXPECT_EQ(base64Encode(sig), sigBase64(tx_info));

      TxElements els;
      std::string ours;  // our tx_info with their signature, for the kinds we build
      // For each kind we build: validation must pass, the type must match, and the elements and
      // tx_info are built with their signature.
      auto check = [&](const auto& body) {
        EXPECT_TRUE(validate(h, body)) << validate(h, body).error().message();
        EXPECT_EQ(txType(body), u64(v["tx_type"]));
        els = elements(h, body);
        ours = txInfo(h, body, sig);
      };
      if (kind == "create_order") {
        check(CreateOrder{
            static_cast<int16_t>(i64(fl["market_index"])), i64(fl["client_order_index"]),
            i64(fl["base_amount"]), static_cast<uint32_t>(u64(fl["price"])), bool(fl["is_ask"]),
            static_cast<uint8_t>(u64(fl["order_type"])),
            static_cast<uint8_t>(u64(fl["time_in_force"])), bool(fl["reduce_only"]),
            static_cast<uint32_t>(u64(fl["trigger_price"])), i64(fl["order_expiry"])});
      } else if (kind == "cancel_order") {
        check(CancelOrder{static_cast<int16_t>(i64(fl["market_index"])), i64(fl["index"])});
      } else if (kind == "modify_order") {
        check(ModifyOrder{static_cast<int16_t>(i64(fl["market_index"])), i64(fl["index"]),
                          i64(fl["base_amount"]), static_cast<uint32_t>(u64(fl["price"])),
                          static_cast<uint32_t>(u64(fl["trigger_price"]))});
      } else {
        // Kinds the service never sends: hash their element lists directly.
        std::vector<uint64_t> body;
        // Fields are pushed in this fixed order.
        if (kind == "approve_integrator") {
          for (const char* k :
               {"integrator_account_index", "max_perps_taker_fee", "max_perps_maker_fee",
                "max_spot_taker_fee", "max_spot_maker_fee", "approval_expiry"}) {
            body.push_back(u64(fl[k]));
          }
        } else {
          ASSERT_EQ(kind, "cancel_all_orders");
          body = {u64(fl["time_in_force"]), u64(fl["scheduled_time_ms"])};
        }
        // Same header order as the sign tool's element list: chain, type, nonce, expiry, account
        // and key index.
        uint64_t head[] = {h.chainID,
                           u64(v["tx_type"]),
                           uint64_t(h.nonce),
                           uint64_t(h.expiredAt),
                           uint64_t(h.accountIndex),
                           h.apiKeyIndex};
        // Fills the element buffer directly, advancing size.
        for (uint64_t x : head) els.v[els.size++] = Fp::fromU64(x);
        for (uint64_t x : body) els.v[els.size++] = Fp::fromU64(x);
      }
      std::vector<TxAttribute> attrs = attributesOf(kind, fl);
      // The element hash is combined with the attributes. The result must equal their hash and
      // verify with their signature under our derived key.
      Fp5 m = txHashWithAttributes(txHash(els.span()), attrs);
      EXPECT_EQ(hexOf(m), str(v["tx_hash"]));
      EXPECT_TRUE(verify(key->publicKey(), fp5::encode(m), sig));
      if (!ours.empty()) {
        std::string theirs = tx_info;
        std::string attrText = attributesText(theirs);
        // The attribute text sits just before the closing brace and is replaced with null. For
        // example, ..."L2TxAttributes":{...}} becomes ..."L2TxAttributes":null}.
        theirs.replace(theirs.size() - 1 - attrText.size(), attrText.size(), "null");
        EXPECT_EQ(ours, theirs);
      }
      ++n;
    }
  }
  EXPECT_EQ(n, 12u);
}

// The token must be the message, a colon and a 160-digit hex signature. That signature must verify
// over the message's hash.
TEST(Vectors, ExchangeAuthTokens) {
  size_t n = 0;
  for (const char* file : {"signing_auth_token_oracle.json", "extra_auth_token_vectors.json"}) {
    LOAD_VECTORS(f, file);
    for (element v : f->root["vectors"].get_array()) {
      std::string token = str(v["token"]);
      SCOPED_TRACE(token);
      auto key = PrivateKey::parse(str(v["sk"]));
      ASSERT_TRUE(key);
      std::string msg = authMessage(i64(v["deadline"]), i64(v["account_index"]),
                                    static_cast<uint8_t>(u64(v["api_key_index"])));
      // Checks that our message text matches the start of their token before splitting off the
      // signature.
      ASSERT_EQ(token.substr(0, msg.size() + 1), msg + ":");
      std::string sigHex = token.substr(msg.size() + 1);
      ASSERT_EQ(sigHex.size(), 160u);
      EXPECT_TRUE(verify(key->publicKey(), fp5::encode(authHash(msg)), unhexFixed<80>(sigHex)));
      ++n;
    }
  }
  // Seven tokens across the two files.
  EXPECT_EQ(n, 7u);
}
