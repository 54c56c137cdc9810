// txsign: signs, verifies and inspects the exchange's transactions from the command line.
// Each mode reads one JSON object on standard input and writes one JSON object on standard
// output; any problem is one line on standard error and a non-zero exit. Private keys are
// never printed.

#include <cstdio>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "signing/encoding.h"
#include "signing/signer.h"
#include "util/error.h"
#include "util/json.h"

namespace {

using signing::PrivateKey;
using util::Result;
using util::Status;
namespace json = util::json;

// One MiB (1048576 bytes); input of exactly this size is allowed, one byte more is refused.
constexpr size_t kMaxInput = 1 << 20;

constexpr const char* kUsage =
    "usage: txsign <mode> < input.json\n"
    "modes:\n"
    "  sign       sign a create_order, cancel_order or modify_order transaction\n"
    "  verify     check a signature of a transaction hash under a public key\n"
    "  pubkey     derive the public key of a private key\n"
    "  authtoken  make an auth token for a deadline\n";

// The input object's fields, read by name; every field must be read by the mode.
class Input {
 public:
  // Whitespace-only input gets its own message before JSON parsing is tried.
  static Result<Input> parse(std::string_view text) {
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
      return util::fail("no input: expected one JSON object on standard input");
    }
    Result<json::Element> root = json::parse(text);
    if (!root) return std::unexpected(util::Error::wrap("input is not valid JSON", root.error()));
    simdjson::dom::object obj;
    // The simdjson get returns an error code, which is non-zero when the root is not an object.
    if (root->get_object().get(obj)) return util::fail("input must be a JSON object");
    Input in;
    for (auto [k, v] : obj) {
      std::string key(k);
      // emplace leaves an existing entry alone and reports false, so a repeated key is refused
      // instead of one value silently winning.
      if (!in.fields_.emplace(key, v).second)
        return util::failf("field {} appears twice", quoted(key));
    }
    return in;
  }

  // Only checks presence and does not mark the field used; a field seen only through has() still
  // counts as unknown.
  bool has(const std::string& name) const { return fields_.count(name) != 0; }

  // get() marks the field used even when its type is then refused, which is harmless since the
  // error ends the run.
  Result<std::string> string(const std::string& name) {
    Result<json::Element> e = get(name);
    if (!e) return std::unexpected(e.error());
    std::string out;
    if (!json::read(*e, out)) return util::failf("field {}: expected a string", quoted(name));
    return out;
  }

  Result<bool> boolean(const std::string& name) {
    Result<json::Element> e = get(name);
    if (!e) return std::unexpected(e.error());
    bool out;
    if (!json::read(*e, out)) return util::failf("field {}: expected true or false", quoted(name));
    return out;
  }

