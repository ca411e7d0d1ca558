/*
 * The receiving side of an Android connection: reading packets off the TCP
 * stream (length byte, tag, rest) or one per UDP datagram, each with the
 * device that sent it (the TCP connection, or the UDP sender), and the
 * reactions to them: input into that device's part of the union with the
 * sequence check, "CON" (on UDP only one that names its own source), "DIS"
 * (which on UDP takes the sender out of the union), the PIN reply and the
 * card with its log lines. A TCP device leaves when its receiver ends.
 * Sending and the LED sender are in android_connection.cpp.
 */
#include "chuniio/src/android_connection.h"

#include "chuniio/src/android_senders.h"
#include "chuniio/src/server_log.h"
#include "common/card_id_text.h"

// What the buffer holds behind a header, for draining a packet too long.
static const int body_room = packet_max_size - packet_header_size;
static const DWORD failing_socket_pause_ms = 50; // see receive_datagram

enum read_result { read_done, read_stopped, read_ended };

// A connection that has sent no valid packet since its accept, for too
// long: logged, and the read ends it.
static bool unheard_too_long(const android_connection *connection)
{
    if (connection->heard.load() ||
        GetTickCount() - connection->last_heard.load() <
            android_first_packet_ms)
        return false;
    server_log("[Android: INFO] Device disconnected (no valid packet within "
               "%d ms)\n",
               android_first_packet_ms);
    status_device_ending(connection->status.load(), status_gone_unheard);
    return true;
}

/*
 * Reads until `want` bytes stand at `at` (`*have` already do). The 50 ms
 * receive timeout and the transient errors are retried, keeping what is in;
 * a clear `running` ends the wait. A closed or failed connection, and one
 * that has sent no valid packet too long after its accept, is logged.
 */
static read_result read_until(android_connection *connection, uint8_t *at,
                              int *have, int want)
{
    while (*have < want) {
        errno = 0; // only for the log line: Winsock sets none
        int got = recv(connection->sock, (char *)at + *have, want - *have, 0);
        if (got > 0) {
            *have += got;
            // Bytes that never make a valid packet do not keep it open.
            if (unheard_too_long(connection))
                return read_ended;
            continue;
        }
        // A phone that closed has no error code; the last one would mislead.
        int os_error = got == 0 ? 0 : WSAGetLastError();
        int err = errno;
        // A stopped connection's socket is shut down: its end is no news.
        if (!connection->running.load())
            return read_stopped;
        if (got < 0 && android_socket_error_transient(os_error)) {
            if (unheard_too_long(connection))
                return read_ended;
            continue;
        }
        server_log("[Android: INFO] Device disconnected (could not read data, "
                   "errno %d, os error %ld)\n",
                   err, (long)os_error);
        status_device_ending(connection->status.load(),
                             got == 0 ? status_gone_closed : status_gone_read_failed);
        return read_ended;
    }
    return read_done;
}

/*
 * One packet off the stream; *size is what the dispatch gets, 0 for a packet
 * too long for the buffer, which is drained in pieces over the buffer's tail
 * (packet_frame_of).
 */
static read_result read_stream_packet(android_connection *connection,
                                      uint8_t packet[packet_max_size],
                                      size_t *size)
{
    int have = 0;
    *size = packet_header_size;
    read_result result = read_until(connection, packet, &have, packet_header_size);
    if (result != read_done)
        return result;
    packet_frame frame = packet_frame_of(packet[0]);
    *size = frame.keep;
    if (frame.keep > packet_header_size)
        return read_until(connection, packet, &have, (int)frame.keep);
    for (int left = (int)frame.drain; left > 0 && result == read_done;) {
        int piece = left < body_room ? left : body_room;
        int got = 0;
        result = read_until(connection, packet + packet_header_size, &got, piece);
        left -= piece;
    }
    return result;
}

