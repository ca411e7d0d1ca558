/*
 * How strumlight-host starts and ends, natively: without module paths it
 * takes those of the working folder's segatools.ini (folder names outside
 * ASCII included) and says which, or says what to give; a module's errors
 * reach the host's own output as they come, and its summary lists them
 * before the warnings, whatever came first.
 */
#include "tests/support/child_program.h"
#include "tests/support/test_support.h"

#include "tools/phone/phone_link.h"

#include <filesystem>
#include <signal.h>
#include <unistd.h>

namespace {

const int line_ms = 10000;

class host_start : public sandbox_test {
protected:
    void TearDown() override
    {
        child_stop(&host);
        sandbox_test::TearDown();
    }

    // Runs the host in `folder` (below the sandbox) to its end: its status.
    int run(const std::string &folder, const std::vector<std::string> &args)
    {
        host.working_dir = dir + "/" + folder;
        std::string error;
        EXPECT_TRUE(child_start(&host, STRUMLIGHT_HOST_PATH, args, true, &error)) << error;
        return child_wait(&host);
    }

    child_program host;
};

// The built modules copied into `folder`; their names there.
// Both modules, and the iOS DLLs the controller loads from beside itself
// (the build's links under their names), as a player's folder holds them.
void copy_modules(const std::string &folder)
{
    std::filesystem::create_directories(folder);
    for (const char *module : {STRUMLIGHT_CHUNIIO_PATH, STRUMLIGHT_AIMEIO_PATH})
        std::filesystem::copy_file(module,
                                   folder + "/" + std::filesystem::path(module).filename().string());
    std::filesystem::path build = std::filesystem::path(STRUMLIGHT_CHUNIIO_PATH).parent_path();
    for (const auto &entry : std::filesystem::directory_iterator(build))
        if (entry.path().extension() == ".dll")
            std::filesystem::copy_symlink(entry.path(), folder + "/" + entry.path().filename().string());
}

std::string file_name(const char *path)
{
    return std::filesystem::path(path).filename().string();
}

struct ini_case {
    const char *name;
    bool ini;             // a segatools.ini in the folder
    bool paths;           // with both modules' paths, relative to the folder
    int status;
    std::vector<std::string> said;
};

const ini_case ini_cases[] = {
    {"no_ini_says_what_to_give", false, false, 2,
     {"give --chuniio, --aimeio or both, or start this program in the game's folder: "
      "there is no "}},
    {"an_ini_without_paths_says_so", true, false, 2,
     {"[chuniio] path=(none)\n", "[aimeio] path=(none)\n",
      "give --chuniio, --aimeio or both: "}},
    {"both_paths_run_both_modules", true, true, 0,
     {"no module given: the paths of ", "segatools.ini\n",
      std::string("[chuniio] path=./") + file_name(STRUMLIGHT_CHUNIIO_PATH) + "\n",
      std::string("[aimeio] path=./") + file_name(STRUMLIGHT_AIMEIO_PATH) + "\n",
      "controller API version 0x0102\n", "card reader API version 0x0100\n",
      // The card reader's own lines, from its process, through this one.
      "AimeIO DLL: aimeio_strumlight ", "[Android: INFO] Mode: TCP\n",
      "summary of the modules' log: "}},
};

void PrintTo(const ini_case &c, std::ostream *out)
{
    *out << c.name;
}

class host_start_ini : public host_start, public ::testing::WithParamInterface<ini_case> {};

TEST_P(host_start_ini, takes_the_working_folders_ini)
{
    const ini_case &c = GetParam();
    const std::string folder = "Jörg/ゲーム/bin";
    copy_modules(dir + "/" + folder);
    uint16_t port = free_loopback_port(SOCK_STREAM);
    ASSERT_NE(port, 0);
    if (c.ini)
        write_file(folder + "/segatools.ini",
                   (c.paths ? "[chuniio]\npath=./" + file_name(STRUMLIGHT_CHUNIIO_PATH) +
                                  "\n[aimeio]\npath=./" + file_name(STRUMLIGHT_AIMEIO_PATH) + "\n"
                            : std::string()) +
                       "[strumlight]\nport=" + std::to_string(port) + "\n");
    EXPECT_EQ(run(folder, {"--duration", "1"}), c.status) << host.seen;
    for (const std::string &text : c.said)
        EXPECT_NE(host.seen.find(text), std::string::npos) << text << "\n" << host.seen;
    if (c.ini) {
        EXPECT_NE(host.seen.find(dir + "/" + folder + "/segatools.ini"), std::string::npos)
            << host.seen;
    }
}

INSTANTIATE_TEST_SUITE_P(folders, host_start_ini, ::testing::ValuesIn(ini_cases),
                         [](const ::testing::TestParamInfo<ini_case> &info) {
                             return std::string(info.param.name);
                         });

TEST_F(host_start, a_taken_port_shows_in_the_output_and_heads_the_summary)
{
    uint16_t port = 0;
    int taker = listen_on_loopback(&port);
    ASSERT_GE(taker, 0);
    write_ini("[strumlight]\ntcp=1\nport=" + std::to_string(port) + "\n");
    std::string error;
    ASSERT_TRUE(child_start(&host, STRUMLIGHT_HOST_PATH,
                            {"--chuniio", STRUMLIGHT_CHUNIIO_PATH, "--duration", "1"}, true,
                            &error))
        << error;
    const std::string failed = "[Android:ERROR] Cannot bind to port " + std::to_string(port) +
                               ": error 10048\n";
    EXPECT_NE(child_line_within(&host, failed, line_ms), "") << host.seen;
    EXPECT_EQ(child_wait(&host), 0) << host.seen;
    close(taker);
    size_t summary = host.seen.find("summary of the modules' log: 1 error(s), 0 warning(s)\n");
    ASSERT_NE(summary, std::string::npos) << host.seen;
    EXPECT_NE(host.seen.find(failed, summary), std::string::npos) << host.seen;
}

TEST_F(host_start, the_summary_lists_errors_before_warnings)
{
    uint16_t port = free_loopback_port(SOCK_DGRAM);
    ASSERT_NE(port, 0);
    write_ini("[strumlight]\ntcp=0\nport=" + std::to_string(port) + "\n");
    std::string error;
    ASSERT_TRUE(child_start(&host, STRUMLIGHT_HOST_PATH,
                            {"--chuniio", STRUMLIGHT_CHUNIIO_PATH, "--duration", "30"}, true,
                            &error))
        << error;
    ASSERT_NE(child_line_within(&host, "Waiting for device on port", line_ms), "") << host.seen;
    phone_link phone;
    ASSERT_TRUE(phone_open(&phone, "127.0.0.1", port, false, &error)) << error;
    // A warning first, then an error.
    ASSERT_TRUE(phone_send(&phone, phone_inp(1, phone_input{})));
    ASSERT_TRUE(phone_send(&phone, phone_inp(1, phone_input{})));
    const std::string warning = "[WARN] Packet #1 duplicated\n";
    ASSERT_NE(child_line_within(&host, warning, line_ms), "") << host.seen;
    const uint8_t loopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    ASSERT_TRUE(phone_send(&phone, phone_con(2, 50001, loopback6)));
    const std::string failed = "a phone must announce the address it sends from\n";
    ASSERT_NE(child_line_within(&host, failed, line_ms), "") << host.seen;
    phone_close(&phone, false);
    kill(host.pid, SIGINT); // Ctrl+C ends the run as its duration would
    EXPECT_EQ(child_wait(&host), 0) << host.seen;

    size_t summary = host.seen.find("summary of the modules' log: 1 error(s), 1 warning(s)\n");
    ASSERT_NE(summary, std::string::npos) << host.seen;
    size_t error_at = host.seen.find(failed, summary);
    size_t warning_at = host.seen.find(warning, summary);
    ASSERT_NE(error_at, std::string::npos) << host.seen;
    ASSERT_NE(warning_at, std::string::npos) << host.seen;
    EXPECT_LT(error_at, warning_at) << host.seen;
}

// The card reader's lines carry no level of their own: those that say what
// is wrong with its settings or its card ID file are warnings of the summary
// as much as the controller's [WARN] lines.
struct card_reader_warning_case {
    const char *name;
    std::string aime_lines; // of [aime]
    std::string warning;
};

void PrintTo(const card_reader_warning_case &c, std::ostream *out)
{
    *out << c.name;
}

const card_reader_warning_case card_reader_warning_cases[] = {
    {"a_number_that_is_none", "scan=Enter\n",
     "AimeIO DLL: [aime] scan=\"Enter\" is not a number: using 0x0D\n"},
    {"a_comment_after_a_path", "aimePath=DEVICE\\aime.txt ; mine\n",
     "AimeIO DLL: [aime] aimePath=\"DEVICE\\aime.txt ; mine\" holds a comment"},
};

class host_start_card_reader : public host_start,
                               public ::testing::WithParamInterface<card_reader_warning_case> {};

TEST_P(host_start_card_reader, its_warnings_are_in_the_summary)
{
    const card_reader_warning_case &c = GetParam();
    write_ini("[aime]\n" + c.aime_lines);
    EXPECT_EQ(run(".", {"--aimeio", STRUMLIGHT_AIMEIO_PATH, "--duration", "1"}), 0) << host.seen;
    size_t summary = host.seen.find("summary of the modules' log: 0 error(s), 1 warning(s)\n");
    ASSERT_NE(summary, std::string::npos) << host.seen;
    EXPECT_NE(host.seen.find(c.warning, summary), std::string::npos) << host.seen;
}

INSTANTIATE_TEST_SUITE_P(settings, host_start_card_reader,
                         ::testing::ValuesIn(card_reader_warning_cases),
                         [](const ::testing::TestParamInfo<card_reader_warning_case> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
