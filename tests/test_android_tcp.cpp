/*
 * The Android server in TCP mode on real loopback sockets: framing, input
 * into the shared buffer, card log lines, LED packets from the moment of
 * accept, PIN replies, the ways a connection ends, two phones at once, the
 * accept-time log line, which socket errors are retried, and the listener's
 * start-up and accept failures.
 */
#include "tests/support/android_fixture.h"

#include "compat/test_hooks.h"

#include <sys/resource.h>
#include <unistd.h>

namespace {

phone_input input_with(uint8_t value)
{
    phone_input input{};
    memset(input.air, value, sizeof(input.air));
    memset(input.slider, value, sizeof(input.slider));
    input.test = 1;
    input.service = 0;
    return input;
}

phone_packet join(std::initializer_list<phone_packet> packets)
{
    phone_packet all;
    for (const phone_packet &packet : packets)
        all.insert(all.end(), packet.begin(), packet.end());
    return all;
}

class android_tcp : public android_server_test {
protected:
    void SetUp() override
    {
        android_server_test::SetUp();
        start_server("", true);
    }

    // Writes `bytes` in pieces of `piece` bytes, each on its own.
    static void write_in_pieces(phone_link *phone, const phone_packet &bytes,
                                size_t piece)
    {
        for (size_t at = 0; at < bytes.size(); at += piece) {
            size_t n = std::min(piece, bytes.size() - at);
            ASSERT_TRUE(phone_send(phone, phone_packet(bytes.begin() + (long)at,
                                                       bytes.begin() + (long)(at + n))));
            if (piece < bytes.size())
                usleep(300); // each piece reaches the server on its own
        }
    }
};

} // namespace

TEST_F(android_tcp, phone_input_reaches_the_shared_buffer)
{
    EXPECT_EQ(count_debug_text("[Android: INFO] Mode: TCP\n"), 1) << "no tcp key: TCP";
    phone_link phone = open_phone(true);
    phone_input input = input_with(0x7F);
    ASSERT_TRUE(phone_send(&phone, phone_inp(1, input)));
    ASSERT_TRUE(wait_for_condition([&] { return buffer.slider_pressure[31] == 0x7F; }, 3000));
    EXPECT_EQ(buffer.air_beams[5], 0x7F);
    EXPECT_EQ(buffer.test_button, 1);

    input = input_with(0x22);
    ASSERT_TRUE(phone_send(&phone, phone_ipt(2, input)));
    ASSERT_TRUE(wait_for_condition([&] { return buffer.slider_pressure[0] == 0x22; }, 3000));
    EXPECT_EQ(buffer.air_beams[0], 0x7F) << "IPT keeps the air";

    ASSERT_TRUE(phone_send(&phone, phone_fnc(1)));
    ASSERT_TRUE(phone_send(&phone, phone_fnc(2)));
    ASSERT_TRUE(wait_for_condition([&] { return buffer.card_scan_request == 1; }, 3000));
    EXPECT_EQ(buffer.coin_request, 1);
    EXPECT_EQ(count_debug_text("[WARN]"), 0) << debug_text();
    phone_close(&phone, false);
}

// Each row's bytes go out, then a coin request that marks their end; once
// the coin arrives, the slider shows what the row's bytes did.
TEST_F(android_tcp, framing_table)
{
    phone_input input = input_with(0x55);
    phone_packet too_long(121, 0x33);
    too_long[0] = 120;
    memcpy(&too_long[1], "INP", 3);
    static const uint8_t short_length[] = {0x01, 'I', 'N', 'P'};
    const struct {
        const char *name;
        phone_packet bytes;
        size_t piece;
        uint8_t slider;
    } cases[] = {
        {"INP split into single bytes", phone_inp(1, input), 1, 0x55},
        {"three packets in one write",
         join({phone_fnc(0), phone_inp(2, input_with(0x56)), phone_fnc(0)}), 1000, 0x56},
        {"length byte below 3 takes four bytes",
         phone_packet(short_length, short_length + 4), 1000, 0x56},
        {"length byte above 95 is read and dropped", too_long, 7, 0x56},
        {"INP after the dropped one", phone_inp(3, input_with(0x57)), 1000, 0x57},
    };
    phone_link phone = open_phone(true);
    for (const auto &c : cases) {
        buffer.coin_request = 0;
        write_in_pieces(&phone, join({c.bytes, phone_fnc(1)}), c.piece);
        ASSERT_TRUE(wait_for_condition([&] { return buffer.coin_request == 1; }, 3000)) << c.name;
        EXPECT_EQ(buffer.slider_pressure[0], c.slider) << c.name;
        EXPECT_EQ(buffer.slider_pressure[31], c.slider) << c.name;
    }
    EXPECT_EQ(count_debug_text("disconnected"), 0) << debug_text();
    phone_close(&phone, false);
}

