/*
 * Finding the card reader module's exports by the names the host uses.
 */
#include "tools/host/card_reader_api.h"

bool resolve_card_reader(loaded_module *module, card_reader_api *table)
{
    card_reader_api &api = *table;
    const module_export_slot exports[] = {aime_io_api(export_slot)};
    return module_resolve(module, exports);
}
