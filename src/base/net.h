// Network texts: host:port splitting and joining, and IP address literals
// parsed into a small value type and printed back in canonical form (IPv4
// dotted decimal, IPv6 per RFC 5952, an IPv4-mapped IPv6 address as its
// dotted IPv4 address). Pure functions, safe on any input.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;

#include "base/result.h"

namespace tarnwick::base {

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port", "[v6]:port" or ":port" (the brackets are removed from
// the host). Fails with "address ADDR: missing port in address",
// "address ADDR: too many colons in address", "address ADDR: missing ']' in
// address", or "address ADDR: unexpected '[' in address" (or ']').
Result<HostPort> SplitHostPort(std::string_view hostport);

// "host:port", bracketing a host that holds a colon: "[::1]:9742".
std::string JoinHostPort(std::string_view host, std::string_view port);

// A TCP port as a listen address gives it: decimal digits from 0 to 65535,
// the empty text reading as 0 (any free port). Anything else gives nothing:
// a larger number would otherwise be cut to 16 bits and name another port.
std::optional<std::uint16_t> ParsePort(std::string_view port);

// An IP address, kept as 16 bytes; an IPv4 address is held in its
// IPv4-mapped form (::ffff:a.b.c.d).
class IPAddr {
 public:
  IPAddr() = default;
  static IPAddr FromBytes(const std::array<std::uint8_t, 16>& bytes) { return IPAddr(bytes); }
  static IPAddr V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);

  // Whether this is an IPv4 address (an IPv4-mapped IPv6 one included).
  bool is_v4() const;
  // 127.0.0.0/8 or ::1.
  bool IsLoopback() const;
  // 0.0.0.0 or ::.
  bool IsUnspecified() const;
  // Dotted decimal for IPv4, RFC 5952 text for IPv6.
  std::string String() const;
  // The 16 bytes; for IPv4 the last four are the address.
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

  friend bool operator==(const IPAddr&, const IPAddr&) = default;

 private:
  explicit IPAddr(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}
  std::array<std::uint8_t, 16> bytes_{};
};

// Parses an IPv4 literal (four decimal octets, no leading zeros) or an IPv6
// literal (with "::" and an optional trailing dotted IPv4 part; no zone, no
// brackets). Anything else gives nothing.
std::optional<IPAddr> ParseIP(std::string_view text);

// The address of an AF_INET or AF_INET6 socket address, and its port when
// `port` is given; nothing for any other family or a null address.
std::optional<IPAddr> IPFromSockaddr(const sockaddr* sa, std::uint16_t* port = nullptr);

// Whether `host` (white space around it, letter case and one pair of
// brackets ignored) names this host's loopback interface: "localhost",
// "localhost.localdomain", any name ending in ".localhost", or an IP literal
// in 127.0.0.0/8 or ::1 (IPv4-mapped forms included). The empty host (all
// interfaces) and the unspecified addresses are not loopback.
bool IsLoopbackHost(std::string_view host);

}  // namespace tarnwick::base
