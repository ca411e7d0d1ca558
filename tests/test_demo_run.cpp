/*
 * scripts/run.sh, the main job, with this build's programs (--build-dir) and
 * the demo phone started at once: the page is served at the address it
 * prints, the phone's pattern reaches the controller and the card reader,
 * the mirror LEDs answer its touches, and however the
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

// A socket connected to 127.0.0.1:port, or -1.
int connect_loopback(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (sockaddr *)&address, sizeof(address)) == 0)
        return fd;
    close(fd);
    return -1;
}

bool something_listens(uint16_t port)
{
    int fd = connect_loopback(port);
    if (fd >= 0)
        close(fd);
    return fd >= 0;
}

// The status line of a GET of the page at "http://127.0.0.1:PORT/".
std::string page_status(const std::string &url)
{
    std::smatch port;
    if (!std::regex_search(url, port, std::regex("^http://127\\.0\\.0\\.1:([0-9]+)/$")))
        return "not a loopback address: " + url;
    int fd = connect_loopback((uint16_t)std::stoi(port[1]));
    if (fd < 0)
        return "nothing listens";
    // As a browser asks: the page's address and port as its Host.
    std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + port[1].str() +
                          "\r\nConnection: close\r\n\r\n";
    std::string answer;
    char bytes[512];
    if (write(fd, request.data(), request.size()) == (ssize_t)request.size()) {
        ssize_t got = read(fd, bytes, sizeof(bytes));
        if (got > 0)
            answer.assign(bytes, (size_t)got);
    }
    close(fd);
    return answer.substr(0, answer.find("\r\n"));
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
                             std::to_string(port), "--page-port", "0", "--phone",
                             "--duration", end.signal ? "60" : "9"},
                            true, &error))
        << error;
    std::string page = child_line_within(&demo, "open the live page at http", 30000);
    ASSERT_NE(page, "") << demo.seen;
    page = page.substr(page.find("http"));
    page.erase(page.find_last_not_of('\n') + 1);
    EXPECT_EQ(page_status(page), "HTTP/1.1 200 OK");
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
    EXPECT_EQ(pids.size(), 4u) << "monitor, card reader, controller, phone:\n" << output;
    for (pid_t pid : pids) {
        bool gone = kill(pid, 0) != 0 && errno == ESRCH;
        EXPECT_TRUE(gone) << "pid " << pid << " runs on";
        if (!gone)
            kill(pid, SIGKILL);
    }
    EXPECT_FALSE(something_listens(port));
    EXPECT_NE(page_status(page), "HTTP/1.1 200 OK");
    EXPECT_EQ(entries_named(dir, "strumlight-demo."), 0);

    // The controller's view of the sweep, the beams, the buttons and the coin.
    // (A slow build may miss a cell of the sweep, never all of them.)
    EXPECT_TRUE(std::regex_search(output, std::regex(" slider:( 00)* ff( 00)*\n"))) << output;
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
    EXPECT_GE(std::stoi(summary[1]), 4) << "the LEDs follow the sweep";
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
