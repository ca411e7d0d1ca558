/*
 * What strumlight-monitor learns from the modules' log lines: the last
 * lines, each with the player's guide's explanation of its message, and the
 * phones that came and left, with the server's mode and port. Plain text in, plain records
 * out; no platform calls and no locking.
 *
 * Any process may write the debugger output, so a line is read in two
 * steps: monitor_log_parse looks at one line alone (capped first, plain
 * prefix and find calls, so no input makes it recurse or take long) and can
 * run outside the caller's lock; monitor_log_apply then changes the records.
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
    std::string level;       // "error", "warning" or "info"
};

struct monitor_phone {
    uint32_t process_id = 0; // of the controller it connected to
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
    uint32_t server_process_id = 0;     // of the controller that set mode and port
    std::string last_udid;              // of the last iDevice added
    uint64_t version = 0;               // counts every change
};

enum {
    monitor_log_keep = 100,
    monitor_phones_keep = 100,
    monitor_line_keep = 1024, // longer lines are cut to this many bytes
};

// What one line says about phones and the server.
enum monitor_log_event {
    log_event_none,
    log_event_mode,            // value: "TCP" or "UDP"
    log_event_port,            // value: the port's digits
    log_event_connected,       // value: the Android phone's address
    log_event_udp_left,        // value: the address
    log_event_tcp_left,        // value: the reason, empty when the line gives none
    log_event_ios_added,       // value: the udid
    log_event_ios_connected,
    log_event_ios_disconnected,
    log_event_ios_removed,     // value: the udid
    log_event_warning,         // value: the warning without "[WARN] "
};

struct monitor_parsed_line {
    std::string text; // capped, without the line end
    std::string time; // the server's stamp; empty when the line has none
    monitor_log_event event = log_event_none;
    std::string value;
    std::string explanation;
    std::string level; // "error", "warning" or "info"
};

// Reads one line (its line end may be there or not) on its own. Card IDs in
// its text are masked (tools/monitor/monitor_cards.h) unless `show_card_ids`.
monitor_parsed_line monitor_log_parse(const std::string &line, bool show_card_ids = false);

// Adds a parsed line sent by `process_id`; `now` stamps lines that carry no
// time of their own.
void monitor_log_apply(monitor_log *log, uint32_t process_id, const monitor_parsed_line &line,
                       const std::string &now);

// Both steps at once.
void monitor_log_add(monitor_log *log, uint32_t process_id, const std::string &line,
                     const std::string &now);

// How much a line asks for attention: "error" (an ERROR tag, or a call that
// failed), "warning" (a WARN tag) or "info".
std::string monitor_level(const std::string &text);

// The plain-words explanation of a line, the player's guide's own
// (tools/monitor/monitor_guide.h), or empty.
std::string monitor_explain(const std::string &text);
