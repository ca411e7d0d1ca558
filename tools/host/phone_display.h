/*
 * strumlight-host's view of the phones: it reads the controller module's
 * log lines (its debugger output) and prints, with the time, each phone
 * that connects or leaves and what its packets report beyond the controls
 * (cards, lost or late packets, errors). The controls themselves are the
 * host's own change lines. The module's lines still reach stderr as before.
 */
#pragma once

#include <string>

// Starts watching; false (with a note on stderr) when the output cannot be
// watched, and the host runs on without the view.
bool phone_display_start(void);

/*
 * The platform's part (phone_display_posix.cpp, phone_display_win32.cpp):
 * hands every line the module writes to its debugger output to `on_line`,
 * on a thread of its own.
 */
bool debug_output_watch(void (*on_line)(const std::string &line));
