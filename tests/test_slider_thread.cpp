// The slider thread: started and stopped by the host, one at a time, handing
// the phone's 32 pressures to the host's callback on a thread of its own.
#include "tests/support/test_support.h"

#include "chuniio/src/exports.h"
#include "chuniio/src/shm.h"

#include <atomic>
#include <mutex>
#include <thread>

namespace {

// Atomic because the slider thread raises them while the test thread reads. Nothing here sets them
// back to zero between tests.
std::atomic<int> calls_a, calls_b;
std::atomic<bool> a_on_caller_thread;
// Needs no lock: SetUp writes it before a test starts the slider thread, which only reads it.
std::thread::id caller_thread;
// Guards seen, so that a reader never compares a half-copied set of 32 pressures.
std::mutex seen_lock;
uint8_t seen[32];

void callback_a(const uint8_t *state)
{
    if (std::this_thread::get_id() == caller_thread)
        a_on_caller_thread = true;
    {
        std::lock_guard<std::mutex> guard(seen_lock);
        memcpy(seen, state, sizeof(seen));
    }
    // Raised after the copy, so whoever sees the new count also finds that call's pressures in
    // seen.
    calls_a++;
}

void callback_b(const uint8_t *)
{
    calls_b++;
}

bool wait_for_calls(const std::atomic<int> &calls, int at_least)
{
    return wait_for_condition([&] { return calls.load() >= at_least; }, 5000);
}

// Tries again until the latest copy matches, so calls that still carry older pressures are passed
// over and don't fail the test.
bool wait_until_seen(const uint8_t *expected)
{
    return wait_for_condition(
        [expected] {
            std::lock_guard<std::mutex> guard(seen_lock);
            return memcmp(seen, expected, sizeof(seen)) == 0;
        },
        5000);
}

class slider_thread_test : public sandbox_test {
protected:
    void SetUp() override
    {
        sandbox_test::SetUp();
        caller_thread = std::this_thread::get_id();
    }

    // No callback may come once stop has returned.
    void expect_stopped(const std::atomic<int> &calls, const char *what)
    {
        // Taken after stop has returned. A thread still running would raise the count during the
        // sleep and break the comparison.
        int after_stop = calls.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(calls.load(), after_stop) << what;
    }
};

TEST_F(slider_thread_test, start_and_stop_alternate)
{
    for (int round = 0; round < 3; ++round) {
        // The count goes on from the rounds before, so each round asks for five calls more than it
        // started with.
        int before = calls_a.load();
        chuni_io_slider_start(callback_a);
        EXPECT_TRUE(wait_for_calls(calls_a, before + 5)) << "round " << round;
        chuni_io_slider_stop();
        expect_stopped(calls_a, "after stop");
    }
    EXPECT_FALSE(a_on_caller_thread.load());
}

TEST_F(slider_thread_test, second_start_keeps_the_first_callback)
{
    chuni_io_slider_start(callback_a);
    // The thread is already running, so this call must change nothing: callback_b stays uncalled
    // until after the stop.
    chuni_io_slider_start(callback_b);
    EXPECT_TRUE(wait_for_calls(calls_a, 10));
    chuni_io_slider_stop();
    expect_stopped(calls_a, "after stop");
    EXPECT_EQ(calls_b.load(), 0);

    // Once stopped, a start takes its new callback.
    chuni_io_slider_start(callback_b);
    EXPECT_TRUE(wait_for_calls(calls_b, 5));
    chuni_io_slider_stop();
}

TEST_F(slider_thread_test, stop_without_a_thread_does_nothing)
{
    chuni_io_slider_stop();
    chuni_io_slider_stop();
    chuni_io_slider_start(callback_a);
    EXPECT_TRUE(wait_for_calls(calls_a, 5));
    chuni_io_slider_stop();
    chuni_io_slider_stop();
    expect_stopped(calls_a, "after two stops");
}

TEST_F(slider_thread_test, phone_pressures_reach_the_callback_in_order)
{
    ASSERT_EQ(chuni_io_init_shared_memory(), S_OK);
    uint8_t pressure[32];
    // Gives 7, 15, 23 and so on up to 255, a different value for each cell, so pressures handed
    // over in the wrong order don't match.
    for (int i = 0; i < 32; ++i)
        pressure[i] = (uint8_t)(i * 8 + 7);
    memcpy(chuni_io_file_mapping->slider_pressure, pressure, sizeof(pressure));

    chuni_io_slider_start(callback_a);
    EXPECT_TRUE(wait_until_seen(pressure));
    // A later write shows up at a later cycle.
    pressure[0] = 0;
    pressure[31] = 0xFF;
    memcpy(chuni_io_file_mapping->slider_pressure, pressure, sizeof(pressure));
    // The older pressures differ in byte 0, 7 against 0, so this passes only with a call made
    // after the second write.
    EXPECT_TRUE(wait_until_seen(pressure));
    chuni_io_slider_stop();
}

TEST_F(slider_thread_test, without_a_shared_buffer_the_callback_still_runs)
{
    // Makes sure that the test really runs with no block mapped.
    ASSERT_EQ(chuni_io_file_mapping, nullptr);
    chuni_io_slider_start(callback_a);
    EXPECT_TRUE(wait_for_calls(calls_a, 5));
    chuni_io_slider_stop();
    static const uint8_t untouched[32] = {};
    std::lock_guard<std::mutex> guard(seen_lock);
    // callback_a overwrites all 32 bytes on each call, so zeros here mean that no pressure was
    // made up for the missing block.
    EXPECT_EQ(memcmp(seen, untouched, sizeof(seen)), 0);
}

} // namespace
