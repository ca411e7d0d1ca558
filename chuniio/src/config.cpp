/*
 * Loads controller_settings from [io3]. Nothing is written back: a missing
 * file, section or key gives the default, and a value that is no key code
 * gives the default with a warning.
 */
#include "chuniio/src/config.h"

#include "chuniio/src/server_log.h"
#include "common/check.h"

int config_read_setting(setting_id id, const wchar_t *filename)
{
    int value;
    char warning[setting_warning_size];
    if (setting_read(id, filename, &value, warning, sizeof(warning)))
        server_log("[WARN] %s\n", warning);
    return value;
}

void load_controller_settings(controller_settings *cfg, const wchar_t *filename)
{
    CHECK(cfg != NULL);
    CHECK(filename != NULL);

    cfg->test_key = (uint8_t)config_read_setting(setting_io3_test, filename);
    cfg->service_key = (uint8_t)config_read_setting(setting_io3_service, filename);
    cfg->coin_key = (uint8_t)config_read_setting(setting_io3_coin, filename);
    cfg->ir_key = (uint8_t)config_read_setting(setting_io3_ir, filename);
}
