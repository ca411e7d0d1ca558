/*
 * strumlight-bench-android: the Android server's figures, each beside a
 * baseline measured in the same run (the machines are noisy; the ratio is
 * what counts):
 *   touch latency  phone write of "INP" -> slider callback sees it, beside a
 *                  bare socket's one-way trip plus the wait for the next
 *                  cycle of a bare 1 ms sleep loop, interleaved;
 *   receiver cost  write -> bytes in the shared buffer, beside a bare reader
 *                  making the same two reads per packet;
 *   ingest         "INP" per second on one connection, beside that reader;
 *   apply          CPU time of one "INP" once read: into its device's input
 *                  and the union of 1, 3 and 8 devices into the block,
 *                  beside copying its fields straight into the block;
 *   LED latency    chuni_io_slider_set_leds -> phone has the packet, beside
 *                  the period of a bare 10 ms sleep loop;
 *   cost           CPU of a strumlight-host process, idle and with a phone
 *                  at 1 kHz, beside a bare 1 ms sleep loop's CPU;
 *   scale          32 phones at 1 kHz on a strumlight-host process (its cap
 *                  raised to the phones' number): warnings, LED packets per
 *                  phone, resident memory idle, with one phone and with 32,
 *                  by what holds it (thread stacks, arenas, heap, files).
 * The first four run the server in this process (the module's objects, the
 * shared buffer in a session of its own); the last two start the real host
 * tool with the built module. All traffic is on 127.0.0.1.
 */
#include "compat/test_hooks.h"

#include "chuniio/src/android_server.h"
#include "chuniio/src/device_table.h"
#include "chuniio/src/exports.h"
#include "chuniio/src/shm.h"
#include "bench/bench_host.h"
#include "tests/support/plain_support.h"
#include "tools/phone/phone_link.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <netinet/tcp.h>
#include <random>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

void print_pair(const char *what, const std::vector<double> &ours,
                const std::vector<double> &base, const char *unit)
{
    double p50 = percentile(ours, 0.5), p99 = percentile(ours, 0.99);
    double b50 = percentile(base, 0.5), b99 = percentile(base, 0.99);
    printf("  %-14s median %8.3f %s (baseline %8.3f, ratio %.2f)   p99 %8.3f %s "
           "(baseline %8.3f, ratio %.2f)\n",
           what, p50, unit, b50, b50 > 0 ? p50 / b50 : 0, p99, unit, b99,
           b99 > 0 ? p99 / b99 : 0);
}

phone_link open_phone(uint16_t port)
{
    phone_link phone;
    std::string error;
    for (int attempt = 0; attempt < 300; ++attempt) {
        if (phone_open(&phone, "127.0.0.1", port, true, &error))
            return phone;
        usleep(10000);
    }
    fprintf(stderr, "strumlight-bench-android: %s\n", error.c_str());
    exit(1);
}

phone_packet inp_with(uint32_t sequence, uint8_t value)
{
    phone_input input{};
    memset(input.slider, value, sizeof(input.slider));
    return phone_inp(sequence, input);
}

// A bare loop of the given sleep: its cycle times, and its own CPU time.
struct sleep_loop {
    DWORD period_ms = 1;
    std::atomic<bool> running{true};
    std::atomic<int64_t> last_tick_ns{0};
    std::vector<double> periods_ms;
    double cpu_ms = 0;
    std::thread thread;

    void start()
    {
        thread = std::thread([this] {
            timespec cpu0, cpu1;
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu0);
            int64_t last = monotonic_ns();
            while (running.load()) {
                Sleep(period_ms);
                int64_t t = monotonic_ns();
                last_tick_ns.store(t);
                periods_ms.push_back((double)(t - last) / 1e6);
                last = t;
            }
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu1);
            cpu_ms = (double)(cpu1.tv_sec - cpu0.tv_sec) * 1e3 +
                     (double)(cpu1.tv_nsec - cpu0.tv_nsec) / 1e6;
        });
    }
    void stop()
    {
        running.store(false);
        thread.join();
    }
};

/* The server in this process */

std::atomic<uint8_t> slider_seen;
std::atomic<int64_t> slider_seen_ns;

void on_slider(const uint8_t *state)
{
    if (state[0] != slider_seen.load(std::memory_order_relaxed)) {
        slider_seen_ns.store(monotonic_ns());
        slider_seen.store(state[0]);
    }
}

