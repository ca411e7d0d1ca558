/*
 * The iOS server through the real libimobiledevice: our usbmux stand-in
 * daemon plays the system service and relays each device's app port to a
 * listener of the test's own on 127.0.0.1, which plays the phone app (one
 * test lets strumlight-phone's ios mode play it). Covers device events, the
 * connector's retries and give-ups, the handshake, the receiver's framing
 * and timeouts, and the LED sender. Three tests wait the library's or the
 * connector's real 5 seconds.
 */
#include "chuniio/src/ios_server.h"
#include "chuniio/src/packet.h"
#include "tests/support/test_support.h"
#include "tools/usbmuxd-standin/usbmuxd_standin.h"

#include <usbmuxd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <unistd.h>

// The module's threads outlive a test; each test runs in a process of its own.
static shared_buffer buffer;

// 40 characters: the library passes a serial of this length on unchanged.
static const char device_udid[] = "0123456789abcdef0123456789abcdef01234567";

typedef std::vector<uint8_t> bytes;

static const bytes handshake = {0x03, 'W', 'E', 'L'};

static bytes ios_inp(uint8_t air, uint8_t slider, uint8_t test, uint8_t service)
{
    bytes packet = {43, 'I', 'N', 'P'};
    packet.insert(packet.end(), 6, air);
    packet.insert(packet.end(), 32, slider);
    packet.push_back(test);
    packet.push_back(service);
    return packet;
}

static bytes air_packet(uint8_t on)
{
    return {4, 'A', 'I', 'R', on};
}

static bytes fnc(uint8_t code)
{
    return {4, 'F', 'N', 'C', code};
}

static bool slider_is(uint8_t value)
{
    for (uint8_t cell : buffer.slider_pressure) {
        if (cell != value)
            return false;
    }
    return true;
}

static bool air_is(uint8_t value)
{
    for (uint8_t beam : buffer.air_beams) {
        if (beam != value)
            return false;
    }
    return true;
}

// Reads LED packets until one carries `colour` in every byte.
static bool receive_led_colour(int fd, uint8_t colour, int timeout_ms)
{
    double deadline = monotonic_ms() + timeout_ms;
    uint8_t packet[packet_led_size];
    while (monotonic_ms() < deadline) {
        if (!receive_exactly(fd, packet, sizeof(packet), timeout_ms))
            return false;
        if (packet[0] != 99 || memcmp(packet + 1, "LED", 3) != 0)
            return false;
        bool all = true;
        for (int i = 4; i < packet_led_size; ++i)
            all = all && packet[i] == colour;
        if (all)
            return true;
    }
    return false;
}

class ios_server_test : public sandbox_test {
protected:
    void SetUp() override
    {
        sandbox_test::SetUp();
        memset(&buffer, 0, sizeof(buffer));
        // With inotify on, a first failed attempt to reach the daemon would
        // make the library wait for /var/run/usbmuxd for ever.
        libusbmuxd_set_use_inotify(0);
        socket_path = dir + "/usbmuxd";
        setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + socket_path).c_str(), 1);
        ASSERT_TRUE(daemon.start(socket_path));
        ASSERT_TRUE(app_listen(&app, 0));
    }

    void TearDown() override
    {
        for (int fd : phones)
            close(fd);
        daemon.stop();
        app_close(&app);
        sandbox_test::TearDown();
    }

    void start_server()
    {
        ASSERT_EQ(ios_server_init(&buffer), S_OK);
        ASSERT_TRUE(daemon.wait_report("listen", 1, 5000));
    }

    void add_device(uint16_t port, const std::string &serial = device_udid)
    {
        ASSERT_TRUE(daemon.command("add 1 " + serial + " " + std::to_string(port)));
    }

    // The app's side of the next relayed connection; -1 if none comes.
    int accept_phone(int timeout_ms = 5000)
    {
        int fd = app_accept(&app, timeout_ms);
        if (fd >= 0)
            phones.push_back(fd);
        return fd;
    }

    // Plugs the device in and completes a good handshake.
    int connect_phone()
    {
        add_device(app.port);
        int fd = accept_phone();
        EXPECT_GE(fd, 0) << "no connection reached the app";
        EXPECT_TRUE(send_all(fd, handshake));
        EXPECT_TRUE(wait_for_debug_text("[iOS: INFO] Connected to device\n", 3000))
            << debug_text();
        return fd;
    }

    // Closes the app's side and waits for the server's end of it.
    void close_phone(int fd, int disconnects)
    {
        phones.erase(std::remove(phones.begin(), phones.end(), fd), phones.end());
        close(fd);
        ASSERT_TRUE(wait_for_condition([&] {
            return count_debug_text("[iOS: INFO] Device disconnected.\n") >= disconnects;
        }, 3000)) << debug_text();
    }

    usbmux_standin daemon;
    app_listener app;
    std::string socket_path;
    std::vector<int> phones;
};

