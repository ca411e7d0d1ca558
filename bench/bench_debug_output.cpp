/*
 * strumlight-bench-debug-output: what logging costs the caller.
 *
 * Natively, with a live reader on the stand-in's debug-output socket: the
 * time of one server line written straight to OutputDebugStringA under a
 * lock, as a caller did before the logging thread, next to the same line
 * handed to dprintf (queued), in alternating rounds. Then with a reader that
 * holds the buffer and no longer reads (the stand-in waits as Windows does):
 * what one direct OutputDebugStringA costs, and how long chuni_io_jvs_init
 * takes now.
 *
 * With --wine, the same start-up under Wine, where the wait is Windows'
 * own: the 32-bit host runs each --module given (label=path, say the DLL of
 * an older build as "before") beside strumlight-stuck-viewer, once with the
 * viewer reading and once with it stuck, and the time of the host's
 * jvs_init command is printed for each.
 */
#include "compat/debug_socket_posix.h"
#include "compat/test_hooks.h"

#include "chuniio/src/exports.h"
#include "common/debug.h"
#include "common/shm_layout.h"
#include "tests/support/child_program.h"
#include "tests/support/plain_support.h"

#include <CLI/CLI.hpp>

#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

static const char server_line[] =
    "strumlight_server: [2024-05-01 13:02:09] [WARN] Packet #%u came too late\n";

static std::atomic<unsigned> strings_read{0};
static std::atomic<bool> reading_on{true};

