/*
 * strumlight-host's view of the module's log: with the built controller
 * module running in the host tool, every line the module logs is printed
 * once among the host's own, in the order it comes, in the module's words:
 * the mode at start, a phone over loopback TCP when it connects and
 * announces itself, its card, and when it leaves.
 */
#include "tests/support/child_program.h"
#include "tests/support/test_support.h"

#include "tools/phone/phone_link.h"

namespace {

class host_phones : public sandbox_test {
protected:
    void TearDown() override
    {
        child_stop(&host);
        sandbox_test::TearDown();
    }
    child_program host;
};

TEST_F(host_phones, every_module_line_comes_once_in_order)
{
    std::string error;
    uint16_t port = child_start_controller_host(&host, STRUMLIGHT_HOST_PATH,
                                                STRUMLIGHT_CHUNIIO_PATH, "30", &error);
    ASSERT_NE(port, 0) << error;

    phone_link phone;
    ASSERT_TRUE(phone_open(&phone, "127.0.0.1", port, true, &error)) << error;
    std::string at = "127.0.0.1:" + std::to_string(phone.receive_port);
    ASSERT_NE(child_line_with(&host, "[Android: INFO] Device " + at + " connected."), "")
        << host.seen;

    static const uint8_t id[10] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A};
    ASSERT_TRUE(phone_send(&phone, phone_con_ipv4(0x7F000001, 50001)));
    ASSERT_TRUE(phone_send(&phone, phone_crd(1, 0, id)));
    ASSERT_TRUE(phone_send(&phone, phone_dis()));
    const std::string last = "[Android: INFO] Device disconnected (clean disconnect).";
    ASSERT_NE(child_line_with(&host, last), "") << host.seen;
    phone_close(&phone, false);

    // The host's time column, then the module's words, without its stamp.
    const std::string in_order[] = {
        "[Android: INFO] Mode: TCP",
        "[Android: INFO] Waiting for device on port " + std::to_string(port) + "...",
        "[Android: INFO] Device " + at + " connected.",
        "[Android: INFO] Device 127.0.0.1:50001 connected.",
        "[Android: INFO] Card type: AiMe, ID: ****************090a",
        last,
    };
    size_t from = 0;
    for (const std::string &line : in_order) {
        size_t found = host.seen.find(" " + line + "\n", from);
        ASSERT_NE(found, std::string::npos) << "no " << line << " after the lines before:\n"
                                            << host.seen;
        EXPECT_EQ(count_of(host.seen, line + "\n"), 1u) << line << "\n" << host.seen;
        from = found;
    }
    EXPECT_EQ(host.seen.find("strumlight_server: ["), std::string::npos) << host.seen;
    EXPECT_EQ(host.seen.find("phone: "), std::string::npos) << host.seen;
}

} // namespace
