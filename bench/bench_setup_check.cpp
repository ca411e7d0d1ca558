/*
 * How long the setup check takes in a folder laid out as the zip lays it
 * out: the sample segatools.ini, the two modules and the five iOS DLLs (the
 * Windows build's own with --win32-build and --win64-build, else stand-ins
 * with only their PE headers). Medians of alternating runs of:
 *   - monitor_check_folder in this process;
 *   - strumlight-monitor --check in the folder, against --version, which
 *     starts the same program and checks nothing: the difference is the
 *     check's own part;
 *   - with --wine, the Windows monitor the same way in a Wine prefix whose
 *     server stays up, so that Wine's start-up is in the --version baseline.
 * No game runs, so the check's live self-test is not part of the figures.
 */
#include "tools/monitor/monitor_check.h"

#include "tests/support/child_program.h"
#include "tests/support/plain_support.h"
#include "tests/support/setup_folder.h"

#include <CLI/CLI.hpp>

#include <unistd.h>

#include <filesystem>

namespace fs = std::filesystem;

// The zip's folder, with the builds' DLLs where they were given.
static void lay_out(const fs::path &folder, const std::string &sample_ini,
                    const std::string &win32_build, const std::string &win64_build)
{
    setup_folder::files files = setup_folder::zip_layout(sample_ini);
    if (!win32_build.empty()) {
        files["chuniio_strumlight.dll"] = setup_folder::file_bytes(win32_build +
                                                                   "/chuniio_strumlight.dll");
        for (const char *dll : ios_dll_names)
            files[dll] = setup_folder::file_bytes(win32_build + "/" + dll);
    }
    if (!win64_build.empty())
        files["aimeio_strumlight.dll"] = setup_folder::file_bytes(win64_build +
                                                                  "/aimeio_strumlight.dll");
    fs::create_directories(folder);
    setup_folder::write(folder, files);
}

// The time of one run of `path` `args` in `folder`, -1 when it failed to
// start; its exit status in *status.
static double run_ms(const std::string &path, const std::vector<std::string> &args,
                     const fs::path &folder, int *status)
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
    if (*status != 0 && *status != 1)
        fprintf(stderr, "%s ended with %d:\n%s\n", path.c_str(), *status, child.seen.c_str());
    return took;
}

struct command_times {
    std::vector<double> check, version;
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
        double took = run_ms(prefix[0], args, folder, status);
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
}

int main(int argc, char **argv)
{
    CLI::App app{"How long strumlight-monitor --check takes in a folder laid out as the zip"};
    unsigned rounds = 21;
    std::string monitor, sample_ini, win32_build, win64_build;
    std::string prefix_script, wine_prefix = "/tmp/strumlight-bench-check-prefix", wine = "wine",
                windows_monitor;
    bool under_wine = false;
    app.add_option("--rounds", rounds, "runs of each")->capture_default_str();
    app.add_option("--monitor", monitor, "the native strumlight-monitor")->required();
    app.add_option("--sample-ini", sample_ini, "package/segatools.ini")->required();
    app.add_option("--win32-build", win32_build, "build/win32: its controller and iOS DLLs");
    app.add_option("--win64-build", win64_build, "build/win64: its card reader");
    app.add_flag("--wine", under_wine, "also the Windows monitor under Wine");
    app.add_option("--prefix-script", prefix_script, "tests/wine/wine_prefix.sh");
    app.add_option("--wine-prefix", wine_prefix, "a throwaway Wine prefix to make")
        ->capture_default_str();
    app.add_option("--wine-program", wine, "wine")->capture_default_str();
    app.add_option("--windows-monitor", windows_monitor, "build/win64/tools/strumlight-monitor.exe");
    CLI11_PARSE(app, argc, argv);
    // The commands run in the folder.
    for (std::string *path : {&monitor, &prefix_script, &windows_monitor}) {
        if (!path->empty())
            *path = fs::absolute(*path).string();
    }

    fs::path folder = fs::temp_directory_path() / ("strumlight-bench-check-" +
                                                   std::to_string(getpid()));
    lay_out(folder, sample_ini, win32_build, win64_build);
    printf("The setup check of %s (%s DLLs), median of %u runs:\n", folder.c_str(),
           win32_build.empty() ? "stand-in" : "the builds'", rounds);

    std::vector<double> in_process;
    std::string text = folder.string();
    std::wstring wide(text.begin(), text.end());
    int status = 0;
    for (unsigned i = 0; i < rounds; ++i) {
        double start = monotonic_ms();
        status = monitor_check_status(monitor_check_folder(wide));
        in_process.push_back(monotonic_ms() - start);
    }
    printf("  %-32s %8.2f ms (status %d)\n", "in this process",
           percentile(in_process, 0.5), status);
    print_times("natively, as a command", time_commands({monitor}, folder, rounds));

    if (under_wine) {
        child_program start;
        std::string error;
        if (!child_start(&start, prefix_script, {"start", wine_prefix}, true, &error) ||
            child_wait(&start) != 0) {
            fprintf(stderr, "no Wine prefix: %s %s\n", error.c_str(), start.seen.c_str());
            fs::remove_all(folder);
            return 1;
        }
        print_times("under Wine, the Windows monitor",
                    time_commands({prefix_script, "run", wine_prefix, wine, windows_monitor},
                                  folder, rounds));
        child_program stop;
        if (child_start(&stop, prefix_script, {"stop", wine_prefix}, true, &error))
            child_wait(&stop);
    }
    fs::remove_all(folder);
    return 0;
}
