/*
 * The card reader module's exports as strumlight-host calls them, found by
 * name. What they report is read by the caller.
 */
#pragma once

#include "tools/host/host_platform.h"

#include <cstddef>
#include <cstdint>

struct card_reader_api {
    uint16_t (*get_api_version)(void);
    int32_t (*init)(void);
    int32_t (*nfc_poll)(uint8_t unit);
    int32_t (*nfc_get_aime_id)(uint8_t unit, uint8_t *luid, size_t luid_size);
    int32_t (*nfc_get_felica_id)(uint8_t unit, uint64_t *IDm);
    void (*led_set_color)(uint8_t unit, uint8_t r, uint8_t g, uint8_t b);
};

// Finds every export, naming each missing one on stderr; false if any is.
bool resolve_card_reader(loaded_module *module, card_reader_api *api);
