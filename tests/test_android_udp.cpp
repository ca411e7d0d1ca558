/*
 * The Android server in UDP mode on real loopback sockets: the mode setting,
 * datagrams of every size before and after "CON", LED packets and PIN
 * replies only while connected, "DIS", "CON" addresses that give no IPv4
 * destination or do not fit, and a socket that cannot be bound. Every "CON"
 * names 127.0.0.1 (or ::1) and the test phone's own port.
 */
#include "tests/support/android_fixture.h"

#include <sys/resource.h>
#include <unistd.h>

namespace {

phone_input input_with(uint8_t value)
{
    phone_input input{};
    memset(input.slider, value, sizeof(input.slider));
    return input;
}

class android_udp : public android_server_test {
protected:
    void SetUp() override
    {
        android_server_test::SetUp();
        start_server("tcp=0\n", false);
        phone = open_phone(false);
        ASSERT_EQ(phone.receive_address, 0x7F000001u);
    }
    void TearDown() override
    {
        phone_close(&phone, false);
        android_server_test::TearDown();
    }

    void connect_phone()
    {
        ASSERT_TRUE(phone_send(&phone, phone_con_for(phone)));
        std::string line = "[Android: INFO] Device 127.0.0.1:" +
                           std::to_string(phone.receive_port) + " connected.\n";
        ASSERT_TRUE(wait_for_debug_text(line, 3000)) << debug_text();
    }

    // A coin request marks that everything sent before it has been read.
    void sync()
    {
        buffer.coin_request = 0;
        ASSERT_TRUE(phone_send(&phone, phone_fnc(1)));
        ASSERT_TRUE(wait_for_condition([&] { return buffer.coin_request == 1; }, 3000));
    }

    phone_link phone;
};

} // namespace

TEST_F(android_udp, datagram_sizes_before_and_after_con)
{
    phone_packet inp = phone_inp(1, input_with(0x41));
    phone_packet cut(inp.begin(), inp.end() - 1);                // shorter than L + 1
    phone_packet padded = phone_inp(2, input_with(0x43));
    padded.resize(96, 0xEE);                                     // bytes after the packet
    phone_packet too_long = phone_inp(3, input_with(0x44));
    too_long.resize(97, 0xEE);                                   // longer than the buffer
    const struct {
        const char *name;
        bool after_con;
        phone_packet datagram;
        uint8_t slider;
    } cases[] = {
        {"INP before CON", false, inp, 0x41},
        {"cut INP", false, cut, 0x41},
        {"INP with trailing bytes", false, padded, 0x43},
        {"97-byte datagram", false, too_long, 0x43},
        {"INP after CON", true, phone_inp(1, input_with(0x45)), 0x45},
        {"cut INP after CON", true, phone_packet(cut.begin(), cut.begin() + 20), 0x45},
    };
    bool connected = false;
    for (const auto &c : cases) {
        if (c.after_con && !connected) {
            connect_phone();
            connected = true;
        }
        ASSERT_TRUE(phone_send(&phone, c.datagram)) << c.name;
        sync();
        EXPECT_EQ(buffer.slider_pressure[31], c.slider) << c.name;
    }
}

// No LED packet and no PIN reply before "CON"; both after it; none again
// after "DIS", which logs the phone's address; "DIS" before any "CON" logs
// nothing.
TEST_F(android_udp, led_and_pin_only_while_connected)
{
    static const uint8_t data[8] = {9, 8, 7, 6, 5, 4, 3, 2};
    ASSERT_TRUE(phone_send(&phone, phone_dis()));
    ASSERT_TRUE(phone_send(&phone, phone_pin(data)));
    sync();
    phone_packet packet;
    EXPECT_EQ(phone_receive(&phone, &packet, 150), 0);
    EXPECT_EQ(count_debug_text("disconnected"), 0);

    connect_phone();
    ASSERT_TRUE(receive_led(&phone, &packet));
    ASSERT_TRUE(phone_send(&phone, phone_pin(data)));
    ASSERT_TRUE(receive_matching(&phone, &packet, phone_is_pin_reply));
    EXPECT_EQ(packet[4], 9);
    EXPECT_EQ(packet[12], 0);

    ASSERT_TRUE(phone_send(&phone, phone_dis()));
    std::string line = "[Android: INFO] Device 127.0.0.1:" +
                       std::to_string(phone.receive_port) + " disconnected.\n";
    ASSERT_TRUE(wait_for_debug_text(line, 3000)) << debug_text();
    while (phone_receive(&phone, &packet, 100) == 1) {
    } // what was under way before the "DIS"
    buffer.slider_leds[7] = 0x99;
    ASSERT_TRUE(phone_send(&phone, phone_pin(data)));
    EXPECT_EQ(phone_receive(&phone, &packet, 200), 0);

    connect_phone();
    EXPECT_TRUE(receive_matching(&phone, &packet, [](const phone_packet &p) {
        return phone_is_led(p) && p[11] == 0x99;
    }));
}

