/*
 * The controller module's exports as strumlight-host calls them, found by
 * name, and the one LED step both of its modes share. Calling them in any
 * order is the caller's business.
 */
#pragma once

#include "tools/host/host_platform.h"

#include <cstdint>
#include <string>

typedef void (*slider_callback_fn)(const uint8_t *state);

struct controller_api {
    uint16_t (*get_api_version)(void);
    int32_t (*jvs_init)(void);
    void (*jvs_poll)(uint8_t *opbtn, uint8_t *beams);
    void (*jvs_read_coin_counter)(uint16_t *total);
    int32_t (*slider_init)(void);
    void (*slider_start)(slider_callback_fn callback);
    void (*slider_stop)(void);
    void (*slider_set_leds)(const uint8_t *rgb);
    int32_t (*led_init)(void);
    void (*led_set_colors)(uint8_t board, uint8_t *rgb);
};

// Finds every export, naming each missing one on stderr; false if any is.
bool resolve_controller(loaded_module *module, controller_api *api);

// Empty when `text` is a colour of six hex digits (RRGGBB), else why not.
std::string controller_colour_error(const std::string &text);

// Sets all 32 slider LEDs to one colour checked by controller_colour_error.
void controller_set_led_colour(const controller_api &api, const std::string &hex);
