// The "deploy" request: the first checks of its parameters and the building of a complete
// deployment from them (firewall rules, certificates and key, DNS servers and domains,
// controllers, sites, express-connector members, route table and DNS filter). Sites and gateways
// are read in deploy-site.cpp.
#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>
#include <routing.h>

#include "control-send.h"
#include "defs.h"
#include "deploy.h"
#include "dns-rewrite.h"
#include "firewall.h"
#include "host-dns.h"
#include "host-text.h"
#include "ip.h"
#include "json-stream.h"
#include "json-value.h"
#include "log.h"
#include "loop-tls.h"
#include "native.h"
#include "ossl.h"
#include "site.h"
#include "util.h"

namespace {

struct rule_deleter {
    void operator()(firewall_rule* r) const noexcept { firewall_rule_free(r); }
};
using rule_ptr = std::unique_ptr<firewall_rule, rule_deleter>;

// Decoded certificate and bundle bytes: the bundle holds the private key, so the bytes are wiped
// before they are released.
class secret_bytes {
public:
    secret_bytes() = default;
    secret_bytes(const secret_bytes&) = delete;
    secret_bytes& operator=(const secret_bytes&) = delete;
    ~secret_bytes() {
        if (!data_.empty())
            OPENSSL_cleanse(data_.data(), data_.size());
    }
    std::vector<unsigned char>& get() { return data_; }

private:
    std::vector<unsigned char> data_;
};

bool is_base64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=';
}

bool base64_form(const char* text) {
    size_t n = 0;
    for (const char* p = text; *p != '\0'; ++p, ++n)
        if (!is_base64_char(*p))
            return false;
    return n % 4 == 0;
}

// Base64 without line breaks, "=" only as the padding of the last group. The library's block
// decoder does the decoding; it takes "=" for a zero digit anywhere, so where the padding may
// stand is checked here and its bytes are taken off the result.
bool base64_decode(const char* text, std::vector<unsigned char>& out) {
    size_t n = std::strlen(text);
    if (n == 0 || n % 4 != 0 || n > INT_MAX)
        return false;
    size_t pad = text[n - 1] == '=' ? (text[n - 2] == '=' ? 2 : 1) : 0;
    if (std::memchr(text, '=', n - pad) != nullptr)
        return false;
    out.resize(n / 4 * 3);
    int got = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text),
                              static_cast<int>(n));
    if (got < 0 || static_cast<size_t>(got) != out.size()) {
        OPENSSL_cleanse(out.data(), out.size());
        out.clear();
        return false;
    }
    out.resize(out.size() - pad);
    return true;
}

// Bundles made by older tools use algorithms (RC2, 3DES) that only the legacy provider offers.
// They are opened in a library context of their own, with the default and legacy providers
// loaded into it once: loading the legacy provider into the process's context for each bundle
// would change what other threads fetch meanwhile. In FIPS mode the process's context (its
// FIPS provider) opens them, so that such bundles do not open there.
struct bundle_context_state {
    OSSL_LIB_CTX* ctx = nullptr;
    OSSL_PROVIDER* default_provider = nullptr;
    OSSL_PROVIDER* legacy_provider = nullptr;
};
bundle_context_state bundle_context_of_process;

// The providers go first: a provider still held is not torn down with its context, and the
// legacy provider's own child context would be left behind.
void free_bundle_context() {
    bundle_context_state& b = bundle_context_of_process;
    if (b.legacy_provider != nullptr)
        OSSL_PROVIDER_unload(b.legacy_provider);
    if (b.default_provider != nullptr)
        OSSL_PROVIDER_unload(b.default_provider);
    OSSL_LIB_CTX_free(b.ctx);
    b = bundle_context_state{};
}

