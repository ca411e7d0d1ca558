/*
 * The demo phone's pattern, a cycle of six seconds that shows every control
 * in turn: one touch sweeping across the slider from cell 0 to cell 31,
 * then each air beam alone, test, service, and the one-off events: a coin,
 * the phone's card laid on and taken off again, a ping.
 */
#pragma once

#include "tools/phone/phone_packets.h"

enum phone_demo_action { phone_demo_coin, phone_demo_card_on, phone_demo_card_off,
                         phone_demo_ping };

struct phone_demo_event {
    double at_s; // within the cycle
    phone_demo_action action;
};

extern const double phone_demo_cycle_s;
extern const phone_demo_event phone_demo_events[4]; // in the order of at_s

// The controls held at `cycle_s` seconds into the cycle.
phone_input phone_demo_input(double cycle_s);
