/*
 * The few socket calls strumlight-monitor makes itself, one file per
 * platform (monitor_socket_posix.cpp, monitor_socket_win32.cpp): waiting,
 * receiving and sending on the web server's sockets, and the setup check's
 * short connections to services of this PC (Apple's device service, the
 * controller). Sockets are the platform's handle, widened.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr uintptr_t monitor_no_socket = ~(uintptr_t)0;

// Where a stream service listens: a host (a name or an address, "[...]"
// taken off) and a TCP port, or natively a UNIX socket's path.
struct monitor_socket_address {
    bool unix_path = false;
    std::string host; // or the path
    uint16_t port = 0;
};

// Where libusbmuxd finds Apple's device service when USBMUXD_SOCKET_ADDRESS
// names no address it takes: natively the UNIX socket /var/run/usbmuxd, on
// Windows 127.0.0.1:27015; and whether it takes "UNIX:path" (not on Windows).
monitor_socket_address monitor_usbmux_default_address(void);
bool monitor_usbmux_takes_unix(void);

// A connection to `address` made within `timeout_ms` (each of the host's
// addresses tried in turn), blocking from then on; monitor_no_socket and
// the reason in *error when none could be made.
uintptr_t monitor_socket_connect(const monitor_socket_address &address, int timeout_ms,
                                 std::string *error);

// Waits up to `timeout_ms` for `socket` to be readable (or writable): 1 when
// it is, 0 at the timeout, -1 on an error or a closed peer.
int monitor_socket_wait(uintptr_t socket, bool for_write, int timeout_ms);

// recv and send (never raising a signal): the bytes moved, 0 at the peer's
// end, -1 on an error.
long monitor_socket_receive(uintptr_t socket, char *buffer, size_t size);
long monitor_socket_send(uintptr_t socket, const char *buffer, size_t size);

// Ends the sending side: the peer reads the end of the stream.
void monitor_socket_end(uintptr_t socket);

void monitor_socket_close(uintptr_t socket);