OSSL_LIB_CTX* bundle_context() {
    static std::once_flag once;
    std::call_once(once, [] {
        bundle_context_state& b = bundle_context_of_process;
        b.ctx = OSSL_LIB_CTX_new();
        if (b.ctx != nullptr)
            b.default_provider = OSSL_PROVIDER_load(b.ctx, "default");
        if (b.default_provider != nullptr) {
            b.legacy_provider = OSSL_PROVIDER_load(b.ctx, "legacy");
            if (b.legacy_provider == nullptr)
                log_logf(LOG_LEVEL_WARN, "Failed to load the legacy crypto provider");
        }
        ERR_clear_error();
        if (b.default_provider == nullptr) {
            free_bundle_context();
            return;
        }
        // Keys and certificates made in it are gone by the library's own clean-up.
        OPENSSL_atexit(free_bundle_context);
    });
    return bundle_context_of_process.ctx;
}

// Makes the bundle context this thread's default while a bundle is opened; the functions that
// open it take no context of their own.
class bundle_context_scope {
public:
    bundle_context_scope() {
        OSSL_LIB_CTX* ctx = loop_fips_enabled() ? nullptr : bundle_context();
        if (ctx != nullptr) {
            previous_ = OSSL_LIB_CTX_set0_default(ctx);
            active_ = true;
        }
    }
    ~bundle_context_scope() {
        if (active_)
            OSSL_LIB_CTX_set0_default(previous_);
    }
    bundle_context_scope(const bundle_context_scope&) = delete;
    bundle_context_scope& operator=(const bundle_context_scope&) = delete;

private:
    OSSL_LIB_CTX* previous_ = nullptr;
    bool active_ = false;
};

// Every element a non-empty string; an absent member counts as an empty list.
bool string_list(const cJSON* item) {
    if (item == nullptr)
        return true;
    if (!cJSON_IsArray(item))
        return false;
    const cJSON* e = nullptr;
    cJSON_ArrayForEach(e, item) {
        const char* text = json_text(e);
        if (text == nullptr || text[0] == '\0')
            return false;
    }
    return true;
}

// --- Firewall rules ------------------------------------------------------------------------

// The text of an element for a refusal: other JSON types show as an empty text.
const char* text_or_empty(const cJSON* item) {
    const char* text = json_text(item);
    return text != nullptr ? text : "";
}

bool parse_fw_host(const cJSON* item, firewall_host* out, deploy_refusal& why) {
    const char* text = cJSON_IsString(item) ? item->valuestring : nullptr;
    if (text != nullptr && is_hostname(text)) {
        log_logf(LOG_LEVEL_WARN, "Hostnames in FW rules are currently not supported.");
        why = deployment_refusal(ERROR_CODE_REQUEST, "Illegal host value in FW rule: '%s'", text);
        return false;
    }
    if (text != nullptr && is_ip_literal(text)) {
        out->address = text;
        out->prefix = std::strchr(text, ':') != nullptr ? 128 : 32;
        return true;
    }
    if (text != nullptr && is_valid_route(text)) {
        const char* slash = std::strchr(text, '/');
        uint32_t prefix = 0;
        (void)parse_decimal(slash + 1, 128, &prefix); // checked by the route test above
        out->address.assign(text, slash);
        out->prefix = static_cast<uint8_t>(prefix);
        return true;
    }
    why = deployment_refusal(ERROR_CODE_REQUEST, "Illegal host value in FW rule: '%s'",
                             text_or_empty(item));
    return false;
}

bool parse_fw_port(const char* text, uint8_t protocol, port_range* out) {
    std::string_view t(text);
    size_t dash = t.find('-');
    uint32_t low = 0, high = 0;
    if (!parse_decimal(t.substr(0, dash), 65535, &low))
        return false;
    high = low;
    if (dash != std::string_view::npos && !parse_decimal(t.substr(dash + 1), 65535, &high))
        return false;
    if (high < low)
        return false;
    bool icmp = protocol == FW_PROTO_ICMP || protocol == FW_PROTO_ICMPV6;
    if (icmp && high > 255)
        return false;
    if (!icmp && low == 0)
        return false;
    out->low = static_cast<uint16_t>(low);
    out->high = static_cast<uint16_t>(high);
    return true;
}

