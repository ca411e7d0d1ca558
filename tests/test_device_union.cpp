/*
 * Several devices at once: the device table's union of their inputs and its
 * card rule on a block of the test's own, then two and three devices that
 * stream over TCP, over UDP (each sender a device) and as an Android phone
 * beside iOS devices through the usbmux stand-in. The game must see one
 * steady union: every device's touch, none of them flickering, and a leaving
 * device taking only its own cells (and its own card) with it.
 */
#include "tests/support/android_fixture.h"
#include "tests/support/ios_fixture.h"

#include "chuniio/src/device_table.h"
#include "compat/test_hooks.h"

#include <atomic>
#include <thread>

namespace {

struct cell {
    int index;
    uint8_t pressure;
};

// A device's input: pressed cells, blocked beams (bit n: beam n), buttons.
device_input input_of(std::initializer_list<cell> cells, uint8_t beams = 0,
                      bool test = false, bool service = false)
{
    device_input input{};
    for (const cell &c : cells)
        input.slider_pressure[c.index] = c.pressure;
    for (int beam = 0; beam < 6; ++beam)
        input.air_beams[beam] = (beams >> beam) & 1;
    input.test_button = test;
    input.service_button = service;
    return input;
}

// The block's controls as one device's input, to compare whole.
device_input seen_in(const shared_buffer &block)
{
    device_input seen{};
    memcpy(seen.air_beams, block.air_beams, sizeof(seen.air_beams));
    memcpy(seen.slider_pressure, block.slider_pressure, sizeof(seen.slider_pressure));
    seen.test_button = block.test_button;
    seen.service_button = block.service_button;
    return seen;
}

std::string shown(const device_input &input)
{
    std::string text;
    const uint8_t *bytes = (const uint8_t *)&input;
    for (size_t i = 0; i < sizeof(input); ++i)
        text += (i == 6 || i == 38 ? " | " : " ") + std::to_string(bytes[i]);
    return text;
}

} // namespace

// Found by the checks beside the type, in the global namespace.
bool operator==(const device_input &a, const device_input &b)
{
    return memcmp(&a, &b, sizeof(a)) == 0;
}

// Each case's devices join in order; the union is checked, then the first
// device leaves and the union of the others is checked.
TEST(device_table, the_block_holds_the_union_of_the_live_devices)
{
    static const struct {
        const char *name;
        std::vector<device_input> devices;
        device_input both, after_first_leaves;
    } cases[] = {
        {"a device alone", {input_of({{0, 200}, {31, 7}}, 0x02, true)},
         input_of({{0, 200}, {31, 7}}, 0x02, true), input_of({})},
        {"an idle device beside a playing one", {input_of({}), input_of({{3, 200}}, 0x3f)},
         input_of({{3, 200}}, 0x3f), input_of({{3, 200}}, 0x3f)},
        {"the highest pressure per cell",
         {input_of({{5, 80}, {6, 200}}), input_of({{5, 150}, {6, 20}})},
         input_of({{5, 150}, {6, 200}}), input_of({{5, 150}, {6, 20}})},
        {"beams and buttons of any device",
         {input_of({}, 0x01, true), input_of({}, 0x20, false, true), input_of({})},
         input_of({}, 0x21, true, true), input_of({}, 0x20, false, true)},
        {"three devices on one cell",
         {input_of({{0, 30}}), input_of({{0, 10}}), input_of({{0, 20}, {31, 255}})},
         input_of({{0, 30}, {31, 255}}), input_of({{0, 20}, {31, 255}})},
    };
    for (const auto &c : cases) {
        shared_buffer block{};
        std::vector<int> slots;
        for (const device_input &input : c.devices) {
            slots.push_back(device_table_join());
            ASSERT_NE(slots.back(), device_none) << c.name;
            device_table_set_input(&block, slots.back(), &input);
        }
        EXPECT_EQ(seen_in(block), c.both) << c.name << ":\n" << shown(seen_in(block));
        device_table_leave(&block, slots[0]);
        EXPECT_EQ(seen_in(block), c.after_first_leaves)
            << c.name << ", the first left:\n" << shown(seen_in(block));
        for (size_t i = 1; i < slots.size(); ++i)
            device_table_leave(&block, slots[i]);
        EXPECT_TRUE(input_is_clear(block)) << c.name;
    }
}