TEST_F(ios_server_test, start_up_waits_without_a_device)
{
    start_server();
    EXPECT_NE(debug_text().find("[iOS: INFO] Waiting for iDevices...\n"),
              std::string::npos);
    EXPECT_EQ(count_debug_text("iDevice added"), 0);
}

TEST_F(ios_server_test, devices_are_reported_once_the_service_starts)
{
    daemon.stop();
    ASSERT_EQ(ios_server_init(&buffer), S_OK);
    EXPECT_TRUE(wait_for_debug_text("[iOS: INFO] Waiting for iDevices...\n", 100));
    ASSERT_TRUE(daemon.start(socket_path));
    add_device(app.port);
    EXPECT_TRUE(wait_for_debug_text(
        std::string("[iOS: INFO] iDevice added, udid: ") + device_udid + "\n", 5000))
        << debug_text();
}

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

TEST_F(ios_server_test, the_app_closing_ends_the_connection_for_good)
{
    start_server();
    int phone = connect_phone();
    ASSERT_GE(phone, 0);
    ASSERT_TRUE(send_all(phone, air_packet(0)));
    ASSERT_TRUE(wait_for_debug_text("[iOS: INFO] Air input disabled\n", 1000));

    close_phone(phone, 1);
    std::string text = debug_text();
    size_t failure = text.find("[iOS:ERROR] Could not read data from device: -2\n");
    ASSERT_NE(failure, std::string::npos) << text;
    EXPECT_NE(text.find("[iOS: INFO] Device disconnected.\n", failure),
              std::string::npos) << text;
    // The device stays plugged in, yet nothing connects again.
    usleep(1000 * 1000);
    EXPECT_EQ(daemon.count_reports("connect 1 "), 1) << daemon.reports();

    // Only a new added event connects again, with air input on.
    ASSERT_TRUE(daemon.command("announce 1"));
    int again = accept_phone();
    ASSERT_GE(again, 0);
    ASSERT_TRUE(send_all(again, handshake));
    ASSERT_TRUE(send_all(again, ios_inp(7, 0x30, 0, 0)));
    EXPECT_TRUE(wait_for_condition([] { return slider_is(0x30); }, 1000));
    EXPECT_TRUE(air_is(7));
}

TEST_F(ios_server_test, a_paired_event_is_only_logged)
{
    start_server();
    add_device(app.port);
    int phone = accept_phone();
    ASSERT_GE(phone, 0);
    ASSERT_TRUE(daemon.command("pair 1"));
    EXPECT_TRUE(wait_for_debug_text(
        std::string("[iOS: INFO] iDevice paired, udid: ") + device_udid + "\n", 2000))
        << debug_text();
    // The pairing neither starts another attempt nor touches this one.
    EXPECT_EQ(app_accept(&app, 300), -1);
    ASSERT_TRUE(send_all(phone, handshake));
    EXPECT_TRUE(wait_for_debug_text("[iOS: INFO] Connected to device\n", 3000));
    EXPECT_EQ(count_debug_text("iDevice added"), 1);
}

TEST_F(ios_server_test, a_removed_device_ends_its_connection)
{
    start_server();
    int phone = connect_phone();
    ASSERT_GE(phone, 0);
    ASSERT_TRUE(daemon.command("remove 1"));
    EXPECT_TRUE(wait_for_debug_text(
        std::string("[iOS: INFO] iDevice removed, udid: ") + device_udid + "\n", 2000));
    EXPECT_TRUE(wait_for_debug_text("[iOS: INFO] Device disconnected.\n", 2000));
    EXPECT_NE(debug_text().find("[iOS:ERROR] Could not read data from device: "),
              std::string::npos) << debug_text();
}

