/*
 * The Android server's bounds against idle and hostile peers, on real
 * loopback sockets: the cap on TCP connections (max_phones) and who gives
 * way when it is reached, the close of connections that send no valid
 * packet, and the threads that stay bounded meanwhile. Then the slot table
 * itself, driven with records that no thread serves, so that a hand-over
 * that waited for the leaving connection's threads would show.
 */
#include "tests/support/android_fixture.h"

#include "chuniio/src/android_slots.h"

#include <atomic>
#include <future>
#include <thread>

namespace {

phone_input input_with(uint8_t value)
{
    phone_input input{};
    memset(input.air, 1, sizeof(input.air));
    memset(input.slider, value, sizeof(input.slider));
    input.test = 1;
    input.service = 1;
    return input;
}

// Reads what the server sends until it closes: true when it closed within
// the time-out.
bool closed_within(phone_link *phone, int timeout_ms)
{
    double deadline = monotonic_ms() + timeout_ms;
    phone_packet packet;
    for (;;) {
        int left = (int)(deadline - monotonic_ms());
        if (left <= 0)
            return false;
        int result = phone_receive(phone, &packet, left);
        if (result == -1)
            return true;
        if (result == 0)
            return false;
    }
}

// A phone that sends "INP" every 5 ms on a thread of its own until stopped.
struct streaming_phone {
    phone_link link;
    std::atomic<bool> running{true};
    std::thread thread;

    void start()
    {
        thread = std::thread([this] {
            for (uint32_t sequence = 1; running.load(); ++sequence) {
                phone_send(&link, phone_inp(sequence, input_with(0x11)));
                usleep(5000);
            }
        });
    }
    void stop()
    {
        running.store(false);
        thread.join();
    }
};

class android_limits : public android_server_test {
protected:
    void start_with(const std::string &settings)
    {
        start_server(settings, true);
    }

    // Connected and seen by the server (its accept line is out).
    phone_link accepted_phone()
    {
        int before = count_debug_text(" connected.\n");
        phone_link phone = open_phone(true);
        EXPECT_TRUE(wait_for_condition(
            [&] { return count_debug_text(" connected.\n") > before; }, 3000));
        return phone;
    }

    // The server received everything sent before (its coin came through).
    void sync(phone_link *phone)
    {
        buffer.coin_request = 0;
        ASSERT_TRUE(phone_send(phone, phone_fnc(1)));
        ASSERT_TRUE(wait_for_condition([&] { return buffer.coin_request == 1; }, 3000));
    }

    // The phone gets the LED colour the host sets now.
    bool plays(phone_link *phone, uint8_t colour)
    {
        buffer.slider_leds[0] = colour;
        phone_packet led;
        return receive_matching(phone, &led, [&](const phone_packet &p) {
            return phone_is_led(p) && p[4] == colour;
        });
    }
};

const char giving_way[] = "giving way to a new device)\n";
const char unheard[] = "[Android: INFO] Device disconnected (no valid packet within 3000 ms)\n";

} // namespace

