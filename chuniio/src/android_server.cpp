/*
 * The Android server's start and its listener: the settings, Winsock, and
 * one listener thread for the life of the process. In TCP mode it accepts
 * phones up to the cap of android_slots.cpp, each served by its own receiver
 * and LED sender; in UDP mode the one connection lives on the server's datagram
 * socket. The connections themselves are in android_connection.cpp and
 * android_receiver.cpp. Nothing stops the server or cleans up Winsock.
 */
#include "chuniio/src/android_server.h"

#include "chuniio/src/android_connection.h"
#include "chuniio/src/android_slots.h"
#include "chuniio/src/config.h"
#include "chuniio/src/server_log.h"

// The settings: written once before the listener starts, then only read.
static bool android_tcp;
static uint16_t android_port;

enum {
    tcp_timeout_ms = 50,
    udp_timeout_ms = 2000,
    // Room for a burst: connections that come back to back faster than the
    // listener takes them must not fill the queue, or the system drops the
    // next phone's SYN and the phone tries again only a second later. 200
    // is the most Windows grants.
    listen_backlog = 200,
    accept_retry_pause_ms = 100,
};

static bool set_timeouts(SOCKET sock, DWORD ms)
{
    bool ok = setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, (const char *)&ms,
                         sizeof(ms)) != SOCKET_ERROR &&
              setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, (const char *)&ms,
                         sizeof(ms)) != SOCKET_ERROR;
    if (!ok)
        server_log("[Android:ERROR] Cannot set socket timeouts: error %ld\n",
                   (long)WSAGetLastError());
    return ok;
}

// A socket of the type on any local address and the port; logs what fails.
static SOCKET open_socket(int type, int protocol, DWORD timeout_ms,
                          bool *bound)
{
    SOCKET sock = socket(AF_INET, type, protocol);
    if (sock == INVALID_SOCKET) {
        server_log("[Android:ERROR] Cannot create socket: error %ld\n",
                   (long)WSAGetLastError());
        return sock;
    }
    set_timeouts(sock, timeout_ms);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(android_port);
    *bound = bind(sock, (const sockaddr *)&address, sizeof(address)) !=
             SOCKET_ERROR;
    if (!*bound)
        server_log("[Android:ERROR] Cannot bind to port %d: error %ld\n",
                   android_port, (long)WSAGetLastError());
    return sock;
}

static bool start_thread(unsigned(__stdcall *body)(void *),
                         android_connection *connection, HANDLE *handle)
{
    *handle = (HANDLE)_beginthreadex(NULL, 0, body, connection, 0, NULL);
    if (*handle != NULL)
        return true;
    server_log("[Android:ERROR] Cannot start connection thread: errno %d\n",
               errno);
    // The thread that never ran lets go of its share, and the other ends.
    android_connection_stop(connection);
    android_connection_leave(connection);
    return false;
}

// The LED sender first, then the receiver; handles into `threads`.
static void start_connection(android_connection *connection,
                             HANDLE threads[2])
{
    start_thread(android_led_sender, connection, &threads[0]);
    start_thread(android_receiver, connection, &threads[1]);
}

// The peer's address as text into `text`, empty when it has none.
static void log_accepted(const sockaddr_in *peer, char text[INET_ADDRSTRLEN])
{
    if (inet_ntop(AF_INET, &peer->sin_addr, text, INET_ADDRSTRLEN) != NULL)
        server_log("[Android: INFO] Device %s:%d connected.\n", text,
                   ntohs(peer->sin_port));
    else
        text[0] = '\0';
}

static void serve_accepted(SOCKET sock, const sockaddr_in *peer,
                           shared_buffer *buffer)
{
    char address[INET_ADDRSTRLEN];
    log_accepted(peer, address);
    android_connection *connection =
        android_connection_create(sock, true, buffer, 2);
    if (connection == NULL) {
        server_log("[Android:ERROR] Out of memory for the device's record\n");
        closesocket(sock);
        return;
    }
    connection->status.store(status_device_open(status_transport_tcp, address,
                                                ntohs(peer->sin_port)));
    if (!android_slots_take(connection)) {
        status_device_ending(connection->status.load(), status_gone_refused);
        connection->holders.store(1); // no thread will hold it
        android_connection_leave(connection);
        return;
    }
    HANDLE threads[2];
    start_connection(connection, threads);
    for (HANDLE thread : threads) {
        if (thread != NULL)
            CloseHandle(thread); // nobody waits for a TCP connection
    }
}

