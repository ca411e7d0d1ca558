/*
 * One table of places, guarded by one lock, for the listener (which takes
 * places) and the connections' last threads (which give them back before
 * they free the record, so a record in the table is alive while the lock is
 * held). A place goes to a newcomer at once: the connection that gives way,
 * or one that ended by itself, leaves the table there and then, and its
 * threads finish on their own. Only the atomic fields of a record in the
 * table are read here, and its `place`, which this lock guards.
 */
#include "chuniio/src/android_slots.h"

#include "chuniio/src/server_log.h"

static CRITICAL_SECTION slots_lock;
static android_connection *slots[android_max_phones_limit];
static int slot_count;
// Connections out of the table whose threads have not all ended yet.
static int leaving_count;

enum { leave_wait_ms = 1 };

void android_slots_init(int max_phones)
{
    if (max_phones < 1)
        max_phones = 1;
    if (max_phones > android_max_phones_limit)
        max_phones = android_max_phones_limit;
    // A test process may start a server more than once; the lock is made
    // once, before any listener runs.
    if (slot_count == 0)
        InitializeCriticalSection(&slots_lock);
    slot_count = max_phones;
}

static bool streaming(const android_connection *connection, DWORD now)
{
    return connection->heard.load() &&
           now - connection->last_heard.load() < android_streaming_ms;
}

// Of two that may give way, a socket that never sent a valid packet goes
// before a phone that did and paused; among equals, the one silent longer.
static bool gives_way_before(const android_connection *candidate,
                             const android_connection *chosen, DWORD now)
{
    if (chosen == NULL)
        return true;
    bool candidate_heard = candidate->heard.load();
    if (candidate_heard != chosen->heard.load())
        return !candidate_heard;
    return now - candidate->last_heard.load() > now - chosen->last_heard.load();
}

// Puts the connection in place `i`; one that held it is on its way out.
static void place_at(int i, android_connection *connection)
{
    if (slots[i] != NULL) {
        slots[i]->place = android_place_given_up;
        ++leaving_count;
    }
    slots[i] = connection;
    connection->place = android_place_held;
}

// An empty place, else that of a connection that has ended by itself.
static int free_place(void)
{
    int ended = -1;
    for (int i = 0; i < slot_count; ++i) {
        if (slots[i] == NULL)
            return i;
        if (ended < 0 && !slots[i]->running.load())
            ended = i;
    }
    return ended;
}

// The silent connection that gives way, -1 when every place streams.
static int place_to_give_way(DWORD now)
{
    int chosen = -1;
    for (int i = 0; i < slot_count; ++i) {
        if (!streaming(slots[i], now) &&
            gives_way_before(slots[i], chosen < 0 ? NULL : slots[chosen], now))
            chosen = i;
    }
    return chosen;
}

enum take_step { step_taken, step_wait, step_refused };

// One look at the table, under its lock.
static take_step try_take(android_connection *connection)
{
    if (leaving_count >= android_max_leaving)
        return step_wait;
    int i = free_place();
    if (i >= 0) {
        place_at(i, connection);
        return step_taken;
    }
    DWORD now = GetTickCount();
    i = place_to_give_way(now);
    if (i < 0)
        return step_refused;
    // Said before the connection ends, so that the line comes first.
    server_log("[Android: INFO] Device disconnected (silent for %lu ms, "
               "giving way to a new device)\n",
               (unsigned long)(now - slots[i]->last_heard.load()));
    status_device_ending(slots[i]->status.load(), status_gone_gave_way);
    android_connection_stop(slots[i]);
    place_at(i, connection);
    return step_taken;
}

bool android_slots_take(android_connection *connection)
{
    for (;;) {
        EnterCriticalSection(&slots_lock);
        take_step step = try_take(connection);
        LeaveCriticalSection(&slots_lock);
        switch (step) {
        case step_taken:
            return true;
        case step_refused:
            server_log("[Android: INFO] Device refused: all %d connections "
                       "are streaming\n",
                       slot_count);
            return false;
        case step_wait:
            Sleep(leave_wait_ms);
            break;
        }
    }
}

void android_slots_release(android_connection *connection)
{
    EnterCriticalSection(&slots_lock);
    if (connection->place == android_place_given_up) {
        --leaving_count;
    } else if (connection->place == android_place_held) {
        // The whole table: a test process may have lowered the cap since.
        for (android_connection *&held : slots) {
            if (held == connection)
                held = NULL;
        }
    }
    LeaveCriticalSection(&slots_lock);
}
