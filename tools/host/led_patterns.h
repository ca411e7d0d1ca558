/*
 * What strumlight-host --leds sets the slider LEDs to, as the game would:
 * one colour or a colour per cell (repeated along the slider), or a pattern
 * that shows the LEDs' order on the phone: a rainbow from cell 0 to cell
 * 31, a light moving from cell 0 up, or mirror, where the cells the phone
 * touches are lit. A frame is the 96 bytes the host hands to
 * chuni_io_slider_set_leds: three per LED, LED 0 first, each colour's bytes
 * in the order written (RRGGBB).
 */
#pragma once

#include <cstdint>
#include <string>

enum led_pattern_kind { led_pattern_colours, led_pattern_rainbow, led_pattern_chase,
                        led_pattern_mirror };

struct led_pattern {
    led_pattern_kind kind = led_pattern_colours;
    uint8_t colours[96] = {}; // led_pattern_colours: the frame itself
};

// The forms --leds takes, for its help text.
extern const char led_pattern_forms[];

// Empty and the pattern in *out when `text` is one of the forms, else why not.
std::string led_pattern_parse(const std::string &text, led_pattern *out);

// Whether the frame changes with the time or the touches: the host then
// sets it at every poll (when it differs), else once at start-up.
bool led_pattern_moves(const led_pattern &pattern);

// The frame at `seconds` since start-up, for the pressures the host sees.
void led_pattern_frame(const led_pattern &pattern, double seconds,
                       const uint8_t slider[32], uint8_t out[96]);
