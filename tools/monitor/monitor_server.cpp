/*
 * cpp-httplib serves each connection on a thread of its pool; an event
 * stream keeps its thread while the page is open, looking at the block every
 * 4 ms and sending only what changed, so an idle page costs next to nothing.
 *
 * The page is for this PC only, and any program (or a web page the player
 * visits) can connect, so each connection is held to limits before
 * cpp-httplib reads it: one request per connection, whose head and body
 * must come whole within a deadline and a size; a cap on connections served
 * at once and on event streams, below the pool's threads, so a stuck client
 * cannot take the thread an open page or a new request needs. A request
 * must name this server in its Host (a DNS-rebound name does not) and come
 * from no other origin; nothing grants another origin access.
 */
#include "tools/monitor/monitor_server.h"

#include "tools/monitor/monitor_feed.h"
#include "tools/monitor/monitor_network.h"
#include "tools/monitor/monitor_platform.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

extern const char monitor_page[]; // monitor_page.html, embedded by the build

namespace {

const auto look_every = std::chrono::milliseconds(4);
const auto frame_at_least_every = std::chrono::milliseconds(500);
const auto info_at_least_every = std::chrono::seconds(5); // addresses may change

const auto request_deadline = std::chrono::seconds(5);
const size_t request_bytes_keep = 8192; // head and body together
const int send_timeout_ms = 5000;
const int connection_backlog = 64;
const int pool_threads = 36; // above the caps: a refusal always finds a thread

std::atomic<int> clients_served{0}, streams_open{0};
monitor_server_options limits; // as monitor_serve was given them
int listening_port;

struct event_stream {
    uint64_t seq = 0;
    std::string last_block;
    uint64_t info_version = UINT64_MAX, status_version = UINT64_MAX;
    std::chrono::steady_clock::time_point last_frame, last_info;
    ~event_stream() { streams_open--; }
};

double wall_ms(void)
{
    using namespace std::chrono;
    return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

// Waits until there is something to send, and builds its frame.
nlohmann::json next_frame(event_stream *stream)
{
    for (bool first = stream->seq == 0;; first = false) {
        if (!first)
            std::this_thread::sleep_for(look_every);
        std::string block = monitor_feed_snapshot();
        auto now = std::chrono::steady_clock::now();
        bool info_due = monitor_feed_version() != stream->info_version ||
                        now - stream->last_info >= info_at_least_every;
        uint64_t status_version;
        nlohmann::json status = monitor_feed_status(&status_version);
        bool status_due = status_version != stream->status_version;
        if (!first && !info_due && !status_due && block == stream->last_block &&
            now - stream->last_frame < frame_at_least_every)
            continue;
        nlohmann::json frame = monitor_feed_block(block);
        if (info_due) {
            frame["info"] = monitor_feed_info(&stream->info_version);
            stream->last_info = now;
        }
        if (status_due) {
            frame["status"] = status;
            stream->status_version = status_version;
        }
        stream->last_block = block;
        stream->last_frame = now;
        frame["seq"] = ++stream->seq;
        frame["t"] = wall_ms();
        return frame;
    }
}

bool send_frame(event_stream *stream, httplib::DataSink &sink)
{
    std::string event = "data: " +
                        next_frame(stream).dump(-1, ' ', false,
                                                nlohmann::json::error_handler_t::replace) +
                        "\n\n";
    return sink.write(event.data(), event.size());
}

void serve_events(const httplib::Request &, httplib::Response &response)
{
    if (++streams_open > limits.max_event_streams) {
        streams_open--;
        response.status = 503;
        response.set_content("Too many pages are open on this monitor; close one.\n",
                             "text/plain");
        return;
    }
    auto stream = std::make_shared<event_stream>();
    response.set_header("Cache-Control", "no-store");
    response.set_chunked_content_provider(
        "text/event-stream",
        [stream](size_t, httplib::DataSink &sink) { return send_frame(stream.get(), sink); });
}

// One setup check runs at a time, on the asking connection's thread and
// under no lock of the feed's, so open pages keep their frames meanwhile.
// A request that comes while one runs waits for it and then runs its own,
// unless another's started after it came: pages pressing "Check again"
// together share a run rather than queue one each.
std::mutex check_lock;
std::atomic<uint64_t> checks_started{0};
uint64_t last_check_number = 0; // under check_lock, as the result
std::string last_check;

std::string fresh_check(void)
{
    uint64_t asked_after = checks_started;
    std::lock_guard<std::mutex> hold(check_lock);
    if (last_check_number <= asked_after) {
        last_check_number = ++checks_started;
        last_check = limits.setup_check();
    }
    return last_check;
}

void serve_check(const httplib::Request &, httplib::Response &response)
{
    response.set_header("Cache-Control", "no-store");
    response.set_content(fresh_check(), "application/json");
}

bool loopback(const std::string &address)
{
    return address.rfind("127.", 0) == 0 || address == "::1" || address == "localhost";
}

bool wildcard(const std::string &address)
{
    return address == "0.0.0.0" || address == "::" || address.empty();
}

// An address as the host part of a URL.
std::string url_host(const std::string &address)
{
    return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return (char)tolower(c); });
    return text;
}

