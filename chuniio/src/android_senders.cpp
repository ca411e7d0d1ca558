/*
 * A plain array searched in full for every datagram: it holds a few
 * senders, and 64 at most.
 */
#include "chuniio/src/android_senders.h"

#include "chuniio/src/android_slots.h"
#include "chuniio/src/server_log.h"

// Maps a datagram's source to its entry in the table. A lookup first tries the entries in use, and
// a match only has its tick refreshed. For an unknown source it takes an unused entry or evicts a
// silent sender, then resets that entry for the newcomer.
static bool same_sender(const sockaddr_in *a, const sockaddr_in *b)
{
    // Both sides are in network byte order, so they compare without conversion.
    return a->sin_addr.s_addr == b->sin_addr.s_addr && a->sin_port == b->sin_port;
}

// A free entry, or the one of the sender silent longest once that one has
// left; NULL while all of them stream.
static android_sender *free_entry(android_connection *connection,
                                  android_senders *senders, DWORD now)
{
    android_sender *silent = NULL;
    for (android_sender &entry : senders->entries) {
        if (!entry.used)
            return &entry;
        // Unsigned subtraction keeps the age right when the tick count wraps: last heard at
        // 0xFFFFFF00 and now 0x100 gives 512 ms. On equal ages the earlier entry is kept.
        if (now - entry.last_heard >= android_streaming_ms &&
            (silent == NULL || now - entry.last_heard > now - silent->last_heard))
            silent = &entry;
    }
    if (silent == NULL)
        return NULL;
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &silent->address.sin_addr, text, sizeof(text));
    server_log("[Android: INFO] Device %s:%d disconnected (silent for %lu ms, "
               "giving way to a new device)\n",
               text, ntohs(silent->address.sin_port),
               (unsigned long)(now - silent->last_heard));
    // Must come before the caller resets the entry, which would wipe the device state and status
    // pointer of the old sender.
    android_sender_leave(connection, silent, status_gone_gave_way);
    return silent;
}

android_sender *android_senders_find(android_connection *connection,
                                     android_senders *senders,
                                     const sockaddr_in *from, DWORD now)
{
    for (android_sender &entry : senders->entries) {
        if (entry.used && same_sender(&entry.address, from)) {
            entry.last_heard = now;
            return &entry;
        }
    }
    android_sender *entry = free_entry(connection, senders, now);
    if (entry == NULL) {
        if (!senders->told_full)
            server_log("[Android: INFO] Device refused: all %d senders are "
                       "streaming\n",
                       android_sender_limit);
        senders->told_full = true;
        return NULL;
    }
    senders->told_full = false;
    *entry = android_sender{};
    // The reset has already cleared the status pointer and last sequence, so nothing of an evicted
    // sender carries over.
    entry->used = true;
    entry->address = *from;
    entry->last_heard = now;
    entry->device.slot = device_none;
    return entry;
}
