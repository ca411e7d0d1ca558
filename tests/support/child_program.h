/*
 * Programs that a test runs in processes of their own (strumlight-host,
 * strumlight-phone, and the Windows programs under Wine), with their
 * standard output read line by line ("\r\n" read as "\n"). They inherit the
 * test's environment and, unless told otherwise, its working directory, so
 * they share its sandbox and its session. Reads wait as long as they are
 * told; without a time-out the programs run with a duration of their own,
 * and ctest ends a test that hangs.
 */
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <string>
#include <sys/types.h>
#include <vector>

struct child_program {
    std::string working_dir; // set before the start; empty: the test's own
    pid_t pid = -1;
    int output = -1;      // the read end of its standard output
    FILE *input = nullptr; // its standard input, for programs taking commands
    std::string pending;  // read but not yet a whole line
    std::string seen;     // every line read so far
};

// Starts `path` with `args`; its standard error goes with its output when
// `with_errors` is set, else nowhere. False and a reason on failure.
bool child_start(child_program *child, const std::string &path,
                 const std::vector<std::string> &args, bool with_errors,
                 std::string *error);

// Starts `path` as child_start does, with its standard input on a pipe
// (child->input) as well.
bool child_start_commands(child_program *child, const std::string &path,
                          const std::vector<std::string> &args, bool with_errors,
                          std::string *error);

// Reads lines until one holds `text`, and returns it; empty when the
// program's output ends first.
std::string child_line_with(child_program *child, const std::string &text);

// The same, giving up after `timeout_ms` (a negative one waits for ever).
std::string child_line_within(child_program *child, const std::string &text,
                              int timeout_ms);

// Sends one command line and returns its answer without the line end: the
// next line that begins with the command's first word, or with "error".
// Empty when none comes within `timeout_ms`.
std::string child_command(child_program *child, const std::string &line,
                          int timeout_ms);

// Reads the rest of the output and waits for the program to end: its exit
// status, or -1 when it did not exit by itself.
int child_wait(child_program *child);

// Ends the program if it still runs and waits for it; closes the output.
void child_stop(child_program *child);

/*
 * Starts strumlight-host (`host_path`) with the controller module
 * (`module_path`) for `duration_s` seconds, its Android server on a free
 * loopback TCP port written into the working folder's segatools.ini, and
 * `more_args` for the host, and reads its output until the server listens.
 * The port, or 0 and a reason.
 */
uint16_t child_start_controller_host(child_program *host,
                                     const std::string &host_path,
                                     const std::string &module_path,
                                     const std::string &duration_s,
                                     std::string *error,
                                     const std::vector<std::string> &more_args = {});

/*
 * Windows programs in a throwaway Wine prefix, through
 * tests/wine/wine_prefix.sh (`script`), which execs them: a child's pid is
 * the program's own.
 */
struct wine_prefix {
    std::string script, folder, wine = "wine";
};

// The arguments of `script` that run `program_and_args` in the prefix.
std::vector<std::string> wine_args(const wine_prefix &prefix,
                                   std::vector<std::string> program_and_args);

// A fresh prefix with its server kept up; false and a reason on failure.
bool wine_prefix_start(const wine_prefix &prefix, std::string *error);
// Its server stopped and the prefix removed.
void wine_prefix_stop(const wine_prefix &prefix);

// The Windows name of a file of this machine, through Wine's drive Z:.
std::string windows_path(std::string path);
