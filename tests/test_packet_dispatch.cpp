/*
 * The phone packets without sockets: which packets each transport's dispatch
 * takes (sizes at, below and above each minimum, case-sensitive tags, length
 * bytes that do not fit), the stream framing of a length byte (kept or
 * drained), what applying them writes into the shared buffer,
 * the PIN reply, and the pass counts of the LED update rule.
 */
#include "tests/support/test_support.h"

#include "chuniio/src/packet.h"

#include <vector>

namespace {

// A packet of `size` bytes tagged `tag` whose length byte says size - 1;
// field bytes count up from 0x40 so that offsets show in the results.
std::vector<uint8_t> packet_of(const char *tag, size_t size)
{
    std::vector<uint8_t> bytes(size < 4 ? 4 : size);
    bytes[0] = (uint8_t)(size - 1);
    memcpy(&bytes[1], tag, 3);
    for (size_t i = 4; i < bytes.size(); ++i)
        bytes[i] = (uint8_t)(0x40 + i);
    return bytes;
}

struct dispatch_case {
    const char *name;
    const char *tag;
    size_t size; // the length byte is size - 1
    packet_tag android;
    packet_tag ios;
};

const dispatch_case dispatch_cases[] = {
    {"INP 47 (iOS size)", "INP", 47, packet_none, packet_inp},
    {"INP 48", "INP", 48, packet_inp, packet_inp},
    {"INP 60", "INP", 60, packet_inp, packet_inp},
    {"INP 43", "INP", 43, packet_none, packet_none},
    {"INP 44", "INP", 44, packet_none, packet_inp},
    {"IPT 41", "IPT", 41, packet_none, packet_none},
    {"IPT 42", "IPT", 42, packet_ipt, packet_none},
    {"IPT 43", "IPT", 43, packet_ipt, packet_none},
    {"FNC 4", "FNC", 4, packet_none, packet_none},
    {"FNC 5", "FNC", 5, packet_fnc, packet_fnc},
    {"FNC 6", "FNC", 6, packet_fnc, packet_fnc},
    {"CON 22", "CON", 22, packet_none, packet_none},
    {"CON 23", "CON", 23, packet_con, packet_none},
    {"CON 24", "CON", 24, packet_con, packet_none},
    {"DIS 4", "DIS", 4, packet_dis, packet_none},
    {"DIS 5", "DIS", 5, packet_dis, packet_none},
    {"PIN 11", "PIN", 11, packet_none, packet_none},
    {"PIN 12", "PIN", 12, packet_pin, packet_none},
    {"PIN 13", "PIN", 13, packet_pin, packet_none},
    {"CRD 15", "CRD", 15, packet_none, packet_none},
    {"CRD 16", "CRD", 16, packet_crd, packet_none},
    {"CRD 17", "CRD", 17, packet_crd, packet_none},
    {"AIR 4", "AIR", 4, packet_none, packet_none},
    {"AIR 5", "AIR", 5, packet_none, packet_air},
    {"AIR 6", "AIR", 6, packet_none, packet_air},
    {"lower-case inp", "inp", 48, packet_none, packet_none},
    {"mixed-case Fnc", "Fnc", 5, packet_none, packet_none},
    {"unknown tag", "XYZ", 48, packet_none, packet_none},
    {"length byte 2", "DIS", 3, packet_none, packet_none},
};

} // namespace

TEST(packet_dispatch, table_of_sizes_and_tags)
{
    for (const dispatch_case &c : dispatch_cases) {
        std::vector<uint8_t> bytes = packet_of(c.tag, c.size);
        EXPECT_EQ(packet_dispatch_android(bytes.data(), bytes.size()), c.android)
            << c.name;
        EXPECT_EQ(packet_dispatch_ios(bytes.data(), bytes.size()), c.ios) << c.name;
    }
}

// The packet is the first L + 1 bytes: bytes beyond it do not make a short
// packet whole, and a length byte past the bytes at hand is no packet.
TEST(packet_dispatch, length_byte_decides_not_the_buffer)
{
    std::vector<uint8_t> inp = packet_of("INP", 48);
    inp[0] = 46; // says 47 bytes, though 48 are at hand
    EXPECT_EQ(packet_dispatch_android(inp.data(), inp.size()), packet_none);

    std::vector<uint8_t> fnc = packet_of("FNC", 5);
    fnc[0] = 5; // says 6 bytes, only 5 at hand
    EXPECT_EQ(packet_dispatch_android(fnc.data(), fnc.size()), packet_none);
    EXPECT_EQ(packet_dispatch_ios(fnc.data(), fnc.size()), packet_none);

    uint8_t empty = 0;
    EXPECT_EQ(packet_dispatch_android(&empty, 0), packet_none);
}

