/*
 * How long the setup check takes in a folder laid out as the zip lays it
 * out: the sample segatools.ini, the two modules and the five iOS DLLs (the
 * Windows build's own with --win32-build and --win64-build, else stand-ins
 * with only their PE headers), their SHA256SUMS and a card file. Medians of alternating runs of:
 *   - monitor_check_folder in this process, and its network questions
 *     alone (for a free port, and for one this process holds, whose owner
 *     is then looked for);
 *   - strumlight-monitor --check in the folder, against --version, which
 *     starts the same program and checks nothing: the difference is the
 *     check's own part;
 *   - with --wine, the Windows monitor the same way in a Wine prefix whose
 *     server stays up, so that Wine's start-up is in the --version baseline.
 * First with no game running (the self-test only finds that), then, with
 * --host and --chuniio (under Wine the win32 build's host and controller),
 * beside the controller in strumlight-host in the folder, where the check
 * also pings it: the same figures, and the ping's round trip as the check
 * reports it. The runs take a session of their own, so that a block that
 * another program left in the default one plays no part.
 */
#include "tools/monitor/monitor_check.h"
#include "tools/monitor/monitor_network.h"

#include "tests/support/child_program.h"
#include "tests/support/plain_support.h"
#include "tests/support/setup_folder.h"

#include <CLI/CLI.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

// The zip's folder, with the builds' DLLs where they were given, its
// segatools.ini serving TCP on `port`.
static void lay_out(const fs::path &folder, const std::string &sample_ini, uint16_t port,
                    const std::string &win32_build, const std::string &win64_build)
{
    setup_folder::files files = setup_folder::zip_layout(sample_ini, port);
    if (!win32_build.empty()) {
        files["chuniio_strumlight.dll"] = setup_folder::file_bytes(win32_build +
                                                                   "/chuniio_strumlight.dll");
        for (const char *dll : ios_dll_names)
            files[dll] = setup_folder::file_bytes(win32_build + "/" + dll);
    }
    if (!win64_build.empty())
        files["aimeio_strumlight.dll"] = setup_folder::file_bytes(win64_build +
                                                                  "/aimeio_strumlight.dll");
    // SHA256SUMS of the DLLs laid out, as the zip's lists its own.
    setup_folder::list_checksums(&files);
    fs::create_directories(folder);
    setup_folder::write(folder, files);
}

// The round trip that a self-test line reports, or -1.
static double round_trip_of(const std::string &line)
{
    static const char answered[] = "self-test: the controller answered a ping on ";
    size_t at = line.find(answered);
    size_t in = at == std::string::npos ? at : line.find(" in ", at);
    return in == std::string::npos ? -1 : atof(line.c_str() + in + 4);
}

// The round trips that the lines of `output` report, into `into`.
static void take_round_trips(const std::string &output, std::vector<double> *into)
{
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        double ms = round_trip_of(line);
        if (ms >= 0)
            into->push_back(ms);
    }
}

// The time of one run of `path` `args` in `folder`, -1 when it failed to
// start; its exit status in *status, its round trips into *round_trips.
static double run_ms(const std::string &path, const std::vector<std::string> &args,
                     const fs::path &folder, int *status,
                     std::vector<double> *round_trips = nullptr)
{
    child_program child;
    child.working_dir = folder.string();
    std::string error;
    double start = monotonic_ms();
    if (!child_start(&child, path, args, true, &error)) {
        fprintf(stderr, "cannot start %s: %s\n", path.c_str(), error.c_str());
        return -1;
    }
    *status = child_wait(&child);
    double took = monotonic_ms() - start;
    if (round_trips != nullptr)
        take_round_trips(child.seen, round_trips);
    if (*status != 0 && *status != 1)
        fprintf(stderr, "%s ended with %d:\n%s\n", path.c_str(), *status, child.seen.c_str());
    return took;
}

struct command_times {
    std::vector<double> check, version;
    std::vector<double> round_trips; // the self-tests', as the check reports them
    int status = -1; // the check's last exit status
};

