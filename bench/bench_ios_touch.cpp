/*
 * strumlight-bench-ios-touch: touch latency through usbmux. From the phone
 * app's write of an iOS "INP" (at a random phase) to the slider callback
 * seeing the new pressures, through the real libimobiledevice and our
 * stand-in usbmux daemon, median and 99th percentile, beside the limit
 * measured in the same run in alternating rounds: one library read of the
 * whole packet by a thread that waits for it, over the same daemon's relay,
 * plus the wait for the next cycle of a bare Sleep(1) loop (half its period
 * at the median, its whole period at the 99th percentile).
 *
 * The receiver reads a packet as a header and a body, two library calls
 * with 5 ms timeouts each. The same two reads by a bare thread show how much
 * of the ratio those two calls take; that part is the library's, and it is
 * printed beside the ratio. A read by the very thread that wrote is printed
 * too: it is no receiver's limit, since that thread goes to sleep a moment
 * before the bytes come back and wakes on a CPU that has not yet gone idle.
 * The stand-in daemon is a Python relay, slower than the system's usbmuxd;
 * every path crosses it, so the ratio is what counts.
 *
 * Only the iOS server is started (not chuni_io_jvs_init, which would also
 * start the Android listener), in a session and a folder of the run's own.
 */
#include "compat/test_hooks.h"

#include "chuniio/src/exports.h"
#include "chuniio/src/ios_server.h"
#include "chuniio/src/shm.h"
#include "tests/support/plain_support.h"
#include "tests/support/usbmux_daemon_driver.h"

#include <CLI/CLI.hpp>
#include <libimobiledevice/libimobiledevice.h>
#include <usbmuxd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

static const char bench_udid[] = "0123456789abcdef0123456789abcdef01234567";

// The value the slider callback waits for, and when it first saw it. The
// bench sleeps on a condition until then: spinning would take a core from
// the module's threads on these two-core machines.
static std::atomic<int> awaited_pressure{-1};
static std::atomic<int64_t> seen_at_ns{0};
static std::mutex seen_lock;
static std::condition_variable seen_changed;

static void mark_seen(void)
{
    seen_at_ns.store(monotonic_ns(), std::memory_order_release);
    std::lock_guard<std::mutex> guard(seen_lock);
    seen_changed.notify_one();
}

static void on_slider(const uint8_t *state)
{
    if (state[0] == awaited_pressure.load(std::memory_order_acquire) &&
        seen_at_ns.load(std::memory_order_relaxed) == 0)
        mark_seen();
}

enum { ios_inp_size = 44, bare_read_timeout_ms = 5 };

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

// Writes one INP at a random phase and waits until the slider callback (for
// `awaited` pressure) or the bare reader (for -1) has seen it; false when it
// was lost.
static bool timed_write(int fd, uint8_t pressure, int awaited,
                        std::mt19937 *random, std::vector<double> *latency_ms)
{
    random_phase(random);
    seen_at_ns.store(0);
    awaited_pressure.store(awaited, std::memory_order_release);
    int64_t sent_at = monotonic_ns();
    if (!send_all(fd, ios_inp(pressure)))
        return false;
    std::unique_lock<std::mutex> guard(seen_lock);
    if (!seen_changed.wait_for(guard, std::chrono::seconds(1), [] {
            return seen_at_ns.load(std::memory_order_acquire) != 0;
        }))
        return false;
    latency_ms->push_back((double)(seen_at_ns.load() - sent_at) / 1e6);
    return true;
}

// One round of touches: write, then wait for the slider callback. A lost
// touch ends the round short, and the count says so.
static void touch_round(bench_setup *setup, size_t samples, std::mt19937 *random,
                        std::vector<double> *latency_ms)
{
    static uint8_t pressure = 0;
    for (size_t i = 0; i < samples; ++i) {
        pressure = (uint8_t)(pressure % 255 + 1);
        if (!timed_write(setup->module_phone, pressure, pressure, random,
                         latency_ms))
            return;
    }
}

