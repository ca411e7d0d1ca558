/*
 * strumlight-bench-soak: what hostile and churning peers leave in a
 * strumlight-host process that runs the built controller (default settings,
 * so at most 8 TCP phones). Each phase prints the process's open files,
 * threads and resident memory before it, at its peak and after it:
 *   churn     phones that connect, play a little, say "DIS" and close,
 *             as many at a time as the cap holds;
 *   idle      sockets that never send, far past the cap, opened at once
 *             beside one phone that streams (which must keep playing);
 *   stalled   phones that stream input but never read what comes back;
 *   flood     datagrams of every kind as fast as they go, on a second host
 *             in UDP mode.
 * Then the time a new phone waits for its first LED packet right after 8,
 * 70 and 300 junk connections (one byte each, then silence), beside the
 * same with no other connection, in interleaved samples. All traffic is on
 * 127.0.0.1.
 */
#include "bench/bench_host.h"
#include "tests/support/plain_support.h"
#include "tools/phone/phone_link.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

enum { default_cap = 8 };

struct usage {
    int fds, threads;
    long rss_kib;
};

usage usage_of(pid_t pid)
{
    return {open_fd_count(pid), thread_count(pid), resident_kib(pid)};
}

// The highest figures seen while a phase runs, sampled every 10 ms.
struct peak_sampler {
    pid_t pid;
    usage peak{};
    std::atomic<bool> running{true};
    std::thread thread;

    explicit peak_sampler(pid_t watched) : pid(watched)
    {
        thread = std::thread([this] {
            while (running.load()) {
                usage now = usage_of(pid);
                peak.fds = std::max(peak.fds, now.fds);
                peak.threads = std::max(peak.threads, now.threads);
                peak.rss_kib = std::max(peak.rss_kib, now.rss_kib);
                usleep(10000);
            }
        });
    }
    usage stop()
    {
        running.store(false);
        thread.join();
        return peak;
    }
};

void print_usage(const char *phase, const usage &before, const usage &peak,
                 const usage &after, const std::string &what)
{
    printf("  %-8s fds %4d -> peak %4d -> %4d   threads %4d -> peak %4d -> %4d   "
           "RSS %6ld -> peak %6ld -> %6ld KiB   %s\n",
           phase, before.fds, peak.fds, after.fds, before.threads, peak.threads,
           after.threads, before.rss_kib, peak.rss_kib, after.rss_kib, what.c_str());
    fflush(stdout);
}

bool open_link(phone_link *link, uint16_t port, bool tcp)
{
    std::string error;
    return phone_open(link, "127.0.0.1", port, tcp, &error);
}

phone_packet inp_with(uint32_t sequence, uint8_t value)
{
    phone_input input{};
    memset(input.slider, value, sizeof(input.slider));
    return phone_inp(sequence, input);
}

// Waits until the host has let go of what the phase left: its figures stop
// falling (or the time is up).
usage settled(pid_t pid, int timeout_ms)
{
    double deadline = monotonic_ms() + timeout_ms;
    usage last = usage_of(pid);
    while (monotonic_ms() < deadline) {
        usleep(200000);
        usage now = usage_of(pid);
        if (now.fds == last.fds && now.threads == last.threads)
            return now;
        last = now;
    }
    return last;
}

// A phone on a thread of its own: "CON", then "INP" every 5 ms; it reads
// what comes back and counts the LED packets, until stopped.
struct streaming_phone {
    phone_link link;
    std::atomic<bool> running{true};
    std::atomic<int> leds{0};
    std::atomic<bool> dropped{false};
    std::thread thread;

    bool start(uint16_t port)
    {
        if (!open_link(&link, port, true))
            return false;
        phone_send(&link, phone_con_for(link));
        thread = std::thread([this] {
            for (uint32_t sequence = 1; running.load(); ++sequence) {
                phone_send(&link, inp_with(sequence, 0x20));
                phone_packet packet;
                int result;
                while ((result = phone_receive(&link, &packet, 0)) == 1)
                    leds += phone_is_led(packet);
                if (result < 0)
                    dropped = true;
                usleep(5000);
            }
        });
        return true;
    }
    void stop()
    {
        running.store(false);
        thread.join();
        phone_close(&link, false);
    }
};

void churn(const host_process &host, int phones)
{
    usage before = usage_of(host.pid);
    int refused = count_in_file(host.log, "Device refused");
    peak_sampler sampler(host.pid);
    int failed = 0;
    double t0 = monotonic_ms();
    for (int done = 0; done < phones;) {
        std::vector<phone_link> batch;
        for (int i = 0; i < default_cap && done < phones; ++i, ++done) {
            phone_link link;
            if (!open_link(&link, host.port, true)) {
                ++failed;
                continue;
            }
            phone_send(&link, phone_con_for(link));
            for (uint32_t sequence = 1; sequence <= 5; ++sequence)
                phone_send(&link, inp_with(sequence, (uint8_t)sequence));
            batch.push_back(link);
        }
        for (phone_link &link : batch) {
            phone_send(&link, phone_dis());
            phone_close(&link, false);
        }
    }
    double seconds = (monotonic_ms() - t0) / 1000;
    usage peak = sampler.stop();
    usage after = settled(host.pid, 5000);
    print_usage("churn", before, peak, after,
                std::to_string(phones) + " phones in " + std::to_string((int)seconds) +
                    " s, " + std::to_string(failed) + " could not connect, " +
                    std::to_string(count_in_file(host.log, "clean disconnect")) +
                    " clean disconnects logged, " +
                    std::to_string(count_in_file(host.log, "Device refused") - refused) +
                    " refused");
}