void android_check_sequence(uint32_t *last_sequence, status_device *device,
                            uint32_t sequence)
{
    uint32_t last = *last_sequence;
    if (sequence < last) {
        server_log("[WARN] Packet #%u came too late\n", sequence);
        status_device_late(device);
    } else if (sequence - last > 1) { // last + 1 would wrap at the top
        server_log("[WARN] Packets between #%u and #%u total %u packet(s) are "
                   "missing, probably too late or dropped\n",
                   last, sequence, sequence - last - 1);
        status_device_missing(device, sequence - last - 1);
    } else if (sequence == last) {
        server_log("[WARN] Packet #%u duplicated\n", sequence);
        status_device_duplicated(device);
    }
    *last_sequence = sequence;
}

// The ID shows only its last four digits: the log reaches any debug viewer.
void android_log_card(uint8_t card_type, const uint8_t id[10])
{
    if (card_type > 1)
        return;
    char shown[card_id_text_size];
    card_id_text(id, card_type == 0 ? 10 : 8, card_id_shown_digits, shown);
    server_log("[Android: INFO] Card type: %s, ID: %s\n",
               card_type == 0 ? "AiMe" : "FeliCa", shown);
}

static void log_card_removed(android_connection *connection)
{
    server_log("[Android: INFO] Remote card removed.\n");
    memset(connection->last_card_id, 0, 10);
}

// The card goes into the block first; its log lines follow, so a reader of
// the log finds the card already there.
static void on_crd(android_connection *connection, device_state *device,
                   const uint8_t *packet)
{
    bool card_was_on =
        device_table_put_card(connection->buffer, device->slot, packet);
    const uint8_t *id = packet + 6;
    if (packet[4] != 0) {
        if (memcmp(id, connection->last_card_id, 10) != 0) {
            server_log("[Android: INFO] Got remote card.\n");
            android_log_card(packet[5], id);
            memcpy(connection->last_card_id, id, 10);
        }
    } else if (card_was_on) {
        log_card_removed(connection);
    }
}

void android_device_leave(android_connection *connection, device_state *device)
{
    if (device_table_leave(connection->buffer, device->slot))
        log_card_removed(connection);
    device->slot = device_none;
    memset(&device->input, 0, sizeof(device->input));
}

// The address of a "CON" as text. Text that does not fit remote_address (an
// IPv6 address written with an IPv4 tail can) leaves it empty.
static void store_address(android_connection *connection, int family,
                          const uint8_t *address)
{
    if (inet_ntop(family, address, connection->remote_address,
                  sizeof(connection->remote_address)) == NULL) {
        server_log("[Android:ERROR] Cannot store device address: error %ld\n",
                   (long)WSAGetLastError());
        memset(connection->remote_address, 0,
               sizeof(connection->remote_address));
    }
}

// The device's record: the TCP connection's, or the UDP sender's own
// (`sender` is null on TCP).
static status_device *status_of(android_connection *connection,
                                android_sender *sender)
{
    return sender != NULL ? sender->status
                          : connection->status.load(std::memory_order_relaxed);
}

static uint32_t *last_sequence_of(android_connection *connection,
                                  android_sender *sender)
{
    return sender != NULL ? &sender->last_sequence : &connection->last_sequence;
}

static void open_sender_record(android_sender *sender, const char *address,
                               uint16_t port)
{
    sender->status = status_device_open(status_transport_udp, address, port);
    sender->status_waits_for_con = sender->status == NULL;
}

// A UDP sender's record comes with its "CON", which is its first packet;
// the one it had before goes, and the LED counters follow it, as the LED
// packets do. A phone streaming without one (it was already playing when
// the game started) gets a record at its first packet.
static void start_udp_device(android_connection *connection,
                             android_sender *sender)
{
    status_device_gone(sender->status, status_gone_replaced);
    open_sender_record(sender, connection->remote_address,
                       connection->remote_port);
    connection->status.store(sender->status);
    status_device_heard(sender->status, false);
}

static void count_packet(android_connection *connection, android_sender *sender,
                         packet_tag tag)
{
    if (sender != NULL) {
        if (tag == packet_con)
            return; // start_udp_device counts it
        if (sender->status == NULL && !sender->status_waits_for_con)
            open_sender_record(sender, "", 0);
    }
    status_device_heard(status_of(connection, sender),
                        tag == packet_inp || tag == packet_ipt);
}

