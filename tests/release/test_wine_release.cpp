// The release's zip as a player installs it, under Wine, in a prefix of its
// own: each test unzips it afresh into a folder laid out like a game's and
// runs only what the zip holds.
//
//   game/bin/          the game's folder: its executables (played by the
//                      zip's two hosts, copied here), its segatools.ini
//                      (the zip's sample, the port changed), DEVICE/
//   game/strumlight/   the unzipped folder: modules, iOS libraries, tools
//
// The modules are loaded from game/strumlight, a folder that is neither the
// executables' nor the working one, so a library found only beside the
// game's executable would show.
#include "tests/support/ios_dll_cases.h"
#include "tests/support/ios_fixture.h"
#include "tests/wine/wine_fixture.h"

#include "strumlight_version.h"

#include <cstdlib>

namespace {

class wine_release : public wine_fixture {
protected:
    void lay_out(void) override
    {
        ASSERT_TRUE(std::filesystem::exists(STRUMLIGHT_RELEASE_ZIP))
            << STRUMLIGHT_RELEASE_ZIP << " is missing: run scripts/release.sh first";
        std::string unzip = "python3 -m zipfile -e '" STRUMLIGHT_RELEASE_ZIP "' '" + dir + "/download'";
        ASSERT_EQ(std::system(unzip.c_str()), 0) << unzip;
        std::filesystem::create_directories(dir + "/game/bin/DEVICE");
        std::filesystem::rename(dir + "/download/" STRUMLIGHT_RELEASE_NAME, strumlight());
        for (const char *host : {"strumlight-host-chuniio.exe", "strumlight-host-aimeio.exe"})
            std::filesystem::copy_file(strumlight() + "/" + host, dir + "/game/bin/" + host);
        programs = {STRUMLIGHT_RELEASE_PREFIX,
                    dir + "/game/bin/strumlight-host-chuniio.exe",
                    strumlight() + "/chuniio_strumlight.dll",
                    dir + "/game/bin/strumlight-host-aimeio.exe",
                    strumlight() + "/aimeio_strumlight.dll",
                    strumlight() + "/strumlight-debug-monitor.exe",
                    "game/bin", "game/bin",
                    strumlight() + "/strumlight-monitor.exe"};
        write_controller_ini(true, 52468);
    }

    std::string strumlight(void) const { return dir + "/game/strumlight"; }

    // The zip's sample segatools.ini, with the mode and the port set.
    void write_controller_ini(bool tcp, uint16_t port) override
    {
        std::string ini = read_file("game/strumlight/segatools.ini");
        for (auto [from, to] : {std::pair<std::string, std::string>{"\ntcp=1\r", "\ntcp=" + std::to_string(tcp) + "\r"},
                                {"\nport=52468\r", "\nport=" + std::to_string(port) + "\r"}}) {
            size_t at = ini.find(from);
            ASSERT_NE(at, std::string::npos) << from << " is not in the sample:\n" << ini;
            ini.replace(at, from.size(), to);
        }
        write_file("game/bin/segatools.ini", ini);
    }

