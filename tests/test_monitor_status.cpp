// strumlight-monitor's reading of the controller's status block, look by
// look: when the game runs and when it has stopped, a new session, and the
// link figures and verdict a player reads for each device.
#include "tools/monitor/monitor_status.h"

#include <gtest/gtest.h>

namespace {

status_header_fields header_of(uint32_t process_id, uint64_t started, uint32_t heartbeat)
{
    status_header_fields header{};
    header.process_id = process_id;
    header.started_unix_ms = started;
    header.heartbeat = heartbeat;
    return header;
}

status_device_fields streaming_device(uint32_t id, double median_ms, double p99_ms,
                                      double max_ms)
{
    status_device_fields device{};
    device.id = id;
    device.transport = status_transport_tcp;
    device.state = status_state_streaming;
    device.gap_count = 500;
    device.gap_median_us = (uint32_t)(median_ms * 1000);
    device.gap_p99_us = (uint32_t)(p99_ms * 1000);
    device.gap_max_us = (uint32_t)(max_ms * 1000);
    return device;
}

TEST(monitor_status, the_game_runs_while_its_heartbeat_advances_and_its_process_lives)
{
    monitor_status status;
    monitor_status_look(&status, nullptr, {}, false, 0);
    EXPECT_FALSE(status.block_seen);
    EXPECT_FALSE(status.running);

    status_header_fields header = header_of(100, 5000, 1);
    monitor_status_look(&status, &header, {}, true, 0);
    EXPECT_TRUE(status.running);
    EXPECT_EQ(status.session, 1u);
    // Beats keep it running; a heartbeat that stands still ends it.
    for (int64_t now = 50; now <= 2000; now += 50) {
        header.heartbeat++;
        monitor_status_look(&status, &header, {}, true, now);
        ASSERT_TRUE(status.running) << now;
    }
    monitor_status_look(&status, &header, {}, true, 2000 + monitor_heartbeat_patience_ms - 1);
    EXPECT_TRUE(status.running);
    monitor_status_look(&status, &header, {}, true, 2000 + monitor_heartbeat_patience_ms);
    EXPECT_FALSE(status.running) << "the heartbeat stopped";

    // A process that ended is seen at once, beats or not.
    header.heartbeat++;
    monitor_status_look(&status, &header, {}, true, 4000);
    EXPECT_TRUE(status.running);
    monitor_status_look(&status, &header, {}, false, 4050);
    EXPECT_FALSE(status.running) << "the process ended";
    monitor_status_look(&status, nullptr, {}, false, 4100);
    EXPECT_FALSE(status.running) << "the block went";
    EXPECT_EQ(status.session, 1u);
}

// An old block found (natively it stays after its game) is not live; the
// next game in it is a new session whose devices start afresh, even with
// the old game's process id.
TEST(monitor_status, a_new_session_starts_afresh)
{
    monitor_status status;
    status_header_fields old_game = header_of(100, 5000, 77);
    monitor_status_look(&status, &old_game, {streaming_device(1, 10, 12, 15)}, false, 0);
    EXPECT_FALSE(status.running);
    ASSERT_EQ(status.devices.size(), 1u);

    status_header_fields new_game = header_of(100, 9000, 1);
    monitor_status_look(&status, &new_game, {streaming_device(2, 10, 12, 15)}, true, 100);
    EXPECT_TRUE(status.running);
    EXPECT_EQ(status.session, 2u);
    ASSERT_EQ(status.devices.size(), 1u);
    EXPECT_EQ(status.devices.begin()->first, 2u) << "only the new session's device";
    EXPECT_EQ(status.devices.begin()->second.samples.size(), 1u);
}

TEST(monitor_status, the_verdict_follows_what_a_touch_needs)
{
    static const struct {
        const char *name;
        status_device_fields device;
        const char *verdict;
        const char *words; // part of the sentence
    } cases[] = {
        {"steady 100 packets/s", streaming_device(1, 10, 14, 19), "steady", "every tap"},
        {"p99 past a frame", streaming_device(1, 10, 30, 35), "uneven", "gaps of 30 ms"},
        {"one long pause", streaming_device(1, 10, 14, 80), "uneven", "pauses of up to 80 ms"},
        {"gaps quick taps fall into", streaming_device(1, 12, 45, 90), "gaps",
         "gaps of 45 ms (1 in 100): taps shorter than that are lost"},
    };
    for (const auto &c : cases) {
        monitor_device device;
        device.fields = c.device;
        monitor_link link = monitor_link_of(device);
        EXPECT_EQ(link.verdict, c.verdict) << c.name;
        EXPECT_NE(link.words.find(c.words), std::string::npos) << c.name << ": " << link.words;
        if (link.verdict != "steady") {
            EXPECT_NE(link.words.find("5 GHz Wi-Fi"), std::string::npos) << c.name;
        }
    }
    monitor_device silent;
    silent.fields = streaming_device(1, 10, 14, 19);
    silent.fields.state = status_state_silent;
    silent.fields.silent_ms = 4200;
    EXPECT_EQ(monitor_link_of(silent).verdict, "silent");
    EXPECT_NE(monitor_link_of(silent).words.find("4200 ms"), std::string::npos);
    monitor_device gone;
    gone.fields.state = status_state_gone;
    gone.fields.gone_reason = status_gone_clean;
    EXPECT_EQ(monitor_link_of(gone).words, "the phone said goodbye");
}

// The counters count from the device's arrival; the page shows the last
// minute of them.
TEST(monitor_status, late_duplicated_and_missing_count_over_the_last_minute)
{
    monitor_status status;
    status_header_fields header = header_of(100, 5000, 0);
    status_device_fields device = streaming_device(1, 10, 12, 15);
    for (int64_t now = 0; now <= 90000; now += 100) {
        header.heartbeat++;
        // 1 late packet a second, 2 missing, a duplicate every 10 s.
        device.late_packets = (uint32_t)(now / 1000);
        device.missing_packets = (uint32_t)(2 * (now / 1000));
        device.duplicated_packets = (uint32_t)(now / 10000);
        monitor_status_look(&status, &header, {device}, true, now);
    }
    monitor_link link = monitor_link_of(status.devices.at(1));
    EXPECT_EQ(link.late, 60u);
    EXPECT_EQ(link.missing, 120u);
    EXPECT_EQ(link.duplicated, 6u);
    EXPECT_LE(status.devices.at(1).samples.size(), 601u) << "a minute of looks is kept";
}

} // namespace
