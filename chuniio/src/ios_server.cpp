/*
 * The iOS server. Every device that libimobiledevice reports as added gets a
 * record of its own and a connector thread, which connects through usbmux to
 * the phone app's port on the device (retrying every 5 s while the app does
 * not listen) and checks the app's handshake. Then a receiver applies the
 * app's packets (the connection is a device of the union from its handshake
 * until its receiver ends) and an LED sender sends the colours back, each
 * packet whole or the connection ends. One record per device: a repeated
 * added event for a device served changes nothing. Nothing reconnects a
 * device by itself. A watch thread says when the usbmux service cannot be
 * reached, and when it is back. Nothing here calls the usbmux or plist
 * libraries beneath libimobiledevice.
 */
#include "chuniio/src/ios_server.h"

#include "chuniio/src/device_table.h"
#include "chuniio/src/packet.h"
#include "chuniio/src/server_log.h"
#include "chuniio/src/status_block.h"

#include "chuniio/src/ios_library.h"

#include <atomic>
#include <new>

enum {
    ios_app_port = 24864,
    retry_pause_ms = 5000,
    packet_read_timeout_ms = 5,
    led_pass_ms = 10,
    service_poll_ms = 1000,  // while the usbmux service cannot be reached
    service_watch_ms = 5000, // while it can
    udid_max_length = 40,
};

struct ios_connection {
    char udid[udid_max_length + 1];
    idevice_t device_handle;
    idevice_connection_t connection_handle;
    std::atomic<bool> running;
    led_sender_state led;
    shared_buffer *buffer;
    device_state device; // the receiver's
    // Set by the LED sender on its way out; the receiver waits for it before
    // it closes the connection and releases the record.
    std::atomic<bool> led_sender_ended;
    // Set by the LED sender when a packet could not go out whole; the
    // receiver then ends the connection at its next read that finds it
    // alive (a dead one fails that read first, and says so).
    std::atomic<bool> led_send_failed;
    // The device's place in the status block from its handshake on; null
    // before, and when none was free.
    status_device *status;
    ios_connection *next_served; // in the list of served devices
};

/*
 * The devices served, one record each: a device announced again (the
 * library repeats its added events, as after a reconnect to the service)
 * while its record lives changes nothing. A record leaves the list when it
 * is released, so a device plugged in again gets a new one.
 */
static CRITICAL_SECTION served_lock;
static ios_connection *served;
static std::atomic<bool> served_lock_made;

static unsigned __stdcall ios_connector(void *context);
static unsigned __stdcall ios_receiver(void *context);
static unsigned __stdcall ios_led_sender(void *context);

static bool start_thread(unsigned(__stdcall *procedure)(void *),
                         ios_connection *connection, const char *name)
{
    HANDLE thread = (HANDLE)_beginthreadex(NULL, 0, procedure, connection, 0,
                                           NULL);
    if (thread == NULL) {
        server_log("[iOS:ERROR] Starting the %s failed: %d\n", name, errno);
        return false;
    }
    CloseHandle(thread); // nobody joins these threads
    return true;
}

/*
 * Takes the record off the list of served devices, before the line that
 * says the device is given up or gone: from then on a new added event for
 * it makes a new record. Taking it off twice does nothing.
 */
static void stop_serving(ios_connection *connection)
{
    EnterCriticalSection(&served_lock);
    for (ios_connection **at = &served; *at != NULL; at = &(*at)->next_served) {
        if (*at == connection) {
            *at = connection->next_served;
            break;
        }
    }
    LeaveCriticalSection(&served_lock);
}

static void release_connection(ios_connection *connection)
{
    stop_serving(connection);
    connection->~ios_connection();
    free(connection);
}

// Disconnects and frees what the record holds, then the record itself.
static void close_connection(ios_connection *connection)
{
    status_device_gone(connection->status, status_gone_closed);
    if (connection->connection_handle != NULL) {
        ios_idevice_disconnect(connection->connection_handle);
        connection->connection_handle = NULL;
    }
    ios_idevice_free(connection->device_handle);
    connection->device_handle = NULL;
    release_connection(connection);
}

/*
 * Reads exactly `size` bytes. The library may hand over fewer bytes than
 * asked for and still succeed, so a short read is completed by further
 * reads. timeout_ms 0 uses the library's blocking receive, bounded by its own
 * 5 s limit (its timed receive would read 0 as "wait for ever").
 */