    // A phone over TCP plays: its touches reach the slider, the LED colours
    // it is sent are those the game set.
    void expect_an_android_phone_plays(void)
    {
        uint16_t port = free_loopback_port(SOCK_STREAM);
        ASSERT_NO_FATAL_FAILURE(start_listening_controller(true, port, "a0b0c0"));
        ASSERT_NO_FATAL_FAILURE(connect_phone(port, true));
        send(phone_con_for(phone));
        send(phone_inp(1, input_with(0x21)));
        EXPECT_TRUE(answer_comes(&controller, "slider_state", slider_text(input_with(0x21))))
            << log_of(controller);
        phone_packet leds;
        ASSERT_TRUE(receive(phone_is_led, &leds)) << log_of(controller);
        EXPECT_EQ(led_colours(leds), every_led(0xa0, 0xb0, 0xc0));
    }
};

TEST_F(wine_release, the_zips_setup_check_asks_the_ios_service_and_pings_the_zips_controller)
{
    expect_the_setup_check_asks_what_runs();
}

TEST_F(wine_release, an_android_phone_plays_through_the_zips_controller)
{
    ASSERT_NO_FATAL_FAILURE(expect_an_android_phone_plays());
    EXPECT_TRUE(logged(controller, "[INFO] chuniio_strumlight " STRUMLIGHT_VERSION_TEXT))
        << log_of(controller);
    EXPECT_TRUE(logged(controller, "[iOS: INFO] Waiting for iDevices...")) << log_of(controller);
}

TEST_F(wine_release, the_zips_card_reader_reads_the_phones_card_and_the_samples_card_file)
{
    uint16_t port = free_loopback_port(SOCK_STREAM);
    write_controller_ini(true, port);
    ASSERT_NO_FATAL_FAILURE(start_controller());
    ASSERT_NO_FATAL_FAILURE(start_card_reader());
    EXPECT_TRUE(logged(card_reader, "AimeIO DLL: aimeio_strumlight " STRUMLIGHT_VERSION_TEXT,
                       false))
        << log_of(card_reader);
    ASSERT_NO_FATAL_FAILURE(connect_phone(port, true));
    send(phone_con_for(phone));
    send(phone_crd(1, 0, phone_card_id));
    EXPECT_TRUE(aime_id_comes(std::string("nfc_get_aime_id 0x00000000 ") + phone_card_text))
        << log_of(card_reader);

    // With the card off the phone, the scan key makes the card file of the
    // sample's aimePath (aimeGen=1): its value is read without a comment.
    send(phone_crd(0, 0, phone_card_id));
    ASSERT_TRUE(logged(controller, "[Android: INFO] Remote card removed.")) << log_of(controller);
    // The line comes before the block is written: the reader sees no card first.
    ASSERT_TRUE(aime_id_comes("nfc_get_aime_id 0x00000001")) << log_of(card_reader);
    std::string answer = aime_id_with_scan_key();
    EXPECT_TRUE(logged(card_reader, "AimeIO DLL: Generated random AiMe ID", false))
        << log_of(card_reader);
    ASSERT_EQ(answer.size(), std::string("nfc_get_aime_id 0x00000000 ").size() + 20) << answer;
    EXPECT_EQ(read_file("game/bin/DEVICE/aime.txt"), answer.substr(answer.size() - 20) + "\r\n");
}

TEST_F(wine_release, an_ios_device_plays_through_the_zips_libimobiledevice)
{
    // The usbmux service on loopback TCP, where Windows' library looks for
    // Apple's when told so; the app behind the device on a port of its own.
    usbmux_standin daemon;
    app_listener app;
    uint16_t mux_port = free_loopback_port(SOCK_STREAM);
    ASSERT_TRUE(daemon.start_tcp(mux_port));
    ASSERT_TRUE(app_listen(&app, 0));
    setenv("USBMUXD_SOCKET_ADDRESS", ("127.0.0.1:" + std::to_string(mux_port)).c_str(), 1);
    ASSERT_TRUE(daemon.command("add 1 " + std::string(device_udid) + " " +
                               std::to_string(app.port)));

    ASSERT_NO_FATAL_FAILURE(start_listening_controller(true, free_loopback_port(SOCK_STREAM),
                                                       "314159"));
    EXPECT_TRUE(logged(controller, std::string("[iOS: INFO] iDevice added, udid: ") + device_udid))
        << log_of(controller);
    int fd = app_accept(&app, phone_wait_ms);
    ASSERT_GE(fd, 0) << "no connection reached the app\n" << log_of(controller);
    EXPECT_TRUE(send_all(fd, handshake));
    EXPECT_TRUE(logged(controller, "[iOS: INFO] Connected to device")) << log_of(controller);

    EXPECT_TRUE(send_all(fd, ios_inp(0, 0x42, 0, 0)));
    phone_input input{};
    memset(input.slider, 0x42, sizeof(input.slider));
    EXPECT_TRUE(answer_comes(&controller, "slider_state", slider_text(input)))
        << log_of(controller);
    phone_packet leds(phone_led_size);
    ASSERT_TRUE(receive_exactly(fd, leds.data(), leds.size(), phone_wait_ms)) << log_of(controller);
    EXPECT_TRUE(phone_is_led(leds));
    EXPECT_EQ(led_colours(leds), every_led(0x31, 0x41, 0x59));
    close(fd);
    app_close(&app);
}

class wine_release_without_ios : public wine_release {
protected:
    void lay_out(void) override
    {
        ASSERT_NO_FATAL_FAILURE(wine_release::lay_out());
        for (const char *library : ios_dll_names)
            ASSERT_TRUE(std::filesystem::remove(strumlight() + "/" + library)) << library;
    }
};

TEST_F(wine_release_without_ios, the_controller_says_why_ios_is_off_and_android_plays)
{
    ASSERT_NO_FATAL_FAILURE(expect_an_android_phone_plays());
    EXPECT_TRUE(logged(controller, std::string("[iOS:ERROR] Cannot load ") +
                                       ios_dll_names[ios_libimobiledevice] +
                                       ": error 126, iOS devices are off; not beside the "
                                       "controller in " +
                                       windows_path(strumlight()) + "\\: " +
                                       ios_dll_list_text(every_ios_dll())))
        << log_of(controller);
    EXPECT_FALSE(logged_before(controller, "Waiting for iDevices")) << log_of(controller);
}

// The zip's folder as a game's folder (its sample segatools.ini beside the
// modules, a DEVICE folder): the setup check finds each of the zip's
// programs and compares it with SHA256SUMS as the release wrote it.
TEST_F(wine_release, the_setup_check_finds_the_zips_programs_as_its_checksums_list_them)
{
    std::filesystem::create_directories(strumlight() + "/DEVICE");
    child_program check;
    std::string error;
    ASSERT_TRUE(child_start(&check, STRUMLIGHT_WINE_PREFIX_SCRIPT,
                            in_wine({strumlight() + "/strumlight-monitor.exe", "--check",
                                     windows_path(strumlight())}),
                            true, &error))
        << error;
    std::string matching =
        child_line_within(&check, "match their SHA-256 in SHA256SUMS", wine_answer_ms);
    child_wait(&check);
    EXPECT_EQ(check.seen.find("SHA256SUMS: the file was damaged"), std::string::npos)
        << check.seen;
    std::vector<std::string> programs = {"chuniio_strumlight.dll", "aimeio_strumlight.dll",
                                         "strumlight-host-chuniio.exe",
                                         "strumlight-host-aimeio.exe",
                                         "strumlight-debug-monitor.exe", "strumlight-monitor.exe"};
    programs.insert(programs.end(), std::begin(ios_dll_names), std::end(ios_dll_names));
    for (const std::string &program : programs)
        EXPECT_NE(matching.find(program), std::string::npos) << program << "\n" << check.seen;
}

// Every program of the zip says its version; both hosts as strumlight-host.
TEST_F(wine_release, every_tool_prints_its_version)
{
    const struct {
        const char *program;
        const char *name;
    } tools[] = {
        {"strumlight-host-chuniio.exe", "strumlight-host"},
        {"strumlight-host-aimeio.exe", "strumlight-host"},
        {"strumlight-debug-monitor.exe", "strumlight-debug-monitor"},
        {"strumlight-monitor.exe", "strumlight-monitor"},
    };
    for (const auto &tool : tools) {
        child_program program;
        std::string error;
        ASSERT_TRUE(child_start(&program, STRUMLIGHT_WINE_PREFIX_SCRIPT,
                                in_wine({strumlight() + "/" + tool.program, "--version"}),
                                true, &error))
            << error;
        EXPECT_EQ(child_line_within(&program, tool.name, wine_answer_ms),
                  std::string(tool.name) + " " STRUMLIGHT_VERSION_TEXT "\n")
            << tool.program << ":\n" << program.seen;
        child_stop(&program);
    }
}

} // namespace
