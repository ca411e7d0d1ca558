/*
 * The controller module's exports as strumlight-host calls them, found by
 * name, and the one LED step both of its modes share. Calling them in any
 * order is the caller's business.
 */
#pragma once

#include "chuniio/src/export_list.h"
#include "common/module_exports.h"
#include "tools/host/host_platform.h"

#include <cstdint>
#include <string>

struct controller_api {
    typedef int32_t HRESULT; // the modules' result: 32 bits, signed
    chuni_io_exports(export_pointer)
};

// Finds every export, naming each missing one on stderr; false if any is.
bool resolve_controller(loaded_module *module, controller_api *api);

// Empty when `text` is a colour of six hex digits (RRGGBB), else why not.
std::string controller_colour_error(const std::string &text);

// Sets all 32 slider LEDs to one colour checked by controller_colour_error.
void controller_set_led_colour(const controller_api &api, const std::string &hex);
