/*
 * strumlight-host's phone lines: with the built controller module running
 * in the host tool, a phone over loopback TCP shows up with its address when
 * it connects and announces itself, with its card, and when it leaves; the
 * module's own log lines still come out on stderr.
 */
#include "tests/support/child_program.h"
#include "tests/support/test_support.h"

#include "tools/phone/phone_link.h"

class host_phones : public sandbox_test {
protected:
    void TearDown() override
    {
        child_stop(&host);
        sandbox_test::TearDown();
    }
    child_program host;
};

TEST_F(host_phones, a_phone_connects_reports_a_card_and_leaves)
{
    std::string error;
    uint16_t port = child_start_controller_host(&host, STRUMLIGHT_HOST_PATH,
                                                STRUMLIGHT_CHUNIIO_PATH, "30", &error);
    ASSERT_NE(port, 0) << error;
    std::string listening = "[Android: INFO] Waiting for device on port " +
                            std::to_string(port) + "...";
    // The module's own line comes first, then the host's phone line for it.
    ASSERT_NE(child_line_with(&host, "phone: " + listening), "") << host.seen;

    phone_link phone;
    ASSERT_TRUE(phone_open(&phone, "127.0.0.1", port, true, &error)) << error;
    std::string at = "127.0.0.1:" + std::to_string(phone.receive_port);
    EXPECT_NE(child_line_with(&host, "phone: [Android: INFO] Device " + at + " connected."), "")
        << host.seen;

    static const uint8_t id[10] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A};
    ASSERT_TRUE(phone_send(&phone, phone_con_ipv4(0x7F000001, 50001)));
    ASSERT_TRUE(phone_send(&phone, phone_crd(1, 0, id)));
    ASSERT_TRUE(phone_send(&phone, phone_dis()));
    EXPECT_NE(child_line_with(&host, "phone: [Android: INFO] Device 127.0.0.1:50001 connected."), "")
        << host.seen;
    EXPECT_NE(child_line_with(&host, "phone: [Android: INFO] Card type: AiMe, ID: 0102030405060708090a"), "")
        << host.seen;
    EXPECT_NE(child_line_with(&host, "phone: [Android: INFO] Device disconnected (clean disconnect)."), "")
        << host.seen;
    phone_close(&phone, false);
    // The module's own line, timestamp and all, on stderr as before.
    EXPECT_NE(host.seen.find("strumlight_server: ["), std::string::npos) << host.seen;
}
