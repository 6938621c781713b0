// The service log: one level, up to three sinks (system log, standard output, a file), daily
// rotation of the file with gzip compression, and removal of rotated files older than 30 days.
// Any thread may log; the file and standard output are buffered and flushed once per loop
// iteration by log_flush().
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// Opens the sinks chosen by LOOP_FLAG_SYSLOG / LOOP_FLAG_STDOUT and the optional file path.
void log_init(int level, const char* path, uint32_t flags);

// Formats one message and writes it to every sink whose level admits it.
void log_logf(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void log_vlogf(int level, const char* format, va_list args);

// For lines that a peer can make the service repeat at will (a client that sends but never
// reads, connections refused one after another): each format is logged at most once in
// LOG_REPEAT_WINDOW_S seconds; the lines held back meanwhile are counted, and the count is
// logged ("Suppressed %u more like: <the last of them>") when the window is over.
inline constexpr unsigned LOG_REPEAT_WINDOW_S = 10;
void log_logf_limited(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The same for lines a peer of one connection can repeat (a gateway's bad messages): counted per
// format and owner, so that one tunnel's flood holds back none of another's lines. The owner's
// counts end with log_repeats_forget, which logs what it still holds back.
void log_logf_limited_for(const void* owner, int level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void log_repeats_forget(const void* owner);
// The same for lines that a gateway's ordinary messages make, which a real gateway sends a few
// of a minute (a rule change, a health report, a message for the client): the first burst lines
// of each format in a window are logged as they come, and only a flood beyond that is held back
// and counted.
void log_logf_burst_for(const void* owner, unsigned burst, int level, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// Lines of one kind that one gateway may make in a window before they are held back: a rate no
// real gateway reaches.
inline constexpr unsigned LOG_GATEWAY_BURST = 20;

// The longest line: a longer message is cut. Format a long text with a precision of at most
// this ("%.*s"), so that formatting costs the line, not the text.
inline constexpr size_t LOG_LINE_MAX = 16384;

// Writes out what the file and standard-output buffers hold, after the counts of lines held
// back by log_logf_limited whose window is over.
void log_flush();

// Changes the level, but only while the current level is Info (2): a service started with
// another level, or whose level was already changed, keeps it.
void log_set_level(int level);
[[nodiscard]] int log_get_level();

// Short name ("INF") or, with long_form, the name used in lines ("Info"); "UNKNOWN" above 6.
[[nodiscard]] const char* log_level_to_string(int level, bool long_form);

// Closes every sink; nothing may log afterwards.
void log_destroy();

// Removes rotated copies of the log file whose modification is more than 30 days old.
void log_remove_old_files();