// Reads exactly `size` bytes with timed library reads; false on an error,
// on a timeout once part of the bytes is in, or on nothing at all with
// `idle` set (nothing within the timeout: the caller's cycle ends).
static bool read_whole(idevice_connection_t connection, char *out,
                       uint32_t size, bool *idle)
{
    uint32_t have = 0;
    *idle = false;
    while (have < size) {
        uint32_t got = 0;
        idevice_error_t result = idevice_connection_receive_timeout(
            connection, out + have, size - have, &got, bare_read_timeout_ms);
        if (result == IDEVICE_E_TIMEOUT && have == 0) {
            *idle = true;
            return false;
        }
        if (result != IDEVICE_E_SUCCESS || got == 0)
            return false;
        have += got;
    }
    return true;
}

/*
 * The bare reader: a thread of its own that waits in the library, as the
 * receiver does, and marks each packet seen once it has it whole. In
 * bare_one_read it asks for the whole packet at once, in bare_two_reads for
 * its header and then its body, as the receiver does. The bench thread reads
 * by itself while the reader is told to stand aside.
 */
enum bare_kind { bare_stand_aside, bare_one_read, bare_two_reads, bare_stop };
static int bare_wanted = bare_stand_aside;
static int bare_in_use = bare_stand_aside;
static std::mutex bare_lock;
static std::condition_variable bare_changed;

// Reports the kind in use, and waits while told to stand aside. A reader
// whose connection broke reads no more: it only answers until told to stop.
static int bare_next_kind(bool broken)
{
    std::unique_lock<std::mutex> guard(bare_lock);
    for (;;) {
        bare_in_use = bare_wanted;
        bare_changed.notify_all();
        if (bare_in_use == bare_stop || (bare_in_use != bare_stand_aside && !broken))
            return bare_in_use;
        bare_changed.wait(guard);
    }
}

// Reads one packet of the kind's way; false when the connection broke.
static bool bare_read(idevice_connection_t connection, int kind)
{
    char packet[ios_inp_size];
    uint32_t first = kind == bare_one_read ? ios_inp_size : 4;
    bool idle;
    if (!read_whole(connection, packet, first, &idle))
        return idle;
    if (first < ios_inp_size &&
        !read_whole(connection, packet + first, ios_inp_size - first, &idle))
        return false;
    mark_seen();
    return true;
}

// The reader thread; a packet it lost shows in its round's count.
static void bare_reader(idevice_connection_t connection)
{
    bool broken = false;
    for (;;) {
        int kind = bare_next_kind(broken);
        if (kind == bare_stop)
            return;
        broken = !bare_read(connection, kind);
    }
}

// Switches the bare reader, and waits until a read of the former kind,
// which waits at most the timeout, has ended.
static void bare_use(int kind)
{
    std::unique_lock<std::mutex> guard(bare_lock);
    bare_wanted = kind;
    bare_changed.notify_all();
    bare_changed.wait(guard, [kind] { return bare_in_use == kind; });
}

// One round of the bare reader's kind: the same writes as a touch round.
static void bare_round(bench_setup *setup, int kind, size_t samples,
                       std::mt19937 *random, std::vector<double> *latency_ms)
{
    bare_use(kind);
    for (size_t i = 0; i < samples; ++i) {
        if (!timed_write(setup->bare_phone, 1, -1, random, latency_ms))
            break;
    }
    bare_use(bare_stand_aside);
}

// One round of the writing thread's own read: write, then one blocking read.
static void writer_round(bench_setup *setup, size_t samples, std::mt19937 *random,
                         std::vector<double> *latency_ms)
{
    std::vector<uint8_t> packet = ios_inp(1);
    for (size_t i = 0; i < samples; ++i) {
        random_phase(random);
        int64_t sent_at = monotonic_ns();
        if (!send_all(setup->bare_phone, packet))
            return;
        uint32_t have = 0;
        char in[ios_inp_size];
        while (have < sizeof(in)) {
            uint32_t got = 0;
            if (idevice_connection_receive(setup->bare_connection, in + have,
                                           sizeof(in) - have, &got) != IDEVICE_E_SUCCESS)
                return;
            have += got;
        }
        latency_ms->push_back((double)(monotonic_ns() - sent_at) / 1e6);
    }
}

