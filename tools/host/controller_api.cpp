/*
 * Finding the controller module's exports, and the slider colour as the
 * game sets it: 96 bytes, the same three repeated for every LED.
 */
#include "tools/host/controller_api.h"

bool resolve_controller(loaded_module *module, controller_api *api)
{
    // The void ** casts hide each function's type from the compiler, so a name paired with the
    // wrong member would still build and fail only when called.
    const module_export_slot exports[] = {
        {"chuni_io_get_api_version", (void **)&api->get_api_version},
        {"chuni_io_jvs_init", (void **)&api->jvs_init},
        {"chuni_io_jvs_poll", (void **)&api->jvs_poll},
        {"chuni_io_jvs_read_coin_counter", (void **)&api->jvs_read_coin_counter},
        {"chuni_io_slider_init", (void **)&api->slider_init},
        {"chuni_io_slider_start", (void **)&api->slider_start},
        {"chuni_io_slider_stop", (void **)&api->slider_stop},
        {"chuni_io_slider_set_leds", (void **)&api->slider_set_leds},
        {"chuni_io_led_init", (void **)&api->led_init},
        {"chuni_io_led_set_colors", (void **)&api->led_set_colors},
    };
    return module_resolve(module, exports);
}

std::string controller_colour_error(const std::string &text)
{
    // Both tests are needed: "0xff00" has six characters but fails on the x, and "ff00" has only
    // hex digits but is too short.
    bool hex = text.size() == 6 &&
               text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
    return hex ? std::string() : "a colour is six hex digits, e.g. ff0080";
}

// The text must have passed controller_colour_error, since substr and stoul throw on short or
// non-hex text.
void controller_set_led_colour(const controller_api &api, const std::string &hex)
{
    uint8_t leds[96];
    // i % 3 picks the digit pair: "ff0080" gives 255, 0, 128, then 255 again at i = 3.
    for (int i = 0; i < 96; ++i)
        leds[i] = (uint8_t)std::stoul(hex.substr((i % 3) * 2, 2), nullptr, 16);
    api.slider_set_leds(leds);
}
