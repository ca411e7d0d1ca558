/*
 * Turns the servers' log lines into the phone lines of strumlight-host:
 * "phone <time> <what happened>", keeping only what concerns phones and
 * leaving out the timestamp prefix, which the time column replaces.
 */
#include "tools/host/phone_display.h"

#include <chrono>
#include <cstdio>

static std::chrono::steady_clock::time_point display_start;

// The servers' messages that speak of phones, by their text.
static bool about_phones(const std::string &message)
{
    static const char *const marks[] = {
        "Device",       "device",        "card",   "Card", "[WARN]",
        ":ERROR]",      "iDevice",       "Air input",
    };
    for (const char *mark : marks) {
        if (message.find(mark) != std::string::npos)
            return true;
    }
    return false;
}

static void on_line(const std::string &line)
{
    // "strumlight_server: [date time] message"
    size_t prefix = line.find("strumlight_server: [");
    size_t close = prefix == std::string::npos ? prefix : line.find("] ", prefix);
    if (close == std::string::npos)
        return;
    std::string message = line.substr(close + 2);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
        message.pop_back();
    if (!about_phones(message))
        return;
    double t = std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                             display_start)
                   .count();
    printf("%9.3f phone: %s\n", t, message.c_str());
    fflush(stdout);
}

bool phone_display_start(void)
{
    display_start = std::chrono::steady_clock::now();
    if (debug_output_watch(on_line))
        return true;
    fprintf(stderr, "strumlight-host: cannot watch the module's debug output; "
                    "no phone lines\n");
    return false;
}
