/*
 * Descriptors that the child should not keep are the caller's to mark
 * close-on-exec; only the three standard streams are set up here.
 */
#include "tools/shared/spawn_posix.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

// Stream and directory changes are queued as file actions, which the child carries out in order
// before the program starts. A stream of -1 queues nothing and is inherited.
static void add_stream(posix_spawn_file_actions_t *actions, int from, int to)
{
    if (from == spawn_null_stream)
        posix_spawn_file_actions_addopen(actions, to, "/dev/null",
                                         to == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
    else if (from >= 0)
        posix_spawn_file_actions_adddup2(actions, from, to);
}

int spawn_program(const std::string &program, const std::vector<std::string> &args,
                  const spawn_options &options, pid_t *pid)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    add_stream(&actions, options.input, STDIN_FILENO);
    add_stream(&actions, options.output, STDOUT_FILENO);
    // Coming after output, an errors value of 1 follows the redirected output: with output 5, both
    // streams reach descriptor 5.
    add_stream(&actions, options.errors, STDERR_FILENO);
    if (!options.working_dir.empty())
        posix_spawn_file_actions_addchdir_np(&actions, options.working_dir.c_str());

    // The copy gives argv writable strings. The program goes in before any pointer is taken, since
    // inserting later could move them.
    std::vector<std::string> words = args;
    words.insert(words.begin(), program);
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    // These calls return the error number directly instead of setting errno.
    int err = options.search_path
                  ? posix_spawnp(pid, program.c_str(), &actions, nullptr, argv.data(), environ)
                  : posix_spawn(pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return err;
}