firewall_rule* parse_fw_rule(const cJSON* obj, deploy_refusal& why) {
    rule_ptr rule(record_new<firewall_rule>());
    const cJSON* action = json_member(obj, "action");
    const char* proto = json_string_member(obj, "protocol");
    const cJSON* direction = json_member(obj, "direction");
    const cJSON* hosts = json_member(obj, "hosts");
    const cJSON* ports = json_member(obj, "ports");

    if (!cJSON_IsString(action)) {
        why = deployment_refusal(ERROR_CODE_REQUEST, "Missing action field in FW rule");
        return nullptr;
    }
    if (std::strcmp(action->valuestring, "allow") == 0) {
        rule->action = FW_ACTION_ALLOW;
    } else if (std::strcmp(action->valuestring, "block") == 0) {
        rule->action = FW_ACTION_BLOCK;
    } else {
        why = deployment_refusal(ERROR_CODE_REQUEST, "Unknown action in FW rule: '%s'",
                                 action->valuestring);
        return nullptr;
    }

    // A protocol that is missing or no text means every protocol.
    if (proto == nullptr || std::strcmp(proto, "any") == 0) {
        rule->protocol = FW_PROTO_ANY;
    } else if (std::strcmp(proto, "tcp") == 0) {
        rule->protocol = FW_PROTO_TCP;
    } else if (std::strcmp(proto, "udp") == 0) {
        rule->protocol = FW_PROTO_UDP;
    } else if (std::strcmp(proto, "icmp") == 0) {
        rule->protocol = FW_PROTO_ICMP;
        rule->flag = 1;
    } else if (std::strcmp(proto, "icmpv6") == 0) {
        rule->protocol = FW_PROTO_ICMPV6;
        rule->flag = 1;
    } else {
        why = deployment_refusal(ERROR_CODE_REQUEST, "Unknown protocol in FW rule: '%s'", proto);
        return nullptr;
    }

    if (!cJSON_IsString(direction)) {
        why = deployment_refusal(ERROR_CODE_REQUEST, "Missing direction field in FW rule");
        return nullptr;
    }
    if (std::strcmp(direction->valuestring, "out") == 0) {
        rule->direction = FW_DIR_OUT;
    } else if (std::strcmp(direction->valuestring, "in") == 0) {
        rule->direction = FW_DIR_IN;
    } else {
        why = deployment_refusal(ERROR_CODE_REQUEST, "Unknown direction in FW rule: '%s'",
                                 direction->valuestring);
        return nullptr;
    }

    if (!cJSON_IsArray(hosts) || cJSON_GetArraySize(hosts) == 0) {
        why = deployment_refusal(ERROR_CODE_REQUEST, "Missing/empty hosts field in FW rule");
        return nullptr;
    }
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, hosts) {
        firewall_host host{};
        if (!parse_fw_host(item, &host, why))
            return nullptr;
        rule->hosts.push_back(std::move(host));
    }

    // "ports" of another JSON type is refused: read as an empty list it would mean every port.
    if (ports != nullptr && !cJSON_IsArray(ports)) {
        why = deployment_refusal(ERROR_CODE_REQUEST, "Illegal port value in FW rule: '%s'",
                                 text_or_empty(ports));
        return nullptr;
    }
    if (rule->protocol == FW_PROTO_ANY && cJSON_GetArraySize(ports) > 0) {
        why = deployment_refusal(ERROR_CODE_REQUEST,
                                 "Ports can not be used together with 'any' protocol");
        return nullptr;
    }
    cJSON_ArrayForEach(item, ports) {
        port_range range{};
        if (!cJSON_IsString(item) || !parse_fw_port(item->valuestring, rule->protocol, &range)) {
            why = deployment_refusal(ERROR_CODE_REQUEST, "Illegal port value in FW rule: '%s'",
                                     text_or_empty(item));
            return nullptr;
        }
        rule->ports.push_back(range);
    }
    return rule.release();
}

