/*
 * What strumlight-monitor makes of the controller's status block
 * (common/status_layout.h), looked at every 100 ms: whether the game runs
 * (its heartbeat advances and its process lives), which session it is, and
 * per device its state and the link figures a player can act on. Plain
 * records in, plain records out; the caller reads the block and locks.
 *
 * Link quality is judged by what a touch needs: the phone's input comes as
 * packets, and a tap shorter than a gap between two of them falls into the
 * gap and is lost; one shorter than a gap plus a frame may come late. A
 * quick tap on a touch screen lasts about 40 ms; a game frame is 16.7 ms.
 */
#pragma once

#include "common/status_layout.h"

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

enum {
    // A heartbeat unchanged this long means the controller has stopped
    // (it beats every 50 ms; twenty beats leave room for a busy PC).
    monitor_heartbeat_patience_ms = 1000,
    monitor_plot_ms = 10000,    // the gap plot's span
    monitor_counts_ms = 60000,  // late, duplicated and missing: the last minute
};

// Gaps (p99) up to this are "steady": a tap of 20 ms is always seen, and
// within about a frame of its time.
constexpr double monitor_gap_steady_ms = 20;
// Past this, quick taps (about 40 ms) fall into gaps and are lost.
constexpr double monitor_gap_lossy_ms = 40;

struct monitor_link_sample {
    int64_t at_ms;
    uint32_t late, duplicated, missing;
    double gap_median_ms, gap_p99_ms;
};

struct monitor_device {
    status_device_fields fields;
    std::deque<monitor_link_sample> samples; // oldest first, the last minute
};

struct monitor_status {
    bool block_seen = false; // a status block was ever read
    bool running = false;
    uint32_t session = 0;    // counts the sessions seen; 0 before any
    status_header_fields header{};
    uint32_t last_heartbeat = 0;
    int64_t heartbeat_seen_ms = 0; // when it last advanced
    std::map<uint32_t, monitor_device> devices; // by record id, this session's
    uint64_t version = 0; // counts every change the page shows
};

// Takes one look: `header` is null when no block could be read (not made,
// or not there); `alive` whether the header's process still runs.
void monitor_status_look(monitor_status *status, const status_header_fields *header,
                         const std::vector<status_device_fields> &records, bool alive,
                         int64_t now_ms);

struct monitor_link {
    double gap_median_ms, gap_p99_ms, gap_max_ms;
    unsigned late, duplicated, missing; // within the last minute, or since it came
    std::string verdict; // "steady", "uneven", "gaps", or "silent"/"gone"/"waiting"
    std::string words;   // the verdict in a sentence, with what to try
};

// The link as a player reads it, from a device's latest look.
monitor_link monitor_link_of(const monitor_device &device);

// The sentence for a device that left ("the phone said goodbye").
std::string monitor_gone_words(uint8_t reason);
