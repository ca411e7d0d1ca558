/*
 * strumlight-host --commands, natively: a test drives the built modules in
 * the host's process one command at a time through its standard input and
 * reads one answer line per command. A phone on loopback TCP reaches the
 * slider callback, the poll and the coin counter; the host's LED colour
 * reaches the phone; the scan key pressed through the host reads the card
 * file; bad lines are answered with an error and the host runs on.
 */
#include "tests/support/child_program.h"
#include "tests/support/test_support.h"

#include "common/shm_layout.h"
#include "tools/phone/phone_link.h"

namespace {

const int answer_ms = 10000;

class host_commands : public sandbox_test {
protected:
    void TearDown() override
    {
        child_stop(&host);
        phone_close(&phone, false);
        sandbox_test::TearDown();
    }

    // Starts the host with `args` and reads its first line.
    void start_host(std::vector<std::string> args)
    {
        args.insert(args.begin(), "--commands");
        std::string error;
        ASSERT_TRUE(child_start_commands(&host, STRUMLIGHT_HOST_PATH, args, false, &error))
            << error;
        ASSERT_EQ(child_line_within(&host, "ready pid=", answer_ms),
                  "ready pid=" + std::to_string(host.pid) + "\n")
            << host.seen;
    }

    std::string command(const std::string &line)
    {
        return child_command(&host, line, answer_ms);
    }

    // Repeats `line` until its answer is `expected` (the module's threads
    // take their time), within a few seconds.
    bool answer_comes(const std::string &line, const std::string &expected)
    {
        return wait_for_condition([&] { return command(line) == expected; }, 5000);
    }

    // The controller with its Android server on a free loopback port, and a
    // phone connected to it over TCP.
    void start_controller_and_phone()
    {
        uint16_t port = free_loopback_port(SOCK_STREAM);
        ASSERT_NE(port, 0);
        write_ini("[strumlight]\ntcp=1\nport=" + std::to_string(port) + "\n");
        ASSERT_NO_FATAL_FAILURE(start_host({"--chuniio", STRUMLIGHT_CHUNIIO_PATH}));
        ASSERT_EQ(command("jvs_init"), "jvs_init 0x00000000");
        ASSERT_EQ(command("slider_init"), "slider_init 0x00000000");
        ASSERT_EQ(command("slider_start"), "slider_start");
        // The listener comes up on its own thread, after jvs_init returns.
        std::string error;
        ASSERT_TRUE(wait_for_condition([&] {
            return phone_open(&phone, "127.0.0.1", port, true, &error);
        }, 5000)) << error;
        ASSERT_TRUE(phone_send(&phone, phone_con_for(phone)));
    }

