// A phone that swaps its cards as fast as the controller can write them,
// while the card reader polls in a loop on the same block: every card the
// reader reports is one of the phone's, never half of one and half of
// another, and never one card's ID under the other's type.
#include "tests/support/test_support.h"

#include "aimeio/src/aimeio.h"
#include "chuniio/src/device_table.h"

#include <atomic>
#include <thread>

namespace {

struct card {
    uint8_t type;
    uint8_t fill; // every ID byte
};

// Two AiMe cards and a FeliCa one, so that ID and type both change.
const card cards[] = {{0, 0x11}, {1, 0x22}, {0, 0x33}};

std::vector<uint8_t> crd_of(const card &c)
{
    std::vector<uint8_t> crd = {15, 'C', 'R', 'D', 1, c.type};
    crd.insert(crd.end(), 10, c.fill);
    return crd;
}

// What the getters report after a poll: the card's fill, or 0 for none;
// -1 for a report that is none of the phone's cards.
int card_reported(void)
{
    uint8_t luid[10];
    uint64_t idm;
    if (aime_io_nfc_get_aime_id(0, luid, sizeof(luid)) == S_OK) {
        for (const card &c : cards) {
            if (c.type == 0 && std::vector<uint8_t>(luid, luid + 10) ==
                                   std::vector<uint8_t>(10, c.fill))
                return c.fill;
        }
        return -1;
    }
    if (aime_io_nfc_get_felica_id(0, &idm) == S_OK)
        return idm == 0x2222222222222222ull ? 0x22 : -1;
    return 0;
}

class card_swap : public sandbox_test {};

} // namespace

TEST_F(card_swap, the_reader_never_sees_a_card_mixed_of_two)
{
    ASSERT_EQ(aime_io_init(), S_OK);
    shared_buffer *block = aime_io_file_mapping;
    ASSERT_NE(block, nullptr);
    int phone = device_table_join();
    std::atomic<bool> swapping{true};
    std::atomic<long> swaps{0};
    std::thread writer([&] {
        std::vector<uint8_t> crds[3] = {crd_of(cards[0]), crd_of(cards[1]), crd_of(cards[2])};
        for (long n = 0; swapping.load(std::memory_order_relaxed); ++n) {
            device_table_put_card(block, phone, crds[n % 3].data());
            swaps.store(n + 1, std::memory_order_relaxed);
        }
    });

    long polls = 0, mixed = 0, seen[256] = {};
    double until = monotonic_ms() + 1500;
    while (monotonic_ms() < until) {
        ASSERT_EQ(aime_io_nfc_poll(0), S_OK);
        int reported = card_reported();
        if (reported < 0)
            ++mixed;
        else
            ++seen[reported];
        ++polls;
    }
    swapping = false;
    writer.join();

    EXPECT_EQ(mixed, 0) << "of " << polls << " polls";
    // The run swapped, and the reader saw each card: it tested something.
    EXPECT_GT(swaps.load(), 1000);
    for (const card &c : cards) {
        EXPECT_GT(seen[c.fill], 0) << "card " << (int)c.fill << " never read in " << polls
                                   << " polls";
    }
    device_table_leave(block, phone);
}
