/*
 * Windows' sockets: WSAPoll, recv and send, and connections made
 * non-blocking so that their wait has an end (a refused connection on
 * loopback is otherwise tried again for seconds).
 */
#include "tools/monitor/monitor_socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

// The code, and in words the two a service that is away gives.
static std::string error_text(int error)
{
    // The number always comes first, so a refused connection reads "error 10061 (connection
    // refused)" and other codes show the bare number.
    std::string text = "error " + std::to_string(error);
    if (error == WSAECONNREFUSED)
        return text + " (connection refused)";
    if (error == WSAETIMEDOUT)
        return text + " (no answer in time)";
    return text;
}

static void set_blocking(SOCKET sock, bool blocking)
{
    // FIONBIO takes the opposite sense: 1 turns blocking off.
    u_long non_blocking = blocking ? 0 : 1;
    ioctlsocket(sock, FIONBIO, &non_blocking);
}

// A socket connected to `entry`'s address within `timeout_ms`;
// INVALID_SOCKET and the reason otherwise.
static SOCKET connect_within(const addrinfo *entry, int timeout_ms, std::string *error)
{
    SOCKET sock = socket(entry->ai_family, SOCK_STREAM, IPPROTO_TCP);
    if (sock == INVALID_SOCKET) {
        *error = error_text(WSAGetLastError());
        return sock;
    }
    set_blocking(sock, false);
    int result = connect(sock, entry->ai_addr, (int)entry->ai_addrlen) == 0 ? 0
                                                                           : WSAGetLastError();
    // Winsock reports a connection still under way as WSAEWOULDBLOCK; any other code is final and
    // skips the wait.
    if (result == WSAEWOULDBLOCK) {
        int ready = monitor_socket_wait((uintptr_t)sock, true, timeout_ms);
        int length = sizeof(result);
        // The timeout comes before SO_ERROR, which holds no error while the connection is pending.
        // When the wait fails but no error is recorded, the connection counts as refused, so that
        // a result of 0 is not taken for success.
        if (ready == 0)
            result = WSAETIMEDOUT;
        else if (getsockopt(sock, SOL_SOCKET, SO_ERROR, (char *)&result, &length) != 0)
            result = WSAGetLastError();
        else if (ready < 0 && result == 0)
            result = WSAECONNREFUSED;
    }
    if (result != 0) {
        *error = error_text(result);
        // The socket is closed here on failure, so the caller has nothing to release.
        closesocket(sock);
        return INVALID_SOCKET;
    }
    set_blocking(sock, true);
    return sock;
}

monitor_socket_address monitor_usbmux_default_address(void)
{
    monitor_socket_address address;
    address.host = "127.0.0.1";
    address.port = 27015;
    return address;
}

bool monitor_usbmux_takes_unix(void)
{
    return false;
}

uintptr_t monitor_socket_connect(const monitor_socket_address &address, int timeout_ms,
                                 std::string *error)
{
    // Refused before Winsock starts or any name is looked up, as `host` holds a path here.
    if (address.unix_path) {
        *error = "Windows' libraries use no UNIX sockets";
        return monitor_no_socket;
    }
    static WSADATA winsock;
    // Winsock must start before any other socket call. The static runs WSAStartup once, on the
    // first call that gets here, even with several threads; its result is kept, so a failed start
    // is reported again by each later call.
    static const int started = WSAStartup(MAKEWORD(2, 2), &winsock);
    if (started != 0) {
        *error = "Winsock did not start: " + error_text(started);
        return monitor_no_socket;
    }
    addrinfo hints{}, *found;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    int looked = getaddrinfo(address.host.c_str(), std::to_string(address.port).c_str(), &hints,
                             &found);
    if (looked != 0) {
        *error = "the name is not found: " + error_text(looked);
        return monitor_no_socket;
    }
    // Set after the name lookup, so timeout_ms covers only the connecting, shared by all the
    // addresses tried.
    DWORD deadline = GetTickCount() + (DWORD)timeout_ms;
    SOCKET sock = INVALID_SOCKET;
    for (addrinfo *entry = found; entry != NULL && sock == INVALID_SOCKET;
         entry = entry->ai_next) {
        // The tick count wraps to 0 after about 49.7 days. The unsigned subtraction still gives
        // the right distance: a deadline of 0x10 seen at 0xFFFFFFF0 leaves 32 ms. As an int, a
        // passed deadline comes out negative and ends the loop.
        int left = (int)(deadline - GetTickCount());
        if (left <= 0)
            break;
        sock = connect_within(entry, left, error);
    }
    freeaddrinfo(found);
    if (sock == INVALID_SOCKET)
        return monitor_no_socket;
    BOOL on = TRUE;
    // Sends small writes without delay, which suits short exchanges of requests and answers.
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, (const char *)&on, sizeof(on));
    return (uintptr_t)sock;
}

int monitor_socket_wait(uintptr_t socket, bool for_write, int timeout_ms)
{
    WSAPOLLFD entry = {(SOCKET)socket, (short)(for_write ? POLLWRNORM : POLLRDNORM), 0};
    // WSAPoll also waits without end on a negative timeout, so that becomes 0. With one entry the
    // count is 0 or 1, which is returned as it stands.
    int ready = WSAPoll(&entry, 1, timeout_ms < 0 ? 0 : timeout_ms);
    if (ready > 0 && (entry.revents & (POLLERR | POLLNVAL)))
        return -1;
    return ready < 0 ? -1 : ready;
}

long monitor_socket_receive(uintptr_t socket, char *buffer, size_t size)
{
    // Winsock takes the length as an int, so `size` must fit in one. Its SOCKET_ERROR is -1, the
    // value the callers expect on failure.
    return recv((SOCKET)socket, buffer, (int)size, 0);
}

long monitor_socket_send(uintptr_t socket, const char *buffer, size_t size)
{
    // No flag is needed here: Windows raises no signal when the peer has closed, and send just
    // fails.
    return send((SOCKET)socket, buffer, (int)size, 0);
}

void monitor_socket_end(uintptr_t socket)
{
    // Only sending ends; what the peer still sends can be received until the socket is closed.
    shutdown((SOCKET)socket, SD_SEND);
}

void monitor_socket_close(uintptr_t socket)
{
    closesocket((SOCKET)socket);
}
