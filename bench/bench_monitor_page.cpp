/*
 * strumlight-monitor's cost and delay, with its page open in headless
 * Chromium: strumlight-host runs the controller module, a phone on loopback
 * sends an "INP" every 10 ms whose first cells count up, and the page stamps
 * every frame it draws. Prints the monitor's CPU use (all its threads) with
 * no page open (the baseline), with the page open and the phone quiet, and
 * with the page open while the phone plays; then the delay from each
 * packet's send to the frame that shows it: at the monitor's frame, at the
 * page's receipt and at the page's drawing (wall clock on both sides). Then
 * the link figures the page shows against the phone's own, steady and in
 * bursts with pauses, in rounds, and the time from a game's end and from its
 * start to the page showing it.
 *
 * The link figures are compared over the controller's own window: the page
 * says how many input packets the device had sent and how many gaps its
 * figures cover, so the phone's figures are taken over those same packets,
 * from their send times. A plain reader in this process gets every packet
 * too; its receipt times show what the machine's scheduling alone does to
 * the gaps.
 *
 * With --wine, the same for the Windows monitor: it and the 32-bit host
 * with the controller DLL run in one throwaway Wine prefix (the monitor
 * reads the status block and the debug output of the prefix), the phone and
 * the browser on this side. Wine's server works for both programs; its CPU
 * is shown beside the monitor's.
 */
#include "tests/support/browser.h"
#include "tests/support/child_program.h"
#include "tests/support/test_support.h"

#include "common/shm_layout.h"
#include "common/status_layout.h"
#include "compat/test_hooks.h"
#include "tools/phone/phone_link.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sys/mman.h>
#include <thread>

