/*
 * POSIX stand-ins for the Winsock 2.2 calls the Android server makes, with
 * the Windows behaviour it relies on written next to each declaration. Where
 * Winsock and POSIX share a name but not a behaviour (timeouts, accept, error
 * reporting), a macro sends the module's call to a compat_ function, so the
 * module sees what Windows does (only in module translation units: see the
 * end of this file). Not an emulator: only the calls the modules make have
 * Windows behaviour; the rest of the POSIX socket calls, declared by the
 * system headers below, keep their POSIX behaviour. Included at the end of
 * compat/win32_posix.h.
 *
 * Error reporting, for every call here: a failure returns SOCKET_ERROR (or
 * INVALID_SOCKET, or NULL) and leaves its Winsock code (WSAE...) for
 * WSAGetLastError, which is the thread's last-error slot, as on Windows.
 * errno is left exactly as it was: Winsock never sets it (on Windows, errno's
 * EWOULDBLOCK is 140 and EAGAIN 11, and only the C runtime sets them).
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

typedef uintptr_t SOCKET;
#define INVALID_SOCKET (~(SOCKET)0)
#define SOCKET_ERROR (-1)

#define MAKEWORD(low, high) ((WORD)(((BYTE)(low)) | (((WORD)(BYTE)(high)) << 8)))

// The Winsock error codes, as WSAGetLastError returns them.
#define WSAEINTR 10004
#define WSAEBADF 10009
#define WSAEACCES 10013
#define WSAEFAULT 10014
#define WSAEINVAL 10022
#define WSAEMFILE 10024
#define WSAEWOULDBLOCK 10035
#define WSAEINPROGRESS 10036
#define WSAEALREADY 10037
#define WSAENOTSOCK 10038
#define WSAEDESTADDRREQ 10039
#define WSAEMSGSIZE 10040
#define WSAEPROTOTYPE 10041
#define WSAENOPROTOOPT 10042
#define WSAEPROTONOSUPPORT 10043
#define WSAESOCKTNOSUPPORT 10044
#define WSAEOPNOTSUPP 10045
#define WSAEPFNOSUPPORT 10046
#define WSAEAFNOSUPPORT 10047
#define WSAEADDRINUSE 10048
#define WSAEADDRNOTAVAIL 10049
#define WSAENETDOWN 10050
#define WSAENETUNREACH 10051
#define WSAENETRESET 10052
#define WSAECONNABORTED 10053
#define WSAECONNRESET 10054
#define WSAENOBUFS 10055
#define WSAEISCONN 10056
#define WSAENOTCONN 10057
#define WSAESHUTDOWN 10058
#define WSAETIMEDOUT 10060
#define WSAECONNREFUSED 10061
#define WSAEHOSTDOWN 10064
#define WSAEHOSTUNREACH 10065
#define WSASYSNOTREADY 10091
#define WSAVERNOTSUPPORTED 10092
#define WSANOTINITIALISED 10093
#define WSA_INVALID_PARAMETER 87

typedef struct WSAData {
    WORD wVersion;
    WORD wHighVersion;
    char szDescription[257];
    char szSystemStatus[129];
    unsigned short iMaxSockets;
    unsigned short iMaxUdpDg;
    char *lpVendorInfo;
} WSADATA, *LPWSADATA;

extern "C" {

/*
 * Start-up. Returns 0 and fills *data when the version's major number is 2
 * or more (the stand-in is 2.2), else WSAVERNOTSUPPORTED; the code is the
 * result, as on Windows, not WSAGetLastError. Calls before it work here,
 * where Windows would fail them with WSANOTINITIALISED.
 */
int WSAStartup(WORD version, LPWSADATA data);
int WSAGetLastError(void);

SOCKET compat_socket(int family, int type, int protocol);
int closesocket(SOCKET s);

/*
 * SO_RCVTIMEO and SO_SNDTIMEO at SOL_SOCKET take a DWORD of milliseconds
 * (0: no timeout), as on Windows; POSIX wants a struct timeval. Every other
 * option is passed on unchanged.
 */
int compat_setsockopt(SOCKET s, int level, int name, const char *value,
                      int length);
