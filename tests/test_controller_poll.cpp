// chuni_io_jvs_poll: the phone's buttons and beams from the shared buffer,
// the keyboard fallbacks, and the bits the caller already holds.
#include "tests/support/controller_fixture.h"

namespace {

class controller_poll : public controller_test {
protected:
    void SetUp() override
    {
        controller_test::SetUp();
        start_controller();
    }
};

TEST_F(controller_poll, air_key_sweeps_up_and_back_one_beam_per_poll)
{
    // Row order matters, since each poll moves one step from where the last one ended. With n
    // beams blocked the byte is (1 << n) - 1, so three held polls give 0x07, and letting go takes
    // the highest bit off first. The last three rows turn back midway, from 0x03 to 0x01.
    static const struct {
        SHORT ir_key;
        uint8_t beams;
    } steps[] = {
        {key_held, 0x01}, {key_held, 0x03}, {key_held, 0x07},
        {key_held, 0x0F}, {key_held, 0x1F}, {key_held, 0x3F},
        {key_held, 0x3F}, // stays at all six
        {key_tapped, 0x3F}, // the pressed-since-last-query bit alone is down
        {key_up, 0x1F}, {key_up, 0x0F}, {key_up, 0x07},
        {key_up, 0x03}, {key_up, 0x01}, {key_up, 0x00},
        {key_up, 0x00}, // stays at none
        {key_held, 0x01}, {key_held, 0x03}, {key_up, 0x01},
    };
    for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); ++i) {
        compat_set_async_key_state(ir_vk, steps[i].ir_key);
        // Both bytes start at zero on each poll, so the growing beam pattern has to come from the
        // controller's own state and not from bits handed back in.
        uint8_t opbtn = 0, beams = 0;
        chuni_io_jvs_poll(&opbtn, &beams);
        EXPECT_EQ(beams, steps[i].beams) << "poll " << i;
        EXPECT_EQ(opbtn, 0) << "poll " << i;
    }
}

TEST_F(controller_poll, phone_beams_set_the_other_bit_of_their_pair)
{
    // Byte i lands on bit i ^ 1: byte 4 gives bit 5, 0x20. In the row with 0xFF and 0x80, bytes 0
    // and 2 give 0x02 | 0x08 = 0x0A, whatever their values.
    static const struct {
        const char *name;
        uint8_t air_beams[6];
        uint8_t beams;
    } cases[] = {
        {"byte 0 is bit 1", {1, 0, 0, 0, 0, 0}, 0x02},
        {"byte 1 is bit 0", {0, 1, 0, 0, 0, 0}, 0x01},
        {"byte 2 is bit 3", {0, 0, 1, 0, 0, 0}, 0x08},
        {"byte 3 is bit 2", {0, 0, 0, 1, 0, 0}, 0x04},
        {"byte 4 is bit 5", {0, 0, 0, 0, 1, 0}, 0x20},
        {"byte 5 is bit 4", {0, 0, 0, 0, 0, 1}, 0x10},
        {"any nonzero byte blocks", {0xFF, 0, 0x80, 0, 0, 0}, 0x0A},
        {"a whole pair", {1, 1, 0, 0, 0, 0}, 0x03},
        {"all six", {1, 2, 3, 4, 5, 6}, 0x3F},
        {"none", {0, 0, 0, 0, 0, 0}, 0x00},
    };
    for (const auto &c : cases) {
        // All six bytes are replaced, so no beam of an earlier row stays blocked.
        memcpy(block->air_beams, c.air_beams, sizeof(c.air_beams));
        uint8_t opbtn = 0, beams = 0;
        chuni_io_jvs_poll(&opbtn, &beams);
        EXPECT_EQ(beams, c.beams) << c.name;
    }
}

