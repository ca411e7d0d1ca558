// A phone's card across three processes of one session, as in the cabinet:
// strumlight-host runs the built controller module with its Android server,
// strumlight-phone plays the phone over TCP on 127.0.0.1, and this test's
// own process is the card reader's host, calling the poll and the getters.
// A card stays while the phone that laid it stays, and leaves with it. Also
// the order of start-up: whichever module maps the block later wipes it.
#include "tests/support/child_program.h"
#include "tests/support/test_support.h"

#include "aimeio/src/aimeio.h"


namespace {

const uint8_t phone_aime_id[10] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A};
const char phone_aime_card[] = "aime:0102030405060708090a";
const char phone_felica_card[] = "felica:1122334455667788";
const uint8_t file_id[10] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99};

class card_end_to_end : public sandbox_test {
protected:
    void TearDown() override
    {
        for (child_program &phone : phones)
            child_stop(&phone);
        child_stop(&controller);
        sandbox_test::TearDown();
    }

    // The controller module in strumlight-host, listening on a free port.
    void start_controller()
    {
        std::string error;
        port = child_start_controller_host(&controller, STRUMLIGHT_HOST_PATH,
                                           STRUMLIGHT_CHUNIIO_PATH, "60", &error);
        ASSERT_NE(port, 0) << error;
    }

    // Phone connection `n`, which sends `args` and stays connected until the
    // test stops it.
    void start_phone(int n, std::vector<std::string> args)
    {
        args.insert(args.begin(), {"android", "--host", "127.0.0.1", "--port",
                                   std::to_string(port), "--input", "none", "--duration", "60"});
        std::string error;
        ASSERT_TRUE(child_start(&phones[n], STRUMLIGHT_PHONE_PATH, args, true, &error)) << error;
    }

    // Phone 0's "FNC" scan and its AiMe card, until both stand in the block.
    void send_card_and_scan(shared_buffer *block)
    {
        start_phone(0, {"--scan", "--card", phone_aime_card});
        ASSERT_TRUE(wait_for_condition([&] {
            return block->remote_card_present != 0 && block->card_scan_request != 0;
        }, 5000));
    }

    child_program controller;
    child_program phones[2];
    uint16_t port = 0;
};

std::vector<uint8_t> aime_id_seen(void)
{
    uint8_t luid[10];
    if (aime_io_nfc_get_aime_id(0, luid, sizeof(luid)) != S_OK)
        return {};
    return std::vector<uint8_t>(luid, luid + sizeof(luid));
}

TEST_F(card_end_to_end, the_phone_card_then_the_file_card_for_the_one_poll_of_the_scan)
{
    start_controller();
    ASSERT_EQ(aime_io_init(), S_OK);
    shared_buffer *block = aime_io_file_mapping;
    ASSERT_NE(block, nullptr);
    write_file("DEVICE/aime.txt", "00112233445566778899\n");

    // "FNC" scan, then "CRD": the phone's card wins and the scan waits.
    ASSERT_NO_FATAL_FAILURE(send_card_and_scan(block));
    for (int poll = 0; poll < 2; ++poll) {
        ASSERT_EQ(aime_io_nfc_poll(0), S_OK);
        EXPECT_EQ(aime_id_seen(), std::vector<uint8_t>(phone_aime_id, phone_aime_id + 10));
        uint64_t idm;
        EXPECT_EQ(aime_io_nfc_get_felica_id(0, &idm), S_FALSE);
    }
    EXPECT_EQ(block->card_scan_request, 1);

    // Another phone's card takes its place.
    start_phone(1, {"--card", phone_felica_card});
    ASSERT_TRUE(wait_for_condition([&] { return block->remote_card_type == 1; }, 5000));
    ASSERT_EQ(aime_io_nfc_poll(0), S_OK);
    uint64_t idm = 0;
    EXPECT_EQ(aime_io_nfc_get_felica_id(0, &idm), S_OK);
    EXPECT_EQ(idm, 0x1122334455667788ull);
    EXPECT_EQ(aime_id_seen(), std::vector<uint8_t>());

    // That phone leaves with its card, though the first stays: the pending
    // scan yields the file's card at the one poll that consumes it.
    child_stop(&phones[1]);
    ASSERT_TRUE(wait_for_condition([&] { return block->remote_card_present == 0; }, 5000));
    ASSERT_EQ(aime_io_nfc_poll(0), S_OK);
    EXPECT_EQ(aime_id_seen(), std::vector<uint8_t>(file_id, file_id + 10));
    EXPECT_EQ(block->card_scan_request, 0);
    ASSERT_EQ(aime_io_nfc_poll(0), S_OK);
    EXPECT_EQ(aime_id_seen(), std::vector<uint8_t>());
    EXPECT_EQ(aime_io_nfc_get_felica_id(0, &idm), S_FALSE);
}

TEST_F(card_end_to_end, the_card_reader_mapping_later_wipes_the_phone_card_and_scan)
{
    start_controller();
    shared_buffer *block = open_session_block();
    ASSERT_NE(block, nullptr);
    write_file("DEVICE/aime.txt", "00112233445566778899\n");
    ASSERT_NO_FATAL_FAILURE(send_card_and_scan(block));

    ASSERT_EQ(aime_io_init(), S_OK);
    const shared_buffer zero{};
    EXPECT_EQ(memcmp(block, &zero, sizeof(zero)), 0);
    ASSERT_EQ(aime_io_nfc_poll(0), S_OK);
    EXPECT_EQ(aime_id_seen(), std::vector<uint8_t>());

    // The next phone's card reaches the card reader again.
    start_phone(1, {"--card", phone_aime_card});
    ASSERT_TRUE(wait_for_condition([&] { return block->remote_card_present != 0; }, 5000));
    ASSERT_EQ(aime_io_nfc_poll(0), S_OK);
    EXPECT_EQ(aime_id_seen(), std::vector<uint8_t>(phone_aime_id, phone_aime_id + 10));
}

TEST_F(card_end_to_end, the_controller_mapping_later_wipes_a_pending_scan)
{
    ASSERT_EQ(aime_io_init(), S_OK);
    shared_buffer *block = aime_io_file_mapping;
    ASSERT_NE(block, nullptr);
    write_file("DEVICE/aime.txt", "00112233445566778899\n");
    block->card_scan_request = 1;
    block->remote_card_present = 1;

    start_controller();
    const shared_buffer zero{};
    EXPECT_EQ(memcmp(block, &zero, sizeof(zero)), 0);
    ASSERT_EQ(aime_io_nfc_poll(0), S_OK);
    EXPECT_EQ(aime_id_seen(), std::vector<uint8_t>());
}

} // namespace
