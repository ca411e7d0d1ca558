/*
 * cpp-httplib serves each connection on a thread of its pool; an event
 * stream keeps its thread while the page is open, looking at the block every
 * 4 ms and sending only what changed, so an idle page costs next to nothing.
 */
#include "tools/monitor/monitor_server.h"

#include "tools/monitor/monitor_feed.h"

#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

extern const char monitor_page[]; // monitor_page.html, embedded by the build

namespace {

const auto look_every = std::chrono::milliseconds(4);
const auto frame_at_least_every = std::chrono::milliseconds(500);
const auto info_at_least_every = std::chrono::seconds(5); // addresses may change

struct event_stream {
    uint64_t seq = 0;
    std::string last_block;
    uint64_t info_version = UINT64_MAX;
    std::chrono::steady_clock::time_point last_frame, last_info;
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
        if (!first && !info_due && block == stream->last_block &&
            now - stream->last_frame < frame_at_least_every)
            continue;
        nlohmann::json frame = monitor_feed_block(block);
        if (info_due) {
            frame["info"] = monitor_feed_info(&stream->info_version);
            stream->last_info = now;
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
    auto stream = std::make_shared<event_stream>();
    response.set_header("Cache-Control", "no-store");
    response.set_chunked_content_provider(
        "text/event-stream",
        [stream](size_t, httplib::DataSink &sink) { return send_frame(stream.get(), sink); });
}

bool loopback(const std::string &address)
{
    return address.rfind("127.", 0) == 0 || address == "::1" || address == "localhost";
}

} // namespace

bool monitor_serve(const monitor_server_options &options)
{
    httplib::Server server;
    server.Get("/", [](const httplib::Request &, httplib::Response &response) {
        response.set_header("Cache-Control", "no-store");
        response.set_content(monitor_page, "text/html; charset=utf-8");
    });
    server.Get("/events", serve_events);

    int port = options.port == 0 ? server.bind_to_any_port(options.listen)
                                 : (server.bind_to_port(options.listen, options.port)
                                        ? options.port
                                        : -1);
    if (port <= 0) {
        fprintf(stderr, "strumlight-monitor: cannot listen on %s port %d (in use? try --port)\n",
                options.listen.c_str(), options.port);
        return false;
    }
    if (!loopback(options.listen)) {
        fprintf(stderr, "strumlight-monitor: WARNING: listening on %s, so other machines "
                        "can see the page; it has no password.\n",
                options.listen.c_str());
    }
    std::string host = loopback(options.listen) ? options.listen : "127.0.0.1";
    printf("strumlight-monitor: page at http://%s:%d/\n", host.c_str(), port);
    fflush(stdout);
    return server.listen_after_bind();
}
