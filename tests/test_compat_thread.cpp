// Threads of the stand-in: _beginthreadex hands over its argument, waits end
// when the thread has ended or the time is up, and closing a handle neither
// stops the thread nor spoils a later wait of another handle; events wake a
// waiting thread once set and stay set; the tick count and the performance
// counter follow the monotonic clock, the file time the wall clock.
#include "tests/support/test_support.h"

#include "compat/win32.h"

#include <atomic>
#include <thread>

namespace {

// Runs for run_ms once `go` is set; one that is held runs on until it is
// released, so a wait on it times out however slow the machine is.
struct worker {
    std::atomic<bool> go{false};
    std::atomic<bool> held{false};
    std::atomic<bool> done{false};
    DWORD run_ms = 0;
};

unsigned __stdcall run_worker(void *context)
{
    worker *w = (worker *)context;
    while (!w->go.load())
        Sleep(1);
    Sleep(w->run_ms);
    while (w->held.load())
        Sleep(1);
    w->done = true;
    return 0;
}

HANDLE start_worker(worker *w)
{
    return (HANDLE)_beginthreadex(NULL, 0, run_worker, w, 0, NULL);
}

class compat_thread : public sandbox_test {};

TEST_F(compat_thread, waits_end_when_the_thread_ends_or_the_time_is_up)
{
    static const struct {
        const char *name;
        DWORD run_ms;
        bool held;
        DWORD wait_ms;
        DWORD result;
    } cases[] = {
        {"infinite wait", 30, false, INFINITE, WAIT_OBJECT_0},
        {"wait longer than the run", 10, false, 10000, WAIT_OBJECT_0},
        {"zero wait on a running thread", 0, true, 0, WAIT_TIMEOUT},
        {"short wait on a running thread", 0, true, 20, WAIT_TIMEOUT},
    };
    for (const auto &c : cases) {
        worker w;
        w.run_ms = c.run_ms;
        w.held = c.held;
        HANDLE thread = start_worker(&w);
        ASSERT_NE(thread, nullptr) << c.name;
        w.go = true;
        double start = monotonic_ms();
        EXPECT_EQ(WaitForSingleObject(thread, c.wait_ms), c.result) << c.name;
        if (c.result == WAIT_TIMEOUT) {
            EXPECT_GE(monotonic_ms() - start, c.wait_ms - 1.0) << c.name << ": gave up early";
        }
        EXPECT_EQ(w.done.load(), c.result == WAIT_OBJECT_0) << c.name;
        w.held = false;
        EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0) << c.name;
        EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0)
            << c.name << ": an ended thread stays signalled";
        EXPECT_TRUE(CloseHandle(thread)) << c.name;
    }
}

TEST_F(compat_thread, closing_the_handle_of_a_running_thread_lets_it_run_on)
{
    worker w;
    HANDLE thread = start_worker(&w);
    ASSERT_NE(thread, nullptr);
    EXPECT_TRUE(CloseHandle(thread));
    w.go = true;
    double deadline = monotonic_ms() + 5000;
    while (!w.done.load() && monotonic_ms() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(w.done.load());
    // Let the thread leave the trampoline, which frees the handle.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// A wait for an unset event times out; setting it from another thread ends
// a wait under way at once, and every later wait returns at once.
TEST_F(compat_thread, an_event_wakes_its_waiter_and_stays_set)
{
    HANDLE event = CreateEventW(NULL, TRUE, FALSE, NULL);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(WaitForSingleObject(event, 20), WAIT_TIMEOUT);

    std::atomic<bool> waiting{false};
    std::thread setter([&] {
        while (!waiting.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(SetEvent(event));
    });
    waiting = true;
    EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
    setter.join();
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(event));

    HANDLE set = CreateEventW(NULL, TRUE, TRUE, NULL);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(WaitForSingleObject(set, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(set));

    // Only what the modules make: unnamed, manual-reset.
    SetLastError(0);
    EXPECT_EQ(CreateEventW(NULL, FALSE, FALSE, NULL), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(CreateEventW(NULL, TRUE, FALSE, L"name"), nullptr);
    EXPECT_FALSE(SetEvent(NULL));
}

TEST_F(compat_thread, bad_handles_fail_with_invalid_handle)
{
    SetLastError(0);
    EXPECT_EQ(WaitForSingleObject(NULL, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(NULL));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(INVALID_HANDLE_VALUE));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// The tick count follows the monotonic clock: a 50 ms sleep shows as at
// least 50 ticks and as no more than the clock itself saw pass.
TEST_F(compat_thread, tick_count_advances_with_the_clock)
{
    double start_ms = monotonic_ms();
    DWORD start = GetTickCount();
    Sleep(50);
    DWORD ticks = GetTickCount() - start;
    double passed_ms = monotonic_ms() - start_ms;
    EXPECT_GE(ticks, 50u);
    EXPECT_LE(ticks, (DWORD)passed_ms + 1);
}

// The performance counter counts at its frequency on the same clock; the
// wall clock is the system's, from 1601.
TEST_F(compat_thread, performance_counter_and_wall_clock_follow_the_clocks)
{
    LARGE_INTEGER frequency, start, end;
    ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
    EXPECT_EQ(frequency.QuadPart, 10000000);
    double start_ms = monotonic_ms();
    ASSERT_TRUE(QueryPerformanceCounter(&start));
    Sleep(50);
    ASSERT_TRUE(QueryPerformanceCounter(&end));
    double passed_ms = monotonic_ms() - start_ms;
    double counted_ms = (double)(end.QuadPart - start.QuadPart) * 1000 / frequency.QuadPart;
    EXPECT_GE(counted_ms, 50.0);
    EXPECT_LE(counted_ms, passed_ms + 0.01);

    time_t before = time(NULL);
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    time_t after = time(NULL);
    uint64_t units = (uint64_t)now.dwHighDateTime << 32 | now.dwLowDateTime;
    int64_t unix_seconds = (int64_t)(units / 10000000) - 11644473600;
    EXPECT_GE(unix_seconds, (int64_t)before);
    EXPECT_LE(unix_seconds, (int64_t)after);
    EXPECT_EQ(GetCurrentProcessId(), (DWORD)getpid());
}

TEST_F(compat_thread, last_error_belongs_to_each_thread)
{
    SetLastError(1234);
    DWORD other = 99;
    std::thread([&] { other = GetLastError(); }).join();
    EXPECT_EQ(other, 0u);
    EXPECT_EQ(GetLastError(), 1234u);
}

} // namespace
