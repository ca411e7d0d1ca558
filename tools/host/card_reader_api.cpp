/*
 * Finding the card reader module's exports by the names the host uses.
 */
#include "tools/host/card_reader_api.h"

bool resolve_card_reader(loaded_module *module, card_reader_api *api)
{
    const module_export_slot exports[] = {
        {"aime_io_get_api_version", (void **)&api->get_api_version},
        {"aime_io_init", (void **)&api->init},
        {"aime_io_nfc_poll", (void **)&api->nfc_poll},
        {"aime_io_nfc_get_aime_id", (void **)&api->nfc_get_aime_id},
        {"aime_io_nfc_get_felica_id", (void **)&api->nfc_get_felica_id},
        {"aime_io_led_set_color", (void **)&api->led_set_color},
    };
    return module_resolve(module, exports);
}