// `rounds` alternating runs of `--check` and `--version` of the program
// that `prefix` (the program and arguments before the monitor's own) runs.
static command_times time_commands(const std::vector<std::string> &prefix,
                                   const fs::path &folder, unsigned rounds)
{
    command_times times;
    auto run = [&](const char *option, std::vector<double> *into, int *status) {
        std::vector<std::string> args(prefix.begin() + 1, prefix.end());
        args.push_back(option);
        double took = run_ms(prefix[0], args, folder, status, &times.round_trips);
        if (took >= 0)
            into->push_back(took);
    };
    int version_status;
    for (unsigned i = 0; i < rounds; ++i) {
        run("--check", &times.check, &times.status);
        run("--version", &times.version, &version_status);
    }
    return times;
}

static void print_times(const char *label, const command_times &times)
{
    double check = percentile(times.check, 0.5), version = percentile(times.version, 0.5);
    printf("  %-32s --check %8.1f ms, --version %8.1f ms, the check's part %8.1f ms"
           " (exit status %d)\n",
           label, check, version, check - version, times.status);
    if (!times.round_trips.empty())
        printf("  %-32s the self-test's ping: median %.2f ms, 90th percentile %.2f ms, "
               "%zu of %zu checks answered\n",
               "", percentile(times.round_trips, 0.5), percentile(times.round_trips, 0.9),
               times.round_trips.size(), times.check.size());
}

// strumlight-host (`command`, the program first) running the controller in
// `folder` until it listens on the folder's port; false and its output if
// it does not.
static bool start_game(child_program *host, const std::vector<std::string> &command,
                       const fs::path &folder, uint16_t port)
{
    host->working_dir = folder.string();
    std::string error;
    std::vector<std::string> args(command.begin() + 1, command.end());
    if (!child_start(host, command[0], args, true, &error)) {
        fprintf(stderr, "cannot start %s: %s\n", command[0].c_str(), error.c_str());
        return false;
    }
    std::string listening = "Waiting for device on port " + std::to_string(port);
    if (child_line_within(host, listening, 60000).empty()) {
        fprintf(stderr, "the controller did not listen:\n%s\n", host->seen.c_str());
        child_stop(host);
        return false;
    }
    return true;
}

// The check in this process, `rounds` times: the median time, and the
// self-tests' round trips into *round_trips.
static double time_in_process(const fs::path &folder, unsigned rounds, int *status,
                              std::vector<double> *round_trips)
{
    std::vector<double> times;
    std::string text = folder.string();
    std::wstring wide(text.begin(), text.end());
    for (unsigned i = 0; i < rounds; ++i) {
        double start = monotonic_ms();
        std::vector<check_line> lines = monitor_check_folder(wide);
        times.push_back(monotonic_ms() - start);
        *status = monitor_check_status(lines);
        for (const check_line &line : lines) {
            double ms = round_trip_of(line.text);
            if (ms >= 0)
                round_trips->push_back(ms);
        }
    }
    return percentile(times, 0.5);
}

static void print_in_process(const char *label, double ms, int status,
                             const std::vector<double> &round_trips)
{
    printf("  %-32s %8.2f ms (status %d)\n", label, ms, status);
    if (!round_trips.empty())
        printf("  %-32s the self-test's ping: median %.2f ms, 90th percentile %.2f ms\n", "",
               percentile(round_trips, 0.5), percentile(round_trips, 0.9));
}

// The network's questions alone, in this process: for a free port, and for
// one that this process holds, whose owner is then looked for.
static void print_network_times(unsigned rounds)
{
    uint16_t held_port;
    int held = hold_loopback_port(SOCK_STREAM, &held_port);
    uint16_t free_port = free_loopback_port(SOCK_STREAM);
    const std::pair<const char *, uint16_t> ports[] = {
        {"  of which the network, port free", free_port}, {"  the network, port held", held_port}};
    for (const auto &[label, port] : ports) {
        std::vector<double> times;
        size_t holders = 0;
        for (unsigned i = 0; i < rounds; ++i) {
            double start = monotonic_ms();
            holders = monitor_network_query(port, true).holders.size();
            times.push_back(monotonic_ms() - start);
        }
        printf("  %-32s %8.2f ms (%zu holder%s)\n", label, percentile(times, 0.5), holders,
               holders == 1 ? "" : "s");
    }
    if (held >= 0)
        close(held);
}

