#include "service-notify.h"

#ifdef CORVALE_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace {

void notify(const std::string& text) {
#ifdef CORVALE_HAVE_SYSTEMD
    // The environment stays as it is: the helpers get an environment of their own anyway, and a
    // later notice must still find the socket.
    (void)sd_notify(0, text.c_str());
#else
    (void)text;
#endif
}

} // namespace

void service_notify_ready() {
    notify("READY=1");
}

void service_notify_stopping() {
    notify("STOPPING=1");
}

void service_notify_status(const std::string& line) {
    std::string text = "STATUS=";
    // One line: a newline would start another assignment.
    for (char c : line)
        text += c == '\n' ? ' ' : c;
    notify(text);
}
