// A debug viewer that stops reading while the 32-bit controller runs under
// Wine: Windows' OutputDebugStringA then waits about 10 s per string for
// it. The game's start-up and a phone must not notice; the log goes on once
// the viewer reads again. strumlight-stuck-viewer is the viewer, in the
// debug monitor's place (tests/wine/wine_fixture.h).
#include "tests/wine/wine_fixture.h"

namespace {

class wine_stuck_viewer : public wine_fixture {
protected:
    void lay_out(void) override
    {
        programs = {STRUMLIGHT_WINE_PREFIX,
                    STRUMLIGHT_WIN32_HOST, STRUMLIGHT_WIN32_CHUNIIO,
                    STRUMLIGHT_WIN64_HOST, STRUMLIGHT_WIN64_AIMEIO,
                    STRUMLIGHT_STUCK_VIEWER,
                    "controller", "card_reader"};
    }
};

TEST_F(wine_stuck_viewer, start_up_and_a_phone_go_on_while_the_viewer_reads_nothing)
{
    uint16_t port = free_loopback_port(SOCK_STREAM);
    write_controller_ini(true, port);
    ASSERT_EQ(child_command(&monitor, "stop", wine_answer_ms), "stop");
    ASSERT_NO_FATAL_FAILURE(start_host(&controller, programs.controller_dir, programs.host32,
                                       "--chuniio", programs.chuniio));
    // Each of jvs_init's lines would have cost it one wait of the viewer's:
    // its answer comes sooner than a single one of them ends.
    EXPECT_EQ(child_command(&controller.child, "jvs_init", phone_wait_ms), "jvs_init 0x00000000")
        << controller.child.seen;
    EXPECT_EQ(command(&controller, "slider_init"), "slider_init 0x00000000");
    EXPECT_EQ(command(&controller, "slider_start"), "slider_start");
    EXPECT_EQ(command(&controller, "slider_set_leds 102030"), "slider_set_leds");

    // The receiver logs the phone's arrival before it reads a packet.
    ASSERT_NO_FATAL_FAILURE(connect_phone(port, true));
    send(phone_con_for(phone));
    for (int ping = 0; ping < 25; ++ping)
        ASSERT_NO_FATAL_FAILURE(expect_ping_answered()) << "ping " << ping;
    phone_packet leds;
    ASSERT_TRUE(receive(phone_is_led, &leds));
    EXPECT_EQ(led_colours(leds), every_led(0x10, 0x20, 0x30));
    phone_input input = input_with(0x30);
    send(phone_inp(1, input));
    EXPECT_TRUE(answer_comes(&controller, "slider_state", slider_text(input)))
        << log_of(controller);
    EXPECT_EQ(child_line_within(&monitor, " connected.", 1000), "") << "the viewer read on";

    // Read again: the lines kept come, and those logged from now on.
    ASSERT_EQ(child_command(&monitor, "read", wine_answer_ms), "read");
    sockaddr_in own{};
    socklen_t own_size = sizeof(own);
    getsockname(phone.fd, (sockaddr *)&own, &own_size);
    EXPECT_TRUE(logged(controller, "[Android: INFO] Device 127.0.0.1:" +
                                       std::to_string(ntohs(own.sin_port)) + " connected."))
        << log_of(controller);
    send(phone_dis());
    EXPECT_TRUE(logged(controller, "[Android: INFO] Device disconnected (clean disconnect)."))
        << log_of(controller);
}

} // namespace
