// Host:port texts and IP literals, with the error texts users of such
// services expect.
#include "base/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include <fmt/format.h>

#include "base/text.h"

namespace tarnwick::base {
namespace {

Error AddrError(std::string_view addr, std::string_view why) {
  return Errorf("address {}: {}", addr, why);
}

// Parses dotted IPv4 into four bytes at `out`; the whole text must be used.
bool ParseV4(std::string_view s, std::uint8_t* out) {
  // Each octet is read as up to four digits, which keeps v small. A fourth digit then makes n
  // exceed 3 and fails, so "1234.0.0.0" is refused.
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (s.empty() || s[0] != '.') return false;
      s.remove_prefix(1);
    }
    std::size_t n = 0;
    unsigned v = 0;
    while (n < s.size() && n < 4 && s[n] >= '0' && s[n] <= '9') v = v * 10 + static_cast<unsigned>(s[n++] - '0');
    if (n == 0 || n > 3 || v > 255) return false;
    if (n > 1 && s[0] == '0') return false;  // leading zeros read as octal elsewhere: refuse
    out[i] = static_cast<std::uint8_t>(v);
    s.remove_prefix(n);
  }
  // Text after the fourth octet, as in "1.2.3.4.5", fails.
  return s.empty();
}

// Fills bytes group by group and notes the byte index where "::" stood, then moves the bytes after
// it to the end and zeroes the gap. For "1::2": bytes 0-1 hold 0x0001, ellipsis is 2, bytes 2-3
// hold 0x0002 and i is 4. The gap of 12 moves bytes 2-3 to 14-15 and zeroes bytes 2-13.
bool ParseV6(std::string_view s, std::array<std::uint8_t, 16>& ip) {
  int ellipsis = -1;  // byte index where "::" stands
  std::size_t i = 0;  // bytes filled
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    // "::" alone leaves the bytes as given, and ParseIP passes them zeroed.
    if (s.empty()) return true;
  }
  while (i < 16) {
    std::size_t n = 0;
    unsigned v = 0;
    while (n < s.size() && HexDigitValue(s[n]) >= 0) {
      v = v * 16 + static_cast<unsigned>(HexDigitValue(s[n]));
      if (++n > 4) return false;
    }
    if (n == 0) return false;
    // A group followed by '.' is read again from its start as dotted IPv4. Without "::" it must
    // begin at byte 12.
    if (n < s.size() && s[n] == '.') {
      // A trailing IPv4 part fills the last four bytes.
      if (ellipsis < 0 && i != 12) return false;
      if (i + 4 > 16) return false;
      if (!ParseV4(s, &ip[i])) return false;
      i += 4;
      s = {};
      break;
    }
    ip[i] = static_cast<std::uint8_t>(v >> 8);
    ip[i + 1] = static_cast<std::uint8_t>(v);
    i += 2;
    s.remove_prefix(n);
    if (s.empty()) break;
    // Each group must be followed by one ':' that does not end the text, so "1:" fails.
    if (s[0] != ':' || s.size() == 1) return false;
    s.remove_prefix(1);
    // A second colon marks "::". Only one is allowed, and "1::" ends the loop with the gap at the
    // end.
    if (s[0] == ':') {
      if (ellipsis >= 0) return false;
      ellipsis = static_cast<int>(i);
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  // Text left once 16 bytes are filled, as after a ninth group, fails.
  if (!s.empty()) return false;
  if (i < 16) {
    if (ellipsis < 0) return false;
    const std::size_t gap = 16 - i;
    // The copy runs from the top down, so overlapping moves never overwrite bytes not yet moved.
    for (std::size_t j = i; j-- > static_cast<std::size_t>(ellipsis);) ip[j + gap] = ip[j];
    for (std::size_t j = static_cast<std::size_t>(ellipsis); j < static_cast<std::size_t>(ellipsis) + gap; ++j)
      ip[j] = 0;
  } else if (ellipsis >= 0) {
    return false;  // "::" must stand for at least one group
  }
  return true;
}

}  // namespace

