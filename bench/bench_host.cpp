/*
 * The host runs as a child process (tools/shared/spawn_posix), with the
 * session named in its environment; its mapping object is removed after it
 * ended, since the module never unlinks it.
 */
#include "bench/bench_host.h"

#include "common/shm_layout.h"
#include "common/status_layout.h"
#include "compat/test_hooks.h"
#include "tests/support/plain_support.h"
#include "tools/shared/spawn_posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

host_process start_host(const std::string &folder, bool tcp,
                        const std::string &settings)
{
    // Counts the hosts this process has started, so that together with the pid each gets a session
    // name of its own. The count and the environment change below are unguarded, so start hosts
    // from one thread at a time.
    static int hosts;
    host_process host;
    host.folder = folder;
    host.port = free_loopback_port(tcp ? SOCK_STREAM : SOCK_DGRAM);
    host.log = folder + "/host.log";
    host.session = "bench-host-" + std::to_string(getpid()) + "-" + std::to_string(++hosts);
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/segatools.ini")
        << "[strumlight]\ntcp=" << (tcp ? 1 : 0) << "\nport=" << host.port << "\n"
        << settings;
    int log = open(host.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    spawn_options options;
    // The module's log lines come among the host's own, on its output.
    options.output = log;
    options.errors = log;
    options.working_dir = folder;
    // The child takes this process's environment, with the host's session.
    std::string own_session = getenv("STRUMLIGHT_SESSION"); // set by main
    setenv("STRUMLIGHT_SESSION", host.session.c_str(), 1);
    // A log that could not be opened skips the spawn, and its errno takes the same error exit as a
    // failed spawn.
    int err = log < 0 ? errno
                      : spawn_program(STRUMLIGHT_HOST_PATH, {"--chuniio", STRUMLIGHT_CHUNIIO_PATH},
                                      options, &host.pid);
    // Put back before the error check, so later code in this process sees its own session again.
    setenv("STRUMLIGHT_SESSION", own_session.c_str(), 1);
    if (log >= 0)
        close(log);
    if (err != 0) {
        fprintf(stderr, "cannot start %s: %s\n",
                STRUMLIGHT_HOST_PATH, strerror(err));
        exit(1);
    }
    return host;
}

void stop_host(host_process *host)
{
    kill(host->pid, SIGTERM);
    // Waits until the host has ended, so that it no longer uses the mappings when their names are
    // removed; the pid must be a child of this process.
    waitpid(host->pid, NULL, 0);
    char name[256];
    setenv("STRUMLIGHT_SESSION", host->session.c_str(), 1);
    for (const char *mapping : {SHARED_BUFFER_NAME, STATUS_BLOCK_NAME}) {
        compat_mapping_object_name(mapping, name, sizeof(name));
        shm_unlink(name);
    }
}

// Adds up the first schedstat field, nanoseconds on a CPU, over the threads listed at the time of
// the call: 2500000 there adds 2.5 ms. A process that is gone gives 0.
double process_cpu_ms(pid_t pid)
{
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    double total = 0;
    DIR *dir = opendir(tasks.c_str());
    if (dir == NULL)
        return 0;
    for (dirent *entry; (entry = readdir(dir)) != NULL;) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream in(tasks + "/" + entry->d_name + "/schedstat");
        // Stays 0 when the thread ended between the listing and this read.
        double ns = 0;
        in >> ns;
        total += ns / 1e6;
    }
    closedir(dir);
    return total;
}

long resident_kib(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        // For "VmRSS:    5120 kB", substr(6) drops the label, and stol skips the blanks and stops
        // at the unit, giving 5120.
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return 0;
}

namespace {

// glibc reserves a thread's arena as 64 MiB on that boundary.
const unsigned long arena_alignment = 64ul << 20;

struct mapping {
    unsigned long start = 0, end = 0;
    std::string permissions, name;
    long rss_kib = 0;
};

std::vector<mapping> mappings_of(pid_t pid)
{
    std::vector<mapping> all;
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    for (std::string line; std::getline(in, line);) {
        mapping next;
        char permissions[8], name[512] = "";
        if (sscanf(line.c_str(), "%lx-%lx %7s %*s %*s %*s %511[^\n]", &next.start, &next.end,
                   permissions, name) >= 3) {
            next.permissions = permissions;
            next.name = name;
            all.push_back(next);
        } else if (!all.empty() && line.rfind("Rss:", 0) == 0) {
            all.back().rss_kib = std::stol(line.substr(4));
        }
    }
    return all;
}

} // namespace

resident_parts resident_by_part(pid_t pid)
{
    std::vector<mapping> all = mappings_of(pid);
    resident_parts parts;
    auto guard = [&](size_t i) {
        return i < all.size() && all[i].permissions == "---p" && all[i].name.empty();
    };
    for (size_t i = 0; i < all.size(); ++i) {
        const mapping &m = all[i];
        bool anonymous = m.name.empty();
        if (m.name == "[heap]") {
            parts.heap += m.rss_kib;
        } else if (m.name.rfind("/dev/shm/", 0) == 0 || m.permissions[3] == 's') {
            parts.shared += m.rss_kib;
        } else if (!anonymous && m.name[0] == '/') {
            parts.files += m.rss_kib;
        } else if (anonymous && m.start % arena_alignment == 0 && guard(i + 1) &&
                   all[i + 1].start == m.end) {
            parts.arenas += m.rss_kib;
        } else if (anonymous && i > 0 && guard(i - 1) && all[i - 1].end == m.start) {
            parts.thread_stacks += m.rss_kib;
            ++parts.stacks;
        } else {
            parts.other += m.rss_kib;
        }
    }
    return parts;
}

// A file that cannot be opened reads as empty text and counts 0.
int count_in_file(const std::string &path, const std::string &needle)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    std::string all = text.str();
    int count = 0;
    // Moves on by one character, not by the needle's length, so overlapping matches count: "aa" is
    // found twice in "aaa".
    for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1))
        ++count;
    return count;
}
