/*
 * POSIX implementation of the Winsock stand-ins declared in
 * compat/winsock_posix.h: Windows' error codes, millisecond timeouts, an
 * accept that waits, Windows' datagram and address-text rules. Behaviour is
 * described next to each declaration.
 */
#include "compat/win32.h"
#include "compat/posix_internal.h"
#include "compat/test_hooks.h"

#include <atomic>

// This file calls the POSIX functions behind the names the modules use.
#undef socket
#undef setsockopt
#undef bind
#undef listen
#undef accept
#undef recv
#undef recvfrom
#undef send
#undef sendto
#undef shutdown
#undef inet_ntop

#include <poll.h>
#include <unistd.h>

// Records a failed POSIX call's error for WSAGetLastError and puts errno
// back as it was before the call.
static int fail(int wsa_error, int saved_errno)
{
    SetLastError((DWORD)wsa_error);
    errno = saved_errno;
    return SOCKET_ERROR;
}

static int fail_errno(int saved_errno)
{
    return fail(compat_windows_error(errno).socket, saved_errno);
}

// The modules' sockets block with a timeout, so POSIX's EAGAIN is the
// timeout running out, which Windows reports as WSAETIMEDOUT.
static int fail_transfer(int saved_errno)
{
    int err = errno;
    return fail(err == EAGAIN ? WSAETIMEDOUT : compat_windows_error(err).socket,
                saved_errno);
}

int WSAStartup(WORD version, LPWSADATA data)
{
    int injected;
    if (compat_injected_failure(call_WSAStartup, &injected))
        return injected;
    if ((version & 0xFF) < 2)
        return WSAVERNOTSUPPORTED;
    memset(data, 0, sizeof(*data));
    data->wVersion = MAKEWORD(2, 2);
    data->wHighVersion = MAKEWORD(2, 2);
    strcpy(data->szDescription, "WinSock 2.0 (POSIX stand-in)");
    strcpy(data->szSystemStatus, "Running");
    return 0;
}

int WSAGetLastError(void)
{
    return (int)GetLastError();
}

SOCKET compat_socket(int family, int type, int protocol)
{
    int saved = errno;
    int injected;
    if (compat_injected_failure(call_socket, &injected)) {
        fail(injected, saved);
        return INVALID_SOCKET;
    }
    int fd = socket(family, type, protocol);
    if (fd < 0) {
        fail_errno(saved);
        return INVALID_SOCKET;
    }
    return (SOCKET)fd;
}

int closesocket(SOCKET s)
{
    int saved = errno;
    if (close((int)s) != 0)
        return fail_errno(saved);
    return 0;
}

int compat_setsockopt(SOCKET s, int level, int name, const char *value,
                      int length)
{
    int saved = errno;
    int injected;
    if (compat_injected_failure(call_setsockopt, &injected))
        return fail(injected, saved);
    int result;
    if (level == SOL_SOCKET && (name == SO_RCVTIMEO || name == SO_SNDTIMEO)) {
        if (value == NULL || length < (int)sizeof(DWORD))
            return fail(WSAEFAULT, saved);
        DWORD ms;
        memcpy(&ms, value, sizeof(ms));
        struct timeval tv;
        tv.tv_sec = ms / 1000;
        tv.tv_usec = (suseconds_t)(ms % 1000) * 1000;
        result = setsockopt((int)s, level, name, &tv, sizeof(tv));
    } else {
        result = setsockopt((int)s, level, name, value, (socklen_t)length);
    }
    if (result != 0)
        return fail_errno(saved);
    return 0;
}

static bool is_stream(int fd)
{
    int type = 0;
    socklen_t length = sizeof(type);
    return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 &&
           type == SOCK_STREAM;
}

