/*
 * What strumlight-phone prints about the packets, in both modes: each LED
 * packet that changes (all 32 colours, LED 0 first), a hex dump of any
 * packet it does not understand, and with --verbose every packet sent and
 * received with its time since the last one of the same kind. Lines begin
 * with the seconds since the run began.
 */
#pragma once

#include "tools/phone/phone_packets.h"

#include <chrono>
#include <map>
#include <string>

struct phone_report {
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    bool verbose = false;
    bool all_leds = false; // print unchanged LED packets too
    unsigned led_packets = 0, led_changes = 0;
    phone_packet last_led;
    std::map<std::string, double> last_at; // "sent INP", "LED", ...: when last seen
};

// Seconds since the run began.
double phone_report_now(const phone_report &report);

// "+12.345 ms" since the last packet of `kind`, or "first"; records now.
std::string phone_report_interval(phone_report *report, const std::string &kind, double t);

// The packet's tag as text, or "?" when its bytes 1 to 3 are not letters.
std::string phone_packet_tag(const phone_packet &packet);

// The 32 colours of an LED packet as "rrggbb" words, LED 0 first.
std::string phone_led_colours(const phone_packet &packet);

// "03 57 45 4c": every byte of the packet.
std::string phone_hex_dump(const phone_packet &packet);

// With --verbose: one line for a packet just sent.
void phone_report_sent(phone_report *report, const phone_packet &packet);

// An LED packet from the PC: counted, printed when it changed (or always
// with all_leds), timed with --verbose.
void phone_report_led(phone_report *report, const phone_packet &packet);

// A packet the phone has no meaning for: its size and every byte.
void phone_report_unknown(phone_report *report, const phone_packet &packet);
