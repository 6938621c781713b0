/*
 * Keeps the status record of a running service and reads it back for the status command.
 * service_status_changed only marks the record dirty, and service_status_flush does the work when
 * something is dirty and a path is set. It sends the summary line to the service manager only when
 * that line differs from the last one sent. It then rewrites the JSON file under a temporary name
 * and renames it into place. service_status_start sets the path and writes at once, and
 * service_status_end removes the file and clears the path, so later flushes do nothing. On the
 * reading side, the file is read up to a bound, its pid is checked against a live process of this
 * program, and the JSON is drawn as an aligned table.
 */
#include "service-status.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <vector>

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "defs.h"
#include "log.h"
#include "service-notify.h"
#include "util.h"
#include "vpn.h"

// Reached through lp->status; an empty path means start has not run or end has.
struct service_status {
    std::string path; // empty: no file is kept
    // Set by start and by changed; cleared by flush before it writes, so a failed write is not
    // retried until the next change.
    uint8_t dirty;
    uint8_t failing; // the last write failed and was said; said again only after a success
    // The manager line last sent; flush compares against it to suppress repeats.
    std::string last_line;
};

service_status* record_part_new(record_part_of<service_status>) {
    return util_record_new<service_status>();
}

void record_part_free(service_status* part) noexcept {
    util_secure_free(part);
}

namespace {

// The file is read by the status command, which needs only its own bound.
constexpr size_t STATUS_FILE_MAX = 16u << 20;

// Lets json_owner free a cJSON tree on every return path.
struct json_deleter {
    void operator()(cJSON* j) const noexcept { cJSON_Delete(j); }
};
using json_owner = std::unique_ptr<cJSON, json_deleter>;

// Any other value, including an unset one, shows as "idle".
const char* state_text(uint8_t status) {
    switch (status) {
    case SITE_STATUS_DOWN:
        return "down";
    case SITE_STATUS_CONNECTING:
        return "connecting";
    case SITE_STATUS_UP:
        return "up";
    default:
        return "idle";
    }
}

// A live tunnel reports its own transport; without one, the gateway's configured protocol decides,
// and a value that is neither TLS nor DTLS alone shows as both. With no gateway the text is empty.
const char* protocol_text(const site* s) {
    if (s->vpn != nullptr)
        return s->vpn->is_tcp ? "tls" : "dtls";
    if (s->gateway == nullptr)
        return "";
    switch (s->gateway->protocol) {
    case GATEWAY_PROTO_TLS:
        return "tls";
    case GATEWAY_PROTO_DTLS:
        return "dtls";
    default:
        return "tls+dtls";
    }
}

// Zero means unset and gives ""; otherwise UTC, e.g. 86400 gives "1970-01-02T00:00:00Z". If
// gmtime_r fails the text stays empty.
std::string utc_text(uint64_t seconds) {
    if (seconds == 0)
        return "";
    auto t = static_cast<time_t>(seconds);
    tm parts{};
    char text[32] = "";
    if (gmtime_r(&t, &parts) != nullptr)
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// An express connector's parent shows its master's gateway, tunnel and close reason, as the
// "status" notification does; the members themselves are left out.
cJSON* site_json(const struct loop* lp, const site* parent) {
    // The id, state and since fields below stay the parent's own even when the master is shown.
    const site* s = (lp->flags & LOOP_FLAG_EXPRESS_CONNECTOR) && parent->master != nullptr
                        ? parent->master
                        : parent;
    cJSON* j = cJSON_CreateObject();
    cJSON_AddStringToObject(j, "id", parent->id.c_str());
    cJSON_AddStringToObject(j, "gateway", s->gateway != nullptr ? s->gateway->id.c_str() : "");
    cJSON_AddStringToObject(j, "host", s->gateway != nullptr ? s->gateway->host.c_str() : "");
    cJSON_AddStringToObject(j, "protocol", protocol_text(s));
    cJSON_AddStringToObject(j, "state", state_text(parent->status));
    cJSON_AddStringToObject(j, "since", utc_text(parent->status_since).c_str());
    cJSON_AddStringToObject(j, "error", s->reason.c_str());
    cJSON_AddNumberToObject(j, "code", s->code);
    const vpn* v = s->vpn;
    cJSON_AddNumberToObject(j, "bytes-in", v != nullptr ? static_cast<double>(v->bytes_in) : 0);
    cJSON_AddNumberToObject(j, "bytes-out", v != nullptr ? static_cast<double>(v->bytes_out) : 0);
    return j;
}

// Counts top-level sites only, and of those, the ones whose status is UP.
void count_sites(const struct loop* lp, size_t* sites, size_t* up) {
    *sites = *up = 0;
    for (const deployment* dep : lp->deployments)
        for (const site* s : dep->sites) {
            // An express connector's members stand for their parent.
            if (s->parent != nullptr)
                continue;
            ++*sites;
            *up += s->status == SITE_STATUS_UP;
        }
}

// The file's directory is ours alone: a real directory (no link to follow elsewhere) of this
// process's user that no one else may write. One in a shared place (/tmp beside a socket there)
// that another user made first would let that user choose where the file goes.
bool directory_is_ours(const std::string& dir) {
    struct stat st {};
    // lstat does not follow a link, so a symlink fails S_ISDIR; group and other write bits must
    // both be clear.
    return lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool write_file(const std::string& path, const std::string& text) {
    // A path with no slash, or one directly under "/", skips the directory check.
    size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        const std::string dir = path.substr(0, slash);
        (void)mkdir(dir.c_str(), 0755);
        if (!directory_is_ours(dir)) {
            errno = EPERM;
            return false;
        }
    }
    // rename within one directory replaces the target in one step, so a reader sees either the old
    // file or the new one whole.
    std::string tmp = path + ".new";
    // The directory may be shared with others: a link planted under the temporary name is not
    // followed, and the file is readable by everyone whatever the umask (nothing in it is
    // secret).
    (void)unlink(tmp.c_str());
    unique_fd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd)
        return false;
    // The mode given to open is masked by the umask; fchmod sets 0644 exactly.
    bool ok = fchmod(fd.get(), 0644) == 0;
    // Retries EINTR and continues after short writes; a zero or negative return ends the loop with
    // ok false.
    for (size_t done = 0; ok && done < text.size();) {
        ssize_t n = write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        done += ok ? static_cast<size_t>(n) : 0;
    }
    // Saved before the close can change errno: a write failure reports the write's error, and a
    // rename failure reports rename's.
    int err = errno;
    fd.reset();
    if (ok && rename(tmp.c_str(), path.c_str()) == 0)
        return true;
    err = ok ? errno : err;
    (void)unlink(tmp.c_str());
    errno = err;
    return false;
}

// The process that wrote the file still runs as this program.
bool writer_runs(long pid) {
    // The range check keeps the cast to pid_t from wrapping, e.g. 4294967297 would otherwise
    // become 1.
    if (pid <= 0 || pid > INT32_MAX)
        return false;
    // EPERM means the process exists but belongs to another user, so it still counts as running.
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM)
        return false;
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    // A pid that was reused by another program reads as not running.
    return name == "corvaledriver";
}

