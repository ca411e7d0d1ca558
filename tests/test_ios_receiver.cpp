/*
 * The iOS server's receiver (framing, split packets, timeouts) and LED
 * sender on a connected device, through the real libimobiledevice and the
 * usbmux stand-in daemon; one test lets strumlight-phone's ios mode play
 * the app.
 */
#include "tests/support/ios_fixture.h"

TEST_F(ios_server_test, a_connected_device_drives_the_buffer_and_gets_the_leds)
{
    memset(buffer.slider_leds, 0x11, sizeof(buffer.slider_leds));
    start_server();
    int phone = connect_phone();
    ASSERT_GE(phone, 0);
    // The first LED packet leaves at the first pass, before any input.
    EXPECT_TRUE(receive_led_colour(phone, 0x11, 500));

    ASSERT_TRUE(send_all(phone, ios_inp(1, 0x40, 1, 0)));
    EXPECT_TRUE(wait_for_condition([] { return slider_is(0x40); }, 1000));
    EXPECT_TRUE(air_is(1));
    EXPECT_EQ(buffer.test_button, 1);
    EXPECT_EQ(buffer.service_button, 0);

    // With air input off, the beams keep what the last INP wrote.
    ASSERT_TRUE(send_all(phone, air_packet(0)));
    EXPECT_TRUE(wait_for_debug_text("[iOS: INFO] Air input disabled\n", 1000));
    ASSERT_TRUE(send_all(phone, ios_inp(0, 0x50, 0, 1)));
    EXPECT_TRUE(wait_for_condition([] { return slider_is(0x50); }, 1000));
    EXPECT_TRUE(air_is(1));
    EXPECT_EQ(buffer.service_button, 1);

    ASSERT_TRUE(send_all(phone, air_packet(1)));
    EXPECT_TRUE(wait_for_debug_text("[iOS: INFO] Air input enabled\n", 1000));
    ASSERT_TRUE(send_all(phone, ios_inp(0, 0x60, 0, 0)));
    EXPECT_TRUE(wait_for_condition([] { return slider_is(0x60); }, 1000));
    EXPECT_TRUE(air_is(0));

    ASSERT_TRUE(send_all(phone, fnc(1)));
    EXPECT_TRUE(wait_for_condition([] { return buffer.coin_request == 1; }, 1000));
    ASSERT_TRUE(send_all(phone, fnc(2)));
    EXPECT_TRUE(wait_for_condition([] { return buffer.card_scan_request == 1; }, 1000));

    memset(buffer.slider_leds, 0x22, sizeof(buffer.slider_leds));
    EXPECT_TRUE(receive_led_colour(phone, 0x22, 1000));
    EXPECT_EQ(count_debug_text("[iOS:ERROR]"), 0) << debug_text();
}

TEST_F(ios_server_test, an_idle_header_read_waits_but_a_missing_body_ends)
{
    start_server();
    int phone = connect_phone();
    ASSERT_GE(phone, 0);
    // Forty idle header reads and more.
    usleep(300 * 1000);
    EXPECT_EQ(count_debug_text("[iOS:ERROR]"), 0) << debug_text();

    ASSERT_TRUE(send_all(phone, {43, 'I', 'N', 'P'}));
    EXPECT_TRUE(wait_for_debug_text("[iOS:ERROR] Could not read data from device: -7\n", 2000))
        << debug_text();
    EXPECT_TRUE(wait_for_debug_text("[iOS: INFO] Device disconnected.\n", 2000));
    EXPECT_TRUE(wait_closed(phone, 2000));
}

