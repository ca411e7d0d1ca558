/*
 * Fuzzes the iOS receive path: the real server, from the added event through
 * the connector to the receiver and LED sender, on the fake libimobiledevice
 * of the test support, which serves the input as the run of pieces it
 * describes (a count byte 0 is a read that timed out). The end of the input
 * is the phone closing the connection; the record must then be released,
 * which the fake's count of freed devices reports.
 *
 * Time is simulated and the connection's threads run in turn on the
 * fuzzer's own thread, so an input takes the time of our code, not of the clock or
 * of thread starts: each new thread's body waits in a queue, and a pause
 * (Sleep) moves the clock on and runs the next body. The connector queues
 * the receiver and the LED sender; the receiver reads the whole input, and
 * its wait for the LED sender to end runs the sender, which finds the
 * connection ended.
 */
#include "fuzz/fuzz_support.h"

#include "chuniio/src/ios_server.h"
#include "common/debug.h"
#include "tests/support/fake_imobiledevice.h"

#include <deque>
#include <unistd.h>
#include <utility>

typedef unsigned(__stdcall *thread_body)(void *);

static std::deque<std::pair<thread_body, void *>> waiting_threads;

static void queue_thread(thread_body body, void *argument)
{
    waiting_threads.emplace_back(body, argument);
}

// False when no thread waits.
static bool run_next_thread(void)
{
    if (waiting_threads.empty())
        return false;
    std::pair<thread_body, void *> next = waiting_threads.front();
    waiting_threads.pop_front();
    next.first(next.second);
    return true;
}

static thread_local bool runs_in_turn;

// The service watch runs for the life of the process, a real thread that
// keeps its own pace.
static void pass_time(DWORD milliseconds)
{
    if (!runs_in_turn) {
        usleep(milliseconds * 1000);
        return;
    }
    compat_advance_time(milliseconds);
    run_next_thread();
}

// The threads that never end, the modules' logging thread (it starts with
// the first line) and the service watch, start as threads of their own
// before the others run in turn.
static bool start_server(shared_buffer *buffer)
{
    compat_set_sleep_hook(pass_time);
    dprintf("fuzzing the iOS receive path\n");
    fake_imobiledevice_load();
    bool started = ios_server_init(buffer) == S_OK;
    runs_in_turn = true;
    compat_set_thread_starter(queue_thread);
    return started;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static shared_buffer buffer;
    static bool subscribed = start_server(&buffer);
    if (!subscribed)
        __builtin_trap();

    unsigned released = fake_library.frees.load();
    fake_imobiledevice_serve(data, size);
    if (!fake_imobiledevice_add("fuzzed-device"))
        __builtin_trap();
    while (run_next_thread()) {
    }
    if (fake_library.frees.load() != released + 1)
        __builtin_trap(); // the record was not released, or twice
    return 0;
}
