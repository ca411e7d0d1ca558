/*
 * Chromium writes the DevTools port it chose into DevToolsActivePort in its
 * profile; /json/list there names the page's WebSocket. Frames from us are
 * masked text frames; Chromium's come unmasked, possibly in pieces.
 */
#include "tests/support/browser.h"

#include "tests/support/test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <signal.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Bounds each receive_exactly call and the wait for the DevTools port; an exchange made of several
// reads starts a new limit with each.
const int answer_ms = 15000;

// Returns a connected socket that the caller must close, or -1. Close-on-exec keeps it out of any
// program this process starts later.
int connect_loopback(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, (sockaddr *)&address, sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, const std::string &bytes)
{
    // send may take only part of the bytes, so the loop goes on from where it stopped.
    // MSG_NOSIGNAL turns a closed peer into a false return instead of a SIGPIPE that would end the
    // test process.
    for (size_t sent = 0; sent < bytes.size();) {
        ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += (size_t)n;
    }
    return true;
}

// Exactly `count` bytes, within the answer time.
bool receive_exactly(int fd, size_t count, std::string *out)
{
    out->clear();
    // Set once for the whole count, so bytes that trickle in do not extend the wait.
    double deadline = monotonic_ms() + answer_ms;
    while (out->size() < count) {
        pollfd wait = {fd, POLLIN, 0};
        int left = (int)(deadline - monotonic_ms());
        if (left <= 0 || poll(&wait, 1, left) != 1)
            return false;
        char bytes[65536];
        // Never asks for more than is missing: nothing here keeps surplus bytes, so any read too
        // far would be lost to the next call.
        size_t want = std::min(sizeof(bytes), count - out->size());
        ssize_t n = recv(fd, bytes, want, 0);
        if (n <= 0)
            return false;
        out->append(bytes, (size_t)n);
    }
    return true;
}

// The HTTP head of an answer, up to its blank line.
bool receive_head(int fd, std::string *head)
{
    head->clear();
    std::string byte;
    // Read byte by byte, so that the body or the first WebSocket frame after the blank line stays
    // in the socket for the next read.
    while (head->find("\r\n\r\n") == std::string::npos) {
        if (!receive_exactly(fd, 1, &byte))
            return false;
        *head += byte;
    }
    return true;
}

