/*
 * The modules' debugger output on POSIX is their writes to stderr (the Win32
 * stand-in writes each line with one write(2)). Descriptor 2 becomes a pipe,
 * read by a thread of its own; a card reader process started by this host
 * inherits it, so its module's lines come through here too. The host's own
 * messages go on to the real stderr: this process's through a stderr of its
 * own, a child's, which share the pipe, by their "strumlight-host: ".
 */
#include "tools/host/host_log.h"

#include <condition_variable>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <unistd.h>

static int real_stderr = -1;
static std::mutex ended_lock;
static std::condition_variable ended_signal;
static bool ended;

static void hand_over(const std::string &line, void (*on_line)(const std::string &line))
{
    static const std::string own = "strumlight-host: ";
    if (line.compare(0, own.size(), own) != 0) {
        on_line(line);
        return;
    }
    ssize_t written = write(real_stderr, line.data(), line.size());
    (void)written; // a stderr that cannot take it loses the text
}

static void read_lines(int pipe_out, void (*on_line)(const std::string &line))
{
    std::string pending;
    char bytes[4096];
    for (ssize_t got; (got = read(pipe_out, bytes, sizeof(bytes))) > 0;) {
        pending.append(bytes, (size_t)got);
        for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
            hand_over(pending.substr(0, end + 1), on_line);
            pending.erase(0, end + 1);
        }
    }
    if (!pending.empty())
        hand_over(pending, on_line);
    std::lock_guard<std::mutex> hold(ended_lock);
    ended = true;
    ended_signal.notify_all();
}

bool debug_output_watch(void (*on_line)(const std::string &line))
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return false;
    real_stderr = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    FILE *own = real_stderr < 0 ? nullptr : fdopen(real_stderr, "w");
    if (own == nullptr || dup2(ends[1], STDERR_FILENO) < 0) {
        close(ends[0]);
        close(ends[1]);
        return false;
    }
    close(ends[1]);
    fflush(stderr);
    setvbuf(own, nullptr, _IONBF, 0);
    stderr = own; // glibc's stderr is a variable; this process's messages skip the pipe
    std::thread(read_lines, ends[0], on_line).detach();
    return true;
}

void debug_output_also_from(unsigned long)
{
    // A child's stderr is the pipe already.
}

void debug_output_drain(void)
{
    // The module's threads write on, from now on to the real stderr; the
    // pipe ends once the children that share it have ended too.
    dup2(real_stderr, STDERR_FILENO);
    std::unique_lock<std::mutex> hold(ended_lock);
    ended_signal.wait(hold, [] { return ended; });
}