// Reads until told to stop; each wait ends within 100 ms to look.
static void read_all(compat_debug_reader *reader)
{
    timeval wait = {0, 100000};
    setsockopt(reader->fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    uint32_t process_id;
    std::string text;
    while (reading_on.load()) {
        if (compat_debug_reader_next(reader, &process_id, &text))
            ++strings_read;
    }
}

static CRITICAL_SECTION direct_lock;

// The caller's path before the logging thread: format, then send, under
// the module's lock.
static void log_directly(unsigned number)
{
    char line[128];
    EnterCriticalSection(&direct_lock);
    snprintf(line, sizeof(line), server_line, number);
    OutputDebugStringA(line);
    LeaveCriticalSection(&direct_lock);
}

static void log_queued(unsigned number)
{
    dprintf(server_line, number);
}

// Per-call times in microseconds of `batch` calls; the queue is emptied
// before the batch and after it, outside the timing, so that it never drops.
static void time_batch(void (*log)(unsigned), unsigned batch, std::vector<double> *us)
{
    debug_output_wait_sent(5000);
    for (unsigned i = 0; i < batch; ++i) {
        int64_t start = monotonic_ns();
        log(i);
        us->push_back((double)(monotonic_ns() - start) / 1000.0);
    }
    debug_output_wait_sent(5000);
}

static void print_costs(const char *name, const std::vector<double> &us)
{
    printf("  %-34s median %7.2f us   p99 %8.2f us\n", name, percentile(us, 0.5),
           percentile(us, 0.99));
}

static void live_reader_costs(unsigned rounds, unsigned batch)
{
    compat_debug_reader reader;
    std::string error;
    if (!compat_debug_reader_open(&reader, &error)) {
        fprintf(stderr, "no reader: %s\n", error.c_str());
        exit(1);
    }
    std::thread reading(read_all, &reader);
    InitializeCriticalSection(&direct_lock);
    std::vector<double> direct, queued;
    for (unsigned round = 0; round < rounds; ++round) {
        time_batch(log_directly, batch, &direct);
        time_batch(log_queued, batch, &queued);
    }
    printf("One server line with a live reader (%u lines each, %u strings read):\n",
           rounds * batch, strings_read.load());
    print_costs("written by the caller (before)", direct);
    print_costs("queued by dprintf (now)", queued);
    printf("  median ratio before/now: %.1f\n",
           percentile(direct, 0.5) / percentile(queued, 0.5));
    reading_on = false;
    reading.join();
    compat_debug_reader_close(&reader);
}

static void stuck_reader_costs(void)
{
    std::string folder = std::filesystem::temp_directory_path() /
                         ("strumlight-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    std::filesystem::path old_cwd = std::filesystem::current_path();
    std::filesystem::current_path(folder);
    std::ofstream(folder + "/segatools.ini")
        << "[strumlight]\ntcp=1\nport=" << free_loopback_port(SOCK_STREAM) << "\n";

    compat_set_debug_reader_stuck(true);
    double start = monotonic_ms();
    OutputDebugStringA("one line straight to a stuck reader\n");
    double one_line = monotonic_ms() - start;
    start = monotonic_ms();
    HRESULT hr = chuni_io_jvs_init();
    double init = monotonic_ms() - start;
    printf("With a reader that holds the buffer and reads nothing:\n");
    printf("  one line written by the caller waits  %8.1f ms\n", one_line);
    printf("  chuni_io_jvs_init returned 0x%08lx in  %8.2f ms\n", (unsigned long)hr, init);
    compat_set_debug_reader_stuck(false);
    debug_output_wait_sent(5000);
    std::filesystem::current_path(old_cwd);
    std::filesystem::remove_all(folder);
    char mapping[256];
    compat_mapping_object_name(SHARED_BUFFER_NAME, mapping, sizeof(mapping));
    shm_unlink(mapping);
}

struct wine_setup {
    wine_prefix prefix;
    std::string host32, viewer;
    std::vector<std::string> modules; // label=path
};

// The time of the host's jvs_init with `module`, -1 when it did not answer.
static double wine_jvs_init_ms(const wine_setup &setup, const std::string &module, bool stuck)
{
    const int answer_ms = 120000;
    child_program viewer, host;
    std::string error;
    double took = -1;
    std::string folder = std::filesystem::temp_directory_path() /
                         ("strumlight-bench-wine-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/segatools.ini")
        << "[strumlight]\ntcp=1\nport=" << free_loopback_port(SOCK_STREAM) << "\n";
    host.working_dir = folder;
    if (child_start_commands(&viewer, setup.prefix.script, wine_args(setup.prefix, {setup.viewer}),
                             true, &error) &&
        child_line_within(&viewer, "monitor ready", answer_ms) != "" &&
        (!stuck || child_command(&viewer, "stop", answer_ms) == "stop") &&
        child_start_commands(&host, setup.prefix.script,
                             wine_args(setup.prefix, {setup.host32, "--commands", "--chuniio",
                                                      windows_path(module)}),
                             true, &error) &&
        child_line_within(&host, "ready pid=", answer_ms) != "") {
        double start = monotonic_ms();
        if (child_command(&host, "jvs_init", answer_ms) != "")
            took = monotonic_ms() - start;
    }
    if (took < 0)
        fprintf(stderr, "no answer (%s): %s\n%s\n", error.c_str(), host.seen.c_str(),
                viewer.seen.c_str());
    child_stop(&host);
    child_stop(&viewer);
    std::filesystem::remove_all(folder);
    return took;
}

static void wine_costs(const wine_setup &setup)
{
    std::string error;
    if (!wine_prefix_start(setup.prefix, &error)) {
        fprintf(stderr, "no Wine prefix: %s\n", error.c_str());
        exit(1);
    }
    printf("Under Wine, the 32-bit host's jvs_init beside strumlight-stuck-viewer:\n");
    for (const std::string &labelled : setup.modules) {
        size_t at = labelled.find('=');
        std::string label = labelled.substr(0, at), module = labelled.substr(at + 1);
        double reading = wine_jvs_init_ms(setup, module, false);
        double stuck = wine_jvs_init_ms(setup, module, true);
        printf("  %-8s viewer reading %9.1f ms   viewer stuck %9.1f ms\n", label.c_str(),
               reading, stuck);
    }
    wine_prefix_stop(setup.prefix);
}

int main(int argc, char **argv)
{
    CLI::App app{"What logging costs the caller, with a live and with a stuck reader"};
    unsigned rounds = 20, batch = 200;
    wine_setup wine;
    bool under_wine = false;
    app.add_option("--rounds", rounds, "alternating rounds of each way")->capture_default_str();
    app.add_option("--batch", batch, "lines per round")->capture_default_str();
    app.add_flag("--wine", under_wine, "also measure jvs_init under Wine");
    app.add_option("--prefix-script", wine.prefix.script, "tests/wine/wine_prefix.sh");
    app.add_option("--wine-prefix", wine.prefix.folder, "a throwaway Wine prefix to make")
        ->default_val("/tmp/strumlight-bench-wine-prefix");
    app.add_option("--wine-program", wine.prefix.wine, "wine")->default_val("wine");
    app.add_option("--host32", wine.host32, "strumlight-host-chuniio.exe");
    app.add_option("--viewer", wine.viewer, "strumlight-stuck-viewer.exe");
    app.add_option("--module", wine.modules, "label=chuniio_strumlight.dll, repeatable");
    CLI11_PARSE(app, argc, argv);
    // The host runs in a folder of its own.
    for (std::string *path : {&wine.prefix.script, &wine.host32, &wine.viewer}) {
        if (!path->empty())
            *path = std::filesystem::absolute(*path).string();
    }

    std::string session = "bench-debug-" + std::to_string(getpid());
    setenv("STRUMLIGHT_SESSION", session.c_str(), 1);
    // The stand-in also writes each string to standard error.
    int saved_errors = dup(STDERR_FILENO);
    int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, STDERR_FILENO);
    live_reader_costs(rounds, batch);
    stuck_reader_costs();
    fflush(stdout);
    dup2(saved_errors, STDERR_FILENO);
    if (under_wine)
        wine_costs(wine);
    return 0;
}
