#pragma once

#include <memory>
#include <string>

#include <boost/asio/ssl/context.hpp>

#include "util/error.h"

namespace net {

// Whom a TLS client trusts. Peers are always verified and their host name checked; the only
// choice is the trust store. Empty fields mean OpenSSL's default paths, which honour the
// SSL_CERT_FILE and SSL_CERT_DIR environment variables, so a user can trust a private CA.
struct TlsOptions {
  std::string caFile;  // PEM bundle trusted instead of the defaults
  std::string caDir;   // hashed certificate directory trusted instead of the defaults
};

// A client context (TLS 1.2 or later, peer verification on) trusting what `opts` names.
util::Result<std::shared_ptr<boost::asio::ssl::context>> makeClientTlsContext(
    const TlsOptions& opts);

// A server context from PEM texts: the certificate chain (leaf first) and its private key.
util::Result<std::shared_ptr<boost::asio::ssl::context>> makeServerTlsContext(
    const std::string& certChainPem, const std::string& privateKeyPem);

}  // namespace net