TEST_F(android_tcp, card_log_lines)
{
    static const uint8_t aime[10] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x10, 0x32};
    static const uint8_t felica[10] = {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10, 0xAA, 0xBB};
    phone_link phone = open_phone(true);
    const phone_packet packets[] = {
        phone_crd(0, 0, aime),   // no card, none before: nothing
        phone_crd(1, 0, aime),   // new AiMe card
        phone_crd(1, 0, aime),   // the same again: nothing
        phone_crd(0, 0, aime),   // removed
        phone_crd(1, 1, felica), // FeliCa: first 8 bytes only
        phone_crd(1, 2, aime),   // another ID of type 2: no card line
    };
    for (const phone_packet &packet : packets)
        ASSERT_TRUE(phone_send(&phone, packet));
    ASSERT_TRUE(phone_send(&phone, phone_fnc(1)));
    ASSERT_TRUE(wait_for_condition([&] { return buffer.coin_request == 1; }, 3000));
    ASSERT_TRUE(wait_for_condition([&] { return count_debug_text("Got remote card") == 3; }, 3000))
        << debug_text();

    EXPECT_EQ(count_debug_text("[Android: INFO] Got remote card.\n"), 3);
    EXPECT_EQ(count_debug_text("[Android: INFO] Card type: AiMe, ID: ****************1032\n"), 1);
    EXPECT_EQ(count_debug_text("[Android: INFO] Remote card removed.\n"), 1);
    EXPECT_EQ(count_debug_text("[Android: INFO] Card type: FeliCa, ID: ************3210\n"), 1);
    EXPECT_EQ(count_debug_text("Card type:"), 2);
    EXPECT_EQ(count_debug_text("0123456789abcdef1032"), 0) << "the whole ID is never logged";
    EXPECT_EQ(count_debug_text("fedcba9876543210"), 0) << "the whole IDm is never logged";
    EXPECT_NE(buffer.remote_card_present, 0);
    EXPECT_EQ(buffer.remote_card_type, 2);
    EXPECT_EQ(memcmp(buffer.remote_card_id, aime, 10), 0);
    phone_close(&phone, false);
}

// LED packets flow from the accept on, before any "CON"; a change of colour
// arrives at once, and "CON" is logged with what the phone reports, whatever
// address that is.
TEST_F(android_tcp, led_packets_from_accept_and_con_logged)
{
    phone_link phone = open_phone(true);
    phone_packet led;
    ASSERT_TRUE(receive_led(&phone, &led));
    EXPECT_EQ(led[4], 0);

    buffer.slider_leds[0] = 0xC8;
    buffer.slider_leds[95] = 0x11;
    ASSERT_TRUE(receive_matching(&phone, &led, [](const phone_packet &p) {
        return phone_is_led(p) && p[4] == 0xC8;
    }));
    EXPECT_EQ(led[99], 0x11);

    ASSERT_TRUE(phone_send(&phone, phone_con_ipv4(0x7F000001, 50123)));
    EXPECT_TRUE(wait_for_debug_text("[Android: INFO] Device 127.0.0.1:50123 connected.\n", 3000))
        << debug_text();

    // The longest IPv6 text (an ISATAP address with its IPv4 tail) does not
    // fit the record's 40 bytes: refused with a message, nothing stored.
    static const uint8_t isatap[16] = {0x20, 0x01, 0x0d, 0xb8, 0x12, 0x34, 0x56, 0x78,
                                       0x02, 0x00, 0x5e, 0xfe, 255, 255, 255, 255};
    ASSERT_TRUE(phone_send(&phone, phone_con(2, 50124, isatap)));
    EXPECT_TRUE(wait_for_debug_text("[Android: INFO] Device :50124 connected.\n", 3000))
        << debug_text();
    EXPECT_EQ(count_debug_text("[Android:ERROR] Cannot store device address: error 87\n"), 1);
    phone_close(&phone, false);
}

TEST_F(android_tcp, pin_is_answered_with_pon)
{
    phone_link phone = open_phone(true);
    static const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_TRUE(phone_send(&phone, phone_pin(data)));
    phone_packet reply;
    ASSERT_TRUE(receive_matching(&phone, &reply, phone_is_pin_reply));
    const uint8_t expected[13] = {11, 'P', 'O', 'N', 1, 2, 3, 4, 5, 6, 7, 8, 0};
    EXPECT_EQ(memcmp(reply.data(), expected, 13), 0);
    phone_close(&phone, false);
}

