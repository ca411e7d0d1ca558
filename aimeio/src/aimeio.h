/*
 * The card reader API (version 0x0100) that the host looks up by name, and
 * the card ID file functions behind its poll: the settings of section "aime",
 * reading a card ID file and making a random ID into one.
 */
#pragma once

#include "aimeio/src/card_file.h"
#include "aimeio/src/export_list.h"
#include "common/module_exports.h"
#include "common/shm_layout.h"
#include "compat/win32.h"

#include <stddef.h>
#include <stdint.h>

extern "C" {
aime_io_exports(export_declaration)
aime_io_data_exports(export_data_declaration)
}

void load_card_reader_settings(card_reader_settings *cfg, const wchar_t *filename);

/*
 * A card ID file read as card_file_read reads it (aimeio/src/card_file.h).
 * S_OK: all nbytes read; S_FALSE: the file cannot be opened; E_FAIL: a byte
 * cannot be read (the bytes before it are kept, the rest are zero), logged
 * in two lines, the second saying what is wrong.
 */
HRESULT read_card_id_file(const wchar_t *path, uint8_t *bytes, size_t nbytes);
// The same for a file already open; `path` only names it in the message.
HRESULT read_card_id(FILE *file, const wchar_t *path, uint8_t *bytes,
                     size_t nbytes);

// From the system's random source. S_OK: made and written; E_FAIL: the file
// cannot be opened for writing, or the random source failed (nothing written).
HRESULT make_random_aime_id(const wchar_t *path, uint8_t *bytes, size_t nbytes);
HRESULT make_random_felica_idm(const wchar_t *path, uint8_t *bytes, size_t nbytes);