// Twelve idle sockets beside a phone that streams, with a cap of 4: the
// threads never pass 4 connections' worth, the oldest idle sockets give
// way as new ones come and the last ones are closed when their 3 s are up,
// while the phone plays on.
TEST_F(android_limits, idle_sockets_past_the_cap_beside_a_streaming_phone)
{
    start_with("max_phones=4\n");
    int base = thread_count(getpid());
    streaming_phone phone;
    phone.link = accepted_phone();
    phone.start();
    ASSERT_TRUE(wait_for_condition([&] { return buffer.slider_pressure[0] == 0x11; }, 3000));

    std::vector<phone_link> idle;
    int most = 0;
    for (int i = 0; i < 12; ++i) {
        idle.push_back(accepted_phone());
        most = std::max(most, thread_count(getpid()));
    }
    // Two per connection and the phone's sending thread; the threads of the
    // connections that gave way last may still be on their way out (an LED
    // sender looks again only after its 50 ms wait, and a loaded machine
    // lets two such connections overlap). Without the cap it would be
    // 2 * 13 + 1.
    EXPECT_LE(most, base + 2 * 4 + 1 + 2 * 2);
    EXPECT_TRUE(wait_for_condition([&] { return count_debug_text(giving_way) == 12 - 3; }, 3000))
        << debug_text();
    for (size_t i = 0; i < idle.size(); ++i)
        EXPECT_TRUE(closed_within(&idle[i], 5000)) << "idle socket " << i;
    EXPECT_EQ(count_debug_text(unheard), 3) << debug_text();

    EXPECT_TRUE(plays(&phone.link, 0x42));
    phone.stop();
    sync(&phone.link);
    EXPECT_EQ(buffer.slider_pressure[0], 0x11);
    EXPECT_TRUE(wait_for_condition([&] { return thread_count(getpid()) == base + 2; }, 3000))
        << thread_count(getpid()) << " threads, " << base + 2 << " expected";
    for (phone_link &socket : idle)
        phone_close(&socket, false);
    phone_close(&phone.link, false);
}

// A full cap of streaming phones keeps them all: the newcomer is refused.
TEST_F(android_limits, streaming_phones_keep_their_places)
{
    start_with("max_phones=2\n");
    streaming_phone first, second;
    first.link = accepted_phone();
    second.link = accepted_phone();
    sync(&first.link); // both heard before the newcomer comes
    sync(&second.link);
    first.start();
    second.start();

    phone_link newcomer = open_phone(true);
    EXPECT_TRUE(closed_within(&newcomer, 3000));
    EXPECT_TRUE(wait_for_debug_text(
        "[Android: INFO] Device refused: all 2 connections are streaming\n", 3000))
        << debug_text();
    EXPECT_EQ(count_debug_text(giving_way), 0);
    EXPECT_TRUE(plays(&first.link, 0x43));
    EXPECT_TRUE(plays(&second.link, 0x43));
    first.stop();
    second.stop();
    phone_close(&newcomer, false);
    phone_close(&first.link, false);
    phone_close(&second.link, false);
}

// Of two phones that went quiet, the one silent longer gives way, and
// what it held is cleared; the other and the newcomer play.
TEST_F(android_limits, the_phone_silent_longest_gives_way)
{
    start_with("max_phones=2\n");
    phone_link older = accepted_phone();
    ASSERT_TRUE(phone_send(&older, phone_inp(1, input_with(0x66))));
    sync(&older);
    phone_link newer = accepted_phone();
    usleep(200 * 1000);
    sync(&newer);
    usleep(1100 * 1000); // both past the streaming window
    ASSERT_FALSE(input_is_clear(buffer));

    phone_link newcomer = open_phone(true);
    EXPECT_TRUE(closed_within(&older, 3000));
    EXPECT_EQ(count_debug_text(giving_way), 1) << debug_text();
    EXPECT_TRUE(wait_for_condition([&] { return input_is_clear(buffer); }, 3000));
    EXPECT_TRUE(plays(&newer, 0x44));
    EXPECT_TRUE(plays(&newcomer, 0x44));
    // Woken by its stop, the leaver ends without a line of its own.
    EXPECT_EQ(count_debug_text("Device disconnected"), 1) << debug_text();
    phone_close(&older, false);
    phone_close(&newer, false);
    phone_close(&newcomer, false);
}

// A socket that never sent a valid packet gives way before a phone that
// played and paused, even one silent for longer.
TEST_F(android_limits, an_unheard_socket_gives_way_before_a_paused_phone)
{
    start_with("max_phones=2\n");
    phone_link paused = accepted_phone();
    sync(&paused);
    usleep(1200 * 1000); // past the streaming window
    phone_link unheard = accepted_phone();

    phone_link newcomer = open_phone(true);
    EXPECT_TRUE(closed_within(&unheard, 3000));
    EXPECT_EQ(count_debug_text(giving_way), 1) << debug_text();
    EXPECT_TRUE(plays(&paused, 0x46));
    EXPECT_TRUE(plays(&newcomer, 0x46));
    phone_close(&paused, false);
    phone_close(&unheard, false);
    phone_close(&newcomer, false);
}