// A reply cut short on the stream (its first piece out, then a failure)
// would leave the phone reading the next packet from inside it.
TEST_F(android_tcp, a_pin_reply_cut_short_ends_the_connection)
{
    phone_link phone = open_phone(true);
    phone_packet led;
    ASSERT_TRUE(receive_led(&phone, &led)); // the LED sender now waits half a second
    compat_set_send_limit(5);
    ASSERT_TRUE(compat_fail_calls("sendto", 1, 1, WSAETIMEDOUT));
    static const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_TRUE(phone_send(&phone, phone_pin(data)));
    EXPECT_TRUE(wait_for_debug_text("[Android:ERROR] Cannot send packet: error 10060\n", 3000))
        << debug_text();
    EXPECT_TRUE(wait_for_debug_text("[Android: INFO] Device disconnected!\n", 3000))
        << debug_text();
    compat_clear_failures();
    compat_set_send_limit(0);
    phone_close(&phone, false);
}

// The accept-time line names the port the phone connects from, in host
// byte order.
TEST_F(android_tcp, accept_line_shows_the_phones_port)
{
    phone_link phone = open_phone(true);
    std::string line = "[Android: INFO] Device 127.0.0.1:" +
                       std::to_string(phone.receive_port) + " connected.\n";
    EXPECT_TRUE(wait_for_debug_text(line, 3000)) << debug_text();
    phone_close(&phone, false);
}