// Numbers are printed with no fraction, e.g. 1234.0 gives "1234". A missing member or one of
// another type gives "", which shown turns into "-".
std::string member_text(const cJSON* j, const char* name) {
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(j, name);
    if (cJSON_IsString(v))
        return v->valuestring;
    if (cJSON_IsNumber(v))
        return util_format_text("%.0f", v->valuedouble);
    return "";
}

// Text for a terminal: control characters (a site id may hold any) shown as '?'.
std::string shown(std::string text) {
    // DEL (0x7f) is replaced as well.
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return text.empty() ? "-" : text;
}

} // namespace

std::string service_status_path(const char* endpoint) {
    const char* env = std::getenv("CORVALE_STATUS_FILE");
    if (env != nullptr && env[0] == '/')
        return env;
    std::string socket = endpoint != nullptr && !(endpoint[0] >= '0' && endpoint[0] <= '9')
                             ? endpoint
                             : DEFAULT_SOCKET_PATH;
    size_t slash = socket.rfind('/');
    // A socket name with no slash puts the file under the working directory, as
    // "./corvale/status.json".
    std::string dir = slash == std::string::npos ? "." : socket.substr(0, slash);
    return dir + "/" + STATUS_FILE_NAME;
}

// Express members, which have a parent, are left out. If printing fails the text is "{}"; a
// newline always ends it.
std::string service_status_text(const struct loop* lp) {
    json_owner root(cJSON_CreateObject());
    cJSON_AddNumberToObject(root.get(), "pid", static_cast<double>(getpid()));
    cJSON_AddStringToObject(root.get(), "version", CORVALE_VERSION);
    cJSON_AddStringToObject(root.get(), "updated",
                            utc_text(static_cast<uint64_t>(std::time(nullptr))).c_str());
    cJSON_AddStringToObject(root.get(), "device", lp->ifname);
    cJSON* deps = cJSON_AddArrayToObject(root.get(), "deployments");
    for (const deployment* dep : lp->deployments) {
        cJSON* d = cJSON_CreateObject();
        cJSON_AddStringToObject(d, "id", dep->id.c_str());
        cJSON* sites = cJSON_AddArrayToObject(d, "sites");
        for (const site* s : dep->sites)
            if (s->parent == nullptr)
                cJSON_AddItemToArray(sites, site_json(lp, s));
        cJSON_AddItemToArray(deps, d);
    }
    char* printed = cJSON_Print(root.get());
    std::string text = printed != nullptr ? printed : "{}";
    cJSON_free(printed);
    return text + "\n";
}

// E.g. 2 deployments holding 3 top-level sites, 1 of them up, gives "2 deployments, 1 of 3 sites
// up".
std::string service_status_line(const struct loop* lp) {
    size_t sites = 0;
    size_t up = 0;
    count_sites(lp, &sites, &up);
    size_t deps = lp->deployments.size();
    if (deps == 0)
        return "No deployments";
    return util_format_text("%zu deployment%s, %zu of %zu sites up", deps, deps == 1 ? "" : "s", up,
                            sites);
}

