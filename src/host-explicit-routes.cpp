#include "host-explicit-routes.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "defs.h"
#include "host-retry.h"
#include "ip.h"
#include "log.h"
#include "native.h"
#include "records.h"
#include "util.h"

// The explicit routes outside the tunnel, service-wide by client (null unless in multi-user mode,
// where the back end counts the clients) and "address/prefix": one deployment's release never
// removes what another still holds. Held by the service record.
struct explicit_route_set {
    std::map<std::pair<control_conn*, std::string>, explicit_route> routes;
    // Routes whose last holder let them go and whose deletion the host refused: they are still
    // on the host, leading past the tunnel, so they stay in the saved copy and are deleted again
    // with the back-off of host-retry.h until that succeeds. By key alone: no client holds them.
    std::map<std::string, explicit_route> owed_deletions;
    host_retry retry;
};

namespace {

// Far more than the explicit routes of any number of deployments; a bigger file is no copy of
// ours and is read only this far.
constexpr size_t SAVED_FILE_MAX = 1 << 20;
// Lines were read in pieces of this size; a longer one is no line of ours.
constexpr size_t SAVED_LINE_MAX = 1023;

std::string saved_path_override;

// CORVALE_EXCL_ROUTES_FILE moves the copy elsewhere (an absolute path), so that tests of the
// whole daemon never share the host's copy.
const char* saved_path() {
    if (!saved_path_override.empty())
        return saved_path_override.c_str();
    const char* env = std::getenv("CORVALE_EXCL_ROUTES_FILE");
    return env != nullptr && env[0] == '/' ? env : SAVED_ROUTES_PATH;
}

// A do-nothing service changes nothing on the host, so it has nothing to record or remove; the
// file may belong to a real service running beside it.
bool keeps_saved_file(const struct loop* lp) {
    return (lp->flags & LOOP_FLAG_DUMMY) == 0;
}

using route_id = std::pair<control_conn*, std::string>;

// In multi-user mode the back end counts each client's routes itself, so each client holds its
// own entry and its additions and deletions reach the back end with its connection.
route_id id_of(const struct loop* lp, const control_conn* conn, std::string key) {
    bool per_client = (lp->flags & LOOP_FLAG_MULTI_USER) != 0;
    return {per_client ? const_cast<control_conn*>(conn) : nullptr, std::move(key)};
}

const char* text_or_null(const std::string& s) {
    return s.empty() ? nullptr : s.c_str();
}

// An interface name that no command can take for an option: 1 to 15 characters, letters and
// digits first, then also "_", ".", "@" and "-".
bool is_ifname(std::string_view s) {
    if (s.empty() || s.size() > 15)
        return false;
    auto alnum = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    };
    if (!alnum(s[0]))
        return false;
    return std::all_of(s.begin() + 1, s.end(), [&](char c) {
        return alnum(c) || c == '_' || c == '.' || c == '@' || c == '-';
    });
}

