/*
 * The controller's side of its status block (common/status_layout.h): the
 * block itself, made at chuni_io_jvs_init, a thread of its own that
 * publishes everything every 50 ms, and the places of the devices, which the
 * phone servers' threads fill in.
 *
 * A device's place is this module's memory, not the block: the receivers and
 * LED senders only store counters in it (each counter has one writing thread,
 * and none takes a lock), and the status thread copies the places into the
 * block's records, computing what takes time (rates, gap figures, states)
 * there rather than per packet. Without a block (not made yet, or it could
 * not be) the places work the same, and nothing is published.
 */
#pragma once

#include "common/status_layout.h"
#include "compat/win32.h"

struct status_device;

// Makes or opens the block, clears it and starts the status thread; once per
// process. A failure is logged and leaves the module running without a block.
void status_block_init(void);

// What the servers learn once at their start, for the header.
void status_block_note_android(bool tcp, uint16_t port);
void status_block_note_ios(void);

/*
 * A place for a device that has come: a free one, else the one gone longest
 * (not sooner than a second after it left, so that a sender still holding it
 * cannot count into its next device). Null, and counted in the header, when
 * every place holds a device that has not left. The address (IP text or the
 * UDID) is cut to fit.
 */
status_device *status_device_open(status_transport transport,
                                  const char *address, uint16_t port);
// Why it is leaving, from whoever ends it; the first reason given stays.
void status_device_ending(status_device *device, status_gone_reason reason);
// It has gone, with `reason` unless an earlier one was given. Its place is
// not to be used after this call.
void status_device_gone(status_device *device, status_gone_reason reason);

// The receiver's counters, per recognised packet; `input` for input packets.
void status_device_heard(status_device *device, bool input);
// The sequence check's findings.
void status_device_late(status_device *device);
void status_device_duplicated(status_device *device);
void status_device_missing(status_device *device, uint32_t count);
// The card the phone holds now; `present` false clears it.
void status_device_card(status_device *device, bool present, uint8_t card_type,
                        const uint8_t id[10]);
// The LED sender's counters, per packet it tried to send.
void status_device_led(status_device *device, bool sent);