// One host per rule, then the priority order.
void split_and_sort_rules(std::vector<firewall_rule*>& rules) {
    std::vector<firewall_rule*> split;
    split.reserve(rules.size());
    for (firewall_rule*& rule : rules) {
        if (rule->hosts.size() == 1) {
            split.push_back(rule);
            rule = nullptr;
            continue;
        }
        for (const firewall_host& host : rule->hosts) {
            firewall_rule* one = record_new<firewall_rule>();
            one->action = rule->action;
            one->protocol = rule->protocol;
            one->direction = rule->direction;
            one->flag = rule->flag;
            one->hosts.push_back(host);
            one->ports = rule->ports;
            split.push_back(one);
        }
        firewall_rule_free(rule);
        rule = nullptr;
    }
    std::stable_sort(split.begin(), split.end(),
                     [](const firewall_rule* a, const firewall_rule* b) {
                         return firewall_rule_prio_cmp(a, b) < 0;
                     });
    rules = std::move(split);
}

bool parse_fw_rules(deployment* dep, const cJSON* rules, deploy_refusal& why) {
    if (rules == nullptr)
        return true;
    if (!cJSON_IsArray(rules)) {
        why = deployment_refusal(ERROR_CODE_REQUEST, "Illegal value for 'ringfence-rules'");
        return false;
    }
    const cJSON* item = nullptr;
    uint64_t lines = 0;
    cJSON_ArrayForEach(item, rules) {
        firewall_rule* rule = parse_fw_rule(item, why);
        if (rule == nullptr)
            return false;
        dep->fw_rules.push_back(rule);
        // Checked before the rules are split per host, which would copy every port list.
        lines += firewall_rule_line_count(rule);
        if (lines > FW_MAX_RULE_LINES) {
            why = deployment_refusal(ERROR_CODE_REQUEST, "FW rules expand to more than %llu lines",
                                     static_cast<unsigned long long>(FW_MAX_RULE_LINES));
            return false;
        }
    }
    split_and_sort_rules(dep->fw_rules);
    return true;
}

// --- Certificates ----------------------------------------------------------------------------

bool decode_ca_cert(deployment* dep, const char* text, deploy_refusal& why) {
    secret_bytes der;
    ERR_clear_error();
    X509* cert = nullptr;
    if (base64_decode(text, der.get())) {
        const unsigned char* p = der.get().data();
        cert = d2i_X509(nullptr, &p, static_cast<long>(der.get().size()));
    }
    if (cert == nullptr) {
        ERR_clear_error();
        why = deployment_refusal(ERROR_CODE_SERVER_CERT, "Failed to decode CA certificate");
        return false;
    }
    dep->ca_cert = cert;
    return true;
}

bool decode_client_p12(deployment* dep, const char* text, deploy_refusal& why) {
    bundle_context_scope bundle_context_in_use;
    secret_bytes der;
    pkcs12_ptr p12;
    ERR_clear_error();
    if (base64_decode(text, der.get())) {
        const unsigned char* p = der.get().data();
        p12.reset(d2i_PKCS12(nullptr, &p, static_cast<long>(der.get().size())));
    }
    if (!p12) {
        ERR_clear_error();
        why = deployment_refusal(ERROR_CODE_CLIENT_CERT, "Failed to decode PKCS12");
        return false;
    }
    EVP_PKEY* key_raw = nullptr;
    X509* cert_raw = nullptr;
    STACK_OF(X509)* extra_raw = nullptr;
    ERR_clear_error();
    int ok = PKCS12_parse(p12.get(), "", &key_raw, &cert_raw, &extra_raw);
    pkey_ptr key(key_raw);
    x509_ptr cert(cert_raw);
    x509_stack_ptr extra(extra_raw);
    if (ok != 1) {
        ERR_clear_error();
        why = deployment_refusal(ERROR_CODE_CLIENT_CERT, "Failed to decrypt PKCS12");
        return false;
    }
    if (!key) {
        why = deployment_refusal(ERROR_CODE_CLIENT_CERT, "No client key found in PKCS12");
        return false;
    }
    if (!cert) {
        why = deployment_refusal(ERROR_CODE_CLIENT_CERT, "No client certificate found in PKCS12");
        return false;
    }
    // Only the signature: dates, extensions and chains are the gateway's business.
    ERR_clear_error();
    EVP_PKEY* ca_key = X509_get0_pubkey(dep->ca_cert);
    if (ca_key == nullptr || X509_verify(cert.get(), ca_key) != 1) {
        unsigned long err = ERR_peek_error();
        char text_buf[256] = "unknown";
        if (err != 0)
            ERR_error_string_n(err, text_buf, sizeof text_buf);
        const char* reason = err != 0 ? ERR_reason_error_string(err) : nullptr;
        log_logf(LOG_LEVEL_WARN, "Certificate validation failure - %s (%lx)", text_buf, err);
        why = deployment_refusal(ERROR_CODE_CLIENT_CERT, "Certificate validation failure - %s",
                                 reason != nullptr ? reason : "unknown");
        ERR_clear_error();
        return false;
    }
    dep->client_key = key.release();
    dep->client_cert = cert.release();
    return true;
}

