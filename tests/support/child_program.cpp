/*
 * posix_spawn with the child's standard output on a pipe.
 */
#include "tests/support/child_program.h"

#include "tests/support/test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

bool child_start(child_program *child, const std::string &path,
                 const std::vector<std::string> &args, bool with_errors,
                 std::string *error)
{
    int fds[2];
    if (pipe(fds) != 0) {
        *error = strerror(errno);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    if (with_errors)
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null",
                                         O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);

    std::vector<std::string> words = args;
    words.insert(words.begin(), path);
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    int err = posix_spawn(&child->pid, path.c_str(), &actions, nullptr,
                          argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (err != 0) {
        close(fds[0]);
        child->pid = -1;
        *error = strerror(err);
        return false;
    }
    child->output = fdopen(fds[0], "r");
    return true;
}

std::string child_line_with(child_program *child, const std::string &text)
{
    char line[1024];
    while (child->output != nullptr &&
           fgets(line, sizeof(line), child->output) != nullptr) {
        child->seen += line;
        if (strstr(line, text.c_str()) != nullptr)
            return line;
    }
    return "";
}

int child_wait(child_program *child)
{
    // Read the rest first: a program blocked on a full pipe never ends.
    char chunk[4096];
    size_t got;
    while (child->output != nullptr &&
           (got = fread(chunk, 1, sizeof(chunk), child->output)) > 0)
        child->seen.append(chunk, got);
    int status = 0;
    pid_t pid = child->pid;
    child->pid = -1;
    if (pid <= 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

void child_stop(child_program *child)
{
    if (child->pid > 0) {
        kill(child->pid, SIGTERM);
        waitpid(child->pid, nullptr, 0);
        child->pid = -1;
    }
    if (child->output != nullptr) {
        fclose(child->output);
        child->output = nullptr;
    }
}

uint16_t child_start_controller_host(child_program *host,
                                     const std::string &host_path,
                                     const std::string &module_path,
                                     const std::string &duration_s,
                                     std::string *error)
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
    if (!child_start(host, host_path,
                     {"--chuniio", module_path, "--duration", duration_s}, true,
                     error))
        return 0;
    std::string listening = "[Android: INFO] Waiting for device on port " +
                            std::to_string(port) + "...";
    if (child_line_with(host, listening).empty()) {
        *error = "the server did not listen:\n" + host->seen;
        return 0;
    }
    return port;
}