/*
 * Errors of accept that no later call can get past: the listening socket
 * itself is unusable. Every other one (a phone that reset before it was
 * taken, no free handles or buffers for a moment, an interrupted call) may
 * pass, and the listener tries again.
 */
static bool accept_error_is_final(int os_error)
{
    return os_error == WSANOTINITIALISED || os_error == WSAENOTSOCK ||
           os_error == WSAEINVAL || os_error == WSAEOPNOTSUPP ||
           os_error == WSAEFAULT || os_error == WSAEBADF;
}

static void accept_phones(SOCKET listener, shared_buffer *buffer)
{
    for (;;) {
        sockaddr_in peer{};
        int length = sizeof(peer);
        SOCKET sock = accept(listener, (sockaddr *)&peer, &length);
        if (sock != INVALID_SOCKET) {
            serve_accepted(sock, &peer, buffer);
            continue;
        }
        int os_error = WSAGetLastError();
        if (accept_error_is_final(os_error)) {
            server_log("[Android:ERROR] Cannot accept device: error %ld, no "
                       "more devices will be accepted\n",
                       (long)os_error);
            return;
        }
        server_log("[Android:ERROR] Cannot accept device: error %ld, trying "
                   "again\n",
                   (long)os_error);
        Sleep(accept_retry_pause_ms);
    }
}

static void run_tcp(shared_buffer *buffer)
{
    server_log("[Android: INFO] Mode: TCP\n");
    bool bound = false;
    SOCKET listener = open_socket(SOCK_STREAM, IPPROTO_TCP, tcp_timeout_ms,
                                  &bound);
    if (listener == INVALID_SOCKET)
        return;
    if (!bound)
        goto done;
    if (listen(listener, listen_backlog) == SOCKET_ERROR) {
        server_log("[Android:ERROR] Cannot listen on port %d: error %ld\n",
                   android_port, (long)WSAGetLastError());
        goto done;
    }
    server_log("[Android: INFO] Waiting for device on port %d...\n",
               android_port);
    accept_phones(listener, buffer);
done:
    closesocket(listener);
}

/*
 * The one UDP connection. A socket that could not be bound still gets its
 * connection, as a bound one would: its receives fail at once, and the
 * receiver paces itself (android_receiver.cpp).
 */
static void run_udp(shared_buffer *buffer)
{
    server_log("[Android: INFO] Mode: UDP\n");
    bool bound = false;
    SOCKET sock = open_socket(SOCK_DGRAM, IPPROTO_UDP, udp_timeout_ms, &bound);
    if (sock == INVALID_SOCKET)
        return;
    server_log("[Android: INFO] Waiting for device on port %d...\n",
               android_port);
    // The two threads and this listener hold the record.
    android_connection *connection =
        android_connection_create(sock, false, buffer, 3);
    if (connection == NULL) {
        server_log("[Android:ERROR] Out of memory for the device's record\n");
        closesocket(sock);
        return;
    }
    HANDLE threads[2];
    start_connection(connection, threads);
    for (HANDLE thread : threads) {
        if (thread != NULL) {
            WaitForSingleObject(thread, INFINITE);
            CloseHandle(thread);
        }
    }
    android_connection_leave(connection);
    // The connection leaves the server's socket open; once its threads have
    // ended (one that could not start ends the other), nothing uses it.
    closesocket(sock);
}

static unsigned __stdcall android_listener(void *context)
{
    shared_buffer *buffer = (shared_buffer *)context;
    if (android_tcp)
        run_tcp(buffer);
    else
        run_udp(buffer);
    return 0;
}

HRESULT android_server_init(shared_buffer *buffer)
{
    const wchar_t *ini = L".\\segatools.ini";
    android_tcp = setting_serves_tcp(config_read_setting(setting_tcp, ini));
    android_port = (uint16_t)config_read_setting(setting_port, ini);
    android_slots_init(config_read_setting(setting_max_phones, ini));
    status_block_note_android(android_tcp, android_port);

    WSADATA wsa_data;
    int result = WSAStartup(MAKEWORD(2, 2), &wsa_data);
    if (result != 0) {
        server_log("[Android:ERROR] WSA startup failed, os error %ld\n",
                   (long)result);
        return E_FAIL;
    }
    // Without a listener the start still succeeds, as the host expects;
    // the line says why no phone can connect.
    HANDLE listener =
        (HANDLE)_beginthreadex(NULL, 0, android_listener, buffer, 0, NULL);
    if (listener == NULL) {
        server_log("[Android:ERROR] Cannot start listener thread: errno %d\n",
                   errno);
        return S_OK;
    }
    CloseHandle(listener); // the listener is never waited for
    return S_OK;
}