bool write_all(int fd, const std::string& text) {
    size_t off = 0;
    while (off < text.size()) {
        ssize_t n = ::write(fd, text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// Reads the saved copy without following a link in its place; false when there is none to read
// (a link or anything but a regular file of ours is left where it is, unread).
bool read_saved_file(std::string* text) {
    const char* path = saved_path();
    unique_fd fd(::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        if (errno != ENOENT)
            log_logf(LOG_LEVEL_WARN, "Cannot read saved excluded routes %s: %s", path,
                     std::strerror(errno));
        return false;
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        log_logf(LOG_LEVEL_WARN, "Ignoring saved excluded routes %s: not a file of the service",
                 path);
        return false;
    }
    char buf[8192];
    while (text->size() < SAVED_FILE_MAX) {
        ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, SAVED_FILE_MAX - text->size()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text->append(buf, static_cast<size_t>(n));
    }
    return true;
}

// The host refused the route's deletion: it is owed, and the first attempt is a second away.
void owe_deletion(struct loop* lp, const std::string& key, explicit_route route) {
    explicit_route_set& set = *lp->explicit_routes;
    log_logf(LOG_LEVEL_WARN, "Failed to remove explicit route: %s (%s), trying again later",
             key.c_str(), route.ifname.c_str());
    route.holders.clear();
    set.owed_deletions.insert_or_assign(key, std::move(route));
    if (set.retry.at == 0)
        host_retry_failed(set.retry);
}

// A route whose deletion is owed is on the host as it was added: a new holder of the same route
// takes it over (true). One that went another way is deleted first, so that the addition finds
// no route of that destination in its way (*blocked: the host refused again). In multi-user mode
// the back end counts each client's additions, so the addition has to reach it.
bool take_over_owed(struct loop* lp, const route_id& id, const explicit_route& route,
                    const void* holder, bool* blocked) {
    explicit_route_set& set = *lp->explicit_routes;
    auto owed = set.owed_deletions.find(id.second);
    if (owed == set.owed_deletions.end())
        return false;
    explicit_route& old = owed->second;
    bool same = (lp->flags & LOOP_FLAG_MULTI_USER) == 0 && old.gateway == route.gateway &&
                old.ifname == route.ifname;
    if (same) {
        explicit_route& held = set.routes[id];
        held = std::move(old);
        held.holders = {holder};
    } else if (!lp->api->modify_route_gw(nullptr, old.address.c_str(), old.prefix,
                                         text_or_null(old.gateway), text_or_null(old.ifname),
                                         false)) {
        *blocked = true;
        return false;
    }
    set.owed_deletions.erase(owed);
    if (set.owed_deletions.empty())
        host_retry_forget(set.retry);
    return same;
}

} // namespace

explicit_route_set* record_part_new(record_part_of<explicit_route_set>) {
    return util_record_new<explicit_route_set>();
}

void record_part_free(explicit_route_set* part) noexcept {
    util_secure_free(part);
}

std::string explicit_route_key(const std::string& address, unsigned prefix) {
    return address + "/" + std::to_string(prefix);
}

explicit_add explicit_route_add(struct loop* lp, const void* holder, const control_conn* conn,
                                const explicit_route& route) {
    route_id id = id_of(lp, conn, explicit_route_key(route.address, route.prefix));
    auto it = lp->explicit_routes->routes.find(id);
    if (it != lp->explicit_routes->routes.end()) {
        std::vector<const void*>& holders = it->second.holders;
        if (std::find(holders.begin(), holders.end(), holder) == holders.end())
            holders.push_back(holder);
        return explicit_add::shared;
    }
    bool blocked = false;
    if (take_over_owed(lp, id, route, holder, &blocked))
        return explicit_add::shared;
    if (blocked)
        return explicit_add::failed;
    if (!lp->api->modify_route_gw(id.first, route.address.c_str(), route.prefix,
                                  text_or_null(route.gateway), text_or_null(route.ifname), true))
        return explicit_add::failed;
    explicit_route& held = lp->explicit_routes->routes[std::move(id)];
    held = route;
    held.holders = {holder};
    return explicit_add::added;
}

void explicit_route_release(struct loop* lp, const void* holder, const control_conn* conn,
                            const std::string& key) {
    auto it = lp->explicit_routes->routes.find(id_of(lp, conn, key));
    if (it == lp->explicit_routes->routes.end())
        return;
    explicit_route& r = it->second;
    std::erase(r.holders, holder);
    if (!r.holders.empty()) {
        log_logf(LOG_LEVEL_DEBUG, "Keeping explicit route %s (%s): still in use", key.c_str(),
                 r.ifname.c_str());
        return;
    }
    log_logf(LOG_LEVEL_INFO, "Removing explicit route: %s/%d (%s)", r.address.c_str(),
             static_cast<int>(r.prefix), r.ifname.c_str());
    // The same gateway and interface as the addition, so that a back end that keys routes by
    // their whole text finds this one.
    if (!lp->api->modify_route_gw(it->first.first, r.address.c_str(), r.prefix,
                                  text_or_null(r.gateway), text_or_null(r.ifname), false))
        owe_deletion(lp, key, std::move(r));
    lp->explicit_routes->routes.erase(it);
}

bool explicit_route_held(const struct loop* lp, const std::string& key) {
    if (lp->explicit_routes->owed_deletions.contains(key))
        return true;
    return std::any_of(lp->explicit_routes->routes.begin(), lp->explicit_routes->routes.end(),
                       [&](const auto& entry) { return entry.first.second == key; });
}

std::vector<std::string> explicit_route_keys(const struct loop* lp) {
    std::vector<std::string> keys;
    keys.reserve(lp->explicit_routes->routes.size());
    for (const auto& [id, r] : lp->explicit_routes->routes)
        keys.push_back(id.second);
    for (const auto& [key, r] : lp->explicit_routes->owed_deletions)
        keys.push_back(key);
    return keys;
}

void explicit_routes_retry_owed(struct loop* lp, bool now) {
    explicit_route_set& set = *lp->explicit_routes;
    if (set.owed_deletions.empty() || (!now && !host_retry_due(set.retry)))
        return;
    size_t before = set.owed_deletions.size();
    for (auto it = set.owed_deletions.begin(); it != set.owed_deletions.end();) {
        const explicit_route& r = it->second;
        // No client holds it any more: in multi-user mode the back end's count of it is gone.
        if (!lp->api->modify_route_gw(nullptr, r.address.c_str(), r.prefix, text_or_null(r.gateway),
                                      text_or_null(r.ifname), false)) {
            ++it;
            continue;
        }
        log_logf(LOG_LEVEL_INFO, "Removed explicit route: %s (%s)", it->first.c_str(),
                 r.ifname.c_str());
        it = set.owed_deletions.erase(it);
    }
    if (set.owed_deletions.empty())
        host_retry_forget(set.retry);
    else
        host_retry_failed(set.retry);
    if (set.owed_deletions.size() != before)
        explicit_routes_save(lp);
}

std::string explicit_routes_saved_text(const struct loop* lp) {
    std::set<std::string> seen;
    std::string text;
    auto add_line = [&](const explicit_route& r) {
        unsigned full = r.address.find(':') != std::string::npos ? 128 : 32;
        // Routes of the family's full width are written as the address alone, as every run
        // writes them; a network keeps its prefix, so that it is found again.
        std::string line = r.prefix == full ? r.address : explicit_route_key(r.address, r.prefix);
        line += "|" + r.ifname + "\n";
        if (seen.insert(line).second)
            text += line;
    };
    for (const auto& [id, r] : lp->explicit_routes->routes)
        add_line(r);
    // Still on the host until their deletion succeeds: a killed service leaves them to the next
    // start.
    for (const auto& [key, r] : lp->explicit_routes->owed_deletions)
        add_line(r);
    return text;
}

bool explicit_routes_read_saved(const struct loop* lp, std::string* text) {
    return keeps_saved_file(lp) && read_saved_file(text);
}

void explicit_routes_save(struct loop* lp) {
    if (!keeps_saved_file(lp))
        return;
    const char* path = saved_path();
    std::string text = explicit_routes_saved_text(lp);
    if (text.empty()) {
        if (::unlink(path) != 0 && errno != ENOENT)
            log_logf(LOG_LEVEL_WARN, "Failed to remove copy of excluded routes: %s",
                     std::strerror(errno));
        return;
    }
    log_logf(LOG_LEVEL_INFO, "Saving copy of excluded routes");
    // A new file beside the old one, then renamed over it: a crash leaves either copy whole. It
    // is made afresh (a leftover of a crash is removed first) and never through a link.
    std::string tmp = std::string(path) + ".new";
    (void)::unlink(tmp.c_str());
    unique_fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        S_IRUSR | S_IWUSR));
    if (!fd) {
        log_logf(LOG_LEVEL_WARN, "Failed to create copy of excluded routes: %s",
                 std::strerror(errno));
        return;
    }
    bool ok = write_all(fd.get(), text);
    int err = errno;
    if (::close(fd.release()) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && ::rename(tmp.c_str(), path) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        log_logf(LOG_LEVEL_WARN, "Failed to create copy of excluded routes: %s",
                 std::strerror(err));
        (void)::unlink(tmp.c_str());
    }
}

