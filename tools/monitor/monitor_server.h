/*
 * The page's web server: the page itself at "/", and at "/events" a stream
 * of server-sent events, one JSON frame each (tools/monitor/monitor_feed.h):
 * a frame whenever the block or the game's status changes, looked at every
 * few milliseconds, and at least two a second. Each frame carries its number ("seq") and the
 * server's wall-clock time in milliseconds ("t"). At "/check", the setup
 * check of the monitor's own folder, run afresh, as JSON. Only requests
 * that name this server in their Host are answered.
 */
#pragma once

#include <string>

struct monitor_server_options {
    std::string listen = "127.0.0.1";
    int port = 52480; // 0: any free port
    int max_clients = 32;      // connections served at once; more get 503 at once
    int max_event_streams = 8; // open pages; more get 503
    bool open_browser = false;  // open the page in the default browser once it listens
    // The setup check's result as JSON text, for "/check"; it takes no
    // input from the request.
    std::string (*setup_check)(void) = nullptr;
};

// Binds, prints the page's address, and serves until the server fails;
// false (with a message) when it cannot listen.
bool monitor_serve(const monitor_server_options &options);
