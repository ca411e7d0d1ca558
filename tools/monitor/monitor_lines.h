/*
 * The debugger output comes in strings, not lines: a process may send half
 * a line and the rest later. This keeps each process's unfinished rest
 * until its line end comes. Any process may write, so both the rest kept
 * per process and the number of processes are bounded.
 */
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

enum {
    monitor_pending_keep = 4096,     // bytes; more goes out as a line of its own
    monitor_pending_processes = 64,  // beyond, the longest-silent rest goes out
};

struct monitor_whole_line {
    uint32_t process_id;
    std::string text; // without its line end
};

struct monitor_pending {
    struct rest {
        std::string text;
        uint64_t last_added;
    };
    std::map<uint32_t, rest> rests;
    uint64_t clock = 0;
};

// Adds a string `process_id` sent and takes out the lines it completes, in
// order (a rest pushed out to make room comes first).
std::vector<monitor_whole_line> monitor_pending_take(monitor_pending *pending,
                                                     uint32_t process_id,
                                                     const std::string &text);
