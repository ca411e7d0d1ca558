/*
 * The two hosts under Wine as a player starts them: from the game's folder,
 * whose name holds letters outside any ANSI code page, without module paths
 * (the paths of its segatools.ini), each host starting the other for the
 * other module and showing both modules' lines; and the loads that fail, in
 * words: a DLL of the other width, a missing file; a taken port shown among
 * the host's lines and in its summary.
 */
#include "tests/wine/wine_fixture.h"

#include <unistd.h>

namespace {

const std::string game = "game/Jörg/ゲーム/bin";

class wine_host_start : public sandbox_test {
protected:
    void SetUp() override
    {
        sandbox_test::SetUp();
        std::filesystem::create_directories(dir + "/" + game);
        std::filesystem::create_directories(dir + "/empty");
        for (const char *file : {STRUMLIGHT_WIN32_HOST, STRUMLIGHT_WIN64_HOST,
                                 STRUMLIGHT_WIN32_CHUNIIO, STRUMLIGHT_WIN64_AIMEIO}) {
            ASSERT_TRUE(std::filesystem::exists(file)) << file << " is missing: build it first";
            std::filesystem::copy_file(
                file, dir + "/" + game + "/" + std::filesystem::path(file).filename().string());
        }
        port = free_loopback_port(SOCK_STREAM);
        ASSERT_NE(port, 0);
        // Wine turns the arguments into the wide command line by the locale.
        setenv("LC_ALL", "C.UTF-8", 1);
    }

    void TearDown() override
    {
        child_stop(&host);
        sandbox_test::TearDown();
    }

    // The host of `bits` in the game's folder, run to its end from the
    // sandbox's `folder`: its exit status.
    int run(int bits, const std::string &folder, std::vector<std::string> args)
    {
        std::string program = dir + "/" + game +
                              (bits == 32 ? "/strumlight-host-chuniio.exe"
                                          : "/strumlight-host-aimeio.exe");
        args.insert(args.begin(), {"run", STRUMLIGHT_WINE_PREFIX, STRUMLIGHT_WINE, program});
        host.working_dir = dir + "/" + folder;
        std::string error;
        EXPECT_TRUE(child_start(&host, STRUMLIGHT_WINE_PREFIX_SCRIPT, args, true, &error))
            << error;
        return child_wait(&host);
    }

    std::string in_game(const std::string &file) const
    {
        return windows_path(dir + "/" + game + "/" + file);
    }

    child_program host;
    uint16_t port = 0;
};

TEST_F(wine_host_start, from_the_game_folder_the_inis_modules_run_in_their_hosts)
{
    write_file(game + "/segatools.ini",
               "[chuniio]\r\npath=chuniio_strumlight.dll\r\n[aimeio]\r\npath=aimeio_strumlight.dll"
               "\r\n[strumlight]\r\nport=" + std::to_string(port) + "\r\n");
    // The 64-bit host, given the controller, starts the 32-bit one, which
    // starts a 64-bit one again for the card reader.
    EXPECT_EQ(run(64, game, {"--duration", "3"}), 0) << host.seen;
    const std::string said[] = {
        "no module given: the paths of " + in_game("segatools.ini") + "\n",
        "  [chuniio] path=chuniio_strumlight.dll\n",
        "  [aimeio] path=aimeio_strumlight.dll\n",
        "controller API version 0x0102\n",
        "card reader API version 0x0100\n",
        "[Android: INFO] Mode: TCP\n",
        "[Android: INFO] Waiting for device on port " + std::to_string(port) + "...\n",
        "AimeIO DLL: aimeio_strumlight ",
        "\nstopped\n",
        "\ncard reader stopped\n",
        "summary of the modules' log: ",
    };
    for (const std::string &text : said) {
        EXPECT_EQ(count_of(host.seen, text), 1u) << text << "\n" << host.seen;
    }
    EXPECT_EQ(host.seen.find("another debug-output reader"), std::string::npos) << host.seen;
    EXPECT_EQ(host.seen.find("Press a key"), std::string::npos) << host.seen; // no window here
}

struct start_case {
    const char *name;
    int bits;
    const char *folder; // below the sandbox; its segatools.ini, if any, names the port
    std::vector<std::string> args; // "@" stands for the game folder's Windows path
    int status;
    std::string said;
    bool port_taken;
};

const start_case start_cases[] = {
    {"a_64_bit_dll_in_the_32_bit_host", 32, "", {"--chuniio", "@\\aimeio_strumlight.dll"}, 1,
     "this is a 64-bit DLL, and the controller module is 32-bit: a card reader module goes to "
     "--aimeio or [aimeio] path (error 193)\n", false},
    {"a_32_bit_dll_in_the_64_bit_host", 64, "", {"--aimeio", "@\\chuniio_strumlight.dll"}, 1,
     "this is a 32-bit DLL, and the card reader module is 64-bit: a controller module goes to "
     "--chuniio or [chuniio] path (error 193)\n", false},
    {"a_missing_dll", 32, "", {"--chuniio", "@\\chuniio_strumlight_old.dll"}, 1,
     "no such file (error 126)\n", false},
    {"a_path_outside_the_code_page_loads", 32, "", {"--chuniio", "@\\chuniio_strumlight.dll"},
     0, "chuni_io_jvs_init: 0x00000000\n", false},
    {"the_card_reader_given_to_the_32_bit_host", 32, "", {"--aimeio", "@\\aimeio_strumlight.dll"},
     0, "aime_io_init: 0x00000000\n", false},
    {"commands_of_the_other_width_refused", 32, "",
     {"--commands", "--aimeio", "@\\aimeio_strumlight.dll"}, 1,
     "--commands runs the card reader in this process, and only strumlight-host-aimeio.exe "
     "loads it\n", false},
    {"no_path_and_no_ini", 32, "empty", {}, 2,
     "give --chuniio, --aimeio or both, or start this program in the game's folder: there is "
     "no ", false},
    {"a_taken_port", 32, "", {"--chuniio", "@\\chuniio_strumlight.dll"}, 0,
     "[Android:ERROR] Cannot bind to port ", true},
};

void PrintTo(const start_case &c, std::ostream *out)
{
    *out << c.name;
}

class wine_host_starts : public wine_host_start,
                         public ::testing::WithParamInterface<start_case> {};

TEST_P(wine_host_starts, says_what_happened_in_words)
{
    const start_case &c = GetParam();
    int taker = c.port_taken ? listen_on_loopback(&port) : -1;
    if (c.port_taken) {
        ASSERT_GE(taker, 0);
    }
    write_ini("[strumlight]\r\nport=" + std::to_string(port) + "\r\n");
    std::vector<std::string> args = {"--duration", "1"};
    for (const std::string &arg : c.args)
        args.push_back(arg[0] == '@' ? windows_path(dir + "/" + game) + arg.substr(1) : arg);
    EXPECT_EQ(run(c.bits, c.folder, args), c.status) << host.seen;
    if (taker >= 0)
        close(taker);
    EXPECT_NE(host.seen.find(c.said), std::string::npos) << c.said << "\n" << host.seen;
    if (c.port_taken) {
        size_t summary = host.seen.find("summary of the modules' log: ");
        ASSERT_NE(summary, std::string::npos) << host.seen;
        EXPECT_NE(host.seen.find(c.said + std::to_string(port) + ": error 10048\n", summary),
                  std::string::npos)
            << host.seen;
    }
}

INSTANTIATE_TEST_SUITE_P(starts, wine_host_starts, ::testing::ValuesIn(start_cases),
                         [](const ::testing::TestParamInfo<start_case> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
