/*
 * Fuzzes the Android TCP receive path: the real receiver thread reads a
 * random byte stream from a socket pair, in pieces the input chooses. The
 * input is a run of pieces, each a count byte n and n bytes; each piece is
 * written only once the receiver has taken the one before, so the split
 * points reach its reads. The end of the input closes the stream, and the
 * receiver must then end and release its record. Sends (PIN replies) go back
 * into the pair only.
 */
#include "fuzz/fuzz_support.h"

#include "chuniio/src/android_connection.h"

#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

// True once the receiver has read everything written, or has ended.
static bool wait_until_taken(int fd, HANDLE receiver)
{
    for (;;) {
        // An ended receiver has closed its end: look before asking it.
        if (WaitForSingleObject(receiver, 0) == WAIT_OBJECT_0)
            return false;
        int unread = 0;
        if (ioctl(fd, FIONREAD, &unread) != 0 || unread == 0)
            return true;
        sched_yield();
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static shared_buffer buffer;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
        return 0;
    android_connection *connection =
        android_connection_create((SOCKET)pair[0], true, &buffer, 1);
    HANDLE receiver = (HANDLE)_beginthreadex(NULL, 0, android_receiver,
                                             connection, 0, NULL);
    if (receiver == NULL)
        __builtin_trap();

    size_t at = 0;
    while (at < size) {
        size_t piece = data[at++];
        if (piece > size - at)
            piece = size - at;
        if (piece > 0 &&
            send(pair[1], data + at, piece, MSG_NOSIGNAL) != (ssize_t)piece)
            break;
        at += piece;
        if (!wait_until_taken(pair[0], receiver))
            break;
    }
    shutdown(pair[1], SHUT_WR);
    WaitForSingleObject(receiver, INFINITE);
    CloseHandle(receiver);
    close(pair[1]);
    return 0;
}
