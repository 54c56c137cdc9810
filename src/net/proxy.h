#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace net {

// Where a proxy is reached, parsed from a proxy setting ("host:port" or
// "http://user:pw@host:port").
struct ProxyEndpoint {
  std::string host;
  std::string port;           // always set ("80" when the setting names none)
  std::string authorization;  // "Basic ..." when the setting carries user information; never logged
};

// Proxy settings as users give them in the environment: HTTP_PROXY for http/ws targets,
// HTTPS_PROXY for https/wss targets, NO_PROXY for the exceptions (the upper-case form wins over
// the lower-case one). NO_PROXY holds comma-separated entries: "*" (no proxy at all), a host name
// (itself and its sub-domains; a leading '.' means sub-domains only), an IP address or CIDR
// prefix, each optionally with ":port". Requests to "localhost" and to loopback addresses never
// go through a proxy.
struct ProxyConfig {
  std::string httpProxy;
  std::string httpsProxy;
  std::string noProxy;

  static ProxyConfig fromEnvironment();

  // The proxy for a request to host:port over `scheme` (http, https, ws or wss); empty when the
  // request goes direct. A setting that does not parse, or names a scheme other than http, is an
  // error rather than a silent direct connection.
  util::Result<std::optional<ProxyEndpoint>> proxyFor(std::string_view scheme,
                                                      std::string_view host,
                                                      std::string_view port) const;
};

}  // namespace net
