// chuni_io_jvs_read_coin_counter: one coin per key press however long it is
// held, one per phone request consumed, and a 16-bit count that wraps.
#include "tests/support/controller_fixture.h"

#include <vector>

namespace {

// Scripts the coin key and the block's coin_request before each poll, then checks the total, the
// request flag and how often the key was read. The count and the key latch live in the controller
// and outlast a poll, so the scenarios, which share one controller, each measure from a base
// total. The other two tests compare plain totals and rely on a count that starts at 0.
class coin_counter : public controller_test {
protected:
    void SetUp() override
    {
        controller_test::SetUp();
        start_controller();
    }

    uint16_t read_coins()
    {
        // A call that stores nothing leaves 48879 here, not a believable 0.
        uint16_t total = 0xBEEF;
        chuni_io_jvs_read_coin_counter(&total);
        return total;
    }
};

struct coin_step {
    SHORT coin_key;
    uint8_t coin_request; // stored before the poll
    uint16_t coins;       // counted since the scenario began
    // 0 when the poll takes a phone request, 1 otherwise.
    unsigned key_reads;   // in this poll
};

struct coin_scenario {
    const char *name;
    std::vector<coin_step> steps;
};

TEST_F(coin_counter, key_latch_and_phone_requests)
{
    // In "request while the key is held", poll 0 latches the key and counts 1, poll 1 takes the
    // request without a key read and counts 2, and poll 2 finds the latch still set and stays at
    // 2. The release in poll 3 clears it, so the last press makes 3.
    static const coin_scenario scenarios[] = {
        {"held key counts once",
         std::vector<coin_step>(10, coin_step{key_held, 0, 1, 1})},
        {"release and press again counts again",
         {{key_held, 0, 1, 1}, {key_up, 0, 1, 1}, {key_held, 0, 2, 1},
          {key_tapped, 0, 2, 1}, {key_up, 0, 2, 1}, {key_tapped, 0, 3, 1}}},
        {"phone request counts without reading the key",
         {{key_up, 1, 1, 0}, {key_up, 0, 1, 1}}},
        {"phone requests on successive polls count each",
         {{key_up, 1, 1, 0}, {key_up, 1, 2, 0}}},
        {"request and a fresh key press in one poll: the key counts next poll",
         {{key_held, 1, 1, 0}, {key_held, 0, 2, 1}, {key_held, 0, 2, 1}}},
        {"request while the key is held keeps the latch set",
         {{key_held, 0, 1, 1}, {key_held, 1, 2, 0}, {key_held, 0, 2, 1},
          {key_up, 0, 2, 1}, {key_held, 0, 3, 1}}},
        {"request after a release keeps the latch clear",
         {{key_held, 0, 1, 1}, {key_up, 0, 1, 1}, {key_held, 1, 2, 0},
          {key_held, 0, 3, 1}}},
    };
    for (const coin_scenario &s : scenarios) {
        // Start each scenario with the key up and the latch clear.
        compat_set_async_key_state(coin_vk, key_up);
        // A request left here would be taken in place of the key read, and the latch would stay
        // set.
        block->coin_request = 0;
        uint16_t base = read_coins();

        for (size_t i = 0; i < s.steps.size(); ++i) {
            const coin_step &step = s.steps[i];
            compat_set_async_key_state(coin_vk, step.coin_key);
            block->coin_request = step.coin_request;
            unsigned reads_before = compat_async_key_queries(coin_vk);
            // The subtraction is done in int; the cast brings it back to 16 bits, so a base of
            // 65535 and a total of 2 still give 3.
            uint16_t coins = (uint16_t)(read_coins() - base);
            EXPECT_EQ(coins, step.coins) << s.name << ", poll " << i;
            EXPECT_EQ(block->coin_request, 0) << s.name << ", poll " << i;
            EXPECT_EQ(compat_async_key_queries(coin_vk) - reads_before, step.key_reads)
                << s.name << ", poll " << i;
        }
    }
}

TEST_F(coin_counter, count_wraps_from_65535_to_0)
{
    uint16_t coins = 0;
    for (int i = 0; i < 65535; ++i) {
        block->coin_request = 1;
        coins = read_coins();
    }
    ASSERT_EQ(coins, 65535);
    block->coin_request = 1;
    EXPECT_EQ(read_coins(), 0);
    // Key presses add to the same count as requests, so this one carries on from the wrapped 0.
    compat_set_async_key_state(coin_vk, key_held);
    EXPECT_EQ(read_coins(), 1);
}

TEST_F(coin_counter, null_pointer_changes_nothing)
{
    compat_set_async_key_state(coin_vk, key_held);
    block->coin_request = 1;
    unsigned reads_before = compat_async_key_queries(coin_vk);
    chuni_io_jvs_read_coin_counter(nullptr);
    EXPECT_EQ(block->coin_request, 1) << "the request stays for a later call";
    EXPECT_EQ(compat_async_key_queries(coin_vk), reads_before) << "the key is not read";

    EXPECT_EQ(read_coins(), 1); // the request
    EXPECT_EQ(block->coin_request, 0);
    chuni_io_jvs_read_coin_counter(nullptr);
    EXPECT_EQ(read_coins(), 2); // the held key: the null call did not latch it
}

} // namespace