static idevice_error_t receive_whole(idevice_connection_t handle,
                                     uint8_t *out, uint32_t size,
                                     unsigned timeout_ms)
{
    uint32_t have = 0;
    while (have < size) {
        char *at = (char *)out + have;
        uint32_t got = 0;
        idevice_error_t result =
            timeout_ms == 0
                ? ios_idevice_connection_receive(handle, at, size - have, &got)
                : ios_idevice_connection_receive_timeout(handle, at, size - have,
                                                         &got, timeout_ms);
        if (result != IDEVICE_E_SUCCESS)
            return result;
        if (got == 0) // the library reports a closed peer as an error; never spin
            return IDEVICE_E_NOT_ENOUGH_DATA;
        have += got;
    }
    return IDEVICE_E_SUCCESS;
}

static unsigned __stdcall ios_connector(void *context)
{
    ios_connection *connection = (ios_connection *)context;

    idevice_error_t result =
        ios_idevice_new(&connection->device_handle, connection->udid);
    if (result != IDEVICE_E_SUCCESS) {
        stop_serving(connection);
        server_log("[iOS:ERROR] Create device failed: %d\n", result);
        release_connection(connection);
        return 0;
    }

    result = ios_idevice_connect(connection->device_handle, ios_app_port,
                                 &connection->connection_handle);
    if (result != IDEVICE_E_SUCCESS) {
        server_log("[iOS:ERROR] Connection failed: %d, retrying in 5 seconds\n",
                   result);
        connection->connection_handle = NULL;
        ios_idevice_free(connection->device_handle);
        connection->device_handle = NULL;
        Sleep(retry_pause_ms);
        if (!start_thread(ios_connector, connection, "connector"))
            release_connection(connection);
        return 0;
    }

    uint8_t handshake[packet_handshake_size];
    result = receive_whole(connection->connection_handle, handshake,
                           sizeof(handshake), 0);
    if (result != IDEVICE_E_SUCCESS) {
        stop_serving(connection);
        server_log("[iOS:ERROR] Receiving data failed: %d\n", result);
        close_connection(connection);
        return 0;
    }
    if (!packet_is_handshake(handshake)) {
        stop_serving(connection);
        server_log("[iOS:ERROR] Client sent invalid data\n");
        close_connection(connection);
        return 0;
    }

    server_log("[iOS: INFO] Connected to device\n");
    connection->device.slot = device_table_join();
    connection->status = status_device_open(status_transport_ios,
                                            connection->udid, 0);
    if (!start_thread(ios_receiver, connection, "receiver")) {
        device_table_leave(connection->buffer, connection->device.slot);
        close_connection(connection);
        return 0;
    }
    // Without an LED sender the receiver must not wait for one.
    if (!start_thread(ios_led_sender, connection, "LED sender"))
        connection->led_sender_ended.store(true);
    return 0;
}

static void apply_packet(ios_connection *connection, const uint8_t *packet,
                         size_t size, bool *air_input_enabled)
{
    shared_buffer *buffer = connection->buffer;
    device_state *device = &connection->device;
    packet_tag tag = packet_dispatch_ios(packet, size);
    if (tag != packet_none)
        status_device_heard(connection->status, tag == packet_inp);
    switch (tag) {
    case packet_inp:
        packet_apply_ios_inp(&device->input, packet, *air_input_enabled);
        device_table_set_input(buffer, device->slot, &device->input);
        break;
    case packet_air:
        packet_apply_air(packet, air_input_enabled);
        break;
    case packet_fnc:
        packet_apply_fnc(buffer, packet);
        break;
    default:
        break;
    }
}

/*
 * The body of a packet whose header is in `packet`; *size is the packet's
 * size in the buffer, 0 for a packet too long for it, whose body is drained
 * in pieces over the buffer's tail (packet_frame_of).
 */
static idevice_error_t read_body(idevice_connection_t handle,
                                 uint8_t packet[packet_max_size],
                                 size_t *size)
{
    packet_frame frame = packet_frame_of(packet[0]);
    *size = frame.keep;
    if (frame.keep > packet_header_size)
        return receive_whole(handle, packet + packet_header_size,
                             (uint32_t)(frame.keep - packet_header_size),
                             packet_read_timeout_ms);
    const uint32_t room = packet_max_size - packet_header_size;
    for (uint32_t left = (uint32_t)frame.drain; left > 0;) {
        uint32_t piece = left < room ? left : room;
        idevice_error_t result =
            receive_whole(handle, packet + packet_header_size, piece,
                          packet_read_timeout_ms);
        if (result != IDEVICE_E_SUCCESS)
            return result;
        left -= piece;
    }
    return IDEVICE_E_SUCCESS;
}

/*
 * One header. Nothing within the timeout is an idle cycle (*idle). Once part
 * of a header is in, the rest must follow within the timeout, as a body must:
 * its timeout is a failed read, since the bytes already taken are gone.
 */