// A stream receiver's framing from the length byte: what stays in the
// 96-byte buffer, and what is read past it to keep the stream in step.
TEST(packet_frame, length_byte_to_bytes_kept_and_drained)
{
    static const struct {
        uint8_t length;
        size_t keep;
        size_t drain;
    } cases[] = {
        {0, 4, 0},     // the header is taken as the packet
        {2, 4, 0},
        {3, 4, 0},     // a bare tag
        {4, 5, 0},
        {95, 96, 0},   // the largest packet that fits
        {96, 0, 93},   // one byte too many: dropped, its body drained
        {255, 0, 252},
    };
    for (const auto &c : cases) {
        packet_frame frame = packet_frame_of(c.length);
        EXPECT_EQ(frame.keep, c.keep) << "length " << (int)c.length;
        EXPECT_EQ(frame.drain, c.drain) << "length " << (int)c.length;
    }
}

TEST(packet_apply, android_inp_and_ipt_write_their_fields)
{
    device_input input{};
    std::vector<uint8_t> inp = packet_of("INP", 48);
    inp[4] = 0x01, inp[5] = 0x02, inp[6] = 0x03, inp[7] = 0x04;
    EXPECT_EQ(packet_apply_android_inp(&input, inp.data()), 0x01020304u);
    EXPECT_EQ(memcmp(input.air_beams, &inp[8], 6), 0);
    EXPECT_EQ(memcmp(input.slider_pressure, &inp[14], 32), 0);
    EXPECT_EQ(input.test_button, inp[46]);
    EXPECT_EQ(input.service_button, inp[47]);

    uint8_t air_before[6];
    memcpy(air_before, input.air_beams, 6);
    std::vector<uint8_t> ipt = packet_of("IPT", 42);
    for (size_t i = 8; i < 42; ++i)
        ipt[i] = (uint8_t)(0xA0 + i);
    ipt[4] = ipt[5] = ipt[6] = 0, ipt[7] = 9;
    EXPECT_EQ(packet_apply_android_ipt(&input, ipt.data()), 9u);
    EXPECT_EQ(memcmp(input.air_beams, air_before, 6), 0) << "IPT keeps the air";
    EXPECT_EQ(memcmp(input.slider_pressure, &ipt[8], 32), 0);
    EXPECT_EQ(input.test_button, ipt[40]);
    EXPECT_EQ(input.service_button, ipt[41]);
}

TEST(packet_apply, ios_inp_writes_air_only_while_enabled)
{
    std::vector<uint8_t> inp = packet_of("INP", 44);
    for (bool enabled : {true, false}) {
        device_input input{};
        packet_apply_ios_inp(&input, inp.data(), enabled);
        static const uint8_t zero[6] = {};
        EXPECT_EQ(memcmp(input.air_beams, enabled ? &inp[4] : zero, 6), 0) << enabled;
        EXPECT_EQ(memcmp(input.slider_pressure, &inp[10], 32), 0) << enabled;
        EXPECT_EQ(input.test_button, inp[42]) << enabled;
        EXPECT_EQ(input.service_button, inp[43]) << enabled;
    }
}

TEST(packet_apply, fnc_sets_one_request_and_nothing_else)
{
    static const struct {
        const char *name;
        uint8_t code;
        uint8_t coin, scan;
    } cases[] = {
        {"code 0", 0, 0, 0}, {"coin", 1, 1, 0}, {"card scan", 2, 0, 1}, {"code 3", 3, 0, 0},
    };
    for (const auto &c : cases) {
        shared_buffer buffer{};
        std::vector<uint8_t> fnc = packet_of("FNC", 5);
        fnc[4] = c.code;
        packet_apply_fnc(&buffer, fnc.data());
        packet_apply_fnc(&buffer, fnc.data()); // twice before a poll: still 1
        EXPECT_EQ(buffer.coin_request, c.coin) << c.name;
        EXPECT_EQ(buffer.card_scan_request, c.scan) << c.name;
    }
}

TEST(packet_apply, crd_writes_all_card_fields_card_or_not)
{
    for (uint8_t present : {0, 1}) {
        shared_buffer buffer{};
        std::vector<uint8_t> crd = packet_of("CRD", 16);
        crd[4] = present;
        crd[5] = 7; // an unknown type is written as it comes
        packet_apply_crd(&buffer, crd.data());
        EXPECT_EQ(buffer.remote_card_present != 0, present != 0);
        EXPECT_EQ(buffer.remote_card_type, 7);
        EXPECT_EQ(memcmp(buffer.remote_card_id, &crd[6], 10), 0);
    }
}