// The body of a GET, as long as its Content-Length says (the DevTools
// server keeps the connection open).
std::string http_get(uint16_t port, const std::string &path)
{
    int fd = connect_loopback(port);
    std::string head, body;
    std::smatch length;
    // Each step runs only if the one before it succeeded; a failure anywhere gives an empty
    // string, the same as an empty body.
    bool got = fd >= 0 &&
               send_all(fd, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") &&
               receive_head(fd, &head) &&
               std::regex_search(head, length, std::regex(R"(Content-Length:\s*(\d+))",
                                                          std::regex::icase)) &&
               receive_exactly(fd, std::stoul(length[1]), &body);
    if (fd >= 0)
        close(fd);
    return got ? body : "";
}

bool websocket_send(int fd, const std::string &text)
{
    std::string frame(1, (char)0x81); // one whole text frame
    // The length takes the shortest of three forms, each with the mask bit 0x80 set: 5 bytes give
    // 0x85, while 300 bytes give 0xfe and then 0x01 0x2c, high byte first.
    if (text.size() < 126) {
        frame += (char)(0x80 | text.size());
    } else if (text.size() <= 0xffff) {
        frame += (char)(0x80 | 126);
        frame += (char)(text.size() >> 8);
        frame += (char)text.size();
    } else {
        frame += (char)(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8)
            frame += (char)((uint64_t)text.size() >> shift);
    }
    // The protocol requires a client to mask its frames. The key travels in the frame, so a fixed
    // one serves.
    const char mask[4] = {0x12, 0x34, 0x56, 0x78};
    frame.append(mask, 4);
    for (size_t i = 0; i < text.size(); ++i)
        frame += (char)(text[i] ^ mask[i % 4]);
    return send_all(fd, frame);
}

// One whole message, its pieces joined.
bool websocket_receive(int fd, std::string *message)
{
    message->clear();
    for (;;) {
        std::string head, extended, payload;
        if (!receive_exactly(fd, 2, &head))
            return false;
        bool last = head[0] & 0x80;
        uint64_t length = head[1] & 0x7f;
        // 126 and 127 are not lengths but say that 2 or 8 bytes with the real length follow. Bytes
        // 0x01 0x2c become 1 << 8 | 0x2c = 300.
        size_t extended_size = length == 126 ? 2 : length == 127 ? 8 : 0;
        if (extended_size > 0) {
            if (!receive_exactly(fd, extended_size, &extended))
                return false;
            length = 0;
            for (unsigned char c : extended)
                length = length << 8 | c;
        }
        if (!receive_exactly(fd, (size_t)length, &payload))
            return false;
        int opcode = head[0] & 0x0f;
        if (opcode == 0x8)
            return false; // closed
        // Opcodes 0 to 2 are continuation, text and binary. Control frames such as a ping may come
        // between the pieces of a message; their payload is read to keep the stream in step, then
        // dropped.
        if (opcode <= 0x2)
            *message += payload;
        // A control frame has its final bit set too, so without the opcode test it would end a
        // message early.
        if (last && opcode <= 0x2)
            return true;
    }
}

// Sends one DevTools command and blocks until the answer with its id arrives. Events read
// meanwhile are discarded. A failed send, a failed receive or an error answer throws.
nlohmann::json call(browser *b, const std::string &method, const nlohmann::json &params)
{
    int id = b->next_id++;
    nlohmann::json request = {{"id", id}, {"method", method}, {"params", params}};
    if (!websocket_send(b->socket, request.dump()))
        throw std::runtime_error("the browser does not take " + method);
    std::string text;
    while (websocket_receive(b->socket, &text)) {
        nlohmann::json answer = nlohmann::json::parse(text);
        if (!answer.contains("id") || answer["id"] != id)
            continue; // an event
        if (answer.contains("error"))
            throw std::runtime_error(method + ": " + answer["error"].dump());
        return answer["result"];
    }
    throw std::runtime_error("no answer from the browser to " + method);
}

// Gives 0 while the file is missing or holds no number yet, which browser_start polls on.
uint16_t devtools_port(const std::string &profile)
{
    std::ifstream file(profile + "/DevToolsActivePort");
    int port = 0;
    file >> port;
    return (uint16_t)port;
}

bool connect_page(browser *b, uint16_t port, std::string *error)
{
    // Parsing without exceptions turns an empty or broken answer into a non-array, which ends
    // below as "lists no page".
    nlohmann::json targets = nlohmann::json::parse(http_get(port, "/json/list"), nullptr, false);
    for (const nlohmann::json &target : targets.is_array() ? targets : nlohmann::json::array()) {
        if (target.value("type", "") != "page")
            continue;
        std::string url = target["webSocketDebuggerUrl"];
        std::string path = url.substr(url.find('/', strlen("ws://")));
        b->socket = connect_loopback(port);
        std::string head;
        if (b->socket < 0 ||
            !send_all(b->socket, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                 "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                                 "Sec-WebSocket-Key: c3RydW1saWdodCBtb25pdG9y\r\n"
                                 "Sec-WebSocket-Version: 13\r\n\r\n") ||
            !receive_head(b->socket, &head) || head.find(" 101 ") == std::string::npos) {
            *error = "the page's WebSocket did not open: " + head;
            return false;
        }
        return true;
    }
    *error = "the browser lists no page";
    return false;
}

std::string base64_decode(const std::string &text)
{
    static const std::string digits =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        size_t value = digits.find(c);
        if (value == std::string::npos)
            continue; // padding
        // Each digit adds 6 bits and a byte leaves once 8 are there. "TQ==" gives 19 << 6 | 16 =
        // 1232 with 12 bits; 1232 >> 4 = 77 is "M", and the 4 bits left over are dropped.
        bits = bits << 6 | (uint32_t)value;
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += (char)(bits >> count);
        }
    }
    return out;
}

} // namespace

