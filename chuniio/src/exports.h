/*
 * The controller API (version 0x0102) that the host looks up by name.
 */
#pragma once

#include "compat/win32.h"

#include <stdint.h>

typedef void (*chuni_io_slider_callback_t)(const uint8_t *state);

extern "C" {
uint16_t chuni_io_get_api_version(void);
HRESULT chuni_io_jvs_init(void);
void chuni_io_jvs_poll(uint8_t *opbtn, uint8_t *beams);
void chuni_io_jvs_read_coin_counter(uint16_t *total);
HRESULT chuni_io_slider_init(void);
void chuni_io_slider_start(chuni_io_slider_callback_t callback);
void chuni_io_slider_stop(void);
void chuni_io_slider_set_leds(const uint8_t *rgb);
HRESULT chuni_io_led_init(void);
void chuni_io_led_set_colors(uint8_t board, uint8_t *rgb);
}