void service_status_start(struct loop* lp, const std::string& path) {
    lp->status->path = path;
    lp->status->dirty = 1;
    service_status_flush(lp);
}

void service_status_changed(struct loop* lp) {
    // A null loop is accepted and ignored.
    if (lp != nullptr)
        lp->status->dirty = 1;
}

void service_status_flush(struct loop* lp) {
    service_status& st = *lp->status;
    if (!st.dirty || st.path.empty())
        return;
    st.dirty = 0;
    std::string line = service_status_line(lp);
    // The manager is told only when the line changes, not on every flush.
    if (line != st.last_line) {
        service_notify_status(line);
        st.last_line = line;
    }
    if (write_file(st.path, service_status_text(lp))) {
        st.failing = 0;
    } else if (!st.failing) {
        st.failing = 1;
        log_logf(LOG_LEVEL_WARN, "Failed to write the status file %s: %s", st.path.c_str(),
                 std::strerror(errno));
    }
}

void service_status_end(struct loop* lp) {
    service_status& st = *lp->status;
    if (!st.path.empty())
        (void)unlink(st.path.c_str());
    // After this, flush and a second end do nothing.
    st.path.clear();
}

int service_status_print(const std::string& path, std::FILE* out) {
    unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        // A missing file means the service ended, since end removes it, so the result is 3 rather
        // than 4.
        if (errno == ENOENT) {
            std::fprintf(out, "corvaledriver is not running\n");
            return 3;
        }
        std::fprintf(out, "corvaledriver: cannot read %s: %s\n", path.c_str(),
                     std::strerror(errno));
        return 4;
    }
    std::string text;
    char chunk[65536];
    // Stops at end of file, at a read error other than EINTR, or once the text reaches
    // STATUS_FILE_MAX; the last chunk may carry it up to 64 KiB past that bound.
    for (ssize_t n;
         text.size() < STATUS_FILE_MAX && (n = read(fd.get(), chunk, sizeof chunk)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        text.append(chunk, static_cast<size_t>(n));
    }
    // Text that does not parse gives a null root; the member lookup then finds nothing, and the
    // result is "not running" (3).
    json_owner root(cJSON_ParseWithLength(text.data(), text.size()));
    const cJSON* pid = cJSON_GetObjectItemCaseSensitive(root.get(), "pid");
    if (!cJSON_IsNumber(pid) || !writer_runs(static_cast<long>(pid->valuedouble))) {
        std::fprintf(out, "corvaledriver is not running\n");
        return 3;
    }
    // The table parses the text again on its own.
    service_status_table(text, out);
    return 0;
}

void service_status_table(std::string_view text, std::FILE* out) {
    // A null root from unparsable text makes the loops below run zero times, so the output reports
    // no deployments.
    json_owner root(cJSON_ParseWithLength(text.data(), text.size()));
    using row = std::vector<std::string>;
    std::vector<row> rows = {
        {"DEPLOYMENT", "SITE", "GATEWAY", "PROTOCOL", "STATE", "SINCE", "IN", "OUT", "ERROR"}};
    size_t deployments = 0;
    size_t sites = 0;
    size_t up = 0;
    const cJSON* deps = cJSON_GetObjectItemCaseSensitive(root.get(), "deployments");
    const cJSON* dep = nullptr;
    cJSON_ArrayForEach(dep, deps) {
        ++deployments;
        const cJSON* site = nullptr;
        cJSON_ArrayForEach(site, cJSON_GetObjectItemCaseSensitive(dep, "sites")) {
            ++sites;
            std::string state = member_text(site, "state");
            up += state == "up";
            std::string gw = member_text(site, "gateway");
            std::string host = member_text(site, "host");
            if (!host.empty())
                gw += " (" + host + ")";
            std::string error = member_text(site, "error");
            if (!error.empty())
                error += " (" + member_text(site, "code") + ")";
            rows.push_back({shown(member_text(dep, "id")), shown(member_text(site, "id")),
                            shown(gw), shown(member_text(site, "protocol")), shown(state),
                            shown(member_text(site, "since")), shown(member_text(site, "bytes-in")),
                            shown(member_text(site, "bytes-out")), shown(error)});
        }
    }
    std::fprintf(out, "corvaledriver %s running (pid %s): ",
                 shown(member_text(root.get(), "version")).c_str(),
                 member_text(root.get(), "pid").c_str());
    if (deployments == 0) {
        std::fprintf(out, "no deployments\n");
        return;
    }
    std::fprintf(out, "%zu deployment%s, %zu of %zu sites up\n\n", deployments,
                 deployments == 1 ? "" : "s", up, sites);
    // Widths are taken over every row, header included.
    std::vector<size_t> width(rows[0].size(), 0);
    for (const row& r : rows)
        for (size_t i = 0; i < r.size(); ++i)
            width[i] = std::max(width[i], r[i].size());
    for (const row& r : rows) {
        std::string line;
        for (size_t i = 0; i < r.size(); ++i) {
            line += r[i];
            if (i + 1 < r.size())
                line += std::string(width[i] - r[i].size() + 2, ' ');
        }
        std::fprintf(out, "%s\n", line.c_str());
    }
}
