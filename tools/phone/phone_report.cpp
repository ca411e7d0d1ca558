/*
 * The phone's printed lines. Each is flushed at once: tests and scripts read
 * them while the run goes on.
 */
#include "tools/phone/phone_report.h"

#include <cctype>
#include <cstdio>

// Times are seconds on the steady clock, so setting the system clock cannot disturb them. The
// report carries the state between calls: the last time of each kind of packet, the last LED
// packet and the LED counters. Sent and LED packets go through the interval helper, which both
// reads and updates that state, while unknown packets are printed without touching it.
double phone_report_now(const phone_report &report)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - report.start)
        .count();
}

std::string phone_report_interval(phone_report *report, const std::string &kind, double t)
{
    auto last = report->last_at.find(kind);
    char text[32] = "first";
    if (last != report->last_at.end())
        snprintf(text, sizeof(text), "+%.3f ms", (t - last->second) * 1000);
    // Stored only after the old time has been used: `last` points at this same entry. With 2.000
    // stored and t at 2.0125, the text is "+12.500 ms".
    report->last_at[kind] = t;
    return text;
}

std::string phone_packet_tag(const phone_packet &packet)
{
    if (packet.size() < 4)
        return "?";
    for (int i = 1; i < 4; ++i) {
        // Lowercase letters fail too, so a tag is three capitals or "?".
        if (!isupper(packet[i]))
            return "?";
    }
    return std::string(packet.begin() + 1, packet.begin() + 4);
}

std::string phone_led_colours(const phone_packet &packet)
{
    std::string text;
    char colour[8];
    // Colours start after the length byte and tag; one or two leftover bytes are ignored.
    for (size_t at = 4; at + 3 <= packet.size(); at += 3) {
        snprintf(colour, sizeof(colour), "%s%02x%02x%02x", text.empty() ? "" : " ",
                 packet[at], packet[at + 1], packet[at + 2]);
        text += colour;
    }
    return text;
}

std::string phone_hex_dump(const phone_packet &packet)
{
    std::string text;
    char byte[4];
    for (uint8_t value : packet) {
        snprintf(byte, sizeof(byte), "%s%02x", text.empty() ? "" : " ", value);
        text += byte;
    }
    return text;
}

void phone_report_sent(phone_report *report, const phone_packet &packet)
{
    if (!report->verbose)
        return;
    double t = phone_report_now(*report);
    std::string tag = phone_packet_tag(packet);
    // The "sent " prefix keeps these times apart from those of received packets.
    std::string interval = phone_report_interval(report, "sent " + tag, t);
    printf("%8.3f sent %s, %zu bytes, %s\n", t, tag.c_str(), packet.size(),
           interval.c_str());
    fflush(stdout);
}

void phone_report_led(phone_report *report, const phone_packet &packet)
{
    double t = phone_report_now(*report);
    report->led_packets++;
    // Compare before last_led is overwritten. It starts empty, so the first LED packet counts as
    // changed.
    bool changed = packet != report->last_led;
    report->led_changes += changed;
    report->last_led = packet;
    // Recorded even when nothing is printed, so the next interval runs from the previous packet,
    // not the previous line.
    std::string interval = phone_report_interval(report, "LED", t);
    if (!changed && !report->all_leds && !report->verbose)
        return;
    printf("%8.3f LED #%u%s", t, report->led_packets, changed ? " changed" : "");
    if (report->verbose)
        printf(", %s", interval.c_str());
    if (changed || report->all_leds)
        printf(": %s", phone_led_colours(packet).c_str());
    printf("\n");
    fflush(stdout);
}

void phone_report_unknown(phone_report *report, const phone_packet &packet)
{
    printf("%8.3f unknown packet of %zu bytes: %s\n", phone_report_now(*report),
           packet.size(), phone_hex_dump(packet).c_str());
    fflush(stdout);
}