void android_sender_leave(android_connection *connection,
                          android_sender *sender, status_gone_reason reason)
{
    status_device *led_record = sender->status;
    connection->status.compare_exchange_strong(led_record, NULL);
    status_device_gone(sender->status, reason);
    sender->status = NULL;
    android_device_leave(connection, &sender->device);
}

// A UDP "CON" counts only when it names the address its datagram came
// from (its port may differ: an app may receive on another one), so that
// nobody can aim the LED stream at a third party.
static bool names_source(const uint8_t *packet, const sockaddr_in *source)
{
    return packet[4] == 1 && memcmp(packet + 7, &source->sin_addr, 4) == 0;
}

// Logged once until a "CON" is accepted: a flood of them says it once.
static void refuse_con(android_connection *connection, const uint8_t *packet,
                       const sockaddr_in *source)
{
    if (connection->refusal_logged)
        return;
    connection->refusal_logged = true;
    char named[64] = "an unknown address";
    int family = packet[4] == 1 ? AF_INET : packet[4] == 2 ? AF_INET6 : 0;
    if (family != 0 && inet_ntop(family, packet + 7, named, sizeof(named)) == NULL)
        strcpy(named, "an unreadable address");
    char from[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &source->sin_addr, from, sizeof(from));
    server_log("[Android:ERROR] CON refused: it names %s:%d but came from %s; "
               "a phone must announce the address it sends from\n",
               named, packet[5] << 8 | packet[6], from);
}

static void on_con(android_connection *connection, android_sender *sender,
                   const uint8_t *packet, const sockaddr_in *source)
{
    if (!connection->tcp && !names_source(packet, source)) {
        refuse_con(connection, packet, source);
        return;
    }
    if (packet[4] == 1)
        store_address(connection, AF_INET, packet + 7);
    else if (packet[4] == 2)
        store_address(connection, AF_INET6, packet + 7);
    connection->remote_port = (uint16_t)(packet[5] << 8 | packet[6]);
    server_log("[Android: INFO] Device %s:%d connected.\n",
               connection->remote_address, connection->remote_port);
    *last_sequence_of(connection, sender) = 0;
    if (!connection->tcp) {
        sockaddr_in destination = *source;
        destination.sin_port = htons(connection->remote_port);
        android_set_destination(connection, &destination);
        connection->refusal_logged = false;
        start_udp_device(connection, sender);
    }
    connection->connected.store(true);
}

// False when the connection ends.
static bool on_dis(android_connection *connection, android_sender *sender)
{
    if (connection->tcp) {
        android_connection_stop(connection);
        server_log("[Android: INFO] Device disconnected (clean disconnect).\n");
        status_device_ending(connection->status.load(), status_gone_clean);
        return false;
    }
    connection->connected.store(false);
    if (connection->remote_address[0] != '\0') {
        server_log("[Android: INFO] Device %s:%d disconnected.\n",
                   connection->remote_address, connection->remote_port);
        memset(connection->remote_address, 0,
               sizeof(connection->remote_address));
    }
    // The phone is gone; what it held must not stay pressed.
    android_sender_leave(connection, sender, status_gone_clean);
    sender->status_waits_for_con = true;
    return true;
}

// A reply that cannot be sent is no news, unless it was cut short on the
// stream, which then cannot go on.
static void on_pin(android_connection *connection, const uint8_t *packet)
{
    if (!connection->connected.load())
        return;
    uint8_t reply[packet_pin_reply_size];
    packet_build_pin_reply(reply, packet);
    int os_error;
    bool out_of_step;
    if (android_send(connection, reply, sizeof(reply), &os_error, &out_of_step) ||
        !out_of_step)
        return;
    server_log("[Android:ERROR] Cannot send packet: error %lu\n",
               (unsigned long)os_error);
    android_end_after_send_failure(connection);
}

// A device takes its slot at its first valid packet, so a socket that
// never speaks the protocol holds none; while all are taken it tries again.
// A ping is no part of the game: a connection that only pings (the setup
// check's self-test) holds none, so its leave writes no union either, which
// would drop the input a silent phone left.
static void join_table(device_state *device, packet_tag tag)
{
    if (device->slot == device_none && tag != packet_pin)
        device->slot = device_table_join();
}

