// strumlight-monitor's web server against what any program on this PC, or
// a web page the player visits, can send it: requests that name another
// host or come from another origin, too many pages, a stuck client, a head
// that never ends or never stops growing; and its setup check, of its own
// folder only. Everything on loopback. Built
// twice from this file: natively, and with STRUMLIGHT_UNDER_WINE for the
// Windows monitor in the run's Wine prefix, talked to from this side.
#include "tests/support/child_program.h"
#include "tests/support/setup_folder.h"
#include "tests/support/test_support.h"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <regex>
#include <sstream>

namespace {

const int answer_ms = STRUMLIGHT_UNDER_WINE ? 30000 : 10000;
const int max_clients = 32, max_event_streams = 8; // the monitor's defaults

int connect_to(uint16_t port)
{
    int socket_fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(socket_fd, (sockaddr *)&address, sizeof(address)) != 0) {
        close(socket_fd);
        return -1;
    }
    return socket_fd;
}

bool send_text(int socket_fd, const std::string &text)
{
    return send(socket_fd, text.data(), text.size(), MSG_NOSIGNAL) == (ssize_t)text.size();
}

// Reads what has come; false once the server has closed (or reset) the
// connection. Waits up to `wait_ms` for the first byte.
bool receive_some(int socket_fd, std::string *received, int wait_ms)
{
    pollfd entry = {socket_fd, POLLIN, 0};
    if (poll(&entry, 1, wait_ms) <= 0)
        return true;
    char buffer[4096];
    ssize_t count = recv(socket_fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (count <= 0)
        return false;
    received->append(buffer, count);
    return true;
}

// The whole answer to a request on a connection of its own.
std::string ask(uint16_t port, const std::string &request)
{
    int socket_fd = connect_to(port);
    std::string received;
    if (socket_fd < 0 || !send_text(socket_fd, request))
        return "";
    wait_for_condition([&] { return !receive_some(socket_fd, &received, 100); }, answer_ms);
    close(socket_fd);
    return received;
}

int status_of(const std::string &answer)
{
    std::smatch match;
    return std::regex_search(answer, match, std::regex(R"(^HTTP/1\.[01] (\d{3}))"))
               ? std::stoi(match[1])
               : 0;
}

std::string get(const std::string &path, const std::string &headers)
{
    return "GET " + path + " HTTP/1.1\r\n" + headers + "Connection: close\r\n\r\n";
}

// The arguments that run the monitor natively, or in the run's Wine prefix.
std::vector<std::string> monitor_args(std::vector<std::string> args)
{
    if (STRUMLIGHT_UNDER_WINE)
        args.insert(args.begin(),
                    {"run", STRUMLIGHT_WINE_PREFIX, STRUMLIGHT_WINE, STRUMLIGHT_MONITOR_PATH});
    return args;
}

class STRUMLIGHT_SERVER_SUITE : public sandbox_test {
protected:
    void SetUp() override
    {
        sandbox_test::SetUp();
        std::string error;
        ASSERT_TRUE(child_start(&monitor,
                                STRUMLIGHT_UNDER_WINE ? STRUMLIGHT_WINE_PREFIX_SCRIPT
                                                      : STRUMLIGHT_MONITOR_PATH,
                                monitor_args({"--port", "0", "--no-terminal", "--no-browser"}),
                                true, &error))
            << error;
        std::string line = child_line_within(&monitor, "page at http://", answer_ms);
        std::smatch match;
        ASSERT_TRUE(std::regex_search(line, match, std::regex(R"(127\.0\.0\.1:(\d+)/)")))
            << monitor.seen;
        port = (uint16_t)std::stoi(match[1]);
        host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    }

    void TearDown() override
    {
        for (int socket_fd : sockets)
            close(socket_fd);
        child_stop(&monitor);
        sandbox_test::TearDown();
    }

    // An event stream that has sent its first frame; -1 when refused.
    int open_stream(void)
    {
        int socket_fd = connect_to(port);
        if (socket_fd < 0 || !send_text(socket_fd, get("/events", host)))
            return -1;
        sockets.push_back(socket_fd);
        std::string received;
        bool framed = wait_for_condition([&] {
            return !receive_some(socket_fd, &received, 100) ||
                   received.find("data: ") != std::string::npos;
        }, answer_ms);
        return framed && status_of(received) == 200 ? socket_fd : -1;
    }

    // Whether `socket_fd` still gets frames: one more within a few seconds.
    bool still_streams(int socket_fd)
    {
        std::string received;
        return wait_for_condition([&] {
            return receive_some(socket_fd, &received, 100) &&
                   received.find("data: ") != std::string::npos;
        }, answer_ms);
    }

    child_program monitor;
    uint16_t port = 0;
    std::string host;
    std::vector<int> sockets;
};

// A name that resolves to 127.0.0.1 through DNS rebinding still carries its
// own Host; a page elsewhere sends its Origin.
TEST_F(STRUMLIGHT_SERVER_SUITE, answers_only_requests_that_name_it_from_its_own_page)
{
    std::string port_text = std::to_string(port);
    const struct {
        std::string headers;
        int status;
    } cases[] = {
        {"Host: 127.0.0.1:" + port_text + "\r\n", 200},
        {"Host: localhost:" + port_text + "\r\n", 200},
        {"Host: LocalHost:" + port_text + "\r\n", 200},
        {"Host: 127.0.0.1:" + port_text + "\r\nOrigin: http://127.0.0.1:" + port_text + "\r\n",
         200},
        {"Host: rebound.example:" + port_text + "\r\n", 403},
        {"Host: 127.0.0.1:" + std::to_string(port + 1) + "\r\n", 403},
        {"Host: 127.0.0.1\r\n", 403},
        {"Host: localhost\r\n", 403},
        {"", 403},
        {"Host: 127.0.0.1:" + port_text + "\r\nOrigin: http://evil.example\r\n", 403},
        {"Host: 127.0.0.1:" + port_text + "\r\nOrigin: null\r\n", 403},
    };
    for (const auto &c : cases) {
        for (const char *path : {"/", "/events", "/check"}) {
            if (c.status == 200 && std::string(path) == "/events")
                continue; // a stream does not end; its opening is shown below
            std::string answer = ask(port, "GET " + std::string(path) + " HTTP/1.1\r\n" +
                                               c.headers + "Connection: close\r\n\r\n");
            EXPECT_EQ(status_of(answer), c.status) << path << " with " << c.headers << answer;
            if (c.status == 403) {
                EXPECT_EQ(answer.find("\"block\""), std::string::npos) << path;
                EXPECT_EQ(answer.find("\"lines\""), std::string::npos) << path;
            }
        }
    }
    EXPECT_GE(open_stream(), 0) << "its own page's stream";
}

TEST_F(STRUMLIGHT_SERVER_SUITE, grants_no_other_origin_access)
{
    for (const std::string &request :
         {get("/", host + "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\n"),
          get("/", host + "Origin: http://evil.example\r\n"),
          "OPTIONS /events HTTP/1.1\r\n" + host +
              "Origin: http://evil.example\r\nAccess-Control-Request-Method: GET\r\n"
              "Connection: close\r\n\r\n"}) {
        std::string answer = ask(port, request);
        ASSERT_NE(status_of(answer), 0) << request;
        std::string head = answer.substr(0, answer.find("\r\n\r\n"));
        std::transform(head.begin(), head.end(), head.begin(), ::tolower);
        EXPECT_EQ(head.find("access-control-"), std::string::npos) << request << answer;
    }
}

TEST_F(STRUMLIGHT_SERVER_SUITE, open_pages_are_capped_and_a_closed_one_makes_room)
{
    std::vector<int> streams;
    for (int i = 0; i < max_event_streams; ++i) {
        streams.push_back(open_stream());
        ASSERT_GE(streams.back(), 0) << "stream " << i;
    }
    EXPECT_EQ(status_of(ask(port, get("/events", host))), 503);
    EXPECT_EQ(status_of(ask(port, get("/", host))), 200) << "the page still loads";
    EXPECT_TRUE(still_streams(streams.front()));

    shutdown(streams.back(), SHUT_RDWR);
    // The server finds the stream gone at its next frame.
    EXPECT_TRUE(wait_for_condition([&] { return open_stream() >= 0; }, answer_ms));
}

// Connections that send nothing take a place each until their deadline;
// past the cap the server refuses at once, and an open page keeps its
// frames throughout.
TEST_F(STRUMLIGHT_SERVER_SUITE, stuck_clients_are_capped_and_starve_no_open_page)
{
    int page = open_stream();
    ASSERT_GE(page, 0);
    const int stuck = max_clients + 8;
    std::vector<std::string> answers(stuck);
    std::vector<int> idle;
    for (int i = 0; i < stuck; ++i) {
        idle.push_back(connect_to(port));
        ASSERT_GE(idle.back(), 0);
        sockets.push_back(idle.back());
    }
    auto refused = [&] {
        int count = 0;
        for (int i = 0; i < stuck; ++i) {
            receive_some(idle[i], &answers[i], 0);
            count += status_of(answers[i]) == 503;
        }
        return count;
    };
    // The page's stream holds one place.
    EXPECT_TRUE(wait_for_condition([&] { return refused() == stuck - (max_clients - 1); },
                                   answer_ms))
        << refused();
    EXPECT_TRUE(still_streams(page));
}

// A request dribbled a byte at a time, and a head of 300 headers: both are
// whole, well-formed requests, which only the deadline and the size cap stop.
TEST_F(STRUMLIGHT_SERVER_SUITE, a_request_must_come_whole_within_its_deadline_and_size)
{
    int slow = connect_to(port);
    ASSERT_GE(slow, 0);
    sockets.push_back(slow);
    std::string request = get("/", host + "X-Slow: " + std::string(60, 'a') + "\r\n");
    std::string answer;
    bool open = true;
    // 100 ms a byte: about 10 s for the whole request.
    for (size_t i = 0; i < request.size() && open; ++i) {
        open = send_text(slow, request.substr(i, 1)) && receive_some(slow, &answer, 100);
    }
    EXPECT_FALSE(open && status_of(answer) == 200) << "the slow request was answered";
    wait_for_condition([&] { return !receive_some(slow, &answer, 100); }, answer_ms);
    EXPECT_NE(status_of(answer), 200);

    std::string headers;
    for (int i = 0; i < 300; ++i)
        headers += "X-Header-" + std::to_string(i) + ": " + std::string(40, 'b') + "\r\n";
    std::string big = ask(port, get("/", host + headers));
    EXPECT_NE(status_of(big), 200) << "a head of " << headers.size() << " bytes was answered";
    EXPECT_EQ(status_of(ask(port, get("/", host))), 200) << "the server still answers";
}

// The marks and texts of the lines that `strumlight-monitor --check` prints
// in the test's folder, as the JSON names them.
std::vector<std::pair<std::string, std::string>> command_lines(const std::string &output)
{
    static const std::pair<const char *, const char *> marks[] = {
        {"passed   ", "passed"}, {"warning  ", "warning"}, {"FAILED   ", "failed"}};
    std::vector<std::pair<std::string, std::string>> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        for (const auto &[printed, mark] : marks) {
            if (line.rfind(printed, 0) == 0)
                lines.push_back({mark, line.substr(strlen(printed))});
        }
    }
    return lines;
}

