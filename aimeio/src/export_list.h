/*
 * The card reader module's exports, one row each: X(name, result,
 * parameters) for a function, X(name, type) for the variable. The list is
 * expanded by common/module_exports.h; HRESULT is the includer's, so that
 * strumlight-host can read the list without the modules' platform header.
 */
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

struct shared_buffer;

// The card reader API (version 0x0100) that the host looks up by name.
#define aime_io_api(X)                                                                           \
    X(aime_io_get_api_version, uint16_t, (void))                                                 \
    X(aime_io_init, HRESULT, (void))                                                             \
    X(aime_io_nfc_poll, HRESULT, (uint8_t unit))                                                 \
    X(aime_io_nfc_get_aime_id, HRESULT, (uint8_t unit, uint8_t * luid, size_t luid_size))        \
    X(aime_io_nfc_get_felica_id, HRESULT, (uint8_t unit, uint64_t * IDm))                        \
    X(aime_io_led_set_color, void, (uint8_t unit, uint8_t r, uint8_t g, uint8_t b))

// Every exported function: the API, the mapping of the shared block, and the
// debug output of common/debug.h for the framework's other parts.
#define aime_io_exports(X)                                                                       \
    aime_io_api(X)                                                                               \
    X(aime_io_init_shared_memory, void, (void))                                                  \
    X(dprintf, void, (const char *format, ...))                                                  \
    X(dprintfv, void, (const char *format, va_list args))                                        \
    X(dwprintf, void, (const wchar_t *format, ...))                                              \
    X(dwprintfv, void, (const wchar_t *format, va_list args))

// The exported view of the shared block: null until
// aime_io_init_shared_memory has mapped it; never reset.
#define aime_io_data_exports(X) X(aime_io_file_mapping, shared_buffer *)
