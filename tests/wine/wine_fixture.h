/*
 * The Wine end-to-end fixture: the two widths' strumlight-host in command
 * mode with one module each, driven step by step through their standard
 * input, strumlight-debug-monitor reading every line the modules log, and
 * the phone played from this test on 127.0.0.1 with the phone simulator's
 * packets. A test names its programs, its prefix and its working folders in
 * lay_out(); the Wine tests of the build and those of the release's zip
 * share the rest. Needs STRUMLIGHT_WINE and STRUMLIGHT_WINE_PREFIX_SCRIPT.
 */
#pragma once

#include "tests/support/child_program.h"
#include "tests/support/test_support.h"
#include "tests/support/usbmux_daemon_driver.h"

#include "tools/phone/phone_link.h"

#include <filesystem>
#include <functional>
#include <regex>

inline const int wine_answer_ms = 30000; // a Wine program's first answer can be slow
inline const int phone_wait_ms = 5000;

inline const uint8_t phone_card_id[10] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a};
inline const char phone_card_text[] = "0102030405060708090a";
inline const char phone_card_masked[] = "****************090a"; // as the log shows it
inline const char scan_key[] = "0x0d"; // the default [aime] scan key, Enter

inline std::string escape_regex(const std::string &text)
{
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

inline phone_input input_with(uint8_t first_cell)
{
    phone_input input{};
    for (int i = 0; i < 32; ++i)
        input.slider[i] = (uint8_t)(first_cell + i);
    return input;
}

// What the host's slider_state shows for `input`'s cells.
inline std::string slider_text(const phone_input &input)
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
inline std::vector<uint8_t> led_colours(const phone_packet &packet)
{
    return std::vector<uint8_t>(packet.begin() + 4, packet.end());
}

inline std::vector<uint8_t> every_led(uint8_t red, uint8_t green, uint8_t blue)
{
    std::vector<uint8_t> colours;
    for (int led = 0; led < 32; ++led)
        colours.insert(colours.end(), {red, green, blue});
    return colours;
}

struct wine_host {
    child_program child;
    std::string pid; // the Windows process id, as the debug monitor names it
};

// What a test runs: the Windows programs and modules (paths of this
// machine), the Wine prefix, and the hosts' working folders (below the
// sandbox).
struct wine_programs {
    std::string prefix;
    std::string host32, chuniio;
    std::string host64, aimeio;
    std::string monitor;
    std::string controller_dir, card_reader_dir;
    std::string setup_monitor = ""; // strumlight-monitor, for its --check
};

class wine_fixture : public sandbox_test {
protected:
    // Fills `programs` and prepares the folders; runs in SetUp, in the
    // sandbox.
    virtual void lay_out(void) = 0;

    void SetUp() override
    {
        sandbox_test::SetUp();
        ASSERT_NO_FATAL_FAILURE(lay_out());
        for (const std::string *built : {&programs.host32, &programs.host64, &programs.monitor})
            ASSERT_TRUE(std::filesystem::exists(*built)) << *built << " is missing: build it first";
        for (const std::string *folder : {&programs.controller_dir, &programs.card_reader_dir})
            std::filesystem::create_directories(dir + "/" + *folder);
        std::string error;
        // With its input on a pipe, for a viewer that takes commands.
        ASSERT_TRUE(child_start_commands(&monitor, STRUMLIGHT_WINE_PREFIX_SCRIPT,
                                         in_wine({programs.monitor}), true, &error))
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

    // The arguments of the prefix script that run a Windows program in the
    // test's prefix, with its Wine settings; the script execs, so the
    // child's pid is the program's.
    std::vector<std::string> in_wine(std::vector<std::string> program_and_args) const
    {
        program_and_args.insert(program_and_args.begin(),
                                {"run", programs.prefix, STRUMLIGHT_WINE});
        return program_and_args;
    }

    // strumlight-host in command mode with one module, in the sandbox's
    // folder `folder`, once it is ready.
    void start_host(wine_host *host, const std::string &folder, const std::string &program,
                    const char *option, const std::string &module)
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
        ASSERT_NO_FATAL_FAILURE(start_host(&controller, programs.controller_dir, programs.host32,
                                           "--chuniio", programs.chuniio));
        EXPECT_EQ(command(&controller, "jvs_init"), "jvs_init 0x00000000");
        EXPECT_EQ(command(&controller, "slider_init"), "slider_init 0x00000000");
        EXPECT_EQ(command(&controller, "slider_start"), "slider_start");
    }

    void start_card_reader(void)
    {
        ASSERT_NO_FATAL_FAILURE(start_host(&card_reader, programs.card_reader_dir, programs.host64,
                                           "--aimeio", programs.aimeio));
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
    bool logged(const wine_host &host, const std::string &text, bool stamped = true,
                int timeout_ms = phone_wait_ms)
    {
        std::string stamp = stamped ? R"(strumlight_server: \[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] )" : "";
        std::regex wanted(host.pid + " " + stamp + escape_regex(text));
        auto matches = [&](const std::string &line) { return std::regex_match(line, wanted); };
        double deadline = monotonic_ms() + timeout_ms;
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

    // The card reader's AiMe ID answer while the scan key is held for one
    // poll; the key is released again.
    std::string aime_id_with_scan_key(void)
    {
        EXPECT_EQ(command(&card_reader, std::string("key_down ") + scan_key), "key_down");
        EXPECT_EQ(command(&card_reader, "nfc_poll"), "nfc_poll 0x00000000");
        std::string answer = command(&card_reader, "nfc_get_aime_id");
        EXPECT_EQ(command(&card_reader, std::string("key_up ") + scan_key), "key_up");
        return answer;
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

    // The controller's segatools.ini, for `tcp` mode on `port`.
    virtual void write_controller_ini(bool tcp, uint16_t port)
    {
        write_file(programs.controller_dir + "/segatools.ini",
                   "[strumlight]\ntcp=" + std::to_string(tcp) + "\nport=" +
                       std::to_string(port) + "\n");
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

    // strumlight-monitor --check on the sandbox's folder `folder`, run in
    // the prefix beside what runs there: its output, and its exit status in
    // *status.
    std::string run_setup_check(const std::string &folder, int *status)
    {
        child_program check;
        std::string error;
        EXPECT_TRUE(child_start(&check, STRUMLIGHT_WINE_PREFIX_SCRIPT,
                                in_wine({programs.setup_monitor, "--check",
                                         windows_path(dir + "/" + folder)}),
                                true, &error))
            << error;
        *status = child_wait(&check);
        return check.seen;
    }

    /*
     * The check's questions to what runs, answered under Wine: Apple's
     * device service played by the usbmux stand-in on loopback TCP, with one
     * device; the controller in the 32-bit host, pinged over TCP and left
     * unpinged over UDP, where only a "CON" would get an answer.
     */
    void expect_the_setup_check_asks_what_runs(void)
    {
        const std::string udid = "0123456789abcdef0123456789abcdef01234567";
        usbmux_standin daemon;
        uint16_t mux_port = free_loopback_port(SOCK_STREAM);
        ASSERT_TRUE(daemon.start_tcp(mux_port));
        std::string mux_address = "127.0.0.1:" + std::to_string(mux_port);
        setenv("USBMUXD_SOCKET_ADDRESS", mux_address.c_str(), 1);
        ASSERT_TRUE(daemon.command("add 1 " + udid + " 1"));

        uint16_t port = free_loopback_port(SOCK_STREAM);
        ASSERT_NO_FATAL_FAILURE(start_listening_controller(true, port, "102030"));
        // A phone holds cells and a button; the check must leave them held.
        ASSERT_NO_FATAL_FAILURE(connect_phone(port, true));
        phone_input input = input_with(0x30);
        input.test = 1;
        send(phone_inp(1, input));
        ASSERT_TRUE(answer_comes(&controller, "slider_state", slider_text(input)))
            << log_of(controller);
        std::string buttons = command(&controller, "jvs_poll");
        int status;
        std::string output = run_setup_check(programs.controller_dir, &status);
        EXPECT_NE(output.find("passed   Apple's device service at " + mux_address +
                              " lists 1 iOS device: " + udid + " (USB)\n"),
                  std::string::npos)
            << output;
        EXPECT_NE(output.find("passed   self-test: the controller answered a ping on 127.0.0.1:" +
                              std::to_string(port) + " (TCP) in "),
                  std::string::npos)
            << output << log_of(controller);
        // The port is the running game's, though Wine names no holder.
        EXPECT_NE(output.find("passed   port " + std::to_string(port) + " (TCP) is held"),
                  std::string::npos)
            << output;
        EXPECT_NE(command(&controller, "slider_state").find(slider_text(input)), std::string::npos);
        EXPECT_EQ(command(&controller, "jvs_poll"), buttons);
        phone_close(&phone, false);
        child_stop(&controller.child);

        port = free_loopback_port(SOCK_DGRAM);
        ASSERT_NO_FATAL_FAILURE(start_listening_controller(false, port, "102030"));
        output = run_setup_check(programs.controller_dir, &status);
        EXPECT_NE(output.find("passed   port " + std::to_string(port) + " (UDP) is held"),
                  std::string::npos)
            << output;
        EXPECT_NE(output.find("warning  self-test: could not check the controller's UDP server "
                              "on port " + std::to_string(port)),
                  std::string::npos)
            << output;
        unsetenv("USBMUXD_SOCKET_ADDRESS");
    }

    wine_programs programs;
    child_program monitor;
    wine_host controller, card_reader;
    phone_link phone;
    phone_link announced; // a second socket of the phone's, for UDP
};
