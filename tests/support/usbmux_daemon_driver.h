/*
 * Starts and drives the usbmux stand-in daemon
 * (tools/usbmuxd-standin/usbmuxd_standin.py) for a test or a benchmark:
 * starts it on a UNIX socket, sends it control commands and waits for its
 * reports. Also a tiny stand-in for the phone app's side of a
 * device: a TCP listener on 127.0.0.1 that the daemon relays a device's port
 * to. Plain POSIX sockets: not to be compiled with the Winsock stand-in.
 */
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

class usbmux_standin {
public:
    ~usbmux_standin();
    // Spawns the daemon on `socket_path` and waits until it listens.
    bool start(const std::string &socket_path);
    // The same on TCP port `port` of 127.0.0.1, for Windows' library.
    bool start_tcp(uint16_t port);
    // Ends it (closing every relay) and waits for it.
    void stop();
    // Sends one command line and waits for its "ok"; false on "error".
    bool command(const std::string &line);
    // Waits until `count` reports start with `prefix`.
    bool wait_report(const std::string &prefix, int count, int timeout_ms);
    int count_reports(const std::string &prefix);
    std::string reports(void);

private:
    bool start_with(const std::vector<std::string> &arguments);
    void read_reports(void);

    pid_t pid = -1;
    int to_daemon = -1;
    int from_daemon = -1;
    std::thread reader;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> lines;
    bool ended = false;
};

// The phone app's listening socket on 127.0.0.1, on a port of its own.
struct app_listener {
    int fd = -1;
    uint16_t port = 0;
};
// Port 0 takes any free port.
bool app_listen(app_listener *app, uint16_t port);
void app_close(app_listener *app);
// A connection the daemon relayed to the app; -1 after the timeout.
int app_accept(app_listener *app, int timeout_ms);

// Blocking helpers on one connection, each bounded by its timeout.
bool send_all(int fd, const std::vector<uint8_t> &bytes);
bool receive_exactly(int fd, uint8_t *out, size_t size, int timeout_ms);
// True when the peer closed (or reset) the connection within the timeout.
bool wait_closed(int fd, int timeout_ms);
