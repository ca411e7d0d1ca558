/*
 * Fuzzes the Android TCP receive path: the real receiver reads a random
 * byte stream in pieces the input chooses. The input is a run of pieces,
 * each a count byte n and n bytes: a read returns at most the rest of the
 * current piece, as a short read off a TCP stream does, so the split points
 * reach the receiver's reads, and a count byte 0 is a read whose 50 ms
 * timeout ran out. The end of the input is the phone closing the stream,
 * and the receiver must then end and release its record.
 *
 * Time is simulated and the receiver runs on the fuzzer's own thread: the
 * reads come from the input at once (compat_set_recv_source), a timeout
 * moves the clock on by its 50 ms (so the limit on a silent phone is
 * reached), and nothing waits. Sends (PIN replies) go into a socket pair
 * that nobody reads, without blocking.
 */
#include "fuzz/fuzz_support.h"

#include "chuniio/src/android_connection.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

enum { receive_timeout_ms = 50 };

// The input being served.
static const uint8_t *stream;
static size_t stream_size, stream_at, piece_left;

static int read_piece(SOCKET, char *buffer, int length)
{
    if (piece_left == 0) {
        if (stream_at >= stream_size)
            return 0; // the phone closed
        piece_left = stream[stream_at++];
        if (piece_left == 0) {
            compat_advance_time(receive_timeout_ms);
            return -WSAETIMEDOUT;
        }
        if (piece_left > stream_size - stream_at)
            piece_left = stream_size - stream_at;
        if (piece_left == 0)
            return 0;
    }
    int count = length < (int)piece_left ? length : (int)piece_left;
    memcpy(buffer, stream + stream_at, (size_t)count);
    stream_at += (size_t)count;
    piece_left -= (size_t)count;
    return count;
}

static bool serve_inputs_at_once(void)
{
    compat_set_sleep_hook(compat_advance_time);
    compat_set_recv_source(read_piece);
    return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static shared_buffer buffer;
    static bool serving = serve_inputs_at_once();
    (void)serving;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
        return 0;
    fcntl(pair[0], F_SETFL, O_NONBLOCK);
    stream = data;
    stream_size = size;
    stream_at = 0;
    piece_left = 0;
    android_connection *connection =
        android_connection_create((SOCKET)pair[0], true, &buffer, 1);
    android_receiver(connection); // closes pair[0] and frees the record
    close(pair[1]);
    return 0;
}
