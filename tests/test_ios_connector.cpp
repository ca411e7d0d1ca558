/*
 * The iOS server's connector (device events, retries and give-ups, the
 * handshake) through the real libimobiledevice and the usbmux stand-in
 * daemon. Three tests wait the library's or the connector's real 5 seconds.
 */
#include "tests/support/ios_fixture.h"

const char service_lost[] =
    "[iOS: INFO] The usbmux service (Apple Mobile Device Service) does not answer: install "
    "iTunes or the Apple Devices app, which bring it, or start it; iOS devices are seen "
    "once it runs\n";
const char service_back[] = "[iOS: INFO] The usbmux service is running: iOS devices can be seen\n";

TEST_F(ios_server_test, start_up_waits_without_a_device)
{
    start_server();
    EXPECT_NE(debug_text().find("[iOS: INFO] Waiting for iDevices...\n"),
              std::string::npos);
    EXPECT_EQ(count_debug_text("iDevice added"), 0);
    // The service answered the watch's first look: nothing to say.
    ASSERT_TRUE(daemon.wait_report("list", 1, 5000));
    EXPECT_EQ(count_debug_text("usbmux service"), 0) << debug_text();
}

// Without the service the log says so once, and what to install; once it
// runs, that it does, and the devices come; when it goes, that again.
TEST_F(ios_server_test, the_log_says_when_the_service_is_away_and_when_it_comes)
{
    daemon.stop();
    ASSERT_EQ(ios_server_init(&buffer), S_OK);
    EXPECT_TRUE(wait_for_debug_text("[iOS: INFO] Waiting for iDevices...\n", 100));
    EXPECT_TRUE(wait_for_debug_text(service_lost, 3000)) << debug_text();
    Sleep(2500); // the watch looks again, once a second, and says nothing more
    EXPECT_EQ(count_debug_text(service_lost), 1) << debug_text();

    ASSERT_TRUE(daemon.start(socket_path));
    add_device(app.port);
    EXPECT_TRUE(wait_for_debug_text(
        std::string("[iOS: INFO] iDevice added, udid: ") + device_udid + "\n", 5000))
        << debug_text();
    EXPECT_TRUE(wait_for_debug_text(service_back, 3000)) << debug_text();

    daemon.stop();
    EXPECT_TRUE(wait_for_condition([] { return count_debug_text(service_lost) == 2; }, 8000))
        << debug_text();
    EXPECT_EQ(count_debug_text(service_back), 1) << debug_text();
}

// The library may announce a device again and again: the device keeps its
// one record and its one connection; once that has ended, an announcement
// makes a new one.
TEST_F(ios_server_test, repeated_announcements_of_a_device_make_one_chain)
{
    start_server();
    int phone = connect_phone();
    ASSERT_GE(phone, 0);
    for (int i = 0; i < 19; ++i)
        ASSERT_TRUE(daemon.command("announce 1"));
    EXPECT_TRUE(wait_for_condition([] { return count_debug_text("iDevice added") == 20; }, 3000))
        << debug_text();
    EXPECT_EQ(app_accept(&app, 500), -1) << "a second connection reached the app";
    EXPECT_EQ(daemon.count_reports("connect "), 1) << daemon.reports();
    EXPECT_EQ(count_debug_text("[iOS:ERROR]"), 0) << debug_text();
    ASSERT_TRUE(send_all(phone, ios_inp(0, 0x32, 0, 0)));
    EXPECT_TRUE(wait_for_condition([] { return slider_is(0x32); }, 1000));

    close_phone(phone, 1);
    ASSERT_TRUE(daemon.command("announce 1"));
    int again = accept_phone();
    ASSERT_GE(again, 0) << debug_text();
    ASSERT_TRUE(send_all(again, handshake));
    EXPECT_TRUE(wait_for_condition([] {
        return count_debug_text("[iOS: INFO] Connected to device\n") == 2;
    }, 3000)) << debug_text();
}

