/*
 * posix_spawn written once, for strumlight-host's second process and for the
 * programs that the tests and benchmarks start (tests/support). The child
 * gets this process's environment; argv[0] is the program as given.
 * Natively only.
 */
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

enum { spawn_null_stream = -2 }; // a stream sent to /dev/null

struct spawn_options {
    int input = -1;  // becomes the child's standard input; -1: this process's
    int output = -1; // its standard output
    int errors = -1; // its standard error, or spawn_null_stream
    std::string working_dir; // empty: this process's
    bool search_path = false; // look `program` up on PATH
};

// Starts `program` with `args`: 0 with *pid set, or the errno value.
int spawn_program(const std::string &program, const std::vector<std::string> &args,
                  const spawn_options &options, pid_t *pid);