TEST_F(controller_poll, bits_the_caller_holds_are_never_cleared)
{
    // The poll only ORs into what it is given. In the last row the phone's test button turns 0x02
    // into 0x03, and air byte 0 adds 0x02 to 0x41, giving 0x43.
    static const struct {
        const char *name;
        uint8_t opbtn_in, beams_in;
        uint8_t phone_test, phone_air0;
        uint8_t opbtn, beams;
    } cases[] = {
        {"beam byte bit 6", 0x00, 0x40, 0, 0, 0x00, 0x40},
        {"beam byte bit 7", 0x00, 0x80, 0, 0, 0x00, 0x80},
        {"button bits the host does not use", 0xFC, 0x00, 0, 0, 0xFC, 0x00},
        {"held bits with nothing pressed", 0x03, 0x3F, 0, 0, 0x03, 0x3F},
        {"phone bits added to held ones", 0x02, 0x41, 1, 1, 0x03, 0x43},
    };
    for (const auto &c : cases) {
        block->test_button = c.phone_test;
        block->air_beams[0] = c.phone_air0;
        // The two bytes go in as well as out: they carry the caller's bits into the poll and its
        // result back.
        uint8_t opbtn = c.opbtn_in, beams = c.beams_in;
        chuni_io_jvs_poll(&opbtn, &beams);
        EXPECT_EQ(opbtn, c.opbtn) << c.name;
        EXPECT_EQ(beams, c.beams) << c.name;
    }
}

// One poll's inputs, the button byte it must give, and how often it may ask for each of the two
// keys.
struct button_case {
    const char *name;
    uint8_t phone_test, phone_service;
    int held_vk; // 0: no key down
    SHORT key_state;
    uint8_t opbtn;
    unsigned test_reads, service_reads; // GetAsyncKeyState calls in the poll
};

// A key is read only when the phone's byte gives no press.
TEST_F(controller_poll, test_and_service_come_from_the_phone_or_the_key)
{
    // The read counts show the short cut: with the phone's test byte set, the test key is not
    // asked for, while the service key still is. The rows for 0x31 and 0x32 hold the loader's
    // default codes, which must do nothing once the ini names other keys.
    static const button_case cases[] = {
        {"nothing", 0, 0, 0, key_up, 0x00, 1, 1},
        {"phone test, key up", 1, 0, 0, key_up, 0x01, 0, 1},
        {"phone service, key up", 0, 1, 0, key_up, 0x02, 1, 0},
        {"any nonzero phone byte", 0x80, 0x7F, 0, key_up, 0x03, 0, 0},
        {"test key held", 0, 0, test_vk, key_held, 0x01, 1, 1},
        {"service key tapped", 0, 0, service_vk, key_tapped, 0x02, 1, 1},
        {"phone test and service key", 1, 0, service_vk, key_held, 0x03, 0, 1},
        {"phone test and test key", 1, 0, test_vk, key_held, 0x01, 0, 1},
        {"phone service and service key", 0, 1, service_vk, key_held, 0x02, 1, 0},
        {"default test key is not the configured one", 0, 0, 0x31, key_held, 0x00, 1, 1},
        {"default service key is not the configured one", 0, 0, 0x32, key_held, 0x00, 1, 1},
    };
    for (const auto &c : cases) {
        block->test_button = c.phone_test;
        block->service_button = c.phone_service;
        if (c.held_vk != 0)
            compat_set_async_key_state(c.held_vk, c.key_state);
        // The counters keep running across rows, so each row compares the difference over its own
        // poll.
        unsigned test_before = compat_async_key_queries(test_vk);
        unsigned service_before = compat_async_key_queries(service_vk);
        unsigned ir_before = compat_async_key_queries(ir_vk);
        uint8_t opbtn = 0, beams = 0;
        chuni_io_jvs_poll(&opbtn, &beams);
        // The key is let go before the next row, which would otherwise see it still held.
        if (c.held_vk != 0)
            compat_set_async_key_state(c.held_vk, key_up);
        EXPECT_EQ(opbtn, c.opbtn) << c.name;
        EXPECT_EQ(compat_async_key_queries(test_vk) - test_before, c.test_reads) << c.name;
        EXPECT_EQ(compat_async_key_queries(service_vk) - service_before, c.service_reads)
            << c.name;
        // The air key is read once in every row, whichever source the buttons came from.
        EXPECT_EQ(compat_async_key_queries(ir_vk) - ir_before, 1u) << c.name;
    }
}

} // namespace
