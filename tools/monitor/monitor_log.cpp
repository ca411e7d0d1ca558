/*
 * The phone records follow the Android and iOS servers' messages. A TCP
 * phone is logged twice as connected, at accept and at its "CON", with the
 * same words: the second line of a phone that has not announced itself yet
 * is taken as its "CON". A TCP disconnect line does not say which phone
 * left; it is put on the phone that came last.
 */
#include "tools/monitor/monitor_log.h"

#include <cstdio>
#include <cstdlib>
#include <regex>

struct explanation {
    const char *mark; // found anywhere in the line
    const char *words;
};

static const explanation explanations[] = {
    {"error 10048", "Port already in use: another program, or a second copy of the "
                    "game, listens on this port. Close it, or set another port in "
                    "segatools.ini ([strumlight] port=) and in the phone app."},
    {"10054", "The phone dropped the connection (reset): the app was closed or put "
              "in the background, the phone slept, or the Wi-Fi went away."},
    {"error 10060", "Timed out: the phone stopped answering."},
    {"error 10013", "Access denied: the firewall or another program blocks this port."},
    {"fopen failed: 2", "The card ID file does not exist. With aimeGen=1 the card "
                        "reader makes one with a random ID; otherwise create it or "
                        "fix aimePath/felicaPath in segatools.ini."},
    {"fopen failed: 13", "The card ID file may not be read (access denied)."},
    {"fscanf[", "The card ID file holds no valid ID: an AiMe file needs 20 "
                "hexadecimal digits, a FeliCa file 16."},
    {"unreadable, kept as", "The card ID file could not be read; it was kept beside "
                            "as .bak and a new ID takes its place."},
    {"could not keep the unreadable file", "The unreadable card ID file could not be "
                                           "renamed to .bak, so it was left alone."},
    {"Generated random", "There was no card ID file, so a new card with a random ID "
                         "was made and saved."},
    {"felicaPath GetLastError", "The card reader read its settings: 0 means felicaPath "
                                "is set, 2 that segatools.ini or the key is missing and "
                                "the default is used."},
    {"Packets between", "Input packets were lost or late: the Wi-Fi is weak or busy."},
    {"came too late", "A packet arrived after a newer one (out of order): the Wi-Fi is "
                      "weak or busy."},
    {"duplicated", "The same packet arrived twice."},
    {"is not IPv4", "In UDP mode the phone must announce an IPv4 address."},
    {"[iOS:ERROR] Connection failed", "The iPhone or iPad is plugged in, but the app "
                                      "does not listen yet: open the app on it."},
    {"could not create file mapping", "The shared block could not be made: the game "
                                      "sees no phone input."},
};

std::string monitor_explain(const std::string &text)
{
    for (const explanation &entry : explanations) {
        if (text.find(entry.mark) != std::string::npos)
            return entry.words;
    }
    return "";
}

static monitor_phone *latest_present(monitor_log *log, bool ios)
{
    for (auto phone = log->phones.rbegin(); phone != log->phones.rend(); ++phone) {
        if (phone->left.empty() && (phone->transport == "iOS") == ios)
            return &*phone;
    }
    return nullptr;
}

static monitor_phone *present_at(monitor_log *log, const std::string &address)
{
    for (monitor_phone &phone : log->phones) {
        if (phone.left.empty() && (phone.address == address || phone.announced == address))
            return &phone;
    }
    return nullptr;
}

static void phone_left(monitor_phone *phone, const std::string &time, const std::string &why)
{
    if (phone == nullptr)
        return;
    phone->left = time;
    phone->left_why = why;
}

// Phones that left give way to newer ones, oldest first, so that a day of
// reconnects does not grow every frame the page is sent.
static void forget_old_phones(monitor_log *log)
{
    for (auto phone = log->phones.begin();
         log->phones.size() > monitor_phones_keep && phone != log->phones.end();) {
        if (phone->left.empty())
            ++phone;
        else
            phone = log->phones.erase(phone);
    }
}

