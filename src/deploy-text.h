// Texts of hosts from deploy requests: controller texts ("[scheme://]host[:port][/path]") and the
// DNS-server entries of the search domains ("dns.server.<address>.<domain>").
#pragma once

#include <optional>
#include <string>
#include <string_view>

inline constexpr std::string_view DNS_SERVER_PREFIX = "dns.server.";

struct deployment;

// True when some search-domain entry of the deployment names the default DNS server
// ("dns.server.<address>.default").
[[nodiscard]] bool deployment_has_default_dns(const deployment* dep);

// Splits a controller text in place (it writes terminators into it). On true *scheme is the
// scheme or null, *host points at the host inside the text (the brackets of an IPv6 address
// removed) and *port is the port, or -1 when the text has none. The text is cut at its last '/'.
[[nodiscard]] bool parse_host_spec(char* text, char** scheme, char** host, int* port);

struct controller_host {
    std::string host;
    int port = -1;
};

// The host and port of a controller text; nothing (and a warning) when the text does not parse.
[[nodiscard]] std::optional<controller_host> deployment_controller_host_of(const std::string& text);

// Splits what follows "dns.server." into the server's address and the domain: an IPv6 address
// (the text holds a ':') ends at the first '.', an IPv4 address at the fourth. Without that '.'
// the whole text is the address, the domain is empty and the result is false.
bool deployment_dns_server_entry_split(std::string_view rest, std::string& address,
                                       std::string& domain);
