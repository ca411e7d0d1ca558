/*
 * The demo pattern's timeline: the sweep takes 50 ms a cell, each beam
 * 200 ms, test and service 600 ms each; the events follow.
 */
#include "tools/phone/phone_demo.h"

#include <algorithm>

const double phone_demo_cycle_s = 6.0;

static const double sweep_end_s = 1.6, beams_end_s = 2.8, test_end_s = 3.4,
                    service_end_s = 4.0;

const phone_demo_event phone_demo_events[4] = {
    {4.0, phone_demo_coin},
    {4.2, phone_demo_card_on},
    {5.2, phone_demo_card_off},
    {5.5, phone_demo_ping},
};

phone_input phone_demo_input(double cycle_s)
{
    phone_input input{};
    if (cycle_s < sweep_end_s)
        input.slider[std::min(31, (int)(cycle_s / (sweep_end_s / 32)))] = 0xFF;
    else if (cycle_s < beams_end_s)
        input.air[std::min(5, (int)((cycle_s - sweep_end_s) / ((beams_end_s - sweep_end_s) / 6)))] = 1;
    else if (cycle_s < test_end_s)
        input.test = 1;
    else if (cycle_s < service_end_s)
        input.service = 1;
    return input;
}