TEST_F(android_tcp, ways_a_connection_ends)
{
    static const struct {
        const char *name;
        bool send_dis;
        bool reset;
        const char *line;
    } cases[] = {
        {"DIS", true, false, "[Android: INFO] Device disconnected (clean disconnect).\n"},
        {"close without DIS", false, false,
         "[Android: INFO] Device disconnected (could not read data, errno 0, os error 0)\n"},
        {"reset", false, true,
         "[Android: INFO] Device disconnected (could not read data, errno 0, os error 10054)\n"},
    };
    static const uint8_t card[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    for (const auto &c : cases) {
        clear_debug_output();
        memset(&buffer, 0, sizeof(buffer));
        phone_link phone = open_phone(true);
        phone_packet led;
        ASSERT_TRUE(receive_led(&phone, &led)) << c.name;
        // Everything held, a coin asked for and a card on the reader.
        phone_input held = input_with(0x60);
        held.service = 1;
        ASSERT_TRUE(phone_send(&phone, phone_crd(1, 0, card)));
        ASSERT_TRUE(phone_send(&phone, phone_inp(1, held)));
        ASSERT_TRUE(phone_send(&phone, phone_fnc(1)));
        ASSERT_TRUE(wait_for_condition([&] { return buffer.coin_request == 1; }, 3000)) << c.name;
        ASSERT_EQ(buffer.service_button, 1) << c.name;
        if (c.send_dis) {
            ASSERT_TRUE(phone_send(&phone, phone_dis()));
            ASSERT_TRUE(wait_for_debug_text(c.line, 3000)) << c.name << debug_text();
            // The server closes its end once both threads are done.
            int result = 1;
            while (result == 1)
                result = phone_receive(&phone, &led, 3000);
            EXPECT_EQ(result, -1) << c.name;
            phone_close(&phone, false);
        } else {
            phone_close(&phone, c.reset);
            ASSERT_TRUE(wait_for_debug_text(c.line, 3000)) << c.name << debug_text();
        }
        usleep(100 * 1000); // long enough for a spinning receiver to log again
        EXPECT_EQ(count_debug_text("Device disconnected ("), 1) << c.name << debug_text();
        // Nothing stays pressed and the card goes with the phone, as a
        // removal; the coin waits for its reader.
        EXPECT_TRUE(wait_for_condition([&] { return input_is_clear(buffer); }, 3000)) << c.name;
        EXPECT_EQ(buffer.coin_request, 1) << c.name;
        EXPECT_TRUE(wait_for_debug_text("[Android: INFO] Remote card removed.\n", 3000))
            << c.name << debug_text();
        EXPECT_EQ(buffer.remote_card_present, 0) << c.name;
    }
}

TEST_F(android_tcp, two_phones_get_the_same_led_packets)
{
    phone_link first = open_phone(true);
    phone_link second = open_phone(true);
    phone_packet led;
    ASSERT_TRUE(receive_led(&first, &led));
    ASSERT_TRUE(receive_led(&second, &led));
    for (int i = 0; i < 96; ++i)
        buffer.slider_leds[i] = (uint8_t)(i + 1);
    auto changed = [](const phone_packet &p) { return phone_is_led(p) && p[4] == 1; };
    phone_packet first_led, second_led;
    ASSERT_TRUE(receive_matching(&first, &first_led, changed));
    ASSERT_TRUE(receive_matching(&second, &second_led, changed));
    EXPECT_EQ(first_led, second_led);

    ASSERT_TRUE(phone_send(&first, phone_inp(1, input_with(0x10))));
    ASSERT_TRUE(wait_for_condition([&] { return buffer.slider_pressure[3] == 0x10; }, 3000));
    ASSERT_TRUE(phone_send(&second, phone_inp(1, input_with(0x20))));
    ASSERT_TRUE(wait_for_condition([&] { return buffer.slider_pressure[3] == 0x20; }, 3000));
    phone_close(&first, false);
    phone_close(&second, false);
}

// A phone that reconnected leaves its old connection behind; when that one
// ends, the new one's touches stay. The last to have written input clears it.
TEST_F(android_tcp, a_stale_connection_ending_keeps_the_playing_phones_input)
{
    phone_link stale = open_phone(true);
    phone_link playing = open_phone(true);
    ASSERT_TRUE(phone_send(&stale, phone_inp(1, input_with(0x10))));
    ASSERT_TRUE(wait_for_condition([&] { return buffer.slider_pressure[3] == 0x10; }, 3000));
    ASSERT_TRUE(phone_send(&playing, phone_inp(1, input_with(0x20))));
    ASSERT_TRUE(wait_for_condition([&] { return buffer.slider_pressure[3] == 0x20; }, 3000));

    clear_debug_output();
    phone_close(&stale, true);
    ASSERT_TRUE(wait_for_debug_text("[Android: INFO] Device disconnected (", 3000)) << debug_text();
    usleep(100 * 1000); // the record is released after the log line
    EXPECT_EQ(buffer.slider_pressure[3], 0x20);

    phone_close(&playing, true);
    EXPECT_TRUE(wait_for_condition([&] { return input_is_clear(buffer); }, 3000));
}

// Too few free handles for a moment: accept fails, the listener says so,
// waits and accepts the phone once handles are free again.
TEST_F(android_tcp, transient_accept_failure_keeps_the_listener)
{
    int phone_fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(phone_fd, 0);
    rlimit old_limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old_limit), 0);
    rlimit low = old_limit;
    low.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> fillers;
    for (int fd; (fd = dup(0)) >= 0;)
        fillers.push_back(fd);

    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server.sin_port = htons(port);
    ASSERT_EQ(connect(phone_fd, (sockaddr *)&server, sizeof(server)), 0);
    bool failed = wait_for_debug_text(
        "[Android:ERROR] Cannot accept device: error 10024, trying again\n", 3000);
    for (int fd : fillers)
        close(fd);
    setrlimit(RLIMIT_NOFILE, &old_limit);
    EXPECT_TRUE(failed) << debug_text();
    EXPECT_TRUE(wait_for_debug_text("[Android: INFO] Device 127.0.0.1:", 3000)) << debug_text();
    close(phone_fd);

    phone_link later = open_phone(true);
    phone_packet led;
    EXPECT_TRUE(receive_led(&later, &led));
    phone_close(&later, false);
}

// Socket errors of the phone's reads and the LED sender's sends: those that
// may pass (decided from WSAGetLastError, as Winsock sets no errno) are
// retried and the phone goes on playing; any other ends the connection.
struct socket_error_case {
    const char *name;
    const char *function;
    int error;
    const char *line; // logged after the failures; null: the phone plays on
    // Bytes that each send takes, as a nearly full send buffer does; the
    // failures then start at the second piece of a packet. 0: whole sends.
    int send_piece = 0;
};

const socket_error_case socket_error_cases[] = {
    {"read_would_block", "recv", WSAEWOULDBLOCK, nullptr},
    {"read_interrupted", "recv", WSAEINTR, nullptr},
    {"read_timed_out", "recv", WSAETIMEDOUT, nullptr},
    {"read_reset", "recv", WSAECONNRESET,
     "[Android: INFO] Device disconnected (could not read data, errno 0, os error 10054)\n"},
    {"send_would_block", "sendto", WSAEWOULDBLOCK, nullptr},
    {"send_interrupted", "sendto", WSAEINTR, nullptr},
    {"send_timed_out", "sendto", WSAETIMEDOUT, nullptr},
    {"send_reset", "sendto", WSAECONNRESET, "[Android: INFO] Device disconnected!\n"},
    // Part of the packet is out: the phone would read the next one from
    // inside it, so the stream cannot go on.
    {"send_timed_out_inside_a_packet", "sendto", WSAETIMEDOUT,
     "[Android: INFO] Device disconnected!\n", 40},
};

