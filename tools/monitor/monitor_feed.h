/*
 * The facts the page shows, gathered from three sources: the shared block
 * (read afresh for every frame), the controller's status block (looked at
 * every 100 ms) and the modules' debugger output (gathered as it comes). Thread-safe: the output's reader adds text while the page's
 * connections build frames.
 */
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

// Takes a string a process sent to its debugger output; its whole lines go
// to the log, an unfinished rest waits for that process's next string
// (tools/monitor/monitor_lines.h bounds what waits).
void monitor_feed_text(uint32_t process_id, const std::string &text);

// The mode ("TCP" or "UDP") and port that segatools.ini sets, shown until
// the controller's server says its own.
void monitor_feed_plan(const std::string &mode, int port);

// Whether card IDs are shown whole (--show-card-ids); masked otherwise.
void monitor_feed_show_card_ids(bool whole);

// Counts every change of the log, the phones or the mode and port.
uint64_t monitor_feed_version(void);

// The block's 150 bytes as they are now, copied at once; empty before a
// module made the block.
std::string monitor_feed_snapshot(void);

// The block's part of a frame, from a snapshot: {"block": false} before a
// module made the block, else every field of the block.
nlohmann::json monitor_feed_block(const std::string &snapshot);

// Starts looking at the controller's status block, on a thread of its own:
// the game's sessions and devices, and a new session's shared block.
void monitor_feed_follow_game(void);

// The game as the status block shows it: {"seen", "running", the session's
// process, mode, port and version, and "devices" (each with its state,
// card, link figures, verdict and gap plot), none while the game is not
// running}; `version` receives the version it shows.
nlohmann::json monitor_feed_status(uint64_t *version);

// The rest: log lines, phones, mode and port, and the addresses a phone can
// be pointed at; `version` receives the version it shows.
nlohmann::json monitor_feed_info(uint64_t *version);
