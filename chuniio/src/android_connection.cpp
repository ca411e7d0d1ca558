/*
 * An Android connection's record and its sending side: making and releasing
 * the record, sending whole packets (on the stream, or to the UDP destination
 * of the latest accepted "CON"), and the LED sender thread, which runs the LED update
 * rule every 10 ms while the phone is connected. Reading and reacting to the
 * phone's packets is in android_receiver.cpp.
 */
#include "chuniio/src/android_connection.h"

#include "chuniio/src/android_slots.h"
#include "chuniio/src/server_log.h"

#include <new>

enum {
    led_pass_ms = 10,
    unconnected_wait_ms = 50,
};

android_connection *android_connection_create(SOCKET sock, bool tcp,
                                              shared_buffer *buffer,
                                              int holders)
{
    void *memory = malloc(sizeof(android_connection));
    if (memory == NULL)
        return NULL;
    HANDLE stop_event = CreateEventW(NULL, TRUE, FALSE, NULL);
    if (stop_event == NULL) {
        free(memory);
        return NULL;
    }
    android_connection *connection = new (memory) android_connection();
    connection->stop_event = stop_event;
    connection->sock = sock;
    connection->running.store(true);
    connection->connected.store(tcp); // a TCP phone gets LED packets at once
    connection->buffer = buffer;
    connection->device.slot = device_none;
    connection->tcp = tcp;
    connection->holders.store(holders);
    connection->last_heard.store(GetTickCount());
    InitializeCriticalSection(&connection->send_lock);
    return connection;
}

void android_connection_leave(android_connection *connection)
{
    if (connection->holders.fetch_sub(1) != 1)
        return;
    status_device_gone(connection->status.load(), status_gone_closed);
    // The datagram socket is the server's and stays open.
    if (connection->tcp) {
        android_slots_release(connection);
        closesocket(connection->sock);
    }
    DeleteCriticalSection(&connection->send_lock);
    CloseHandle(connection->stop_event);
    connection->~android_connection();
    free(connection);
}

void android_connection_stop(android_connection *connection)
{
    connection->connected.store(false);
    connection->running.store(false);
    SetEvent(connection->stop_event);
    // The socket stays open for the threads that still use it; only the
    // last holder closes it.
    if (connection->tcp)
        shutdown(connection->sock, SD_BOTH);
}

bool android_socket_error_transient(int os_error)
{
    return os_error == WSAEWOULDBLOCK || os_error == WSAEINTR || os_error == WSAETIMEDOUT;
}

void android_set_destination(android_connection *connection,
                             const sockaddr_in *destination)
{
    EnterCriticalSection(&connection->send_lock);
    connection->has_destination = true;
    connection->destination = *destination;
    LeaveCriticalSection(&connection->send_lock);
}

// A stream send may take a packet in parts; the rest follows until all is
// out. A failure once part of it is out leaves the packet cut short, which
// *out_of_step tells: a later packet would follow half of this one.
static bool send_stream(SOCKET sock, const uint8_t *bytes, int size,
                        bool *out_of_step)
{
    int sent = 0;
    while (sent < size) {
        int result = sendto(sock, (const char *)bytes + sent, size - sent, 0,
                            NULL, 0);
        if (result == SOCKET_ERROR) {
            *out_of_step = sent > 0;
            return false;
        }
        sent += result;
    }
    return true;
}

bool android_send(android_connection *connection, const uint8_t *bytes,
                  int size, int *os_error, bool *out_of_step)
{
    EnterCriticalSection(&connection->send_lock);
    bool sent = true;
    *out_of_step = false;
    if (connection->tcp) {
        sent = send_stream(connection->sock, bytes, size, out_of_step);
    } else if (connection->has_destination) {
        sent = sendto(connection->sock, (const char *)bytes, size, 0,
                      (const sockaddr *)&connection->destination,
                      sizeof(connection->destination)) != SOCKET_ERROR;
    }
    *os_error = sent ? 0 : WSAGetLastError();
    LeaveCriticalSection(&connection->send_lock);
    return sent;
}

void android_end_after_send_failure(android_connection *connection)
{
    server_log("[Android: INFO] Device disconnected!\n");
    status_device_ending(connection->status.load(), status_gone_send_failed);
    android_connection_stop(connection);
}

// One pass's send and what its failure means. False when the connection
// ends; *retry when the next pass is to start at once.
static bool send_led_packet(android_connection *connection,
                            const uint8_t *packet, bool *retry)
{
    int os_error;
    bool out_of_step;
    *retry = false;
    bool sent = android_send(connection, packet, packet_led_size, &os_error,
                             &out_of_step);
    status_device_led(connection->status.load(std::memory_order_relaxed), sent);
    if (sent)
        return true;
    server_log("[Android:ERROR] Cannot send packet: error %lu\n",
               (unsigned long)os_error);
    if (!connection->tcp)
        return true;
    if (!out_of_step && android_socket_error_transient(os_error)) {
        *retry = true;
        return true;
    }
    android_end_after_send_failure(connection);
    return false;
}

unsigned __stdcall android_led_sender(void *context)
{
    android_connection *connection = (android_connection *)context;
    uint8_t packet[packet_led_size];

    while (connection->running.load()) {
        if (!connection->connected.load()) {
            WaitForSingleObject(connection->stop_event, unconnected_wait_ms);
            continue;
        }
        if (packet_led_pass(&connection->led, connection->buffer, packet)) {
            bool retry;
            if (!send_led_packet(connection, packet, &retry))
                break;
            if (retry)
                continue;
            packet_led_sent(&connection->led);
        }
        WaitForSingleObject(connection->stop_event, led_pass_ms);
    }
    android_connection_leave(connection);
    return 0;
}