static void phone_came(monitor_log *log, const std::string &transport,
                       const std::string &address, const std::string &time)
{
    monitor_phone phone;
    phone.transport = transport;
    phone.address = address;
    phone.came = time;
    log->phones.push_back(phone);
    forget_old_phones(log);
}

// Any process may write the debugger output, so the port is range-checked
// rather than trusted.
static void take_port(monitor_log *log, const std::string &digits)
{
    long port = strtol(digits.c_str(), nullptr, 10);
    if (digits.size() <= 5 && port > 0 && port <= 65535)
        log->port = (int)port;
}

static void android_connected(monitor_log *log, const std::string &address,
                              const std::string &time)
{
    if (log->mode == "UDP") {
        if (present_at(log, address) == nullptr)
            phone_came(log, "UDP", address, time);
        return;
    }
    monitor_phone *latest = latest_present(log, false);
    if (latest != nullptr && latest->announced.empty())
        latest->announced = address;
    else
        phone_came(log, "TCP", address, time);
}

// A controller that starts (again) has no phones yet.
static void server_started(monitor_log *log, const std::string &mode, const std::string &time)
{
    for (monitor_phone &phone : log->phones) {
        if (phone.left.empty())
            phone_left(&phone, time, "the controller started again");
    }
    log->mode = mode;
}

static void follow_phones(monitor_log *log, const std::string &message, const std::string &time)
{
    static const std::regex mode(R"(^\[Android: INFO\] Mode: (TCP|UDP))");
    static const std::regex waiting(R"(^\[Android: INFO\] Waiting for device on port (\d+))");
    static const std::regex connected(R"(^\[Android: INFO\] Device (\S+) connected\.)");
    static const std::regex udp_left(R"(^\[Android: INFO\] Device (\S+) disconnected\.)");
    static const std::regex tcp_left(R"(^\[Android: INFO\] Device disconnected(?: \((.*)\))?)");
    static const std::regex ios_added(R"(^\[iOS: INFO\] iDevice added, udid: (\S+))");
    static const std::regex ios_removed(R"(^\[iOS: INFO\] iDevice removed, udid: (\S+))");
    std::smatch match;
    if (std::regex_search(message, match, mode)) {
        server_started(log, match[1], time);
    } else if (std::regex_search(message, match, waiting)) {
        take_port(log, match[1]);
    } else if (std::regex_search(message, match, connected)) {
        android_connected(log, match[1], time);
    } else if (std::regex_search(message, match, udp_left)) {
        phone_left(present_at(log, match[1]), time, "disconnected");
    } else if (std::regex_search(message, match, tcp_left)) {
        phone_left(latest_present(log, false), time,
                   match[1].matched ? match[1].str() : "could not send");
    } else if (std::regex_search(message, match, ios_added)) {
        log->last_udid = match[1];
    } else if (message.rfind("[iOS: INFO] Connected to device", 0) == 0) {
        phone_came(log, "iOS", log->last_udid, time);
    } else if (message.rfind("[iOS: INFO] Device disconnected", 0) == 0) {
        phone_left(latest_present(log, true), time, "disconnected");
    } else if (std::regex_search(message, match, ios_removed)) {
        phone_left(present_at(log, match[1]), time, "unplugged");
    } else if (message.rfind("[WARN] ", 0) == 0) {
        monitor_phone *phone = latest_present(log, false);
        if (phone != nullptr) {
            phone->warnings++;
            phone->last_warning = message.substr(7);
        }
    }
}

void monitor_log_add(monitor_log *log, uint32_t process_id, const std::string &line,
                     const std::string &now)
{
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    // "strumlight_server: [2024-05-01 13:02:09] message"
    static const std::regex server(R"(^strumlight_server: \[([^\]]*)\] (.*)$)");
    std::smatch match;
    std::string time = now;
    if (std::regex_match(text, match, server)) {
        time = match[1];
        follow_phones(log, match[2], time);
    }
    log->lines.push_back({time, process_id, text, monitor_explain(text)});
    while (log->lines.size() > monitor_log_keep)
        log->lines.pop_front();
    log->version++;
}