// After a failure, the profile, process and socket made so far stay in `b` for browser_stop to
// clear away.
bool browser_start(browser *b, const std::string &chromium, std::string *error)
{
    char profile[] = "/tmp/strumlight-browser-XXXXXX";
    if (mkdtemp(profile) == nullptr) {
        *error = "mkdtemp failed";
        return false;
    }
    b->profile = profile;
    std::vector<std::string> args = {
        chromium, "--headless", "--no-sandbox", "--disable-gpu",
        "--remote-debugging-port=0", "--user-data-dir=" + b->profile,
        "--window-size=1280,1800",
        "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
        "--proxy-server=http://127.0.0.1:" + std::to_string(free_loopback_port(SOCK_STREAM)),
        "--disable-background-networking", "--disable-component-update", "--no-first-run",
        "--no-default-browser-check", "--disable-extensions", "--mute-audio", "about:blank"};
    // The pointers lead into the strings of `args`, which must stay unchanged until the exec. All
    // of this is built before the fork, so the child has only system calls to make.
    std::vector<char *> argv;
    for (std::string &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::string log = b->profile + "/chromium.log";
    b->pid = fork();
    if (b->pid == 0) {
        // Makes the child leader of its own process group, which lets browser_stop kill Chromium's
        // helper processes with it.
        setsid();
        int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
        execvp(argv[0], argv.data());
        // Leaves without the parent's exit handlers or buffered output. A failed exec shows only
        // as the port wait below timing out.
        _exit(127);
    }
    if (b->pid < 0) {
        *error = "fork failed";
        return false;
    }
    if (!wait_for_condition([&] { return devtools_port(b->profile) != 0; }, answer_ms)) {
        *error = "Chromium did not open its DevTools port; its log:\n" +
                 std::string(std::istreambuf_iterator<char>(std::ifstream(log).rdbuf()), {});
        return false;
    }
    return connect_page(b, devtools_port(b->profile), error);
}

// Returns once the navigation is answered, which may be before the page has loaded;
// browser_wait_for can wait for its content.
bool browser_open(browser *b, const std::string &url, std::string *error)
{
    try {
        call(b, "Page.navigate", {{"url", url}});
        return true;
    } catch (const std::exception &failure) {
        *error = failure.what();
        return false;
    }
}

nlohmann::json browser_evaluate(browser *b, const std::string &expression)
{
    nlohmann::json result =
        call(b, "Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}});
    // A script that throws is still a successful DevTools answer, so `call` does not catch it.
    if (result.contains("exceptionDetails"))
        throw std::runtime_error(expression + " threw " + result["exceptionDetails"].dump());
    // An expression that yields undefined has no value member and comes back as JSON null.
    return result["result"].value("value", nlohmann::json());
}

bool browser_wait_for(browser *b, const std::string &expression, int timeout_ms)
{
    // Only JSON true counts, not merely truthy values: a count needs a comparison such as "n > 0".
    // A script that throws ends the wait with an exception.
    return wait_for_condition([&] { return browser_evaluate(b, expression) == true; },
                              timeout_ms);
}

bool browser_screenshot(browser *b, const std::string &path, std::string *error)
{
    try {
        nlohmann::json shot = call(b, "Page.captureScreenshot", {{"format", "png"}});
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << base64_decode(shot["data"]);
        return true;
    } catch (const std::exception &failure) {
        *error = failure.what();
        return false;
    }
}

// Kills and reaps the browser before removing the profile it writes to. The fields are reset, so a
// second call does nothing.
void browser_stop(browser *b)
{
    if (b->socket >= 0)
        close(b->socket);
    b->socket = -1;
    // The test matters because kill(-pid) with 0 would signal the test's own group, and with -1
    // process 1.
    if (b->pid > 0) {
        kill(-b->pid, SIGKILL);
        waitpid(b->pid, nullptr, 0);
    }
    b->pid = -1;
    if (!b->profile.empty())
        std::filesystem::remove_all(b->profile);
    b->profile.clear();
}