    child_program host;
    phone_link phone;
};

// The answer slider_state gives once the callback has seen `slider`, with
// whatever number of calls came before.
std::string slider_bytes_text(const uint8_t (&slider)[32])
{
    std::string text;
    char byte[4];
    for (uint8_t cell : slider) {
        snprintf(byte, sizeof(byte), " %02x", cell);
        text += byte;
    }
    return text;
}

// The callback calls a slider_state answer counts; 0 when it is no such answer.
unsigned calls_of(const std::string &answer)
{
    unsigned calls = 0;
    return sscanf(answer.c_str(), "slider_state calls=%u ", &calls) == 1 ? calls : 0;
}

TEST_F(host_commands, a_phone_reaches_the_slider_callback_the_poll_and_the_coins)
{
    ASSERT_NO_FATAL_FAILURE(start_controller_and_phone());
    EXPECT_EQ(command("jvs_poll"), "jvs_poll opbtn=0x00 beams=0x00");
    EXPECT_EQ(command("jvs_read_coin_counter"), "jvs_read_coin_counter 0");

    phone_input input{};
    input.air[0] = 1; // the first beam of a pair is the second bit
    input.air[5] = 1;
    input.slider[0] = 0xC8;
    input.slider[17] = 0x0A;
    input.slider[31] = 0xFF;
    input.test = 1;
    ASSERT_TRUE(phone_send(&phone, phone_inp(1, input)));
    std::string expected = slider_bytes_text(input.slider);
    EXPECT_TRUE(wait_for_condition([&] {
        std::string answer = command("slider_state");
        return answer.size() > expected.size() &&
               answer.compare(answer.size() - expected.size(), expected.size(), expected) == 0;
    }, 5000)) << host.seen;
    EXPECT_EQ(command("jvs_poll"), "jvs_poll opbtn=0x01 beams=0x12");

    ASSERT_TRUE(phone_send(&phone, phone_fnc(1)));
    EXPECT_TRUE(answer_comes("jvs_read_coin_counter", "jvs_read_coin_counter 1")) << host.seen;

    // The callback keeps being called while the slider runs, and no more
    // once it is stopped.
    unsigned running = calls_of(command("slider_state"));
    EXPECT_EQ(command("sleep 20"), "sleep");
    EXPECT_GT(calls_of(command("slider_state")), running);
    EXPECT_EQ(command("slider_stop"), "slider_stop");
    std::string stopped = command("slider_state");
    EXPECT_EQ(command("sleep 20"), "sleep");
    EXPECT_EQ(command("slider_state"), stopped);
}

TEST_F(host_commands, the_slider_colour_reaches_the_phone_in_its_order)
{
    ASSERT_NO_FATAL_FAILURE(start_controller_and_phone());
    EXPECT_EQ(command("slider_set_leds 10203f"), "slider_set_leds");
    phone_packet packet;
    bool got_leds = false;
    double deadline = monotonic_ms() + 5000;
    while (!got_leds && monotonic_ms() < deadline) {
        if (phone_receive(&phone, &packet, 100) < 0)
            break;
        got_leds = phone_is_led(packet) && packet[4] != 0;
    }
    ASSERT_TRUE(got_leds);
    for (int led = 0; led < 32; ++led) {
        EXPECT_EQ(packet[4 + led * 3], 0x10) << "LED " << led;
        EXPECT_EQ(packet[5 + led * 3], 0x20) << "LED " << led;
        EXPECT_EQ(packet[6 + led * 3], 0x3F) << "LED " << led;
    }
}

TEST_F(host_commands, the_scan_key_and_the_phone_card_reach_the_card_reader)
{
    write_file("DEVICE/aime.txt", "00112233445566778899\n");
    // With both modules in one process each has its own key table, and the
    // card reader's must hear of the key too.
    ASSERT_NO_FATAL_FAILURE(start_host({"--chuniio", STRUMLIGHT_CHUNIIO_PATH,
                                        "--aimeio", STRUMLIGHT_AIMEIO_PATH}));
    ASSERT_EQ(command("aime_init"), "aime_init 0x00000000");
    EXPECT_EQ(command("nfc_poll"), "nfc_poll 0x00000000");
    EXPECT_EQ(command("nfc_get_aime_id"), "nfc_get_aime_id 0x00000001");

    EXPECT_EQ(command("key_down 0x0D"), "key_down");
    EXPECT_EQ(command("nfc_poll"), "nfc_poll 0x00000000");
    EXPECT_EQ(command("nfc_get_aime_id"), "nfc_get_aime_id 0x00000000 00112233445566778899");
    EXPECT_EQ(command("nfc_get_felica_id"), "nfc_get_felica_id 0x00000001");
    EXPECT_EQ(command("key_up 13"), "key_up");
    EXPECT_EQ(command("nfc_poll"), "nfc_poll 0x00000000");
    EXPECT_EQ(command("nfc_get_aime_id"), "nfc_get_aime_id 0x00000001");

    // A FeliCa card as a phone leaves it in the block: all 16 digits, the
    // leading zero included.
    shared_buffer *block = open_session_block();
    ASSERT_NE(block, nullptr);
    const uint8_t idm[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    memcpy(block->remote_card_id, idm, sizeof(idm));
    block->remote_card_type = 1;
    block->remote_card_present = 1;
    EXPECT_EQ(command("nfc_poll"), "nfc_poll 0x00000000");
    EXPECT_EQ(command("nfc_get_felica_id"), "nfc_get_felica_id 0x00000000 0123456789abcdef");
    EXPECT_EQ(command("nfc_get_aime_id"), "nfc_get_aime_id 0x00000001");
}

struct answer_case {
    const char *name;
    const char *module; // "chuniio", "aimeio" or null: the host loads none
    const char *line;
    const char *answer;
};

const answer_case answer_cases[] = {
    {"unknown word", "chuniio", "jvs_reset", "error unknown command: jvs_reset"},
    {"only the first word names the command", "chuniio", "nfc jvs_init",
     "error unknown command: nfc"},
    {"a card reader command without one", "chuniio", "nfc_poll",
     "error no card reader module loaded"},
    {"argument to a command of none", "chuniio", "jvs_poll 1",
     "error jvs_poll: takes no argument"},
    {"colour of five digits", "chuniio", "slider_set_leds ff008",
     "error slider_set_leds: a colour is six hex digits, e.g. ff0080"},
    {"colour with a non-hex digit", "chuniio", "slider_set_leds ff00g0",
     "error slider_set_leds: a colour is six hex digits, e.g. ff0080"},
    {"colour missing", "chuniio", "slider_set_leds",
     "error slider_set_leds: needs one argument, a colour RRGGBB"},
    {"blanks and tabs between words, CR at the end", "chuniio", "sleep \t 0x0a\t\r", "sleep"},
    {"a leading zero is decimal", "chuniio", "sleep 09", "sleep"},
    {"a controller command without one", "aimeio", "slider_state",
     "error no controller module loaded"},
    {"virtual key 0", "aimeio", "key_down 0",
     "error key_down: a virtual key is a number from 1 to 254, not 0"},
    {"virtual key 255", "aimeio", "key_up 0xff",
     "error key_up: a virtual key is a number from 1 to 254, not 0xff"},
    {"negative virtual key", "aimeio", "key_down -13",
     "error key_down: a virtual key is a number from 1 to 254, not -13"},
    {"virtual key with trailing letters", "aimeio", "key_down 13x",
     "error key_down: a virtual key is a number from 1 to 254, not 13x"},
    {"bare 0x", "aimeio", "key_down 0x",
     "error key_down: a virtual key is a number from 1 to 254, not 0x"},
    {"two arguments", "aimeio", "key_down 13 14",
     "error key_down: needs one argument, a virtual key"},
    {"sleep too long", "aimeio", "sleep 60001",
     "error sleep: milliseconds are a number from 0 to 60000, not 60001"},
    {"sleep beyond any integer", "aimeio", "sleep 99999999999999999999999",
     "error sleep: milliseconds are a number from 0 to 60000, not 99999999999999999999999"},
    {"key with no module to press it in", nullptr, "key_down 13",
     "error key_down: no loaded module exports compat_set_async_key_state"},
    {"quit with an argument", nullptr, "quit now", "error quit: takes no argument"},
};

TEST_F(host_commands, every_bad_line_gets_one_error_line_and_the_host_runs_on)
{
    std::string module = "none";
    std::string expected_output;
    for (const answer_case &c : answer_cases) {
        std::string wanted = c.module != nullptr ? c.module : "none";
        if (wanted != module) {
            child_stop(&host);
            host = child_program();
            std::vector<std::string> args;
            if (wanted == "chuniio")
                args = {"--chuniio", STRUMLIGHT_CHUNIIO_PATH};
            else if (wanted == "aimeio")
                args = {"--aimeio", STRUMLIGHT_AIMEIO_PATH};
            ASSERT_NO_FATAL_FAILURE(start_host(args)) << c.name;
            module = wanted;
            expected_output = host.seen;
        }
        // Empty lines between commands are not answered.
        ASSERT_GE(fputs("\n  \n\r\n", host.input), 0) << c.name;
        EXPECT_EQ(command(c.line), c.answer) << c.name;
        EXPECT_EQ(command("sleep 0"), "sleep") << c.name;
        expected_output += std::string(c.answer) + "\nsleep\n";
        EXPECT_EQ(host.seen, expected_output) << c.name;
    }
}

TEST_F(host_commands, a_very_long_line_is_one_unknown_command)
{
    ASSERT_NO_FATAL_FAILURE(start_host({}));
    std::string word(200000, 'x');
    EXPECT_EQ(command(word), "error unknown command: " + word);
    EXPECT_EQ(command("sleep 0"), "sleep");
}

struct exit_case {
    const char *name;
    std::vector<std::string> args;
    const char *input;   // written, then the input is closed
    const char *message; // in the output (errors included), or null
    int status;
};

TEST_F(host_commands, exits_at_quit_at_the_end_of_the_input_and_when_a_module_fails)
{
    const exit_case cases[] = {
        {"quit, with the slider still running",
         {"--chuniio", STRUMLIGHT_CHUNIIO_PATH},
         "slider_start\nquit\njvs_init\n", "quit\n", 0},
        {"end of the input without quit, last line without its end",
         {"--aimeio", STRUMLIGHT_AIMEIO_PATH}, "sleep 1", "sleep\n", 0},
        {"a module that does not load", {"--chuniio", "no_such_module.so"}, "",
         "cannot load no_such_module.so", 1},
        {"a module without the card reader's exports",
         {"--aimeio", STRUMLIGHT_CHUNIIO_PATH}, "", "has no export aime_io_init", 1},
    };
    for (const exit_case &c : cases) {
        child_program child;
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "--commands");
        std::string error;
        ASSERT_TRUE(child_start_commands(&child, STRUMLIGHT_HOST_PATH, args, true, &error))
            << c.name << ": " << error;
        fputs(c.input, child.input);
        fclose(child.input);
        child.input = nullptr;
        EXPECT_EQ(child_wait(&child), c.status) << c.name << ": " << child.seen;
        EXPECT_NE(child.seen.find(c.message), std::string::npos) << c.name << ": " << child.seen;
        // After quit nothing more is read or answered.
        EXPECT_EQ(child.seen.find("jvs_init"), std::string::npos) << c.name;
        child_stop(&child);
    }
}

} // namespace