// Once part of a header or body is in, the rest must follow within the 5 ms
// read timeout: the bytes taken are gone, so waiting on would read the rest
// of the packet as a new one. Each row sends part of a packet and nothing
// more; its connection ends with the timeout.
TEST_F(ios_server_test, a_rest_that_does_not_follow_ends_the_connection)
{
    const bytes inp = ios_inp(0, 0x20, 0, 0);
    // More than the buffer holds, so its body is drained in pieces: the
    // first whole, the second cut short.
    bytes too_long = {255, 'F', 'N', 'C'};
    too_long.resize(too_long.size() + 100, 1);
    const struct {
        const char *name;
        bytes part;
    } cases[] = {
        {"inside the header", bytes(inp.begin(), inp.begin() + 2)},
        {"inside the body", bytes(inp.begin(), inp.begin() + 20)},
        {"inside a body too long for the buffer", too_long},
    };
    start_server();
    int disconnects = 0;
    for (const auto &row : cases) {
        SCOPED_TRACE(row.name);
        int phone = connect_phone();
        ASSERT_GE(phone, 0);
        ASSERT_TRUE(send_all(phone, row.part));
        ++disconnects;
        EXPECT_TRUE(wait_for_condition([&] {
            return count_debug_text("[iOS:ERROR] Could not read data from device: -7\n") >=
                       disconnects &&
                   count_debug_text("[iOS: INFO] Device disconnected.\n") >= disconnects;
        }, 2000)) << debug_text();
        EXPECT_TRUE(wait_closed(phone, 2000));
    }
}

// A length byte outside 3..95 must neither write past the 96-byte buffer nor
// lose the stream: each row is followed by a card scan request, which must
// still arrive. Rows whose packet is dropped must not ask for a coin.
TEST_F(ios_server_test, odd_length_bytes_keep_the_stream_in_step)
{
    static const struct {
        const char *name;
        uint8_t length;
        bool coin;
    } cases[] = {
        {"length 0: the header is taken as the packet", 0, false},
        {"length 2: the header is taken as the packet", 2, false},
        {"length 3: a bare tag", 3, false},
        {"length 95: the largest packet fits", 95, true},
        {"length 96: read and dropped", 96, false},
        {"length 255: read and dropped", 255, false},
    };
    start_server();
    int phone = connect_phone();
    ASSERT_GE(phone, 0);
    for (const auto &row : cases) {
        SCOPED_TRACE(row.name);
        buffer.coin_request = 0;
        buffer.card_scan_request = 0;
        // An FNC asking for a coin, padded out to the row's length; a header
        // below 4 bytes still fills the 4-byte header read.
        bytes packet = {row.length, 'F', 'N', 'C'};
        if (row.length > 3)
            packet.push_back(1);
        while (packet.size() < (size_t)row.length + 1)
            packet.push_back(1); // a dropped packet applied anyway would ask for a coin
        ASSERT_TRUE(send_all(phone, packet));
        ASSERT_TRUE(send_all(phone, fnc(2)));
        EXPECT_TRUE(wait_for_condition([] { return buffer.card_scan_request == 1; }, 1000));
        EXPECT_EQ(buffer.coin_request, row.coin ? 1 : 0);
    }
    EXPECT_EQ(count_debug_text("[iOS:ERROR]"), 0) << debug_text();
}

// The library may hand over part of a header or body; the receiver completes
// it when the rest follows within the 5 ms read timeout.
TEST_F(ios_server_test, split_packets_are_completed)
{
    static const struct {
        const char *name;
        size_t split_at;
    } cases[] = {
        {"inside the header", 2},
        {"between header and body", 4},
        {"inside the body", 20},
    };
    start_server();
    int phone = connect_phone();
    ASSERT_GE(phone, 0);
    uint8_t value = 0x10;
    for (const auto &row : cases) {
        SCOPED_TRACE(row.name);
        bytes packet = ios_inp(0, ++value, 0, 0);
        ASSERT_TRUE(send_all(phone, bytes(packet.begin(), packet.begin() + row.split_at)));
        usleep(1000);
        ASSERT_TRUE(send_all(phone, bytes(packet.begin() + row.split_at, packet.end())));
        EXPECT_TRUE(wait_for_condition([&] { return slider_is(value); }, 1000));
    }
    EXPECT_EQ(count_debug_text("[iOS:ERROR]"), 0) << debug_text();
}

