/*
 * strumlight-phone's android mode: what the Android app does, over TCP or
 * UDP. It announces itself with "CON" (its receive address and port), sends
 * the one-off requests asked for (raw bytes, coin, card scan, card), streams
 * "INP" or "IPT" at a rate with rising sequence numbers and pings now and
 * then; meanwhile it reports the LED packets and PIN replies it receives,
 * with their timing, and ends with "DIS" and a summary. With --demo it
 * plays the demo pattern (tools/phone/phone_demo.h) instead, over and over.
 */
#include "tools/phone/phone_demo.h"
#include "tools/phone/phone_link.h"
#include "tools/phone/phone_modes.h"
#include "tools/phone/phone_report.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Runs a phone's side of one connection from start to finish. CLI11 fills a static options object,
// and its callback hands that to run_android, which opens the link, builds the opening packets
// before sending the first of them, and then loops: send what is due, then wait for one packet
// until the next thing is due. An android_report passes through sending and receiving alike, so
// ping replies can be matched with their send times. A failed send or receive clears ok, which
// ends the loop; the closing packets, the close and the summary still follow.
struct android_options {
    std::string host = "127.0.0.1";
    uint16_t port = 52468;
    bool udp = false;
    bool no_con = false;
    std::string input = "inp";
    double rate_hz = 100;
    double duration_s = 5;
    unsigned slider = 0;
    bool sweep = false;
    unsigned air = 0;
    bool test = false, service = false;
    unsigned coins = 0;
    bool scan = false;
    // Its format is checked by card_packet once the run starts; in demo mode it is also the card
    // that the card-on event lays down.
    std::string card;
    bool card_off = false;
    unsigned pings = 0;
    std::vector<std::string> raw;
    bool no_dis = false;
    bool reset = false;
    bool all_leds = false;
    bool verbose = false;
    bool demo = false;
};

// The demo's card when --card names none.
const char demo_card[] = "aime:01234567890123456789";

struct android_report {
    phone_report packets;
    uint32_t inputs_sent = 0;
    unsigned pings_sent = 0;
    unsigned received = 0;
    std::vector<double> ping_sent_at;
    std::vector<bool> ping_answered;
    // In order of arrival until print_summary sorts it; -1 stands for a reply whose number matches
    // no ping sent.
    std::vector<double> ping_ms;
};

// Spaces and colons are dropped before the digits are paired, so "01:0a ff" gives the bytes 01 0a
// ff, and "0 1" gives 01. Another character or an odd number of digits fails and leaves out empty.
// Empty text succeeds with no bytes, so the callers check the size themselves.
bool parse_hex(const std::string &text, phone_packet *out)
{
    out->clear();
    std::string digits;
    for (char c : text) {
        if (isxdigit((unsigned char)c))
            digits += c;
        else if (c != ' ' && c != ':')
            return false;
    }
    if (digits.size() % 2 != 0)
        return false;
    // The loop above let only hex digits through, so stoul gets nothing here that it would throw
    // on.
    for (size_t i = 0; i < digits.size(); i += 2)
        out->push_back((uint8_t)std::stoul(digits.substr(i, 2), nullptr, 16));
    return true;
}

// "aime:HEX" (10 bytes) or "felica:HEX" (8 bytes).
bool card_packet(const std::string &card, phone_packet *out)
{
    size_t colon = card.find(':');
    phone_packet id;
    if (colon == std::string::npos || !parse_hex(card.substr(colon + 1), &id))
        return false;
    std::string type = card.substr(0, colon);
    // An unknown type gets 0, which the next check rejects, so the choice between 0 and 1 below
    // sees just these two names.
    size_t expected = type == "aime" ? 10 : type == "felica" ? 8 : 0;
    if (expected == 0 || id.size() != expected)
        return false;
    // phone_crd gets a bare pointer without a length; padding the 8 bytes of a felica id with two
    // zeros gives both types a ten-byte buffer.
    id.resize(10, 0);
    *out = phone_crd(1, type == "aime" ? 0 : 1, id.data());
    return true;
}

// Demo mode ignores the control options and depends on time alone: t = 12.33 s falls 0.33 s into
// the third cycle, where at 50 ms a cell the touch is on cell 6. Otherwise the controls are held
// steady, apart from the sweep, which follows the sequence number.
phone_input input_at(const android_options &options, uint32_t sequence, double t)
{
    if (options.demo)
        return phone_demo_input(std::fmod(t, phone_demo_cycle_s));
    phone_input input{};
    memset(input.air, (int)options.air, sizeof(input.air));
    // The cell moves on at each tenth sequence number: 1 to 9 press cell 0, 10 to 19 cell 1, and
    // 320 is back at cell 0. At 100 packets a second the touch crosses the slider in 3.2 seconds.
    if (options.sweep)
        input.slider[(sequence / 10) % 32] = 0xFF; // a finger moving along
    else
        memset(input.slider, (int)options.slider, sizeof(input.slider));
    input.test = options.test;
    input.service = options.service;
    return input;
}

