/*
 * The status block's times on a PC whose performance counter runs far
 * faster than the 10 MHz of current Windows (at the processor's clock, on
 * older systems): a 32-bit count of 3 GHz ticks wraps every 1.4 s, so the
 * block scales the counter down before it keeps times. A program of its
 * own, since the block reads the counter's rate once, at its first use.
 */
#include "tests/support/test_support.h"

#include "chuniio/src/status_block.h"
#include "common/status_reader.h"
#include "compat/test_hooks.h"

namespace {

class status_block_fast_counter : public sandbox_test {
protected:
    void SetUp() override
    {
        compat_set_performance_frequency(3000000000);
        sandbox_test::SetUp();
        status_block_init();
        DWORD error = 0;
        ASSERT_EQ(status_block_open(&reader, &error), status_open_done) << error;
    }

    void TearDown() override
    {
        sandbox_test::TearDown();
        compat_set_performance_frequency(10000000);
    }

    // The record of `device_id`, as the status thread last published it.
    bool read_device(uint32_t device_id, status_device_fields *out)
    {
        for (int i = 0; i < status_block_device_count(&reader); ++i) {
            if (status_block_read_device(&reader, i, out) == status_read_done &&
                out->id == device_id)
                return true;
        }
        return false;
    }

    status_reader reader{};
};

} // namespace

// Five inputs 10 ms apart, then 1.6 s of silence: past the wrap of an
// unscaled count, the silence still reads 1.6 s and the gaps are kept.
TEST_F(status_block_fast_counter, a_silence_past_the_counters_wrap_reads_true)
{
    status_device *device = status_device_open(status_transport_tcp, "10.0.0.1", 1000);
    ASSERT_NE(device, nullptr);
    for (int i = 0; i < 5; ++i) {
        status_device_heard(device, true);
        Sleep(10);
    }
    Sleep(1600);
    status_device_fields record{};
    ASSERT_TRUE(wait_for_condition([&] {
        return read_device(1, &record) && record.silent_ms >= 1600;
    }, 3000)) << record.silent_ms;
    EXPECT_LT(record.silent_ms, 3000u);
    EXPECT_EQ(record.state, status_state_silent);
    EXPECT_EQ(record.gap_count, 4u) << "the gaps of the last 5 s";
    EXPECT_GE(record.gap_median_us, 9000u);
    EXPECT_LT(record.gap_median_us, 500000u);
    EXPECT_EQ(record.input_per_second, 0u);
}
