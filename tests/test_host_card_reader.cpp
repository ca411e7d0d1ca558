// strumlight-host with --aimeio: the built card reader module runs in the
// host's process, and the host prints each card it reports, in the session's
// block as another process writes it.
#include "tests/support/child_program.h"
#include "tests/support/test_support.h"

#include "common/shm_layout.h"


namespace {

class host_card_reader : public sandbox_test {
protected:
    void TearDown() override
    {
        child_stop(&host);
        sandbox_test::TearDown();
    }

    void start_host(const std::vector<std::string> &args, bool with_errors = false)
    {
        std::string error;
        ASSERT_TRUE(child_start(&host, STRUMLIGHT_HOST_PATH, args, with_errors, &error))
            << error;
    }

    void start_card_reader()
    {
        start_host({"--aimeio", STRUMLIGHT_AIMEIO_PATH, "--duration", "60",
                    "--card-poll-ms", "20"});
    }

    std::string next_line_with(const std::string &text)
    {
        return child_line_with(&host, text);
    }

    child_program host;
};

TEST_F(host_card_reader, prints_each_card_the_module_reports)
{
    write_file("DEVICE/aime.txt", "00112233445566778899\n");
    start_card_reader();
    // The module zeroes the block when it maps it; write only after that.
    ASSERT_NE(next_line_with("aime_io_init: 0x00000000"), "") << host.seen;
    ASSERT_NE(next_line_with("card: none"), "") << host.seen;
    shared_buffer *block = open_session_block();
    ASSERT_NE(block, nullptr);

    const uint8_t id[10] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFE, 0xDC};
    memcpy(block->remote_card_id, id, sizeof(id));
    block->remote_card_type = 0;
    block->remote_card_present = 1;
    EXPECT_NE(next_line_with("card: AiMe 0123456789abcdeffedc\n"), "") << host.seen;

    block->remote_card_type = 1;
    EXPECT_NE(next_line_with("card: FeliCa 0123456789abcdef\n"), "") << host.seen;

    block->remote_card_present = 0;
    EXPECT_NE(next_line_with("card: none\n"), "") << host.seen;

    // A scan request: the file's card for one poll, then none again.
    block->card_scan_request = 1;
    EXPECT_NE(next_line_with("card: AiMe 00112233445566778899\n"), "") << host.seen;
    EXPECT_NE(next_line_with("card: none\n"), "") << host.seen;
    EXPECT_EQ(block->card_scan_request, 0);
}

TEST_F(host_card_reader, a_poll_that_fails_is_printed_with_its_result)
{
    // No folder DEVICE: the new AiMe ID cannot be written.
    start_card_reader();
    ASSERT_NE(next_line_with("card: none"), "") << host.seen;
    shared_buffer *block = open_session_block();
    ASSERT_NE(block, nullptr);
    block->card_scan_request = 1;
    EXPECT_NE(next_line_with("aime_io_nfc_poll: 0x80004005\n"), "") << host.seen;
}

TEST_F(host_card_reader, a_module_without_the_card_api_is_refused)
{
    start_host({"--aimeio", STRUMLIGHT_CHUNIIO_PATH, "--duration", "1"}, true);
    EXPECT_NE(next_line_with("the module has no export aime_io_nfc_poll"), "") << host.seen;
    EXPECT_EQ(child_wait(&host), 1);
}

} // namespace