// The port is whatever follows the last colon, possibly empty. Empty input has no colon and fails
// before hostport[0] is read. For "[::1]:80", end is 4 and i is 5, so the host is "::1" and the
// port is "80".
Result<HostPort> SplitHostPort(std::string_view hostport) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  const std::size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return AddrError(hostport, kMissingPort);
  std::string_view host;
  std::size_t j = 0, k = 0;
  if (hostport[0] == '[') {
    const std::size_t end = hostport.find(']');
    if (end == std::string_view::npos) return AddrError(hostport, "missing ']' in address");
    if (end + 1 == hostport.size()) return AddrError(hostport, kMissingPort);
    // Text between ']' and the last colon is an error. A colon there, as in "[::1]::80", reports
    // too many colons; anything else, as in "[::1]x:80", reports a missing port.
    if (end + 1 != i) {
      return AddrError(hostport, hostport[end + 1] == ':' ? kTooManyColons : kMissingPort);
    }
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) return AddrError(hostport, kTooManyColons);
  }
  // An unbracketed host searches from 0, so any bracket fails. A bracketed one searches past its
  // opening '[' and past its ']'.
  if (hostport.find('[', j) != std::string_view::npos) return AddrError(hostport, "unexpected '[' in address");
  if (hostport.find(']', k) != std::string_view::npos) return AddrError(hostport, "unexpected ']' in address");
  return HostPort{std::string(host), std::string(hostport.substr(i + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // Bracketing any host with a colon lets SplitHostPort take the result apart again.
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// Checking after every digit keeps value at most 655359, so no length of text can overflow it.
// Empty text skips the loop and gives 0.
std::optional<std::uint16_t> ParsePort(std::string_view port) {
  constexpr unsigned kMaxPort = 65535;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > kMaxPort) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

IPAddr IPAddr::V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return IPAddr({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d});
}

// True for any address with the ::ffff:0:0/96 prefix, so a mapped address built by FromBytes
// counts too.
bool IPAddr::is_v4() const {
  for (int i = 0; i < 10; ++i) {
    if (bytes_[i] != 0) return false;
  }
  return bytes_[10] == 0xff && bytes_[11] == 0xff;
}

bool IPAddr::IsLoopback() const {
  // In mapped form only the first octet matters. Otherwise only ::1 qualifies.
  if (is_v4()) return bytes_[12] == 127;
  for (int i = 0; i < 15; ++i) {
    if (bytes_[i] != 0) return false;
  }
  return bytes_[15] == 1;
}

bool IPAddr::IsUnspecified() const {
  if (is_v4()) return bytes_[12] == 0 && bytes_[13] == 0 && bytes_[14] == 0 && bytes_[15] == 0;
  for (auto b : bytes_) {
    if (b != 0) return false;
  }
  return true;
}

// For 2001:db8:0:0:1:0:0:1 both zero runs have length 2, and the first wins, giving
// "2001:db8::1:0:0:1". Because best_len starts at 1, a lone zero group prints as "0", and all
// zeros print as "::".
std::string IPAddr::String() const {
  if (is_v4()) return fmt::format("{}.{}.{}.{}", bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
  unsigned groups[8];
  for (int g = 0; g < 8; ++g) groups[g] = static_cast<unsigned>(bytes_[2 * g] << 8 | bytes_[2 * g + 1]);
  // The longest run of two or more zero groups (the first of equal runs) is
  // written as "::".
  int best = -1, best_len = 1;
  for (int g = 0; g < 8;) {
    if (groups[g] != 0) {
      ++g;
      continue;
    }
    int end = g;
    while (end < 8 && groups[end] == 0) ++end;
    if (end - g > best_len) {
      best = g;
      best_len = end - g;
    }
    g = end;
  }
  std::string out;
  for (int g = 0; g < 8; ++g) {
    if (g == best) {
      out += "::";
      // The run is skipped. The next group gets no extra ':' because out already ends in one.
      g += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", groups[g]);
  }
  return out;
}

std::optional<IPAddr> ParseIP(std::string_view text) {
  std::array<std::uint8_t, 16> ip{};
  // Text without a colon is read as IPv4 into the last four bytes of the mapped form.
  if (text.find(':') == std::string_view::npos) {
    ip[10] = ip[11] = 0xff;
    if (!ParseV4(text, &ip[12])) return std::nullopt;
    return IPAddr::FromBytes(ip);
  }
  if (!ParseV6(text, ip)) return std::nullopt;
  return IPAddr::FromBytes(ip);
}

bool IsLoopbackHost(std::string_view host) {
  std::string h = ToLowerASCII(TrimSpace(host));
  // A leading '[' and a trailing ']' are removed independently, one of each at most.
  if (h.starts_with("[")) h.erase(0, 1);
  if (h.ends_with("]")) h.pop_back();
  if (h == "localhost" || h == "localhost.localdomain" || h.ends_with(".localhost")) return true;
  auto ip = ParseIP(h);
  return ip && ip->IsLoopback();
}

// The family's struct is copied out with memcpy rather than reached through a cast. For AF_INET6,
// sa must point at a full sockaddr_in6.
std::optional<IPAddr> IPFromSockaddr(const sockaddr* sa, std::uint16_t* port) {
  if (sa == nullptr) return std::nullopt;
  std::array<std::uint8_t, 16> bytes{};
  if (sa->sa_family == AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, sa, sizeof in);
    const auto* b = reinterpret_cast<const std::uint8_t*>(&in.sin_addr);
    // The port is turned from network byte order into host order.
    if (port) *port = ntohs(in.sin_port);
    return IPAddr::V4(b[0], b[1], b[2], b[3]);
  }
  if (sa->sa_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, sa, sizeof in6);
    std::memcpy(bytes.data(), &in6.sin6_addr, 16);
    if (port) *port = ntohs(in6.sin6_port);
    return IPAddr::FromBytes(bytes);
  }
  return std::nullopt;
}

}  // namespace tarnwick::base