void report_packet(const phone_packet &packet, android_report *report)
{
    report->received++;
    double t = phone_report_now(report->packets);
    if (phone_is_led(packet)) {
        phone_report_led(&report->packets, packet);
    } else if (phone_is_pin_reply(packet)) {
        uint32_t n = phone_pin_reply_number(packet);
        if (n < report->ping_sent_at.size() && !report->ping_answered[n]) {
            double rtt = (t - report->ping_sent_at[n]) * 1000;
            report->ping_answered[n] = true;
            report->ping_ms.push_back(rtt);
            printf("%8.3f PON #%u after %.3f ms", t, (unsigned)n, rtt);
        } else {
            // A --raw ping's, or a second reply: it has no round trip of ours.
            printf("%8.3f PON not for a ping of this run:", t);
            for (size_t i = 4; i < 12; ++i)
                printf(" %02x", packet[i]);
        }
        if (report->packets.verbose)
            printf(", 13th byte %02x", packet[12]);
        printf("\n");
        fflush(stdout);
    } else {
        phone_report_unknown(&report->packets, packet);
    }
}

// The packet is recorded before it is sent, so one whose send fails is in the report as well.
bool send_packet(phone_link *link, android_report *report, const phone_packet &packet)
{
    phone_report_sent(&report->packets, packet);
    return phone_send(link, packet);
}

bool send_ping(phone_link *link, android_report *report)
{
    // The ping's number in full: the reply finds its ping past the 256th.
    phone_packet ping = phone_pin_numbered(report->pings_sent);
    report->ping_sent_at.push_back(phone_report_now(report->packets));
    report->ping_answered.push_back(false);
    report->pings_sent++;
    return send_packet(link, report, ping);
}

// The one-off packets that follow "CON", in order.
bool opening_packets(const android_options &options, const phone_link &link,
                     std::vector<phone_packet> *out)
{
    if (!options.no_con)
        out->push_back(phone_con_for(link));
    for (const std::string &text : options.raw) {
        phone_packet bytes;
        // An empty argument parses without error, hence the extra test; it would otherwise become
        // a packet of no bytes.
        if (!parse_hex(text, &bytes) || bytes.empty()) {
            fprintf(stderr, "strumlight-phone: --raw wants hex bytes: %s\n", text.c_str());
            return false;
        }
        out->push_back(bytes);
    }
    for (unsigned i = 0; i < options.coins; ++i)
        out->push_back(phone_fnc(1));
    if (options.scan)
        out->push_back(phone_fnc(2));
    if (!options.card.empty()) {
        phone_packet crd;
        if (!card_packet(options.card, &crd)) {
            fprintf(stderr, "strumlight-phone: --card wants aime:<20 hex digits> "
                            "or felica:<16 hex digits>\n");
            return false;
        }
        out->push_back(crd);
    }
    return true;
}

// Takes the report by non-const reference because it sorts ping_ms in place. The median is the
// element at size / 2, so four replies give the third smallest.
void print_summary(const android_options &options, android_report &report)
{
    printf("sent %u %s packet(s); received %u LED packet(s), %u change(s); "
           "%zu of %u ping(s) answered",
           report.inputs_sent, options.input.c_str(), report.packets.led_packets,
           report.packets.led_changes, report.ping_ms.size(), report.pings_sent);
    if (!report.ping_ms.empty()) {
        std::sort(report.ping_ms.begin(), report.ping_ms.end());
        printf(", round trip median %.3f ms", report.ping_ms[report.ping_ms.size() / 2]);
    }
    printf("\n");
}