void idle_past_the_cap(const host_process &host, int sockets)
{
    streaming_phone phone;
    if (!phone.start(host.port)) {
        printf("  idle     the streaming phone could not connect\n");
        return;
    }
    usleep(200000);
    usage before = usage_of(host.pid);
    int gave_way = count_in_file(host.log, "giving way");
    int unheard = count_in_file(host.log, "no valid packet");
    peak_sampler sampler(host.pid);
    std::vector<phone_link> idle;
    for (int i = 0; i < sockets; ++i) {
        phone_link link;
        if (open_link(&link, host.port, true))
            idle.push_back(link);
    }
    usleep(4000 * 1000); // the last ones' 3 s run out
    int leds_during = phone.leds.load();
    usage peak = sampler.stop();
    for (phone_link &link : idle)
        phone_close(&link, false);
    bool dropped = phone.dropped.load();
    phone.stop();
    usage after = settled(host.pid, 5000);
    print_usage("idle", before, peak, after,
                std::to_string(idle.size()) + " idle sockets: " +
                    std::to_string(count_in_file(host.log, "giving way") - gave_way) +
                    " gave way, " +
                    std::to_string(count_in_file(host.log, "no valid packet") - unheard) +
                    " closed at 3 s; the streaming phone " +
                    (dropped ? "was DROPPED" : "kept playing") + ", " +
                    std::to_string(leds_during) + " LED packets");
}

// Phones that stream but never read: they take the places (a newcomer
// displaces one whose first packet has not been read yet) and the rest are
// refused once every place streams; none of them holds the server up.
void stalled_peers(const host_process &host, int peers, double seconds)
{
    usage before = usage_of(host.pid);
    int refused = count_in_file(host.log, "Device refused");
    peak_sampler sampler(host.pid);
    std::vector<phone_link> stalled;
    for (int i = 0; i < peers; ++i) {
        phone_link link;
        if (!open_link(&link, host.port, true))
            continue;
        phone_send(&link, phone_con_for(link));
        stalled.push_back(link);
    }
    double deadline = monotonic_ms() + seconds * 1000;
    for (uint32_t sequence = 1; monotonic_ms() < deadline; ++sequence) {
        for (phone_link &link : stalled)
            phone_send(&link, inp_with(sequence, 0x30));
        usleep(10000);
    }
    usage peak = sampler.stop();
    for (phone_link &link : stalled)
        phone_close(&link, false);
    usage after = settled(host.pid, 5000);
    print_usage("stalled", before, peak, after,
                std::to_string(stalled.size()) + " peers streaming unread for " +
                    std::to_string((int)seconds) + " s, " +
                    std::to_string(count_in_file(host.log, "Device refused") - refused) +
                    " refused");
}

void udp_flood(const host_process &host, int datagrams)
{
    phone_link phone;
    if (!open_link(&phone, host.port, false)) {
        printf("  flood    no UDP socket\n");
        return;
    }
    phone_send(&phone, phone_con_for(phone));
    usleep(200000);
    usage before = usage_of(host.pid);
    peak_sampler sampler(host.pid);
    phone_packet too_long(200, 0xEE);
    phone_packet unknown = {3, 'X', 'Y', 'Z'};
    phone_packet cut = inp_with(1, 1);
    cut.resize(20);
    const phone_packet kinds[] = {inp_with(1, 0x40), too_long, unknown, cut};
    double t0 = monotonic_ms();
    for (int i = 0; i < datagrams; ++i)
        phone_send(&phone, kinds[i % 4]);
    double rate = datagrams / ((monotonic_ms() - t0) / 1000);
    usleep(500000);
    // The phone still gets its colours after the flood.
    phone_packet packet;
    bool led = false;
    for (double end = monotonic_ms() + 2000; !led && monotonic_ms() < end;)
        led = phone_receive(&phone, &packet, 100) == 1 && phone_is_led(packet);
    usage peak = sampler.stop();
    phone_send(&phone, phone_dis());
    phone_close(&phone, false);
    usage after = settled(host.pid, 3000);
    print_usage("flood", before, peak, after,
                std::to_string(datagrams) + " datagrams at " + std::to_string((int)rate) +
                    "/s; LED packets " + (led ? "still come" : "STOPPED"));
}

