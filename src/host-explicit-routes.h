// Explicit routes outside the tunnel, kept for the whole service: a route that several
// deployments need (a controller they share, the host's DNS server) is added once and deleted
// with its last holder. The saved copy of them lets the next run remove what a run that ended
// abnormally left on the host. Loop thread only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct loop;
struct control_conn;

// An explicit route outside the tunnel that the service added for excluded hosts and networks,
// as it was handed to the back end, with the excluded-routes states that hold it.
struct explicit_route {
    std::string address; // destination address text, host bits zero
    uint8_t prefix;
    std::string gateway; // empty: straight to the interface
    std::string ifname;
    std::vector<const void*> holders;
};

// The saved copy of the service's explicit routes.
inline constexpr const char* SAVED_ROUTES_PATH = "/var/run/.corvale-excl-routes";

// "address/prefix", the key of an explicit route.
[[nodiscard]] std::string explicit_route_key(const std::string& address, unsigned prefix);

enum class explicit_add {
    failed, // the back end could not add it; nothing is held
    added,  // the back end added it for this first holder
    shared, // another holder has it on the host already
};

// holder takes the route (its holders member is not read). conn is the holder's client; it
// counts only in multi-user mode.
[[nodiscard]] explicit_add explicit_route_add(struct loop* lp, const void* holder,
                                              const control_conn* conn,
                                              const explicit_route& route);
// holder gives the route up; the last holder's release deletes it from the host. A deletion the
// host refuses is owed: the route stays in the saved copy and counts as held until it succeeds.
void explicit_route_release(struct loop* lp, const void* holder, const control_conn* conn,
                            const std::string& key);
// True when some holder of any client has the key on the host, or its deletion is owed.
[[nodiscard]] bool explicit_route_held(const struct loop* lp, const std::string& key);
// The keys of the routes held, in key order for each client (a key that two clients hold comes
// twice), then those whose deletion is owed.
[[nodiscard]] std::vector<std::string> explicit_route_keys(const struct loop* lp);

// The once-a-second check's part: owed deletions are tried again when their wait is over (now:
// at once, whatever the wait, as a clean stop does before the service ends), and the saved copy
// follows what is left.
void explicit_routes_retry_owed(struct loop* lp, bool now);

// The saved copy's text, read without following a link in its place; false when the service
// keeps no copy (a do-nothing service) or there is none of its own to read.
[[nodiscard]] bool explicit_routes_read_saved(const struct loop* lp, std::string* text);

// Rewrites the saved copy from the routes held now (removes it when none is held). A do-nothing
// service never touches it.
void explicit_routes_save(struct loop* lp);

// One line of the saved copy: "address|ifname" for a route of the family's full width,
// "address/prefix|ifname" for a network (an empty or missing ifname: none).
struct saved_route {
    std::string address;
    uint8_t prefix;
    std::string ifname;
};
// The line without its newline; false for anything but an address (or a network without host
// bits) and an interface name.
[[nodiscard]] bool explicit_routes_parse_saved_line(std::string_view line, saved_route* out);
// Every line of a saved copy; lines that are no route are left out.
[[nodiscard]] std::vector<saved_route> explicit_routes_parse_saved(std::string_view text);
// The text of the saved copy for these routes, one line each.
[[nodiscard]] std::string explicit_routes_saved_text(const struct loop* lp);

// Test seam: the saved copy's path (null: the real one).
void explicit_routes_set_saved_path(const char* path);
