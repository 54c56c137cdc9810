/*
 * Decides whether a request goes through a proxy and where. fromEnvironment reads the three
 * settings. proxyFor picks the setting for the scheme, asks useProxy whether NO_PROXY or the
 * loopback rule sends the request direct, and only then parses the setting into an endpoint.
 * useProxy matches each NO_PROXY entry as a wildcard, a CIDR prefix, an IP address or a domain
 * suffix, each with an optional port.
 */
#include "net/proxy.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

#include "net/detail/stream.h"

namespace net {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char keeps bytes above 127 valid input for tolower.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string envAny(const char* upper, const char* lowerName) {
  for (const char* name : {upper, lowerName}) {
    const char* v = std::getenv(name);
    // An empty variable counts as unset, so an empty upper-case one falls through to the
    // lower-case name.
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

std::optional<boost::asio::ip::address> parseIP(std::string_view s) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(std::string(s), ec);
  if (ec) return std::nullopt;
  return a;
}

// Bytes of an address, IPv4 as IPv4-mapped IPv6 so both compare in one form.
std::array<unsigned char, 16> bytesOf(const boost::asio::ip::address& a) {
  // Mapping IPv4 into ::ffff:a.b.c.d lets inCIDR compare both families bit by bit over 16 bytes.
  if (a.is_v4())
    return boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, a.to_v4()).to_bytes();
  return a.to_v6().to_bytes();
}

bool inCIDR(const boost::asio::ip::address& ip, std::string_view cidr) {
  size_t slash = cidr.find('/');
  auto net = parseIP(cidr.substr(0, slash));
  if (!net) return false;
  int bits = 0;
  // The prefix length must be all digits and at most 128; anything else makes the entry match
  // nothing.
  for (char c : cidr.substr(slash + 1)) {
    if (c < '0' || c > '9') return false;
    bits = bits * 10 + (c - '0');
    if (bits > 128) return false;
  }
  // An IPv4 entry never matches an IPv6 address, and the reverse.
  if (net->is_v4() != ip.is_v4()) return false;
  if (net->is_v4()) {
    if (bits > 32) return false;
    bits += 96;
  }
  auto a = bytesOf(ip), b = bytesOf(*net);
  for (int i = 0; i < bits; ++i) {
    // Bits are taken from the most significant end: i = 9 is byte 1, bit 6.
    int byte = i / 8, bit = 7 - i % 8;
    if (((a[byte] >> bit) & 1) != ((b[byte] >> bit) & 1)) return false;
  }
  return true;
}

// Whether NO_PROXY (and the loopback rule) lets a request to host:port use the proxy.
bool useProxy(std::string_view noProxy, std::string host, std::string_view port) {
  host = lower(host);
  if (host.empty()) return true;
  if (host == "localhost") return false;
  auto ip = parseIP(host);
  if (ip && ip->is_loopback()) return false;
  size_t start = 0;
  // The <= lets the entry after the last comma be read; start then becomes size + 1 and ends the
  // loop.
  while (start <= noProxy.size()) {
    size_t comma = noProxy.find(',', start);
    if (comma == std::string_view::npos) comma = noProxy.size();
    std::string entry = lower(trim(noProxy.substr(start, comma - start)));
    start = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return false;
    // CIDR entries only ever match hosts given as IP literals.
    if (entry.find('/') != std::string::npos) {
      if (ip && inCIDR(*ip, entry)) return false;
      continue;
    }
    // Split an optional ":port" off (IPv6 entries carry brackets when they have a port).
    std::string ehost = entry, eport;
    if (!entry.empty() && entry.front() == '[') {
      size_t close = entry.find(']');
      if (close == std::string::npos) continue;
      ehost = entry.substr(1, close - 1);
      if (close + 1 < entry.size() && entry[close + 1] == ':') eport = entry.substr(close + 2);
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
      size_t colon = entry.find(':');
      ehost = entry.substr(0, colon);
      eport = entry.substr(colon + 1);
    }
    if (ehost.empty()) continue;
    if (auto eip = parseIP(ehost)) {
      // An IP entry matches only the same address literal, never a host name that resolves to it.
      if (ip && *ip == *eip && (eport.empty() || eport == port)) return false;
      continue;
    }
    // "*.example.com" is handled as ".example.com".
    if (ehost.starts_with("*.")) ehost.erase(0, 1);
    bool matchHost = ehost.front() != '.';
    if (matchHost) ehost.insert(ehost.begin(), '.');
    // Entry "example.com" becomes ".example.com": it matches "api.example.com" by suffix and
    // "example.com" itself, but not "badexample.com". The port compares as a string with the
    // request's port.
    bool hit = host.ends_with(ehost) || (matchHost && host == std::string_view(ehost).substr(1));
    if (hit && (eport.empty() || eport == port)) return false;
  }
  return true;
}

util::Result<ProxyEndpoint> parseProxy(const std::string& setting) {
  std::string text = setting;
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed || parsed->scheme().empty() || parsed->encoded_host().empty()) {
    // "host:port" without a scheme means an http proxy.
    text = "http://" + setting;
    parsed = boost::urls::parse_uri(text);
  }
  if (!parsed || parsed->encoded_host().empty()) {
    // The setting itself may hold a password and is left out.
    return util::fail("invalid proxy address");
  }
  std::string scheme = lower(parsed->scheme());
  // Only plain http proxies are accepted; any other scheme in the setting is an error.
  if (scheme != "http") return util::failf("proxy scheme \"{}\" not supported", scheme);
  ProxyEndpoint ep;
  ep.host = parsed->host_address();
  ep.port = parsed->has_port() ? std::string(parsed->port()) : "80";
  if (parsed->has_userinfo()) {
    ep.authorization = "Basic " + detail::base64(std::string(parsed->user()) + ":" +
                                                 std::string(parsed->password()));
  }
  return ep;
}

}  // namespace

ProxyConfig ProxyConfig::fromEnvironment() {
  return ProxyConfig{envAny("HTTP_PROXY", "http_proxy"), envAny("HTTPS_PROXY", "https_proxy"),
                     envAny("NO_PROXY", "no_proxy")};
}

util::Result<std::optional<ProxyEndpoint>> ProxyConfig::proxyFor(std::string_view scheme,
                                                                 std::string_view host,
                                                                 std::string_view port) const {
  std::string s = lower(scheme);
  const std::string* setting = nullptr;
  // ws and wss share the proxies of http and https; any other scheme goes direct.
  if (s == "https" || s == "wss") {
    setting = &httpsProxy;
  } else if (s == "http" || s == "ws") {
    setting = &httpProxy;
  }
  if (setting == nullptr || setting->empty()) return std::optional<ProxyEndpoint>{};
  // NO_PROXY is checked before parsing, so a bad setting only fails requests that would have used
  // it.
  if (!useProxy(noProxy, std::string(host), port)) return std::optional<ProxyEndpoint>{};
  auto ep = parseProxy(*setting);
  if (!ep) return std::unexpected(ep.error());
  return std::optional<ProxyEndpoint>(std::move(*ep));
}

}  // namespace net
