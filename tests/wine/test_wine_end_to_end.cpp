// The Windows DLLs as a cabinet runs them, under Wine: the 32-bit
// strumlight-host with chuniio_strumlight.dll and the 64-bit one with
// aimeio_strumlight.dll, from the win32 and win64 builds, while this test
// plays the phone (tests/wine/wine_fixture.h). All programs share the run's
// Wine prefix, so they meet in one named mapping, as the game's processes
// do; each host has a working folder and a segatools.ini of its own.
#include "tests/wine/wine_fixture.h"

#include "strumlight_version.h"
#include "tests/support/usbmux_daemon_driver.h"

#include <sstream>

namespace {

class wine_end_to_end : public wine_fixture {
protected:
    void lay_out(void) override
    {
        programs = {STRUMLIGHT_WINE_PREFIX,
                    STRUMLIGHT_WIN32_HOST, STRUMLIGHT_WIN32_CHUNIIO,
                    STRUMLIGHT_WIN64_HOST, STRUMLIGHT_WIN64_AIMEIO,
                    STRUMLIGHT_DEBUG_MONITOR,
                    "controller", "card_reader",
                    STRUMLIGHT_WIN64_MONITOR};
    }
};

TEST_F(wine_end_to_end, the_setup_check_asks_the_ios_service_and_pings_the_controller)
{
    expect_the_setup_check_asks_what_runs();
}

TEST_F(wine_end_to_end, a_tcp_phone_drives_the_32_bit_controller)
{
    uint16_t port = free_loopback_port(SOCK_STREAM);
    ASSERT_NO_FATAL_FAILURE(start_listening_controller(true, port, "102030"));
    EXPECT_TRUE(logged(controller, "[iOS: INFO] Waiting for iDevices...")) << log_of(controller);
    EXPECT_TRUE(logged(controller, "[INFO] chuniio_strumlight " STRUMLIGHT_VERSION_TEXT))
        << log_of(controller);

    ASSERT_NO_FATAL_FAILURE(connect_phone(port, true));
    sockaddr_in own{};
    socklen_t own_size = sizeof(own);
    getsockname(phone.fd, (sockaddr *)&own, &own_size);
    EXPECT_TRUE(logged(controller, "[Android: INFO] Device 127.0.0.1:" +
                                       std::to_string(ntohs(own.sin_port)) + " connected."))
        << log_of(controller);

    // Beams 0 and 5 blocked, both buttons held: the pairs come out swapped.
    phone_input input = input_with(0x40);
    input.air[0] = input.air[5] = 0x80;
    input.test = input.service = 1;
    send(phone_con_for(phone));
    send(phone_inp(1, input));
    EXPECT_TRUE(answer_comes(&controller, "slider_state", slider_text(input)))
        << log_of(controller);
    EXPECT_EQ(command(&controller, "jvs_poll"), "jvs_poll opbtn=0x03 beams=0x12");

    send(phone_fnc(1));
    EXPECT_TRUE(answer_comes(&controller, "jvs_read_coin_counter", "jvs_read_coin_counter 1"));

    expect_ping_answered();

    phone_packet leds;
    ASSERT_TRUE(receive(phone_is_led, &leds));
    EXPECT_EQ(led_colours(leds), every_led(0x10, 0x20, 0x30));
}

// An iOS device through the cross-built libraries beside the controller:
// the usbmux stand-in daemon plays Apple's device service on loopback TCP
// (USBMUXD_SOCKET_ADDRESS, which Wine hands on to the Windows library), and
// this test plays the app behind the device's port.
TEST_F(wine_end_to_end, an_ios_device_plays_through_the_windows_libimobiledevice)
{
    const std::string udid = "0123456789abcdef0123456789abcdef01234567";
    usbmux_standin daemon;
    uint16_t mux_port = free_loopback_port(SOCK_STREAM);
    ASSERT_TRUE(daemon.start_tcp(mux_port));
    setenv("USBMUXD_SOCKET_ADDRESS", ("127.0.0.1:" + std::to_string(mux_port)).c_str(), 1);
    app_listener app;
    ASSERT_TRUE(app_listen(&app, 0));

    ASSERT_NO_FATAL_FAILURE(start_listening_controller(true, free_loopback_port(SOCK_STREAM),
                                                       "405060"));
    EXPECT_TRUE(logged(controller, "[iOS: INFO] Waiting for iDevices...")) << log_of(controller);
    ASSERT_TRUE(daemon.wait_report("listen", 1, wine_answer_ms)) << daemon.reports();
    // Wi-Fi sync lists the device over the network first: named, not served.
    ASSERT_TRUE(daemon.command("add 2 " + udid + " " + std::to_string(app.port) + " Network"));
    EXPECT_TRUE(logged(controller, "[iOS: INFO] iDevice over Wi-Fi, udid: " + udid +
                                       ": not used, connect it with a USB cable"))
        << log_of(controller);
    ASSERT_TRUE(daemon.command("add 1 " + udid + " " + std::to_string(app.port)));
    EXPECT_TRUE(logged(controller, "[iOS: INFO] iDevice added, udid: " + udid))
        << log_of(controller);
    int fd = app_accept(&app, phone_wait_ms);
    ASSERT_GE(fd, 0) << daemon.reports() << log_of(controller);
    EXPECT_TRUE(send_all(fd, {0x03, 'W', 'E', 'L'}));
    EXPECT_TRUE(logged(controller, "[iOS: INFO] Connected to device")) << log_of(controller);

    // INP: length 43, tag, six air beams, 32 cells, two buttons. One value in
    // every cell, so the iOS order of the cells does not matter here.
    phone_input input{};
    memset(input.slider, 0x21, sizeof(input.slider));
    std::vector<uint8_t> inp(44, 0);
    memcpy(inp.data(), "\x2bINP", 4);
    memcpy(inp.data() + 10, input.slider, sizeof(input.slider));
    EXPECT_TRUE(send_all(fd, inp));
    EXPECT_TRUE(answer_comes(&controller, "slider_state", slider_text(input)))
        << log_of(controller);

    phone_packet leds(100);
    ASSERT_TRUE(receive_exactly(fd, leds.data(), leds.size(), phone_wait_ms))
        << log_of(controller);
    EXPECT_TRUE(phone_is_led(leds));
    EXPECT_EQ(led_colours(leds), every_led(0x40, 0x50, 0x60));
    EXPECT_FALSE(logged_before(controller, "[iOS:ERROR]")) << log_of(controller);
    close(fd);
    app_close(&app);
}

// Without Apple's device service (nothing on its port) the Windows library
// only tries again, quietly: the log says once what to install, and once
// the service runs, that it does; then the device comes. A look at a port
// where nothing listens ends when it is refused, so each comes as soon as
// natively: a look that waited out the library's 5 s connect time-out
// said the service did not answer after it had started, and found a
// device up to 6 s after its service.
TEST_F(wine_end_to_end, the_log_says_when_the_usbmux_service_is_away_and_when_it_comes)
{
    uint16_t mux_port = free_loopback_port(SOCK_STREAM);
    setenv("USBMUXD_SOCKET_ADDRESS", ("127.0.0.1:" + std::to_string(mux_port)).c_str(), 1);
    ASSERT_NO_FATAL_FAILURE(start_listening_controller(true, free_loopback_port(SOCK_STREAM),
                                                       "405060"));
    const std::string lost =
        "[iOS: INFO] The usbmux service (Apple Mobile Device Service) does not answer: install "
        "iTunes or the Apple Devices app, which bring it, or start it; iOS devices are seen "
        "once it runs";
    EXPECT_TRUE(logged(controller, lost, true, 3000)) << log_of(controller);

    usbmux_standin daemon;
    ASSERT_TRUE(daemon.start_tcp(mux_port));
    ASSERT_TRUE(daemon.command("add 1 0123456789abcdef0123456789abcdef01234567 1"));
    EXPECT_TRUE(logged(controller,
                       "[iOS: INFO] iDevice added, udid: "
                       "0123456789abcdef0123456789abcdef01234567",
                       true, 3000))
        << log_of(controller);
    EXPECT_TRUE(logged(controller,
                       "[iOS: INFO] The usbmux service is running: iOS devices can be seen",
                       true, 3000))
        << log_of(controller);
    int lost_lines = 0;
    size_t at = 0;
    monitor_line(&at, [&](const std::string &line) {
        lost_lines += line.find("The usbmux service (Apple Mobile Device Service) does not "
                                "answer") != std::string::npos;
        return false; // counts every line read so far
    });
    EXPECT_EQ(lost_lines, 1) << log_of(controller);
}

// A phone silent for longer than the server's receive timeout (50 ms on
// TCP, 2 s on UDP): each wait ends with WSAETIMEDOUT, which must be retried,
// not taken for a lost phone.
struct silence_case {
    const char *name;
    bool tcp;
    int silence_ms;
};

const silence_case silence_cases[] = {
    {"tcp_ten_timeouts", true, 500},
    {"udp_one_timeout", false, 2500},
};

// Names the case in ctest's list of test names.
void PrintTo(const silence_case &c, std::ostream *out)
{
    *out << c.name;
}

class wine_receive_timeouts : public wine_end_to_end,
                              public ::testing::WithParamInterface<silence_case> {};

TEST_P(wine_receive_timeouts, keep_the_phone)
{
    const silence_case &c = GetParam();
    uint16_t port = free_loopback_port(c.tcp ? SOCK_STREAM : SOCK_DGRAM);
    // Datagrams sent before the server binds are lost: wait for it.
    ASSERT_NO_FATAL_FAILURE(start_listening_controller(c.tcp, port, "000000"));
    ASSERT_NO_FATAL_FAILURE(connect_phone(port, c.tcp));
    send(phone_con_for(phone));
    send(phone_inp(1, input_with(0x10)));
    ASSERT_TRUE(answer_comes(&controller, "slider_state", slider_text(input_with(0x10))));

    usleep(c.silence_ms * 1000);
    send(phone_inp(2, input_with(0x20)));
    EXPECT_TRUE(answer_comes(&controller, "slider_state", slider_text(input_with(0x20))))
        << log_of(controller);
    // The card's line comes after anything the silence made the server log.
    send(phone_crd(1, 0, phone_card_id));
    ASSERT_TRUE(logged(controller, "[Android: INFO] Got remote card.")) << log_of(controller);
    EXPECT_FALSE(logged_before(controller, "could not read data")) << log_of(controller);
    EXPECT_FALSE(logged_before(controller, ":ERROR]")) << log_of(controller);
}

INSTANTIATE_TEST_SUITE_P(wine, wine_receive_timeouts, ::testing::ValuesIn(silence_cases),
                         [](const ::testing::TestParamInfo<silence_case> &info) {
                             return std::string(info.param.name);
                         });

TEST_F(wine_end_to_end, a_udp_phone_gets_leds_only_after_it_announces_its_port)
{
    uint16_t port = free_loopback_port(SOCK_DGRAM);
    ASSERT_NO_FATAL_FAILURE(start_listening_controller(false, port, "405060"));

    ASSERT_NO_FATAL_FAILURE(connect_phone(port, false));
    send(phone_inp(1, input_with(0x30)));
    ASSERT_TRUE(answer_comes(&controller, "slider_state", slider_text(input_with(0x30))))
        << log_of(controller);
    const uint8_t ping[8] = {};
    send(phone_pin(ping));
    phone_packet packet;
    EXPECT_EQ(phone_receive(&phone, &packet, 500), 0) << "a packet came before CON";

    // "CON" names another socket of the phone's: the LEDs and the ping's
    // answer go there, not back to where the datagrams come from.
    std::string error;
    ASSERT_TRUE(phone_open(&announced, "127.0.0.1", port, false, &error)) << error;
    send(phone_con_ipv4(0x7f000001, announced.receive_port));
    ASSERT_TRUE(receive(phone_is_led, &packet, &announced)) << log_of(controller);
    EXPECT_EQ(led_colours(packet), every_led(0x40, 0x50, 0x60));
    expect_ping_answered(&announced);
    EXPECT_EQ(phone_receive(&phone, &packet, 100), 0) << "a packet came to the sender";
}

// Each sender's address and port is a device of its own, read from what
// Winsock's recvfrom says: two senders add up, and one's "DIS" takes only
// its own cells.
TEST_F(wine_end_to_end, two_udp_senders_add_up_and_a_dis_takes_only_its_own)
{
    uint16_t port = free_loopback_port(SOCK_DGRAM);
    ASSERT_NO_FATAL_FAILURE(start_listening_controller(false, port, "405060"));
    ASSERT_NO_FATAL_FAILURE(connect_phone(port, false));
    std::string error;
    ASSERT_TRUE(phone_open(&announced, "127.0.0.1", port, false, &error)) << error;
    phone_input left{}, right{}, both{};
    left.slider[0] = both.slider[0] = 0x90;
    left.slider[1] = 0x40;
    right.slider[1] = both.slider[1] = 0x70;
    right.slider[31] = both.slider[31] = 0x20;
    send(phone_inp(1, left));
    ASSERT_TRUE(phone_send(&announced, phone_inp(1, right)));
    EXPECT_TRUE(answer_comes(&controller, "slider_state", slider_text(both)))
        << log_of(controller);
    send(phone_dis());
    EXPECT_TRUE(answer_comes(&controller, "slider_state", slider_text(right)))
        << log_of(controller);
}

const char file_card_text[] = "00112233445566778899";

// The value of `key` in a probe's line of key=value pairs; empty if none.
std::string probe_field(const std::string &line, const std::string &key)
{
    size_t at = line.find(" " + key + "=");
    if (at == std::string::npos)
        return "";
    at += key.size() + 2;
    return line.substr(at, line.find_first_of(" \r\n", at) - at);
}

class wine_status_block : public wine_end_to_end {
protected:
    // Runs the 64-bit probe until its line for the device at `device_port`
    // passes `wanted`; that line (empty if none did) and the header's.
    std::string probe_device(uint16_t device_port,
                             const std::function<bool(const std::string &)> &wanted,
                             std::string *header)
    {
        for (int run = 0; run < 20; ++run) {
            child_program probe;
            std::string error;
            EXPECT_TRUE(child_start(&probe, STRUMLIGHT_WINE_PREFIX_SCRIPT,
                                    in_wine({STRUMLIGHT_STATUS_PROBE}), true, &error))
                << error;
            EXPECT_EQ(child_wait(&probe), 0) << probe.seen;
            std::istringstream lines(probe.seen);
            std::string line, found;
            while (std::getline(lines, line)) {
                if (line.rfind("header ", 0) == 0)
                    *header = line;
                if (line.rfind("device ", 0) == 0 &&
                    probe_field(line, "port") == std::to_string(device_port))
                    found = line;
            }
            if (!found.empty() && wanted(found))
                return found;
            Sleep(100);
        }
        return "";
    }
};

// The 32-bit controller writes its status block; the 64-bit probe reads
// the same header and the phone's record, field by field.
TEST_F(wine_status_block, the_64_bit_reader_reads_the_32_bit_controllers_block)
{
    uint16_t port = free_loopback_port(SOCK_STREAM);
    ASSERT_NO_FATAL_FAILURE(start_listening_controller(true, port, "102030"));
    ASSERT_NO_FATAL_FAILURE(connect_phone(port, true));
    sockaddr_in own{};
    socklen_t own_size = sizeof(own);
    getsockname(phone.fd, (sockaddr *)&own, &own_size);
    uint16_t phone_port = ntohs(own.sin_port);

    send(phone_con_for(phone));
    send(phone_inp(1, input_with(0x20)));
    send(phone_inp(3, input_with(0x21))); // #2 missing
    send(phone_inp(3, input_with(0x21))); // duplicated
    send(phone_crd(1, 0, phone_card_id));
    phone_packet leds;
    ASSERT_TRUE(receive(phone_is_led, &leds));

    std::string header;
    std::string device = probe_device(phone_port, [](const std::string &line) {
        return probe_field(line, "packets") == "5" && probe_field(line, "led_sent") != "0";
    }, &header);
    ASSERT_NE(device, "") << header;
    EXPECT_EQ(probe_field(header, "pid"), controller.pid) << header;
    EXPECT_EQ(probe_field(header, "mode"), "1") << header;
    EXPECT_EQ(probe_field(header, "port"), std::to_string(port)) << header;
    EXPECT_EQ(probe_field(header, "seen"), "1") << header;
    EXPECT_NE(header.find("version=" STRUMLIGHT_VERSION_TEXT), std::string::npos) << header;
    EXPECT_EQ(probe_field(device, "transport"), "1") << device;
    EXPECT_EQ(probe_field(device, "address"), "127.0.0.1") << device;
    EXPECT_EQ(probe_field(device, "inputs"), "3") << device;
    EXPECT_EQ(probe_field(device, "missing"), "1") << device;
    EXPECT_EQ(probe_field(device, "duplicated"), "1") << device;
    EXPECT_EQ(probe_field(device, "late"), "0") << device;
    EXPECT_EQ(probe_field(device, "gaps"), "2") << device;
    EXPECT_EQ(probe_field(device, "card"), std::string("1:") + phone_card_text) << device;
    EXPECT_EQ(probe_field(device, "gone"), "0") << device;
    std::string connected = probe_field(device, "connected");
    EXPECT_GT(std::stoull(connected.empty() ? "0" : connected),
              std::stoull(probe_field(header, "started"))) << device << "\n" << header;

    // The heartbeat goes on; the phone's goodbye shows as its record gone.
    std::string beat = probe_field(header, "heartbeat");
    send(phone_dis());
    device = probe_device(phone_port, [](const std::string &line) {
        return probe_field(line, "state") == "4";
    }, &header);
    EXPECT_EQ(probe_field(device, "reason"), "1") << device;
    EXPECT_GT(std::stoul(probe_field(header, "heartbeat")), std::stoul(beat)) << header;
}

TEST_F(wine_end_to_end, the_64_bit_card_reader_shares_the_block_across_bitness)
{
    uint16_t port = free_loopback_port(SOCK_STREAM);
    write_controller_ini(true, port);
    write_file("card_reader/segatools.ini", "[aime]\naimeGen=0\n");
    write_file("card_reader/DEVICE/aime.txt", std::string(file_card_text) + "\n");
    ASSERT_NO_FATAL_FAILURE(start_controller());
    ASSERT_NO_FATAL_FAILURE(connect_phone(port, true));
    send(phone_con_for(phone));
    send(phone_inp(1, input_with(0x50)));
    ASSERT_TRUE(answer_comes(&controller, "slider_state", slider_text(input_with(0x50))));

    // The card reader maps the block later and zeroes it, touches and all.
    ASSERT_NO_FATAL_FAILURE(start_card_reader());
    EXPECT_TRUE(answer_comes(&controller, "slider_state", slider_text(phone_input{})))
        << log_of(controller);
    EXPECT_TRUE(logged(card_reader, "NFC: felicaPath GetLastError 0", false))
        << log_of(card_reader);
    EXPECT_TRUE(logged(card_reader, "AimeIO DLL: aimeio_strumlight " STRUMLIGHT_VERSION_TEXT,
                       false))
        << log_of(card_reader);

    send(phone_crd(1, 0, phone_card_id));
    EXPECT_TRUE(logged(controller, std::string("[Android: INFO] Card type: AiMe, ID: ") +
                                       phone_card_masked))
        << log_of(controller);
    EXPECT_EQ(log_of(controller).find(phone_card_text), std::string::npos) << log_of(controller);
    EXPECT_TRUE(aime_id_comes(std::string("nfc_get_aime_id 0x00000000 ") + phone_card_text))
        << log_of(card_reader);

    send(phone_crd(0, 0, phone_card_id));
    EXPECT_TRUE(logged(controller, "[Android: INFO] Remote card removed.")) << log_of(controller);
    EXPECT_TRUE(aime_id_comes("nfc_get_aime_id 0x00000001")) << log_of(card_reader);

    // The phone's scan request: the card file, for one poll.
    send(phone_fnc(2));
    EXPECT_TRUE(aime_id_comes(std::string("nfc_get_aime_id 0x00000000 ") + file_card_text))
        << log_of(card_reader);
    EXPECT_EQ(command(&card_reader, "nfc_poll"), "nfc_poll 0x00000000");
    EXPECT_EQ(command(&card_reader, "nfc_get_aime_id"), "nfc_get_aime_id 0x00000001");

    // The scan key, pressed through the system's input: the file, while held.
    EXPECT_EQ(command(&card_reader, std::string("key_down ") + scan_key), "key_down");
    EXPECT_EQ(command(&card_reader, "nfc_poll"), "nfc_poll 0x00000000");
    EXPECT_EQ(command(&card_reader, "nfc_get_aime_id"),
              std::string("nfc_get_aime_id 0x00000000 ") + file_card_text);
    EXPECT_EQ(command(&card_reader, std::string("key_up ") + scan_key), "key_up");
    EXPECT_EQ(command(&card_reader, "nfc_poll"), "nfc_poll 0x00000000");
    EXPECT_EQ(command(&card_reader, "nfc_get_aime_id"), "nfc_get_aime_id 0x00000001");
}

// The phone's card leaves with its connection, and the 64-bit card reader
// sees it go; another phone leaving first does not take it.
TEST_F(wine_end_to_end, a_phone_that_leaves_takes_its_card_across_bitness)
{
    uint16_t port = free_loopback_port(SOCK_STREAM);
    write_controller_ini(true, port);
    write_file("card_reader/segatools.ini", "[aime]\naimeGen=0\n");
    ASSERT_NO_FATAL_FAILURE(start_controller());
    ASSERT_NO_FATAL_FAILURE(start_card_reader());
    ASSERT_NO_FATAL_FAILURE(connect_phone(port, true));
    std::string error;
    ASSERT_TRUE(phone_open(&announced, "127.0.0.1", port, true, &error)) << error;
    ASSERT_TRUE(phone_send(&announced, phone_inp(1, input_with(0x10))));
    send(phone_crd(1, 0, phone_card_id));
    EXPECT_TRUE(aime_id_comes(std::string("nfc_get_aime_id 0x00000000 ") + phone_card_text))
        << log_of(card_reader);

    phone_close(&announced, true);
    EXPECT_TRUE(answer_comes(&controller, "slider_state", slider_text(phone_input{})))
        << log_of(controller);
    EXPECT_EQ(command(&card_reader, "nfc_poll"), "nfc_poll 0x00000000");
    EXPECT_EQ(command(&card_reader, "nfc_get_aime_id"),
              std::string("nfc_get_aime_id 0x00000000 ") + phone_card_text);

    phone_close(&phone, true);
    EXPECT_TRUE(logged(controller, "[Android: INFO] Remote card removed.")) << log_of(controller);
    EXPECT_TRUE(aime_id_comes("nfc_get_aime_id 0x00000001")) << log_of(card_reader);
}

TEST_F(wine_end_to_end, the_scan_key_makes_a_card_file_with_windows_line_ends)
{
    write_file("card_reader/segatools.ini", "[aime]\naimeGen=1\n");
    std::filesystem::create_directories(dir + "/card_reader/DEVICE");
    ASSERT_NO_FATAL_FAILURE(start_card_reader());

    std::string answer = aime_id_with_scan_key();
    EXPECT_TRUE(logged(card_reader, "AimeIO DLL: Generated random AiMe ID", false))
        << log_of(card_reader);

    // The file holds the ID the poll reported, in the C runtime's text mode.
    ASSERT_TRUE(std::regex_match(answer, std::regex("nfc_get_aime_id 0x00000000 [0-9a-f]{20}")))
        << answer;
    std::string id = answer.substr(answer.size() - 20);
    std::string file = read_file("card_reader/DEVICE/aime.txt");
    ASSERT_EQ(file.size(), 22u) << file;
    EXPECT_EQ(file.substr(file.size() - 2), "\r\n");
    EXPECT_EQ(strcasecmp(file.substr(0, 20).c_str(), id.c_str()), 0) << file;
}

// UTF-16 with its byte order mark: how Windows' ini reader takes letters
// beyond the ANSI code page.
std::string utf16_with_mark(const std::wstring &text)
{
    std::string bytes = "\xFF\xFE";
    for (wchar_t c : text) { // every letter here is in the first plane
        bytes += (char)(c & 0xFF);
        bytes += (char)((c >> 8) & 0xFF);
    }
    return bytes;
}

TEST_F(wine_end_to_end, card_file_messages_keep_a_path_outside_the_code_page)
{
    write_file("card_reader/segatools.ini",
               utf16_with_mark(L"[aime]\r\naimePath=DEVICE\\カード.txt\r\n"));
    write_file("card_reader/DEVICE/カード.txt", "0123\n");
    ASSERT_NO_FATAL_FAILURE(start_card_reader());

    EXPECT_EQ(command(&card_reader, std::string("key_down ") + scan_key), "key_down");
    EXPECT_EQ(command(&card_reader, "nfc_poll"), "nfc_poll 0x00000000");
    EXPECT_EQ(command(&card_reader, std::string("key_up ") + scan_key), "key_up");
    // The runtime's "%S" cannot write these letters; the messages carry
    // the path in UTF-8 instead of vanishing.
    for (const char *line : {"AimeIO DLL: DEVICE\\カード.txt: fscanf[2] failed: -1",
                             "AimeIO DLL: DEVICE\\カード.txt: the file holds 4 digits, 20 are "
                             "needed",
                             "AimeIO DLL: DEVICE\\カード.txt: unreadable, kept as "
                             "DEVICE\\カード.txt.bak",
                             "AimeIO DLL: Generated random AiMe ID"}) {
        EXPECT_TRUE(logged(card_reader, line, false)) << line << "\n" << log_of(card_reader);
    }
    EXPECT_EQ(read_file("card_reader/DEVICE/カード.txt.bak"), "0123\n");
}

// Notepad saves "UTF-8 with BOM" and "Unicode" (UTF-16 LE) with a byte order
// mark, and a Unicode big endian file with its own.
TEST_F(wine_end_to_end, card_files_as_notepad_saves_them_read_as_their_digits)
{
    const std::wstring digits = L"0011 2233 4455 6677 8899\r\n";
    std::string utf16_be = "\xFE\xFF";
    for (wchar_t c : digits)
        utf16_be += std::string{'\0', (char)c};
    const struct {
        const char *name;
        std::string content;
    } saved[] = {
        {"UTF-8 with BOM", "\xEF\xBB\xBF" "00112233445566778899\r\n"},
        {"Unicode", utf16_with_mark(digits)},
        {"Unicode big endian", utf16_be},
    };
    write_file("card_reader/segatools.ini", "[aime]\naimeGen=1\n");
    std::filesystem::create_directories(dir + "/card_reader/DEVICE");
    ASSERT_NO_FATAL_FAILURE(start_card_reader());
    for (const auto &c : saved) {
        write_file("card_reader/DEVICE/aime.txt", c.content);
        EXPECT_EQ(aime_id_with_scan_key(), std::string("nfc_get_aime_id 0x00000000 ") + file_card_text)
            << c.name;
        EXPECT_EQ(read_file("card_reader/DEVICE/aime.txt"), c.content) << c.name;
        EXPECT_FALSE(file_exists("card_reader/DEVICE/aime.txt.bak")) << c.name;
    }
}

// The lines `host` logged as `text` exactly, so far.
int count_lines(const std::string &seen, const wine_host &host, const std::string &text)
{
    std::string line = host.pid + " " + text + "\n";
    int count = 0;
    for (size_t at = 0; (at = seen.find(line, at)) != std::string::npos; at += line.size())
        count += at == 0 || seen[at - 1] == '\n';
    return count;
}

TEST_F(wine_end_to_end, a_missing_card_folder_is_told_once_and_new_cards_are_unpredictable)
{
    write_file("card_reader/segatools.ini", "[aime]\naimeGen=1\n");
    ASSERT_NO_FATAL_FAILURE(start_card_reader());
    EXPECT_EQ(command(&card_reader, std::string("key_down ") + scan_key), "key_down");
    EXPECT_EQ(command(&card_reader, "nfc_poll"), "nfc_poll 0x80004005");
    EXPECT_EQ(command(&card_reader, "nfc_poll"), "nfc_poll 0x80004005");
    EXPECT_EQ(command(&card_reader, std::string("key_up ") + scan_key), "key_up");

    std::filesystem::create_directories(dir + "/card_reader/DEVICE");
    std::string first = aime_id_with_scan_key();
    ASSERT_TRUE(logged(card_reader, "AimeIO DLL: Generated random AiMe ID", false))
        << log_of(card_reader);
    // In order from one process: both failures came before.
    std::string folder = windows_path(dir + "/card_reader/DEVICE");
    EXPECT_EQ(count_lines(monitor.seen, card_reader,
                          "AimeIO DLL: DEVICE\\aime.txt: fopen failed: 2"), 2)
        << log_of(card_reader);
    EXPECT_EQ(count_lines(monitor.seen, card_reader,
                          "AimeIO DLL: the folder " + folder +
                              " does not exist, so no card ID file can be made there: "
                              "create it"), 1)
        << log_of(card_reader);
    EXPECT_EQ(count_lines(monitor.seen, card_reader,
                          "AimeIO DLL: card ID file made at " + folder + "\\aime.txt"), 1)
        << log_of(card_reader);

    // The system's random source: another card within the same second.
    std::filesystem::remove(dir + "/card_reader/DEVICE/aime.txt");
    std::string second = aime_id_with_scan_key();
    ASSERT_TRUE(std::regex_match(first, std::regex("nfc_get_aime_id 0x00000000 [0-9]{20}")))
        << first;
    ASSERT_TRUE(std::regex_match(second, std::regex("nfc_get_aime_id 0x00000000 [0-9]{20}")))
        << second;
    EXPECT_NE(first, second);
}

TEST_F(wine_end_to_end, segatools_ini_named_as_the_card_file_is_left_alone)
{
    const std::string ini = "[aime]\r\naimePath=segatools.ini\r\n";
    write_file("card_reader/segatools.ini", ini);
    ASSERT_NO_FATAL_FAILURE(start_card_reader());
    EXPECT_EQ(command(&card_reader, std::string("key_down ") + scan_key), "key_down");
    EXPECT_EQ(command(&card_reader, "nfc_poll"), "nfc_poll 0x80004005");
    EXPECT_EQ(command(&card_reader, std::string("key_up ") + scan_key), "key_up");
    EXPECT_TRUE(logged(card_reader,
                       "AimeIO DLL: segatools.ini: left as it is, no new card made: a card ID "
                       "file holds only hexadecimal digits, spaces, tabs, line ends and "
                       "dashes, and this one holds '[' at line 1, column 1",
                       false))
        << log_of(card_reader);
    EXPECT_EQ(read_file("card_reader/segatools.ini"), ini);
    EXPECT_FALSE(file_exists("card_reader/segatools.ini.bak"));
}

} // namespace