// Below the cap: a socket that sends nothing, and one that sends bytes that
// never make a valid packet, are closed 3 s after their accept; a phone
// that sent one valid packet stays however long it is silent.
TEST_F(android_limits, no_valid_packet_within_three_seconds_closes)
{
    start_with("");
    phone_link silent = accepted_phone();
    phone_link noisy = accepted_phone();
    phone_link quiet = accepted_phone();
    double accepted = monotonic_ms();
    sync(&quiet);
    static const phone_packet unknown = {3, 'X', 'Y', 'Z'};
    // More often than the 50 ms receive timeout, until the PC has closed it:
    // its bytes alone must end it, not a pause between them.
    bool sent_until_closed = false;
    while (!sent_until_closed && monotonic_ms() - accepted < 4500) {
        sent_until_closed = !phone_send(&noisy, unknown);
        usleep(10 * 1000);
    }
    EXPECT_TRUE(sent_until_closed);
    EXPECT_TRUE(closed_within(&silent, 2500));
    EXPECT_TRUE(closed_within(&noisy, 2500));
    double closed = monotonic_ms() - accepted;
    EXPECT_GE(closed, 2900);
    EXPECT_EQ(count_debug_text(unheard), 2) << debug_text();
    usleep(500 * 1000);
    EXPECT_TRUE(plays(&quiet, 0x45));
    phone_close(&silent, false);
    phone_close(&noisy, false);
    phone_close(&quiet, false);
}

// The cap as set: `cap` idle sockets all fit, one more makes one give way;
// a setting outside 1 to 64 says what it became.
struct cap_case {
    const char *name;
    const char *settings;
    int cap;
    const char *warning; // "" for none
};

void PrintTo(const cap_case &c, std::ostream *out)
{
    *out << c.name;
}

class android_cap : public android_limits,
                    public ::testing::WithParamInterface<cap_case> {};

TEST_P(android_cap, the_setting_caps_the_connections)
{
    start_with(GetParam().settings);
    if (GetParam().warning[0] != '\0') {
        EXPECT_EQ(count_debug_text(GetParam().warning), 1) << debug_text();
    }
    EXPECT_EQ(count_debug_text("[WARN]"), GetParam().warning[0] != '\0' ? 1 : 0) << debug_text();
    std::vector<phone_link> sockets;
    for (int i = 0; i < GetParam().cap; ++i)
        sockets.push_back(accepted_phone());
    EXPECT_EQ(count_debug_text(giving_way), 0) << debug_text();
    sockets.push_back(accepted_phone());
    EXPECT_TRUE(wait_for_condition([&] { return count_debug_text(giving_way) == 1; }, 3000))
        << debug_text();
    EXPECT_TRUE(closed_within(&sockets[0], 3000));
    for (phone_link &socket : sockets)
        phone_close(&socket, false);
}

INSTANTIATE_TEST_SUITE_P(
    settings, android_cap,
    ::testing::Values(
        cap_case{"default", "", 8, ""}, cap_case{"three", "max_phones=3\n", 3, ""},
        cap_case{"zero_is_one", "max_phones=0\n", 1,
                 "[WARN] [strumlight] max_phones=\"0\" is outside 1 to 64: using 1\n"},
        cap_case{"above_64_is_64", "max_phones=1000\n", 64,
                 "[WARN] [strumlight] max_phones=\"1000\" is outside 1 to 64: using 64\n"}),
    [](const ::testing::TestParamInfo<cap_case> &info) { return info.param.name; });

namespace {

// The slot table with records that no thread serves: nothing lets go of a
// record until the test does.
class android_slot_table : public sandbox_test {
protected:
    void TearDown() override
    {
        while (!records.empty())
            leave(records.back());
        sandbox_test::TearDown();
    }

