/*
 * The places of the TCP phone connections. Each connection holds two
 * threads, so their number is capped ([strumlight] max_phones): a full cap
 * makes a connection give way to a new one (one that never sent a valid
 * packet first, then the one silent longest), and a phone that streams
 * keeps its place. The UDP connection takes none.
 */
#pragma once

#include "chuniio/src/android_connection.h"

enum {
    android_default_max_phones = 8,
    android_max_phones_limit = 64, // the settings are clamped to 1..64
    // A phone that sent a valid packet this recently is streaming.
    android_streaming_ms = 1000,
    // Connections that gave their place up and whose threads still run:
    // while this many are on their way out, a newcomer waits, so that a
    // flood never holds more than this many connections' threads beyond
    // the cap (they end within a receive timeout, mostly at once).
    android_max_leaving = 64,
};

// Before the listener starts; `max_phones` outside 1..64 is clamped.
void android_slots_init(int max_phones);
// A place for a new connection, at once: when the cap is reached, the
// silent connection that gives way is stopped and its place handed over
// while its threads finish. Waits only while a flood has too many
// connections on their way out. False, logged, when every place holds a
// streaming phone.
bool android_slots_take(android_connection *connection);
// The record's last holder gives its place back.
void android_slots_release(android_connection *connection);
