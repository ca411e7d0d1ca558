/*
 * The checks that ask what runs: Apple's device service, asked for its
 * devices on the address libusbmuxd would use, and the running controller,
 * found by its status block and sent one "PIN" on 127.0.0.1 as a phone. A
 * ping is answered without touching the game's inputs; nothing else is ever
 * sent to a running game. Every wait has a short timeout, so that a service
 * that is away costs a fraction of a second.
 */
#include "tools/monitor/monitor_check.h"
#include "tools/monitor/monitor_check_live.h"

#include "common/settings.h"
#include "common/status_reader.h"
#include "tools/phone/phone_packets.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

enum {
    usbmux_connect_ms = 250,
    usbmux_answer_ms = 500,
    usbmux_header_size = 16,
    usbmux_plist_version = 1,
    usbmux_plist_message = 8,
    usbmux_largest_reply = 1 << 20,
    // The controller beats every 50 ms: five beats missed is a controller
    // that stopped, or a block its game left behind.
    heartbeat_wait_ms = 250,
    heartbeat_look_ms = 5,
    controller_connect_ms = 500,
    ping_answer_ms = 1000,
    leave_wait_ms = 200,
};

typedef std::chrono::steady_clock check_clock;

/* Talking to a service */

static int ms_until(check_clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - check_clock::now());
    return left.count() < 0 ? 0 : (int)left.count();
}

static bool send_all(uintptr_t socket, const std::string &bytes)
{
    for (size_t sent = 0; sent < bytes.size();) {
        long count = monitor_socket_send(socket, bytes.data() + sent, bytes.size() - sent);
        if (count <= 0)
            return false;
        sent += (size_t)count;
    }
    return true;
}

enum receive_result { received, receive_timed_out, receive_closed };

static receive_result receive_exactly(uintptr_t socket, char *out, size_t size,
                                      check_clock::time_point deadline)
{
    for (size_t have = 0; have < size;) {
        int ready = monitor_socket_wait(socket, false, ms_until(deadline));
        if (ready == 0)
            return receive_timed_out;
        long count = ready < 0 ? -1 : monitor_socket_receive(socket, out + have, size - have);
        if (count <= 0)
            return receive_closed;
        have += (size_t)count;
    }
    return received;
}

/* Apple's device service */

monitor_socket_address check_usbmux_address(const char *value, bool takes_unix,
                                            const monitor_socket_address &fallback)
{
    if (value == nullptr)
        return fallback;
    std::string text = value;
    if (text.compare(0, 5, "UNIX:") == 0) {
        if (!takes_unix || text.size() == 5)
            return fallback;
        monitor_socket_address address;
        address.unix_path = true;
        address.host = text.substr(5);
        return address;
    }
    size_t colon = text.rfind(':');
    if (colon == std::string::npos)
        return fallback;
    // strtol's reading: blanks and a sign before the digits, nothing after.
    const char *digits = text.c_str() + colon + 1;
    char *end = nullptr;
    long port = strtol(digits, &end, 10);
    if (*end != '\0' || port <= 0 || port >= 65536)
        return fallback;
    std::string host = text.substr(0, colon);
    if (!host.empty() && host[0] == '[') {
        host = host.substr(1);
        size_t close = host.rfind(']');
        if (close != std::string::npos)
            host.resize(close);
    }
    if (host.empty())
        return fallback;
    monitor_socket_address address;
    address.host = host;
    address.port = (uint16_t)port;
    return address;
}

std::string check_usbmux_address_text(const monitor_socket_address &address)
{
    if (address.unix_path)
        return "UNIX:" + address.host;
    bool v6 = address.host.find(':') != std::string::npos;
    return (v6 ? "[" + address.host + "]" : address.host) + ":" + std::to_string(address.port);
}

static void put_le32(std::string *out, uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        *out += (char)(value >> shift);
}

static uint32_t le32(const char *at)
{
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = value << 8 | (uint8_t)at[i];
    return value;
}

