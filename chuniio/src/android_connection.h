/*
 * One Android phone connection: its record, shared by its receiver and its
 * LED sender, and the two thread bodies. TCP connections are made by the
 * listener at accept and released by whichever of their threads ends second;
 * the one UDP connection lives on the server's datagram socket and is
 * released by the listener after both threads have ended. The listener
 * itself is in android_server.cpp.
 */
#pragma once

#include "chuniio/src/device_table.h"
#include "chuniio/src/packet.h"
#include "chuniio/src/status_block.h"
#include "common/shm_layout.h"
#include "compat/win32.h"

#include <atomic>

enum { android_address_size = 40 };

// A TCP connection's place: none yet (or refused), held, or handed to a
// newcomer while its threads still run.
enum android_place { android_place_none, android_place_held, android_place_given_up };

struct android_connection {
    SOCKET sock;
    char remote_address[android_address_size]; // text, from the latest "CON"
    uint16_t remote_port;                        // host byte order
    std::atomic<bool> running;
    std::atomic<bool> connected; // LED packets and PIN replies only while set
    uint32_t last_sequence; // TCP; each UDP sender keeps its own
    uint8_t last_card_id[10];
    led_sender_state led;
    shared_buffer *buffer;
    // Over TCP the connection is one device, in the table from its first
    // valid packet until its receiver ends; over UDP each sender is one
    // (android_senders.h) and this one stays unused. The receiver's alone.
    device_state device;

    bool tcp;
    // Set by the receiver at every recognised packet (its tick too); the
    // tick starts at the accept. The listener reads both to find who is
    // streaming and who has been silent longest; the receiver ends a
    // connection that stays unheard too long after its accept.
    std::atomic<bool> heard;
    std::atomic<DWORD> last_heard;
    // The threads (and, for UDP, the listener) that still hold the record;
    // the last to let go releases it.
    std::atomic<int> holders;
    // Set when the connection ends, so that the LED sender's waits end at
    // once and the record goes soon after.
    HANDLE stop_event;
    // Where the record stands in the slot table (android_slots.cpp), under
    // the table's lock.
    android_place place;
    // Serialises the sends of both threads (a PIN reply never lands inside a
    // LED packet on the stream) and guards the UDP destination, which the
    // receiver replaces whole on "CON" and the LED sender reads.
    CRITICAL_SECTION send_lock;
    bool has_destination;
    sockaddr_in destination;
    // A UDP "CON" that names another address than its datagram's source is
    // refused; the first refusal since the last accepted "CON" is logged.
    bool refusal_logged;

    // The device's place in the status block; null when it has none. A TCP
    // connection is one device from its accept on. Over UDP each sender has
    // its own (android_senders.h) and this is the one of the sender whose
    // "CON" the LED packets follow, for the LED sender's counters.
    std::atomic<status_device *> status;
};

// Null when no memory can be had. `holders` counts who will let go of it.
android_connection *android_connection_create(SOCKET sock, bool tcp,
                                              shared_buffer *buffer,
                                              int holders);
// The last holder clears what a TCP phone held, gives back its place, closes
// its socket and frees the record.
void android_connection_leave(android_connection *connection);
// Ends the connection from any thread: clears `connected` and `running`,
// wakes the LED sender and, on TCP, ends the socket's both directions so
// that a waiting receive returns. The record stays until its holders leave.
void android_connection_stop(android_connection *connection);

unsigned __stdcall android_receiver(void *connection);
unsigned __stdcall android_led_sender(void *connection);

/*
 * Sends a whole packet: on the stream for TCP, to the destination of the
 * latest accepted "CON" for UDP (nothing is sent, and true comes back,
 * before the first). On failure returns false with the socket error code,
 * and *out_of_step says that the stream took part of the packet before it
 * failed: the phone would read the next packet from inside this one, so
 * the connection cannot go on.
 */
bool android_send(android_connection *connection, const uint8_t *bytes,
                  int size, int *os_error, bool *out_of_step);
// A TCP send that the connection cannot get past: logged, and it ends.
void android_end_after_send_failure(android_connection *connection);

// The receiver's part of an accepted UDP "CON": where the LED packets and
// PIN replies go from now on.
void android_set_destination(android_connection *connection,
                             const sockaddr_in *destination);

// A phone that has sent no valid packet this long after its accept is
// closed: a real one sends within a second.
enum { android_first_packet_ms = 3000 };

// Checks `sequence` against the device's `*last` and stores it there; the
// findings are logged and counted in `device`.
void android_check_sequence(uint32_t *last, status_device *device,
                            uint32_t sequence);
// The device has gone: out of the union, and its card, if it lies on, off
// the reader, with the removal's log line.
void android_device_leave(android_connection *connection, device_state *device);
void android_log_card(uint8_t card_type, const uint8_t id[10]);

// Socket errors (WSAGetLastError; Winsock sets no errno) of a call that may
// succeed when made again: nothing to take yet, a signal, a timeout.
bool android_socket_error_transient(int os_error);