// An LED packet goes out whole or the connection ends: a send that fails
// may have left part of a packet on the wire, which would put the app's
// stream out of step for good. Rows: the daemon stops taking the library's
// bytes at once (its sends fail at once), or stalls inside a packet with
// the connection held open (its sends back up until the library gives up).
// Either way the failure is logged once and the connection ends, and what
// the phone held is released.
struct led_failure_case {
    const char *name;
    const char *command;
};

void PrintTo(const led_failure_case &c, std::ostream *out)
{
    *out << c.name;
}

class ios_led_failure : public ios_server_test,
                        public ::testing::WithParamInterface<led_failure_case> {};

TEST_P(ios_led_failure, ends_the_connection)
{
    start_server();
    int phone = connect_phone();
    ASSERT_GE(phone, 0);
    EXPECT_TRUE(receive_led_colour(phone, 0, 500));
    ASSERT_TRUE(send_all(phone, ios_inp(1, 0x77, 1, 1)));
    ASSERT_TRUE(wait_for_condition([] { return slider_is(0x77); }, 1000));

    ASSERT_TRUE(daemon.command(GetParam().command));
    // New colours at every pass, so that every pass sends.
    uint8_t colour = 0;
    EXPECT_TRUE(wait_for_condition([&] {
        memset(buffer.slider_leds, ++colour, sizeof(buffer.slider_leds));
        return count_debug_text("[iOS: INFO] Device disconnected.\n") == 1;
    }, 20000)) << debug_text();
    EXPECT_EQ(count_debug_text("[iOS:ERROR] Cannot send LED packet: error -4\n"), 1)
        << debug_text();
    EXPECT_EQ(count_debug_text("Could not read data"), 0) << debug_text();
    EXPECT_TRUE(daemon.wait_report("relay-end 1", 1, 3000)) << daemon.reports();
    EXPECT_TRUE(wait_closed(phone, 3000));
    EXPECT_TRUE(input_is_clear(buffer));
}

INSTANTIATE_TEST_SUITE_P(
    relay, ios_led_failure,
    ::testing::Values(led_failure_case{"deafened", "deafen 1"},
                      led_failure_case{"stalled_inside_a_packet", "stall 1 150"}),
    [](const ::testing::TestParamInfo<led_failure_case> &info) { return info.param.name; });

// strumlight-phone's ios mode as the app: it listens, sends the handshake,
// AIR off, a coin and its INP stream, and reports the LED packets.
TEST_F(ios_server_test, the_phone_simulator_plays_the_app)
{
    memset(buffer.slider_leds, 0x33, sizeof(buffer.slider_leds));
    app_close(&app);
    std::string port = std::to_string(free_loopback_port(SOCK_STREAM));
    std::string command = std::string(STRUMLIGHT_PHONE_PATH) + " ios --listen " + port +
                          " --air-input off --coin 1 --slider 66 --air 1 --rate 200 --duration 1";
    FILE *phone = popen(command.c_str(), "r");
    ASSERT_NE(phone, nullptr);
    char line[512];
    ASSERT_NE(fgets(line, sizeof(line), phone), nullptr);
    EXPECT_EQ(std::string(line), "listening on 127.0.0.1:" + port + "\n");

    start_server();
    add_device((uint16_t)std::stoi(port));
    EXPECT_TRUE(wait_for_debug_text("[iOS: INFO] Connected to device\n", 3000)) << debug_text();
    EXPECT_TRUE(wait_for_debug_text("[iOS: INFO] Air input disabled\n", 1000));
    EXPECT_TRUE(wait_for_condition([] { return slider_is(66); }, 1000));
    EXPECT_TRUE(air_is(0));
    EXPECT_EQ(buffer.coin_request, 1);

    std::string output;
    while (fgets(line, sizeof(line), phone) != nullptr)
        output += line;
    EXPECT_EQ(pclose(phone), 0);
    EXPECT_NE(output.find("LED #1 changed: 333333 333333 333333"), std::string::npos) << output;
    EXPECT_NE(output.find("received "), std::string::npos) << output;
    EXPECT_TRUE(wait_for_debug_text("[iOS: INFO] Device disconnected.\n", 2000));
}
