/*
 * strumlight-host's view of its modules' log: every line that they write to
 * their debugger output is printed once, on standard output beside the
 * host's own lines, in the order it comes, with the time column of the
 * host's lines in place of the controller's own stamp. The errors and
 * warnings among them come back in a summary at the end, errors first.
 */
#pragma once

#include <string>

// Starts watching; false (with a note on stderr) when the output cannot be
// watched, and the host runs on without the lines.
bool host_log_start(void);

// The lines of a process that this host started are shown as well.
void host_log_also_from(unsigned long process_id);

// Prints the summary, once what the modules wrote so far has been shown.
void host_log_summary(void);

/*
 * The platform's part (host_log_posix.cpp, host_log_win32.cpp): hands every
 * line the modules write to their debugger output to `on_line`, on a thread
 * of its own, one call at a time; also_from and drain as above.
 */
bool debug_output_watch(void (*on_line)(const std::string &line));
void debug_output_also_from(unsigned long process_id);
void debug_output_drain(void);
