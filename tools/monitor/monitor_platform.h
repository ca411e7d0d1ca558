/*
 * What strumlight-monitor needs of its platform, one file per platform
 * (monitor_platform_posix.cpp, monitor_platform_win32.cpp): the session's
 * debugger output; the socket calls are monitor_socket.h's, the network's
 * answers monitor_network.h's.
 */
#pragma once

#include "tools/monitor/monitor_socket.h"

#include <cstdint>
#include <string>
#include <vector>

// Has every DLL loaded by name from now on come from the system's own
// folder, never from beside the exe (which may be a Downloads folder):
// called first thing.
void monitor_keep_dlls_in_system32(void);

typedef void (*monitor_text_handler)(uint32_t process_id, const std::string &text);

// Hands every string that a process of this session sends to the debugger
// output to `on_text`, on a thread of its own, in the order they come;
// false and a reason when the output cannot be read.
bool monitor_watch_debug_output(monitor_text_handler on_text, std::string *error);

// Whether the monitor was started from a double-click (Windows made its
// console for it alone) rather than from a command line.
bool monitor_started_by_double_click(void);

// A path given on the command line, as the wide text the file calls take.
std::wstring monitor_wide_path(const std::string &path);

// The working folder's full path, as UTF-8 text.
std::string monitor_working_folder(void);

// Opens `url` in the default browser.
void monitor_open_in_browser(const std::string &url);

// Whether a process of that id runs now.
bool monitor_process_alive(uint32_t process_id);

