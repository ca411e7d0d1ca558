/*
 * Finding the controller module's exports, and the slider colour as the
 * game sets it: 96 bytes, the same three repeated for every LED.
 */
#include "tools/host/controller_api.h"

bool resolve_controller(loaded_module *module, controller_api *table)
{
    controller_api &api = *table;
    const module_export_slot exports[] = {chuni_io_exports(export_slot)};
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

void controller_set_led_colour(const controller_api &api, const std::string &hex)
{
    uint8_t leds[96];
    for (int i = 0; i < 96; ++i)
        leds[i] = (uint8_t)std::stoul(hex.substr((i % 3) * 2, 2), nullptr, 16);
    api.chuni_io_slider_set_leds(leds);
}