// --- DNS servers and domains, controllers --------------------------------------------------------

// Duplicates are found through a set beside the list: a linear search per entry made long
// lists cost quadratic time.
bool add_dns_servers(deployment* dep, const cJSON* servers, deploy_refusal& why) {
    std::unordered_set<std::string> seen(dep->dns_servers.begin(), dep->dns_servers.end());
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, servers) {
        const char* text = item->valuestring;
        std::string server = strip_brackets(text);
        if (!is_ip_literal(server.c_str())) {
            why = deployment_refusal(ERROR_CODE_REQUEST, "Illegal IP address '%s' in DNS servers",
                                     server.c_str());
            return false;
        }
        if (server.find(':') != std::string::npos && !os_has_ipv6()) {
            log_logf(LOG_LEVEL_INFO, "Skipping DNS server %s (OS has IPv6 disabled)",
                     server.c_str());
            continue;
        }
        if (seen.insert(server).second)
            dep->dns_servers.push_back(std::move(server));
    }
    return true;
}

// "dns.server.<address>.<domain>" names the server of one domain ("default": of every other
// one). The domain must be a host name, because the entry reaches a helper script as an argument
// and the DNS filter as a name to match.
bool dns_server_entry_valid(std::string_view entry) {
    std::string address, domain;
    if (!dns_server_entry_split(entry.substr(DNS_SERVER_PREFIX.size()), address, domain))
        return false;
    unsigned char buf[16];
    bool v6 = address.find(':') != std::string::npos;
    if (inet_pton(v6 ? AF_INET6 : AF_INET, address.c_str(), buf) != 1)
        return false;
    return is_hostname(domain.c_str());
}

bool add_dns_domains(deployment* dep, const cJSON* domains, deploy_refusal& why) {
    std::unordered_set<std::string> seen(dep->dns_domains.begin(), dep->dns_domains.end());
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, domains) {
        std::string_view text(item->valuestring);
        bool server_entry = text.starts_with(DNS_SERVER_PREFIX);
        // Said apart from other faults: set_dns would refuse such a name at every attempt.
        std::string address, domain;
        const char* too_long =
            !server_entry ? hostname_too_long(text)
            : dns_server_entry_split(text.substr(DNS_SERVER_PREFIX.size()), address, domain)
                ? hostname_too_long(domain)
                : nullptr;
        if (too_long != nullptr) {
            why = deployment_refusal(ERROR_CODE_REQUEST, "Illegal DNS domain: %s: '%s'", too_long,
                                     item->valuestring);
            return false;
        }
        bool valid = server_entry ? dns_server_entry_valid(text) : is_hostname(item->valuestring);
        if (!valid) {
            why = deployment_refusal(ERROR_CODE_REQUEST, "Illegal DNS domain");
            return false;
        }
        if (server_entry && text.find(':') != std::string_view::npos && !os_has_ipv6()) {
            log_logf(LOG_LEVEL_INFO, "Skipping special DNS domain '%s' - OS has no IPv6 support",
                     item->valuestring);
            continue;
        }
        if (seen.emplace(text).second)
            dep->dns_domains.emplace_back(text);
    }
    return true;
}

