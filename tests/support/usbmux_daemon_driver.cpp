/*
 * The daemon runs as a child process with its stdin and stdout on pipes; one
 * thread collects its report lines. Everything waits with a timeout, so a
 * stuck daemon fails a test instead of hanging it.
 */
#include "tests/support/usbmux_daemon_driver.h"

#include "tools/shared/spawn_posix.h"

#include <arpa/inet.h>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

usbmux_standin::~usbmux_standin()
{
    // Besides ending the child this joins the reader; destroying a std::thread that is still
    // joinable would terminate the test program.
    stop();
}

bool usbmux_standin::start(const std::string &socket_path)
{
    return start_with({"--socket", socket_path});
}

bool usbmux_standin::start_tcp(uint16_t port)
{
    return start_with({"--tcp", std::to_string(port)});
}

bool usbmux_standin::start_with(const std::vector<std::string> &arguments)
{
    // No lock is needed here, since the reader thread starts only further down.
    lines.clear();
    ended = false;
    // Close-on-exec, so that a program started later holds none of them.
    int in_pipe[2], out_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) != 0)
        return false;
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        close(in_pipe[0]);
        close(in_pipe[1]);
        return false;
    }
    spawn_options options;
    options.input = in_pipe[0];
    options.output = out_pipe[1];
    options.search_path = true;
    std::vector<std::string> command = {STRUMLIGHT_USBMUXD_STANDIN};
    command.insert(command.end(), arguments.begin(), arguments.end());
    int err = spawn_program("python3", command, options, &pid);
    // The child has its own copies of these ends. If the parent kept the write end of out_pipe,
    // the reader would never see end of file and the join in stop() would hang.
    close(in_pipe[0]);
    close(out_pipe[1]);
    to_daemon = in_pipe[1];
    from_daemon = out_pipe[0];
    if (err != 0) {
        pid = -1;
        return false;
    }
    reader = std::thread(&usbmux_standin::read_reports, this);
    // On a time-out the child and the reader are still running; stop() or the destructor ends
    // them.
    return wait_report("ready", 1, 10000);
}