static idevice_error_t read_header(idevice_connection_t handle,
                                   uint8_t packet[packet_max_size], bool *idle)
{
    uint32_t got = 0;
    idevice_error_t result = ios_idevice_connection_receive_timeout(
        handle, (char *)packet, packet_handshake_size, &got,
        packet_read_timeout_ms);
    *idle = result == IDEVICE_E_TIMEOUT;
    if (result != IDEVICE_E_SUCCESS || got == packet_handshake_size)
        return result;
    return receive_whole(handle, packet + got, packet_handshake_size - got,
                         packet_read_timeout_ms);
}

static unsigned __stdcall ios_receiver(void *context)
{
    ios_connection *connection = (ios_connection *)context;
    bool air_input_enabled = true;
    uint8_t packet[packet_max_size];

    while (connection->running.load()) {
        bool idle;
        idevice_error_t result =
            read_header(connection->connection_handle, packet, &idle);
        if (idle) {
            if (connection->led_send_failed.load())
                break;
            continue;
        }
        size_t size = 0;
        if (result == IDEVICE_E_SUCCESS)
            result = read_body(connection->connection_handle, packet, &size);
        if (result != IDEVICE_E_SUCCESS) {
            server_log("[iOS:ERROR] Could not read data from device: %d\n",
                       result);
            status_device_ending(connection->status, status_gone_read_failed);
            break;
        }
        if (size > 0)
            apply_packet(connection, packet, size, &air_input_enabled);
        if (connection->led_send_failed.load())
            break;
    }

    connection->running.store(false);
    stop_serving(connection);
    server_log("[iOS: INFO] Device disconnected.\n");
    // Nothing the phone held stays pressed once it has gone.
    device_table_leave(connection->buffer, connection->device.slot);
    while (!connection->led_sender_ended.load())
        Sleep(1);
    close_connection(connection);
    return 0;
}

/*
 * A whole LED packet. A send that took only part of it is followed by the
 * rest, as on a TCP stream. A failed send cannot be made good: the library
 * reports nothing sent even when part of the packet is already on its way,
 * so the app's stream would stay out of step for good, and the connection
 * must end.
 *
 * errno is set before each send because libusbmuxd, when a stalled peer
 * leaves its socket unwritable for a second, returns the negated errno of
 * a wait that sets none: with a zero errno libimobiledevice takes that as
 * success with nothing sent and waits again, for ever.
 */
static idevice_error_t send_whole(idevice_connection_t handle,
                                  const uint8_t *bytes, uint32_t size)
{
    uint32_t done = 0;
    while (done < size) {
        uint32_t sent = 0;
        errno = ETIMEDOUT;
        idevice_error_t result = ios_idevice_connection_send(
            handle, (const char *)bytes + done, size - done, &sent);
        if (result != IDEVICE_E_SUCCESS)
            return result;
        if (sent == 0) // no progress is a failure; never spin
            return IDEVICE_E_NOT_ENOUGH_DATA;
        done += sent;
    }
    return IDEVICE_E_SUCCESS;
}

static unsigned __stdcall ios_led_sender(void *context)
{
    ios_connection *connection = (ios_connection *)context;
    uint8_t packet[packet_led_size];

    while (connection->running.load()) {
        if (packet_led_pass(&connection->led, connection->buffer, packet)) {
            idevice_error_t result = send_whole(connection->connection_handle,
                                                packet, sizeof(packet));
            status_device_led(connection->status, result == IDEVICE_E_SUCCESS);
            if (result != IDEVICE_E_SUCCESS) {
                server_log("[iOS:ERROR] Cannot send LED packet: error %d\n",
                           result);
                status_device_ending(connection->status, status_gone_send_failed);
                connection->led_send_failed.store(true);
                break;
            }
            packet_led_sent(&connection->led);
        }
        Sleep(led_pass_ms);
    }
    connection->led_sender_ended.store(true);
    return 0;
}

// The record serving `udid`, looked up and, when there is none, made and
// listed, under the one lock; null for a device already served.
static ios_connection *new_record(const char *udid, size_t length, shared_buffer *buffer)
{
    EnterCriticalSection(&served_lock);
    for (ios_connection *record = served; record != NULL; record = record->next_served) {
        if (strcmp(record->udid, udid) == 0) {
            LeaveCriticalSection(&served_lock);
            return NULL;
        }
    }
    ios_connection *connection = NULL;
    void *memory = malloc(sizeof(ios_connection));
    if (memory == NULL) {
        server_log("[iOS:ERROR] Out of memory for the device record\n");
    } else {
        connection = new (memory) ios_connection();
        memcpy(connection->udid, udid, length + 1);
        connection->running.store(true);
        connection->buffer = buffer;
        connection->device.slot = device_none;
        connection->next_served = served;
        served = connection;
    }
    LeaveCriticalSection(&served_lock);
    return connection;
}