namespace {

struct bench_options {
    double phase_s = 5;
    int packet_ms = 10;
    int link_rounds = 3;
};

// The programs measured: the native ones, or the Windows ones in a Wine
// prefix.
struct monitor_target {
    const char *name;
    bool wine = false;
    wine_prefix prefix;
    std::string host, chuniio, monitor;
    // Wine's 64-bit loader for the monitor: started by `wine`, a 64-bit
    // program runs in another process than ours (ours is start.exe's), and
    // its CPU would not be measured.
    std::string wine64;
};

int answer_ms(const monitor_target &target)
{
    return target.wine ? 60000 : 10000; // a Wine program's first answer can be slow
}

// Starts `program` natively, or in the prefix with `loader` (Wine's loader
// of its width).
bool start_program(const monitor_target &target, child_program *child,
                   const std::string &loader, const std::string &program,
                   const std::vector<std::string> &args, std::string *error)
{
    if (!target.wine)
        return child_start_commands(child, program, args, true, error);
    wine_prefix prefix = target.prefix;
    prefix.wine = loader;
    std::vector<std::string> in_prefix = {program};
    in_prefix.insert(in_prefix.end(), args.begin(), args.end());
    return child_start_commands(child, prefix.script, wine_args(prefix, in_prefix), true, error);
}

double wall_ms(void)
{
    using namespace std::chrono;
    return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

// Nanoseconds on a CPU for all threads of `pid` so far.
double cpu_ns(pid_t pid)
{
    double total = 0;
    std::string folder = "/proc/" + std::to_string(pid) + "/task";
    std::error_code gone;
    for (const auto &task : std::filesystem::directory_iterator(folder, gone)) {
        std::ifstream stat(task.path() / "schedstat");
        double ns = 0;
        stat >> ns;
        total += ns;
    }
    return total;
}

// Runs `during` and returns the CPU use of each of `pids` meanwhile, in
// percent of one core.
std::vector<double> cpu_percent(const std::vector<pid_t> &pids,
                                const std::function<void()> &during)
{
    std::vector<double> cpu_start;
    for (pid_t pid : pids)
        cpu_start.push_back(cpu_ns(pid));
    double start = monotonic_ms();
    during();
    double elapsed_ms = monotonic_ms() - start;
    std::vector<double> shares;
    for (size_t i = 0; i < pids.size(); ++i)
        shares.push_back((cpu_ns(pids[i]) - cpu_start[i]) / 1e6 / elapsed_ms * 100);
    return shares;
}

// The Wine server of `prefix`: the wineserver process whose environment
// names it; -1 when there is none.
pid_t wineserver_of(const wine_prefix &prefix)
{
    std::string wanted = "WINEPREFIX=" + prefix.folder;
    std::error_code unreadable;
    for (const auto &entry : std::filesystem::directory_iterator("/proc", unreadable)) {
        std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string comm;
        std::getline(std::ifstream(entry.path() / "comm"), comm);
        if (comm.rfind("wineserver", 0) != 0) // wineserver64 on 64-bit systems
            continue;
        std::ifstream environ(entry.path() / "environ");
        for (std::string variable; std::getline(environ, variable, '\0');) {
            if (variable == wanted)
                return (pid_t)std::stoi(name);
        }
    }
    return -1;
}

void idle(double seconds)
{
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// A plain reader of the same stream as the controller, in a thread that
// does nothing else: its receipt times are what this machine's scheduling
// makes of the phone's send times.
struct bare_reader {
    int listener = -1;
    int fd = -1;
    std::thread thread;
    std::mutex lock;
    std::vector<double> arrivals; // monotonic ms, by packet number
};

bool bare_reader_start(bare_reader *reader, phone_link *link, std::string *error)
{
    uint16_t port = 0;
    reader->listener = listen_on_loopback(&port);
    if (reader->listener < 0 || !phone_open(link, "127.0.0.1", port, true, error))
        return false;
    reader->fd = accept(reader->listener, nullptr, nullptr);
    if (reader->fd < 0) {
        *error = "the plain reader accepted nothing";
        return false;
    }
    reader->thread = std::thread([reader] {
        phone_packet packet = phone_inp(1, phone_input{}); // the phone sends INPs alone
        while (recv(reader->fd, packet.data(), packet.size(), MSG_WAITALL) ==
               (ssize_t)packet.size()) {
            double at = monotonic_ms();
            std::lock_guard<std::mutex> hold(reader->lock);
            reader->arrivals.push_back(at);
        }
    });
    return true;
}

void bare_reader_stop(bare_reader *reader)
{
    if (reader->fd >= 0)
        shutdown(reader->fd, SHUT_RDWR);
    if (reader->thread.joinable())
        reader->thread.join();
    for (int *fd : {&reader->fd, &reader->listener}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
}

// The phone: every "INP" goes to the controller and then to the plain
// reader; their send times are kept by number, as the controller counts
// them.
struct phone_stand_in {
    phone_link controller, plain;
    bare_reader reader;
    std::vector<double> sent; // monotonic ms
};

// Sends `input`; returns its send time on the wall clock.
double send_input(phone_stand_in *phone, const phone_input &input)
{
    uint32_t number = (uint32_t)phone->sent.size() + 1;
    double wall = wall_ms();
    phone->sent.push_back(monotonic_ms());
    phone_send(&phone->controller, phone_inp(number, input));
    phone_send(&phone->plain, phone_inp(number, input));
    return wall;
}

// The first two cells count the packets of a run (up to 250 * 250 of
// them), and one other cell moves along.
int packet_number(int first_cell, int second_cell)
{
    return (first_cell - 1) * 250 + second_cell - 1;
}

// One INP every `packet_ms` for `seconds`; the wall-clock send times by
// packet number of the run.
std::vector<double> play(phone_stand_in *phone, double seconds, int packet_ms)
{
    std::vector<double> sent;
    phone_input input{};
    double end = monotonic_ms() + seconds * 1000;
    for (int number = 0; monotonic_ms() < end && number < 250 * 250; ++number) {
        input.slider[0] = (uint8_t)(number / 250 + 1);
        input.slider[1] = (uint8_t)(number % 250 + 1);
        input.slider[2 + number % 30] = 0x80;
        sent.push_back(send_input(phone, input));
        input.slider[2 + number % 30] = 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(packet_ms));
    }
    return sent;
}

// INPs every `packet_ms`, with a pause of `pause_ms` after every `burst`
// (0: none).
void play_with_pauses(phone_stand_in *phone, double seconds, int packet_ms, int burst,
                      int pause_ms)
{
    phone_input input{};
    double end = monotonic_ms() + seconds * 1000;
    for (int number = 1; monotonic_ms() < end; ++number) {
        input.slider[number % 32] = 0x80;
        send_input(phone, input);
        input.slider[number % 32] = 0;
        bool pause = burst > 0 && number % burst == 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(pause ? pause_ms : packet_ms));
    }
}

struct link_figures {
    double rate = 0, median = 0, p99 = 0, max = 0;
};

// The figures of `times` (by packet number) over the controller's window
// as the page's `device` reports it: `gap_count` gaps up to the last input
// it had counted, and the rate over the second before its look, which came
// `silent_ms` after that input. The ranks are the controller's: the upper
// median, and the smallest gap at or above 99 % (in the sparse tail one rank
// more or less is a different gap).
link_figures figures_over_window(const std::vector<double> &times, const nlohmann::json &device)
{
    link_figures figures;
    size_t inputs = std::min(device["inputs"].get<size_t>(), times.size());
    if (inputs < 2)
        return figures;
    size_t last = inputs - 1;
    size_t count = std::min(device["gap_count"].get<size_t>(), last);
    std::vector<double> gaps;
    for (size_t i = last - count + 1; i <= last; ++i)
        gaps.push_back(times[i] - times[i - 1]);
    double look = times[last] + device["silent_ms"].get<double>();
    for (size_t i = 0; i <= last; ++i)
        figures.rate += times[i] >= look - 1000;
    std::sort(gaps.begin(), gaps.end());
    figures.median = gaps[gaps.size() / 2];
    figures.p99 = gaps[(gaps.size() * 99 + 99) / 100 - 1];
    figures.max = gaps.back();
    return figures;
}

// page/phone and page/plain reader, per figure, over the rounds.
struct link_ratios {
    std::vector<double> to_phone[4], to_reader[4];
};

const char *const figure_names[4] = {"input packets/s", "gap median, ms", "gap p99, ms",
                                     "gap max, ms"};

double figure(const link_figures &figures, int which)
{
    const double values[4] = {figures.rate, figures.median, figures.p99, figures.max};
    return values[which];
}

double ratio(double over, double under)
{
    return under > 0 ? over / under : 0;
}

// The page's figures for the phone's device beside the phone's and the
// plain reader's own over the same window.
void print_link(const char *what, int round, phone_stand_in *phone, browser *page,
                link_ratios *ratios)
{
    nlohmann::json device = browser_evaluate(
        page, "strumlight_monitor.status.devices.filter((d) => d.state != 'gone')[0] || null");
    if (device.is_null()) {
        printf("%s, round %d: the page shows no device\n", what, round);
        return;
    }
    std::vector<double> arrivals;
    {
        std::lock_guard<std::mutex> hold(phone->reader.lock);
        arrivals = phone->reader.arrivals;
    }
    link_figures sent = figures_over_window(phone->sent, device);
    link_figures read = figures_over_window(arrivals, device);
    link_figures shown{device["rate"].get<double>(), device["gap_median_ms"].get<double>(),
                       device["gap_p99_ms"].get<double>(), device["gap_max_ms"].get<double>()};
    printf("%s, round %d (the page's window: %d gaps):\n", what, round,
           device["gap_count"].get<int>());
    printf("  %-16s %8s %8s %8s  %10s %10s\n", "", "phone", "plain", "page", "page/phone",
           "page/plain");
    for (int which = 0; which < 4; ++which) {
        double page_value = figure(shown, which);
        double to_phone = ratio(page_value, figure(sent, which));
        double to_reader = ratio(page_value, figure(read, which));
        ratios->to_phone[which].push_back(to_phone);
        ratios->to_reader[which].push_back(to_reader);
        printf("  %-16s %8.2f %8.2f %8.2f  %10.3f %10.3f\n", figure_names[which],
               figure(sent, which), figure(read, which), page_value, to_phone, to_reader);
    }
    printf("  verdict: %s\n", device["words"].get<std::string>().c_str());
}

void print_ratio_ranges(const char *what, const link_ratios &ratios)
{
    printf("%s, over %zu rounds, page/phone (page/plain reader) from lowest to highest:\n", what,
           ratios.to_phone[0].size());
    for (int which = 0; which < 4; ++which) {
        auto [phone_low, phone_high] =
            std::minmax_element(ratios.to_phone[which].begin(), ratios.to_phone[which].end());
        auto [reader_low, reader_high] =
            std::minmax_element(ratios.to_reader[which].begin(), ratios.to_reader[which].end());
        printf("  %-16s %5.3f .. %5.3f  (%5.3f .. %5.3f)\n", figure_names[which], *phone_low,
               *phone_high, *reader_low, *reader_high);
    }
}

// Runs `change` and returns the ms from its start to the page drawing the
// game as `running`.
double until_page_shows(browser *page, bool running, const std::function<void()> &change)
{
    double start = wall_ms();
    change();
    std::string expected = std::string("strumlight_monitor.running === ") +
                           (running ? "true" : "false");
    if (!browser_wait_for(page, expected, 60000))
        return -1;
    return browser_evaluate(page, "strumlight_monitor.running_changed_ms").get<double>() - start;
}

void print_percentiles(const char *what, std::vector<double> delays)
{
    if (delays.empty()) {
        printf("%-36s no frames matched\n", what);
        return;
    }
    std::sort(delays.begin(), delays.end());
    auto at = [&](double q) { return delays[(size_t)(q * (delays.size() - 1))]; };
    printf("%-36s median %6.2f ms  p90 %6.2f  p99 %6.2f  max %6.2f  (%zu packets)\n", what,
           at(0.5), at(0.9), at(0.99), delays.back(), delays.size());
}

// For each packet, the first drawn frame that shows it or a later one: the
// page draws at the screen's rate, so it skips packets that come faster.
void print_delays(const std::vector<double> &sent, const nlohmann::json &history)
{
    std::vector<double> to_frame, to_receipt, to_drawing, drawn_itself;
    // A frame cannot show a packet sent after the monitor made it: one that
    // does shows an earlier run's cells (the block keeps them until this
    // run's first packet comes, which under Wine can be after a frame).
    size_t stale = 0;
    std::vector<const nlohmann::json *> frames;
    for (const nlohmann::json &frame : history) {
        const nlohmann::json &cells = frame["first_cells"];
        if (cells.size() != 2)
            continue;
        auto sent_by = std::upper_bound(sent.begin(), sent.end(),
                                        frame["server_ms"].get<double>()) - sent.begin();
        if (packet_number(cells[0], cells[1]) >= sent_by) {
            ++stale;
            continue;
        }
        frames.push_back(&frame);
    }
    size_t from = 0;
    for (size_t number = 0; number < sent.size(); ++number) {
        for (size_t i = from; i < frames.size(); ++i) {
            const nlohmann::json &frame = *frames[i];
            const nlohmann::json &cells = frame["first_cells"];
            if (packet_number(cells[0], cells[1]) < (int)number)
                continue;
            to_frame.push_back(frame["server_ms"].get<double>() - sent[number]);
            to_receipt.push_back(frame["received_ms"].get<double>() - sent[number]);
            to_drawing.push_back(frame["drawn_ms"].get<double>() - sent[number]);
            if (packet_number(cells[0], cells[1]) == (int)number)
                drawn_itself.push_back(to_drawing.back());
            from = i;
            break;
        }
    }
    if (stale > 0)
        printf("(%zu frames showing cells of an earlier run left out)\n", stale);
    print_percentiles("send -> monitor's frame", to_frame);
    print_percentiles("send -> page received it", to_receipt);
    print_percentiles("send -> page drew it or a later one", to_drawing);
    print_percentiles("send -> page drew it, when it did", drawn_itself);
}

// When the controller host answered, in ms from its start.
struct controller_start {
    double ready = -1, initialised = -1;
};

bool start_controller(const monitor_target &target, child_program *host, uint16_t port,
                      controller_start *times, std::string *error)
{
    std::ofstream("segatools.ini") << "[strumlight]\ntcp=1\nport=" << port << "\n";
    std::string module = target.wine ? windows_path(target.chuniio) : target.chuniio;
    double start = monotonic_ms();
    if (!start_program(target, host, target.prefix.wine, target.host,
                       {"--commands", "--chuniio", module}, error) ||
        child_line_within(host, "ready pid=", answer_ms(target)).empty()) {
        *error += " the controller host did not start:\n" + host->seen;
        return false;
    }
    times->ready = monotonic_ms() - start;
    bool initialised = child_command(host, "jvs_init", answer_ms(target)) == "jvs_init 0x00000000";
    times->initialised = monotonic_ms() - start;
    if (!initialised ||
        child_command(host, "slider_set_leds 20a040", answer_ms(target)) != "slider_set_leds") {
        *error += " the controller host did not start:\n" + host->seen;
        return false;
    }
    return true;
}

bool start_monitor(const monitor_target &target, child_program *monitor, std::string *url,
                   std::string *error)
{
    if (!start_program(target, monitor, target.wine64, target.monitor,
                       {"--port", "0", "--no-terminal", "--no-browser"}, error))
        return false;
    std::smatch match;
    std::string line = child_line_within(monitor, "page at http://", answer_ms(target));
    if (!std::regex_search(line, match, std::regex(R"(http://\S+/)"))) {
        *error = "the monitor gave no address:\n" + monitor->seen;
        return false;
    }
    *url = match.str();
    return true;
}

bool connect_phone(const monitor_target &target, phone_stand_in *phone, uint16_t port,
                   std::string *error)
{
    return wait_for_condition(
               [&] { return phone_open(&phone->controller, "127.0.0.1", port, true, error); },
               answer_ms(target)) &&
           bare_reader_start(&phone->reader, &phone->plain, error);
}

void print_cpu(const char *what, const std::vector<double> &shares)
{
    printf("  %-38s %6.2f %%", what, shares[0]);
    if (shares.size() > 1)
        printf("   (Wine's server meanwhile %6.2f %%)", shares[1]);
    printf("\n");
}

void measure(const monitor_target &target, const bench_options &options, child_program *host,
             child_program *monitor, phone_stand_in *phone, browser *page, const std::string &url,
             uint16_t port)
{
    std::string error;
    std::vector<pid_t> pids = {monitor->pid};
    if (target.wine)
        pids.push_back(wineserver_of(target.prefix));
    phone_send(&phone->controller, phone_con_for(phone->controller));
    std::vector<double> no_page = cpu_percent(pids, [&] {
        play(phone, options.phase_s, options.packet_ms);
    });
    browser_open(page, url, &error);
    browser_wait_for(page, "!!window.strumlight_monitor && strumlight_monitor.drawn > 0",
                     answer_ms(target));
    std::vector<double> quiet = cpu_percent(pids, [&] { idle(options.phase_s); });
    browser_evaluate(page, "strumlight_monitor.history = []");
    std::vector<double> sent;
    std::vector<double> playing = cpu_percent(pids, [&] {
        sent = play(phone, options.phase_s, options.packet_ms);
    });
    idle(0.2);
    nlohmann::json history = browser_evaluate(page, "strumlight_monitor.history");
    int fps = browser_evaluate(page, "strumlight_monitor.fps").get<int>();

    printf("%s: CPU, %% of one core over %.0f s each:\n", target.name, options.phase_s);
    print_cpu("no page open, phone playing (baseline)", no_page);
    print_cpu("page open, phone quiet", quiet);
    print_cpu("page open, phone playing", playing);
    printf("page: %d frames drawn in the last second of play, %zu frames recorded, "
           "one packet every %d ms\n",
           fps, history.size(), options.packet_ms);
    print_delays(sent, history);
    fflush(stdout);

    const char steady_name[] = "link, steady 100 packets/s";
    const char bursts_name[] = "link, bursts of 20 packets 10 ms apart, then 80 ms pauses";
    link_ratios steady, bursts;
    for (int round = 1; round <= options.link_rounds; ++round) {
        play_with_pauses(phone, options.phase_s, 10, 0, 0);
        print_link(steady_name, round, phone, page, &steady);
        play_with_pauses(phone, options.phase_s, 10, 20, 80);
        print_link(bursts_name, round, phone, page, &bursts);
        fflush(stdout);
    }
    if (!steady.to_phone[0].empty())
        print_ratio_ranges(steady_name, steady);
    if (!bursts.to_phone[0].empty())
        print_ratio_ranges(bursts_name, bursts);

    phone_close(&phone->controller, false);
    double ended = until_page_shows(page, false, [&] { child_stop(host); });
    controller_start times;
    double started = until_page_shows(page, true, [&] {
        std::string ignored;
        start_controller(target, host, port, &times, &ignored);
    });
    printf("game's end (its process stopped) -> page shows it: %8.1f ms\n", ended);
    printf("game's start (host started) -> page shows it running: %8.1f ms "
           "(the host was ready after %.1f ms, its jvs_init answered after %.1f ms)\n",
           started, times.ready, times.initialised);
    fflush(stdout);
}

int run(const monitor_target &target, const bench_options &options)
{
    char folder[] = "/tmp/strumlight-bench-monitor-XXXXXX";
    if (mkdtemp(folder) == nullptr || chdir(folder) != 0)
        return 1;
    setenv("STRUMLIGHT_SESSION", ("bench-monitor-" + std::to_string(getpid())).c_str(), 1);

    child_program host, monitor;
    browser page;
    phone_stand_in phone;
    std::string url, error;
    uint16_t port = free_loopback_port(SOCK_STREAM);
    controller_start times;
    int status = 1;
    if (target.wine && !wine_prefix_start(target.prefix, &error)) {
        fprintf(stderr, "bench_monitor_page: no Wine prefix: %s\n", error.c_str());
    } else if (!start_controller(target, &host, port, &times, &error) ||
               !start_monitor(target, &monitor, &url, &error) ||
               !connect_phone(target, &phone, port, &error) ||
               !browser_start(&page, "chromium", &error)) {
        fprintf(stderr, "bench_monitor_page: %s\n", error.c_str());
    } else {
        measure(target, options, &host, &monitor, &phone, &page, url, port);
        status = 0;
    }
    browser_stop(&page);
    phone_close(&phone.controller, false);
    phone_close(&phone.plain, false);
    bare_reader_stop(&phone.reader);
    child_stop(&monitor);
    child_stop(&host);
    if (target.wine)
        wine_prefix_stop(target.prefix);
    for (const char *name : {SHARED_BUFFER_NAME, STATUS_BLOCK_NAME}) {
        char object[256];
        compat_mapping_object_name(name, object, sizeof(object));
        shm_unlink(object);
    }
    chdir("/tmp");
    std::filesystem::remove_all(folder);
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    bench_options options;
    monitor_target native{"native monitor", false, {}, STRUMLIGHT_HOST_PATH,
                          STRUMLIGHT_CHUNIIO_PATH, STRUMLIGHT_MONITOR_PATH};
    monitor_target windows{"Windows monitor under Wine", true,
                           {STRUMLIGHT_WINE_PREFIX_SCRIPT, "/tmp/strumlight-bench-monitor-wine"},
                           STRUMLIGHT_WIN32_HOST_PATH, STRUMLIGHT_WIN32_CHUNIIO_PATH,
                           STRUMLIGHT_WIN64_MONITOR_PATH, "/usr/lib/wine/wine64"};
    bool under_wine = false, native_too = true;
    CLI::App app{"strumlight-bench-monitor: the monitor's CPU use, its delay from a phone's "
                 "packet to the page, its link figures and how soon it follows the game, in "
                 "headless Chromium."};
    app.add_option("--phase", options.phase_s, "seconds of each measured phase")
        ->capture_default_str();
    app.add_option("--packet-ms", options.packet_ms, "milliseconds between the phone's packets")
        ->capture_default_str();
    app.add_option("--link-rounds", options.link_rounds,
                   "rounds of the steady and the bursty link phases")
        ->capture_default_str();
    app.add_flag("--wine", under_wine, "the Windows monitor under Wine as well");
    app.add_flag("!--no-native", native_too, "leave out the native monitor");
    app.add_option("--prefix-script", windows.prefix.script, "tests/wine/wine_prefix.sh")
        ->capture_default_str();
    app.add_option("--wine-prefix", windows.prefix.folder, "a throwaway Wine prefix to make")
        ->capture_default_str();
    app.add_option("--wine-program", windows.prefix.wine, "Wine, for the 32-bit host")
        ->capture_default_str();
    app.add_option("--wine64-program", windows.wine64, "Wine's 64-bit loader, for the monitor")
        ->capture_default_str();
    app.add_option("--host32", windows.host, "strumlight-host-chuniio.exe")
        ->capture_default_str();
    app.add_option("--chuniio-dll", windows.chuniio, "chuniio_strumlight.dll")
        ->capture_default_str();
    app.add_option("--monitor-exe", windows.monitor, "strumlight-monitor.exe")
        ->capture_default_str();
    CLI11_PARSE(app, argc, argv);
    // The programs run in a folder of their own.
    for (std::string *path :
         {&windows.prefix.script, &windows.host, &windows.chuniio, &windows.monitor}) {
        *path = std::filesystem::absolute(*path).string();
    }
    int status = 0;
    if (native_too)
        status |= run(native, options);
    if (under_wine)
        status |= run(windows, options);
    return status;
}