int main(int argc, char **argv)
{
    CLI::App app{"How long strumlight-monitor --check takes in a folder laid out as the zip"};
    unsigned rounds = 21;
    std::string monitor, sample_ini, win32_build, win64_build, host, chuniio;
    std::string prefix_script, wine_prefix_folder = "/tmp/strumlight-bench-check-prefix",
                wine = "wine",
                windows_monitor;
    bool under_wine = false;
    app.add_option("--rounds", rounds, "runs of each")->capture_default_str();
    app.add_option("--monitor", monitor, "the native strumlight-monitor")->required();
    app.add_option("--sample-ini", sample_ini, "package/segatools.ini")->required();
    app.add_option("--win32-build", win32_build,
                   "build/win32: its controller and iOS DLLs, and under Wine its host and "
                   "controller as the game");
    app.add_option("--win64-build", win64_build, "build/win64: its card reader");
    app.add_option("--host", host, "the native strumlight-host, to run the controller as the game");
    app.add_option("--chuniio", chuniio, "the native controller module, for --host");
    app.add_flag("--wine", under_wine, "also the Windows monitor under Wine");
    app.add_option("--prefix-script", prefix_script, "tests/wine/wine_prefix.sh");
    app.add_option("--wine-prefix", wine_prefix_folder, "a throwaway Wine prefix to make")
        ->capture_default_str();
    app.add_option("--wine-program", wine, "wine")->capture_default_str();
    app.add_option("--windows-monitor", windows_monitor, "build/win64/tools/strumlight-monitor.exe");
    CLI11_PARSE(app, argc, argv);
    // The commands run in the folder.
    for (std::string *path :
         {&monitor, &prefix_script, &windows_monitor, &host, &chuniio, &win32_build}) {
        if (!path->empty())
            *path = fs::absolute(*path).string();
    }
    setenv("STRUMLIGHT_SESSION", ("bench-check-" + std::to_string(getpid())).c_str(), 1);

    fs::path folder = fs::temp_directory_path() / ("strumlight-bench-check-" +
                                                   std::to_string(getpid()));
    uint16_t port = free_loopback_port(SOCK_STREAM);
    if (port == 0) {
        fprintf(stderr, "no free port for the folder's segatools.ini\n");
        return 1;
    }
    lay_out(folder, sample_ini, port, win32_build, win64_build);
    printf("The setup check of %s (%s DLLs), median of %u runs:\n", folder.c_str(),
           win32_build.empty() ? "stand-in" : "the builds'", rounds);

    int status = 0;
    std::vector<double> round_trips;
    double ms = time_in_process(folder, rounds, &status, &round_trips);
    print_in_process("in this process", ms, status, round_trips);
    print_network_times(rounds);
    print_times("natively, as a command", time_commands({monitor}, folder, rounds));

    if (!host.empty() && !chuniio.empty()) {
        child_program game;
        if (start_game(&game, {host, "--chuniio", chuniio, "--duration", "3600"}, folder, port)) {
            printf("With the controller in strumlight-host on TCP port %u (the self-test "
                   "pings it):\n", (unsigned)port);
            round_trips.clear();
            ms = time_in_process(folder, rounds, &status, &round_trips);
            print_in_process("in this process", ms, status, round_trips);
            print_times("natively, as a command", time_commands({monitor}, folder, rounds));
            child_stop(&game);
        }
    }

    if (under_wine) {
        wine_prefix prefix = {prefix_script, wine_prefix_folder, wine};
        std::string error;
        if (!wine_prefix_start(prefix, &error)) {
            fprintf(stderr, "no Wine prefix: %s\n", error.c_str());
            fs::remove_all(folder);
            return 1;
        }
        // The commands, the prefix script first.
        auto in_wine = [&](const std::vector<std::string> &program_and_args) {
            std::vector<std::string> command = wine_args(prefix, program_and_args);
            command.insert(command.begin(), prefix.script);
            return command;
        };
        std::vector<std::string> windows_check = in_wine({windows_monitor});
        printf("Under Wine:\n");
        print_times("no game", time_commands(windows_check, folder, rounds));
        if (!win32_build.empty()) {
            child_program game;
            if (start_game(&game,
                           in_wine({win32_build + "/tools/strumlight-host-chuniio.exe",
                                              "--chuniio",
                                              windows_path(win32_build + "/chuniio_strumlight.dll"),
                                              "--duration", "3600"}),
                           folder, port)) {
                print_times("the 32-bit host's controller",
                            time_commands(windows_check, folder, rounds));
                child_stop(&game);
            }
        }
        wine_prefix_stop(prefix);
    }
    fs::remove_all(folder);
    return 0;
}
