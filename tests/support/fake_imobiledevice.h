/*
 * A stand-in for the ten libimobiledevice calls the iOS server makes,
 * defined in (and exported from) the program that links it: after
 * fake_imobiledevice_load the server finds these in place of the library's.
 * Each call's result can be set, and what was called is counted, so a test
 * reaches every failure the library can report. After a good handshake
 * the receiver's reads take the served stream as a run of pieces, each a
 * count byte n and n bytes: a read returns at most the rest of the current
 * piece, as the library's short reads do, and a count byte 0 is a read that
 * times out. The end of the stream is the phone closing the connection.
 */
#pragma once

#include "compat/win32.h"

#include <libimobiledevice/libimobiledevice.h>

#include <atomic>

// The next `left` calls fail with `result`, doing nothing; a result of
// IDEVICE_E_SUCCESS is a call that succeeds and moves no byte.
struct fake_failures {
    std::atomic<unsigned> left{0};
    std::atomic<int> result{IDEVICE_E_UNKNOWN_ERROR};

    void set(unsigned count, int error)
    {
        result.store(error);
        left.store(count);
    }
};

struct fake_imobiledevice {
    fake_failures subscribe, new_device, connect;
    fake_failures receive; // the handshake's read
    fake_failures send;
    // Calls made: devices made and freed, connections made and closed.
    std::atomic<unsigned> news{0}, frees{0}, connects{0}, disconnects{0};
    std::atomic<unsigned> sends{0};
};

// The one fake library of the process.
extern fake_imobiledevice fake_library;

// The server's next load of libimobiledevice finds the fake's calls.
void fake_imobiledevice_load(void);

// No call fails, every count is 0, nothing is served.
void fake_imobiledevice_reset(void);

/*
 * What the next connection's receiver reads, in the pieces described above;
 * the bytes must outlive the connection. Set it before the device is added:
 * only that connection's receiver reads it. `then_silent`: at its end the
 * phone stays connected and sends nothing, each read timing out after its
 * time-out, in place of closing.
 */
void fake_imobiledevice_serve(const uint8_t *stream, size_t size, bool then_silent = false);

// Reports the device as added, as the library's event thread would; false
// while the server has not subscribed.
bool fake_imobiledevice_add(const char *udid);