// "DIS" clears what the phone held, also before any "CON", and takes its
// card off as a removal; a pending coin and a pending scan stay for their
// readers.
TEST_F(android_udp, dis_clears_what_the_phone_held)
{
    static const uint8_t card[10] = {9, 9, 8, 8, 7, 7, 6, 6, 5, 5};
    for (bool after_con : {false, true}) {
        clear_debug_output();
        if (after_con)
            connect_phone();
        phone_input held = input_with(0x70);
        memset(held.air, 1, sizeof(held.air));
        held.test = 1;
        held.service = 1;
        ASSERT_TRUE(phone_send(&phone, phone_crd(1, 1, card)));
        ASSERT_TRUE(phone_send(&phone, phone_inp(1, held)));
        ASSERT_TRUE(phone_send(&phone, phone_fnc(2)));
        sync();
        ASSERT_EQ(buffer.test_button, 1);
        ASSERT_TRUE(phone_send(&phone, phone_dis()));
        EXPECT_TRUE(wait_for_condition([&] { return input_is_clear(buffer); }, 3000)) << after_con;
        EXPECT_EQ(buffer.coin_request, 1) << after_con;
        EXPECT_EQ(buffer.card_scan_request, 1) << after_con;
        EXPECT_EQ(buffer.remote_card_present, 0) << after_con;
        EXPECT_EQ(count_debug_text("[Android: INFO] Remote card removed.\n"), 1)
            << after_con << debug_text();
    }
}

// The longest IPv6 text (an ISATAP address with its IPv4 tail) does not fit
// the 40-byte address: it is refused with a message and nothing is stored;
// an IPv6 address that fits gives no IPv4 destination, which is said once.
TEST_F(android_udp, con_addresses_without_an_ipv4_destination)
{
    static const uint8_t isatap[16] = {0x20, 0x01, 0x0d, 0xb8, 0x12, 0x34, 0x56, 0x78,
                                       0x02, 0x00, 0x5e, 0xfe, 255, 255, 255, 255};
    ASSERT_TRUE(phone_send(&phone, phone_con(2, phone.receive_port, isatap)));
    std::string line = "[Android: INFO] Device :" + std::to_string(phone.receive_port) +
                       " connected.\n";
    ASSERT_TRUE(wait_for_debug_text(line, 3000)) << debug_text();
    EXPECT_EQ(count_debug_text("[Android:ERROR] Cannot store device address: error 87\n"), 1);

    static const uint8_t loopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    ASSERT_TRUE(phone_send(&phone, phone_con(2, phone.receive_port, loopback6)));
    ASSERT_TRUE(wait_for_debug_text(
        "[Android:ERROR] Device address \"::1\" is not IPv4, nothing will be sent to it\n",
        3000))
        << debug_text();
    phone_packet packet;
    EXPECT_EQ(phone_receive(&phone, &packet, 200), 0);
    EXPECT_EQ(count_debug_text("Cannot send packet"), 0);

    connect_phone();
    EXPECT_TRUE(receive_led(&phone, &packet));
}

class android_udp_start : public android_server_test {};

// Any tcp value but 1 selects UDP (tcp=0 is the fixture's; no key gives
// TCP, which the TCP tests check).
TEST_F(android_udp_start, tcp_2_selects_udp)
{
    start_server("tcp=2\n", false);
    EXPECT_EQ(count_debug_text("[Android: INFO] Mode: UDP\n"), 1);
    phone_link phone = open_phone(false);
    ASSERT_TRUE(phone_send(&phone, phone_con_for(phone)));
    phone_packet led;
    EXPECT_TRUE(receive_led(&phone, &led));
    phone_close(&phone, false);
}

// A port that another program holds: the failing bind is logged with its
// code, and the receiver, whose receives then all fail at once, pauses
// instead of spinning.
TEST_F(android_udp_start, unbindable_socket_does_not_spin)
{
    SOCKET holder = hold_port(SOCK_DGRAM);

    write_ini("[strumlight]\ntcp=0\nport=" + std::to_string(port) + "\n");
    EXPECT_EQ(android_server_init(&buffer), S_OK);
    std::string line = "[Android:ERROR] Cannot bind to port " + std::to_string(port) +
                       ": error 10048\n";
    ASSERT_TRUE(wait_for_debug_text(line, 3000)) << debug_text();
    ASSERT_TRUE(wait_for_debug_text(waiting_line(), 3000));

    rusage before, after;
    getrusage(RUSAGE_SELF, &before);
    double start = monotonic_ms();
    usleep(500 * 1000);
    getrusage(RUSAGE_SELF, &after);
    double wall = monotonic_ms() - start;
    auto cpu_ms = [](const rusage &u) {
        return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 +
               (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
    };
    // A spinning receiver would burn about the whole interval.
    EXPECT_LT(cpu_ms(after) - cpu_ms(before), wall / 4) << "receiver spins";
    closesocket(holder);
}
