/*
 * The controller module's settings: the keys of section [io3] of
 * segatools.ini, each a Win32 virtual-key code kept in one byte, and the
 * reader of any of its numeric settings.
 */
#pragma once

#include "common/settings.h"
#include "compat/win32.h"

#include <stdint.h>

struct controller_settings {
    uint8_t test_key;
    uint8_t service_key;
    uint8_t coin_key;
    uint8_t ir_key;
};

void load_controller_settings(controller_settings *cfg, const wchar_t *filename);

// The setting's value in the ini file at `filename`; a wrong one is logged
// as a warning and gives way to its default (or its bound).
int config_read_setting(setting_id id, const wchar_t *filename);