// [scheme "://"] host [":" port] [path], the host possibly an IPv6 address in brackets.
bool controller_text_valid(const char* text) {
    std::string copy = text;
    char* scheme = nullptr;
    char* host = nullptr;
    int port = -1;
    // Without a host there is nothing to reach or to keep outside the tunnel.
    return parse_host_spec(copy.data(), &scheme, &host, &port) && host[0] != '\0';
}

bool add_controllers(deployment* dep, const cJSON* controllers, deploy_refusal& why) {
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, controllers) {
        if (!controller_text_valid(item->valuestring)) {
            why =
                deployment_refusal(ERROR_CODE_REQUEST, "Illegal host+port '%s'", item->valuestring);
            return false;
        }
        dep->controllers.emplace_back(item->valuestring);
    }
    return true;
}

// --- Sites -----------------------------------------------------------------------------------

void add_site(deployment* dep, site* s) {
    s->deployment = dep;
    dep->sites.push_back(s);
    dep->sites_by_id[s->routing_id] = s;
}

// An express connector reaches each gateway of a site through a member site of its own; the
// parent keeps the routes and none of the gateways. A member is what building the same site
// object again would give, so it is copied from the parent rather than read again: reading the
// whole object once per gateway made large sites cost quadratic time on the event loop.
void add_express_members(deployment* dep, site* parent) {
    for (size_t i = 0; i < parent->gateways.size(); ++i) {
        site* m = site_member_of(parent, i);
        if (parent->master_gw_id.empty())
            parent->master_gw_id = m->gateways.front()->id;
        add_site(dep, m);
    }
    for (gateway* gw : parent->gateways)
        gateway_free(gw);
    parent->gateways.clear();
}

bool add_sites(deployment* dep, const cJSON* sites, deploy_refusal& why) {
    bool express = (dep->conn->loop->flags & LOOP_FLAG_EXPRESS_CONNECTOR) != 0;
    const cJSON* obj = nullptr;
    cJSON_ArrayForEach(obj, sites) {
        site* s = deployment_read_site(obj, why);
        if (s == nullptr)
            return false;
        add_site(dep, s);
        if (express && s->gateways.size() >= 2)
            add_express_members(dep, s);
    }
    return true;
}

// --- DNS filter ----------------------------------------------------------------------------------

std::string join(const std::vector<std::string>& list) {
    std::string out;
    for (const std::string& s : list) {
        if (!out.empty())
            out += ',';
        out += s;
    }
    return out;
}

void make_dns_filter(deployment* dep) {
    struct loop* lp = dep->loop;
    std::string host_servers;
    if (deployment_has_default_dns(dep))
        host_servers = join(lp->api->get_dns_servers(lp->ifname));
    dep->dns_rewrite = dns_rewrite_create(join(dep->dns_servers).c_str(),
                                          join(dep->dns_domains).c_str(), host_servers.c_str());
}

} // namespace

void deployment_deleter::operator()(deployment* dep) const noexcept {
    deployment_free(dep);
}
void site_deleter::operator()(site* s) const noexcept {
    site_free(s);
}
void gateway_deleter::operator()(gateway* gw) const noexcept {
    gateway_free(gw);
}

deploy_refusal deployment_refusal(int code, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = vformat(format, args);
    va_end(args);
    return deploy_refusal{code, utf8_clip(text, 255)};
}