  template <class T>
  Result<T> integer(const std::string& name) {
    Result<json::Element> e = get(name);
    if (!e) return std::unexpected(e.error());
    T out;
    // The message lists the bounds of T, e.g. "from 0 to 4294967295" for uint32_t.
    if (!json::read(*e, out)) {
      return util::failf("field {}: expected an integer from {} to {}", quoted(name),
                         std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
    }
    return out;
  }

  // Fields the mode does not know are refused: a misspelt field would otherwise sign a zero.
  Status noUnknownFields() const {
    for (const auto& [name, _] : fields_) {
      if (!used_.count(name)) return util::failf("unknown field {}", quoted(name));
    }
    return {};
  }

 private:
  // Field names are shown JSON-escaped and in quotes, so any odd characters in a key print
  // unambiguously.
  static std::string quoted(const std::string& s) {
    std::string out;
    json::appendString(out, s);
    return out;
  }

  Result<json::Element> get(const std::string& name) {
    auto it = fields_.find(name);
    if (it == fields_.end()) return util::failf("missing field {}", quoted(name));
    used_.insert(name);
    return it->second;
  }

  std::map<std::string, json::Element> fields_;
  std::set<std::string> used_;
};

// Declares `var_result` in the enclosing scope, so each `var` name can be used once per scope; on
// failure the error is returned from the enclosing function at once.
#define TRY_ASSIGN(var, expr)                                      \
  auto var##_result = (expr);                                      \
  if (!var##_result) return std::unexpected(var##_result.error()); \
  auto var = std::move(*var##_result)

Result<PrivateKey> readKey(Input& in) {
  TRY_ASSIGN(text, in.string("private_key"));
  Result<PrivateKey> key = PrivateKey::parse(text);
  // The key text is wiped before the parse result is checked, so it is cleared on failure too.
  if (!text.empty()) explicit_bzero(text.data(), text.size());
  if (!key) return std::unexpected(util::Error::wrap("private_key", key.error()));
  // Only a warning; the key is still returned and used.
  if (key->reducedModOrder()) {
    fmt::print(stderr,
               "txsign: warning: the private key's value is at least the group order; it signs as "
               "its residue\n");
  }
  return key;
}

// Hex of a fixed size, with an optional 0x prefix and digits of either case.
template <size_t N>
Result<std::array<uint8_t, N>> readHex(Input& in, const std::string& name) {
  TRY_ASSIGN(text, in.string(name));
  std::string_view t = text;
  // After stripping the prefix, e.g. "0xAB…" of 82 characters leaves 80 digits for N = 40.
  if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) t.remove_prefix(2);
  Result<std::vector<uint8_t>> bytes = signing::hexDecode(t);
  if (!bytes) return std::unexpected(util::Error::wrap(name, bytes.error()));
  // The message counts the digits given: 78 digits for N = 40 reports "expected 80 hex digits, got
  // 78".
  if (bytes->size() != N) {
    return util::failf("{}: expected {} hex digits, got {}", name, 2 * N, t.size());
  }
  std::array<uint8_t, N> out;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

// The optional fixed signing nonce.
Result<std::optional<signing::Scalar>> readNonce(Input& in) {
  // No `k` field means an empty optional, not an error, and the normal signing path is taken
  // later.
  if (!in.has("k")) return std::optional<signing::Scalar>{};
  TRY_ASSIGN(bytes, readHex<40>(in, "k"));
  Result<signing::Scalar> k = signing::fixed_nonce::parse(bytes);
  if (!k) return std::unexpected(util::Error::wrap("k", k.error()));
  return std::optional<signing::Scalar>(*k);
}

// Fields are read in this order, so the first one missing or out of range is the one reported.
Result<signing::TxHeader> readHeader(Input& in) {
  signing::TxHeader h;
  TRY_ASSIGN(chain, in.integer<uint32_t>("chain_id"));
  TRY_ASSIGN(account, in.integer<int64_t>("account_index"));
  TRY_ASSIGN(key, in.integer<uint8_t>("api_key_index"));
  TRY_ASSIGN(nonce, in.integer<int64_t>("nonce"));
  TRY_ASSIGN(expired, in.integer<int64_t>("expired_at"));
  h.chainID = chain, h.accountIndex = account, h.apiKeyIndex = key, h.nonce = nonce;
  h.expiredAt = expired;
  return h;
}

Result<signing::CreateOrder> readCreate(Input& in) {
  signing::CreateOrder o;
  TRY_ASSIGN(market, in.integer<int16_t>("market_index"));
  TRY_ASSIGN(client, in.integer<int64_t>("client_order_index"));
  TRY_ASSIGN(base, in.integer<int64_t>("base_amount"));
  TRY_ASSIGN(price, in.integer<uint32_t>("price"));
  TRY_ASSIGN(ask, in.boolean("is_ask"));
  TRY_ASSIGN(type, in.integer<uint8_t>("order_type"));
  TRY_ASSIGN(tif, in.integer<uint8_t>("time_in_force"));
  TRY_ASSIGN(reduce, in.boolean("reduce_only"));
  TRY_ASSIGN(trigger, in.integer<uint32_t>("trigger_price"));
  TRY_ASSIGN(expiry, in.integer<int64_t>("order_expiry"));
  o.marketIndex = market, o.clientOrderIndex = client, o.baseAmount = base, o.price = price;
  o.isAsk = ask, o.type = type, o.timeInForce = tif, o.reduceOnly = reduce;
  o.triggerPrice = trigger, o.orderExpiry = expiry;
  return o;
}

Result<signing::CancelOrder> readCancel(Input& in) {
  TRY_ASSIGN(market, in.integer<int16_t>("market_index"));
  TRY_ASSIGN(index, in.integer<int64_t>("index"));
  return signing::CancelOrder{market, index};
}

Result<signing::ModifyOrder> readModify(Input& in) {
  TRY_ASSIGN(market, in.integer<int16_t>("market_index"));
  TRY_ASSIGN(index, in.integer<int64_t>("index"));
  TRY_ASSIGN(base, in.integer<int64_t>("base_amount"));
  TRY_ASSIGN(price, in.integer<uint32_t>("price"));
  TRY_ASSIGN(trigger, in.integer<uint32_t>("trigger_price"));
  return signing::ModifyOrder{market, index, base, price, trigger};
}

// The operation names the service's signer puts before a refusal.
std::string_view operation(const signing::CreateOrder& o) {
  // Market orders get a different prefix, matching how the refusal would read from the service's
  // signer.
  return o.type == signing::kOrderTypeMarket ? "sign market order" : "sign create order";
}
std::string_view operation(const signing::CancelOrder&) {
  return "sign cancel order";
}
std::string_view operation(const signing::ModifyOrder&) {
  return "sign modify order";
}

// The body is read by the caller before this runs, so by the time noUnknownFields checks, the
// header, body and nonce fields are all marked used; a body read error returns before `k` is
// looked at.
template <class Body>
Result<std::string> signBody(Input& in, const PrivateKey& key, const signing::TxHeader& h,
                             Result<Body> body) {
  if (!body) return std::unexpected(body.error());
  TRY_ASSIGN(k, readNonce(in));
  if (auto s = in.noUnknownFields(); !s) return std::unexpected(s.error());
  Result<signing::SignedTx> tx =
      k ? signing::fixed_nonce::signTx(key, h, *body, *k) : signing::signTx(key, h, *body);
  if (!tx) return std::unexpected(util::Error::wrap(operation(*body), tx.error()));
  json::Writer w;
  w.beginObject().key("elements").beginArray();
  for (signing::Fp x : tx->elements.span()) w.value(x.v);
  w.endArray();
  w.field("tx_type", tx->txType);
  w.field("tx_hash", tx->txHashHex());
  w.field("signature", tx->signatureHex());
  w.field("sig_base64", signing::base64Encode(tx->signature));
  w.field("tx_info", tx->txInfo);
  w.endObject();
  return w.take();
}

// `kind` is checked only after the key and header are read, so input with a bad kind and a missing
// key reports the missing key first.
Result<std::string> runSign(Input& in) {
  TRY_ASSIGN(kind, in.string("kind"));
  TRY_ASSIGN(key, readKey(in));
  TRY_ASSIGN(h, readHeader(in));
  if (kind == "create_order") return signBody(in, key, h, readCreate(in));
  if (kind == "cancel_order") return signBody(in, key, h, readCancel(in));
  if (kind == "modify_order") return signBody(in, key, h, readModify(in));
  std::string q;
  json::appendString(q, kind);
  return util::failf(
      "field \"kind\": unknown transaction kind {} (expected create_order, "
      "cancel_order or modify_order)",
      q);
}

// Public key and hash are 40 bytes (80 hex digits), the signature 80 bytes (160 digits).
Result<std::string> runVerify(Input& in) {
  TRY_ASSIGN(pk, readHex<40>(in, "public_key"));
  TRY_ASSIGN(hash, readHex<40>(in, "tx_hash"));
  TRY_ASSIGN(sig, readHex<80>(in, "signature"));
  if (auto s = in.noUnknownFields(); !s) return std::unexpected(s.error());
  json::Writer w;
  // Malformed hex is an error exit, while a well-formed but wrong signature yields "valid": false.
  w.beginObject().field("valid", signing::verify(pk, hash, sig)).endObject();
  return w.take();
}

Result<std::string> runPubkey(Input& in) {
  TRY_ASSIGN(key, readKey(in));
  if (auto s = in.noUnknownFields(); !s) return std::unexpected(s.error());
  json::Writer w;
  w.beginObject().field("public_key", key.publicKeyHex()).endObject();
  return w.take();
}

Result<std::string> runAuthToken(Input& in) {
  TRY_ASSIGN(key, readKey(in));
  TRY_ASSIGN(account, in.integer<int64_t>("account_index"));
  TRY_ASSIGN(api_key, in.integer<uint8_t>("api_key_index"));
  TRY_ASSIGN(deadline, in.integer<int64_t>("deadline"));
  TRY_ASSIGN(k, readNonce(in));
  if (auto s = in.noUnknownFields(); !s) return std::unexpected(s.error());
  std::string token;
  // The fixed-nonce token comes back as a plain string, while the normal path may fail and is
  // unwrapped with TRY_ASSIGN.
  if (k) {
    token = signing::fixed_nonce::authToken(key, deadline, account, api_key, *k);
  } else {
    TRY_ASSIGN(t, signing::authToken(key, deadline, account, api_key));
    token = std::move(t);
  }
  json::Writer w;
  w.beginObject().field("token", token).endObject();
  return w.take();
}

// Exit codes: 2 for a usage problem, 1 for bad input or a failed operation, 0 on success; main
// adds 3 for an exception.
int run(int argc, char** argv) {
  if (argc != 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::string_view mode = argv[1];
  Result<std::string> (*handler)(Input&) = nullptr;
  if (mode == "sign") handler = runSign;
  if (mode == "verify") handler = runVerify;
  if (mode == "pubkey") handler = runPubkey;
  if (mode == "authtoken") handler = runAuthToken;
  if (handler == nullptr) {
    fmt::print(stderr, "txsign: unknown mode \"{}\"\n{}", mode, kUsage);
    return 2;
  }
  std::string text;
  char buf[4096];
  size_t n;
  // The size check after each append keeps memory at most kMaxInput plus one 4096-byte block
  // before refusing.
  while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) {
    text.append(buf, n);
    if (text.size() > kMaxInput) {
      fmt::print(stderr, "txsign: input larger than {} bytes\n", kMaxInput);
      return 1;
    }
  }
  // Running parse and handler inside a lambda sends TRY_ASSIGN's early returns into `out`, so the
  // wipe below runs on every path.
  Result<std::string> out = [&]() -> Result<std::string> {
    TRY_ASSIGN(in, Input::parse(text));
    return handler(in);
  }();
  // The raw input may hold the private key, so it is wiped whether or not the mode succeeded.
  if (!text.empty()) explicit_bzero(text.data(), text.size());
  if (!out) {
    fmt::print(stderr, "txsign: {}\n", out.error().message());
    return 1;
  }
  // The result is one JSON object on its own line on standard output.
  fmt::print("{}\n", *out);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Exceptions escaping run, e.g. from allocation, become a one-line message and exit code 3
  // instead of an abort.
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    fmt::print(stderr, "txsign: internal error: {}\n", e.what());
    return 3;
  }
}
