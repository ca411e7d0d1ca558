/*
 * What the tools show a phone-app developer: strumlight-host --leds sets the
 * colours that the phone then prints, all 32 in LED order, through the built
 * controller module; strumlight-phone dumps a packet it does not know, times
 * what it sends with --verbose, and says why a UDP run hears nothing; every
 * tool names its version and shows its defaults in --help.
 */
#include "tests/support/child_program.h"
#include "tests/support/test_support.h"

#include "strumlight_version.h"
#include "tools/phone/phone_packets.h"

#include <sys/socket.h>
#include <unistd.h>

namespace {

// In milliseconds: how long a test waits for a line from a child program. It equals the 6 s that
// host_leds lets the phone run, so raise the two together.
const int line_ms = 6000;

// `colour` written out for every one of the 32 LEDs, the cycle repeated.
std::string every_led(const std::vector<std::string> &cycle)
{
    // Each LED takes 7 characters, six digits and a space, except that no space follows the last,
    // so the text is 32 * 7 - 1 = 223 long. The rows below cut it by multiples of 7. `cycle` must
    // not be empty, since its size is the divisor; with three colours, LED 31 gets cycle[31 % 3],
    // the second.
    std::string text;
    for (size_t led = 0; led < 32; ++led)
        text += (led ? " " : "") + cycle[led % cycle.size()];
    return text;
}

// An INP holding `cells` touched, as --raw hex for the phone.
std::string touching(std::initializer_list<int> cells)
{
    // Starts with every field zero, so only the listed cells are touched. A cell is used directly
    // as an index into the slider and is not checked here.
    phone_input input{};
    for (int cell : cells)
        input.slider[cell] = 0x80;
    std::string hex;
    // Two hex digits and the terminating NUL. The %02x keeps a leading zero, so that every byte
    // gives exactly two digits: 4 becomes 04.
    char byte[3];
    for (uint8_t value : phone_inp(1, input)) {
        snprintf(byte, sizeof(byte), "%02x", value);
        hex += byte;
    }
    return hex;
}

// One run of the host and phone together. `name` becomes part of the test's name, and
// expected_line is searched for as a piece of the output, so a row pins a whole line only if it
// runs from "changed: " to the newline.
struct led_case {
    const char *name;
    const char *leds;                      // --leds of the host
    std::vector<std::string> phone_input;  // what the phone touches
    std::string expected_line;             // part of the phone's LED line
};

// Must stay above led_cases: objects at namespace scope in one file are initialized in the order
// they are defined, and the rows copy this vector.
const std::vector<std::string> no_touch = {"--slider=0"};

// The substr offsets count 7 characters an LED. For a touch on cell 3, substr(0, 21) keeps LEDs 0
// to 2 with their spaces, ffffff stands for LED 3, and substr(28) gives LEDs 4 to 31. Likewise
// substr(14) leaves the last 30 LEDs. The rainbow is checked only at its two ends, one row for
// each.
const led_case led_cases[] = {
    {"one_colour", "123456", no_touch, "changed: " + every_led({"123456"}) + "\n"},
    {"a_colour_per_cell_repeated", "ff0000,00ff00,0000ff", no_touch,
     "changed: " + every_led({"ff0000", "00ff00", "0000ff"}) + "\n"},
    {"rainbow_red_to_violet", "rainbow", no_touch, "changed: ff0000 ff2500 "},
    {"rainbow_ends_violet", "rainbow", no_touch, " 8000ff\n"},
    {"chase_moves_from_cell_0_up", "chase", no_touch,
     "changed: 000000 ffffff " + every_led({"000000"}).substr(14) + "\n"},
    {"mirror_lights_the_touched_cell", "mirror",
     {"--input", "none", "--raw", touching({3})},
     "changed: " + every_led({"000000"}).substr(0, 21) + "ffffff " +
         every_led({"000000"}).substr(28) + "\n"},
    {"mirror_lights_both_ends", "mirror", {"--input", "none", "--raw", touching({0, 31})},
     "changed: ffffff " + every_led({"000000"}).substr(14) + " ffffff\n"},
};

// GoogleTest finds this by the argument's type, so it must stay in the namespace of led_case.
// Without it a failure would show the parameter as raw bytes.
void PrintTo(const led_case &c, std::ostream *out)
{
    *out << c.name;
}

class host_leds : public sandbox_test, public ::testing::WithParamInterface<led_case> {
protected:
    void TearDown() override
    {
        // This runs even when an ASSERT left the test early, so the phone may never have been
        // started. Both programs are stopped before the sandbox is taken down.
        child_stop(&phone);
        child_stop(&host);
        sandbox_test::TearDown();
    }
    child_program host, phone;
};

TEST_P(host_leds, the_phone_prints_the_colours_in_led_order)
{
    const led_case &c = GetParam();
    std::string error;
    // The host goes first because the phone needs the port it returns; 0 means that the start
    // failed, with the reason in `error`.
    uint16_t port = child_start_controller_host(&host, STRUMLIGHT_HOST_PATH,
                                                STRUMLIGHT_CHUNIIO_PATH, "30", &error,
                                                {"--leds", c.leds});
    ASSERT_NE(port, 0) << error;
    // Long enough for the moving light to come round again (3.2 s a lap):
    // a slow start may let it pass cell 1 before the phone is there.
    std::vector<std::string> args = {"android", "--port", std::to_string(port), "--duration",
                                     "6"};
    args.insert(args.end(), c.phone_input.begin(), c.phone_input.end());
    ASSERT_TRUE(child_start(&phone, STRUMLIGHT_PHONE_PATH, args, true, &error)) << error;
    EXPECT_NE(child_line_within(&phone, c.expected_line, line_ms), "")
        << "no line with: " << c.expected_line << "\n" << phone.seen;
}

INSTANTIATE_TEST_SUITE_P(forms, host_leds, ::testing::ValuesIn(led_cases),
                         [](const ::testing::TestParamInfo<led_case> &info) {
                             // GoogleTest allows only letters, digits and underscores here, and no
                             // name twice in the suite, which binds the `name` of each new row.
                             return std::string(info.param.name);
                         });

class tool_output : public sandbox_test {
protected:
    void TearDown() override
    {
        child_stop(&program);
        sandbox_test::TearDown();
    }