bool deployment_check_params(const cJSON* params, deployment_request* req, deploy_refusal& why) {
    *req = deployment_request{};
    const char* dep_id = json_nonempty_member(params, "id");
    if (dep_id == nullptr) {
        why = deployment_refusal(ERROR_CODE_REQUEST, "Missing 'id' in request");
        return false;
    }
    const char* cacert = json_nonempty_member(params, "cacert");
    if (cacert == nullptr) {
        why = deployment_refusal(ERROR_CODE_REQUEST, "Missing 'cacert' in request");
        return false;
    }
    if (!base64_form(cacert)) {
        why = deployment_refusal(ERROR_CODE_REQUEST, "Illegal base64-encoding of 'cacert'");
        return false;
    }
    const char* clientp12 = json_nonempty_member(params, "clientp12");
    if (clientp12 == nullptr) {
        why = deployment_refusal(ERROR_CODE_REQUEST, "Missing 'clientp12' in request");
        return false;
    }
    if (!base64_form(clientp12)) {
        why = deployment_refusal(ERROR_CODE_REQUEST, "Illegal base64-encoding of 'clientp12'");
        return false;
    }
    // An object has members, not elements: only an array is a list of sites.
    const cJSON* sites = json_member(params, "sites");
    if (!cJSON_IsArray(sites) || cJSON_GetArraySize(sites) == 0) {
        why = deployment_refusal(ERROR_CODE_REQUEST, "Missing 'sites' in request");
        return false;
    }
    static constexpr const char* lists[] = {"dns-servers", "dns-search-domains", "controllers"};
    for (const char* name : lists) {
        if (!string_list(json_member(params, name))) {
            why = deployment_refusal(ERROR_CODE_REQUEST, "Illegal value for '%s'", name);
            return false;
        }
    }
    // The host's DNS settings take at most 65535 servers and as many domains.
    for (const char* name : {"dns-servers", "dns-search-domains"}) {
        if (cJSON_GetArraySize(json_member(params, name)) > DNS_LIST_MAX) {
            why = deployment_refusal(ERROR_CODE_REQUEST, "Too many entries in '%s'", name);
            return false;
        }
    }
    req->id = dep_id;
    req->cacert = cacert;
    req->clientp12 = clientp12;
    req->sites = sites;
    req->dns_servers = json_member(params, "dns-servers");
    req->dns_domains = json_member(params, "dns-search-domains");
    req->controllers = json_member(params, "controllers");
    req->fw_rules = json_member(params, "ringfence-rules");
    req->verify_firewall = cJSON_IsTrue(json_member(params, "verify-firewall"));
    req->verify_routes = cJSON_IsTrue(json_member(params, "verify-routes"));
    req->block_local_dns = cJSON_IsTrue(json_member(params, "block-local-dns"));
    return true;
}

bool deployment_check_request(control_conn* conn, const cJSON* params, const char* id,
                              deployment_request* req) {
    deploy_refusal why{};
    if (deployment_check_params(params, req, why))
        return true;
    control_refuse(conn, why.code, why.message.c_str(), id);
    return false;
}

deployment* deployment_build(control_conn* conn, const deployment_request& req,
                             deploy_refusal& why) {
    deployment_ptr dep(record_new<deployment>());
    dep->id = req.id;
    dep->verify_firewall = req.verify_firewall ? 1 : 0;
    dep->verify_routes = req.verify_routes ? 1 : 0;
    dep->block_local_dns = req.block_local_dns ? 1 : 0;
    dep->conn = conn;
    dep->route_table = routing_table_create();

    if (!parse_fw_rules(dep.get(), req.fw_rules, why))
        return nullptr;
    if (dep->fw_rules.empty())
        dep->verify_firewall = 0;
    if (dep->block_local_dns) {
        log_logf(LOG_LEVEL_INFO,
                 "Blocking of local DNS is not relevant for Linux/macOS, ignoring this setting");
        dep->block_local_dns = 0;
    }
    if (!decode_ca_cert(dep.get(), req.cacert, why) ||
        !decode_client_p12(dep.get(), req.clientp12, why) ||
        !add_dns_servers(dep.get(), req.dns_servers, why) ||
        !add_dns_domains(dep.get(), req.dns_domains, why) ||
        !add_controllers(dep.get(), req.controllers, why) || !add_sites(dep.get(), req.sites, why))
        return nullptr;
    dep->loop = conn->loop;
    make_dns_filter(dep.get());
    return dep.release();
}

deployment* deployment_create(control_conn* conn, const deployment_request& req, const char* id) {
    deploy_refusal why{};
    deployment* dep = deployment_build(conn, req, why);
    if (dep == nullptr)
        control_refuse(conn, why.code, why.message.c_str(), id);
    return dep;
}
