/*
 * What strumlight-monitor needs of its platform, one file per platform
 * (monitor_platform_posix.cpp, monitor_platform_win32.cpp): the session's
 * debugger output, and the PC's own network addresses.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

typedef void (*monitor_text_handler)(uint32_t process_id, const std::string &text);

// Hands every string that a process of this session sends to the debugger
// output to `on_text`, on a thread of its own, in the order they come;
// false and a reason when the output cannot be read.
bool monitor_watch_debug_output(monitor_text_handler on_text, std::string *error);

// The PC's IPv4 addresses that a phone can reach, loopback left out.
std::vector<std::string> monitor_network_addresses(void);
