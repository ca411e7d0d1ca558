/*
 * The devices whose controls the game sees at once. Each device (an Android
 * TCP connection, a UDP sender's address and port, an iOS connection) has a
 * slot with its own last input; the shared buffer holds their union: per
 * slider cell the highest pressure, per beam and button whether any device
 * holds it. So an idle tablet beside a playing phone changes nothing, and a
 * device that leaves takes only its own input with it. The card fields,
 * which one device at a time can fill, are written here too, so that a
 * device that leaves takes the card it laid on.
 *
 * Slots are numbered 0 .. device_table_size - 1; other per-device records
 * may be kept by that number. A number is free for reuse once its device has
 * left. The requests (coin, card scan) and the LED colours are not here:
 * they are not any one device's state.
 */
#pragma once

#include "chuniio/src/packet.h"

enum {
    device_none = -1, // no slot: the device's input and card reach no one's union
    device_table_size = 128,
    // The apps stream their state while they run, idle or not. A device
    // whose input is older than this counts as holding nothing until it
    // sends again, so a stale connection that lingers after its phone
    // reconnected cannot keep cells pressed under the phone's new one.
    device_silent_ms = 1000,
};

// What a receiver keeps of its device: the slot (device_none until it has
// one) and the input that its packets build up, handed over whole.
struct device_state {
    int slot;
    device_input input;
};

// A slot for a new device, with no input yet; device_none when all are
// taken. Callable from any thread.
int device_table_join(void);

// The device's input is now `input`; the union of the devices heard
// within device_silent_ms goes into the buffer. device_none does nothing.
void device_table_set_input(shared_buffer *buffer, int device,
                            const device_input *input);

/*
 * A "CRD" of the device, written into the card fields (see packet_apply_crd
 * for the order). The device owns the card from then on, until another
 * device's "CRD" or its own leave. Returns whether a card lay on before.
 * device_none writes the card with no owner.
 */
bool device_table_put_card(shared_buffer *buffer, int device,
                           const uint8_t *packet);

// The device has gone: its input drops out of the union and, when it laid
// the card that lies on, the card is taken off. Returns true for that
// removal, which the caller logs. device_none does nothing.
bool device_table_leave(shared_buffer *buffer, int device);