// Linux's SO_REUSEADDR on a stream socket gives Windows' default: TIME-WAIT
// does not hold the port, a listener does. Datagram sockets never take it:
// there it would let two sockets share a port.
int compat_bind(SOCKET s, const struct sockaddr *address, int length)
{
    int saved = errno;
    int injected;
    if (compat_injected_failure(call_bind, &injected))
        return fail(injected, saved);
    if (is_stream((int)s)) {
        int on = 1;
        setsockopt((int)s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    }
    if (bind((int)s, address, (socklen_t)length) != 0)
        return fail_errno(saved);
    errno = saved;
    return 0;
}

// True when the socket is bound to a port (an IPv4 or IPv6 socket).
static bool is_bound(int fd)
{
    struct sockaddr_storage local;
    socklen_t length = sizeof(local);
    if (getsockname(fd, (struct sockaddr *)&local, &length) != 0)
        return true; // let the call itself report the fault
    if (local.ss_family == AF_INET)
        return ((struct sockaddr_in *)&local)->sin_port != 0;
    if (local.ss_family == AF_INET6)
        return ((struct sockaddr_in6 *)&local)->sin6_port != 0;
    return true;
}

int compat_listen(SOCKET s, int backlog)
{
    int saved = errno;
    int injected;
    if (compat_injected_failure(call_listen, &injected))
        return fail(injected, saved);
    if (!is_bound((int)s))
        return fail(WSAEINVAL, saved);
    if (listen((int)s, backlog) != 0)
        return fail_errno(saved);
    return 0;
}

SOCKET compat_accept(SOCKET s, struct sockaddr *address, int *length)
{
    int saved = errno;
    int injected;
    if (compat_injected_failure(call_accept, &injected)) {
        fail(injected, saved);
        return INVALID_SOCKET;
    }
    for (;;) {
        struct pollfd waiting = {(int)s, POLLIN, 0};
        if (poll(&waiting, 1, -1) < 0 && errno != EINTR) {
            fail_errno(saved);
            return INVALID_SOCKET;
        }
        socklen_t size = length ? (socklen_t)*length : 0;
        int fd = accept((int)s, address, length ? &size : NULL);
        if (fd >= 0) {
            if (length)
                *length = (int)size;
            errno = saved;
            return (SOCKET)fd;
        }
        // The receive timeout ran out, or a signal came: Windows waits on.
        if (errno == EAGAIN || errno == EINTR)
            continue;
        int err = errno;
        // Linux reports a connection that died in the queue in these ways.
        bool dropped = err == ECONNABORTED || err == EPROTO || err == ENONET;
        fail(dropped ? WSAECONNRESET : compat_windows_error(err).socket, saved);
        return INVALID_SOCKET;
    }
}

static std::atomic<int (*)(SOCKET, char *, int)> recv_source{nullptr};

void compat_set_recv_source(int (*source)(SOCKET s, char *buffer, int length))
{
    recv_source.store(source);
}

int compat_recv(SOCKET s, char *buffer, int length, int flags)
{
    int saved = errno;
    int injected;
    if (compat_injected_failure(call_recv, &injected))
        return fail(injected, saved);
    if (int (*source)(SOCKET, char *, int) = recv_source.load()) {
        int got = source(s, buffer, length);
        return got < 0 ? fail(-got, saved) : got;
    }
    ssize_t got;
    do {
        got = recv((int)s, buffer, (size_t)length, flags);
    } while (got < 0 && errno == EINTR);
    if (got < 0)
        return fail_transfer(saved);
    errno = saved;
    return (int)got;
}

int compat_recvfrom(SOCKET s, char *buffer, int length, int flags,
                    struct sockaddr *from, int *from_length)
{
    int saved = errno;
    if (!is_bound((int)s))
        return fail(WSAEINVAL, saved);
    struct iovec piece = {buffer, (size_t)length};
    struct msghdr message = {};
    message.msg_name = from;
    message.msg_namelen = from_length ? (socklen_t)*from_length : 0;
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    ssize_t got;
    do {
        got = recvmsg((int)s, &message, flags);
    } while (got < 0 && errno == EINTR);
    if (got < 0)
        return fail_transfer(saved);
    if (from_length)
        *from_length = (int)message.msg_namelen;
    if (message.msg_flags & MSG_TRUNC)
        return fail(WSAEMSGSIZE, saved);
    errno = saved;
    return (int)got;
}

int compat_send(SOCKET s, const char *buffer, int length, int flags)
{
    return compat_sendto(s, buffer, length, flags, NULL, 0);
}

static std::atomic<int> send_limit{0};

void compat_set_send_limit(int most)
{
    send_limit.store(most);
}

int compat_sendto(SOCKET s, const char *buffer, int length, int flags,
                  const struct sockaddr *to, int to_length)
{
    int saved = errno;
    int injected;
    if (compat_injected_failure(call_sendto, &injected))
        return fail(injected, saved);
    int most = send_limit.load();
    if (most > 0 && length > most)
        length = most;
    ssize_t sent;
    do {
        sent = sendto((int)s, buffer, (size_t)length, flags | MSG_NOSIGNAL, to,
                      (socklen_t)to_length);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0)
        return fail_transfer(saved);
    errno = saved;
    return (int)sent;
}

int compat_shutdown(SOCKET s, int how)
{
    int saved = errno;
    if (shutdown((int)s, how) != 0)
        return fail_errno(saved);
    errno = saved;
    return 0;
}

// ISATAP: interface ID 0000:5efe or 0200:5efe, then an IPv4 address.
static bool is_isatap(const uint8_t *bytes)
{
    return (bytes[8] == 0x00 || bytes[8] == 0x02) && bytes[9] == 0x00 &&
           bytes[10] == 0x5e && bytes[11] == 0xfe;
}

// Windows' text of an ISATAP address: six hex groups, the longest run of two
// or more zero groups written as "::", then the IPv4 address.
static void isatap_text(const uint8_t *bytes, char *text, size_t size)
{
    unsigned groups[6];
    for (int i = 0; i < 6; ++i)
        groups[i] = (unsigned)bytes[2 * i] << 8 | bytes[2 * i + 1];
    int best_start = -1, best_length = 1;
    for (int i = 0; i < 6;) {
        int j = i;
        while (j < 6 && groups[j] == 0)
            ++j;
        if (j - i > best_length) {
            best_start = i;
            best_length = j - i;
        }
        i = j > i ? j : i + 1;
    }
    size_t used = 0;
    for (int i = 0; i < 6; ++i) {
        if (i == best_start) {
            used += (size_t)snprintf(text + used, size - used, i == 0 ? "::" : ":");
            i += best_length - 1;
            continue;
        }
        used += (size_t)snprintf(text + used, size - used, "%x:", groups[i]);
    }
    snprintf(text + used, size - used, "%u.%u.%u.%u", bytes[12], bytes[13],
             bytes[14], bytes[15]);
}

const char *compat_inet_ntop(int family, const void *address, char *out,
                             size_t size)
{
    int saved = errno;
    char text[64];
    if (family == AF_INET6 && is_isatap((const uint8_t *)address)) {
        isatap_text((const uint8_t *)address, text, sizeof(text));
    } else if (inet_ntop(family, address, text, sizeof(text)) == NULL) {
        fail_errno(saved);
        return NULL;
    }
    if (out == NULL || strlen(text) >= size) {
        fail(WSA_INVALID_PARAMETER, saved);
        return NULL;
    }
    memcpy(out, text, strlen(text) + 1);
    errno = saved;
    return out;
}