std::string check_usbmux_list_request(uint32_t tag)
{
    static const char body[] =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n<dict>\n"
        "\t<key>MessageType</key>\n\t<string>ListDevices</string>\n"
        "\t<key>ClientVersionString</key>\n\t<string>strumlight-monitor</string>\n"
        "\t<key>ProgName</key>\n\t<string>strumlight-monitor</string>\n"
        "\t<key>kLibUSBMuxVersion</key>\n\t<integer>3</integer>\n"
        "</dict>\n</plist>\n";
    std::string request;
    put_le32(&request, (uint32_t)(usbmux_header_size + strlen(body)));
    put_le32(&request, usbmux_plist_version);
    put_le32(&request, usbmux_plist_message);
    put_le32(&request, tag);
    return request + body;
}

static std::string unescaped(const std::string &text)
{
    static const std::pair<const char *, char> entities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string out;
    for (size_t at = 0; at < text.size();) {
        bool replaced = false;
        for (const auto &[entity, c] : entities) {
            if (text.compare(at, strlen(entity), entity) == 0) {
                out += c;
                at += strlen(entity);
                replaced = true;
                break;
            }
        }
        if (!replaced)
            out += text[at++];
    }
    return out;
}

static size_t past_blanks(const std::string &xml, size_t at)
{
    size_t next = xml.find_first_not_of(" \t\r\n", at);
    return next == std::string::npos ? xml.size() : next;
}

// The <string> after <key>name</key> within [from, to); false when there is
// none.
static bool string_of_key(const std::string &xml, size_t from, size_t to, const std::string &name,
                          std::string *value)
{
    std::string key = "<key>" + name + "</key>";
    size_t at = xml.find(key, from);
    if (at == std::string::npos || at >= to)
        return false;
    at = past_blanks(xml, at + key.size());
    if (xml.compare(at, 9, "<string/>") == 0) {
        value->clear();
        return true;
    }
    if (xml.compare(at, 8, "<string>") != 0)
        return false;
    size_t end = xml.find("</string>", at);
    if (end == std::string::npos || end > to)
        return false;
    *value = unescaped(xml.substr(at + 8, end - at - 8));
    return true;
}

// The [start, end) of each <dict> that stands directly in the array whose
// content starts at `from`; false when the array does not end.
static bool array_dicts(const std::string &xml, size_t from,
                        std::vector<std::pair<size_t, size_t>> *dicts)
{
    int depth = 0;
    size_t start = 0;
    for (size_t at = xml.find('<', from); at != std::string::npos; at = xml.find('<', at)) {
        size_t end = xml.find('>', at);
        if (end == std::string::npos)
            return false;
        std::string tag = xml.substr(at + 1, end - at - 1);
        at = end + 1;
        if (tag.empty() || tag[0] == '?' || tag[0] == '!' || tag.back() == '/') {
            if (depth == 0 && tag == "dict/")
                dicts->push_back({end + 1, end + 1});
            continue;
        }
        if (tag[0] != '/') {
            if (depth++ == 0 && tag == "dict")
                start = at;
            continue;
        }
        if (depth == 0)
            return tag == "/array";
        if (--depth == 0 && tag == "/dict")
            dicts->push_back({start, at});
    }
    return false;
}

// libimobiledevice's name for a serial: a 24-character one (the newer
// devices') gets a '-' after its 8th character.
static std::string udid_of(const std::string &serial)
{
    return serial.size() == 24 ? serial.substr(0, 8) + "-" + serial.substr(8) : serial;
}

bool check_usbmux_devices(const std::string &body, std::vector<check_ios_device> *devices)
{
    devices->clear();
    static const std::string key = "<key>DeviceList</key>";
    size_t at = body.find(key);
    if (at == std::string::npos)
        return false;
    at = past_blanks(body, at + key.size());
    if (body.compare(at, 8, "<array/>") == 0)
        return true;
    if (body.compare(at, 7, "<array>") != 0)
        return false;
    std::vector<std::pair<size_t, size_t>> dicts;
    if (!array_dicts(body, at + 7, &dicts))
        return false;
    for (const auto &[start, end] : dicts) {
        check_ios_device device;
        if (!string_of_key(body, start, end, "SerialNumber", &device.udid))
            continue; // no device the library could name
        if (!string_of_key(body, start, end, "ConnectionType", &device.connection))
            device.connection = "unknown";
        device.udid = udid_of(device.udid);
        devices->push_back(device);
    }
    return true;
}