// Over UDP the PC answers only at the address and port of the latest CON.
void explain_udp_silence(const android_options &options, const phone_link &link,
                         const android_report &report)
{
    if (!options.udp)
        return;
    // A run without CON is explained before it starts, one with CON after the close, when the
    // count of received packets is final. The address is a number with the first octet on top:
    // 0xC0A80105 prints as 192.168.1.5.
    if (options.no_con) {
        printf("no CON sent: over UDP the PC sends LED packets and ping replies only "
               "to the address and port that a CON names, so nothing comes back\n");
    } else if (report.received == 0 && options.duration_s > 0) {
        printf("nothing came back: over UDP the PC sends to the address and port of "
               "the CON (%u.%u.%u.%u:%u); check that the PC runs tcp=0 and can reach "
               "that address\n",
               link.receive_address >> 24, (link.receive_address >> 16) & 0xFF,
               (link.receive_address >> 8) & 0xFF, link.receive_address & 0xFF,
               (unsigned)link.receive_port);
    }
    fflush(stdout);
}

// Where the demo's next event stands: its cycle and its place in the table.
struct demo_position {
    unsigned cycle = 0;
    unsigned next = 0;
};

// Seconds since the start of the run, to compare with the loop's t: cycle 1, event 0 is 1 * 6.0 +
// 4.0 = 10.
double demo_next_at(const demo_position &position)
{
    return position.cycle * phone_demo_cycle_s + phone_demo_events[position.next].at_s;
}

// Moves the position on before sending, wrapping to the next cycle after the last event. One call
// plays one event; if several are overdue, the following passes of the loop play them without
// waiting in between.
bool play_demo_event(phone_link *link, android_report *report, const android_options &options,
                     demo_position *position)
{
    phone_demo_action action = phone_demo_events[position->next].action;
    if (++position->next == std::size(phone_demo_events)) {
        position->next = 0;
        position->cycle++;
    }
    phone_packet card;
    uint8_t none[10] = {};
    switch (action) {
    case phone_demo_coin:
        return send_packet(link, report, phone_fnc(1));
    case phone_demo_card_on:
        // The result can go unchecked: opening_packets has already refused a malformed --card, and
        // demo_card has the 20 digits that an aime id needs.
        card_packet(options.card.empty() ? demo_card : options.card, &card);
        return send_packet(link, report, card);
    case phone_demo_card_off:
        return send_packet(link, report, phone_crd(0, 0, none));
    case phone_demo_ping:
        return send_ping(link, report);
    }
    return true;
}

// Written by the signal handler and read by the loop once a pass, so a stop takes effect when the
// current phone_receive returns.
std::atomic<bool> stop_asked{false};

void ask_stop(int)
{
    stop_asked = true;
}

// Returns 0 when the time runs out or a signal stops the run, 1 when the link cannot be opened or
// fails on the way, and 2 for a malformed --raw or --card.
int run_android(const android_options &options)
{
    phone_link link;
    std::string error;
    if (!phone_open(&link, options.host, options.port, !options.udp, &error)) {
        fprintf(stderr, "strumlight-phone: %s\n", error.c_str());
        return 1;
    }
    std::vector<phone_packet> opening;
    // Building the whole list first means that a malformed option is found before a single packet
    // goes out.
    if (!opening_packets(options, link, &opening))
        return 2;
    printf("%s to %s:%u, receiving on port %u\n", options.udp ? "UDP" : "TCP",
           options.host.c_str(), (unsigned)options.port, (unsigned)link.receive_port);
    android_report report;
    report.packets.verbose = options.verbose;
    report.packets.all_leds = options.all_leds;
    if (options.no_con)
        explain_udp_silence(options, link, report);
    for (const phone_packet &packet : opening)
        send_packet(&link, &report, packet);

    // A stop asked for by a signal ends the run as its duration would.
    signal(SIGINT, ask_stop);
    signal(SIGTERM, ask_stop);
    // 0 turns the input stream off; --rate is checked to be at least 0.1, so the division is
    // defined.
    double input_period = options.input == "none" ? 0 : 1.0 / options.rate_hz;
    double ping_period = options.pings ? options.duration_s / options.pings : 0;
    // Starting half a period in centres the pings in the run: two pings in 5 seconds have a period
    // of 2.5 and fall due at 1.25 and 3.75.
    double next_input = 0, next_ping = ping_period / 2;
    demo_position demo;
    bool ok = true;
    for (double t = 0; ok && !stop_asked && t < options.duration_s;
         t = phone_report_now(report.packets)) {
        if (input_period > 0 && t >= next_input) {
            uint32_t sequence = ++report.inputs_sent;
            phone_input input = input_at(options, sequence, t);
            ok = send_packet(&link, &report, options.input == "ipt" ? phone_ipt(sequence, input)
                                                                   : phone_inp(sequence, input));
            // Stepping from the due time, not from now, keeps the average rate: after a delay the
            // missed packets follow one per pass until the stream has caught up.
            next_input += input_period;
        }
        if (ping_period > 0 && t >= next_ping && report.pings_sent < options.pings) {
            ok = ok && send_ping(&link, &report);
            next_ping += ping_period;
        }
        if (options.demo && t >= demo_next_at(demo))
            ok = ok && play_demo_event(&link, &report, options, &demo);
        // A source that is off stands in as the end of the run, so with no input, pings or demo
        // the wait covers the rest of the duration.
        double next = std::min({input_period > 0 ? next_input : options.duration_s,
                                ping_period > 0 ? next_ping : options.duration_s,
                                options.demo ? demo_next_at(demo) : options.duration_s});
        // A negative timeout would make poll wait without end, so overdue work becomes 0. The cast
        // cuts fractions: 9.7 ms waits 9, and the rest is spent in passes that do not wait,
        // instead of sleeping past the due time.
        int wait_ms = std::max(0, (int)((next - phone_report_now(report.packets)) * 1000));
        phone_packet packet;
        int got = phone_receive(&link, &packet, wait_ms);
        if (got == 1)
            report_packet(packet, &report);
        if (got < 0) {
            printf("%8.3f the PC closed the connection\n", phone_report_now(report.packets));
            ok = false;
        }
    }
    // The closing packets are tried after a failure too, with their results ignored; on a broken
    // TCP link phone_send returns false without raising SIGPIPE.
    if (options.card_off) {
        uint8_t none[10] = {};
        send_packet(&link, &report, phone_crd(0, 0, none));
    }
    if (!options.no_dis)
        send_packet(&link, &report, phone_dis());
    phone_close(&link, options.reset);
    // phone_close leaves receive_address and receive_port in place, so they can still be printed
    // here.
    if (!options.no_con)
        explain_udp_silence(options, link, report);
    print_summary(options, report);
    return ok ? 0 : 1;
}

} // namespace