void PrintTo(const socket_error_case &c, std::ostream *out)
{
    *out << c.name;
}

class android_tcp_socket_error : public android_tcp,
                                 public ::testing::WithParamInterface<socket_error_case> {
protected:
    void TearDown() override
    {
        compat_clear_failures();
        compat_set_send_limit(0);
        android_tcp::TearDown();
    }
};

TEST_P(android_tcp_socket_error, is_retried_only_when_it_may_pass)
{
    const socket_error_case &c = GetParam();
    phone_link phone = open_phone(true);
    ASSERT_TRUE(phone_send(&phone, phone_inp(1, input_with(0x11))));
    ASSERT_TRUE(wait_for_condition([&] { return buffer.slider_pressure[31] == 0x11; }, 3000));

    const unsigned failures = 3;
    compat_set_send_limit(c.send_piece);
    ASSERT_TRUE(compat_fail_calls(c.function, c.send_piece > 0 ? 1 : 0, failures, c.error));
    buffer.slider_leds[0] = 0xC8; // a new colour, for the sender
    ASSERT_TRUE(wait_for_condition(
        [&] { return compat_failed_calls(c.function) >= (c.line ? 1u : failures); }, 3000));
    if (c.line != nullptr) {
        EXPECT_TRUE(wait_for_debug_text(c.line, 3000)) << debug_text();
        phone_close(&phone, false);
        return;
    }
    phone_packet led;
    EXPECT_TRUE(receive_matching(&phone, &led, [](const phone_packet &p) {
        return phone_is_led(p) && p[4] == 0xC8;
    }));
    ASSERT_TRUE(phone_send(&phone, phone_inp(2, input_with(0x22))));
    EXPECT_TRUE(wait_for_condition([&] { return buffer.slider_pressure[31] == 0x22; }, 3000));
    EXPECT_EQ(count_debug_text("Device disconnected"), 0) << debug_text();
    phone_close(&phone, false);
}

INSTANTIATE_TEST_SUITE_P(android_tcp, android_tcp_socket_error,
                         ::testing::ValuesIn(socket_error_cases),
                         [](const ::testing::TestParamInfo<socket_error_case> &info) {
                             return std::string(info.param.name);
                         });

class android_tcp_start : public android_server_test {};

// A port that another program holds: the failing bind is logged with its
// code, start-up still succeeds, and no phone is waited for.
TEST_F(android_tcp_start, port_in_use_is_logged)
{
    SOCKET holder = hold_port(SOCK_STREAM);

    write_ini("[strumlight]\nport=" + std::to_string(port) + "\n");
    EXPECT_EQ(android_server_init(&buffer), S_OK);
    std::string line = "[Android:ERROR] Cannot bind to port " + std::to_string(port) +
                       ": error 10048\n";
    EXPECT_TRUE(wait_for_debug_text(line, 3000)) << debug_text();
    EXPECT_EQ(count_debug_text("Mode: TCP"), 1);
    EXPECT_EQ(count_debug_text("Waiting for device"), 0);
    closesocket(holder);
}

// A port that is no port is named and gives way to the default. The bind
// is made to fail, so that nothing listens on the default port: its line
// names the port that was used.
TEST_F(android_tcp_start, a_wrong_port_is_named_and_the_default_used)
{
    const char *ports[] = {"abc", "99999", "118004", "0"};
    for (const char *written : ports) {
        clear_debug_output();
        write_ini(std::string("[strumlight]\ntcp=1\nport=") + written + "\n");
        ASSERT_TRUE(compat_fail_calls("bind", 0, 1, WSAEADDRINUSE));
        ASSERT_EQ(android_server_init(&buffer), S_OK);
        std::string warning = std::string("[WARN] [strumlight] port=\"") + written + "\" is ";
        EXPECT_EQ(count_debug_text(warning), 1) << written << debug_text();
        EXPECT_EQ(count_debug_text(": using 52468\n"), 1) << written << debug_text();
        EXPECT_TRUE(wait_for_debug_text(
            "[Android:ERROR] Cannot bind to port 52468: error 10048\n", 3000))
            << written << debug_text();
    }
    compat_clear_failures();
}