    // Runs `path` with `args` to its end: its exit status; output in program.seen.
    int run(const std::string &path, const std::vector<std::string> &args)
    {
        // Stops the previous program before its record is replaced, so a test can call run in a
        // loop. The fresh child_program also empties `seen`, so text from an earlier run cannot
        // satisfy a later check.
        child_stop(&program);
        program = child_program{};
        std::string error;
        EXPECT_TRUE(child_start(&program, path, args, true, &error)) << error;
        return child_wait(&program);
    }
    child_program program;
};

TEST_F(tool_output, a_bad_leds_form_is_refused_with_the_forms)
{
    // Too few digits, digits that are not hex, an empty colour after the last comma, a near miss
    // of a known word, and 33 colours, one more than there are LEDs.
    const char *const bad[] = {"ff00", "gg0000", "ff0000,", "rainbows",
                               "000000,000000,000000,000000,000000,000000,000000,000000,"
                               "000000,000000,000000,000000,000000,000000,000000,000000,"
                               "000000,000000,000000,000000,000000,000000,000000,000000,"
                               "000000,000000,000000,000000,000000,000000,000000,000000,"
                               "000000"};
    for (const char *form : bad) {
        EXPECT_NE(run(STRUMLIGHT_HOST_PATH, {"--chuniio", STRUMLIGHT_CHUNIIO_PATH, "--leds", form}),
                  0)
            << form;
        // The exit status alone would also be nonzero for an unrelated failure; the message shows
        // that the form was what the host refused.
        EXPECT_NE(program.seen.find("--leds takes RRGGBB"), std::string::npos) << program.seen;
    }
}

// A PC that answers the phone's connection with `bytes` and closes.
TEST_F(tool_output, the_phone_dumps_a_packet_it_does_not_know)
{
    uint16_t port = 0;
    // Listening starts before the phone does, so its connection finds a socket waiting.
    int listener = listen_on_loopback(&port);
    ASSERT_GE(listener, 0);
    std::string error;
    ASSERT_TRUE(child_start(&program, STRUMLIGHT_PHONE_PATH,
                            {"android", "--port", std::to_string(port),
                             "--duration", "5", "--input", "none", "--verbose"},
                            true, &error))
        << error;
    int pc = accept(listener, nullptr, nullptr);
    // Closing the listener leaves the accepted connection open.
    close(listener);
    ASSERT_GE(pc, 0);
    // The letters appear in the expected dump as their ASCII codes: X is 58, Y is 59 and Z is 5a.
    const uint8_t unknown[] = {0x04, 'X', 'Y', 'Z', 0x01};
    ASSERT_EQ(write(pc, unknown, sizeof(unknown)), (ssize_t)sizeof(unknown));
    EXPECT_NE(child_line_within(&program, "unknown packet of 5 bytes: 04 58 59 5a 01\n", line_ms),
              "")
        << program.seen;
    // Closed only after the dump was waited for, because the phone ends with status 1 once the PC
    // closes.
    close(pc);
    EXPECT_EQ(child_wait(&program), 1) << program.seen; // the PC closed
    EXPECT_NE(program.seen.find("sent CON, 23 bytes, first\n"), std::string::npos)
        << program.seen;
}

TEST_F(tool_output, a_udp_phone_without_con_is_told_why_nothing_comes_back)
{
    uint16_t port = free_loopback_port(SOCK_STREAM);
    ASSERT_NE(port, 0);
    write_ini("[strumlight]\ntcp=0\nport=" + std::to_string(port) + "\n");
    child_program host;
    std::string error;
    ASSERT_TRUE(child_start(&host, STRUMLIGHT_HOST_PATH,
                            {"--chuniio", STRUMLIGHT_CHUNIIO_PATH, "--duration", "30"}, true,
                            &error))
        << error;
    // Waits until the host is ready: a UDP datagram sent to a port nobody has opened yet is lost,
    // and the ping counts below would be wrong.
    EXPECT_NE(child_line_within(&host, "Waiting for device on port", line_ms), "") << host.seen;

    // Both cases use the same host, and the one without a CON comes first, while no phone has yet
    // named an address to it. `told` is read only for that case.
    const struct {
        bool con;
        const char *told;
    } cases[] = {
        {false, "no CON sent: over UDP the PC sends LED packets and ping replies only to the "
                "address and port that a CON names"},
        {true, ""},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {"android", "--udp", "--port", std::to_string(port),
                                         "--duration", "1", "--pings", "2"};
        if (!c.con)
            args.push_back("--no-con");
        EXPECT_EQ(run(STRUMLIGHT_PHONE_PATH, args), 0) << program.seen;
        // Holds for both cases: without a CON the phone gives that more exact reason instead of
        // the general one.
        EXPECT_EQ(program.seen.find("nothing came back"), std::string::npos) << program.seen;
        if (c.con) {
            EXPECT_EQ(program.seen.find("no CON sent"), std::string::npos) << program.seen;
            EXPECT_NE(program.seen.find("2 of 2 ping(s) answered"), std::string::npos)
                << program.seen;
        } else {
            EXPECT_NE(program.seen.find(c.told), std::string::npos) << program.seen;
            EXPECT_NE(program.seen.find("received 0 LED packet(s)"), std::string::npos)
                << program.seen;
        }
    }
    // This host is a local variable that TearDown does not know, so it is stopped here. The checks
    // after its start are EXPECTs, which let the test reach this line after a failure.
    child_stop(&host);
}

// Past the 256th ping each reply still finds its own; a reply to a --raw
// ping is shown as such, with no round trip and not counted as answered.
TEST_F(tool_output, the_phone_times_each_ping_by_its_own_reply)
{
    child_program host;
    std::string error;
    uint16_t port = child_start_controller_host(&host, STRUMLIGHT_HOST_PATH,
                                                STRUMLIGHT_CHUNIIO_PATH, "30", &error);
    ASSERT_NE(port, 0) << error;
    EXPECT_EQ(run(STRUMLIGHT_PHONE_PATH,
                  {"android", "--port", std::to_string(port), "--duration", "2", "--input",
                   "none", "--pings", "300", "--raw", "0b 50 49 4e 01 02 03 04 05 06 07 08"}),
              0)
        << program.seen;
    EXPECT_NE(program.seen.find(" PON #256 after "), std::string::npos) << program.seen;
    EXPECT_NE(program.seen.find(" PON not for a ping of this run: 01 02 03 04 05 06 07 08\n"),
              std::string::npos)
        << program.seen;
    EXPECT_EQ(program.seen.find(" after -"), std::string::npos) << program.seen;
    size_t summary = program.seen.find(" of 300 ping(s) answered");
    ASSERT_NE(summary, std::string::npos) << program.seen;
    size_t count_at = program.seen.rfind(' ', summary - 1) + 1;
    EXPECT_LE(std::stoul(program.seen.substr(count_at, summary - count_at)), 300u)
        << program.seen;
    child_stop(&host);
}

TEST_F(tool_output, a_udp_phone_that_hears_nothing_is_told_where_the_pc_sends)
{
    // A UDP port that was free when asked for, and on which this test starts no host, so the
    // phone's CON gets no answer. Hearing nothing still ends with status 0.
    uint16_t nobody = free_loopback_port(SOCK_DGRAM);
    ASSERT_NE(nobody, 0);
    EXPECT_EQ(run(STRUMLIGHT_PHONE_PATH, {"android", "--udp", "--port", std::to_string(nobody),
                                          "--duration", "0.3"}),
              0);
    // The text stops after the colon because the phone's own port is not chosen by the test.
    EXPECT_NE(program.seen.find("nothing came back: over UDP the PC sends to the address and "
                                "port of the CON (127.0.0.1:"),
              std::string::npos)
        << program.seen;
}

TEST_F(tool_output, every_tool_names_its_version_and_shows_its_defaults)
{
    // The phone has two rows because android and ios each have their own help. The last column
    // pins the option's type, any range or choices, and its default, so changing one of these in a
    // tool means changing it here.
    const struct {
        const char *path;
        std::vector<std::string> help;
        const char *name;
        const char *a_default;
    } tools[] = {
        {STRUMLIGHT_HOST_PATH, {"--help"}, "strumlight-host ", "--poll-ms UINT:UINT in [1 - 1000]=4"},
        {STRUMLIGHT_PHONE_PATH, {"android", "--help"}, "strumlight-phone ", "--port UINT=52468"},
        {STRUMLIGHT_PHONE_PATH, {"ios", "--help"}, "strumlight-phone ", "--handshake TEXT:{good,wrong,none}=good"},
        {STRUMLIGHT_MONITOR_PATH, {"--help"}, "strumlight-monitor ", "--port INT:INT in [0 - 65535]=52480"},
    };
    for (const auto &tool : tools) {
        EXPECT_EQ(run(tool.path, {"--version"}), 0);
        // rfind with position 0 can match only at the very start, so this checks that the output
        // begins with the name and version. The newline rejects a longer version text.
        EXPECT_EQ(program.seen.rfind(std::string(tool.name) + STRUMLIGHT_VERSION_TEXT "\n", 0), 0u)
            << program.seen;
        EXPECT_EQ(run(tool.path, tool.help), 0);
        EXPECT_NE(program.seen.find(tool.a_default), std::string::npos) << program.seen;
    }
}

} // namespace
