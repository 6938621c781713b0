// What the service tells a service manager that started it (systemd's notification socket,
// NOTIFY_SOCKET): that it is ready, that it is stopping, and a one-line state. Without a manager
// (or built without libsystemd) every call does nothing.
#pragma once

#include <string>

// The control channel listens: clients may connect from now on.
void service_notify_ready();
// A stop was taken up: the tunnels close and the host is reset.
void service_notify_stopping();
// The one line the manager shows for the service ("systemctl status").
void service_notify_status(const std::string& line);