void discard_debug_output(const char *) {}

// A sandbox folder with the ini, the shared buffer of a session of our own,
// the server and the slider thread.
uint16_t start_in_process_server(const std::string &folder)
{
    uint16_t port = free_loopback_port(SOCK_STREAM);
    std::filesystem::current_path(folder);
    std::ofstream(folder + "/segatools.ini")
        << "[strumlight]\ntcp=1\nport=" << port << "\n";
    compat_set_debug_output_hook(discard_debug_output);
    if (chuni_io_init_shared_memory() != S_OK ||
        android_server_init(chuni_io_file_mapping) != S_OK) {
        fprintf(stderr, "strumlight-bench-android: the server did not start\n");
        exit(1);
    }
    chuni_io_slider_start(on_slider);
    return port;
}

// A bare receiver: two reads per packet and a copy, like the server's.
struct bare_reader {
    int listener = -1, reader = -1, writer = -1;
    uint8_t copy[48];
    std::atomic<uint8_t> last_value{0};
    std::atomic<int64_t> arrived_ns{0};
    std::atomic<uint32_t> packets{0};
    std::thread thread;

    void start()
    {
        uint16_t port = free_loopback_port(SOCK_STREAM);
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        bind(listener, (sockaddr *)&address, sizeof(address));
        listen(listener, 1);
        writer = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        setsockopt(writer, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        connect(writer, (sockaddr *)&address, sizeof(address));
        reader = accept(listener, NULL, NULL);
        thread = std::thread([this] { run(); });
    }
    bool read_exact(uint8_t *at, int want)
    {
        for (int have = 0; have < want;) {
            ssize_t got = recv(reader, at + have, want - have, 0);
            if (got <= 0)
                return false;
            have += (int)got;
        }
        return true;
    }
    void run()
    {
        uint8_t packet[96];
        while (read_exact(packet, 4) && read_exact(packet + 4, packet[0] + 1 - 4)) {
            memcpy(copy, packet, sizeof(copy));
            arrived_ns.store(monotonic_ns());
            last_value.store(copy[14 + 31]);
            packets.fetch_add(1);
        }
    }
    void stop()
    {
        shutdown(writer, SHUT_WR);
        thread.join();
        close(writer);
        close(reader);
        close(listener);
    }
};

bool send_all(int fd, const uint8_t *bytes, size_t size)
{
    while (size > 0) {
        ssize_t sent = send(fd, bytes, size, MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        bytes += sent;
        size -= (size_t)sent;
    }
    return true;
}

void random_pause(std::mt19937 &random, int max_us)
{
    usleep(std::uniform_int_distribution<int>(0, max_us)(random));
}

void touch_latency(uint16_t port, int samples, std::mt19937 &random)
{
    phone_link phone = open_phone(port);
    bare_reader bare;
    bare.start();
    sleep_loop loop;
    loop.period_ms = 1;
    loop.start();
    std::vector<double> ours, base;
    uint32_t sequence = 0;
    for (int i = 0; i < samples; ++i) {
        uint8_t value = (uint8_t)(1 + i % 250);
        random_pause(random, 2000);
        int64_t t0 = monotonic_ns();
        phone_send(&phone, inp_with(++sequence, value));
        while (slider_seen.load() != value)
            sched_yield();
        ours.push_back((double)(slider_seen_ns.load() - t0) / 1e3);

        random_pause(random, 2000);
        phone_packet packet = inp_with(sequence, value);
        t0 = monotonic_ns();
        send_all(bare.writer, packet.data(), packet.size());
        while (bare.last_value.load() != value)
            sched_yield();
        int64_t arrived = bare.arrived_ns.load();
        while (loop.last_tick_ns.load() <= arrived)
            sched_yield();
        base.push_back((double)(loop.last_tick_ns.load() - t0) / 1e3);
    }
    loop.stop();
    bare.stop();
    phone_close(&phone, false);
    print_pair("touch latency", ours, base, "us");
}

void receiver_cost(uint16_t port, int samples, std::mt19937 &random)
{
    phone_link phone = open_phone(port);
    bare_reader bare;
    bare.start();
    volatile uint8_t *cell = &chuni_io_file_mapping->slider_pressure[31];
    std::vector<double> ours, base;
    uint32_t sequence = 0;
    for (int i = 0; i < samples; ++i) {
        uint8_t value = (uint8_t)(1 + i % 250);
        random_pause(random, 500);
        int64_t t0 = monotonic_ns();
        phone_send(&phone, inp_with(++sequence, value));
        while (*cell != value)
            sched_yield();
        ours.push_back((double)(monotonic_ns() - t0) / 1e3);

        random_pause(random, 500);
        phone_packet packet = inp_with(sequence, value);
        t0 = monotonic_ns();
        send_all(bare.writer, packet.data(), packet.size());
        while (bare.last_value.load() != value)
            sched_yield();
        base.push_back((double)(monotonic_ns() - t0) / 1e3);
    }
    bare.stop();
    phone_close(&phone, false);
    print_pair("receiver cost", ours, base, "us");
}

// Packets per second: `count` packets written in batches, until the last
// one stands where the reader puts it.
double ingest_rate(int fd, int count, const std::function<bool()> &last_arrived)
{
    std::vector<uint8_t> batch;
    int64_t t0 = monotonic_ns();
    for (int i = 1; i <= count; ++i) {
        phone_packet packet = inp_with((uint32_t)i, i == count ? 0xEE : (uint8_t)(i % 200));
        batch.insert(batch.end(), packet.begin(), packet.end());
        if (batch.size() >= 48 * 200 || i == count) {
            send_all(fd, batch.data(), batch.size());
            batch.clear();
        }
    }
    while (!last_arrived())
        sched_yield();
    return count / ((double)(monotonic_ns() - t0) / 1e9);
}

void ingest(uint16_t port, int count)
{
    std::vector<double> ours, base;
    for (int round = 0; round < 3; ++round) {
        phone_link phone = open_phone(port);
        volatile uint8_t *cell = &chuni_io_file_mapping->slider_pressure[31];
        ours.push_back(ingest_rate(phone.fd, count, [&] { return *cell == 0xEE; }));
        phone_close(&phone, false);
        *cell = 0;

        bare_reader bare;
        bare.start();
        base.push_back(ingest_rate(bare.writer, count,
                                   [&] { return bare.last_value.load() == 0xEE; }));
        bare.stop();
    }
    double o = percentile(ours, 0.5), b = percentile(base, 0.5);
    printf("  %-14s median of 3 rounds %9.0f INP/s (bare reader %9.0f, ratio %.2f)\n",
           "ingest", o, b, o / b);
}

// Nanoseconds per call of `apply`, over `calls` calls.
double ns_per_call(long calls, const std::function<void(long)> &apply)
{
    int64_t t0 = monotonic_ns();
    for (long i = 0; i < calls; ++i)
        apply(i);
    return (double)(monotonic_ns() - t0) / (double)calls;
}

void apply_cost(long calls)
{
    shared_buffer block{};
    phone_packet packets[2] = {inp_with(1, 0x40), inp_with(2, 0x41)};
    auto straight = [&](long i) {
        const uint8_t *packet = packets[i & 1].data();
        memcpy(block.air_beams, packet + 8, sizeof(block.air_beams));
        memcpy(block.slider_pressure, packet + 14, sizeof(block.slider_pressure));
        block.test_button = packet[46];
        block.service_button = packet[47];
        asm volatile("" : : "r"(&block) : "memory");
    };
    double base = ns_per_call(calls, straight);
    printf("  %-14s", "apply");
    for (int devices : {1, 3, 8}) {
        std::vector<int> slots;
        for (int d = 0; d < devices; ++d)
            slots.push_back(device_table_join());
        device_input input{};
        // The devices take turns, so each stays heard and in the union.
        double ours = ns_per_call(calls, [&](long i) {
            packet_apply_android_inp(&input, packets[i & 1].data());
            device_table_set_input(&block, slots[i % devices], &input);
        });
        printf(" %d device(s) %.1f ns%s", devices, ours, devices == 8 ? "" : ",");
        for (int slot : slots)
            device_table_leave(&block, slot);
    }
    printf(" per INP (straight into the block %.1f ns)\n", base);
}

void led_latency(uint16_t port, int samples, std::mt19937 &random)
{
    phone_link phone = open_phone(port);
    sleep_loop loop;
    loop.period_ms = 10;
    loop.start();
    std::vector<double> ours;
    uint8_t colours[96] = {};
    for (int i = 0; i < samples; ++i) {
        colours[0] = (uint8_t)(1 + i % 250);
        random_pause(random, 10000);
        int64_t t0 = monotonic_ns();
        chuni_io_slider_set_leds(colours);
        phone_packet packet;
        while (phone_receive(&phone, &packet, 1000) == 1) {
            if (phone_is_led(packet) && packet[4] == colours[0])
                break;
        }
        ours.push_back((double)(monotonic_ns() - t0) / 1e6);
    }
    loop.stop();
    phone_close(&phone, false);
    print_pair("LED latency", ours, loop.periods_ms, "ms");
}

/* strumlight-host processes (bench_host.h) */

// Sends one "INP" per phone every millisecond for `seconds`, reading what
// comes back; counts LED packets per phone.
void stream_phones(std::vector<phone_link> &phones, double seconds,
                   std::vector<int> *leds)
{
    leds->assign(phones.size(), 0);
    std::vector<uint32_t> sequence(phones.size(), 0);
    timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    int ticks = (int)(seconds * 1000);
    for (int tick = 0; tick < ticks; ++tick) {
        for (size_t i = 0; i < phones.size(); ++i) {
            phone_send(&phones[i], inp_with(++sequence[i], 0x30));
            phone_packet packet;
            while (phone_receive(&phones[i], &packet, 0) == 1)
                (*leds)[i] += phone_is_led(packet);
        }
        next.tv_nsec += 1000000;
        if (next.tv_nsec >= 1000000000) {
            next.tv_sec++;
            next.tv_nsec -= 1000000000;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL);
    }
}

void cpu_cost(const std::string &folder, double seconds)
{
    host_process host = start_host(folder);
    phone_link probe = open_phone(host.port); // it listens: it is up
    phone_close(&probe, false);
    usleep(500000);

    double shares[2], bare_shares[2];
    for (int with_phone = 0; with_phone < 2; ++with_phone) {
        phone_link phone;
        if (with_phone)
            phone = open_phone(host.port);
        sleep_loop loop;
        loop.period_ms = 1;
        loop.start();
        double cpu0 = process_cpu_ms(host.pid);
        int64_t t0 = monotonic_ns();
        if (with_phone) {
            std::vector<phone_link> one(1, phone);
            std::vector<int> leds;
            stream_phones(one, seconds, &leds);
            phone = one[0];
        } else {
            usleep((useconds_t)(seconds * 1e6));
        }
        double wall_ms = (double)(monotonic_ns() - t0) / 1e6;
        shares[with_phone] = (process_cpu_ms(host.pid) - cpu0) / wall_ms * 100;
        loop.stop();
        bare_shares[with_phone] = loop.cpu_ms / wall_ms * 100;
        if (with_phone)
            phone_close(&phone, false);
    }
    stop_host(&host);
    printf("  %-14s idle %.2f%% of a core (bare 1 ms loop %.2f%%, ratio %.2f)   "
           "one phone at 1 kHz %.2f%% (bare %.2f%%, ratio %.2f)\n",
           "cost", shares[0], bare_shares[0], shares[0] / bare_shares[0], shares[1],
           bare_shares[1], shares[1] / bare_shares[1]);
}

// One round: `count` phones connect, stream, say "DIS" and close; returns
// the host's resident memory, by part, while they were connected.
resident_parts scale_round(const host_process &host, int count, double seconds,
                           std::vector<int> *leds)
{
    std::vector<phone_link> phones;
    for (int i = 0; i < count; ++i)
        phones.push_back(open_phone(host.port));
    stream_phones(phones, seconds, leds);
    resident_parts during = resident_by_part(host.pid);
    int ended_before = count_in_file(host.log, "clean disconnect");
    for (phone_link &phone : phones) {
        phone_send(&phone, phone_dis());
        phone_close(&phone, false);
    }
    for (int i = 0; i < 100 && count_in_file(host.log, "clean disconnect") < ended_before + count; ++i)
        usleep(20000);
    usleep(200000); // the LED senders end at their next pass
    return during;
}

long total_kib(const resident_parts &parts)
{
    return parts.thread_stacks + parts.arenas + parts.heap + parts.files + parts.shared +
           parts.other;
}

void print_parts(const char *when, const resident_parts &parts)
{
    printf("  %-14s %-18s %6ld KiB: thread stacks %5ld (%d), arenas %5ld, heap %5ld, "
           "files %5ld, shared %4ld, other %5ld\n",
           "", when, total_kib(parts), parts.thread_stacks, parts.stacks, parts.arenas,
           parts.heap, parts.files, parts.shared, parts.other);
}

void scale(const std::string &folder, int count, double seconds)
{
    host_process host = start_host(folder, true, "max_phones=" + std::to_string(count) + "\n");
    phone_link probe = open_phone(host.port);
    phone_close(&probe, false);
    usleep(500000);
    resident_parts before = resident_by_part(host.pid);

    std::vector<int> one_leds, leds;
    resident_parts one = scale_round(host, 1, seconds / 5, &one_leds);
    resident_parts during = scale_round(host, count, seconds, &leds);
    long after = resident_kib(host.pid);
    // A second, shorter round: memory kept for reuse does not grow again.
    std::vector<int> second_leds;
    scale_round(host, count, seconds / 5, &second_leds);
    long after_second = resident_kib(host.pid);
    int warnings = count_in_file(host.log, "[WARN]");
    int ended = count_in_file(host.log, "clean disconnect");
    stop_host(&host);

    int fewest = *std::min_element(leds.begin(), leds.end());
    printf("  %-14s %d phones x %.0f s at 1 kHz: %d warning(s), %d clean disconnects "
           "(three rounds), LED packets per phone >= %d\n",
           "scale", count, seconds, warnings, ended, fewest);
    print_parts("resident, idle", before);
    print_parts("with 1 phone", one);
    std::string with = "with " + std::to_string(count) + " phones";
    print_parts(with.c_str(), during);
    printf("  %-14s each phone past the first: %.1f KiB (%.1f KiB of it thread stacks); "
           "%ld KiB after they left (%+ld KiB), %ld KiB after another round (%+ld KiB)\n",
           "", (double)(total_kib(during) - total_kib(one)) / (count - 1),
           (double)(during.thread_stacks - one.thread_stacks) / (count - 1), after,
           after - total_kib(before), after_second, after_second - total_kib(before));
}

} // namespace

int main(int argc, char **argv)
{
    int samples = 1000, led_samples = 200, ingest_count = 200000, phones = 32;
    long apply_calls = 5000000;
    double cpu_seconds = 5, scale_seconds = 10;
    CLI::App app{"strumlight-bench-android: the Android server's latency, cost "
                 "and scale, each beside a baseline of the same run."};
    app.add_option("--samples", samples, "touch and receiver samples");
    app.add_option("--led-samples", led_samples, "LED latency samples");
    app.add_option("--ingest", ingest_count, "packets per ingest round");
    app.add_option("--apply", apply_calls, "INP packets applied per apply figure");
    app.add_option("--cpu-seconds", cpu_seconds, "seconds per CPU measurement");
    app.add_option("--phones", phones, "phones of the scale run");
    app.add_option("--scale-seconds", scale_seconds, "seconds of the scale run");
    CLI11_PARSE(app, argc, argv);

    char pattern[] = "/tmp/strumlight-bench-XXXXXX";
    std::string folder = mkdtemp(pattern);
    std::string session = "bench-" + std::to_string(getpid());
    setenv("STRUMLIGHT_SESSION", session.c_str(), 1);
    std::mt19937 random(12345);

    printf("strumlight-bench-android (ratio = ours / baseline)\n");
    uint16_t port = start_in_process_server(folder);
    touch_latency(port, samples, random);
    receiver_cost(port, samples, random);
    ingest(port, ingest_count);
    apply_cost(apply_calls);
    led_latency(port, led_samples, random);
    fflush(stdout);
    chuni_io_slider_stop();

    cpu_cost(folder + "/cost", cpu_seconds);
    scale(folder + "/scale", phones, scale_seconds);

    setenv("STRUMLIGHT_SESSION", session.c_str(), 1);
    char name[256];
    compat_mapping_object_name(SHARED_BUFFER_NAME, name, sizeof(name));
    shm_unlink(name);
    std::filesystem::current_path("/tmp");
    std::filesystem::remove_all(folder);
    return 0;
}