void usbmux_standin::stop()
{
    if (pid < 0)
        return;
    const char quit[] = "quit\n";
    if (write(to_daemon, quit, sizeof(quit) - 1) < 0) {
        // The daemon is gone already; waitpid below reaps it.
    }
    close(to_daemon);
    // Up to 200 waits of 10 ms give the daemon about 2 s to leave by itself. Once this loop has
    // reaped it, the next waitpid returns -1 rather than 0, so the kill is skipped.
    for (int i = 0; i < 200 && waitpid(pid, nullptr, WNOHANG) == 0; ++i)
        usleep(10000);
    if (waitpid(pid, nullptr, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    pid = -1;
    // The join comes before the close because the reader still uses from_daemon until it meets end
    // of file.
    reader.join();
    close(from_daemon);
}

void usbmux_standin::read_reports(void)
{
    // Holds an unfinished line between reads: "rea" followed by "dy\nok" stores "ready" and keeps
    // "ok" for the next chunk.
    std::string partial;
    char chunk[512];
    ssize_t got;
    while ((got = read(from_daemon, chunk, sizeof(chunk))) > 0) {
        partial.append(chunk, (size_t)got);
        size_t end;
        while ((end = partial.find('\n')) != std::string::npos) {
            std::lock_guard<std::mutex> guard(lock);
            lines.push_back(partial.substr(0, end));
            partial.erase(0, end + 1);
            changed.notify_all();
        }
    }
    std::lock_guard<std::mutex> guard(lock);
    // Wakes a command() that is waiting for an answer, so that it fails at once when the daemon's
    // output ends.
    ended = true;
    changed.notify_all();
}

static int count_prefix(const std::vector<std::string> &lines,
                        const std::string &prefix)
{
    int count = 0;
    for (const std::string &line : lines)
        count += line.rfind(prefix, 0) == 0;
    return count;
}

bool usbmux_standin::command(const std::string &line)
{
    std::string word = line.substr(0, line.find(' '));
    // Both counts are taken before the write, so a quick answer still counts as new and an older
    // one is not taken for it. Answers are told apart only by their first word, so commands should
    // be sent one at a time.
    int oks = count_reports("ok " + word);
    int errors = count_reports("error");
    std::string text = line + "\n";
    if (write(to_daemon, text.data(), text.size()) != (ssize_t)text.size())
        return false;
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, std::chrono::seconds(10), [&] {
        // The wait also ends on an error line or the end of output; the last test, still under the
        // lock, lets only a new "ok" succeed.
        return count_prefix(lines, "ok " + word) > oks ||
               count_prefix(lines, "error") > errors || ended;
    }) && count_prefix(lines, "ok " + word) > oks;
}

bool usbmux_standin::wait_report(const std::string &prefix, int count,
                                 int timeout_ms)
{
    std::unique_lock<std::mutex> guard(lock);
    // The count runs from the last start, so reports that came before this call satisfy it at
    // once.
    return changed.wait_for(guard, std::chrono::milliseconds(timeout_ms), [&] {
        return count_prefix(lines, prefix) >= count;
    });
}

int usbmux_standin::count_reports(const std::string &prefix)
{
    std::lock_guard<std::mutex> guard(lock);
    return count_prefix(lines, prefix);
}

std::string usbmux_standin::reports(void)
{
    std::lock_guard<std::mutex> guard(lock);
    std::string text;
    for (const std::string &line : lines)
        text += line + "\n";
    return text;
}

// Port 0 lets the kernel choose; app->port holds the real port either way. A failure at any step
// leaves fd at -1.
bool app_listen(app_listener *app, uint16_t port)
{
    app->fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (app->fd < 0 ||
        bind(app->fd, (sockaddr *)&address, sizeof(address)) != 0 ||
        listen(app->fd, 8) != 0 ||
        getsockname(app->fd, (sockaddr *)&address, &length) != 0) {
        app_close(app);
        return false;
    }
    app->port = ntohs(address.sin_port);
    return true;
}

void app_close(app_listener *app)
{
    if (app->fd >= 0)
        close(app->fd);
    app->fd = -1;
}

static bool wait_readable(int fd, int timeout_ms)
{
    // poll also reports a hang-up or an error as an event, so true means that the next accept or
    // recv has something to tell, not that data is there.
    pollfd entry{fd, POLLIN, 0};
    return poll(&entry, 1, timeout_ms) == 1;
}

int app_accept(app_listener *app, int timeout_ms)
{
    if (!wait_readable(app->fd, timeout_ms))
        return -1;
    int fd = accept(app->fd, nullptr, nullptr);
    int one = 1;
    if (fd >= 0)
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

bool send_all(int fd, const std::vector<uint8_t> &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into a false return; without it SIGPIPE could end the test program.
        ssize_t sent = send(fd, bytes.data() + done, bytes.size() - done,
                            MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        done += (size_t)sent;
    }
    return true;
}

bool receive_exactly(int fd, uint8_t *out, size_t size, int timeout_ms)
{
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(timeout_ms);
    size_t done = 0;
    while (done < size) {
        // The time left is worked out anew for each piece, so a peer that sends byte by byte
        // cannot stretch the time-out.
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                       deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0 || !wait_readable(fd, left))
            return false;
        ssize_t got = recv(fd, out + done, size - done, 0);
        if (got <= 0)
            return false;
        done += (size_t)got;
    }
    return true;
}

bool wait_closed(int fd, int timeout_ms)
{
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(timeout_ms);
    uint8_t sink[256];
    for (;;) {
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                       deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0 || !wait_readable(fd, left))
            return false;
        // Data still arriving is thrown away; only end of stream or a socket error counts as
        // closed. A peer that keeps sending until the deadline gives false.
        if (recv(fd, sink, sizeof(sink), 0) <= 0)
            return true;
    }
}
