/*
 * Loads controller_settings from [io3]. Nothing is validated or written back:
 * a missing file, section or key gives the default.
 */
#include "chuniio/src/config.h"

#include "common/check.h"

void load_controller_settings(controller_settings *cfg, const wchar_t *filename)
{
    CHECK(cfg != NULL);
    CHECK(filename != NULL);

    const struct {
        const wchar_t *key;
        int default_value;
        uint8_t *destination;
    } rows[] = {
        {L"test", 0x31, &cfg->test_key},      // key 1
        {L"service", 0x32, &cfg->service_key}, // key 2
        {L"coin", 0x33, &cfg->coin_key},      // key 3
        {L"ir", 0x20, &cfg->ir_key},          // space bar
    };
    for (const auto &row : rows) {
        *row.destination = (uint8_t)GetPrivateProfileIntW(
            L"io3", row.key, row.default_value, filename);
    }
}