enum usbmux_answer { usbmux_away, usbmux_unreadable, usbmux_listed };

// The service's devices; *reason says why there are none when it is away
// or its answer cannot be read.
static usbmux_answer list_devices(const monitor_socket_address &address,
                                  std::vector<check_ios_device> *devices, std::string *reason)
{
    uintptr_t socket = monitor_socket_connect(address, usbmux_connect_ms, reason);
    if (socket == monitor_no_socket)
        return usbmux_away;
    auto deadline = check_clock::now() + std::chrono::milliseconds(usbmux_answer_ms);
    char header[usbmux_header_size];
    std::string body;
    usbmux_answer answer = usbmux_unreadable;
    *reason = "it sent no answer within " + std::to_string(usbmux_answer_ms) + " ms";
    if (send_all(socket, check_usbmux_list_request(1)) &&
        receive_exactly(socket, header, sizeof(header), deadline) == received) {
        uint32_t length = le32(header);
        *reason = "its answer is not a device list";
        if (length > usbmux_header_size && length <= usbmux_largest_reply) {
            body.resize(length - usbmux_header_size);
            if (receive_exactly(socket, &body[0], body.size(), deadline) == received &&
                check_usbmux_devices(body, devices))
                answer = usbmux_listed;
        }
    }
    monitor_socket_close(socket);
    return answer;
}

static const char install_apple_service[] =
    "Android players need none; for iOS devices install Apple's device support (iTunes, or "
    "the Apple Devices app from the Microsoft Store) and make sure the Apple Mobile Device "
    "Service runs";

static void check_devices(check_setup *setup, const std::string &where,
                          const std::vector<check_ios_device> &devices)
{
    std::string listed;
    bool usb = false;
    for (const check_ios_device &device : devices) {
        listed += (listed.empty() ? ": " : ", ") + device.udid + " (" + device.connection + ")";
        usb = usb || device.connection == "USB";
    }
    if (devices.empty()) {
        check_warn(setup, "Apple's device service answers at " + where + ", but lists no iOS device",
                   "plug the iPhone or iPad in with a USB cable, unlock it and answer \"Trust "
                   "This Computer?\" with Trust; iTunes or Apple Devices should then show it");
        return;
    }
    std::string text = "Apple's device service at " + where + " lists " +
                       std::to_string(devices.size()) +
                       (devices.size() == 1 ? " iOS device" : " iOS devices") + listed;
    if (usb)
        check_pass(setup, text);
    else
        check_warn(setup, text,
                   "connect the device with a USB cable: the controller reaches iOS devices "
                   "over USB only, not over Wi-Fi (Network)");
}

void check_ios_service(check_setup *setup)
{
    monitor_socket_address address =
        check_usbmux_address(getenv("USBMUXD_SOCKET_ADDRESS"), monitor_usbmux_takes_unix(),
                             monitor_usbmux_default_address());
    std::string where = check_usbmux_address_text(address), reason;
    std::vector<check_ios_device> devices;
    switch (list_devices(address, &devices, &reason)) {
    case usbmux_away:
        check_warn(setup,
                   "Apple's device service (usbmux) does not answer at " + where + ": " + reason,
                   install_apple_service);
        return;
    case usbmux_unreadable:
        check_warn(setup, "Apple's device service at " + where + " answered, but " + reason,
                   "restart the Apple Mobile Device Service (or the PC); if USBMUXD_SOCKET_ADDRESS "
                   "is set, it must name Apple's service");
        return;
    case usbmux_listed:
        check_devices(setup, where, devices);
        return;
    }
}

/* The running controller */

// The session's status block, opened once and kept: a view given up would
// make the next game's controller open a block of its own.
static status_reader *session_block(void)
{
    static status_reader reader{};
    DWORD error;
    if (reader.block == nullptr && status_block_open(&reader, &error) != status_open_done)
        return nullptr;
    return &reader;
}

