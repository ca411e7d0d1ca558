/*
 * strumlight-bench-ios-touch: touch latency through usbmux. From the phone
 * app's write of an iOS "INP" (at a random phase) to the slider callback
 * seeing the new pressures, through the real libimobiledevice and our
 * stand-in usbmux daemon, median and 99th percentile, beside the limit
 * measured in the same run, one sample of each kind after the other in a
 * shuffled order: one library read of the whole packet by a thread that
 * waits for it, on a connection of its own over the same daemon's relay,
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

#include <algorithm>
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

enum { ios_inp_size = 44, ios_header_size = 4, bare_read_timeout_ms = 5 };

// The value the slider callback waits for, and when it, or a bare reader,
// first saw the packet. The bench sleeps on a condition until then: spinning
// would take a core from the threads it measures.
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

static std::vector<uint8_t> ios_inp(uint8_t pressure)
{
    std::vector<uint8_t> packet = {43, 'I', 'N', 'P'};
    packet.insert(packet.end(), 6, 0);
    packet.insert(packet.end(), 32, pressure);
    packet.insert(packet.end(), 2, 0);
    return packet;
}

// The baselines, each on a connection of its own to the same app: one bare
// thread's one read, another's header and body reads, the writer's own read.
enum bare_kind { bare_one_read, bare_two_reads, bare_writer, bare_kinds };

struct bare_link {
    idevice_t device = nullptr;
    idevice_connection_t connection = nullptr;
    int phone = -1; // the app's side
};

struct bench_setup {
    usbmux_standin daemon;
    app_listener app;
    int module_phone = -1; // the app's side of the module's connection
    bare_link bare[bare_kinds];
    std::string dir;
};

static bool fail(const char *what)
{
    fprintf(stderr, "strumlight-bench-ios-touch: %s\n", what);
    return false;
}

// A connection of the bench's own to the same app, over the same relay.
static bool bare_connect(bench_setup *setup, bare_link *link)
{
    if (idevice_new(&link->device, bench_udid) != IDEVICE_E_SUCCESS ||
        idevice_connect(link->device, 24864, &link->connection) !=
            IDEVICE_E_SUCCESS)
        return fail("a bare connection failed");
    link->phone = app_accept(&setup->app, 5000);
    return link->phone >= 0 || fail("a bare connection was not relayed");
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
    for (bare_link &link : setup->bare) {
        if (!bare_connect(setup, &link))
            return false;
    }
    return true;
}

static void tear_down(bench_setup *setup)
{
    for (bare_link &link : setup->bare) {
        if (link.connection != nullptr)
            idevice_disconnect(link.connection);
        if (link.device != nullptr)
            idevice_free(link.device);
        if (link.phone >= 0)
            close(link.phone);
    }
    if (setup->module_phone >= 0)
        close(setup->module_phone);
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
// `awaited` pressure) or a bare reader (for -1) has seen it; false when it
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

// The writer's own read: write, then one blocking read of the whole packet.
static bool writer_read(const bare_link *link, std::mt19937 *random,
                        std::vector<double> *latency_ms)
{
    random_phase(random);
    int64_t sent_at = monotonic_ns();
    if (!send_all(link->phone, ios_inp(1)))
        return false;
    uint32_t have = 0;
    char in[ios_inp_size];
    while (have < sizeof(in)) {
        uint32_t got = 0;
        if (idevice_connection_receive(link->connection, in + have,
                                       sizeof(in) - have, &got) != IDEVICE_E_SUCCESS)
            return false;
        have += got;
    }
    latency_ms->push_back((double)(monotonic_ns() - sent_at) / 1e6);
    return true;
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

static std::atomic<bool> bare_readers_running{true};

/*
 * A bare reader: a thread of its own that waits in the library with the
 * receiver's timeouts and marks each packet seen once it has it whole,
 * asking for `first` bytes and then for the rest: the whole packet at once,
 * or its header and then its body, as the receiver does. A packet it loses
 * shows as a short count of samples.
 */
static void bare_reader(idevice_connection_t connection, uint32_t first)
{
    char packet[ios_inp_size];
    while (bare_readers_running.load()) {
        bool idle;
        if (!read_whole(connection, packet, first, &idle)) {
            if (idle)
                continue;
            return;
        }
        if (first < ios_inp_size &&
            !read_whole(connection, packet + first, ios_inp_size - first, &idle))
            return;
        mark_seen();
    }
}

// One period of a bare Sleep(1) loop, as the slider thread's.
static double sleep_period_ms(void)
{
    int64_t before = monotonic_ns();
    Sleep(1);
    return (double)(monotonic_ns() - before) / 1e6;
}

// The kinds of sample: the baselines, the touch through the module, one
// period of a bare Sleep(1) loop.
enum { sample_touch = bare_kinds, sample_sleep, sample_kinds };

/*
 * One sample of each kind, in an order of its own each time, and never two
 * of a kind in a row. A sample depends on the one before it: right after
 * one of its own kind, whose threads have just run, it is the fastest, and
 * a touch right after a touch is written in step with the slider thread
 * (its write follows the last callback by the random pause alone), which
 * favours short waits. So a fixed order, or rounds of one kind, would
 * favour some kinds over others.
 */