// A device's new input replaces its old one; a device that has not sent
// anything adds nothing; the LED colours and requests are left alone.
TEST(device_table, a_device_replaces_only_its_own_input)
{
    shared_buffer block{};
    block.slider_leds[0] = 0x55;
    block.coin_request = 1;
    int a = device_table_join(), b = device_table_join(), silent = device_table_join();
    device_input held = input_of({{1, 100}, {2, 100}}, 0x04, true);
    device_table_set_input(&block, a, &held);
    device_input other = input_of({{2, 50}, {9, 60}});
    device_table_set_input(&block, b, &other);
    device_input let_go = input_of({{2, 10}});
    device_table_set_input(&block, a, &let_go);
    EXPECT_EQ(seen_in(block), input_of({{2, 50}, {9, 60}})) << shown(seen_in(block));
    EXPECT_EQ(block.slider_leds[0], 0x55);
    EXPECT_EQ(block.coin_request, 1);
    for (int slot : {a, b, silent})
        device_table_leave(&block, slot);
}

// Past the table's size a device gets no slot, said once; its input reaches
// nothing. A slot that comes free is taken again.
TEST_F(sandbox_test, a_full_device_table_refuses_and_recovers)
{
    shared_buffer block{};
    std::vector<int> slots;
    for (int i = 0; i < device_table_size; ++i) {
        slots.push_back(device_table_join());
        ASSERT_NE(slots.back(), device_none);
    }
    EXPECT_EQ(device_table_join(), device_none);
    EXPECT_EQ(device_table_join(), device_none);
    EXPECT_EQ(count_debug_text("[WARN] 128 devices at once: a new one's input is ignored "
                               "until one leaves\n"),
              1)
        << debug_text();
    device_input pressed = input_of({{0, 9}});
    device_table_set_input(&block, device_none, &pressed);
    EXPECT_TRUE(input_is_clear(block));

    device_table_leave(&block, slots[5]);
    EXPECT_EQ(device_table_join(), slots[5]);
    for (int slot : slots)
        device_table_leave(&block, slot);
}

// Steps of devices A, B and C with the card: whether a leave took the card
// off, and whether a card lies on after each step.
TEST(device_table, a_card_leaves_with_the_device_that_laid_it)
{
    enum action { lay, lift, leave };
    struct step {
        int device; // 0, 1, 2: A, B, C
        action what;
        bool removed; // for a leave
        bool card_on;
    };
    static const struct {
        const char *name;
        std::vector<step> steps;
    } cases[] = {
        {"its own leave takes it", {{0, lay, false, true}, {0, leave, true, false}}},
        {"another's leave does not", {{0, lay, false, true}, {1, leave, false, true}}},
        {"a card laid since by another stays",
         {{0, lay, false, true}, {1, lay, false, true}, {0, leave, false, true},
          {1, leave, true, false}}},
        {"a card taken off by its phone is no removal at its leave",
         {{0, lay, false, true}, {0, lift, false, false}, {0, leave, false, false}}},
        {"taken off by another, laid by none",
         {{0, lay, false, true}, {1, lift, false, false}, {0, leave, false, false},
          {1, leave, false, false}}},
        {"the newest of three",
         {{0, lay, false, true}, {1, lay, false, true}, {2, lay, false, true},
          {1, leave, false, true}, {2, leave, true, false}}},
    };
    for (const auto &c : cases) {
        shared_buffer block{};
        int slots[3];
        for (int &slot : slots)
            slot = device_table_join();
        bool left[3] = {};
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const step &s = c.steps[i];
            uint8_t crd[16] = {15, 'C', 'R', 'D', s.what == lay, 0};
            memset(crd + 6, 0x10 * (s.device + 1), 10);
            if (s.what == leave) {
                EXPECT_EQ(device_table_leave(&block, slots[s.device]), s.removed)
                    << c.name << ", step " << i;
                left[s.device] = true;
            } else {
                device_table_put_card(&block, slots[s.device], crd);
            }
            EXPECT_EQ(block.remote_card_present != 0, s.card_on) << c.name << ", step " << i;
        }
        for (int d = 0; d < 3; ++d) {
            if (!left[d])
                device_table_leave(&block, slots[d]);
        }
    }
}