controller_state check_find_controller(status_header_fields *header)
{
    status_reader *reader = session_block();
    if (reader == nullptr || status_block_read_header(reader, header, nullptr) != status_read_done)
        return controller_absent;
    uint32_t first = header->heartbeat;
    auto deadline = check_clock::now() + std::chrono::milliseconds(heartbeat_wait_ms);
    while (check_clock::now() < deadline) {
        Sleep(heartbeat_look_ms);
        if (status_block_read_header(reader, header, nullptr) == status_read_done &&
            header->heartbeat != first)
            return controller_running;
    }
    return controller_stopped;
}

// The TCP phones that hold a place now.
static int tcp_phones(void)
{
    status_reader *reader = session_block();
    int count = 0;
    if (reader == nullptr)
        return 0;
    for (int i = 0; i < status_block_device_count(reader); ++i) {
        status_device_fields device;
        if (status_block_read_device(reader, i, &device) == status_read_done &&
            device.transport == status_transport_tcp && device.state != status_state_unused &&
            device.state != status_state_gone)
            count++;
    }
    return count;
}

static int setting_of(const check_setup *setup, setting_id id)
{
    char warning[setting_warning_size];
    int value;
    setting_read(id, setup->ini_path.c_str(), &value, warning, sizeof(warning));
    return value;
}

// The game runs with another segatools.ini, or was started before it changed.
static void check_same_settings(check_setup *setup, const status_header_fields &header)
{
    if (!setup->ini_found)
        return;
    bool tcp = setting_serves_tcp(setting_of(setup, setting_tcp));
    int port = setting_of(setup, setting_port);
    bool running_tcp = header.mode == status_mode_tcp;
    if (tcp == running_tcp && port == header.port)
        return;
    check_warn(setup,
               std::string("the running controller serves ") + (running_tcp ? "TCP" : "UDP") +
                   " on port " + std::to_string(header.port) + ", but segatools.ini here says " +
                   (tcp ? "TCP" : "UDP") + " on port " + std::to_string(port),
               "the game reads another segatools.ini (run the check in its folder), or it was "
               "started before the change: restart the game; the app must use what the "
               "controller serves");
}

// Ends the connection as a phone that closes its app: the controller reads
// the end of the stream, not a reset for the LED bytes left unread. It ends
// its side at once; a peer that does not is left after a moment.
static void leave(uintptr_t socket)
{
    monitor_socket_end(socket);
    auto deadline = check_clock::now() + std::chrono::milliseconds(leave_wait_ms);
    char rest[512];
    while (monitor_socket_wait(socket, false, ms_until(deadline)) > 0 &&
           monitor_socket_receive(socket, rest, sizeof(rest)) > 0) {
    }
    monitor_socket_close(socket);
}

enum ping_result { ping_answered, ping_no_connection, ping_silent, ping_closed, ping_foreign };

/*
 * One "PIN" on a fresh connection, as a phone sends it, and its "PON",
 * skipping the LED packets a TCP phone is sent from the start. The
 * connection is closed, not ended with "DIS": nothing but the ping is sent.
 */
