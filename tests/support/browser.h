/*
 * A real browser for the tests of strumlight-monitor's page: Debian's
 * headless Chromium, driven through its DevTools protocol over a WebSocket
 * of our own (a few frames of RFC 6455, no library). Every request stays on
 * this machine: no name resolves, and any address but loopback goes to a
 * proxy that is not there. The browser runs in a session of its own, so
 * that stopping it ends its helper processes too.
 */
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <sys/types.h>

struct browser {
    pid_t pid = -1;
    std::string profile; // the user-data folder, removed at the stop
    int socket = -1;     // the page's DevTools WebSocket
    int next_id = 1;
};

// Starts `chromium` with an empty page; false and a reason on failure.
bool browser_start(browser *b, const std::string &chromium, std::string *error);

// Loads `url` in the page.
bool browser_open(browser *b, const std::string &url, std::string *error);

// The value of a JavaScript expression in the page (by value: plain data).
// Throws std::runtime_error when the browser fails or the script throws.
nlohmann::json browser_evaluate(browser *b, const std::string &expression);

// Evaluates `expression` again and again until it yields true; false after
// `timeout_ms`.
bool browser_wait_for(browser *b, const std::string &expression, int timeout_ms);

// A PNG of the page as it is drawn now, written to `path`.
bool browser_screenshot(browser *b, const std::string &path, std::string *error);

// Ends the browser and every process of its session; removes the profile.
void browser_stop(browser *b);
