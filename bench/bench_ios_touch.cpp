/*
 * strumlight-bench-ios-touch: touch latency through usbmux. From the phone
 * app's write of an iOS "INP" (at a random phase) to the slider callback
 * seeing the new pressures, through the real libimobiledevice and our
 * stand-in usbmux daemon, median and 99th percentile, beside the limit
 * measured in the same run in alternating rounds: a bare read's one-way
 * latency over the same daemon's relay, plus the wait for the next cycle of
 * a bare Sleep(1) loop (half its period at the median, its whole period at
 * the 99th percentile). The stand-in daemon is a Python relay, slower than
 * the system's usbmuxd; both paths cross it, so the ratio is what counts.
 *
 * Only the iOS server is started (not chuni_io_jvs_init, which would also
 * start the Android listener), in a session and a folder of the run's own.
 */
#include "compat/test_hooks.h"

#include "chuniio/src/exports.h"
#include "chuniio/src/ios_server.h"
#include "chuniio/src/shm.h"
#include "tests/support/usbmux_daemon_driver.h"

#include <CLI/CLI.hpp>
#include <libimobiledevice/libimobiledevice.h>
#include <usbmuxd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

typedef std::chrono::steady_clock bench_clock;

static const char bench_udid[] = "0123456789abcdef0123456789abcdef01234567";

// The value the slider callback waits for, and when it first saw it. The
// bench sleeps on a condition until then: spinning would take a core from
// the module's threads on these two-core machines.
static std::atomic<int> awaited_pressure{-1};
static std::atomic<int64_t> seen_at_ns{0};
static std::mutex seen_lock;
static std::condition_variable seen_changed;

static int64_t now_ns(void)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               bench_clock::now().time_since_epoch()).count();
}

static void on_slider(const uint8_t *state)
{
    if (state[0] == awaited_pressure.load(std::memory_order_acquire) &&
        seen_at_ns.load(std::memory_order_relaxed) == 0) {
        seen_at_ns.store(now_ns(), std::memory_order_release);
        std::lock_guard<std::mutex> guard(seen_lock);
        seen_changed.notify_one();
    }
}

static std::vector<uint8_t> ios_inp(uint8_t pressure)
{
    std::vector<uint8_t> packet = {43, 'I', 'N', 'P'};
    packet.insert(packet.end(), 6, 0);
    packet.insert(packet.end(), 32, pressure);
    packet.insert(packet.end(), 2, 0);
    return packet;
}

struct bench_setup {
    usbmux_standin daemon;
    app_listener app;
    int module_phone = -1; // the app's side of the module's connection
    int bare_phone = -1;   // the app's side of the bench's own connection
    idevice_t bare_device = nullptr;
    idevice_connection_t bare_connection = nullptr;
    std::string dir;
};

static bool fail(const char *what)
{
    fprintf(stderr, "strumlight-bench-ios-touch: %s\n", what);
    return false;
}

static bool set_up(bench_setup *setup)
{
    char pattern[] = "/tmp/strumlight-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        return fail("no temporary folder");
    setup->dir = pattern;
    std::string socket_path = setup->dir + "/usbmuxd";
    setenv("STRUMLIGHT_SESSION", ("bench-" + std::to_string(getpid())).c_str(), 1);
    setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + socket_path).c_str(), 1);
    libusbmuxd_set_use_inotify(0);
    if (!setup->daemon.start(socket_path) || !app_listen(&setup->app, 0))
        return fail("the usbmux stand-in did not start");

    if (chuni_io_init_shared_memory() != S_OK ||
        ios_server_init(chuni_io_file_mapping) != S_OK)
        return fail("the iOS server did not start");
    if (!setup->daemon.command("add 1 " + std::string(bench_udid) + " " +
                               std::to_string(setup->app.port)))
        return fail("the stand-in refused the device");
    setup->module_phone = app_accept(&setup->app, 5000);
    uint8_t led[100];
    if (setup->module_phone < 0 ||
        !send_all(setup->module_phone, {0x03, 'W', 'E', 'L'}) ||
        !receive_exactly(setup->module_phone, led, sizeof(led), 2000))
        return fail("the module did not connect");

    // The baseline's own connection to the same app, over the same relay.
    if (idevice_new(&setup->bare_device, bench_udid) != IDEVICE_E_SUCCESS ||
        idevice_connect(setup->bare_device, 24864, &setup->bare_connection) !=
            IDEVICE_E_SUCCESS)
        return fail("the bare connection failed");
    setup->bare_phone = app_accept(&setup->app, 5000);
    return setup->bare_phone >= 0 || fail("the bare connection was not relayed");
}

static void tear_down(bench_setup *setup)
{
    if (setup->bare_connection != nullptr)
        idevice_disconnect(setup->bare_connection);
    if (setup->bare_device != nullptr)
        idevice_free(setup->bare_device);
    for (int fd : {setup->module_phone, setup->bare_phone}) {
        if (fd >= 0)
            close(fd);
    }
    setup->daemon.stop();
    app_close(&setup->app);
    std::error_code ignored;
    std::filesystem::remove_all(setup->dir, ignored);
    char name[256];
    compat_mapping_object_name(SHARED_BUFFER_NAME, name, sizeof(name));
    shm_unlink(name);
}

