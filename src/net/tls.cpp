/*
 * Builds Boost.Asio SSL contexts for both ends of a connection. The client context refuses
 * anything older than TLS 1.2, always verifies the peer, and trusts either the named CA file and
 * directory or OpenSSL's default paths. The server context takes its certificate chain and private
 * key from PEM text in memory rather than from files. Each step stops at its first failure and
 * returns a util::Error naming that step.
 */
#include "net/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace net {

namespace ssl = boost::asio::ssl;

namespace {

// Formats as "tls: <step>: <library message>", so a caller sees which setting failed.
util::Error sslError(std::string_view what, const boost::system::error_code& ec) {
  return util::Error(fmt::format("tls: {}: {}", what, ec.message()));
}

}  // namespace

util::Result<std::shared_ptr<ssl::context>> makeClientTlsContext(const TlsOptions& opts) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                       ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                   ec);
  if (ec) return std::unexpected(sslError("options", ec));
  // Also sets the TLS 1.2 floor on the native OpenSSL handle, in addition to the no_* flags above.
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  ctx->set_verify_mode(ssl::verify_peer, ec);
  if (ec) return std::unexpected(sslError("verify mode", ec));
  if (!opts.caFile.empty()) {
    ctx->load_verify_file(opts.caFile, ec);
    if (ec) return std::unexpected(sslError("load CA file " + opts.caFile, ec));
  }
  if (!opts.caDir.empty()) {
    ctx->add_verify_path(opts.caDir, ec);
    if (ec) return std::unexpected(sslError("CA directory " + opts.caDir, ec));
  }
  // Defaults apply only when neither field is given; when both are set, the file and the directory
  // are trusted together.
  if (opts.caFile.empty() && opts.caDir.empty()) {
    // OpenSSL's defaults read SSL_CERT_FILE and SSL_CERT_DIR first.
    ctx->set_default_verify_paths(ec);
    if (ec) return std::unexpected(sslError("system trust store", ec));
  }
  return ctx;
}

util::Result<std::shared_ptr<ssl::context>> makeServerTlsContext(const std::string& certChainPem,
                                                                 const std::string& privateKeyPem) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  boost::system::error_code ec;
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                       ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                   ec);
  if (ec) return std::unexpected(sslError("options", ec));
  ctx->use_certificate_chain(boost::asio::buffer(certChainPem), ec);
  if (ec) return std::unexpected(sslError("certificate chain", ec));
  // The key is read as PEM only, after the chain it belongs to.
  ctx->use_private_key(boost::asio::buffer(privateKeyPem), ssl::context::pem, ec);
  if (ec) return std::unexpected(sslError("private key", ec));
  return ctx;
}

}  // namespace net
