/*
 * The native sockets: poll, recv and send, and connections made
 * non-blocking so that their wait has an end.
 */
#include "tools/monitor/monitor_socket.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

// Counts on the monotonic clock, so a change of the wall clock cannot stretch or cut a timeout; 12
// s and 345678901 ns give 12345. Only differences between two readings mean anything.
static long long now_ms(void)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

// Changes only O_NONBLOCK and keeps the descriptor's other flags.
static void set_blocking(int fd, bool blocking)
{
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
}

// A socket of `family` connected to `address` within `timeout_ms`; -1 and
// the reason otherwise.
static int connect_within(int family, const sockaddr *address, socklen_t size, int timeout_ms,
                          std::string *error)
{
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = strerror(errno);
        return -1;
    }
    set_blocking(fd, false);
    int result = connect(fd, address, size) == 0 ? 0 : errno;
    if (result == EINPROGRESS) {
        // A pending connection turns writable when it succeeds and also when it fails, so
        // readiness alone proves nothing; SO_ERROR below tells the two apart.
        int ready = monitor_socket_wait((uintptr_t)fd, true, timeout_ms);
        socklen_t length = sizeof(result);
        // The timeout is settled first: SO_ERROR reads 0 while the connection is still pending,
        // which would pass for success. Otherwise getsockopt replaces EINPROGRESS with the
        // outcome, and a failed wait without a recorded error becomes EIO.
        if (ready == 0)
            result = ETIMEDOUT;
        else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &result, &length) != 0)
            result = errno;
        else if (ready < 0 && result == 0)
            result = EIO;
    }
    if (result != 0) {
        *error = strerror(result);
        close(fd);
        return -1;
    }
    // Callers expect a blocking socket; non-blocking mode serves only the connect above.
    set_blocking(fd, true);
    return fd;
}

static uintptr_t connect_unix(const std::string &path, int timeout_ms, std::string *error)
{
    sockaddr_un address{};
    // A path exactly as long as sun_path is refused too, since the zeroed structure must keep one
    // byte to end the string.
    if (path.size() >= sizeof(address.sun_path)) {
        *error = "the path is too long for a socket";
        return monitor_no_socket;
    }
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path.data(), path.size());
    int fd = connect_within(AF_UNIX, (const sockaddr *)&address, sizeof(address), timeout_ms,
                            error);
    return fd < 0 ? monitor_no_socket : (uintptr_t)fd;
}

monitor_socket_address monitor_usbmux_default_address(void)
{
    monitor_socket_address address;
    address.unix_path = true;
    address.host = "/var/run/usbmuxd";
    return address;
}

bool monitor_usbmux_takes_unix(void)
{
    return true;
}

uintptr_t monitor_socket_connect(const monitor_socket_address &address, int timeout_ms,
                                 std::string *error)
{
    if (address.unix_path)
        return connect_unix(address.host, timeout_ms, error);
    addrinfo hints{}, *found;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    int looked = getaddrinfo(address.host.c_str(), std::to_string(address.port).c_str(), &hints,
                             &found);
    if (looked != 0) {
        *error = gai_strerror(looked);
        return monitor_no_socket;
    }
    // The clock starts after the name lookup, whose time is not counted. All addresses share this
    // deadline: with 1000 ms, a first address refused after 300 ms leaves 700 ms for the next,
    // while one that never answers uses up the rest.
    long long deadline = now_ms() + timeout_ms;
    int fd = -1;
    for (addrinfo *entry = found; entry != nullptr && fd < 0; entry = entry->ai_next) {
        long long left = deadline - now_ms();
        if (left <= 0)
            break;
        fd = connect_within(entry->ai_family, entry->ai_addr, entry->ai_addrlen, (int)left,
                            error);
    }
    freeaddrinfo(found);
    if (fd < 0)
        return monitor_no_socket;
    int on = 1;
    // Small writes go out at once instead of waiting to be gathered into larger packets.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    return (uintptr_t)fd;
}

int monitor_socket_wait(uintptr_t socket, bool for_write, int timeout_ms)
{
    pollfd entry = {(int)socket, (short)(for_write ? POLLOUT : POLLIN), 0};
    // A negative timeout would make poll wait without end; here it becomes a look that returns at
    // once.
    int ready = poll(&entry, 1, timeout_ms < 0 ? 0 : timeout_ms);
    if (ready > 0 && (entry.revents & (POLLERR | POLLNVAL)))
        return -1;
    return ready < 0 ? -1 : ready;
}

long monitor_socket_receive(uintptr_t socket, char *buffer, size_t size)
{
    return (long)recv((int)socket, buffer, size, 0);
}

long monitor_socket_send(uintptr_t socket, const char *buffer, size_t size)
{
    // Without MSG_NOSIGNAL, sending to a peer that has closed would raise SIGPIPE, which by
    // default ends the process. The count may be less than `size`; the caller sends the rest.
    return (long)send((int)socket, buffer, size, MSG_NOSIGNAL);
}

void monitor_socket_end(uintptr_t socket)
{
    // Receiving still works afterwards, and the descriptor stays open until monitor_socket_close.
    shutdown((int)socket, SHUT_WR);
}

void monitor_socket_close(uintptr_t socket)
{
    close((int)socket);
}