// A slot that comes free is no heir to the card of the device that had it.
TEST(device_table, a_reused_slot_does_not_own_the_old_card)
{
    shared_buffer block{};
    int a = device_table_join(), b = device_table_join();
    uint8_t crd[16] = {15, 'C', 'R', 'D', 1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    device_table_put_card(&block, a, crd);
    device_table_put_card(&block, b, crd);
    EXPECT_FALSE(device_table_leave(&block, a));
    int again = device_table_join();
    ASSERT_EQ(again, a);
    EXPECT_FALSE(device_table_leave(&block, again));
    EXPECT_TRUE(device_table_leave(&block, b));
}

// Two receivers that store inputs at once while the clock ticks on: the
// union never drops a device that has just sent, as it would if a receiver
// judged the others' ages by a time read before it waited for the table.
TEST(device_table, receivers_at_once_never_drop_each_other)
{
    shared_buffer block{};
    const device_input inputs[2] = {input_of({{0, 200}}), input_of({{1, 100}})};
    int slots[2] = {device_table_join(), device_table_join()};
    for (int n = 0; n < 2; ++n)
        device_table_set_input(&block, slots[n], &inputs[n]);
    std::atomic<bool> running{true};
    auto receiver = [&](int n) {
        while (running)
            device_table_set_input(&block, slots[n], &inputs[n]);
    };
    std::thread receivers[2] = {std::thread(receiver, 0), std::thread(receiver, 1)};
    std::thread clock([&] {
        while (running) {
            compat_advance_time(1);
            usleep(200);
        }
    });
    const device_input both = input_of({{0, 200}, {1, 100}});
    int other = 0;
    for (int i = 0; i < 1000000; ++i) {
        std::atomic_signal_fence(std::memory_order_seq_cst); // read it afresh
        other += !(seen_in(block) == both);
    }
    running = false;
    for (std::thread &t : receivers)
        t.join();
    clock.join();
    EXPECT_EQ(other, 0) << "samples without one of the devices";
    for (int slot : slots)
        device_table_leave(&block, slot);
}

namespace {

// Sends what `next` makes every millisecond from a thread of its own, as an
// app streams its state, until stopped.
class streamer {
public:
    void start(std::function<void(uint32_t)> next)
    {
        running = true;
        thread = std::thread([this, next] {
            for (uint32_t sequence = 1; running; ++sequence) {
                next(sequence);
                usleep(1000);
            }
        });
    }
    void stop()
    {
        running = false;
        if (thread.joinable())
            thread.join();
    }
    ~streamer() { stop(); }

private:
    std::atomic<bool> running{false};
    std::thread thread;
};

phone_input android_input(std::initializer_list<cell> cells, uint8_t beams = 0,
                          bool test = false)
{
    device_input input = input_of(cells, beams, test);
    phone_input packet{};
    memcpy(packet.air, input.air_beams, sizeof(packet.air));
    memcpy(packet.slider, input.slider_pressure, sizeof(packet.slider));
    packet.test = test;
    return packet;
}

// Watches the block for `ms`: the samples at which it differed from
// `expected`.
int samples_other_than(const shared_buffer &block, const device_input &expected, int ms)
{
    int other = 0;
    double until = monotonic_ms() + ms;
    while (monotonic_ms() < until) {
        if (!(seen_in(block) == expected))
            ++other;
        usleep(200);
    }
    return other;
}

bool block_becomes(const shared_buffer &block, const device_input &expected)
{
    return wait_for_condition([&] { return seen_in(block) == expected; }, 3000);
}

class android_union : public android_server_test {
protected:
    void TearDown() override
    {
        for (streamer &s : streams)
            s.stop();
        for (phone_link &phone : phones)
            phone_close(&phone, false);
        android_server_test::TearDown();
    }

    // Phone `n` streams `input` as "INP" packets.
    void stream(int n, const phone_input &input)
    {
        streams[n].stop();
        phone_link *phone = &phones[n];
        streams[n].start([phone, input](uint32_t sequence) {
            phone_send(phone, phone_inp(sequence, input));
        });
    }

    void open_phones(int count, bool tcp)
    {
        for (int n = 0; n < count; ++n)
            phones[n] = open_phone(tcp);
    }

    // Three idle, a touch on the left, one on the right with a beam and test.
    void play_three()
    {
        stream(0, android_input({}));
        stream(1, android_input({{0, 200}, {1, 200}}));
        stream(2, android_input({{30, 90}, {31, 90}}, 0x08, true));
        const device_input all = input_of({{0, 200}, {1, 200}, {30, 90}, {31, 90}}, 0x08, true);
        ASSERT_TRUE(block_becomes(buffer, all)) << shown(seen_in(buffer));
        EXPECT_EQ(samples_other_than(buffer, all, 300), 0) << "the controls flicker";
    }

    streamer streams[3];
    phone_link phones[3];
};

} // namespace

TEST_F(android_union, two_tcp_phones_one_idle_never_flicker)
{
    start_server("", true);
    open_phones(2, true);
    stream(0, android_input({}));
    stream(1, android_input({{4, 200}, {5, 200}}));
    const device_input held = input_of({{4, 200}, {5, 200}});
    ASSERT_TRUE(block_becomes(buffer, held)) << shown(seen_in(buffer));
    EXPECT_EQ(samples_other_than(buffer, held, 300), 0) << "the controls flicker";

    // The playing phone leaves: its cells go, though the idle one streams.
    streams[1].stop();
    phone_close(&phones[1], true);
    EXPECT_TRUE(block_becomes(buffer, input_of({}))) << shown(seen_in(buffer));
}

TEST_F(android_union, three_tcp_phones_show_every_touch_and_a_leaving_one_takes_its_own)
{
    start_server("", true);
    open_phones(3, true);
    ASSERT_NO_FATAL_FAILURE(play_three());
    streams[2].stop();
    phone_close(&phones[2], false);
    const device_input left_only = input_of({{0, 200}, {1, 200}});
    EXPECT_TRUE(block_becomes(buffer, left_only)) << shown(seen_in(buffer));
    EXPECT_EQ(samples_other_than(buffer, left_only, 100), 0);
}

// A phone that reconnected leaves its old connection behind, still open
// but silent: the cells it held go within a second while the new one
// streams, and come back only if it sends again.
TEST_F(android_union, a_silent_connection_lets_go_while_another_streams)
{
    start_server("", true);
    open_phones(2, true);
    stream(1, android_input({{20, 50}}));
    const device_input streaming = input_of({{20, 50}});
    ASSERT_TRUE(block_becomes(buffer, streaming)) << shown(seen_in(buffer));
    ASSERT_TRUE(phone_send(&phones[0], phone_inp(1, android_input({{7, 200}}))));
    const device_input both = input_of({{7, 200}, {20, 50}});
    ASSERT_TRUE(block_becomes(buffer, both)) << shown(seen_in(buffer));
    EXPECT_TRUE(block_becomes(buffer, streaming)) << shown(seen_in(buffer));
    EXPECT_EQ(samples_other_than(buffer, streaming, 100), 0);

    ASSERT_TRUE(phone_send(&phones[0], phone_inp(2, android_input({{7, 200}}))));
    EXPECT_TRUE(block_becomes(buffer, both)) << shown(seen_in(buffer));
    EXPECT_EQ(count_debug_text("disconnected"), 0) << debug_text();
}

// Over UDP a device is a sender's address and port; a "DIS" takes only that
// sender out.
TEST_F(android_union, three_udp_senders_and_a_dis)
{
    start_server("tcp=0\n", false);
    open_phones(3, false);
    ASSERT_NO_FATAL_FAILURE(play_three());
    streams[1].stop();
    ASSERT_TRUE(phone_send(&phones[1], phone_dis()));
    const device_input right_only = input_of({{30, 90}, {31, 90}}, 0x08, true);
    EXPECT_TRUE(block_becomes(buffer, right_only)) << shown(seen_in(buffer));
    EXPECT_EQ(samples_other_than(buffer, right_only, 100), 0);
}

// Another device leaving leaves the card of the phone that laid it; that
// phone's own leave takes it.
TEST_F(android_union, the_card_stays_while_its_phone_stays)
{
    start_server("", true);
    open_phones(2, true);
    static const uint8_t card[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    ASSERT_TRUE(phone_send(&phones[0], phone_crd(1, 0, card)));
    ASSERT_TRUE(phone_send(&phones[1], phone_inp(1, android_input({{0, 1}}))));
    ASSERT_TRUE(wait_for_condition([&] {
        return buffer.remote_card_present != 0 && buffer.slider_pressure[0] == 1;
    }, 3000));
    phone_close(&phones[1], true);
    ASSERT_TRUE(block_becomes(buffer, input_of({})));
    usleep(50 * 1000);
    EXPECT_NE(buffer.remote_card_present, 0);
    EXPECT_EQ(count_debug_text("Remote card removed"), 0) << debug_text();

    phone_close(&phones[0], false);
    EXPECT_TRUE(wait_for_condition([&] { return buffer.remote_card_present == 0; }, 3000));
    EXPECT_TRUE(wait_for_debug_text("[Android: INFO] Remote card removed.\n", 3000))
        << debug_text();
}

namespace {

// The iOS server and the Android server on one block: an Android phone
// beside iOS devices.
class mixed_union : public ios_server_test {
protected:
    void SetUp() override
    {
        ios_server_test::SetUp();
        port = free_loopback_port(SOCK_STREAM);
        ASSERT_NE(port, 0);
        write_ini("[strumlight]\nport=" + std::to_string(port) + "\n");
        ASSERT_EQ(android_server_init(&buffer), S_OK);
        ASSERT_TRUE(wait_for_debug_text("Waiting for device on port", 5000)) << debug_text();
        start_server();
        std::string error;
        ASSERT_TRUE(phone_open(&android, "127.0.0.1", port, true, &error)) << error;
    }

    void TearDown() override
    {
        for (streamer &s : streams)
            s.stop();
        phone_close(&android, false);
        ios_server_test::TearDown();
    }

    // An iOS device streaming `packet` on `fd`.
    void stream_ios(int n, int fd, const bytes &packet)
    {
        streams[n].stop();
        streams[n].start([fd, packet](uint32_t) { send_all(fd, packet); });
    }

    uint16_t port = 0;
    phone_link android;
    streamer streams[3];
};

} // namespace

TEST_F(mixed_union, an_android_phone_beside_an_idle_ios_device)
{
    int ios = connect_phone();
    ASSERT_GE(ios, 0);
    stream_ios(0, ios, ios_inp(0, 0, 0, 0));
    phone_link *phone = &android;
    const phone_input sweep = android_input({{10, 120}, {11, 120}}, 0x3f);
    streams[1].start([phone, sweep](uint32_t sequence) {
        phone_send(phone, phone_inp(sequence, sweep));
    });
    const device_input both = input_of({{10, 120}, {11, 120}}, 0x3f);
    ASSERT_TRUE(block_becomes(buffer, both)) << shown(seen_in(buffer));
    EXPECT_EQ(samples_other_than(buffer, both, 300), 0) << "the beams flicker";

    // The iOS device leaves: the phone's input stays.
    streams[0].stop();
    close_phone(ios, 1);
    EXPECT_EQ(samples_other_than(buffer, both, 100), 0);
}

// Two iOS devices and the phone; the phone leaves with its card, and the
// devices' touches stay.
TEST_F(mixed_union, two_ios_devices_and_a_phone_that_leaves)
{
    int first = connect_phone();
    ASSERT_GE(first, 0);
    ASSERT_TRUE(daemon.command("add 2 fedcba9876543210fedcba9876543210fedcba98 " +
                               std::to_string(app.port)));
    int second = accept_phone();
    ASSERT_GE(second, 0);
    ASSERT_TRUE(send_all(second, handshake));
    ASSERT_TRUE(wait_for_condition(
        [] { return count_debug_text("[iOS: INFO] Connected to device\n") == 2; }, 3000))
        << debug_text();
    stream_ios(0, first, ios_inp(0, 0, 1, 0));
    bytes right = ios_inp(0, 0, 0, 0);
    right[4 + 6 + 31] = 60; // cell 31
    stream_ios(1, second, right);
    static const uint8_t card[10] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
    ASSERT_TRUE(phone_send(&android, phone_crd(1, 1, card)));
    // Streamed, as the app does: one packet would count as nothing once a
    // second has passed, which a slow run (TSan) reaches while it samples.
    phone_link *phone = &android;
    const phone_input touch = android_input({{0, 200}});
    streams[2].start([phone, touch](uint32_t sequence) {
        phone_send(phone, phone_inp(sequence, touch));
    });

    const device_input all = input_of({{0, 200}, {31, 60}}, 0, true);
    ASSERT_TRUE(block_becomes(buffer, all)) << shown(seen_in(buffer));
    EXPECT_EQ(samples_other_than(buffer, all, 300), 0);
    EXPECT_NE(buffer.remote_card_present, 0);

    streams[2].stop();
    phone_close(&android, true);
    const device_input devices = input_of({{31, 60}}, 0, true);
    EXPECT_TRUE(block_becomes(buffer, devices)) << shown(seen_in(buffer));
    EXPECT_TRUE(wait_for_condition([&] { return buffer.remote_card_present == 0; }, 3000));
    EXPECT_EQ(samples_other_than(buffer, devices, 100), 0);
}
