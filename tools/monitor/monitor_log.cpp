/*
 * The phone records follow the Android and iOS servers' messages, each
 * controller's (process id) on their own. A TCP phone is logged twice as
 * connected, at accept and at its "CON", with the same words: the second
 * line of a phone that has not announced itself yet is taken as its "CON".
 * A TCP disconnect line does not say which phone left; it is put on the
 * controller's phone that came last.
 */
#include "tools/monitor/monitor_log.h"

#include "tools/monitor/monitor_cards.h"
#include "tools/monitor/monitor_guide.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

std::string monitor_level(const std::string &text)
{
    for (const char *mark : {"ERROR]", " failed", "could not ", "Cannot "}) {
        if (text.find(mark) != std::string::npos)
            return "error";
    }
    return text.find("WARN]") != std::string::npos ? "warning" : "info";
}

std::string monitor_explain(const std::string &text)
{
    const monitor_guide_entry *best = nullptr;
    size_t best_length = 0;
    for (const monitor_guide_entry &entry : monitor_guide()) {
        for (const std::vector<std::string> &pieces : entry.pieces) {
            size_t length = monitor_guide_match(pieces, text);
            if (length > best_length) {
                best = &entry;
                best_length = length;
            }
        }
    }
    return best != nullptr ? best->words : "";
}

static monitor_phone *latest_present(monitor_log *log, uint32_t process_id, bool ios)
{
    for (auto phone = log->phones.rbegin(); phone != log->phones.rend(); ++phone) {
        if (phone->process_id == process_id && phone->left.empty() &&
            (phone->transport == "iOS") == ios)
            return &*phone;
    }
    return nullptr;
}

