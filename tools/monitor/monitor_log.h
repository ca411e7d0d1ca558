/*
 * What strumlight-monitor learns from the modules' log lines: the last
 * lines, each with a plain-words explanation where players meet it most
 * (ports in use, connections reset, card files), and the phones that came
 * and left, with the server's mode and port. Plain text in, plain records
 * out; no platform calls and no locking (the caller holds the lock).
 */
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

struct monitor_log_line {
    std::string time; // the server's own stamp, or the monitor's clock
    uint32_t process_id;
    std::string text; // without the line end
    std::string explanation; // empty when the line needs none
};

struct monitor_phone {
    std::string transport; // "TCP", "UDP" or "iOS"
    std::string address;   // as the PC sees it (iOS: the device's udid)
    std::string announced; // the address and port the phone's "CON" named
    std::string came;
    std::string left;      // empty while it is there
    std::string left_why;
    unsigned warnings = 0;
    std::string last_warning;
};

struct monitor_log {
    std::deque<monitor_log_line> lines; // oldest first
    std::vector<monitor_phone> phones;  // in the order they came
    std::string mode;                   // "TCP", "UDP" or empty before the server starts
    int port = 0;
    std::string last_udid;              // of the last iDevice added
    uint64_t version = 0;               // counts every change
};

enum { monitor_log_keep = 100, monitor_phones_keep = 100 };

// Takes one whole line (its line end may be there or not) sent by a process.
// `now` stamps lines that carry no time of their own.
void monitor_log_add(monitor_log *log, uint32_t process_id, const std::string &line,
                     const std::string &now);

// The plain-words explanation of a line, or empty.
std::string monitor_explain(const std::string &text);
