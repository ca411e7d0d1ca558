/*
 * A session is told by its controller's process id and start time together:
 * a new game may get an old process id, never the same start as well. A
 * device's late, duplicated and missing counts count from its arrival; the
 * figures of the last minute are the difference to its oldest look within
 * that minute.
 */
#include "tools/monitor/monitor_status.h"

#include <cmath>
#include <cstdio>
#include <cstring>

// Turns successive looks at the controller's block into a running state, a session number and, for
// each device, a short history of counters. monitor_status_look decides first whether the header
// continues the known session, then refreshes the heartbeat and the devices. monitor_link_of works
// later from one stored device: it takes the newest record and the oldest kept sample, and puts a
// verdict and a sentence on them. Nothing here locks or reads a clock; time comes in as now_ms,
// which must not run backwards between looks.
static bool same_session(const status_header_fields &a, const status_header_fields &b)
{
    return a.process_id == b.process_id && a.started_unix_ms == b.started_unix_ms;
}

// Drops the old devices so that their samples cannot serve as a baseline for the new session's
// counters. Setting heartbeat_seen_ms to now gives a new session the full patience before its
// heartbeat can count as stopped.
static void begin_session(monitor_status *status, const status_header_fields &header,
                          int64_t now_ms)
{
    status->session++;
    status->devices.clear();
    status->last_heartbeat = header.heartbeat;
    status->heartbeat_seen_ms = now_ms;
}

// Builds a fresh map from this look's records, so a device whose id is no longer listed disappears
// with its samples. An id of 0 marks a record to skip.
static void look_at_devices(monitor_status *status,
                            const std::vector<status_device_fields> &records, int64_t now_ms)
{
    std::map<uint32_t, monitor_device> kept;
    for (const status_device_fields &record : records) {
        if (record.id == 0)
            continue;
        monitor_device &device = kept[record.id];
        auto earlier = status->devices.find(record.id);
        if (earlier != status->devices.end())
            device.samples = std::move(earlier->second.samples);
        device.fields = record;
        device.samples.push_back({now_ms, record.late_packets, record.duplicated_packets,
                                  record.missing_packets, record.gap_median_us / 1000.0,
                                  record.gap_p99_us / 1000.0});
        // The sample just pushed has age 0, so the deque never runs empty here. At now_ms 70000 a
        // sample from 10000 stays (exactly 60000 old) and one from 9900 goes.
        while (now_ms - device.samples.front().at_ms > monitor_counts_ms)
            device.samples.pop_front();
    }
    // A reused record's old device left long ago: it goes with its id.
    status->devices = std::move(kept);
}

// A null header only clears `running`, and raises the version if that was a change. Session,
// header and devices stay, so the same controller seen again carries on its session.
void monitor_status_look(monitor_status *status, const status_header_fields *header,
                         const std::vector<status_device_fields> &records, bool alive,
                         int64_t now_ms)
{
    if (header == nullptr) {
        if (status->running)
            status->version++;
        status->running = false;
        return;
    }
    // This compares with the header of the previous look, so status->header may be overwritten
    // only afterwards.
    if (!status->block_seen || !same_session(*header, status->header))
        begin_session(status, *header, now_ms);
    else if (header->heartbeat != status->last_heartbeat) {
        status->last_heartbeat = header->heartbeat;
        status->heartbeat_seen_ms = now_ms;
    }
    status->block_seen = true;
    status->header = *header;
    // With the last new heartbeat seen at 5000, a look at 5900 still counts as running and one at
    // 6000 does not. A dead process ends it at once, whatever the heartbeat.
    status->running = alive && now_ms - status->heartbeat_seen_ms < monitor_heartbeat_patience_ms;
    look_at_devices(status, records, now_ms);
    status->version++;
}

std::string monitor_gone_words(uint8_t reason)
{
    switch (reason) {
    case status_gone_clean: return "the phone said goodbye";
    case status_gone_closed: return "the phone, or the cable, closed the connection";
    case status_gone_read_failed: return "the connection broke (reset, or the device unplugged)";
    case status_gone_send_failed: return "an LED packet could not be sent to it";
    case status_gone_unheard: return "it sent no valid packet within 3 seconds of connecting";
    case status_gone_gave_way: return "it was silent and gave its place to a new phone";
    case status_gone_refused: return "refused: every place held a playing phone";
    case status_gone_replaced: return "a new \"CON\" came (UDP), the phone's or another's";
    default: return "it left";
    }
}

static const char try_this[] =
    "Try: move closer to the router, use 5 GHz Wi-Fi, or connect the phone by USB tethering.";

// std::round takes halves away from zero, where "%.0f" alone would usually round them to even:
// 22.5 gives "23 ms", not "22 ms".
static std::string ms_text(double ms)
{
    char text[32];
    snprintf(text, sizeof(text), "%.0f ms", std::round(ms));
    return text;
}

// Reads the gap figures from `link`, so they must be filled in before the call. The order matters:
// a p99 of 45 ms is "gaps" whatever the maximum, while a p99 of 18 ms with one pause of 55 ms is
// "uneven". Limits are inclusive: a p99 of 20 with a maximum of 40 is still "steady".
static void judge_streaming(const monitor_device &device, monitor_link *link)
{
    if (device.fields.gap_count < 2) {
        link->verdict = "measuring";
        link->words = "input is coming; the gaps are measured once a few packets came";
    } else if (link->gap_p99_ms > monitor_gap_lossy_ms) {
        link->verdict = "gaps";
        link->words = "gaps of " + ms_text(link->gap_p99_ms) +
                      " (1 in 100): taps shorter than that are lost. " + try_this;
    } else if (link->gap_max_ms > monitor_gap_lossy_ms) {
        link->verdict = "uneven";
        link->words = "pauses of up to " + ms_text(link->gap_max_ms) +
                      ": now and then a quick tap is lost or late. " + try_this;
    } else if (link->gap_p99_ms > monitor_gap_steady_ms) {
        link->verdict = "uneven";
        link->words = "gaps of " + ms_text(link->gap_p99_ms) +
                      " (1 in 100): quick taps may come late. " + try_this;
    } else {
        link->verdict = "steady";
        link->words = "steady: gaps of " + ms_text(link->gap_p99_ms) +
                      " at most (1 in 100), every tap reaches the game";
    }
}

monitor_link monitor_link_of(const monitor_device &device)
{
    const status_device_fields &fields = device.fields;
    monitor_link link{};
    link.gap_median_ms = fields.gap_median_us / 1000.0;
    link.gap_p99_ms = fields.gap_p99_us / 1000.0;
    link.gap_max_ms = fields.gap_max_us / 1000.0;
    // With a single sample, the oldest is also the newest and all three counts are 0. With 7 late
    // packets in the oldest sample and 12 now, `late` is 5.
    if (!device.samples.empty()) {
        const monitor_link_sample &oldest = device.samples.front();
        link.late = fields.late_packets - oldest.late;
        link.duplicated = fields.duplicated_packets - oldest.duplicated;
        link.missing = fields.missing_packets - oldest.missing;
    }
    switch (fields.state) {
    case status_state_gone:
        link.verdict = "gone";
        link.words = monitor_gone_words(fields.gone_reason);
        break;
    case status_state_connected:
        link.verdict = "waiting";
        link.words = "connected, no input yet: open the play screen in the app";
        break;
    case status_state_silent:
        link.verdict = "silent";
        link.words = "no input for " + ms_text(fields.silent_ms) +
                     ": is the app open and in front? The phone may have gone to sleep.";
        break;
    default: judge_streaming(device, &link); break;
    }
    return link;
}
