// Who may use the control channel, and whether another service already listens on an endpoint.
#pragma once

#include <sys/types.h>

// The group whose members may use the control channel besides root: CORVALE_CONTROL_GROUP (a
// name or a number), by default root's group.
[[nodiscard]] gid_t control_group();

// Whether the peer of an accepted control connection may drive the service: root, or a member
// of the control group. A Unix-socket peer is judged by the credentials and groups it connected
// with; a TCP peer (on 127.0.0.1) by the owner of its socket, as the kernel's socket
// diagnostics report it, and that user's groups. *uid receives the uid that was judged, or -1
// when none could be found (the peer is then refused).
[[nodiscard]] bool control_peer_allowed(int fd, bool tcp, uid_t* uid);

// True when a live service already listens on the endpoint: a TCP port that cannot be bound, or
// a socket file that a listening socket in this network namespace is bound to.
[[nodiscard]] bool control_endpoint_in_use(const char* endpoint);

// Whether a listening socket in this network namespace is bound to the socket file at the path.
// The file is compared by device and inode, so a relative path or a directory reached through a
// symbolic link names the same socket.
[[nodiscard]] bool control_socket_listening(const char* path);