static bool sample_round(bench_setup *setup, uint8_t pressure,
                         std::mt19937 *random,
                         std::vector<double> latency_ms[sample_kinds])
{
    static int last_kind = -1;
    int order[sample_kinds];
    for (int kind = 0; kind < sample_kinds; ++kind)
        order[kind] = kind;
    std::shuffle(order, order + sample_kinds, *random);
    if (order[0] == last_kind)
        std::swap(order[0], order[1]);
    last_kind = order[sample_kinds - 1];
    for (int kind : order) {
        std::vector<double> *out = &latency_ms[kind];
        bool taken = true;
        if (kind == sample_touch)
            taken = timed_write(setup->module_phone, pressure, pressure, random, out);
        else if (kind == bare_writer)
            taken = writer_read(&setup->bare[kind], random, out);
        else if (kind == sample_sleep)
            out->push_back(sleep_period_ms());
        else
            taken = timed_write(setup->bare[kind].phone, 1, -1, random, out);
        if (!taken)
            return false;
    }
    return true;
}

// The limit from a bare read's latencies: the read, then the slider's wait.
static void limit_of(const std::vector<double> &read, const std::vector<double> &period,
                     double *median, double *p99)
{
    *median = percentile(read, 0.5) + percentile(period, 0.5) / 2;
    *p99 = percentile(read, 0.99) + percentile(period, 0.99);
}

static void print_ms(const char *name, double median, double p99,
                     const char *note)
{
    printf("  %-26s %7.3f ms %7.3f ms%s%s\n", name, median, p99,
           *note ? "  " : "", note);
}

static void print_row(const char *name, const std::vector<double> &ms)
{
    print_ms(name, percentile(ms, 0.5), percentile(ms, 0.99), "");
}

static void print_ratio(const char *name, double median, double p99,
                        const char *note)
{
    printf("  %-26s %7.2f    %7.2f%s%s\n", name, median, p99,
           *note ? "     " : "", note);
}

int main(int argc, char **argv)
{
    size_t samples = 1800;
    CLI::App app{"strumlight-bench-ios-touch: touch latency through usbmux, "
                 "beside one bare library read plus a 1 ms sleep loop's wait"};
    app.add_option("--samples", samples, "touches, and samples of each baseline")
        ->check(CLI::Range(100, 1000000));
    CLI11_PARSE(app, argc, argv);

    bench_setup setup;
    if (!set_up(&setup)) {
        tear_down(&setup);
        return 1;
    }
    std::thread one_reader(bare_reader, setup.bare[bare_one_read].connection,
                           (uint32_t)ios_inp_size);
    std::thread two_reader(bare_reader, setup.bare[bare_two_reads].connection,
                           (uint32_t)ios_header_size);
    chuni_io_slider_start(on_slider);

    std::mt19937 random(12345);
    std::vector<double> latency_ms[sample_kinds];
    for (size_t i = 0; i < samples; ++i) {
        if (!sample_round(&setup, (uint8_t)(i % 255 + 1), &random, latency_ms))
            break;
    }
    chuni_io_slider_stop();
    bare_readers_running.store(false);
    one_reader.join();
    two_reader.join();
    tear_down(&setup);

    const std::vector<double> &touch = latency_ms[sample_touch],
                              &one_read = latency_ms[bare_one_read],
                              &two_reads = latency_ms[bare_two_reads],
                              &writer = latency_ms[bare_writer],
                              &period = latency_ms[sample_sleep];
    for (const std::vector<double> &kind : latency_ms) {
        if (kind.size() != samples) {
            fprintf(stderr, "strumlight-bench-ios-touch: lost samples (touch "
                    "%zu, one read %zu, two reads %zu, writer's read %zu, "
                    "sleeps %zu of %zu)\n", touch.size(), one_read.size(),
                    two_reads.size(), writer.size(), period.size(), samples);
            return 1;
        }
    }
    double limit_median, limit_p99, two_median, two_p99, old_median, old_p99;
    limit_of(one_read, period, &limit_median, &limit_p99);
    limit_of(two_reads, period, &two_median, &two_p99);
    limit_of(writer, period, &old_median, &old_p99);
    double touch_median = percentile(touch, 0.5), touch_p99 = percentile(touch, 0.99);
    double ratio_median = touch_median / limit_median, ratio_p99 = touch_p99 / limit_p99;
    double two_ratio_median = touch_median / two_median, two_ratio_p99 = touch_p99 / two_p99;
    printf("touch latency through usbmux, %zu touches, each beside one sample of every baseline\n",
           samples);
    printf("                              median       p99\n");
    print_row("INP to slider callback", touch);
    print_ms("limit", limit_median, limit_p99, "(one read + the slider's wait)");
    print_ratio("ratio", ratio_median, ratio_p99, "(goal: at most 1.10)");
    print_ratio("of which the library's", ratio_median - two_ratio_median,
                ratio_p99 - two_ratio_p99, "(header and body as two library reads)");
    print_ratio("ratio to two reads' limit", two_ratio_median, two_ratio_p99, "");
    print_ratio("ratio to the writer's read", touch_median / old_median,
                touch_p99 / old_p99, "(not a receiver's limit)");
    print_row("bare read, one call", one_read);
    print_row("bare read, header and body", two_reads);
    print_row("read by the writing thread", writer);
    print_row("Sleep(1) period", period);
    return 0;
}
