/*
 * Plays the device library for the server by answering its calls from one set of global state,
 * with no phone or service behind them. A test sets up failures and a byte stream, then reports a
 * device through the callback that the server's subscription stored. The server's connection takes
 * its handshake from one receive call and the served stream from the other, the one with a
 * time-out. Each call that can fail first uses up one planned failure, if any is left.
 */
#include "tests/support/fake_imobiledevice.h"

#include "compat/test_hooks.h"

fake_imobiledevice fake_library;

static std::atomic<idevice_event_cb_t> event_callback{nullptr};
static void *event_user_data;

// The stream being served; touched only by the receiver while it runs.
static const uint8_t *stream;
static size_t stream_size, stream_at, piece_left;
static bool silent_at_end;

// Handles: the server only passes them back.
static int device_token, connection_token;

void fake_imobiledevice_load(void)
{
    compat_map_library("libimobiledevice-1.0.dll", nullptr);
}

// Leaves the subscription and each failure's result code as they were: with `left` at 0 the code
// is not read, and a server that has subscribed can still be told of devices.
void fake_imobiledevice_reset(void)
{
    for (fake_failures *failures :
         {&fake_library.subscribe, &fake_library.new_device, &fake_library.connect,
          &fake_library.receive, &fake_library.send})
        failures->left.store(0);
    for (std::atomic<unsigned> *count :
         {&fake_library.news, &fake_library.frees, &fake_library.connects,
          &fake_library.disconnects, &fake_library.sends})
        count->store(0);
    fake_imobiledevice_serve(nullptr, 0);
}

void fake_imobiledevice_serve(const uint8_t *bytes, size_t size, bool then_silent)
{
    silent_at_end = then_silent;
    stream = bytes;
    stream_size = size;
    stream_at = 0;
    piece_left = 0;
}

bool fake_imobiledevice_add(const char *udid)
{
    idevice_event_cb_t callback = event_callback.load();
    if (callback == nullptr)
        return false;
    idevice_event_t added = {IDEVICE_DEVICE_ADD, udid, CONNECTION_USBMUXD};
    callback(&added, event_user_data);
    return true;
}

// Takes one of the failures left; false when none is.
static bool take_failure(fake_failures &failures)
{
    // A failed exchange reloads `now`, so the loop ends either with one failure taken or with none
    // left. With `left` at 2, two calls get true and the third false, even when threads race for
    // them.
    unsigned now = failures.left.load();
    while (now > 0 && !failures.left.compare_exchange_weak(now, now - 1)) {
    }
    return now > 0;
}

extern "C" {

idevice_error_t idevice_event_subscribe(idevice_event_cb_t callback, void *user_data)
{
    if (take_failure(fake_library.subscribe))
        return (idevice_error_t)fake_library.subscribe.result.load();
    // Stored before the callback: a thread that loads a non-null callback then also sees the user
    // data that belongs to it.
    event_user_data = user_data;
    event_callback.store(callback);
    return IDEVICE_E_SUCCESS;
}

idevice_error_t idevice_new(idevice_t *device, const char *)
{
    if (take_failure(fake_library.new_device))
        return (idevice_error_t)fake_library.new_device.result.load();
    fake_library.news++;
    *device = (idevice_t)&device_token;
    return IDEVICE_E_SUCCESS;
}

idevice_error_t idevice_free(idevice_t)
{
    fake_library.frees++;
    return IDEVICE_E_SUCCESS;
}

idevice_error_t idevice_connect(idevice_t, uint16_t, idevice_connection_t *connection)
{
    if (take_failure(fake_library.connect))
        return (idevice_error_t)fake_library.connect.result.load();
    fake_library.connects++;
    *connection = (idevice_connection_t)&connection_token;
    return IDEVICE_E_SUCCESS;
}

idevice_error_t idevice_disconnect(idevice_connection_t)
{
    fake_library.disconnects++;
    return IDEVICE_E_SUCCESS;
}

idevice_error_t idevice_connection_send(idevice_connection_t, const char *,
                                        uint32_t len, uint32_t *sent_bytes)
{
    // Counted before the failure check, so failed sends count too, unlike failed connects and new
    // devices.
    fake_library.sends++;
    *sent_bytes = 0;
    if (take_failure(fake_library.send))
        return (idevice_error_t)fake_library.send.result.load();
    *sent_bytes = len;
    return IDEVICE_E_SUCCESS;
}

// The handshake read: the app's good one unless made to fail.
idevice_error_t idevice_connection_receive(idevice_connection_t, char *data,
                                           uint32_t len, uint32_t *recv_bytes)
{
    static const char handshake[4] = {0x03, 'W', 'E', 'L'};
    *recv_bytes = 0;
    if (take_failure(fake_library.receive))
        return (idevice_error_t)fake_library.receive.result.load();
    uint32_t count = len < 4 ? len : 4;
    memcpy(data, handshake, count);
    *recv_bytes = count;
    return IDEVICE_E_SUCCESS;
}

idevice_error_t idevice_connection_receive_timeout(idevice_connection_t, char *data,
                                                   uint32_t len, uint32_t *recv_bytes,
                                                   unsigned int timeout)
{
    *recv_bytes = 0;
    // A new count byte is read only once the current piece is used up. For the stream 3, a, b, c,
    // 0 and a `len` of 2, the reads give ab, then c, then a time-out, then the closed connection.
    if (piece_left == 0) {
        if (stream_at >= stream_size && silent_at_end) {
            Sleep(timeout);
            return IDEVICE_E_TIMEOUT;
        }
        if (stream_at >= stream_size)
            return IDEVICE_E_UNKNOWN_ERROR; // the phone closed
        piece_left = stream[stream_at++];
        // This time-out returns at once, without sleeping for `timeout`.
        if (piece_left == 0)
            return IDEVICE_E_TIMEOUT;
        // A count larger than what remains is cut to it, so the copy below stays inside the served
        // bytes.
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

// The usbmux service is always there, with no device.
idevice_error_t idevice_get_device_list(char ***devices, int *count)
{
    // A static list holding just its null terminator, which is why freeing it has nothing to do.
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
