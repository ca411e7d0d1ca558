/*
 * Programs started with their standard output (and, for programs taking
 * commands, their standard input) on a pipe. Every pipe end is
 * close-on-exec, so a program started later does not hold another one's
 * pipes open.
 */
#include "tests/support/child_program.h"

#include "tests/support/plain_support.h"
#include "tools/shared/spawn_posix.h"

#include <algorithm>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// Starts programs, reads their output line by line and collects their exit status. Text flows from
// the pipe through read_more into pending, and take_pending_line moves each whole line on to seen,
// which the failure messages print. A search consumes the lines it passes over, so waits must be
// made in the order in which the program prints. The child_program holds the pid, the pipe end and
// the input stream until child_wait or child_stop gives them up; -1 or nullptr marks one that is
// gone.
static bool spawn_child(child_program *child, const std::string &path,
                        const std::vector<std::string> &args, bool with_errors,
                        bool with_input, std::string *error)
{
    int out[2], in[2] = {-1, -1};
    if (pipe2(out, O_CLOEXEC) != 0) {
        *error = strerror(errno);
        return false;
    }
    if (with_input && pipe2(in, O_CLOEXEC) != 0) {
        *error = strerror(errno);
        close(out[0]);
        close(out[1]);
        return false;
    }
    spawn_options options;
    options.output = out[1];
    options.errors = with_errors ? out[1] : spawn_null_stream;
    options.input = with_input ? in[0] : -1;
    options.working_dir = child->working_dir;
    int err = spawn_program(path, args, options, &child->pid);
    // The parent's copy of the write end has to go: while it is open, read never reports the end
    // of the output and child_wait would block for ever.
    close(out[1]);
    if (with_input)
        close(in[0]);
    if (err != 0) {
        close(out[0]);
        if (with_input)
            close(in[1]);
        child->pid = -1;
        *error = strerror(err);
        return false;
    }
    child->output = out[0];
    // The stream takes over the descriptor, so fclose on it also closes the pipe end. It is
    // buffered, which is why child_command flushes after each line.
    if (with_input)
        child->input = fdopen(in[1], "w");
    return true;
}

bool child_start(child_program *child, const std::string &path,
                 const std::vector<std::string> &args, bool with_errors,
                 std::string *error)
{
    return spawn_child(child, path, args, with_errors, false, error);
}

// Ignoring SIGPIPE holds for the whole test process from here on. A write to a dead program then
// fails with an error, which child_command turns into an empty answer.
bool child_start_commands(child_program *child, const std::string &path,
                          const std::vector<std::string> &args, bool with_errors,
                          std::string *error)
{
    // A command sent to a program that has died must fail the test, not
    // end the test process.
    signal(SIGPIPE, SIG_IGN);
    return spawn_child(child, path, args, with_errors, true, error);
}

// Moves the next whole line of the pending text into *line, "\r\n" as "\n".
static bool take_pending_line(child_program *child, std::string *line)
{
    size_t end = child->pending.find('\n');
    if (end == std::string::npos)
        return false;
    *line = child->pending.substr(0, end + 1);
    child->pending.erase(0, end + 1);
    // "ok\r\n" has four characters, so index 2 is the '\r' and "ok\n" remains. A bare "\n" is too
    // short to be looked at.
    if (line->size() >= 2 && (*line)[line->size() - 2] == '\r')
        line->erase(line->size() - 2, 1);
    child->seen += *line;
    return true;
}

// Reads what the program has written, waiting up to `wait_ms` (negative:
// for ever); false at the end of its output or when nothing came in time.
static bool read_more(child_program *child, int wait_ms)
{
    if (child->output < 0)
        return false;
    pollfd ready = {child->output, POLLIN, 0};
    int polled = poll(&ready, 1, wait_ms);
    // An interrupted call counts as progress: nothing was added, but the caller loops and works
    // out its remaining time anew.
    if (polled < 0 && errno == EINTR)
        return true;
    if (polled <= 0)
        return false;
    char chunk[4096];
    ssize_t got = read(child->output, chunk, sizeof(chunk));
    if (got < 0 && errno == EINTR)
        return true;
    if (got <= 0) {
        close(child->output);
        child->output = -1;
        // A last line without its line end is still a line.
        if (!child->pending.empty() && child->pending.back() != '\n')
            child->pending += '\n';
        // With "abc" pending at the end, this returns true once so that "abc\n" can be taken; the
        // next call finds output at -1 and returns false.
        return !child->pending.empty();
    }
    child->pending.append(chunk, (size_t)got);
    return true;
}

// The next line, within `timeout_ms` (negative: for ever); false without one.
static bool read_line(child_program *child, int timeout_ms, std::string *line)
{
    double deadline = monotonic_ms() + timeout_ms;
    while (!take_pending_line(child, line)) {
        int wait_ms = -1;
        // Past the deadline the wait is 0, not negative, so poll still picks up what is already in
        // the pipe without blocking.
        if (timeout_ms >= 0)
            wait_ms = deadline > monotonic_ms() ? (int)(deadline - monotonic_ms()) : 0;
        if (!read_more(child, wait_ms))
            return take_pending_line(child, line);
    }
    return true;
}

