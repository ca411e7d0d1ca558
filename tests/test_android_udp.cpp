/*
 * The Android server in UDP mode on real loopback sockets: the mode setting,
 * datagrams of every size before and after "CON", LED packets and PIN
 * replies only while connected, LED sends that fail, "DIS", "CON"s that
 * name another address than their source, a full table of senders, and a
 * socket that cannot be bound. All traffic stays on loopback: 127.0.0.2
 * plays the other hosts.
 */
#include "tests/support/android_fixture.h"

#include "chuniio/src/android_senders.h"

#include <arpa/inet.h>
#include <deque>
#include <poll.h>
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

// A datagram socket of the test's own on a loopback address, as another
// host on the network would have one.
struct udp_peer {
    int fd = -1;
    uint16_t port = 0;

    explicit udp_peer(const char *address)
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, address, &local.sin_addr);
        socklen_t length = sizeof(local);
        EXPECT_EQ(bind(fd, (sockaddr *)&local, sizeof(local)), 0) << address;
        getsockname(fd, (sockaddr *)&local, &length);
        port = ntohs(local.sin_port);
    }
    ~udp_peer() { close(fd); }

    bool send_to(uint16_t server_port, const phone_packet &packet) const
    {
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        server.sin_port = htons(server_port);
        return sendto(fd, packet.data(), packet.size(), 0, (sockaddr *)&server,
                      sizeof(server)) == (ssize_t)packet.size();
    }
    // A LED packet has come, or comes within the time-out.
    bool gets_led(int timeout_ms) const
    {
        double deadline = monotonic_ms() + timeout_ms;
        uint8_t bytes[128];
        for (;;) {
            int left = std::max(0, (int)(deadline - monotonic_ms()));
            pollfd waiting = {fd, POLLIN, 0};
            if (poll(&waiting, 1, left) <= 0)
                return false;
            ssize_t got = recv(fd, bytes, sizeof(bytes), 0);
            if (got > 0 && phone_is_led(phone_packet(bytes, bytes + got)))
                return true;
        }
        return false;
    }
};

phone_packet con_naming(const char *address, uint16_t port)
{
    in_addr named;
    inet_pton(AF_INET, address, &named);
    return phone_con_ipv4(ntohl(named.s_addr), port);
}

const char refused[] = "[Android:ERROR] CON refused: ";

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

