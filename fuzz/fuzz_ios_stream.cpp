/*
 * Fuzzes the iOS receive path: the real server, from the added event through
 * the connector to the receiver and LED sender threads, on a stand-in for the
 * eight libimobiledevice calls defined here (the server loads them from
 * this program in place of the library). After a good handshake the
 * receiver's reads take the input as a run of pieces, each a count byte n
 * and n bytes: a read returns at most the rest of the current piece, as the
 * library's short reads do, and a count byte 0 is a read that times out. The end of the input is the phone
 * closing the connection; the record must then be released, which the
 * stand-in's idevice_free reports.
 */
#include "fuzz/fuzz_support.h"

#include "chuniio/src/ios_server.h"

#include <libimobiledevice/libimobiledevice.h>

#include <atomic>
#include <cstdio>
#include <sched.h>

static idevice_event_cb_t event_callback;
static void *event_user_data;

// The input being served; touched only by the receiver while it runs.
static const uint8_t *stream;
static size_t stream_size, stream_at, piece_left;
static std::atomic<bool> record_released;

// Fake handles: the server only passes them back.
static int device_token, connection_token;

extern "C" {

idevice_error_t idevice_event_subscribe(idevice_event_cb_t callback, void *user_data)
{
    event_callback = callback;
    event_user_data = user_data;
    return IDEVICE_E_SUCCESS;
}

idevice_error_t idevice_new(idevice_t *device, const char *)
{
    *device = (idevice_t)&device_token;
    return IDEVICE_E_SUCCESS;
}

idevice_error_t idevice_free(idevice_t)
{
    record_released.store(true);
    return IDEVICE_E_SUCCESS;
}

idevice_error_t idevice_connect(idevice_t, uint16_t, idevice_connection_t *connection)
{
    *connection = (idevice_connection_t)&connection_token;
    return IDEVICE_E_SUCCESS;
}

idevice_error_t idevice_disconnect(idevice_connection_t)
{
    return IDEVICE_E_SUCCESS;
}

idevice_error_t idevice_connection_send(idevice_connection_t, const char *,
                                        uint32_t len, uint32_t *sent_bytes)
{
    *sent_bytes = len;
    return IDEVICE_E_SUCCESS;
}

// The handshake read.
idevice_error_t idevice_connection_receive(idevice_connection_t, char *data,
                                           uint32_t len, uint32_t *recv_bytes)
{
    static const char handshake[4] = {0x03, 'W', 'E', 'L'};
    uint32_t count = len < 4 ? len : 4;
    memcpy(data, handshake, count);
    *recv_bytes = count;
    return IDEVICE_E_SUCCESS;
}

idevice_error_t idevice_connection_receive_timeout(idevice_connection_t, char *data,
                                                   uint32_t len, uint32_t *recv_bytes,
                                                   unsigned int)
{
    *recv_bytes = 0;
    if (piece_left == 0) {
        if (stream_at >= stream_size)
            return IDEVICE_E_UNKNOWN_ERROR; // the phone closed
        piece_left = stream[stream_at++];
        if (piece_left == 0)
            return IDEVICE_E_TIMEOUT;
        if (piece_left > stream_size - stream_at)
            piece_left = stream_size - stream_at;
        if (piece_left == 0)
            return IDEVICE_E_UNKNOWN_ERROR;
    }
    uint32_t count = len < piece_left ? len : (uint32_t)piece_left;
    memcpy(data, stream + stream_at, count);
    stream_at += count;
    piece_left -= count;
    *recv_bytes = count;
    return IDEVICE_E_SUCCESS;
}

// The service is always there.
idevice_error_t idevice_get_device_list(char ***devices, int *count)
{
    static char *none[] = {nullptr};
    *devices = none;
    *count = 0;
    return IDEVICE_E_SUCCESS;
}

idevice_error_t idevice_device_list_free(char **)
{
    return IDEVICE_E_SUCCESS;
}

} // extern "C"

// The server loads the library's calls from this program: the stand-ins
// above.
static bool start_server(shared_buffer *buffer)
{
    compat_map_library("libimobiledevice-1.0.dll", nullptr);
    return ios_server_init(buffer) == S_OK;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static shared_buffer buffer;
    static bool subscribed = start_server(&buffer);
    if (!subscribed || event_callback == nullptr)
        __builtin_trap();

    stream = data;
    stream_size = size;
    stream_at = 0;
    piece_left = 0;
    record_released.store(false);
    // A device of its own each time: the last one's record may still be
    // listed as served for a moment after its release was seen.
    static unsigned devices;
    char udid[32];
    snprintf(udid, sizeof(udid), "fuzzed-device-%u", devices++);
    idevice_event_t added = {IDEVICE_DEVICE_ADD, udid, CONNECTION_USBMUXD};
    event_callback(&added, event_user_data);
    while (!record_released.load())
        sched_yield();
    return 0;
}