void phone_add_android_mode(CLI::App *app, int *result)
{
    // Static because CLI11 keeps references to these fields and fills them when it parses, after
    // this function has returned.
    static android_options options;
    CLI::App *mode = app->add_subcommand(
        "android", "be an Android phone: TCP (default) or UDP to the PC");
    mode->add_option("--host", options.host, "the PC's address");
    mode->add_option("--port", options.port, "the PC's port (segatools.ini [strumlight] port)");
    mode->add_flag("--udp", options.udp, "send datagrams (the PC runs tcp=0)");
    mode->add_flag("--no-con", options.no_con, "do not announce with CON first");
    mode->add_option("--input", options.input, "input packets: inp, ipt or none")
        ->check(CLI::IsMember({"inp", "ipt", "none"}));
    mode->add_option("--rate", options.rate_hz, "input packets per second")
        ->check(CLI::Range(0.1, 100000.0));
    mode->add_option("--duration", options.duration_s, "seconds to run")
        ->check(CLI::NonNegativeNumber);
    mode->add_option("--slider", options.slider, "pressure of every slider cell")
        ->check(CLI::Range(0u, 255u));
    mode->add_flag("--sweep", options.sweep, "one touch moving along the slider");
    mode->add_option("--air", options.air, "value of every air beam byte")
        ->check(CLI::Range(0u, 255u));
    mode->add_flag("--test", options.test, "hold the test button");
    mode->add_flag("--service", options.service, "hold the service button");
    mode->add_option("--coin", options.coins, "coin requests (FNC 1) to send");
    mode->add_flag("--scan", options.scan, "send a card scan request (FNC 2)");
    mode->add_option("--card", options.card, "report a card: aime:<20 hex> or felica:<16 hex>");
    mode->add_flag("--card-off", options.card_off, "report the card removed at the end");
    mode->add_option("--pings", options.pings, "PIN packets, spread over the run");
    mode->add_option("--raw", options.raw, "hex bytes to send as they are (repeatable)");
    mode->add_flag("--no-dis", options.no_dis, "end without DIS");
    mode->add_flag("--reset", options.reset, "end a TCP connection with a reset");
    mode->add_flag("--all-leds", options.all_leds, "print every LED packet, not only changes");
    mode->add_flag("--verbose", options.verbose,
                   "print every packet sent and received, with the time since the "
                   "last one of its kind");
    mode->add_flag("--demo", options.demo,
                   "play the demo pattern over and over instead of the input options: "
                   "a sweep across the slider, each air beam, test, service, a coin, "
                   "the card (--card, else an AiMe card) on and off, a ping");
    // The pointer is captured by value, so the int behind it must outlive the parsing.
    mode->callback([result] { *result = run_android(options); });
}