// The Host values that name this server: its address and port, localhost
// with that port and, listening on every address, each of the PC's.
bool names_this_server(const std::string &host)
{
    std::string port = ":" + std::to_string(listening_port);
    std::vector<std::string> names = {url_host(limits.listen) + port, "localhost" + port};
    if (wildcard(limits.listen)) {
        names.insert(names.end(), {"127.0.0.1" + port, "[::1]" + port});
        for (const std::string &address : monitor_network_addresses())
            names.push_back(address + port);
    }
    return std::find(names.begin(), names.end(), lower(host)) != names.end();
}

httplib::Server::HandlerResponse refuse_foreign(const httplib::Request &request,
                                                httplib::Response &response)
{
    std::string origin = request.get_header_value("Origin");
    bool foreign_origin = request.has_header("Origin") &&
                          !(origin.rfind("http://", 0) == 0 && names_this_server(origin.substr(7)));
    if (names_this_server(request.get_header_value("Host")) && !foreign_origin)
        return httplib::Server::HandlerResponse::Unhandled;
    response.status = 403;
    response.set_content("This page is for this PC only: open http://" +
                             url_host(loopback(limits.listen) || wildcard(limits.listen)
                                          ? "127.0.0.1"
                                          : limits.listen) +
                             ":" + std::to_string(listening_port) + "/\n",
                         "text/plain");
    return httplib::Server::HandlerResponse::Handled;
}

// A connection as cpp-httplib reads and writes it, held to the request's
// deadline and size.
class limited_stream : public httplib::Stream {
public:
    explicit limited_stream(socket_t socket)
        : socket_(socket), deadline_(std::chrono::steady_clock::now() + request_deadline)
    {
    }

    bool is_readable() const override
    {
        return monitor_socket_wait((uintptr_t)socket_, false, ms_left()) > 0;
    }

    bool is_writable() const override
    {
        return monitor_socket_wait((uintptr_t)socket_, true, send_timeout_ms) > 0;
    }

    ssize_t read(char *buffer, size_t size) override
    {
        size = std::min(size, request_bytes_keep - bytes_read_);
        if (size == 0 || !is_readable())
            return -1;
        long count = monitor_socket_receive((uintptr_t)socket_, buffer, size);
        if (count > 0)
            bytes_read_ += (size_t)count;
        return count;
    }

    ssize_t write(const char *buffer, size_t size) override
    {
        if (!is_writable())
            return -1;
        return monitor_socket_send((uintptr_t)socket_, buffer, size);
    }

    void get_remote_ip_and_port(std::string &ip, int &port) const override
    {
        ip.clear();
        port = 0;
    }

    void get_local_ip_and_port(std::string &ip, int &port) const override
    {
        ip.clear();
        port = 0;
    }

    socket_t socket() const override { return socket_; }

private:
    int ms_left(void) const
    {
        using namespace std::chrono;
        return (int)duration_cast<milliseconds>(deadline_ - steady_clock::now()).count();
    }

    socket_t socket_;
    std::chrono::steady_clock::time_point deadline_;
    size_t bytes_read_ = 0;
};

class limited_server : public httplib::Server {
public:
    // cpp-httplib listens with a backlog of 5 (Debian's library is built so):
    // a page opening with a few stuck clients about would have its connects
    // dropped and tried again a second later. Linux takes a new backlog on a
    // listening socket; the Windows build sets it at compile time.
    void widen_backlog(void) { ::listen(svr_sock_, connection_backlog); }

private:
    bool process_and_close_socket(socket_t socket) override
    {
        if (++clients_served > limits.max_clients) {
            static const char busy[] = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n"
                                       "Connection: close\r\n\r\n";
            monitor_socket_send((uintptr_t)socket, busy, sizeof(busy) - 1);
        } else {
            limited_stream stream(socket);
            bool closed = false;
            process_request(stream, true, closed, [](httplib::Request &) {});
        }
        clients_served--;
        monitor_socket_close((uintptr_t)socket);
        return true;
    }
};

} // namespace

bool monitor_serve(const monitor_server_options &options)
{
    limits = options;
    limited_server server;
    server.new_task_queue = [] { return new httplib::ThreadPool(pool_threads); };
    server.set_payload_max_length(request_bytes_keep);
    server.set_pre_routing_handler(refuse_foreign);
    server.Get("/", [](const httplib::Request &, httplib::Response &response) {
        response.set_header("Cache-Control", "no-store");
        response.set_content(monitor_page, "text/html; charset=utf-8");
    });
    server.Get("/events", serve_events);
    if (options.setup_check)
        server.Get("/check", serve_check);

    listening_port = options.port == 0 ? server.bind_to_any_port(options.listen)
                                       : (server.bind_to_port(options.listen, options.port)
                                              ? options.port
                                              : -1);
    if (listening_port > 0)
        server.widen_backlog();
    if (listening_port <= 0) {
        fprintf(stderr, "strumlight-monitor: cannot listen on %s port %d (in use? try --port)\n",
                options.listen.c_str(), options.port);
        return false;
    }
    if (!loopback(options.listen)) {
        fprintf(stderr, "strumlight-monitor: WARNING: listening on %s, so other machines "
                        "can see the page; it has no password.\n",
                options.listen.c_str());
    }
    std::string host = wildcard(options.listen) ? "127.0.0.1" : url_host(options.listen);
    std::string url = "http://" + host + ":" + std::to_string(listening_port) + "/";
    printf("strumlight-monitor: page at %s\n", url.c_str());
    if (options.open_browser) {
        printf("strumlight-monitor: opening the page in your browser (--no-browser stops that)\n");
        monitor_open_in_browser(url);
    }
    fflush(stdout);
    return server.listen_after_bind();
}
