/*
 * The controller module's key settings, section [io3] of segatools.ini.
 * Each is a Win32 virtual-key code kept in one byte.
 */
#pragma once

#include "compat/win32.h"

#include <stdint.h>

struct controller_settings {
    uint8_t test_key;
    uint8_t service_key;
    uint8_t coin_key;
    uint8_t ir_key;
};

void load_controller_settings(controller_settings *cfg, const wchar_t *filename);
