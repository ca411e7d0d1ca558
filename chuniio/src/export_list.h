/*
 * The controller module's exports, the API (version 0x0102) that the host
 * looks up by name, one row each: X(name, result, parameters). The list is
 * expanded by common/module_exports.h; HRESULT is the includer's, so that
 * strumlight-host can read the list without the modules' platform header.
 */
#pragma once

#include <stdint.h>

typedef void (*chuni_io_slider_callback_t)(const uint8_t *state);

#define chuni_io_exports(X)                                                                      \
    X(chuni_io_get_api_version, uint16_t, (void))                                                \
    X(chuni_io_jvs_init, HRESULT, (void))                                                        \
    X(chuni_io_jvs_poll, void, (uint8_t * opbtn, uint8_t * beams))                               \
    X(chuni_io_jvs_read_coin_counter, void, (uint16_t * total))                                  \
    X(chuni_io_slider_init, HRESULT, (void))                                                     \
    X(chuni_io_slider_start, void, (chuni_io_slider_callback_t callback))                        \
    X(chuni_io_slider_stop, void, (void))                                                        \
    X(chuni_io_slider_set_leds, void, (const uint8_t *rgb))                                      \
    X(chuni_io_led_init, HRESULT, (void))                                                        \
    X(chuni_io_led_set_colors, void, (uint8_t board, uint8_t *rgb))
