/*
 * One table of slots under one short lock, taken by the receivers of every
 * transport: each input packet stores its device's input and writes the
 * union again, under the lock, so two receivers never leave the block with
 * a union that misses the other's latest input. Free slots hold no input,
 * so the union runs over every slot below the highest taken one, leaving out
 * inputs older than device_silent_ms. The lock
 * is held for a copy and a pass over a few slots, never around a log line.
 */
#include "chuniio/src/device_table.h"

#include "chuniio/src/server_log.h"
#include "compat/win32.h"

#include <atomic>
#include <string.h>

static std::atomic_flag table_busy = ATOMIC_FLAG_INIT;
static bool taken[device_table_size];
static device_input inputs[device_table_size];
static DWORD input_ticks[device_table_size]; // when each input came
static int slot_end; // one past the highest taken slot
static int card_device = device_none; // whose "CRD" wrote the card fields last
static bool told_full; // a full table is logged once until a slot comes free

static_assert(sizeof(device_input) == 40, "device_input is bytes only");

// Held for well under a microsecond: a waiter gives up its turn rather
// than sleeping a tick.
static void lock_table(void)
{
    while (table_busy.test_and_set(std::memory_order_acquire))
        Sleep(0);
}

static void unlock_table(void)
{
    table_busy.clear(std::memory_order_release);
}

static void merge_bytes(uint8_t *to, const uint8_t *from, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        to[i] = from[i] > to[i] ? from[i] : to[i];
}

// The slider on its own: 32 bytes, which the compiler merges a vector at a
// time.
static void merge(device_input *all, const device_input *one)
{
    merge_bytes(all->slider_pressure, one->slider_pressure,
                sizeof(all->slider_pressure));
    merge_bytes(all->air_beams, one->air_beams, sizeof(all->air_beams));
    all->test_button = one->test_button > all->test_button ? one->test_button
                                                           : all->test_button;
    all->service_button = one->service_button > all->service_button
                              ? one->service_button
                              : all->service_button;
}

// The highest value per byte is the highest pressure per cell, and nonzero
// per beam and button exactly when some device holds it.
static void write_union(shared_buffer *buffer, DWORD now)
{
    device_input all{};
    for (int i = 0; i < slot_end; ++i) {
        if (now - input_ticks[i] < device_silent_ms)
            merge(&all, &inputs[i]);
    }
    memcpy(buffer->air_beams, all.air_beams, sizeof(all.air_beams));
    memcpy(buffer->slider_pressure, all.slider_pressure,
           sizeof(all.slider_pressure));
    buffer->test_button = all.test_button;
    buffer->service_button = all.service_button;
}

// The card goes as a "CRD" without one would take it: the flag alone.
static bool take_card_off(shared_buffer *buffer)
{
    std::atomic_ref<uint8_t> present(buffer->remote_card_present);
    if (present.load(std::memory_order_relaxed) == 0)
        return false;
    present.store(0, std::memory_order_release);
    return true;
}

int device_table_join(void)
{
    int device = device_none;
    lock_table();
    for (int i = 0; i < device_table_size; ++i) {
        if (!taken[i]) {
            taken[i] = true;
            device = i;
            break;
        }
    }
    if (device >= slot_end)
        slot_end = device + 1;
    bool tell = device == device_none && !told_full;
    told_full = device == device_none;
    unlock_table();
    if (tell)
        server_log("[WARN] %d devices at once: a new one's input is ignored "
                   "until one leaves\n",
                   device_table_size);
    return device;
}

void device_table_set_input(shared_buffer *buffer, int device,
                            const device_input *input)
{
    if (device == device_none)
        return;
    lock_table();
    // Read under the lock: a time read before it can be older than an input
    // another receiver stored meanwhile, whose age then wraps round to
    // "silent" and drops it from the union for one write.
    DWORD now = GetTickCount();
    inputs[device] = *input;
    input_ticks[device] = now;
    write_union(buffer, now);
    unlock_table();
}

bool device_table_put_card(shared_buffer *buffer, int device,
                           const uint8_t *packet)
{
    lock_table();
    bool card_was_on =
        std::atomic_ref<uint8_t>(buffer->remote_card_present).load(
            std::memory_order_relaxed) != 0;
    packet_apply_crd(buffer, packet);
    card_device = device;
    unlock_table();
    return card_was_on;
}

bool device_table_leave(shared_buffer *buffer, int device)
{
    if (device == device_none)
        return false;
    lock_table();
    DWORD now = GetTickCount(); // under the lock, as for an input
    memset(&inputs[device], 0, sizeof(inputs[device]));
    taken[device] = false;
    while (slot_end > 0 && !taken[slot_end - 1])
        --slot_end;
    write_union(buffer, now);
    bool card_removed = false;
    if (card_device == device) {
        card_device = device_none;
        card_removed = take_card_off(buffer);
    }
    unlock_table();
    return card_removed;
}