bool explicit_routes_parse_saved_line(std::string_view line, saved_route* out) {
    // Only a real newline goes: a last line cut short by a crash keeps all it has.
    if (!line.empty() && line.back() == '\n')
        line.remove_suffix(1);
    if (line.size() > SAVED_LINE_MAX)
        return false;
    size_t bar = line.find('|');
    std::string_view dest = line.substr(0, bar);
    std::string_view ifname = bar == std::string_view::npos ? "" : line.substr(bar + 1);
    if (!ifname.empty() && !is_ifname(ifname))
        return false;
    size_t slash = dest.find('/');
    std::string_view addr = dest.substr(0, slash);
    // Address characters only: the text goes into a command, and a NUL would cut it short.
    if (addr.empty() || addr.size() >= INET6_ADDRSTRLEN ||
        addr.find_first_not_of("0123456789abcdefABCDEF.:") != std::string_view::npos)
        return false;
    int family = addr.find(':') != std::string_view::npos ? AF_INET6 : AF_INET;
    uint8_t bytes[16] = {};
    if (inet_pton(family, std::string(addr).c_str(), bytes) != 1)
        return false;
    uint32_t width = family == AF_INET ? 32 : 128;
    uint32_t prefix = width;
    if (slash != std::string_view::npos &&
        (!ip_parse_decimal(dest.substr(slash + 1), width, &prefix) || prefix == 0))
        return false;
    // A network of ours never has host bits.
    for (uint32_t bit = prefix; bit < width; ++bit)
        if (bytes[bit / 8] & (0x80 >> (bit % 8)))
            return false;
    out->address = ip_text(family, bytes);
    out->prefix = static_cast<uint8_t>(prefix);
    out->ifname.assign(ifname);
    return true;
}

std::vector<saved_route> explicit_routes_parse_saved(std::string_view text) {
    std::vector<saved_route> routes;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
        saved_route r;
        if (explicit_routes_parse_saved_line(text.substr(pos, end - pos), &r))
            routes.push_back(std::move(r));
        else if (end - pos > 1)
            log_logf(LOG_LEVEL_WARN, "Skipping a malformed line of the saved excluded routes");
        pos = end;
    }
    return routes;
}

void explicit_routes_set_saved_path(const char* path) {
    saved_path_override = path != nullptr ? path : "";
}
