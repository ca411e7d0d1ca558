/*
 * The 150-byte record of the named mapping "Local\STRUMLIGHT_SHARED_BUFFER",
 * the only channel between the 32-bit controller module and the 64-bit card
 * reader module. Every field is a byte or a byte array, so the layout is the
 * same at both widths; there is no header, version or padding. No lock guards
 * it: writers store bytes and readers copy them. The controls hold the union
 * of the devices' inputs (chuniio/src/device_table); the card's type and ID
 * are written before remote_card_present, which a reader looks at before and
 * after its copy; the two request bytes are one-slot mailboxes that their
 * consumers set back to 0.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#define SHARED_BUFFER_NAME "Local\\STRUMLIGHT_SHARED_BUFFER"

struct shared_buffer {
    uint8_t air_beams[6];         // 0: nonzero = beam blocked, phone order
    uint8_t slider_pressure[32];  // 6: one pressure byte per cell
    uint8_t slider_leds[96];      // 38: the host's LED colours, as handed over
    uint8_t test_button;          // 134: nonzero = held on the phone
    uint8_t service_button;       // 135: nonzero = held on the phone
    uint8_t coin_request;         // 136: 1 = one coin asked for
    uint8_t card_scan_request;    // 137: 1 = a card scan asked for
    uint8_t remote_card_present;  // 138: nonzero = card on the phone (a value per card)
    uint8_t remote_card_type;     // 139: 0 AiMe, 1 FeliCa
    uint8_t remote_card_id[10];   // 140: AiMe ID, or FeliCa IDm in 0..7
};

static_assert(sizeof(shared_buffer) == 150, "shared_buffer is 150 bytes");
static_assert(offsetof(shared_buffer, slider_pressure) == 6);
static_assert(offsetof(shared_buffer, slider_leds) == 38);
static_assert(offsetof(shared_buffer, test_button) == 134);
static_assert(offsetof(shared_buffer, service_button) == 135);
static_assert(offsetof(shared_buffer, coin_request) == 136);
static_assert(offsetof(shared_buffer, card_scan_request) == 137);
static_assert(offsetof(shared_buffer, remote_card_present) == 138);
static_assert(offsetof(shared_buffer, remote_card_type) == 139);
static_assert(offsetof(shared_buffer, remote_card_id) == 140);
