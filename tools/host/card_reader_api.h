/*
 * The card reader module's exports as strumlight-host calls them, found by
 * name. What they report is read by the caller.
 */
#pragma once

#include "aimeio/src/export_list.h"
#include "common/module_exports.h"
#include "tools/host/host_platform.h"

#include <cstdint>

struct card_reader_api {
    typedef int32_t HRESULT; // the modules' result: 32 bits, signed
    aime_io_api(export_pointer)
};

// Finds every export, naming each missing one on stderr; false if any is.
bool resolve_card_reader(loaded_module *module, card_reader_api *api);