TEST_F(ios_server_test, the_app_closing_ends_the_connection_for_good)
{
    start_server();
    int phone = connect_phone();
    ASSERT_GE(phone, 0);
    ASSERT_TRUE(send_all(phone, air_packet(0)));
    ASSERT_TRUE(wait_for_debug_text("[iOS: INFO] Air input disabled\n", 1000));
    // Held when the app goes: released then, but the coin is kept.
    ASSERT_TRUE(send_all(phone, air_packet(1)));
    ASSERT_TRUE(send_all(phone, ios_inp(2, 0x50, 1, 1)));
    ASSERT_TRUE(send_all(phone, fnc(1)));
    ASSERT_TRUE(wait_for_condition([] { return buffer.coin_request == 1; }, 1000));
    ASSERT_TRUE(air_is(2));

    close_phone(phone, 1);
    EXPECT_TRUE(wait_for_condition([] { return input_is_clear(buffer); }, 1000));
    EXPECT_EQ(buffer.coin_request, 1);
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

// The daemon restarts while a device is connected: the library reports the
// device removed, its connection ends, and once the daemon is back the
// library finds it again by itself and the device comes back.
TEST_F(ios_server_test, a_restarted_daemon_brings_the_device_back)
{
    start_server();
    int phone = connect_phone();
    ASSERT_GE(phone, 0);
    daemon.stop();
    EXPECT_TRUE(wait_for_debug_text("[iOS: INFO] iDevice removed, udid: ", 3000)) << debug_text();
    EXPECT_TRUE(wait_for_debug_text("[iOS: INFO] Device disconnected.\n", 3000)) << debug_text();

    ASSERT_TRUE(daemon.start(socket_path));
    add_device(app.port);
    ASSERT_TRUE(daemon.wait_report("listen", 1, 5000)) << "the library never came back";
    int again = accept_phone();
    ASSERT_GE(again, 0);
    ASSERT_TRUE(send_all(again, handshake));
    EXPECT_TRUE(wait_for_condition([] {
        return count_debug_text("[iOS: INFO] Connected to device\n") == 2;
    }, 3000)) << debug_text();
    ASSERT_TRUE(send_all(again, ios_inp(0, 0x31, 0, 0)));
    EXPECT_TRUE(wait_for_condition([] { return slider_is(0x31); }, 1000));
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

// iTunes' Wi-Fi sync makes Apple's service list a device a second time, as
// a network device of the same udid, which the library does not connect
// to: it is named as not used, and its coming and going touch neither an
// error nor the same device on its cable.
TEST_F(ios_server_test, a_device_over_wi_fi_is_named_and_left_to_its_cable)
{
    start_server();
    ASSERT_TRUE(daemon.command("add 2 " + std::string(device_udid) + " " +
                               std::to_string(app.port) + " Network"));
    EXPECT_TRUE(wait_for_debug_text(std::string("[iOS: INFO] iDevice over Wi-Fi, udid: ") +
                                        device_udid + ": not used, connect it with a USB cable\n",
                                    2000))
        << debug_text();
    EXPECT_EQ(app_accept(&app, 300), -1);

    int phone = connect_phone();
    ASSERT_GE(phone, 0);
    ASSERT_TRUE(daemon.command("remove 2"));
    ASSERT_TRUE(daemon.command("announce 1")); // a mark in the log after the removal
    ASSERT_TRUE(wait_for_condition([] { return count_debug_text("iDevice added") == 2; }, 2000))
        << debug_text();
    EXPECT_EQ(count_debug_text("iDevice removed"), 0) << debug_text();
    EXPECT_EQ(count_debug_text("[iOS:ERROR]"), 0) << debug_text();
    ASSERT_TRUE(send_all(phone, ios_inp(0, 0x33, 0, 0)));
    EXPECT_TRUE(wait_for_condition([] { return slider_is(0x33); }, 1000));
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