static void sleep_round(size_t samples, std::vector<double> *period_ms)
{
    int64_t last = monotonic_ns();
    for (size_t i = 0; i < samples; ++i) {
        Sleep(1);
        int64_t now = monotonic_ns();
        period_ms->push_back((double)(now - last) / 1e6);
        last = now;
    }
}

// The limit from a bare read's latencies: the read, then the slider's wait.
static void limit_of(const std::vector<double> &read, const std::vector<double> &period,
                     double *median, double *p99)
{
    *median = percentile(read, 0.5) + percentile(period, 0.5) / 2;
    *p99 = percentile(read, 0.99) + percentile(period, 0.99);
}

static void print_row(const char *name, const std::vector<double> &ms)
{
    printf("  %-28s %7.3f ms %7.3f ms\n", name, percentile(ms, 0.5),
           percentile(ms, 0.99));
}

int main(int argc, char **argv)
{
    size_t samples = 300;
    int rounds = 6;
    CLI::App app{"strumlight-bench-ios-touch: touch latency through usbmux, "
                 "beside one bare library read plus a 1 ms sleep loop's wait"};
    app.add_option("--samples", samples, "touches per round")->check(CLI::Range(10, 100000));
    app.add_option("--rounds", rounds, "rounds of each kind, alternating")->check(CLI::Range(1, 1000));
    CLI11_PARSE(app, argc, argv);

    bench_setup setup;
    if (!set_up(&setup)) {
        tear_down(&setup);
        return 1;
    }
    std::thread reader(bare_reader, setup.bare_connection);
    chuni_io_slider_start(on_slider);

    std::mt19937 random(12345);
    std::vector<double> touch, one_read, two_reads, writer, period;
    for (int round = 0; round < rounds; ++round) {
        touch_round(&setup, samples, &random, &touch);
        bare_round(&setup, bare_one_read, samples, &random, &one_read);
        bare_round(&setup, bare_two_reads, samples, &random, &two_reads);
        writer_round(&setup, samples, &random, &writer);
        sleep_round(samples, &period);
    }
    chuni_io_slider_stop();
    bare_use(bare_stop);
    reader.join();
    tear_down(&setup);

    size_t expected = samples * (size_t)rounds;
    if (touch.size() != expected || one_read.size() != expected ||
        two_reads.size() != expected || writer.size() != expected) {
        fprintf(stderr, "strumlight-bench-ios-touch: lost samples (touch %zu, "
                "one read %zu, two reads %zu, writer's read %zu of %zu)\n",
                touch.size(), one_read.size(), two_reads.size(), writer.size(),
                expected);
        return 1;
    }
    double limit_median, limit_p99, two_median, two_p99;
    limit_of(one_read, period, &limit_median, &limit_p99);
    limit_of(two_reads, period, &two_median, &two_p99);
    double touch_median = percentile(touch, 0.5), touch_p99 = percentile(touch, 0.99);
    double ratio_median = touch_median / limit_median, ratio_p99 = touch_p99 / limit_p99;
    double two_ratio_median = touch_median / two_median, two_ratio_p99 = touch_p99 / two_p99;
    printf("touch latency through usbmux, %zu touches each, %d alternating rounds\n",
           expected, rounds);
    printf("                                median       p99\n");
    print_row("INP to slider callback", touch);
    printf("  %-28s %7.3f ms %7.3f ms  (one read + the slider's wait)\n", "limit",
           limit_median, limit_p99);
    printf("  %-28s %7.2f    %7.2f     (goal: at most 1.10)\n", "ratio",
           ratio_median, ratio_p99);
    printf("  %-28s %7.2f    %7.2f     (header and body as two library reads)\n",
           "of which the library's", ratio_median - two_ratio_median,
           ratio_p99 - two_ratio_p99);
    printf("  %-28s %7.3f ms %7.3f ms\n", "limit with two reads", two_median, two_p99);
    printf("  %-28s %7.2f    %7.2f\n", "ratio to it", two_ratio_median, two_ratio_p99);
    print_row("bare read, one call", one_read);
    print_row("bare read, header and body", two_reads);
    print_row("read by the writing thread", writer);
    print_row("Sleep(1) period", period);
    return 0;
}
