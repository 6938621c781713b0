// Texts of routes, host names and gateway addresses as requests and gateways give them. Safe on
// any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// An address, "/" and a prefix length: the address an IPv4 or IPv6 literal that is neither
// loopback, link-local, multicast, broadcast nor in 0.0.0.0/8 (the unspecified addresses
// excepted), the prefix a decimal number within the family's width, every host bit zero.
[[nodiscard]] bool is_valid_route(const char* text);
// The same test of a route in binary form (address in network order).
[[nodiscard]] bool net_is_valid_route_address(int family, const uint8_t* addr, unsigned prefix);

// The canonical text of a valid route ("%s/%u" with the platform's address text); any other
// text is returned as it is (an empty text for null).
[[nodiscard]] std::string route_canon(const char* text);

// True when the route text covers the whole address family (a prefix length of 0).
[[nodiscard]] bool net_is_default_route(const char* text);

// Host-name form: dot-separated labels of ASCII letters, digits and "-" that neither begin nor
// end with "-", an optional final dot, and a letter in the last label unless the final dot is
// there; no longer than DNS carries (net_hostname_too_long).
[[nodiscard]] bool net_is_hostname(const char* text);

// The longest name (without its final dot) and label that DNS carries.
inline constexpr size_t HOSTNAME_MAX = 253;
inline constexpr size_t HOSTNAME_LABEL_MAX = 63;
// Why the text is too long for a host name ("name longer than 253 characters", "label longer
// than 63 characters"), or null when it is not.
[[nodiscard]] const char* net_hostname_too_long(std::string_view text);

// A gateway address: an IP literal, "[IPv6]" with an optional ":port", or an IPv4 literal or
// host name with an optional ":port". On true the text is cut down to the bare host and *port is
// set (443 when none is given); on false *port is untouched.
[[nodiscard]] bool get_host_and_port(std::string& text, uint16_t* port);