// Each row is sent as separate writes, with a pause between them, on a new
// connection of the same device (a new added event each time).
TEST_F(ios_server_test, the_handshake_is_checked_whole)
{
    static const struct {
        const char *name;
        std::vector<bytes> pieces;
        bool accepted;
    } cases[] = {
        {"in one write", {{0x03, 'W', 'E', 'L'}}, true},
        {"split in two", {{0x03, 'W'}, {'E', 'L'}}, true},
        {"byte by byte", {{0x03}, {'W'}, {'E'}, {'L'}}, true},
        {"wrong letter", {{0x03, 'W', 'E', 'X'}}, false},
        {"lower case", {{0x03, 'w', 'e', 'l'}}, false},
        {"wrong length byte", {{0x04, 'W', 'E', 'L'}}, false},
        {"a packet instead", {{0x04, 'F', 'N', 'C'}, {1}}, false},
    };
    start_server();
    add_device(app.port);
    int connected = 0, refused = 0;
    bool first = true;
    for (const auto &row : cases) {
        SCOPED_TRACE(row.name);
        if (!first) {
            ASSERT_TRUE(daemon.command("announce 1"));
        }
        first = false;
        int phone = accept_phone();
        ASSERT_GE(phone, 0);
        for (const bytes &piece : row.pieces) {
            ASSERT_TRUE(send_all(phone, piece));
            usleep(50 * 1000);
        }
        if (row.accepted) {
            ++connected;
            EXPECT_TRUE(wait_for_condition([&] {
                return count_debug_text("[iOS: INFO] Connected to device\n") == connected;
            }, 3000)) << debug_text();
            close_phone(phone, connected);
        } else {
            ++refused;
            EXPECT_TRUE(wait_for_condition([&] {
                return count_debug_text("[iOS:ERROR] Client sent invalid data\n") == refused;
            }, 3000)) << debug_text();
            EXPECT_TRUE(wait_closed(phone, 2000));
        }
    }
    // A refused handshake is never retried by itself.
    usleep(500 * 1000);
    EXPECT_EQ(daemon.count_reports("connect 1 "), (int)std::size(cases));
    EXPECT_EQ(count_debug_text("[iOS: INFO] Connected to device\n"), connected);
}

