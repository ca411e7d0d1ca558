/*
 * scripts/run.sh, the main job, with this build's programs (--build-dir) and
 * the demo phone started at once: the phone's pattern reaches the controller
 * and the card reader, the mirror LEDs answer its touches, and however the
 * demo ends (its duration, SIGINT as at Ctrl-C, SIGTERM) none of the
 * programs it started is left running, its port is free and its folder is
 * gone.
 */
#include "tests/support/child_program.h"
#include "tests/support/test_support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <regex>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct demo_end {
    const char *name;
    int signal;       // 0: the demo runs out its --duration
    bool expect_ping; // the run lasts past the pattern's ping
};

const demo_end demo_ends[] = {
    {"duration", 0, true},
    {"sigint", SIGINT, false},
    {"sigterm", SIGTERM, false},
};

void PrintTo(const demo_end &end, std::ostream *out)
{
    *out << end.name;
}

class demo_run : public sandbox_test, public ::testing::WithParamInterface<demo_end> {
protected:
    void TearDown() override
    {
        child_stop(&demo);
        sandbox_test::TearDown();
    }
    child_program demo;
};

// The process ids that the script says it started.
std::vector<pid_t> started_pids(const std::string &output)
{
    std::vector<pid_t> pids;
    std::regex started(", pid ([0-9]+)");
    for (std::sregex_iterator it(output.begin(), output.end(), started), end; it != end; ++it)
        pids.push_back((pid_t)std::stol((*it)[1]));
    return pids;
}

bool something_listens(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected = connect(fd, (sockaddr *)&address, sizeof(address)) == 0;
    close(fd);
    return connected;
}

// Entries of `dir` whose names begin with `prefix`.
int entries_named(const std::string &dir, const std::string &prefix)
{
    int count = 0;
    DIR *listing = opendir(dir.c_str());
    for (dirent *entry; listing != nullptr && (entry = readdir(listing)) != nullptr;)
        count += std::string(entry->d_name).rfind(prefix, 0) == 0;
    if (listing != nullptr)
        closedir(listing);
    return count;
}

TEST_P(demo_run, the_pattern_reaches_the_host_and_nothing_is_left_running)
{
    const demo_end &end = GetParam();
    uint16_t port = free_loopback_port(SOCK_STREAM);
    ASSERT_NE(port, 0);
    setenv("TMPDIR", dir.c_str(), 1); // the demo's folder goes into the sandbox
    std::string error;
    ASSERT_TRUE(child_start(&demo, STRUMLIGHT_RUN_SCRIPT,
                            {"--build-dir", STRUMLIGHT_BUILD_DIR, "--port",
                             std::to_string(port), "--phone", "--duration",
                             end.signal ? "60" : "9"},
                            true, &error))
        << error;
    if (end.signal) {
        // The card, laid on and taken off, comes late in the pattern.
        ASSERT_NE(child_line_within(&demo, "card: AiMe 01234567890123456789", 30000), "")
            << demo.seen;
        ASSERT_NE(child_line_within(&demo, "card: none", 5000), "") << demo.seen;
        EXPECT_EQ(kill(demo.pid, end.signal), 0);
    }
    // Not child_wait, which reads to the end of the output: a program left
    // running would hold it open.
    int status = -1;
    ASSERT_TRUE(wait_for_condition(
        [&] { return waitpid(demo.pid, &status, WNOHANG) == demo.pid; }, 60000));
    demo.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_NE(child_line_within(&demo, "demo stopped", 2000), "") << demo.seen;
    const std::string &output = demo.seen;
    std::vector<pid_t> pids = started_pids(output);
    EXPECT_EQ(pids.size(), 3u) << "card reader, controller, phone:\n" << output;
    for (pid_t pid : pids) {
        bool gone = kill(pid, 0) != 0 && errno == ESRCH;
        EXPECT_TRUE(gone) << "pid " << pid << " runs on";
        if (!gone)
            kill(pid, SIGKILL);
    }
    EXPECT_FALSE(something_listens(port));
    EXPECT_EQ(entries_named(dir, "strumlight-demo."), 0);

    // The controller's view of the sweep, the beams, the buttons and the coin.
    EXPECT_NE(output.find(" slider: ff 00 00"), std::string::npos) << output;
    EXPECT_NE(output.find(" 00 00 ff\n"), std::string::npos) << output;
    EXPECT_NE(output.find("beams=0x02"), std::string::npos) << output;
    EXPECT_NE(output.find("beams=0x10"), std::string::npos) << output;
    EXPECT_NE(output.find("buttons: test"), std::string::npos) << output;
    EXPECT_NE(output.find("buttons: service"), std::string::npos) << output;
    EXPECT_NE(output.find("coins=1"), std::string::npos) << output;
    EXPECT_NE(output.find("card: AiMe 01234567890123456789"), std::string::npos) << output;
    // The phone got LED colours that changed with its touches.
    std::smatch summary;
    std::regex summary_line("demo phone: sent [0-9]+ inp packet\\(s\\); received [0-9]+ "
                            "LED packet\\(s\\), ([0-9]+) change\\(s\\); ([0-9]+) of ([0-9]+) ping");
    ASSERT_TRUE(std::regex_search(output, summary, summary_line)) << output;
    EXPECT_GE(std::stoi(summary[1]), 32) << "one change per cell of the sweep";
    if (end.expect_ping) {
        EXPECT_GE(std::stoi(summary[3]), 1);
        EXPECT_EQ(summary[2], summary[3]) << "every ping answered";
    }
}

INSTANTIATE_TEST_SUITE_P(ends, demo_run, ::testing::ValuesIn(demo_ends),
                         [](const ::testing::TestParamInfo<demo_end> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