    android_connection *record()
    {
        SOCKET sock = socket(AF_INET, SOCK_STREAM, 0);
        android_connection *connection = android_connection_create(sock, true, &buffer, 2);
        EXPECT_NE(connection, nullptr);
        records.push_back(connection);
        return connection;
    }
    static void stream(android_connection *connection)
    {
        connection->heard.store(true);
        connection->last_heard.store(GetTickCount());
    }
    // Both holders let go, as its two threads would when they end.
    void leave(android_connection *connection)
    {
        records.erase(std::find(records.begin(), records.end(), connection));
        android_connection_leave(connection);
        android_connection_leave(connection);
    }
    // The listener's take, on a thread of its own.
    static std::future<bool> take(android_connection *connection)
    {
        return std::async(std::launch::async, android_slots_take, connection);
    }
    static bool returns_within(std::future<bool> &pending, int timeout_ms)
    {
        return pending.wait_for(std::chrono::milliseconds(timeout_ms)) ==
               std::future_status::ready;
    }

    shared_buffer buffer{};
    std::vector<android_connection *> records;
};

} // namespace

// The silent connection is stopped and its place handed over at once; its
// record lives on until its holders leave, and their leaving takes nothing
// from the newcomer.
TEST_F(android_slot_table, the_place_is_handed_over_before_the_leaver_ends)
{
    android_slots_init(2);
    android_connection *silent = record(), *streaming = record();
    stream(streaming);
    ASSERT_TRUE(android_slots_take(silent));
    ASSERT_TRUE(android_slots_take(streaming));

    android_connection *newcomer = record();
    std::future<bool> taken = take(newcomer);
    bool returned = returns_within(taken, 3000);
    EXPECT_TRUE(returned) << "the newcomer waited for the leaver's threads";
    EXPECT_FALSE(silent->running.load());
    EXPECT_FALSE(silent->connected.load());
    EXPECT_EQ(WaitForSingleObject(silent->stop_event, 0), WAIT_OBJECT_0);
    leave(silent);
    EXPECT_TRUE(taken.get());
    EXPECT_EQ(count_debug_text("giving way to a new device)\n"), 1) << debug_text();

    // The table is still full: the newcomer holds the leaver's old place.
    android_connection *next = record();
    EXPECT_TRUE(android_slots_take(next));
    EXPECT_EQ(count_debug_text("giving way to a new device)\n"), 2) << debug_text();
    EXPECT_FALSE(newcomer->running.load());
    EXPECT_TRUE(streaming->running.load());
}

// A connection that ended by itself (a "DIS", a closed socket) gives its
// place at once, with no line of giving way.
TEST_F(android_slot_table, an_ended_connection_gives_its_place_at_once)
{
    android_slots_init(1);
    android_connection *ended = record();
    stream(ended);
    ASSERT_TRUE(android_slots_take(ended));
    android_connection_stop(ended);

    std::future<bool> taken = take(record());
    EXPECT_TRUE(returns_within(taken, 3000));
    leave(ended);
    EXPECT_TRUE(taken.get());
    EXPECT_EQ(count_debug_text("giving way"), 0) << debug_text();
}

// A flood that outruns the leavers' ends: with android_max_leaving of them
// still on their way out, the next newcomer waits until one has ended.
TEST_F(android_slot_table, too_many_on_their_way_out_make_a_newcomer_wait)
{
    android_slots_init(1);
    std::vector<android_connection *> leavers;
    for (int i = 0; i <= android_max_leaving; ++i) {
        leavers.push_back(record());
        ASSERT_TRUE(android_slots_take(leavers.back()));
    }
    leavers.pop_back(); // the one that holds the place

    std::future<bool> taken = take(record());
    EXPECT_FALSE(returns_within(taken, 300));
    leave(leavers.front());
    EXPECT_TRUE(returns_within(taken, 3000));
    EXPECT_TRUE(taken.get());
}
