// The Windows DLLs as a cabinet runs them, under Wine: the 32-bit
// strumlight-host with chuniio_strumlight.dll and the 64-bit one with
// aimeio_strumlight.dll, driven step by step through their standard input,
// while this test plays the phone on 127.0.0.1 with the phone simulator's
// packets and strumlight-debug-monitor reads every line the modules log.
// All programs share the run's Wine prefix, so they meet in one named
// mapping, as the game's processes do; each host has a working folder and a
// segatools.ini of its own.
#include "tests/support/child_program.h"
#include "tests/support/test_support.h"

#include "tools/phone/phone_link.h"

#include "strumlight_version.h"

#include <filesystem>
#include <functional>
#include <regex>

namespace {

const int wine_answer_ms = 30000; // a Wine program's first answer can be slow
const int phone_wait_ms = 5000;

const uint8_t phone_card_id[10] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a};
const char phone_card_text[] = "0102030405060708090a";
const char scan_key[] = "0x0d"; // the default [aime] scan key, Enter

// The Windows name of a file of this machine, through Wine's drive Z:.
std::string windows_path(std::string path)
{
    for (char &c : path) {
        if (c == '/')
            c = '\\';
    }
    return "Z:" + path;
}

std::string escape_regex(const std::string &text)
{
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

phone_input input_with(uint8_t first_cell)
{
    phone_input input{};
    for (int i = 0; i < 32; ++i)
        input.slider[i] = (uint8_t)(first_cell + i);
    return input;
}

// What the host's slider_state shows for `input`'s cells.
std::string slider_text(const phone_input &input)
{
    std::string text;
    char cell[4];
    for (uint8_t value : input.slider) {
        snprintf(cell, sizeof(cell), " %02x", value);
        text += cell;
    }
    return text;
}

// The 32 colours of an LED packet, after its 4 header bytes.
std::vector<uint8_t> led_colours(const phone_packet &packet)
{
    return std::vector<uint8_t>(packet.begin() + 4, packet.end());
}

std::vector<uint8_t> every_led(uint8_t red, uint8_t green, uint8_t blue)
{
    std::vector<uint8_t> colours;
    for (int led = 0; led < 32; ++led)
        colours.insert(colours.end(), {red, green, blue});
    return colours;
}

// The arguments of the prefix script that run a Windows program in the
// run's prefix, with its Wine settings; the script execs, so the child's
// pid is the program's.
std::vector<std::string> in_wine(std::vector<std::string> program_and_args)
{
    program_and_args.insert(program_and_args.begin(),
                            {"run", STRUMLIGHT_WINE_PREFIX, STRUMLIGHT_WINE});
    return program_and_args;
}

struct wine_host {
    child_program child;
    std::string pid; // the Windows process id, as the debug monitor names it
};

class wine_end_to_end : public sandbox_test {
protected:
    void SetUp() override
    {
        sandbox_test::SetUp();
        for (const char *built : {STRUMLIGHT_WIN32_HOST, STRUMLIGHT_WIN64_HOST,
                                  STRUMLIGHT_DEBUG_MONITOR}) {
            ASSERT_TRUE(std::filesystem::exists(built))
                << built << " is missing: build the win32 and win64 presets first";
        }
        for (const char *folder : {"controller", "card_reader"})
            std::filesystem::create_directories(dir + "/" + folder);
        // The controller imports libimobiledevice-1.0.dll, which Windows
        // also looks for in the current folder.
        std::filesystem::copy_file(STRUMLIGHT_WIN32_IMOBILEDEVICE,
                                   dir + "/controller/libimobiledevice-1.0.dll");
        std::string error;
        ASSERT_TRUE(child_start(&monitor, STRUMLIGHT_WINE_PREFIX_SCRIPT,
                                in_wine({STRUMLIGHT_DEBUG_MONITOR}), true, &error))
            << error;
        ASSERT_NE(child_line_within(&monitor, "monitor ready", wine_answer_ms), "")
            << monitor.seen;
    }

    void TearDown() override
    {
        // A key left down would stay down for the next test in the prefix.
        if (card_reader.child.pid > 0)
            child_command(&card_reader.child, std::string("key_up ") + scan_key, wine_answer_ms);
        for (wine_host *host : {&controller, &card_reader})
            child_stop(&host->child);
        child_stop(&monitor);
        phone_close(&phone, false);
        phone_close(&announced, false);
        sandbox_test::TearDown();
    }

    // strumlight-host in command mode with one module, in the sandbox's
    // folder `folder`, once it is ready.
    void start_host(wine_host *host, const char *folder, const char *program,
                    const char *option, const char *module)
    {
        host->child.working_dir = dir + "/" + folder;
        std::string error;
        ASSERT_TRUE(child_start_commands(&host->child, STRUMLIGHT_WINE_PREFIX_SCRIPT,
                                         in_wine({program, "--commands", option,
                                                  windows_path(module)}),
                                         true, &error))
            << error;
        std::string ready = child_line_within(&host->child, "ready pid=", wine_answer_ms);
        ASSERT_NE(ready, "") << host->child.seen;
        host->pid = ready.substr(ready.find('=') + 1);
        host->pid.erase(host->pid.find_last_not_of("\n") + 1);
    }

    void start_controller(void)
    {
        ASSERT_NO_FATAL_FAILURE(start_host(&controller, "controller", STRUMLIGHT_WIN32_HOST,
                                           "--chuniio", STRUMLIGHT_WIN32_CHUNIIO));
        EXPECT_EQ(command(&controller, "jvs_init"), "jvs_init 0x00000000");
        EXPECT_EQ(command(&controller, "slider_init"), "slider_init 0x00000000");
        EXPECT_EQ(command(&controller, "slider_start"), "slider_start");
    }

    void start_card_reader(void)
    {
        ASSERT_NO_FATAL_FAILURE(start_host(&card_reader, "card_reader", STRUMLIGHT_WIN64_HOST,
                                           "--aimeio", STRUMLIGHT_WIN64_AIMEIO));
        EXPECT_EQ(command(&card_reader, "aime_init"), "aime_init 0x00000000");
    }

    std::string command(wine_host *host, const std::string &line)
    {
        std::string answer = child_command(&host->child, line, wine_answer_ms);
        EXPECT_NE(answer, "") << "no answer to " << line << ":\n" << host->child.seen;
        return answer;
    }

    // Sends `line` until its answer contains `text`; false after the wait.
    bool answer_comes(wine_host *host, const std::string &line, const std::string &text)
    {
        return wait_for_condition([&] {
            return command(host, line).find(text) != std::string::npos;
        }, phone_wait_ms);
    }

    // Whether a whole line the monitor has read, from offset *at on, is
    // one that `match` accepts; *at moves past the lines looked at.
    bool monitor_line(size_t *at, const std::function<bool(const std::string &)> &match) const
    {
        for (size_t end; (end = monitor.seen.find('\n', *at)) != std::string::npos;) {
            std::string line = monitor.seen.substr(*at, end - *at);
            *at = end + 1;
            if (match(line))
                return true;
        }
        return false;
    }

    // Waits for the line that `host`'s module logs as `text` exactly, after
    // the servers' timestamp prefix when `stamped`; lines logged earlier count.
    bool logged(const wine_host &host, const std::string &text, bool stamped = true)
    {
        std::string stamp = stamped ? R"(strumlight_server: \[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] )" : "";
        std::regex wanted(host.pid + " " + stamp + escape_regex(text));
        auto matches = [&](const std::string &line) { return std::regex_match(line, wanted); };
        double deadline = monotonic_ms() + phone_wait_ms;
        for (size_t at = 0; !monitor_line(&at, matches);) {
            int left = (int)(deadline - monotonic_ms());
            if (left <= 0 || child_line_within(&monitor, "", left).empty())
                return false;
        }
        return true;
    }

    // Whether a line of `host`'s module read so far holds `text`.
    bool logged_before(const wine_host &host, const std::string &text) const
    {
        std::string from = host.pid + " ";
        size_t at = 0;
        return monitor_line(&at, [&](const std::string &line) {
            return line.compare(0, from.size(), from) == 0 &&
                   line.find(text) != std::string::npos;
        });
    }

    std::string log_of(const wine_host &host) const
    {
        return "the monitor saw:\n" + monitor.seen + "pid " + host.pid + " answered:\n" +
               host.child.seen;
    }

    // The phone's connection; Wine programs take a moment to listen.
    void connect_phone(uint16_t port, bool tcp)
    {
        std::string error;
        bool open = wait_for_condition([&] {
            return phone_open(&phone, "127.0.0.1", port, tcp, &error);
        }, phone_wait_ms);
        ASSERT_TRUE(open) << error;
    }

    void send(const phone_packet &packet) { ASSERT_TRUE(phone_send(&phone, packet)); }

    // The next packet from the PC at `link` that `wanted` accepts, within
    // the wait.
    bool receive(bool (*wanted)(const phone_packet &), phone_packet *packet,
                 phone_link *link = nullptr)
    {
        double deadline = monotonic_ms() + phone_wait_ms;
        for (int left; (left = (int)(deadline - monotonic_ms())) > 0;) {
            if (phone_receive(link ? link : &phone, packet, left) != 1)
                return false;
            if (wanted(*packet))
                return true;
        }
        return false;
    }

    // Polls the card reader until the AiMe ID getter answers `answer`; the
    // phone's packets reach the block a moment after the server logs them.
    bool aime_id_comes(const std::string &answer)
    {
        return wait_for_condition([&] {
            return command(&card_reader, "nfc_poll") == "nfc_poll 0x00000000" &&
                   command(&card_reader, "nfc_get_aime_id") == answer;
        }, phone_wait_ms);
    }

    // A "PIN" comes back with its eight bytes, at `link` (default: the
    // phone's own).
    void expect_ping_answered(phone_link *link = nullptr)
    {
        const uint8_t ping[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        send(phone_pin(ping));
        phone_packet reply;
        ASSERT_TRUE(receive(phone_is_pin_reply, &reply, link)) << log_of(controller);
        EXPECT_TRUE(std::equal(ping, ping + 8, reply.begin() + 4));
    }

    void write_controller_ini(bool tcp, uint16_t port)
    {
        write_file("controller/segatools.ini", "[strumlight]\ntcp=" + std::to_string(tcp) +
                                                   "\nport=" + std::to_string(port) + "\n");
    }

    // The controller on `port`, its slider LEDs set to `colour`, once its
    // server says it listens.
    void start_listening_controller(bool tcp, uint16_t port, const char *colour)
    {
        write_controller_ini(tcp, port);
        ASSERT_NO_FATAL_FAILURE(start_controller());
        EXPECT_EQ(command(&controller, std::string("slider_set_leds ") + colour),
                  "slider_set_leds");
        EXPECT_TRUE(logged(controller, tcp ? "[Android: INFO] Mode: TCP"
                                           : "[Android: INFO] Mode: UDP"))
            << log_of(controller);
        EXPECT_TRUE(logged(controller, "[Android: INFO] Waiting for device on port " +
                                           std::to_string(port) + "..."))
            << log_of(controller);
    }

    child_program monitor;
    wine_host controller, card_reader;
    phone_link phone;
    phone_link announced; // a second socket of the phone's, for UDP
};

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

const char file_card_text[] = "00112233445566778899";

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
                                       phone_card_text))
        << log_of(controller);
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

TEST_F(wine_end_to_end, the_scan_key_makes_a_card_file_with_windows_line_ends)
{
    write_file("card_reader/segatools.ini", "[aime]\naimeGen=1\n");
    std::filesystem::create_directories(dir + "/card_reader/DEVICE");
    ASSERT_NO_FATAL_FAILURE(start_card_reader());

    EXPECT_EQ(command(&card_reader, std::string("key_down ") + scan_key), "key_down");
    EXPECT_EQ(command(&card_reader, "nfc_poll"), "nfc_poll 0x00000000");
    std::string answer = command(&card_reader, "nfc_get_aime_id");
    EXPECT_EQ(command(&card_reader, std::string("key_up ") + scan_key), "key_up");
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

} // namespace