// A datagram that cannot go out is lost, as datagrams may be: whatever the
// error, the send is logged and the LED sender goes on, since there is no
// stream to put out of step; the colours come with its next refresh.
TEST_F(android_udp, a_failed_led_send_is_logged_and_the_stream_goes_on)
{
    connect_phone();
    phone_packet led;
    ASSERT_TRUE(receive_led(&phone, &led));
    uint8_t colour = 0x30;
    for (int error : {WSAECONNRESET, WSAEWOULDBLOCK}) {
        SCOPED_TRACE(error);
        ASSERT_TRUE(compat_fail_calls("sendto", 0, 1, error));
        buffer.slider_leds[0] = ++colour; // a new colour, for the sender
        EXPECT_TRUE(wait_for_condition([] { return compat_failed_calls("sendto") == 1; }, 3000));
        EXPECT_TRUE(wait_for_debug_text(
            "[Android:ERROR] Cannot send packet: error " + std::to_string(error) + "\n", 3000))
            << debug_text();
        EXPECT_TRUE(receive_matching(&phone, &led, [&](const phone_packet &p) {
            return phone_is_led(p) && p[4] == colour;
        }));
        compat_clear_failures();
    }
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


// A "CON" that names another address than the one it came from aims the
// LED stream nowhere: it is refused, logged once until a "CON" is accepted,
// and neither the named host nor the sender gets anything.
TEST_F(android_udp, con_naming_another_address_is_refused)
{
    udp_peer victim("127.0.0.2"), other_sender("127.0.0.2"), local_victim("127.0.0.1");
    static const uint8_t loopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const uint8_t isatap[16] = {0x20, 0x01, 0x0d, 0xb8, 0x12, 0x34, 0x56, 0x78,
                                       0x02, 0x00, 0x5e, 0xfe, 127, 0, 0, 1};
    phone_packet unknown_family = con_naming("127.0.0.1", local_victim.port);
    unknown_family[4] = 3; // the source's bytes, but not as an IPv4 address
    const struct {
        const char *name;
        bool from_phone; // else from 127.0.0.2
        phone_packet con;
        const udp_peer *target;
    } cases[] = {
        {"another IPv4 address", true, con_naming("127.0.0.2", victim.port), &victim},
        {"from another address", false, con_naming("127.0.0.1", local_victim.port),
         &local_victim},
        {"IPv6 loopback", true, phone_con(2, local_victim.port, loopback6), &local_victim},
        {"IPv6 with the source as its tail", true, phone_con(2, local_victim.port, isatap),
         &local_victim},
        {"unknown family", true, unknown_family, &local_victim},
    };
    for (const auto &c : cases) {
        if (c.from_phone) {
            ASSERT_TRUE(phone_send(&phone, c.con)) << c.name;
        } else {
            ASSERT_TRUE(other_sender.send_to(port, c.con)) << c.name;
        }
        sync();
        EXPECT_FALSE(c.target->gets_led(300)) << c.name;
        EXPECT_FALSE(other_sender.gets_led(0)) << c.name;
        EXPECT_EQ(count_debug_text(refused), 1) << c.name << "\n" << debug_text();
    }
    EXPECT_EQ(count_debug_text("[Android:ERROR] CON refused: it names 127.0.0.2:" +
                               std::to_string(victim.port) +
                               " but came from 127.0.0.1; a phone must announce the "
                               "address it sends from\n"),
              1)
        << debug_text();
    phone_packet packet;
    EXPECT_EQ(phone_receive(&phone, &packet, 0), 0);
    EXPECT_EQ(count_debug_text(" connected.\n"), 0) << debug_text();

    // After an accepted one, the next refusal is logged again, and the
    // stream stays where the accepted one aimed it.
    connect_phone();
    ASSERT_TRUE(phone_send(&phone, con_naming("127.0.0.2", victim.port)));
    EXPECT_TRUE(wait_for_condition([&] { return count_debug_text(refused) == 2; }, 3000))
        << debug_text();
    EXPECT_FALSE(victim.gets_led(300));
    buffer.slider_leds[5] = 0x5A;
    EXPECT_TRUE(receive_matching(&phone, &packet, [](const phone_packet &p) {
        return phone_is_led(p) && p[9] == 0x5A;
    }));
}

// The port may differ from the sender's: an app may receive on another
// socket of its own address. Any loopback address serves as its own.
TEST_F(android_udp, con_naming_its_own_address_is_accepted_on_any_port)
{
    for (const char *address : {"127.0.0.1", "127.0.0.2"}) {
        SCOPED_TRACE(address);
        udp_peer sender(address), receiver(address);
        ASSERT_TRUE(sender.send_to(port, con_naming(address, receiver.port)));
        std::string line = std::string("[Android: INFO] Device ") + address + ":" +
                           std::to_string(receiver.port) + " connected.\n";
        ASSERT_TRUE(wait_for_debug_text(line, 3000)) << debug_text();
        EXPECT_TRUE(receiver.gets_led(3000));
        EXPECT_FALSE(sender.gets_led(0));
    }
    EXPECT_EQ(count_debug_text(refused), 0) << debug_text();
}

class android_udp_start : public android_server_test {};

// The senders' table of 64: a 65th sender is refused while all of them
// stream, said once however often it sends, and its input is dropped. Once
// they have all been silent a second, the one silent longest gives way (not
// the first entry), and a sender that gave way is a newcomer again.
TEST_F(android_udp_start, a_full_sender_table_refuses_until_one_falls_silent)
{
    start_server("tcp=0\n", false);
    std::deque<udp_peer> senders;
    for (int i = 0; i < android_sender_limit; ++i)
        senders.emplace_back("127.0.0.1");
    // A coin from `from`: all sent before it have been read.
    auto sync = [&](const udp_peer &from) {
        buffer.coin_request = 0;
        ASSERT_TRUE(from.send_to(port, phone_fnc(1)));
        ASSERT_TRUE(wait_for_condition([&] { return buffer.coin_request == 1; }, 3000));
    };
    // senders[1] the one silent longest, by more than datagrams that pass
    // one another on a loaded machine; senders[0] in the first entry.
    ASSERT_TRUE(senders[0].send_to(port, phone_inp(1, input_with(0))));
    ASSERT_NO_FATAL_FAILURE(sync(senders[1]));
    usleep(20 * 1000);
    for (size_t i = 2; i < senders.size(); ++i)
        ASSERT_TRUE(senders[i].send_to(port, phone_inp(1, input_with(0))));
    ASSERT_NO_FATAL_FAILURE(sync(senders[0]));
    udp_peer newcomer("127.0.0.1");
    const std::string refused =
        "[Android: INFO] Device refused: all 64 senders are streaming\n";
    for (uint32_t sequence : {1u, 2u})
        ASSERT_TRUE(newcomer.send_to(port, phone_inp(sequence, input_with(0x66))));
    ASSERT_NO_FATAL_FAILURE(sync(senders[0]));
    EXPECT_EQ(count_debug_text(refused), 1) << debug_text();
    EXPECT_EQ(buffer.slider_pressure[31], 0);

    usleep(1100 * 1000); // every sender past the streaming window
    ASSERT_TRUE(newcomer.send_to(port, phone_inp(3, input_with(0x66))));
    EXPECT_TRUE(wait_for_condition([&] { return buffer.slider_pressure[31] == 0x66; }, 3000));
    EXPECT_EQ(count_debug_text("[Android: INFO] Device 127.0.0.1:" +
                               std::to_string(senders[1].port) + " disconnected (silent for "),
              1)
        << debug_text();
    EXPECT_EQ(count_debug_text("giving way to a new device)\n"), 1) << debug_text();

    // All streaming again but the one that gave way, which is refused.
    for (size_t i = 0; i < senders.size(); ++i) {
        if (i != 1) {
            ASSERT_TRUE(senders[i].send_to(port, phone_inp(2, input_with(0))));
        }
    }
    ASSERT_TRUE(newcomer.send_to(port, phone_inp(4, input_with(0x66))));
    ASSERT_NO_FATAL_FAILURE(sync(senders[0]));
    ASSERT_TRUE(senders[1].send_to(port, phone_inp(2, input_with(0x77))));
    ASSERT_NO_FATAL_FAILURE(sync(senders[0]));
    EXPECT_EQ(count_debug_text(refused), 2) << debug_text();
    EXPECT_EQ(count_debug_text("giving way to a new device)\n"), 1) << debug_text();
    EXPECT_EQ(buffer.slider_pressure[31], 0x66);
}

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