std::string child_line_within(child_program *child, const std::string &text,
                              int timeout_ms)
{
    double deadline = monotonic_ms() + timeout_ms;
    std::string line;
    for (;;) {
        // The time left shrinks with each line, so a stream of other lines cannot extend the wait.
        // A negative value must not reach read_line, which would take it as no limit.
        int left = timeout_ms < 0 ? -1 : (int)(deadline - monotonic_ms());
        if (timeout_ms >= 0 && left < 0)
            return "";
        if (!read_line(child, left, &line))
            return "";
        if (line.find(text) != std::string::npos)
            return line;
    }
}

std::string child_line_with(child_program *child, const std::string &text)
{
    return child_line_within(child, text, -1);
}

static bool starts_with_word(const std::string &line, const std::string &word)
{
    // The word must end where the line's first word ends: "port" matches "port 5" and "port\n",
    // but not "ports 5".
    return line.compare(0, word.size(), word) == 0 &&
           (line.size() == word.size() || line[word.size()] == ' ' ||
            line[word.size()] == '\n');
}

std::string child_command(child_program *child, const std::string &line,
                          int timeout_ms)
{
    if (child->input == nullptr || fprintf(child->input, "%s\n", line.c_str()) < 0 ||
        fflush(child->input) != 0)
        return "";
    std::string word = line.substr(0, line.find(' '));
    double deadline = monotonic_ms() + timeout_ms;
    std::string answer;
    // Lines that start with neither the command's word nor "error" are skipped, though they stay
    // in seen. The clamp to 0 keeps a passed deadline from meaning "for ever".
    while (read_line(child, (int)std::max(0.0, deadline - monotonic_ms()), &answer)) {
        if (starts_with_word(answer, word) || starts_with_word(answer, "error")) {
            answer.erase(answer.find_last_not_of('\n') + 1);
            return answer;
        }
    }
    return "";
}

int child_wait(child_program *child)
{
    // Read the rest first: a program blocked on a full pipe never ends.
    while (read_more(child, -1)) {
    }
    // The rest goes to seen as the lines read before it do, "\r\n" as "\n".
    for (std::string line; take_pending_line(child, &line);) {
    }
    child->seen += child->pending;
    child->pending.clear();
    // The input closes only after the output has ended, so a program that runs until its input
    // ends must be told to quit before this call.
    if (child->input != nullptr) {
        fclose(child->input);
        child->input = nullptr;
    }
    int status = 0;
    pid_t pid = child->pid;
    child->pid = -1;
    // An exit code of 3 comes back as 3; a program ended by a signal, never started or already
    // waited for gives -1.
    if (pid <= 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

void child_stop(child_program *child)
{
    // The test matters: kill with pid -1 would signal every process this user may signal, and 0
    // the test's own process group.
    if (child->pid > 0) {
        kill(child->pid, SIGTERM);
        waitpid(child->pid, nullptr, 0);
        child->pid = -1;
    }
    if (child->output >= 0) {
        close(child->output);
        child->output = -1;
    }
    if (child->input != nullptr) {
        fclose(child->input);
        child->input = nullptr;
    }
}

// Returns the port the host listens on, or 0 with a reason in *error. The ini goes into the
// current folder before the host starts.
uint16_t child_start_controller_host(child_program *host,
                                     const std::string &host_path,
                                     const std::string &module_path,
                                     const std::string &duration_s,
                                     std::string *error,
                                     const std::vector<std::string> &more_args)
{
    uint16_t port = free_loopback_port(SOCK_STREAM);
    if (port == 0) {
        *error = "no free port";
        return 0;
    }
    FILE *ini = fopen("segatools.ini", "w");
    if (ini == nullptr) {
        *error = strerror(errno);
        return 0;
    }
    fprintf(ini, "[strumlight]\ntcp=1\nport=%u\n", (unsigned)port);
    fclose(ini);
    std::vector<std::string> args = {"--chuniio", module_path, "--duration", duration_s};
    args.insert(args.end(), more_args.begin(), more_args.end());
    if (!child_start(host, host_path, args, true, error))
        return 0;
    std::string listening = "[Android: INFO] Waiting for device on port " +
                            std::to_string(port) + "...";
    // No time limit applies: the wait ends with the line or with the host's output. After a
    // failure here, host still holds the process until child_wait or child_stop.
    if (child_line_with(host, listening).empty()) {
        *error = "the server did not listen:\n" + host->seen;
        return 0;
    }
    return port;
}

// Builds the arguments for prefix.script, not a command of its own: {"a.exe", "--version"} becomes
// run, folder, wine, a.exe, --version.
std::vector<std::string> wine_args(const wine_prefix &prefix,
                                   std::vector<std::string> program_and_args)
{
    program_and_args.insert(program_and_args.begin(), {"run", prefix.folder, prefix.wine});
    return program_and_args;
}

bool wine_prefix_start(const wine_prefix &prefix, std::string *error)
{
    child_program start;
    if (!child_start(&start, prefix.script, {"start", prefix.folder}, true, error))
        return false;
    if (child_wait(&start) != 0) {
        *error = "the prefix was not made: " + start.seen;
        return false;
    }
    return true;
}

void wine_prefix_stop(const wine_prefix &prefix)
{
    child_program stop;
    std::string error;
    if (child_start(&stop, prefix.script, {"stop", prefix.folder}, true, &error))
        child_wait(&stop);
}

// "/tmp/a.dll" becomes "Z:\tmp\a.dll", as Wine maps Z: to the root folder by default. The path
// must be absolute, since "a.dll" would give the drive-relative "Z:a.dll".
std::string windows_path(std::string path)
{
    for (char &c : path) {
        if (c == '/')
            c = '\\';
    }
    return "Z:" + path;
}