// Connect to the first LED packet; -1 when none came within 3 s.
double join_ms(uint16_t port)
{
    double t0 = monotonic_ms();
    phone_link link;
    if (!open_link(&link, port, true))
        return -1;
    phone_packet packet;
    bool got = false;
    while (!got && phone_receive(&link, &packet, 3000) == 1)
        got = phone_is_led(packet);
    double waited = monotonic_ms() - t0;
    phone_close(&link, false);
    return got ? waited : -1;
}

// Junk: a connection that sends one byte and then nothing.
std::vector<phone_link> open_junk(uint16_t port, int count)
{
    std::vector<phone_link> junk;
    for (int i = 0; i < count; ++i) {
        phone_link link;
        if (!open_link(&link, port, true))
            continue;
        send(link.fd, "x", 1, MSG_NOSIGNAL);
        junk.push_back(link);
    }
    return junk;
}

/*
 * A phone that connects right after `junk` junk connections were opened,
 * back to back: its connect to its first LED packet, beside the same with
 * no other connection, in interleaved samples. Past the cap every junk
 * connection makes one give way, so this is what the hand-overs cost the
 * phone behind them.
 */
void join_wait(const host_process &host, int junk_count, int samples, int base_threads)
{
    std::vector<double> behind, alone, opening;
    int lost = 0;
    for (int i = 0; i < samples; ++i) {
        double t0 = monotonic_ms();
        std::vector<phone_link> junk = open_junk(host.port, junk_count);
        opening.push_back(monotonic_ms() - t0);
        double waited = join_ms(host.port);
        for (phone_link &link : junk)
            phone_close(&link, false);
        if (waited < 0)
            ++lost;
        else
            behind.push_back(waited);
        // Every junk connection's threads are gone before the next sample.
        double deadline = monotonic_ms() + 20000;
        while (thread_count(host.pid) > base_threads && monotonic_ms() < deadline)
            usleep(20000);
        waited = join_ms(host.port);
        if (waited >= 0)
            alone.push_back(waited);
        usleep(100000);
    }
    printf("  join     a new phone's connect -> first LED packet after %3d junk "
           "connections: median %7.2f ms, p99 %7.2f ms, max %7.2f ms (no other "
           "connection: median %.2f ms); %d of %d did not get in within 3 s; opening "
           "the junk took %.0f ms (median)\n",
           junk_count, percentile(behind, 0.5), percentile(behind, 0.99),
           percentile(behind, 1.0), percentile(alone, 0.5), lost, samples,
           percentile(opening, 0.5));
    fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    int churn_phones = 2000, idle_sockets = 400, stalled = 70, datagrams = 200000;
    int join_samples = 20;
    double stalled_seconds = 5;
    CLI::App app{"strumlight-bench-soak: a strumlight-host process's open files, "
                 "threads and memory under churn and hostile peers."};
    app.add_option("--churn", churn_phones, "phones that come and go");
    app.add_option("--idle", idle_sockets, "idle sockets opened at once");
    app.add_option("--stalled", stalled, "peers that never read");
    app.add_option("--stalled-seconds", stalled_seconds, "how long they stream");
    app.add_option("--datagrams", datagrams, "datagrams of the UDP flood");
    app.add_option("--join-samples", join_samples, "samples of the wait to get in");
    CLI11_PARSE(app, argc, argv);

    char pattern[] = "/tmp/strumlight-bench-soak-XXXXXX";
    std::string folder = mkdtemp(pattern);
    std::string session = "bench-soak-" + std::to_string(getpid());
    setenv("STRUMLIGHT_SESSION", session.c_str(), 1);

    printf("strumlight-bench-soak (before -> peak during -> after)\n");
    host_process tcp = start_host(folder + "/tcp");
    phone_link probe;
    while (!open_link(&probe, tcp.port, true))
        usleep(10000); // it listens: it is up
    phone_close(&probe, false);
    usleep(500000);
    usage start = usage_of(tcp.pid);
    churn(tcp, churn_phones);
    idle_past_the_cap(tcp, idle_sockets);
    stalled_peers(tcp, stalled, stalled_seconds);
    int idle_threads = settled(tcp.pid, 5000).threads;
    for (int junk : {(int)default_cap, 70, 300})
        join_wait(tcp, junk, join_samples, idle_threads);
    usage end = settled(tcp.pid, 5000);
    printf("  overall  fds %d -> %d, threads %d -> %d, RSS %ld -> %ld KiB\n", start.fds,
           end.fds, start.threads, end.threads, start.rss_kib, end.rss_kib);
    stop_host(&tcp);

    host_process udp = start_host(folder + "/udp", false);
    usleep(1000000); // no connection tells when a datagram socket is bound
    udp_flood(udp, datagrams);
    stop_host(&udp);

    std::filesystem::current_path("/tmp");
    if (getenv("STRUMLIGHT_BENCH_KEEP") == nullptr)
        std::filesystem::remove_all(folder);
    return 0;
}
