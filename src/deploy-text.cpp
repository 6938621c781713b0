/*
 * Parses host texts from deploy requests. parse_host_spec splits a controller text in place:
 * callers hand it a copy, as deployment_controller_host_of does. deployment_dns_server_entry_split
 * separates the server address from the domain in a "dns.server." search-domain entry, and
 * deployment_has_default_dns uses the same prefix to look for a "default" entry.
 */
#include "deploy-text.h"

#include <cstring>

#include "defs.h"
#include "ip.h"
#include "log.h"
#include "records.h"

bool parse_host_spec(char* text, char** scheme, char** host, int* port) {
    if (text == nullptr)
        return false;
    *scheme = nullptr;
    char* rest = text;
    if (char* colon = std::strchr(text, ':');
        colon != nullptr && std::strncmp(colon, "://", 3) == 0) {
        *colon = '\0';
        *scheme = text;
        rest = colon + 3;
    }
    bool bracket = rest[0] == '[';
    if (bracket)
        ++rest;
    if (rest[0] == '\0')
        return false;
    *host = rest;
    // Only the last segment of a path goes: the port of "host:port/a/b" then reaches into "a".
    if (char* slash = std::strrchr(rest, '/'))
        *slash = '\0';
    const char* port_text = nullptr;
    if (bracket) {
        char* close = std::strchr(rest, ']');
        if (close == nullptr)
            return false;
        *close = '\0';
        if (close[1] != '\0') {
            if (close[1] != ':')
                return false;
            port_text = close + 2;
        }
    } else if (std::strstr(rest, "::") == nullptr) {
        // An IPv6 address without brackets has no port; "::" marks one.
        if (char* colon = std::strchr(rest, ':')) {
            *colon = '\0';
            port_text = colon + 1;
        }
    }
    if (port_text == nullptr) {
        *port = -1;
        return true;
    }
    uint16_t value = 0;
    if (!ip_parse_port(port_text, &value))
        return false;
    *port = value;
    return true;
}

bool deployment_dns_server_entry_split(std::string_view rest, std::string& address,
                                       std::string& domain) {
    size_t end = std::string_view::npos;
    if (rest.find(':') != std::string_view::npos) {
        end = rest.find('.');
    } else {
        size_t pos = 0;
        for (int dots = 0; dots < 4 && pos != std::string_view::npos; ++dots) {
            pos = rest.find('.', pos);
            if (pos != std::string_view::npos)
                end = pos++;
        }
        if (pos == std::string_view::npos)
            end = std::string_view::npos;
    }
    if (end == std::string_view::npos) {
        address.assign(rest);
        domain.clear();
        return false;
    }
    address.assign(rest.substr(0, end));
    domain.assign(rest.substr(end + 1));
    return true;
}

std::optional<controller_host> deployment_controller_host_of(const std::string& text) {
    std::string copy = text;
    char* scheme = nullptr;
    char* host = nullptr;
    int port = -1;
    if (!parse_host_spec(copy.data(), &scheme, &host, &port)) {
        log_logf(LOG_LEVEL_WARN, "Failed to parse controller URL '%s'", text.c_str());
        return std::nullopt;
    }
    return controller_host{host, port};
}

bool deployment_has_default_dns(const deployment* dep) {
    for (const std::string& d : dep->dns_domains)
        if (d.starts_with(DNS_SERVER_PREFIX) && d.ends_with(".default"))
            return true;
    return false;
}
