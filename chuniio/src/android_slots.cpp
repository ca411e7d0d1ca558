/*
 * One table of places, guarded by one lock, for the listener (which takes
 * places) and the connections' last threads (which give them back before
 * they free the record, so a record in the table is alive while the lock is
 * held). Only the atomic fields of a record are read here.
 */
#include "chuniio/src/android_slots.h"

#include "chuniio/src/server_log.h"

static CRITICAL_SECTION slots_lock;
static android_connection *slots[android_max_phones_limit];
static int slot_count;

enum { leave_wait_ms = 5 };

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

enum take_step { step_taken, step_wait, step_refused };

// One look at the table, under its lock.
static take_step try_take(android_connection *connection)
{
    DWORD now = GetTickCount();
    android_connection *silent = NULL;
    bool leaving = false;
    for (int i = 0; i < slot_count; ++i) {
        android_connection *held = slots[i];
        if (held == NULL) {
            slots[i] = connection;
            return step_taken;
        }
        if (!held->running.load()) {
            leaving = true; // its place is free once its threads are gone
        } else if (!streaming(held, now) && gives_way_before(held, silent, now)) {
            silent = held;
        }
    }
    if (leaving)
        return step_wait;
    if (silent == NULL)
        return step_refused;
    server_log("[Android: INFO] Device disconnected (silent for %lu ms, "
               "giving way to a new device)\n",
               (unsigned long)(now - silent->last_heard.load()));
    status_device_ending(silent->status.load(), status_gone_gave_way);
    silent->connected.store(false);
    silent->running.store(false);
    return step_wait;
}

bool android_slots_take(android_connection *connection)
{
    for (;;) {
        EnterCriticalSection(&slots_lock);
        take_step step = try_take(connection);
        LeaveCriticalSection(&slots_lock);
        if (step == step_taken)
            return true;
        if (step == step_refused) {
            server_log("[Android: INFO] Device refused: all %d connections "
                       "are streaming\n",
                       slot_count);
            return false;
        }
        Sleep(leave_wait_ms);
    }
}

void android_slots_release(android_connection *connection)
{
    EnterCriticalSection(&slots_lock);
    for (int i = 0; i < slot_count; ++i) {
        if (slots[i] == connection)
            slots[i] = NULL;
    }
    LeaveCriticalSection(&slots_lock);
}
