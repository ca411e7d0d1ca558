/*
 * The senders of the UDP socket. Each address and port is a device of its
 * own, so two phones (or one phone's old and new socket) add up instead of
 * taking turns. A sender gets its entry at its first valid datagram; a full
 * table makes the sender silent longest give way, and while every entry is
 * streaming a newcomer is ignored. The table belongs to the UDP receiver
 * alone and is never locked.
 */
#pragma once

#include "chuniio/src/android_connection.h"

enum { android_sender_limit = 64 };

struct android_sender {
    bool used;
    sockaddr_in address;
    DWORD last_heard;
    device_state device;
    // Its own record in the status block (null while it has none) and its
    // own sequence check, so two phones never count into one another's.
    status_device *status;
    uint32_t last_sequence;
    // No record is opened until its next "CON" (after its "DIS", or when
    // none was free).
    bool status_waits_for_con;
};

struct android_senders {
    android_sender entries[android_sender_limit];
    bool told_full; // the refusal is logged once until an entry comes free
};

// The sender has left for `reason`: out of the union, its record gone, and
// the LED counters no longer kept in it.
void android_sender_leave(android_connection *connection,
                          android_sender *sender, status_gone_reason reason);

// The entry of the sender at `from`, made when it is new, its tick `now`;
// NULL when every entry holds a sender that streams.
android_sender *android_senders_find(android_connection *connection,
                                     android_senders *senders,
                                     const sockaddr_in *from, DWORD now);