// The input as the packet left it, into the union; the sequence is checked
// after.
static void apply_input(android_connection *connection, android_sender *sender,
                        device_state *device, uint32_t sequence)
{
    device_table_set_input(connection->buffer, device->slot, &device->input);
    android_check_sequence(last_sequence_of(connection, sender),
                           status_of(connection, sender), sequence);
}

// Reacts to one packet of `device`, recognised as `tag`, from `sender` at
// `source` on UDP (both NULL on TCP); false when the connection ends.
static bool react(android_connection *connection, android_sender *sender,
                  device_state *device, packet_tag tag, const uint8_t *packet,
                  const sockaddr_in *source)
{
    shared_buffer *buffer = connection->buffer;
    if (tag != packet_none) {
        connection->last_heard.store(GetTickCount());
        connection->heard.store(true);
        join_table(device, tag);
        count_packet(connection, sender, tag);
    }
    switch (tag) {
    case packet_inp:
        apply_input(connection, sender, device,
                    packet_apply_android_inp(&device->input, packet));
        break;
    case packet_ipt:
        apply_input(connection, sender, device,
                    packet_apply_android_ipt(&device->input, packet));
        break;
    case packet_fnc:
        packet_apply_fnc(buffer, packet);
        break;
    case packet_con:
        on_con(connection, sender, packet, source);
        break;
    case packet_dis:
        return on_dis(connection, sender);
    case packet_pin:
        on_pin(connection, packet);
        break;
    case packet_crd:
        on_crd(connection, device, packet);
        status_device_card(status_of(connection, sender), packet[4] != 0,
                           packet[5], packet + 6);
        break;
    default:
        break;
    }
    return true;
}

// False when the connection ends.
static bool receive_stream(android_connection *connection,
                           uint8_t packet[packet_max_size])
{
    size_t size = 0;
    read_result result = read_stream_packet(connection, packet, &size);
    if (result == read_ended)
        android_connection_stop(connection);
    if (result != read_done)
        return false;
    return size == 0 ||
           react(connection, NULL, &connection->device,
                 packet_dispatch_android(packet, size), packet, NULL);
}

/*
 * One datagram. Failed receives are ignored. Those that consume nothing and
 * return at once (a socket that could not be bound fails every receive so)
 * are followed by a pause, so the receiver never spins; the timeout, a
 * datagram too long for the buffer and Windows' report of an unreachable
 * phone each stand for something that has passed, and need none.
 */
static void receive_datagram(android_connection *connection,
                             android_senders *senders,
                             uint8_t packet[packet_max_size])
{
    sockaddr_in from{};
    int from_length = sizeof(from);
    int got = recvfrom(connection->sock, (char *)packet, packet_max_size, 0,
                       (sockaddr *)&from, &from_length);
    if (got == SOCKET_ERROR) {
        int os_error = WSAGetLastError();
        if (os_error != WSAETIMEDOUT && os_error != WSAEMSGSIZE &&
            os_error != WSAECONNRESET)
            Sleep(failing_socket_pause_ms);
        return;
    }
    // Junk takes no sender's entry.
    packet_tag tag = packet_dispatch_android(packet, (size_t)got);
    if (tag == packet_none)
        return;
    android_sender *sender =
        android_senders_find(connection, senders, &from, GetTickCount());
    if (sender != NULL)
        react(connection, sender, &sender->device, tag, packet, &from);
}

unsigned __stdcall android_receiver(void *context)
{
    android_connection *connection = (android_connection *)context;
    uint8_t packet[packet_max_size];

    if (connection->tcp) {
        while (connection->running.load() && receive_stream(connection, packet))
            ;
        android_device_leave(connection, &connection->device);
    } else {
        android_senders senders{};
        while (connection->running.load())
            receive_datagram(connection, &senders, packet);
        for (android_sender &sender : senders.entries)
            if (sender.used)
                android_sender_leave(connection, &sender, status_gone_closed);
    }
    android_connection_leave(connection);
    return 0;
}
