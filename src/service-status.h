// The service's state as an operator reads it while a client holds the control channel: a file
// replaced by a rename whenever a deployment comes or goes or a site changes, and the one line
// the service manager shows. It holds each deployment with its sites (gateway, protocol, state,
// since when, the last close reason and code, the bytes of the current tunnel) and nothing
// secret. It is written at the end of the loop's turn in which something changed, never from the
// packet path.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "records.h"

inline constexpr const char* STATUS_FILE_NAME = "corvale/status.json";

// Where the status file of a service on this control endpoint lives: CORVALE_STATUS_FILE when it
// names an absolute path; else, for a Unix socket, "corvale/status.json" in the socket's
// directory (so "/var/run/corvale/status.json" beside the default socket), and for a TCP port
// the one beside the default socket.
[[nodiscard]] std::string service_status_path(const char* endpoint);

// Starts keeping the status file at this path and writes it at once. Until then, and after
// service_status_end, nothing is written: a service record made by other means (tests in one
// process) keeps no file.
void service_status_start(struct loop* lp, const std::string& path);
// Something the file shows changed; the file follows at the end of the loop's turn.
void service_status_changed(struct loop* lp);
// Writes the file when something changed since it was last written (the prepare step).
void service_status_flush(struct loop* lp);
// The service ends: the file goes, so that nobody reads a stopped service as running.
void service_status_end(struct loop* lp);

// The file's text and the manager's line for the service record as it stands.
[[nodiscard]] std::string service_status_text(const struct loop* lp);
[[nodiscard]] std::string service_status_line(const struct loop* lp);

// "corvaledriver --status": the file at this path as a short table on out. The exit status as
// an LSB status action gives it: 0 while the service that wrote it runs, 3 when none does, 4
// when the file cannot be read.
[[nodiscard]] int service_status_print(const std::string& path, std::FILE* out);
// The table of a status file's text, whatever the text holds (a file of another writer, a
// damaged one): members that are missing or of another type show as "-".
void service_status_table(std::string_view text, std::FILE* out);
