// strumlight-monitor's text: its reading of the servers' log lines (the
// phones that came and left with their warnings, the mode and port, the
// words beside the errors players meet) and its terminal line of the block.
#include "tools/monitor/monitor_log.h"
#include "tools/monitor/monitor_terminal.h"

#include <gtest/gtest.h>

namespace {

std::string server_line(const std::string &message)
{
    return "strumlight_server: [2026-01-02 03:04:05] " + message + "\n";
}

monitor_log log_of(const std::vector<std::string> &messages)
{
    monitor_log log;
    for (const std::string &message : messages)
        monitor_log_add(&log, 7, server_line(message), "now");
    return log;
}

// One line per phone: "transport address announced present|left(why) warnings".
std::vector<std::string> phones_of(const monitor_log &log)
{
    std::vector<std::string> phones;
    for (const monitor_phone &phone : log.phones) {
        phones.push_back(phone.transport + " " + phone.address + " " + phone.announced + " " +
                         (phone.left.empty() ? "present" : "left(" + phone.left_why + ")") +
                         " " + std::to_string(phone.warnings));
    }
    return phones;
}

TEST(monitor_log, phones_come_and_leave_as_the_servers_log_them)
{
    static const struct {
        const char *name;
        std::vector<std::string> messages;
        std::vector<std::string> phones;
    } cases[] = {
        {"TCP accept then CON",
         {"[Android: INFO] Mode: TCP", "[Android: INFO] Device 10.0.0.5:40000 connected.",
          "[Android: INFO] Device 10.0.0.5:52469 connected."},
         {"TCP 10.0.0.5:40000 10.0.0.5:52469 present 0"}},
        {"TCP clean disconnect",
         {"[Android: INFO] Mode: TCP", "[Android: INFO] Device 10.0.0.5:40000 connected.",
          "[Android: INFO] Device disconnected (clean disconnect)."},
         {"TCP 10.0.0.5:40000  left(clean disconnect) 0"}},
        {"TCP read failure goes on the phone that came last",
         {"[Android: INFO] Mode: TCP", "[Android: INFO] Device 10.0.0.5:40000 connected.",
          "[Android: INFO] Device 10.0.0.5:52469 connected.",
          "[Android: INFO] Device 10.0.0.6:40001 connected.",
          "[Android: INFO] Device disconnected (could not read data, errno 0, os error 10054)"},
         {"TCP 10.0.0.5:40000 10.0.0.5:52469 present 0",
          "TCP 10.0.0.6:40001  left(could not read data, errno 0, os error 10054) 0"}},
        {"TCP send failure",
         {"[Android: INFO] Mode: TCP", "[Android: INFO] Device 10.0.0.5:40000 connected.",
          "[Android: INFO] Device disconnected!"},
         {"TCP 10.0.0.5:40000  left(could not send) 0"}},
        {"UDP CON, again, and DIS",
         {"[Android: INFO] Mode: UDP", "[Android: INFO] Device 10.0.0.5:52469 connected.",
          "[Android: INFO] Device 10.0.0.5:52469 connected.",
          "[Android: INFO] Device 10.0.0.5:52469 disconnected."},
         {"UDP 10.0.0.5:52469  left(disconnected) 0"}},
        {"warnings count on the phone that came last",
         {"[Android: INFO] Mode: UDP", "[Android: INFO] Device 10.0.0.5:52469 connected.",
          "[WARN] Packet #5 came too late",
          "[WARN] Packets between #5 and #11 total 5 packet(s) are missing, probably too "
          "late or dropped"},
         {"UDP 10.0.0.5:52469  present 2"}},
        {"a warning without a phone",
         {"[Android: INFO] Mode: UDP", "[WARN] Packet #0 duplicated"}, {}},
        {"iOS device",
         {"[iOS: INFO] iDevice added, udid: 00008030-ABC", "[iOS: INFO] Connected to device",
          "[iOS: INFO] Device disconnected."},
         {"iOS 00008030-ABC  left(disconnected) 0"}},
        {"iOS device unplugged",
         {"[iOS: INFO] iDevice added, udid: 00008030-ABC", "[iOS: INFO] Connected to device",
          "[iOS: INFO] iDevice removed, udid: 00008030-ABC"},
         {"iOS 00008030-ABC  left(unplugged) 0"}},
        {"a restarted controller has no phones",
         {"[Android: INFO] Mode: TCP", "[Android: INFO] Device 10.0.0.5:40000 connected.",
          "[Android: INFO] Mode: TCP"},
         {"TCP 10.0.0.5:40000  left(the controller started again) 0"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(phones_of(log_of(c.messages)), c.phones) << c.name;
}

TEST(monitor_log, mode_and_port_come_from_the_listener)
{
    monitor_log log = log_of({"[Android: INFO] Mode: UDP",
                              "[Android: INFO] Waiting for device on port 52470..."});
    EXPECT_EQ(log.mode, "UDP");
    EXPECT_EQ(log.port, 52470);
}

// Any process can write these lines: a port no socket can have is ignored.
TEST(monitor_log, a_port_out_of_range_is_ignored)
{
    for (const char *port : {"99999999999", "65536", "0"}) {
        monitor_log log = log_of({"[Android: INFO] Waiting for device on port 52470...",
                                  std::string("[Android: INFO] Waiting for device on port ") +
                                      port + "..."});
        EXPECT_EQ(log.port, 52470) << port;
    }
}

TEST(monitor_log, phones_that_left_give_way_to_newer_ones)
{
    monitor_log log = log_of({"[Android: INFO] Mode: UDP",
                              "[Android: INFO] Device 10.0.0.1:1 connected."});
    for (int i = 0; i < 3 * monitor_phones_keep; ++i) {
        std::string address = "10.0.1." + std::to_string(i % 250) + ":" + std::to_string(i);
        monitor_log_add(&log, 7, server_line("[Android: INFO] Device " + address + " connected."),
                        "now");
        monitor_log_add(&log, 7,
                        server_line("[Android: INFO] Device " + address + " disconnected."), "now");
    }
    ASSERT_EQ(log.phones.size(), (size_t)monitor_phones_keep);
    EXPECT_EQ(log.phones.front().address, "10.0.0.1:1") << "a phone still there is kept";
    EXPECT_EQ(log.phones.back().address, "10.0.1." + std::to_string((3 * monitor_phones_keep - 1) % 250) +
                                             ":" + std::to_string(3 * monitor_phones_keep - 1));
}

TEST(monitor_log, lines_keep_their_own_time_and_the_last_hundred_stay)
{
    monitor_log log;
    monitor_log_add(&log, 3, "AimeIO DLL: Generated random AiMe ID\r\n", "the monitor's time");
    monitor_log_add(&log, 4, server_line("[Android: INFO] Mode: TCP"), "the monitor's time");
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(log.lines[0].time, "the monitor's time");
    EXPECT_EQ(log.lines[0].text, "AimeIO DLL: Generated random AiMe ID");
    EXPECT_EQ(log.lines[0].process_id, 3u);
    EXPECT_EQ(log.lines[1].time, "2026-01-02 03:04:05");
    for (int i = 0; i < 150; ++i)
        monitor_log_add(&log, 4, "line " + std::to_string(i), "t");
    ASSERT_EQ(log.lines.size(), (size_t)monitor_log_keep);
    EXPECT_EQ(log.lines.back().text, "line 149");
    EXPECT_EQ(log.lines.front().text, "line 50");
    EXPECT_EQ(log.version, 152u);
}

TEST(monitor_log, common_errors_are_explained)
{
    static const struct {
        const char *line;
        const char *words; // part of the explanation; empty: none
    } cases[] = {
        {"[Android:ERROR] Cannot bind to port 52468: error 10048", "already in use"},
        {"[Android: INFO] Device disconnected (could not read data, errno 0, os error 10054)",
         "dropped the connection"},
        {"AimeIO DLL: DEVICE\\aime.txt: fopen failed: 2", "does not exist"},
        {"AimeIO DLL: DEVICE\\aime.txt: fscanf[3] failed: -1", "20"},
        {"AimeIO DLL: DEVICE\\aime.txt: unreadable, kept as DEVICE\\aime.txt.bak", ".bak"},
        {"AimeIO DLL: Generated random AiMe ID", "random ID"},
        {"[WARN] Packet #5 came too late", "out of order"},
        {"[Android: INFO] Mode: TCP", ""},
    };
    for (const auto &c : cases) {
        std::string explanation = monitor_explain(c.line);
        if (*c.words == '\0')
            EXPECT_EQ(explanation, "") << c.line;
        else
            EXPECT_NE(explanation.find(c.words), std::string::npos) << c.line << ": " << explanation;
    }
}

TEST(monitor_terminal, the_line_shows_the_block_as_the_player_stands)
{
    shared_buffer empty{};
    EXPECT_EQ(monitor_state_line(empty),
              "slider |                |                | air 000000");

    shared_buffer block{};
    block.slider_pressure[0] = 200;  // top of the rightmost key
    block.slider_pressure[1] = 100;  // bottom of the rightmost key
    block.slider_pressure[30] = 10;  // top of the leftmost key
    block.slider_pressure[31] = 255; // bottom of the leftmost key
    block.air_beams[0] = block.air_beams[5] = 1;
    block.service_button = block.card_scan_request = 1;
    block.remote_card_present = 1;
    block.remote_card_type = 1;
    for (int i = 0; i < 10; ++i)
        block.remote_card_id[i] = (uint8_t)(0x11 * i);
    // A FeliCa IDm is the first 8 of the 10 bytes.
    EXPECT_EQ(monitor_state_line(block), "slider |.              #|#              o| air 100001 "
                                         "service scan card FeliCa 0011223344556677");
    block.remote_card_type = 0;
    block.test_button = block.coin_request = 1;
    EXPECT_EQ(monitor_state_line(block), "slider |.              #|#              o| air 100001 "
                                         "test service coin scan card AiMe 00112233445566778899");
}

} // namespace