static ping_result ping_controller(uint16_t port, double *round_trip_ms, std::string *reason)
{
    monitor_socket_address address;
    address.host = "127.0.0.1";
    address.port = port;
    *round_trip_ms = 0;
    uintptr_t socket = monitor_socket_connect(address, controller_connect_ms, reason);
    if (socket == monitor_no_socket)
        return ping_no_connection;
    static const uint8_t data[8] = {'s', 'e', 'l', 'f', 't', 'e', 's', 't'};
    phone_packet ping = phone_pin(data);
    auto sent_at = check_clock::now();
    auto deadline = sent_at + std::chrono::milliseconds(ping_answer_ms);
    ping_result result = send_all(socket, std::string(ping.begin(), ping.end())) ? ping_silent
                                                                                 : ping_closed;
    while (result == ping_silent) {
        phone_packet packet(4);
        receive_result got = receive_exactly(socket, (char *)packet.data(), 4, deadline);
        if (got != received) {
            result = got == receive_timed_out ? ping_silent : ping_closed;
            break;
        }
        // The reply's length byte is the ping's: it is 13 bytes whatever it says.
        bool reply = memcmp(&packet[1], "PON", 3) == 0;
        bool led = packet[0] == phone_led_size - 1 && memcmp(&packet[1], "LED", 3) == 0;
        if (!reply && !led) {
            result = ping_foreign;
            break;
        }
        packet.resize(reply ? (size_t)phone_pin_reply_size : (size_t)phone_led_size);
        got = receive_exactly(socket, (char *)&packet[4], packet.size() - 4, deadline);
        if (got != received)
            result = got == receive_timed_out ? ping_silent : ping_closed;
        else if (reply && phone_is_pin_reply(packet) && memcmp(&packet[4], data, 8) == 0)
            result = ping_answered;
        else if (reply)
            result = ping_foreign;
    }
    *round_trip_ms =
        std::chrono::duration<double, std::milli>(check_clock::now() - sent_at).count();
    leave(socket);
    return result;
}

static void report_ping(check_setup *setup, uint16_t port)
{
    double round_trip_ms;
    std::string reason;
    ping_result result = ping_controller(port, &round_trip_ms, &reason);
    std::string at = "127.0.0.1:" + std::to_string(port) + " (TCP)";
    std::string held = "another program may hold the port (close it, or choose another port= in "
                       "[strumlight] and in the app)";
    char figure[32];
    snprintf(figure, sizeof(figure), "%.2f ms", round_trip_ms);
    switch (result) {
    case ping_answered:
        check_pass(setup, std::string("self-test: the controller answered a ping on ") + at +
                              " in " + figure);
        return;
    case ping_no_connection:
        check_fail(setup, "self-test: no connection to the controller on " + at + ": " + reason,
                   "the controller is not listening: look for \"Cannot bind to port\" in its "
                   "log, and restart the game; a security program that blocks this PC's own "
                   "connections does this too");
        return;
    case ping_silent:
        check_fail(setup,
                   "self-test: " + at + " took the connection, but no ping reply came within " +
                       std::to_string(ping_answer_ms) + " ms",
                   held + "; a firewall or security program that filters this PC's own "
                          "connections does this too");
        return;
    case ping_closed:
        check_fail(setup, "self-test: " + at + " closed the connection without a ping reply",
                   "every phone place may hold a playing phone (raise max_phones), or " + held);
        return;
    case ping_foreign:
        check_fail(setup,
                   "self-test: what answers on " + at + " is not the controller: its answer "
                   "is no ping reply",
                   held);
        return;
    }
}

void check_live_self_test(check_setup *setup)
{
    status_header_fields header;
    switch (check_find_controller(&header)) {
    case controller_absent:
        check_warn(setup, "the game is not running: no self-test",
                   "start the game to run the self-test, then run the check again");
        return;
    case controller_stopped:
        check_warn(setup, "the game is not running (its controller's heartbeat stands still): "
                          "no self-test",
                   "start the game to run the self-test, then run the check again");
        return;
    case controller_running:
        break;
    }
    if (header.mode == status_mode_unknown) {
        check_warn(setup, "the controller is starting: its phone server has no settings yet",
                   "run the check again in a moment");
        return;
    }
    check_same_settings(setup, header);
    if (header.mode == status_mode_udp) {
        check_warn(setup,
                   "self-test: could not check the controller's UDP server on port " +
                       std::to_string(header.port) +
                       ": over UDP it answers a ping only after a phone's \"CON\", and a "
                       "test \"CON\" would take the LED stream from the phone that plays",
                   "connect the app and watch its device on the monitor page; with tcp=1 "
                   "the self-test can check the server");
        return;
    }
    int places = setting_of(setup, setting_max_phones), phones = tcp_phones();
    if (phones >= places) {
        check_warn(setup,
                   "self-test not run: all " + std::to_string(places) +
                       " phone places (max_phones) are taken, and the test's connection "
                       "would make a silent phone give its place up",
                   "run the check when a phone has left, or raise max_phones");
        return;
    }
    report_ping(setup, header.port);
}
