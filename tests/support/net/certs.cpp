/*
 * Generates a throwaway certificate authority and one server certificate for the given names,
 * signed by that authority, and returns them as PEM text along with the server's private key. The
 * helpers in the anonymous namespace do the shared work: Owned frees OpenSSL objects through Free,
 * newCert fills the common fields, addExt attaches extensions, and the PEM helpers turn memory
 * BIOs into strings. Every failure along the way returns a util::fail message and no certificates.
 */
#include "net/certs.h"

#include <memory>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <boost/asio/ip/address.hpp>

namespace net {

namespace {

// One overload per OpenSSL type, so Owned<T> always picks the right free call for what it holds.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

// The memory BIO's data is not null-terminated, so the copy uses the length BIO_get_mem_data
// returns.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

// The issuer is passed into the context so that extensions like the authority key identifier can
// be taken from the issuing certificate. The extension is freed after X509_add_ext, which adds its
// own copy.
bool addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  Owned<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

Owned<X509> newCert(EVP_PKEY* key, const std::string& cn, long serial) {
  Owned<X509> cert(X509_new());
  if (!cert) return nullptr;
  // The value 2 selects X.509 version 3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // The certificate is valid from one hour in the past, which covers small clock differences,
  // until two days ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return cert;
}

std::string pemCert(X509* cert) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  return bioText(bio.get());
}

}  // namespace

util::Result<TestCertificates> makeTestCertificates(const std::vector<std::string>& names) {
  if (names.empty()) return util::fail("test certificates need at least one name");
  Owned<EVP_PKEY> caKey(EVP_EC_gen("P-256"));
  Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
  if (!caKey || !key) return util::fail("test certificates: key generation failed");

  auto ca = newCert(caKey.get(), "lighter test CA", 1);
  if (!ca) return util::fail("test certificates: X509_new failed");
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  bool ok = addExt(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE") &&
            addExt(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") &&
            addExt(ca.get(), ca.get(), NID_subject_key_identifier, "hash") &&
            X509_sign(ca.get(), caKey.get(), EVP_sha256()) > 0;
  if (!ok) return util::fail("test certificates: CA signing failed");

  std::string san;
  for (const auto& n : names) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(n, ec);
    if (!san.empty()) san += ",";
    san += (ec ? "DNS:" : "IP:") + n;
  }
  // The first name also becomes the server certificate's common name. Serial 2 keeps it apart from
  // the CA's serial 1.
  auto leaf = newCert(key.get(), names.front(), 2);
  if (!leaf) return util::fail("test certificates: X509_new failed");
  X509_set_issuer_name(leaf.get(), X509_get_subject_name(ca.get()));
  ok = addExt(leaf.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE") &&
       addExt(leaf.get(), ca.get(), NID_key_usage, "critical,digitalSignature") &&
       addExt(leaf.get(), ca.get(), NID_ext_key_usage, "serverAuth") &&
       addExt(leaf.get(), ca.get(), NID_subject_alt_name, san) &&
       addExt(leaf.get(), ca.get(), NID_authority_key_identifier, "keyid") &&
       X509_sign(leaf.get(), caKey.get(), EVP_sha256()) > 0;
  if (!ok) return util::fail("test certificates: server certificate signing failed");

  TestCertificates out;
  out.caPem = pemCert(ca.get());
  // The chain puts the server certificate first, followed by the CA.
  out.certChainPem = pemCert(leaf.get()) + out.caPem;
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  // The private key is written unencrypted.
  PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  out.keyPem = bioText(bio.get());
  return out;
}

}  // namespace net