// Copies what the event gives into a new record and starts its connector,
// unless the device already has one.
static void start_connection(const char *udid, shared_buffer *buffer)
{
    size_t length = strlen(udid);
    if (length > udid_max_length) {
        server_log("[iOS:ERROR] udid longer than %d characters, device "
                   "ignored\n", udid_max_length);
        return;
    }
    ios_connection *connection = new_record(udid, length, buffer);
    if (connection != NULL && !start_thread(ios_connector, connection, "connector"))
        release_connection(connection);
}

// Runs on the library's event thread: log, and at most start a thread.
// A device that Apple's service also lists over Wi-Fi (iTunes' Wi-Fi sync)
// comes and goes as a second, network device of the same udid, which the
// library never connects to: it is named once and serves nothing, so it
// neither fails as a device that went away nor says the cabled one left.
static void ios_device_event(const idevice_event_t *event, void *user_data)
{
    if (event->conn_type == CONNECTION_NETWORK) {
        if (event->event == IDEVICE_DEVICE_ADD)
            server_log("[iOS: INFO] iDevice over Wi-Fi, udid: %s: not used, connect it "
                       "with a USB cable\n", event->udid);
        return;
    }
    switch (event->event) {
    case IDEVICE_DEVICE_ADD:
        server_log("[iOS: INFO] iDevice added, udid: %s\n", event->udid);
        start_connection(event->udid, (shared_buffer *)user_data);
        break;
    case IDEVICE_DEVICE_REMOVE:
        server_log("[iOS: INFO] iDevice removed, udid: %s\n", event->udid);
        break;
    case IDEVICE_DEVICE_PAIRED:
        server_log("[iOS: INFO] iDevice paired, udid: %s\n", event->udid);
        break;
    default:
        break;
    }
}

static bool service_reachable(void)
{
    char **devices = NULL;
    int count = 0;
    if (ios_idevice_get_device_list(&devices, &count) != IDEVICE_E_SUCCESS)
        return false;
    ios_idevice_device_list_free(devices);
    return true;
}

/*
 * The device events say nothing while the usbmux service cannot be
 * reached: the library only tries again, quietly, once a second. This
 * thread looks as often while it is away, and less often while it is
 * there, and says once when it is lost and once when it is back.
 */
static unsigned __stdcall ios_service_watch(void *)
{
    // libusbmuxd fills in its program name at its first message, without a
    // lock: two first messages at once leak one name. Its event thread tries
    // the service at once and then once a second, and sends that message as
    // soon as the service answers; this thread looks half a second between
    // two of its tries, so that a service that comes late is not reached by
    // both at the same moment.
    Sleep(service_poll_ms + service_poll_ms / 2);
    bool service_reported_unreachable = false;
    for (;;) {
        bool reachable = service_reachable();
        if (!reachable && !service_reported_unreachable) {
            server_log("[iOS: INFO] The usbmux service (Apple Mobile Device Service) does "
                       "not answer: install iTunes or the Apple Devices app, which bring "
                       "it, or start it; iOS devices are seen once it runs\n");
            service_reported_unreachable = true;
        } else if (reachable && service_reported_unreachable) {
            server_log("[iOS: INFO] The usbmux service is running: iOS devices can be seen\n");
            service_reported_unreachable = false;
        }
        Sleep(reachable ? service_watch_ms : service_poll_ms);
    }
    return 0;
}

HRESULT ios_server_init(shared_buffer *buffer)
{
    if (!ios_library_load())
        return S_OK; // logged: iOS devices are off, the rest of the module runs
    status_block_note_ios();
    // A test process may start the server more than once; the lock and the
    // watch are made once, before any event can come.
    bool first = !served_lock_made.exchange(true);
    if (first)
        InitializeCriticalSection(&served_lock);
    idevice_error_t result = ios_idevice_event_subscribe(ios_device_event, buffer);
    if (result != IDEVICE_E_SUCCESS) {
        server_log("[iOS:ERROR] Subscribing for iDevice events failed: %d\n",
                   result);
        return E_FAIL;
    }
    server_log("[iOS: INFO] Waiting for iDevices...\n");
    HANDLE watch = first ? (HANDLE)_beginthreadex(NULL, 0, ios_service_watch, NULL, 0, NULL)
                         : NULL;
    if (watch != NULL)
        CloseHandle(watch); // it runs as long as the process
    return S_OK;
}
