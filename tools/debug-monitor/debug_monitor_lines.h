/*
 * strumlight-debug-monitor's lines: the strings of each process joined into
 * whole lines and written as "<process id> <text>", the text made safe for
 * the terminal. Any process of the session can write to the debug output,
 * so what waits for its line end is bounded: a process's unfinished text
 * goes out once it reaches debug_pending_most_bytes, and with unfinished
 * text from more than debug_pending_most_processes processes, that of the
 * one heard from longest ago goes out.
 */
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <string_view>

enum { debug_pending_most_bytes = 16384, debug_pending_most_processes = 64 };

struct debug_pending_text {
    std::string text;
    uint64_t last_heard; // debug_lines::strings when it last sent
};

struct debug_lines {
    std::map<uint32_t, debug_pending_text> pending; // only processes with text held
    uint64_t strings = 0;
};

// Takes one string of `process_id`'s and appends each line it completes, or
// pushes out, to `out`, every one ending in "\n".
void debug_lines_add(debug_lines *lines, uint32_t process_id, std::string_view text,
                     std::string *out);
