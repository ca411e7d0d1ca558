/*
 * strumlight-monitor's cost and delay, with its page open in headless
 * Chromium: strumlight-host runs the controller module, a phone on loopback
 * sends an "INP" every 10 ms whose first cell counts up, and the page stamps
 * every frame it draws. Prints the monitor's CPU use (all its threads) with
 * no page open (the baseline), with the page open and the phone quiet, and
 * with the page open while the phone plays; then the delay from each
 * packet's send to the frame that shows it: at the monitor's frame, at the
 * page's receipt and at the page's drawing (wall clock on both sides). Then
 * the link figures the page shows against the phone's own (its send gaps),
 * steady and in bursts with pauses, and the time from a game's end and from
 * its start to the page showing it.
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
#include <chrono>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sys/mman.h>
#include <thread>

namespace {

struct bench_options {
    double phase_s = 5;
    int packet_ms = 10;
};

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
    for (const auto &task : std::filesystem::directory_iterator(folder)) {
        std::ifstream stat(task.path() / "schedstat");
        double ns = 0;
        stat >> ns;
        total += ns;
    }
    return total;
}

// Runs `during` and returns the monitor's CPU use meanwhile, in percent of
// one core.
double cpu_percent(pid_t monitor, const std::function<void()> &during)
{
    double cpu_start = cpu_ns(monitor), start = monotonic_ms();
    during();
    double elapsed_ms = monotonic_ms() - start;
    return (cpu_ns(monitor) - cpu_start) / 1e6 / elapsed_ms * 100;
}

void idle(double seconds)
{
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// The first two cells count the packets (up to 250 * 250 of them), and one
// other cell moves along.
int packet_number(int first_cell, int second_cell)
{
    return (first_cell - 1) * 250 + second_cell - 1;
}

// One INP every `packet_ms` for `seconds`; the send times by packet number.
std::vector<double> play(phone_link *phone, double seconds, int packet_ms)
{
    std::vector<double> sent;
    phone_input input{};
    double end = monotonic_ms() + seconds * 1000;
    for (int number = 0; monotonic_ms() < end && number < 250 * 250; ++number) {
        input.slider[0] = (uint8_t)(number / 250 + 1);
        input.slider[1] = (uint8_t)(number % 250 + 1);
        input.slider[2 + number % 30] = 0x80;
        sent.push_back(wall_ms());
        phone_send(phone, phone_inp((uint32_t)number + 1, input));
        input.slider[2 + number % 30] = 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(packet_ms));
    }
    return sent;
}

// INPs every `packet_ms`, with a pause of `pause_ms` after every `burst`
// (0: none); the send times.
std::vector<double> play_with_pauses(phone_link *phone, double seconds, int packet_ms,
                                     int burst, int pause_ms)
{
    std::vector<double> sent;
    phone_input input{};
    double end = monotonic_ms() + seconds * 1000;
    for (uint32_t number = 1; monotonic_ms() < end; ++number) {
        input.slider[number % 32] = 0x80;
        sent.push_back(monotonic_ms());
        phone_send(phone, phone_inp(number, input));
        input.slider[number % 32] = 0;
        bool pause = burst > 0 && number % burst == 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(pause ? pause_ms : packet_ms));
    }
    return sent;
}

// The phone's own gaps over the controller's window (the last 5 s) beside
// the page's figures for it, and their ratio.
void print_link(const char *what, const std::vector<double> &sent, browser *page)
{
    std::vector<double> gaps;
    double window_start = sent.back() - 5000;
    for (size_t i = 1; i < sent.size(); ++i) {
        if (sent[i - 1] >= window_start)
            gaps.push_back(sent[i] - sent[i - 1]);
    }
    double last_second = 0;
    for (double at : sent)
        last_second += at > sent.back() - 1000;
    nlohmann::json device = browser_evaluate(
        page, "strumlight_monitor.status.devices.filter((d) => d.state != 'gone')[0] || null");
    printf("%s:\n", what);
    if (device.is_null()) {
        printf("  the page shows no device\n");
        return;
    }
    const struct {
        const char *name;
        double phone, page;
    } rows[] = {
        {"input packets/s", last_second, device["rate"].get<double>()},
        {"gap median, ms", percentile(gaps, 0.5), device["gap_median_ms"].get<double>()},
        {"gap p99, ms", percentile(gaps, 0.99), device["gap_p99_ms"].get<double>()},
        {"gap max, ms", percentile(gaps, 1.0), device["gap_max_ms"].get<double>()},
    };
    for (const auto &row : rows) {
        printf("  %-16s phone %7.2f  page %7.2f  page/phone %5.3f\n", row.name, row.phone,
               row.page, row.phone > 0 ? row.page / row.phone : 0);
    }
    printf("  verdict: %s\n", device["words"].get<std::string>().c_str());
}

// Runs `change` and returns the ms from its start to the page drawing the
// game as `running`.
double until_page_shows(browser *page, bool running, const std::function<void()> &change)
{
    double start = wall_ms();
    change();
    std::string expected = std::string("strumlight_monitor.running === ") +
                           (running ? "true" : "false");
    if (!browser_wait_for(page, expected, 20000))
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
    size_t from = 0;
    for (size_t number = 0; number < sent.size(); ++number) {
        for (size_t i = from; i < history.size(); ++i) {
            const nlohmann::json &cells = history[i]["first_cells"];
            if (cells.size() != 2 || packet_number(cells[0], cells[1]) < (int)number)
                continue;
            const nlohmann::json &frame = history[i];
            to_frame.push_back(frame["server_ms"].get<double>() - sent[number]);
            to_receipt.push_back(frame["received_ms"].get<double>() - sent[number]);
            to_drawing.push_back(frame["drawn_ms"].get<double>() - sent[number]);
            if (packet_number(cells[0], cells[1]) == (int)number)
                drawn_itself.push_back(to_drawing.back());
            from = i;
            break;
        }
    }
    print_percentiles("send -> monitor's frame", to_frame);
    print_percentiles("send -> page received it", to_receipt);
    print_percentiles("send -> page drew it or a later one", to_drawing);
    print_percentiles("send -> page drew it, when it did", drawn_itself);
}

bool start_controller(child_program *host, uint16_t port, std::string *error)
{
    std::ofstream("segatools.ini") << "[strumlight]\ntcp=1\nport=" << port << "\n";
    if (!child_start_commands(host, STRUMLIGHT_HOST_PATH,
                              {"--commands", "--chuniio", STRUMLIGHT_CHUNIIO_PATH}, true, error) ||
        child_line_within(host, "ready pid=", 10000).empty() ||
        child_command(host, "jvs_init", 10000) != "jvs_init 0x00000000" ||
        child_command(host, "slider_set_leds 20a040", 10000) != "slider_set_leds") {
        *error += " the controller host did not start:\n" + host->seen;
        return false;
    }
    return true;
}

bool start_programs(child_program *host, child_program *monitor, uint16_t port,
                    std::string *url, std::string *error)
{
    if (!start_controller(host, port, error))
        return false;
    if (!child_start(monitor, STRUMLIGHT_MONITOR_PATH,
                     {"--port", "0", "--no-terminal", "--no-browser"}, true, error))
        return false;
    std::smatch match;
    std::string line = child_line_within(monitor, "page at http://", 10000);
    if (!std::regex_search(line, match, std::regex(R"(http://\S+/)"))) {
        *error = "the monitor gave no address:\n" + monitor->seen;
        return false;
    }
    *url = match.str();
    return true;
}

int run(const bench_options &options)
{
    char folder[] = "/tmp/strumlight-bench-monitor-XXXXXX";
    if (mkdtemp(folder) == nullptr || chdir(folder) != 0)
        return 1;
    setenv("STRUMLIGHT_SESSION", ("bench-monitor-" + std::to_string(getpid())).c_str(), 1);

    child_program host, monitor;
    browser page;
    phone_link phone;
    std::string url, error;
    uint16_t port = free_loopback_port(SOCK_STREAM);
    int status = 1;
    if (!start_programs(&host, &monitor, port, &url, &error) ||
        !wait_for_condition([&] { return phone_open(&phone, "127.0.0.1", port, true, &error); },
                            10000) ||
        !browser_start(&page, "chromium", &error)) {
        fprintf(stderr, "bench_monitor_page: %s\n", error.c_str());
    } else {
        phone_send(&phone, phone_con_for(phone));
        double no_page = cpu_percent(monitor.pid, [&] {
            play(&phone, options.phase_s, options.packet_ms);
        });
        browser_open(&page, url, &error);
        browser_wait_for(&page, "!!window.strumlight_monitor && strumlight_monitor.drawn > 0",
                         10000);
        double quiet = cpu_percent(monitor.pid, [&] { idle(options.phase_s); });
        browser_evaluate(&page, "strumlight_monitor.history = []");
        std::vector<double> sent;
        double playing = cpu_percent(monitor.pid, [&] {
            sent = play(&phone, options.phase_s, options.packet_ms);
        });
        idle(0.2);
        nlohmann::json history = browser_evaluate(&page, "strumlight_monitor.history");
        int fps = browser_evaluate(&page, "strumlight_monitor.fps").get<int>();

        printf("strumlight-monitor CPU, %% of one core over %.0f s each:\n", options.phase_s);
        printf("  no page open, phone playing (baseline) %6.2f %%\n", no_page);
        printf("  page open, phone quiet                 %6.2f %%\n", quiet);
        printf("  page open, phone playing               %6.2f %%\n", playing);
        printf("page: %d frames drawn in the last second of play, %zu frames recorded, "
               "one packet every %d ms\n",
               fps, history.size(), options.packet_ms);
        print_delays(sent, history);

        std::vector<double> steady = play_with_pauses(&phone, options.phase_s, 10, 0, 0);
        print_link("link, steady 100 packets/s", steady, &page);
        std::vector<double> bursts = play_with_pauses(&phone, options.phase_s, 10, 20, 80);
        print_link("link, bursts of 20 packets 10 ms apart, then 80 ms pauses", bursts, &page);

        phone_close(&phone, false);
        double ended = until_page_shows(&page, false, [&] { child_stop(&host); });
        double started = until_page_shows(&page, true, [&] {
            std::string ignored;
            start_controller(&host, port, &ignored);
        });
        printf("game's end (its process stopped) -> page shows it: %8.1f ms\n", ended);
        printf("game's start (host started) -> page shows it running: %8.1f ms\n", started);
        status = 0;
    }
    browser_stop(&page);
    phone_close(&phone, false);
    child_stop(&monitor);
    child_stop(&host);
    for (const char *name : {SHARED_BUFFER_NAME, STATUS_BLOCK_NAME}) {
        char object[256];
        compat_mapping_object_name(name, object, sizeof(object));
        shm_unlink(object);
    }
    std::filesystem::remove_all(folder);
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    bench_options options;
    CLI::App app{"strumlight-bench-monitor: the monitor's CPU use and its delay from a "
                 "phone's packet to the page, in headless Chromium."};
    app.add_option("--phase", options.phase_s, "seconds of each measured phase")
        ->capture_default_str();
    app.add_option("--packet-ms", options.packet_ms, "milliseconds between the phone's packets")
        ->capture_default_str();
    CLI11_PARSE(app, argc, argv);
    return run(options);
}