static monitor_phone *present_at(monitor_log *log, uint32_t process_id,
                                 const std::string &address)
{
    for (monitor_phone &phone : log->phones) {
        if (phone.process_id == process_id && phone.left.empty() &&
            (phone.address == address || phone.announced == address))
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
// reconnects does not grow every frame the page is sent; past the cap even
// a phone still there goes (any process can log phones that never leave).
static void forget_old_phones(monitor_log *log)
{
    for (auto phone = log->phones.begin();
         log->phones.size() > monitor_phones_keep && phone != log->phones.end();) {
        if (phone->left.empty())
            ++phone;
        else
            phone = log->phones.erase(phone);
    }
    if (log->phones.size() > monitor_phones_keep)
        log->phones.erase(log->phones.begin(),
                          log->phones.end() - monitor_phones_keep);
}

static void phone_came(monitor_log *log, uint32_t process_id, const std::string &transport,
                       const std::string &address, const std::string &time)
{
    monitor_phone phone;
    phone.process_id = process_id;
    phone.transport = transport;
    phone.address = address;
    phone.came = time;
    log->phones.push_back(phone);
    forget_old_phones(log);
}

// Any process may write the debugger output, so the port is range-checked
// rather than trusted.
static void take_port(monitor_log *log, uint32_t process_id, const std::string &digits)
{
    long port = strtol(digits.c_str(), nullptr, 10);
    if (digits.size() <= 5 && port > 0 && port <= 65535) {
        log->port = (int)port;
        log->server_process_id = process_id;
    }
}

static void android_connected(monitor_log *log, uint32_t process_id, const std::string &address,
                              const std::string &time)
{
    if (log->mode == "UDP") {
        if (present_at(log, process_id, address) == nullptr)
            phone_came(log, process_id, "UDP", address, time);
        return;
    }
    monitor_phone *latest = latest_present(log, process_id, false);
    if (latest != nullptr && latest->announced.empty())
        latest->announced = address;
    else
        phone_came(log, process_id, "TCP", address, time);
}

// A controller that starts (again) has no phones yet.
static void server_started(monitor_log *log, uint32_t process_id, const std::string &mode,
                           const std::string &time)
{
    for (monitor_phone &phone : log->phones) {
        if (phone.process_id == process_id && phone.left.empty())
            phone_left(&phone, time, "the controller started again");
    }
    log->mode = mode;
    log->server_process_id = process_id;
}

static void follow_phones(monitor_log *log, uint32_t process_id, const monitor_parsed_line &line,
                          const std::string &time)
{
    const std::string &value = line.value;
    switch (line.event) {
    case log_event_none: break;
    case log_event_mode: server_started(log, process_id, value, time); break;
    case log_event_port: take_port(log, process_id, value); break;
    case log_event_connected: android_connected(log, process_id, value, time); break;
    case log_event_udp_left:
        phone_left(present_at(log, process_id, value), time, "disconnected");
        break;
    case log_event_tcp_left:
        phone_left(latest_present(log, process_id, false), time,
                   value.empty() ? "could not send" : value);
        break;
    case log_event_ios_added: log->last_udid = value; break;
    case log_event_ios_connected: phone_came(log, process_id, "iOS", log->last_udid, time); break;
    case log_event_ios_disconnected:
        phone_left(latest_present(log, process_id, true), time, "disconnected");
        break;
    case log_event_ios_removed:
        phone_left(present_at(log, process_id, value), time, "unplugged");
        break;
    case log_event_warning: {
        monitor_phone *phone = latest_present(log, process_id, false);
        if (phone != nullptr) {
            phone->warnings++;
            phone->last_warning = value;
        }
        break;
    }
    }
}

static bool starts_with(const std::string &text, const char *prefix)
{
    return text.compare(0, strlen(prefix), prefix) == 0;
}

// The word (up to a space or the end) at `from`.
static std::string word_at(const std::string &text, size_t from)
{
    return text.substr(from, text.find(' ', from) - from);
}

// "<prefix><word><suffix>...": the word, or empty.
static std::string word_between(const std::string &text, const char *prefix, const char *suffix)
{
    if (!starts_with(text, prefix))
        return "";
    std::string word = word_at(text, strlen(prefix));
    return text.compare(strlen(prefix) + word.size(), strlen(suffix), suffix) == 0 ? word : "";
}

static std::string digits_at(const std::string &text, size_t from)
{
    size_t end = from;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9')
        ++end;
    return text.substr(from, end - from);
}

// Sets the event and its value when `message` (a server line's text after
// its stamp) is one the phone records follow.
static void read_event(const std::string &message, monitor_parsed_line *line)
{
    static const char mode[] = "[Android: INFO] Mode: ";
    static const char waiting[] = "[Android: INFO] Waiting for device on port ";
    static const char device[] = "[Android: INFO] Device ";
    static const char tcp_left[] = "[Android: INFO] Device disconnected";
    static const char ios_added[] = "[iOS: INFO] iDevice added, udid: ";
    static const char ios_removed[] = "[iOS: INFO] iDevice removed, udid: ";
    std::string word;
    auto set = [line](monitor_log_event event, const std::string &value) {
        line->event = event;
        line->value = value;
    };
    if (starts_with(message, mode)) {
        std::string which = message.substr(sizeof(mode) - 1, 3);
        if (which == "TCP" || which == "UDP")
            set(log_event_mode, which);
    } else if (starts_with(message, waiting)) {
        std::string digits = digits_at(message, sizeof(waiting) - 1);
        if (!digits.empty())
            set(log_event_port, digits);
    } else if (!(word = word_between(message, device, " connected.")).empty()) {
        set(log_event_connected, word);
    } else if (!(word = word_between(message, device, " disconnected.")).empty()) {
        set(log_event_udp_left, word);
    } else if (starts_with(message, tcp_left)) {
        // "Device disconnected (why)": the reason runs to the last bracket.
        size_t open = sizeof(tcp_left) - 1, close = message.rfind(')');
        bool why = message.compare(open, 2, " (") == 0 && close != std::string::npos &&
                   close > open + 1;
        set(log_event_tcp_left, why ? message.substr(open + 2, close - open - 2) : "");
    } else if (starts_with(message, ios_added)) {
        word = word_at(message, sizeof(ios_added) - 1);
        if (!word.empty())
            set(log_event_ios_added, word);
    } else if (starts_with(message, "[iOS: INFO] Connected to device")) {
        set(log_event_ios_connected, "");
    } else if (starts_with(message, "[iOS: INFO] Device disconnected")) {
        set(log_event_ios_disconnected, "");
    } else if (starts_with(message, ios_removed)) {
        word = word_at(message, sizeof(ios_removed) - 1);
        if (!word.empty())
            set(log_event_ios_removed, word);
    } else if (starts_with(message, "[WARN] ")) {
        set(log_event_warning, message.substr(7));
    }
}

monitor_parsed_line monitor_log_parse(const std::string &text, bool show_card_ids)
{
    monitor_parsed_line line;
    // A line is cut before anything looks at it: no writer can make the
    // monitor spend more on a line than on a kilobyte.
    line.text = text.substr(0, monitor_line_keep);
    while (!line.text.empty() && (line.text.back() == '\n' || line.text.back() == '\r'))
        line.text.pop_back();
    if (text.size() > monitor_line_keep)
        line.text += " [cut]";
    // "strumlight_server: [2024-05-01 13:02:09] message"
    static const char server[] = "strumlight_server: [";
    size_t stamp_end = line.text.find("] ");
    if (starts_with(line.text, server) && stamp_end != std::string::npos) {
        line.time = line.text.substr(sizeof(server) - 1, stamp_end - (sizeof(server) - 1));
        read_event(line.text.substr(stamp_end + 2), &line);
    }
    line.explanation = monitor_explain(line.text);
    line.level = monitor_level(line.text);
    if (!show_card_ids)
        line.text = monitor_mask_card_ids(line.text);
    return line;
}

void monitor_log_apply(monitor_log *log, uint32_t process_id, const monitor_parsed_line &line,
                       const std::string &now)
{
    std::string time = line.time.empty() ? now : line.time;
    follow_phones(log, process_id, line, time);
    log->lines.push_back({time, process_id, line.text, line.explanation, line.level});
    while (log->lines.size() > monitor_log_keep)
        log->lines.pop_front();
    log->version++;
}

void monitor_log_add(monitor_log *log, uint32_t process_id, const std::string &line,
                     const std::string &now)
{
    monitor_log_apply(log, process_id, monitor_log_parse(line), now);
}
