/*
 * The module's debugger output on POSIX is its writes to stderr (the Win32
 * stand-in writes each line with one write(2)). stderr becomes a pipe; a
 * thread passes every byte on to the real stderr and hands over the lines.
 */
#include "tools/host/phone_display.h"

#include <thread>
#include <unistd.h>

static void pass_on(int pipe_out, int real_stderr,
                    void (*on_line)(const std::string &line))
{
    std::string pending;
    char bytes[4096];
    for (ssize_t got; (got = read(pipe_out, bytes, sizeof(bytes))) > 0;) {
        ssize_t written = write(real_stderr, bytes, (size_t)got);
        (void)written; // stderr that cannot take it loses the text, as before
        pending.append(bytes, (size_t)got);
        for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
            on_line(pending.substr(0, end + 1));
            pending.erase(0, end + 1);
        }
    }
}

bool debug_output_watch(void (*on_line)(const std::string &line))
{
    int ends[2];
    if (pipe(ends) != 0)
        return false;
    int real_stderr = dup(STDERR_FILENO);
    if (real_stderr < 0 || dup2(ends[1], STDERR_FILENO) < 0) {
        close(ends[0]);
        close(ends[1]);
        return false;
    }
    close(ends[1]);
    std::thread(pass_on, ends[0], real_stderr, on_line).detach();
    return true;
}
