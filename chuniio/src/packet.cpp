/*
 * Packet layouts, offsets from the length byte:
 *   Android INP (48): 4 sequence (BE32), 8 air[6], 14 slider[32], 46 test, 47 service
 *   Android IPT (42): 4 sequence (BE32), 8 slider[32], 40 test, 41 service
 *   FNC (5):          4 function (1 coin, 2 card scan)
 *   CRD (16):         4 present, 5 type, 6 id[10]
 *   iOS INP (44):     4 air[6], 10 slider[32], 42 test, 43 service
 *   AIR (5):          4 on/off
 * CON, DIS and PIN are recognised here and handled by the Android server.
 */
#include "chuniio/src/packet.h"

#include "chuniio/src/server_log.h"

#include <atomic>
#include <string.h>

struct tag_rule {
    char tag[4];
    size_t min_size;
    packet_tag result;
};

// Tried in order; the first whose tag matches and whose size fits decides.
static const tag_rule android_rules[] = {
    {"INP", 48, packet_inp}, {"IPT", 42, packet_ipt}, {"FNC", 5, packet_fnc},
    {"CON", 23, packet_con}, {"DIS", 4, packet_dis}, {"PIN", 12, packet_pin},
    {"CRD", 16, packet_crd},
};

static const tag_rule ios_rules[] = {
    {"INP", 44, packet_inp},
    {"AIR", 5, packet_air},
    {"FNC", 5, packet_fnc},
};

static const uint8_t handshake[packet_handshake_size] = {0x03, 'W', 'E', 'L'};

template <size_t count>
static packet_tag dispatch(const tag_rule (&rules)[count],
                           const uint8_t *packet, size_t size)
{
    if (size == 0)
        return packet_none;
    size_t n = (size_t)packet[0] + 1;
    if (n < 4 || n > size)
        return packet_none;
    for (const tag_rule &rule : rules) {
        if (memcmp(packet + 1, rule.tag, 3) == 0 && n >= rule.min_size)
            return rule.result;
    }
    return packet_none;
}

packet_tag packet_dispatch_android(const uint8_t *packet, size_t size)
{
    return dispatch(android_rules, packet, size);
}

packet_tag packet_dispatch_ios(const uint8_t *packet, size_t size)
{
    return dispatch(ios_rules, packet, size);
}

static uint32_t read_be32(const uint8_t *bytes)
{
    return (uint32_t)bytes[0] << 24 | (uint32_t)bytes[1] << 16 |
           (uint32_t)bytes[2] << 8 | (uint32_t)bytes[3];
}

// The slider and buttons, in the order the fields stand in every input packet.
static void apply_slider_and_buttons(device_input *input, const uint8_t *fields)
{
    memcpy(input->slider_pressure, fields, sizeof(input->slider_pressure));
    input->test_button = fields[32];
    input->service_button = fields[33];
}

// The value of remote_card_present for each card laid, 1 to 255 in turn:
// a reader's second look then tells another card from the one it began to
// copy, even when a card came and went in between.
static uint8_t card_generation;

uint32_t packet_apply_android_inp(device_input *input, const uint8_t *packet)
{
    memcpy(input->air_beams, packet + 8, sizeof(input->air_beams));
    apply_slider_and_buttons(input, packet + 14);
    return read_be32(packet + 4);
}

uint32_t packet_apply_android_ipt(device_input *input, const uint8_t *packet)
{
    apply_slider_and_buttons(input, packet + 8);
    return read_be32(packet + 4);
}

void packet_apply_fnc(shared_buffer *buffer, const uint8_t *packet)
{
    if (packet[4] == 1)
        buffer->coin_request = 1;
    else if (packet[4] == 2)
        buffer->card_scan_request = 1;
}

void packet_apply_crd(shared_buffer *buffer, const uint8_t *packet)
{
    std::atomic_ref<uint8_t> present(buffer->remote_card_present);
    const uint8_t *id = packet + 6;
    uint8_t was = present.load(std::memory_order_relaxed);
    // The same card again changes nothing: no poll sees it flicker off.
    if (was != 0 && packet[4] != 0 && buffer->remote_card_type == packet[5] &&
        memcmp(buffer->remote_card_id, id, sizeof(buffer->remote_card_id)) == 0)
        return;
    if (was != 0) {
        present.store(0, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
    }
    buffer->remote_card_type = packet[5];
    memcpy(buffer->remote_card_id, id, sizeof(buffer->remote_card_id));
    if (packet[4] != 0) {
        card_generation = (uint8_t)(card_generation % 255 + 1);
        present.store(card_generation, std::memory_order_release);
    }
}

void packet_apply_ios_inp(device_input *input, const uint8_t *packet,
                          bool air_input_enabled)
{
    if (air_input_enabled)
        memcpy(input->air_beams, packet + 4, sizeof(input->air_beams));
    apply_slider_and_buttons(input, packet + 10);
}

void packet_apply_air(const uint8_t *packet, bool *air_input_enabled)
{
    *air_input_enabled = packet[4] != 0;
    server_log("[iOS: INFO] Air input %s\n",
               *air_input_enabled ? "enabled" : "disabled");
}

void packet_build_led(uint8_t out[packet_led_size], const uint8_t colours[96])
{
    out[0] = packet_led_size - 1;
    memcpy(out + 1, "LED", 3);
    memcpy(out + 4, colours, 96);
}

void packet_build_pin_reply(uint8_t out[packet_pin_reply_size],
                            const uint8_t *pin_packet)
{
    memcpy(out, pin_packet, 12);
    out[2] = 'O';
    out[12] = 0;
}

packet_frame packet_frame_of(uint8_t length)
{
    size_t total = (size_t)length + 1;
    if (total <= packet_header_size)
        return {packet_header_size, 0};
    if (total <= packet_max_size)
        return {total, 0};
    return {0, total - packet_header_size};
}

bool packet_is_handshake(const uint8_t bytes[packet_handshake_size])
{
    return memcmp(bytes, handshake, sizeof(handshake)) == 0;
}

bool packet_led_pass(led_sender_state *state, const shared_buffer *buffer,
                     uint8_t out[packet_led_size])
{
    uint8_t colours[96];
    memcpy(colours, buffer->slider_leds, sizeof(colours));
    bool unchanged = state->has_led_cache &&
                     memcmp(colours, state->led_cache, sizeof(colours)) == 0;
    memcpy(state->led_cache, colours, sizeof(colours));
    state->has_led_cache = true;
    if (unchanged && ++state->unchanged_passes <= 50)
        return false;
    packet_build_led(out, colours);
    return true;
}

void packet_led_sent(led_sender_state *state)
{
    state->unchanged_passes = 0;
}
