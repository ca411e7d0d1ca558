/*
 * The phone protocol of both transports as plain functions on byte buffers:
 * recognising a packet, applying input packets to a device's own input and
 * the requests and card to the shared buffer, building the LED packet and
 * the PIN reply, checking the iOS handshake, and one pass of the LED update
 * rule. No sockets, threads or sleeps: the servers' threads call these.
 *
 * Framing: a length byte L, then L bytes (a three-letter tag and its fields);
 * L + 1 bytes in all, at most 96. Wider integers are big-endian.
 */
#pragma once

#include "common/shm_layout.h"

#include <stddef.h>
#include <stdint.h>

enum {
    packet_max_size = 96,  // a receiver holds at most this much of a packet
    packet_header_size = 4, // the length byte and the tag
    packet_led_size = 100, // length byte 99, "LED", 96 colour bytes
    packet_pin_reply_size = 13,
    packet_handshake_size = 4,
};

enum packet_tag {
    packet_none, // not a packet of this transport, or too short for its tag
    packet_inp,
    packet_ipt,
    packet_fnc,
    packet_con,
    packet_dis,
    packet_pin,
    packet_crd,
    packet_air,
};

// One device's controls as its input packets leave them, in the order of
// the shared buffer's fields; the device table makes their union.
struct device_input {
    uint8_t air_beams[6];
    uint8_t slider_pressure[32];
    uint8_t test_button;
    uint8_t service_button;
};

// The LED update rule's state; both connection records carry it.
struct led_sender_state {
    bool has_led_cache;
    uint8_t led_cache[96];
    uint8_t unchanged_passes;
};

/*
 * Framing on a stream, once a packet's 4-byte header (length byte L and tag)
 * is in. L below 4 leaves the header as the packet (the dispatch ignores
 * it); L up to 95 fits the buffer whole; L above 95 cannot fit, so the rest
 * is read and thrown away, keeping the stream in step.
 */
struct packet_frame {
    size_t keep;  // the packet's bytes in the buffer, header included; 0: dropped
    size_t drain; // bytes after the header to read and throw away
};
packet_frame packet_frame_of(uint8_t length);

/*
 * Recognising: `packet` holds `size` bytes, of which the packet is the first
 * L + 1 (L = packet[0]). A packet that is not whole within `size`, whose tag
 * is unknown on the transport, or that is shorter than its tag's fields,
 * gives packet_none. Longer packets are accepted; the extra bytes are unread.
 */
packet_tag packet_dispatch_android(const uint8_t *packet, size_t size);
packet_tag packet_dispatch_ios(const uint8_t *packet, size_t size);

// Applying: each takes a packet that the dispatch recognised with that tag.
// Input packets write the sending device's own input, which keeps what a
// packet does not carry (air beams after "IPT", or while iOS air is off).
uint32_t packet_apply_android_inp(device_input *input, const uint8_t *packet); // returns the sequence number
uint32_t packet_apply_android_ipt(device_input *input, const uint8_t *packet); // returns the sequence number
void packet_apply_fnc(shared_buffer *buffer, const uint8_t *packet);
// The card fields. A reader that copies them between two equal looks at
// remote_card_present never takes a mixed ID: the flag is cleared before
// another card's type and ID are written, and set (release) after, to a
// value of its own for each card laid (any nonzero value means a card).
// The callers serialise (the device table's lock).
void packet_apply_crd(shared_buffer *buffer, const uint8_t *packet);
void packet_apply_ios_inp(device_input *input, const uint8_t *packet,
                          bool air_input_enabled);
// Sets *air_input_enabled from the packet and logs the new state.
void packet_apply_air(const uint8_t *packet, bool *air_input_enabled);

// Building: the LED packet from 96 colour bytes; the PIN reply from a PIN
// packet ("PON" with the phone's ping data; byte 12 is always 0).
void packet_build_led(uint8_t out[packet_led_size], const uint8_t colours[96]);
void packet_build_pin_reply(uint8_t out[packet_pin_reply_size],
                            const uint8_t *pin_packet);

bool packet_is_handshake(const uint8_t bytes[packet_handshake_size]);

/*
 * One pass of the LED update rule: reads slider_leds and says whether to send
 * now (first pass, changed colours, or the 51st unchanged pass in a row), with
 * the packet in `out`. After the send attempt the sender calls
 * packet_led_sent; the pause between passes is the sender's.
 */
bool packet_led_pass(led_sender_state *state, const shared_buffer *buffer,
                     uint8_t out[packet_led_size]);
void packet_led_sent(led_sender_state *state);
