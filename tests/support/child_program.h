/*
 * Programs that a test runs in processes of their own (strumlight-host,
 * strumlight-phone), with their standard output read line by line. They
 * inherit the test's working directory and environment, so they share its
 * sandbox and its session. Nothing here times out by itself: the programs
 * are run with a duration of their own, and ctest ends a test that hangs.
 */
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <string>
#include <sys/types.h>
#include <vector>

struct child_program {
    pid_t pid = -1;
    FILE *output = nullptr;
    std::string seen; // every line read so far
};

// Starts `path` with `args`; its standard error goes with its output when
// `with_errors` is set, else nowhere. False and a reason on failure.
bool child_start(child_program *child, const std::string &path,
                 const std::vector<std::string> &args, bool with_errors,
                 std::string *error);

// Reads lines until one holds `text`, and returns it; empty when the
// program's output ends first.
std::string child_line_with(child_program *child, const std::string &text);

// Reads the rest of the output and waits for the program to end: its exit
// status, or -1 when it did not exit by itself.
int child_wait(child_program *child);

// Ends the program if it still runs and waits for it; closes the output.
void child_stop(child_program *child);

/*
 * Starts strumlight-host (`host_path`) with the controller module
 * (`module_path`) for `duration_s` seconds, its Android server on a free
 * loopback TCP port written into the working folder's segatools.ini, and
 * reads its output until the server listens. The port, or 0 and a reason.
 */
uint16_t child_start_controller_host(child_program *host,
                                     const std::string &host_path,
                                     const std::string &module_path,
                                     const std::string &duration_s,
                                     std::string *error);