TEST_F(ios_server_test, no_handshake_within_five_seconds_gives_up)
{
    start_server();
    add_device(app.port);
    int phone = accept_phone();
    ASSERT_GE(phone, 0);
    EXPECT_TRUE(wait_for_debug_text("[iOS:ERROR] Receiving data failed: -2\n", 8000))
        << debug_text();
    EXPECT_TRUE(wait_closed(phone, 2000));
    EXPECT_EQ(count_debug_text("Connected to device"), 0);
    EXPECT_EQ(daemon.count_reports("connect 1 "), 1);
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
    static const struct {
        const char *name;
        size_t split_at;
    } cases[] = {
        {"inside the header", 2},
        {"inside the body", 20},
    };
    start_server();
    int disconnects = 0;
    for (const auto &row : cases) {
        SCOPED_TRACE(row.name);
        int phone = connect_phone();
        ASSERT_GE(phone, 0);
        bytes packet = ios_inp(0, 0x20, 0, 0);
        ASSERT_TRUE(send_all(phone, bytes(packet.begin(), packet.begin() + row.split_at)));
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

TEST_F(ios_server_test, a_failing_led_send_is_logged_and_the_connection_stays)
{
    start_server();
    int phone = connect_phone();
    ASSERT_GE(phone, 0);
    EXPECT_TRUE(receive_led_colour(phone, 0, 500));
    // The daemon stops taking what the library sends; its reads still work.
    ASSERT_TRUE(daemon.command("deafen 1"));
    uint8_t colour = 0;
    EXPECT_TRUE(wait_for_condition([&] {
        memset(buffer.slider_leds, ++colour, sizeof(buffer.slider_leds));
        return count_debug_text("[iOS:ERROR] Cannot send LED packet: error ") >= 3;
    }, 5000)) << debug_text();

    ASSERT_TRUE(send_all(phone, ios_inp(0, 0x77, 0, 0)));
    EXPECT_TRUE(wait_for_condition([] { return slider_is(0x77); }, 1000));
    EXPECT_EQ(count_debug_text("Device disconnected"), 0);
}

TEST_F(ios_server_test, two_added_events_for_one_udid_make_two_connections)
{
    start_server();
    add_device(app.port);
    ASSERT_TRUE(daemon.command("announce 1"));
    int first = accept_phone();
    int second = accept_phone();
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    EXPECT_EQ(count_debug_text(std::string("[iOS: INFO] iDevice added, udid: ") +
                               device_udid + "\n"), 2);
    ASSERT_TRUE(send_all(first, handshake));
    ASSERT_TRUE(send_all(second, handshake));
    EXPECT_TRUE(wait_for_condition([] {
        return count_debug_text("[iOS: INFO] Connected to device\n") == 2;
    }, 3000)) << debug_text();
    EXPECT_TRUE(daemon.wait_report("connect 1 24864 0", 2, 2000)) << daemon.reports();
}

TEST_F(ios_server_test, udids_of_forty_characters_are_served_longer_ones_refused)
{
    static const struct {
        const char *name;
        std::string serial;
        bool served;
    } cases[] = {
        {"40 characters", device_udid, true},
        {"42 characters", std::string(device_udid) + "89", false},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.name);
        clear_debug_output();
        if (&row != cases)
            ASSERT_TRUE(daemon.command("remove 1"));
        else
            start_server();
        add_device(app.port, row.serial);
        ASSERT_TRUE(wait_for_debug_text("[iOS: INFO] iDevice added, udid: " +
                                        row.serial + "\n", 2000)) << debug_text();
        if (row.served) {
            int phone = accept_phone();
            ASSERT_GE(phone, 0);
            ASSERT_TRUE(send_all(phone, handshake));
            EXPECT_TRUE(wait_for_debug_text("[iOS: INFO] Connected to device\n", 3000));
        } else {
            EXPECT_TRUE(wait_for_debug_text(
                "[iOS:ERROR] udid longer than 40 characters, device ignored\n", 2000));
            EXPECT_EQ(app_accept(&app, 300), -1);
        }
    }
}

TEST_F(ios_server_test, a_device_whose_app_listens_late_is_retried_every_five_seconds)
{
    app_close(&app);
    uint16_t port = free_loopback_port(SOCK_STREAM);
    start_server();
    add_device(port);
    ASSERT_TRUE(wait_for_debug_text(
        "[iOS:ERROR] Connection failed: -2, retrying in 5 seconds\n", 3000)) << debug_text();
    double failed_at = monotonic_ms();
    ASSERT_TRUE(app_listen(&app, port));
    int phone = accept_phone(8000);
    ASSERT_GE(phone, 0) << debug_text();
    EXPECT_GE(monotonic_ms() - failed_at, 4500);
    ASSERT_TRUE(send_all(phone, handshake));
    EXPECT_TRUE(wait_for_debug_text("[iOS: INFO] Connected to device\n", 3000));
    EXPECT_EQ(count_debug_text("Connection failed"), 1);
}

TEST_F(ios_server_test, a_device_removed_during_the_pause_is_given_up)
{
    app_close(&app);
    start_server();
    add_device(free_loopback_port(SOCK_STREAM));
    ASSERT_TRUE(wait_for_debug_text("[iOS:ERROR] Connection failed: ", 3000)) << debug_text();
    ASSERT_TRUE(daemon.command("remove 1"));
    EXPECT_TRUE(wait_for_debug_text("[iOS:ERROR] Create device failed: -3\n", 8000))
        << debug_text();
    usleep(500 * 1000);
    EXPECT_EQ(count_debug_text("Connection failed"), 1);
    EXPECT_EQ(daemon.count_reports("connect 1 "), 1);
}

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
    EXPECT_NE(output.find("LED #1 changed: 33 33 33"), std::string::npos) << output;
    EXPECT_NE(output.find("received "), std::string::npos) << output;
    EXPECT_TRUE(wait_for_debug_text("[iOS: INFO] Device disconnected.\n", 2000));
}