// The setup check of the monitor's own folder, run afresh for each
// request: without its segatools.ini the folder fails with the fix, and a
// folder named in the request is not the one checked; mended, it fails
// nothing, and the lines are those `--check` prints there.
TEST_F(STRUMLIGHT_SERVER_SUITE, check_reports_its_own_folder_afresh)
{
    setup_folder::files zip = setup_folder::zip_layout(STRUMLIGHT_SAMPLE_INI, free_loopback_port(SOCK_STREAM));
    std::string elsewhere = dir + "/elsewhere";
    setup_folder::write(elsewhere, zip);
    setup_folder::files without_ini = zip;
    without_ini.erase("segatools.ini");
    setup_folder::write(dir, without_ini);
    auto report = [&](const std::string &path) {
        std::string answer = ask(port, get(path, host));
        EXPECT_EQ(status_of(answer), 200) << answer;
        EXPECT_NE(answer.find("Content-Type: application/json"), std::string::npos) << answer;
        size_t body = answer.find("\r\n\r\n");
        return nlohmann::json::parse(body == std::string::npos ? "null" : answer.substr(body + 4),
                                     nullptr, false);
    };

    nlohmann::json broken = report("/check?folder=" + elsewhere + "&path=" + elsewhere);
    ASSERT_TRUE(broken.is_object()) << broken;
    EXPECT_EQ(broken["failed"], true) << broken;
    std::string folder = broken["folder"];
    EXPECT_EQ(folder.substr(folder.find_last_of("/\\") + 1),
              std::filesystem::path(dir).filename().string())
        << folder;
    bool found = false;
    for (const nlohmann::json &line : broken["lines"]) {
        if (line["text"].get<std::string>().find("no segatools.ini in") == std::string::npos)
            continue;
        found = true;
        EXPECT_EQ(line["mark"], "failed") << line;
        EXPECT_NE(line["fix"].get<std::string>().find("game's folder"), std::string::npos) << line;
    }
    EXPECT_TRUE(found) << broken.dump(1);

    write_file("segatools.ini", zip["segatools.ini"]);
    nlohmann::json mended = report("/check");
    ASSERT_TRUE(mended.is_object()) << mended;
    EXPECT_EQ(mended["failed"], false) << mended.dump(1);
    std::vector<std::pair<std::string, std::string>> shown;
    for (const nlohmann::json &line : mended["lines"]) {
        EXPECT_NE(line["mark"], "failed") << line;
        EXPECT_EQ(line["fix"] == "", line["mark"] == "passed") << line;
        shown.push_back({line["mark"], line["text"]});
    }
    child_program command;
    std::string error;
    ASSERT_TRUE(child_start(&command,
                            STRUMLIGHT_UNDER_WINE ? STRUMLIGHT_WINE_PREFIX_SCRIPT
                                                  : STRUMLIGHT_MONITOR_PATH,
                            monitor_args({"--check"}), false, &error))
        << error;
    EXPECT_EQ(child_wait(&command), 0) << command.seen;
    EXPECT_EQ(shown, command_lines(command.seen)) << command.seen;
}

} // namespace