// The flag a reader looks at before and after its copy: the same card
// again leaves it alone, and every card laid gets a value the last few did
// not have, even one that comes back after a removal.
TEST(packet_apply, crd_gives_each_card_laid_a_flag_of_its_own)
{
    shared_buffer buffer{};
    std::vector<uint8_t> a = packet_of("CRD", 16), b = packet_of("CRD", 16);
    a[4] = b[4] = 1;
    b[6] = 0x42;
    std::vector<uint8_t> none = b;
    none[4] = 0;
    packet_apply_crd(&buffer, a.data());
    uint8_t first = buffer.remote_card_present;
    packet_apply_crd(&buffer, a.data());
    EXPECT_EQ(buffer.remote_card_present, first) << "the same card again";
    std::vector<uint8_t> seen = {first};
    for (const std::vector<uint8_t> *crd : {&b, &none, &a, &b, &a}) {
        packet_apply_crd(&buffer, crd->data());
        if (crd == &none) {
            EXPECT_EQ(buffer.remote_card_present, 0);
            continue;
        }
        EXPECT_EQ(std::count(seen.begin(), seen.end(), buffer.remote_card_present), 0)
            << "flag " << (int)buffer.remote_card_present << " again";
        seen.push_back(buffer.remote_card_present);
    }
}

class packet_air : public sandbox_test {};

TEST_F(packet_air, sets_the_switch_and_logs_every_time)
{
    bool enabled = true;
    std::vector<uint8_t> air = packet_of("AIR", 5);
    air[4] = 0;
    packet_apply_air(air.data(), &enabled);
    EXPECT_FALSE(enabled);
    packet_apply_air(air.data(), &enabled);
    air[4] = 9;
    packet_apply_air(air.data(), &enabled);
    EXPECT_TRUE(enabled);
    EXPECT_EQ(count_debug_text("[iOS: INFO] Air input disabled\n"), 2);
    EXPECT_EQ(count_debug_text("[iOS: INFO] Air input enabled\n"), 1);
}

// The reply is "PON" with the phone's own length byte and ping data; byte 12
// is always 0, even when the phone sent a byte there.
TEST(packet_build, pin_reply_and_led_packet)
{
    std::vector<uint8_t> pin = packet_of("PIN", 13);
    pin[0] = 11;
    pin[12] = 0x99;
    uint8_t reply[packet_pin_reply_size];
    memset(reply, 0xEE, sizeof(reply));
    packet_build_pin_reply(reply, pin.data());
    const uint8_t expected[13] = {11, 'P', 'O', 'N', pin[4], pin[5], pin[6],
                                  pin[7], pin[8], pin[9], pin[10], pin[11], 0};
    EXPECT_EQ(memcmp(reply, expected, sizeof(expected)), 0);

    uint8_t colours[96];
    for (int i = 0; i < 96; ++i)
        colours[i] = (uint8_t)(i * 3);
    uint8_t led[packet_led_size];
    packet_build_led(led, colours);
    EXPECT_EQ(led[0], 99);
    EXPECT_EQ(memcmp(led + 1, "LED", 3), 0);
    EXPECT_EQ(memcmp(led + 4, colours, 96), 0);
}

TEST(packet_handshake, only_the_four_exact_bytes)
{
    static const struct {
        const char *name;
        uint8_t bytes[4];
        bool match;
    } cases[] = {
        {"handshake", {0x03, 'W', 'E', 'L'}, true},
        {"lower case", {0x03, 'w', 'e', 'l'}, false},
        {"length byte 4", {0x04, 'W', 'E', 'L'}, false},
        {"other tag", {0x03, 'W', 'E', 'B'}, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(packet_is_handshake(c.bytes), c.match) << c.name;
}

namespace {

// Runs `passes` passes of the rule, the sender resetting after each send as
// it does after every attempt; returns the numbers (from 1) of the passes
// that sent. `change_at` changes the colours before that pass.
std::vector<int> sending_passes(int passes, int change_at)
{
    shared_buffer buffer{};
    led_sender_state state{};
    std::vector<int> sent;
    for (int pass = 1; pass <= passes; ++pass) {
        if (pass == change_at)
            buffer.slider_leds[5] ^= 0xFF;
        uint8_t packet[packet_led_size];
        if (packet_led_pass(&state, &buffer, packet)) {
            EXPECT_EQ(memcmp(packet + 4, buffer.slider_leds, 96), 0);
            sent.push_back(pass);
            packet_led_sent(&state);
        }
    }
    return sent;
}

} // namespace

TEST(packet_led_rule, first_pass_then_every_51st_quiet_pass)
{
    EXPECT_EQ(sending_passes(160, 0), (std::vector<int>{1, 52, 103, 154}));
}

TEST(packet_led_rule, a_change_sends_at_once_and_restarts_the_count)
{
    EXPECT_EQ(sending_passes(100, 30), (std::vector<int>{1, 30, 81}));
}

// A sender that retries a failed send without resetting sends again at the
// very next pass, whether or not the colours changed.
TEST(packet_led_rule, without_the_reset_the_next_quiet_pass_sends)
{
    shared_buffer buffer{};
    led_sender_state state{};
    uint8_t packet[packet_led_size];
    int sends = 0;
    for (int pass = 1; pass <= 52; ++pass)
        sends += packet_led_pass(&state, &buffer, packet) ? 1 : 0;
    EXPECT_EQ(sends, 2); // pass 1, and pass 52 (51st quiet) without a reset after pass 1
    EXPECT_TRUE(packet_led_pass(&state, &buffer, packet));
}