/*
 * A stream socket binds to a port whose earlier connections linger in
 * TIME-WAIT, as on Windows (Linux refuses that without SO_REUSEADDR, so a
 * host restarted within a minute of a phone's disconnect could not listen);
 * a port that another socket listens on, or that another datagram socket
 * holds, still fails with WSAEADDRINUSE. Unlike Windows, two stream sockets
 * that both bound here may share a port while neither listens; whichever
 * listens second then fails with WSAEADDRINUSE.
 */
int compat_bind(SOCKET s, const struct sockaddr *address, int length);
// Fails with WSAEINVAL on an unbound socket, as on Windows (POSIX would
// bind it to a random port).
int compat_listen(SOCKET s, int backlog);
/*
 * Waits for a connection however long it takes: Winsock's accept ignores
 * SO_RCVTIMEO (Linux's gives up when it runs out) and is not interrupted by
 * signals. A connection that the peer dropped before it was accepted fails
 * with WSAECONNRESET, as on Windows.
 */
SOCKET compat_accept(SOCKET s, struct sockaddr *address, int *length);
/*
 * A receive that runs out of its SO_RCVTIMEO fails with WSAETIMEDOUT (POSIX:
 * EAGAIN) and the socket stays usable. A peer that closed gives 0. Signals
 * do not interrupt it.
 */
int compat_recv(SOCKET s, char *buffer, int length, int flags);
/*
 * As compat_recv, and Windows' datagram rules: a datagram longer than
 * `length` fills the buffer and fails with WSAEMSGSIZE (POSIX cuts it and
 * succeeds); a socket not bound to a port fails at once with WSAEINVAL (POSIX
 * would wait).
 */
int compat_recvfrom(SOCKET s, char *buffer, int length, int flags,
                    struct sockaddr *from, int *from_length);
/*
 * Sends never raise SIGPIPE (Windows has none): a connection that the peer
 * has reset fails with WSAECONNRESET. A send that runs out of its
 * SO_SNDTIMEO fails with WSAETIMEDOUT. On a connected stream the modules
 * pass no address to sendto.
 */
int compat_send(SOCKET s, const char *buffer, int length, int flags);
int compat_sendto(SOCKET s, const char *buffer, int length, int flags,
                  const struct sockaddr *to, int to_length);
/*
 * SD_BOTH (the only one the modules use) ends both directions: a receive
 * that waits on the socket in another thread returns 0 at once, a send
 * fails. The socket stays open until closesocket.
 */
#define SD_BOTH 2
int compat_shutdown(SOCKET s, int how);
/*
 * Address text. Windows writes the last 32 bits of an IPv6 ISATAP address
 * (interface ID 0:5efe or 200:5efe) in dotted decimal, so its text can reach
 * 44 characters where glibc's never passes 39; the stand-in writes those
 * addresses the Windows way and every other one as glibc does. A buffer too
 * small for the text fails with WSA_INVALID_PARAMETER and receives nothing.
 * inet_pton is the POSIX one: Windows' agrees.
 */
const char *compat_inet_ntop(int family, const void *address, char *out,
                             size_t size);

} // extern "C"

/*
 * The Winsock names in module translation units (CMake defines
 * STRUMLIGHT_WINSOCK_NAMES for the module objects and for the stand-in's own
 * tests). Other native code that includes this header, such as test support
 * acting as a peer, keeps the POSIX calls with their POSIX behaviour.
 *
 * The rule that keeps this sound: no header seen by both module and
 * non-module units may use the renamed names (socket, setsockopt, bind,
 * listen, accept, recv, recvfrom, send, sendto, shutdown, inet_ntop), not
 * even in an inline function or a declaration. The same text would call
 * compat_recv in one unit and recv in another, and an inline function
 * defined twice that way breaks the one-definition rule without a word from
 * the linker. Such calls belong in a .cpp file of one side.
 */
#ifdef STRUMLIGHT_WINSOCK_NAMES
#define socket compat_socket
#define setsockopt compat_setsockopt
#define bind compat_bind
#define listen compat_listen
#define accept compat_accept
#define recv compat_recv
#define recvfrom compat_recvfrom
#define send compat_send
#define sendto compat_sendto
#define shutdown compat_shutdown
#define inet_ntop compat_inet_ntop
#endif
