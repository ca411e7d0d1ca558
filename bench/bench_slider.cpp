/*
 * strumlight-bench-slider: how evenly the slider thread calls the host, and
 * what one poll costs. It prints the interval between slider callbacks
 * (median and 99th percentile) next to a bare Sleep(1) loop, measured in the
 * same run in alternating rounds so that both see the same machine load, and
 * the time of one chuni_io_jvs_poll with the shared buffer mapped and the
 * phone's bytes zero (the path that reads three keys).
 *
 * The module is linked in as objects and not started with chuni_io_jvs_init,
 * which would start the phone servers: the benchmark maps the shared buffer
 * itself, in a session of its own, and removes that block at the end.
 */
#include "compat/test_hooks.h"

#include "chuniio/src/exports.h"
#include "chuniio/src/shm.h"
#include "tests/support/plain_support.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

typedef std::chrono::steady_clock bench_clock;

// Filled by the slider callback; read after the slider has stopped.
static std::vector<bench_clock::time_point> callback_times;
static std::atomic<size_t> callback_count;

static void record_callback(const uint8_t *state)
{
    (void)state;
    size_t i = callback_count.load(std::memory_order_relaxed);
    if (i < callback_times.size()) {
        callback_times[i] = bench_clock::now();
        callback_count.store(i + 1, std::memory_order_release);
    }
}

static void add_intervals(const std::vector<bench_clock::time_point> &times,
                          size_t count, std::vector<double> *intervals_ms)
{
    for (size_t i = 1; i < count; ++i) {
        intervals_ms->push_back(
            std::chrono::duration<double, std::milli>(times[i] - times[i - 1])
                .count());
    }
}

static void slider_round(size_t samples, std::vector<double> *intervals_ms)
{
    callback_times.assign(samples, bench_clock::time_point());
    callback_count.store(0);
    chuni_io_slider_start(record_callback);
    while (callback_count.load(std::memory_order_acquire) < samples)
        Sleep(5);
    chuni_io_slider_stop();
    add_intervals(callback_times, samples, intervals_ms);
}

static void sleep_round(size_t samples, std::vector<double> *intervals_ms)
{
    std::vector<bench_clock::time_point> times(samples);
    for (size_t i = 0; i < samples; ++i) {
        Sleep(1);
        times[i] = bench_clock::now();
    }
    add_intervals(times, samples, intervals_ms);
}

static double poll_ns(size_t polls)
{
    uint8_t opbtn = 0, beams = 0;
    auto start = bench_clock::now();
    for (size_t i = 0; i < polls; ++i)
        chuni_io_jvs_poll(&opbtn, &beams);
    auto end = bench_clock::now();
    return std::chrono::duration<double, std::nano>(end - start).count() /
           (double)polls;
}

int main(int argc, char **argv)
{
    size_t rounds = 5, samples = 1000, polls = 5000000;
    CLI::App app{"strumlight-bench-slider: slider callback interval against a "
                 "bare 1 ms sleep loop, and the cost of one chuni_io_jvs_poll."};
    app.add_option("--rounds", rounds, "alternating rounds of each loop")
        ->check(CLI::Range(1, 1000));
    app.add_option("--samples", samples, "callbacks (or sleeps) per round")
        ->check(CLI::Range(2, 1000000));
    app.add_option("--polls", polls, "chuni_io_jvs_poll calls to time")
        ->check(CLI::Range(1, 1000000000));
    CLI11_PARSE(app, argc, argv);

    std::string session = "bench-" + std::to_string(getpid());
    setenv("STRUMLIGHT_SESSION", session.c_str(), 1);
    if (chuni_io_init_shared_memory() != S_OK) {
        fprintf(stderr, "strumlight-bench-slider: cannot map the shared buffer\n");
        return 1;
    }

    std::vector<double> slider_ms, sleep_ms;
    for (size_t round = 0; round < rounds; ++round) {
        slider_round(samples, &slider_ms);
        sleep_round(samples, &sleep_ms);
    }
    double slider_median = percentile(slider_ms, 0.5);
    double slider_p99 = percentile(slider_ms, 0.99);
    double sleep_median = percentile(sleep_ms, 0.5);
    double sleep_p99 = percentile(sleep_ms, 0.99);
    printf("slider callback interval: median %.3f ms, p99 %.3f ms (%zu intervals)\n",
           slider_median, slider_p99, slider_ms.size());
    printf("bare Sleep(1) loop:       median %.3f ms, p99 %.3f ms (%zu intervals)\n",
           sleep_median, sleep_p99, sleep_ms.size());
    printf("slider / bare:            median %.3f, p99 %.3f\n",
           slider_median / sleep_median, slider_p99 / sleep_p99);
    printf("chuni_io_jvs_poll:        %.1f ns per call (%zu calls)\n",
           poll_ns(polls), polls);

    char object[256];
    compat_mapping_object_name(SHARED_BUFFER_NAME, object, sizeof(object));
    shm_unlink(object);
    return 0;
}