static void random_phase(std::mt19937 *random)
{
    usleep(std::uniform_int_distribution<int>(0, 2000)(*random));
}

// One round of touches: write, then wait for the slider callback.
static void touch_round(bench_setup *setup, size_t samples, std::mt19937 *random,
                        std::vector<double> *latency_ms)
{
    static uint8_t pressure = 0;
    for (size_t i = 0; i < samples; ++i) {
        random_phase(random);
        pressure = (uint8_t)(pressure % 255 + 1);
        seen_at_ns.store(0);
        awaited_pressure.store(pressure, std::memory_order_release);
        int64_t sent_at = now_ns();
        if (!send_all(setup->module_phone, ios_inp(pressure)))
            return;
        std::unique_lock<std::mutex> guard(seen_lock);
        if (!seen_changed.wait_for(guard, std::chrono::seconds(1), [] {
                return seen_at_ns.load(std::memory_order_acquire) != 0;
            }))
            return; // lost: the round ends short, and the count says so
        latency_ms->push_back((double)(seen_at_ns.load() - sent_at) / 1e6);
    }
}

// One round of the bare path: the same write, read by a plain blocking read.
static void bare_round(bench_setup *setup, size_t samples, std::mt19937 *random,
                       std::vector<double> *latency_ms)
{
    std::vector<uint8_t> packet = ios_inp(1);
    for (size_t i = 0; i < samples; ++i) {
        random_phase(random);
        int64_t sent_at = now_ns();
        if (!send_all(setup->bare_phone, packet))
            return;
        uint32_t have = 0;
        char in[44];
        while (have < sizeof(in)) {
            uint32_t got = 0;
            if (idevice_connection_receive(setup->bare_connection, in + have,
                                           sizeof(in) - have, &got) != IDEVICE_E_SUCCESS)
                return;
            have += got;
        }
        latency_ms->push_back((double)(now_ns() - sent_at) / 1e6);
    }
}

static void sleep_round(size_t samples, std::vector<double> *period_ms)
{
    int64_t last = now_ns();
    for (size_t i = 0; i < samples; ++i) {
        Sleep(1);
        int64_t now = now_ns();
        period_ms->push_back((double)(now - last) / 1e6);
        last = now;
    }
}

static double percentile(std::vector<double> values, double fraction)
{
    std::sort(values.begin(), values.end());
    return values[(size_t)(fraction * (double)(values.size() - 1) + 0.5)];
}

int main(int argc, char **argv)
{
    size_t samples = 300;
    int rounds = 6;
    CLI::App app{"strumlight-bench-ios-touch: touch latency through usbmux, "
                 "beside a bare relay read plus a 1 ms sleep loop's wait"};
    app.add_option("--samples", samples, "touches per round")->check(CLI::Range(10, 100000));
    app.add_option("--rounds", rounds, "rounds of each kind, alternating")->check(CLI::Range(1, 1000));
    CLI11_PARSE(app, argc, argv);

    bench_setup setup;
    if (!set_up(&setup)) {
        tear_down(&setup);
        return 1;
    }
    chuni_io_slider_start(on_slider);

    std::mt19937 random(12345);
    std::vector<double> touch, bare, period;
    for (int round = 0; round < rounds; ++round) {
        touch_round(&setup, samples, &random, &touch);
        bare_round(&setup, samples, &random, &bare);
        sleep_round(samples, &period);
    }
    chuni_io_slider_stop();
    tear_down(&setup);

    size_t expected = samples * (size_t)rounds;
    if (touch.size() != expected || bare.size() != expected) {
        fprintf(stderr, "strumlight-bench-ios-touch: lost samples (touch %zu, bare %zu of %zu)\n",
                touch.size(), bare.size(), expected);
        return 1;
    }
    double limit_median = percentile(bare, 0.5) + percentile(period, 0.5) / 2;
    double limit_p99 = percentile(bare, 0.99) + percentile(period, 0.99);
    printf("touch latency through usbmux, %zu touches each, %d alternating rounds\n",
           expected, rounds);
    printf("                          median       p99\n");
    printf("  INP to slider callback %7.3f ms %7.3f ms\n", percentile(touch, 0.5),
           percentile(touch, 0.99));
    printf("  limit                  %7.3f ms %7.3f ms\n", limit_median, limit_p99);
    printf("  ratio                  %7.2f    %7.2f     (goal: at most 1.10)\n",
           percentile(touch, 0.5) / limit_median, percentile(touch, 0.99) / limit_p99);
    printf("  bare relay read        %7.3f ms %7.3f ms\n", percentile(bare, 0.5),
           percentile(bare, 0.99));
    printf("  Sleep(1) period        %7.3f ms %7.3f ms\n", percentile(period, 0.5),
           percentile(period, 0.99));
    return 0;
}
