/*
 * The status block's writer. One lock guards the places' comings and goings
 * and the status thread's pass over them; the per-packet calls take none and
 * store only into their own counters. The block is never unmapped: like the
 * shared buffer it lives until the process ends, and its handle stays open so
 * that its name does too.
 *
 * Times within a place are performance-counter readings cut to 32 bits
 * (shifted so that they wrap after minutes, not seconds): they are only ever
 * subtracted, over windows of a few seconds.
 */
#include "chuniio/src/status_block.h"

#include "chuniio/src/server_log.h"
#include "common/shm_mapping.h"

#include "strumlight_version.h"

#include <algorithm>

enum {
    status_pass_ms = 50,
    arrival_ring_size = 1024, // input packet arrivals kept per device
    gap_window_ms = 5000,
    rate_window_ms = 1000,
    streaming_ms = 1000,
    reuse_after_ms = 1000,
    card_read_tries = 100,
};

enum place_phase : uint8_t { place_free, place_live, place_gone };

// The card as its place keeps it: three words under a sequence of their own.
struct place_card {
    uint8_t type;
    uint8_t id[10];
    uint8_t unused;
};
static_assert(sizeof(place_card) == 12);

struct status_device {
    // Written by status_device_open and status_device_gone under the lock.
    std::atomic<uint8_t> phase;
    status_transport transport;
    char address[status_address_size];
    uint16_t port;
    uint32_t id;
    uint64_t connected_unix_ms;
    uint64_t gone_unix_ms;
    DWORD gone_tick;
    uint32_t gone_order; // of all places' departures
    bool gone_published; // by the status thread, under the lock
    std::atomic<uint8_t> reason;

    // The receiver's.
    std::atomic<uint32_t> packets;
    std::atomic<uint32_t> inputs;
    std::atomic<uint32_t> late;
    std::atomic<uint32_t> duplicated;
    std::atomic<uint32_t> missing;
    std::atomic<uint32_t> last_packet_time;
    std::atomic<uint32_t> arrival_count;
    std::atomic<uint32_t> arrivals[arrival_ring_size];
    std::atomic<uint32_t> card_sequence;
    std::atomic<uint32_t> card_words[sizeof(place_card) / 4];

    // The LED sender's.
    std::atomic<uint32_t> led_sent;
    std::atomic<uint32_t> led_failed;
};

static status_device places[status_device_records];
static uint32_t devices_seen;
static uint32_t departures;
static uint32_t untracked_devices;
static status_block *block;
static HANDLE block_handle;
static uint64_t started_unix_ms;
static DWORD started_tick;
static std::atomic<uint8_t> android_mode;
static std::atomic<uint16_t> android_port;
static std::atomic<bool> ios_enabled;
// Performance counter readings >> time_shift count at about 10 MHz or less.
static int time_shift;
static double ticks_per_us;

// The lock and the clock's scale are made at first use: the servers may run
// without chuni_io_jvs_init (the tests and benchmarks start them alone).
static CRITICAL_SECTION *places_lock(void)
{
    static CRITICAL_SECTION lock;
    static bool made = [] {
        InitializeCriticalSection(&lock);
        LARGE_INTEGER frequency;
        QueryPerformanceFrequency(&frequency);
        int64_t scaled = frequency.QuadPart;
        while (scaled > 16000000) {
            scaled >>= 1;
            ++time_shift;
        }
        ticks_per_us = (double)scaled / 1e6;
        return true;
    }();
    (void)made;
    return &lock;
}

static uint32_t now_time(void)
{
    LARGE_INTEGER count;
    QueryPerformanceCounter(&count);
    return (uint32_t)(count.QuadPart >> time_shift);
}

static uint32_t time_us(uint32_t ticks)
{
    return (uint32_t)(ticks / ticks_per_us);
}

static uint32_t ms_ticks(uint32_t ms)
{
    return (uint32_t)(ms * 1000.0 * ticks_per_us);
}

static uint64_t unix_ms_now(void)
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    uint64_t units = (uint64_t)now.dwHighDateTime << 32 | now.dwLowDateTime;
    return (units - 116444736000000000ull) / 10000u; // from 1601 to 1970
}

// A counter of one writing thread: no read-modify-write is needed.
static void bump(std::atomic<uint32_t> &counter, uint32_t by)
{
    counter.store(counter.load(std::memory_order_relaxed) + by,
                  std::memory_order_relaxed);
}

/* The places */

// A place that has never held a device, else the one gone longest that is
// published and has been gone long enough; null when none is.
static status_device *free_place(DWORD now)
{
    status_device *oldest = NULL;
    for (status_device &place : places) {
        uint8_t phase = place.phase.load(std::memory_order_relaxed);
        if (phase == place_free)
            return &place;
        if (phase != place_gone || (block != NULL && !place.gone_published) ||
            now - place.gone_tick < reuse_after_ms)
            continue;
        if (oldest == NULL || place.gone_order < oldest->gone_order)
            oldest = &place;
    }
    return oldest;
}

static void reset_place(status_device *place, status_transport transport,
                        const char *address, uint16_t port)
{
    place->transport = transport;
    snprintf(place->address, sizeof(place->address), "%s", address);
    place->port = port;
    place->id = ++devices_seen;
    place->connected_unix_ms = unix_ms_now();
    place->gone_unix_ms = 0;
    place->gone_published = false;
    place->reason.store(status_gone_none);
    for (std::atomic<uint32_t> *counter :
         {&place->packets, &place->inputs, &place->late, &place->duplicated,
          &place->missing, &place->arrival_count, &place->led_sent,
          &place->led_failed})
        counter->store(0, std::memory_order_relaxed);
    place->last_packet_time.store(now_time(), std::memory_order_relaxed);
    place_card none{};
    status_publish(place->card_sequence, place->card_words, &none);
}

status_device *status_device_open(status_transport transport,
                                  const char *address, uint16_t port)
{
    CRITICAL_SECTION *lock = places_lock();
    EnterCriticalSection(lock);
    status_device *place = free_place(GetTickCount());
    if (place != NULL) {
        reset_place(place, transport, address, port);
        place->phase.store(place_live, std::memory_order_release);
    } else {
        ++untracked_devices;
    }
    LeaveCriticalSection(lock);
    return place;
}

void status_device_ending(status_device *device, status_gone_reason reason)
{
    if (device == NULL)
        return;
    uint8_t none = status_gone_none;
    device->reason.compare_exchange_strong(none, reason);
}

void status_device_gone(status_device *device, status_gone_reason reason)
{
    if (device == NULL)
        return;
    status_device_ending(device, reason);
    CRITICAL_SECTION *lock = places_lock();
    EnterCriticalSection(lock);
    device->gone_unix_ms = unix_ms_now();
    device->gone_tick = GetTickCount();
    device->gone_order = ++departures;
    device->phase.store(place_gone, std::memory_order_release);
    LeaveCriticalSection(lock);
}

/* The servers' counters */

void status_device_heard(status_device *device, bool input)
{
    if (device == NULL)
        return;
    uint32_t now = now_time();
    bump(device->packets, 1);
    device->last_packet_time.store(now, std::memory_order_relaxed);
    if (!input)
        return;
    bump(device->inputs, 1);
    uint32_t count = device->arrival_count.load(std::memory_order_relaxed);
    device->arrivals[count % arrival_ring_size].store(now, std::memory_order_relaxed);
    device->arrival_count.store(count + 1, std::memory_order_release);
}

void status_device_late(status_device *device)
{
    if (device != NULL)
        bump(device->late, 1);
}

void status_device_duplicated(status_device *device)
{
    if (device != NULL)
        bump(device->duplicated, 1);
}

void status_device_missing(status_device *device, uint32_t count)
{
    if (device != NULL)
        bump(device->missing, count);
}

void status_device_card(status_device *device, bool present, uint8_t card_type,
                        const uint8_t id[10])
{
    if (device == NULL)
        return;
    place_card card{};
    if (present && card_type == 0) {
        card.type = status_card_aime;
        memcpy(card.id, id, 10);
    } else if (present && card_type == 1) {
        card.type = status_card_felica;
        memcpy(card.id, id, 8);
    }
    status_publish(device->card_sequence, device->card_words, &card);
}

void status_device_led(status_device *device, bool sent)
{
    if (device != NULL)
        bump(sent ? device->led_sent : device->led_failed, 1);
}

void status_block_note_android(bool tcp, uint16_t port)
{
    android_port.store(port);
    android_mode.store(tcp ? status_mode_tcp : status_mode_udp);
}

void status_block_note_ios(void)
{
    ios_enabled.store(true);
}

/* The status thread's pass */

// The arrivals of the last gap_window_ms, oldest first, into `times`; the
// entries the receiver may have overwritten while they were copied are left
// out. Returns how many.
static int recent_arrivals(const status_device &place, uint32_t now,
                           uint32_t times[arrival_ring_size])
{
    uint32_t count = place.arrival_count.load(std::memory_order_acquire);
    uint32_t first = count > arrival_ring_size ? count - arrival_ring_size : 0;
    for (uint32_t i = first; i < count; ++i)
        times[i - first] = place.arrivals[i % arrival_ring_size].load(std::memory_order_relaxed);
    uint32_t after = place.arrival_count.load(std::memory_order_acquire);
    // The receiver's next store goes to the slot of index after - size.
    uint32_t safe = after >= arrival_ring_size ? after - arrival_ring_size + 1 : 0;
    uint32_t skip = safe > first ? safe - first : 0;
    if (skip > count - first)
        skip = count - first;
    uint32_t window = ms_ticks(gap_window_ms);
    int kept = 0;
    for (uint32_t i = skip; i < count - first; ++i) {
        if (now - times[i] <= window)
            times[kept++] = times[i];
    }
    return kept;
}

// The input rate over the last second, from arrivals oldest first; when the
// ring does not reach back a second, from the span it does cover.
static uint32_t input_rate(const uint32_t *times, int count, uint32_t now)
{
    uint32_t second = ms_ticks(rate_window_ms);
    int in_second = 0;
    for (int i = count - 1; i >= 0 && now - times[i] <= second; --i)
        ++in_second;
    if (in_second < arrival_ring_size - 1 || count < 2)
        return (uint32_t)in_second;
    double span_us = time_us(now - times[0]);
    return (uint32_t)(count * 1e6 / span_us + 0.5);
}

static void gap_figures(const uint32_t *times, int count,
                        status_device_fields *fields)
{
    static uint32_t gaps[arrival_ring_size]; // the status thread's alone
    int n = count - 1;
    if (n < 1)
        return;
    for (int i = 0; i < n; ++i)
        gaps[i] = times[i + 1] - times[i];
    fields->gap_count = (uint32_t)n;
    fields->gap_max_us = time_us(*std::max_element(gaps, gaps + n));
    int p99 = (n * 99 + 99) / 100 - 1; // the smallest gap at or above 99 %
    std::nth_element(gaps, gaps + p99, gaps + n);
    fields->gap_p99_us = time_us(gaps[p99]);
    std::nth_element(gaps, gaps + n / 2, gaps + p99);
    fields->gap_median_us = time_us(gaps[n / 2]);
}

static status_state live_state(const status_device &place,
                               const uint32_t *times, int count, uint32_t now)
{
    if (count > 0 && now - times[count - 1] < ms_ticks(streaming_ms))
        return status_state_streaming;
    return place.inputs.load(std::memory_order_relaxed) == 0 ? status_state_connected
                                                              : status_state_silent;
}

static void read_card(const status_device &place, status_device_fields *fields)
{
    place_card card{};
    for (int i = 0; i < card_read_tries; ++i) {
        if (status_copy(place.card_sequence, place.card_words, &card))
            break;
    }
    fields->card_type = card.type;
    memcpy(fields->card_id, card.id, sizeof(card.id));
}

static void fill_fields(const status_device &place, uint32_t now,
                        status_device_fields *fields)
{
    static uint32_t times[arrival_ring_size]; // the status thread's alone
    *fields = {};
    fields->id = place.id;
    fields->transport = place.transport;
    memcpy(fields->address, place.address, sizeof(fields->address));
    fields->port = place.port;
    fields->connected_unix_ms = place.connected_unix_ms;
    fields->gone_unix_ms = place.gone_unix_ms;
    fields->packets_received = place.packets.load(std::memory_order_relaxed);
    fields->input_packets = place.inputs.load(std::memory_order_relaxed);
    fields->late_packets = place.late.load(std::memory_order_relaxed);
    fields->duplicated_packets = place.duplicated.load(std::memory_order_relaxed);
    fields->missing_packets = place.missing.load(std::memory_order_relaxed);
    fields->led_packets_sent = place.led_sent.load(std::memory_order_relaxed);
    fields->led_send_failures = place.led_failed.load(std::memory_order_relaxed);
    fields->silent_ms =
        time_us(now - place.last_packet_time.load(std::memory_order_relaxed)) / 1000;
    read_card(place, fields);

    int count = recent_arrivals(place, now, times);
    fields->input_per_second = input_rate(times, count, now);
    gap_figures(times, count, fields);
    if (place.phase.load(std::memory_order_relaxed) == place_gone) {
        fields->state = status_state_gone;
        fields->gone_reason = place.reason.load();
    } else {
        fields->state = live_state(place, times, count, now);
    }
}

static void publish_places(void)
{
    CRITICAL_SECTION *lock = places_lock();
    EnterCriticalSection(lock);
    uint32_t now = now_time();
    for (int i = 0; i < status_device_records; ++i) {
        status_device &place = places[i];
        uint8_t phase = place.phase.load(std::memory_order_acquire);
        if (phase == place_free || (phase == place_gone && place.gone_published))
            continue;
        status_device_fields fields;
        fill_fields(place, now, &fields);
        status_device_record &record = block->devices[i];
        status_publish(record.sequence, record.words, &fields);
        place.gone_published = phase == place_gone;
    }
    LeaveCriticalSection(lock);
}

static void publish_header(uint32_t heartbeat)
{
    status_header_fields fields{};
    fields.process_id = GetCurrentProcessId();
    fields.heartbeat = heartbeat;
    fields.started_unix_ms = started_unix_ms;
    fields.uptime_ms = GetTickCount() - started_tick;
    fields.mode = android_mode.load();
    fields.ios_enabled = ios_enabled.load() ? 1 : 0;
    fields.port = android_port.load();
    CRITICAL_SECTION *lock = places_lock();
    EnterCriticalSection(lock);
    fields.untracked_devices = untracked_devices;
    fields.devices_seen = devices_seen;
    LeaveCriticalSection(lock);
    snprintf(fields.module_version, sizeof(fields.module_version), "%s",
             STRUMLIGHT_VERSION_TEXT);
    status_publish(block->header.sequence, block->header.words, &fields);
}

// Runs for the life of the process: the heartbeat must keep going whatever
// the phone servers do (the listener waits in accept, the senders exist only
// with a phone).
static unsigned __stdcall status_thread(void *context)
{
    (void)context;
    for (uint32_t heartbeat = 1;; ++heartbeat) {
        publish_places();
        publish_header(heartbeat);
        Sleep(status_pass_ms);
    }
    return 0;
}

/* The block */

// A block left by an earlier controller of the session (or held open by a
// reader) is cleared record by record, under each record's sequence, so a
// reader never sees half of it; the header last, so its new process id
// comes with cleared records.
static void clear_block(void)
{
    status_device_fields empty{};
    for (status_device_record &record : block->devices)
        status_publish(record.sequence, record.words, &empty);
    publish_header(0);
    status_block_header &header = block->header;
    header.version.store(status_block_version, std::memory_order_relaxed);
    header.header_size.store(sizeof(status_block_header), std::memory_order_relaxed);
    header.record_size.store(sizeof(status_device_record), std::memory_order_relaxed);
    header.record_count.store(status_device_records, std::memory_order_relaxed);
    header.magic.store(status_block_magic, std::memory_order_release);
}

void status_block_init(void)
{
    places_lock();
    void *view = NULL;
    shared_buffer_mapping mapped =
        map_named_block(STATUS_BLOCK_NAME, sizeof(status_block), &block_handle, &view);
    if (mapped.failed_step != shared_buffer_mapped) {
        server_log("[Status:ERROR] Cannot make the status block: error %ld\n",
                   (long)mapped.error);
        return;
    }
    started_unix_ms = unix_ms_now();
    started_tick = GetTickCount();
    CRITICAL_SECTION *lock = places_lock();
    EnterCriticalSection(lock);
    block = (status_block *)view;
    LeaveCriticalSection(lock);
    clear_block();
    HANDLE thread = (HANDLE)_beginthreadex(NULL, 0, status_thread, NULL, 0, NULL);
    if (thread == NULL) {
        server_log("[Status:ERROR] Cannot start the status thread: errno %d\n",
                   errno);
        return;
    }
    CloseHandle(thread); // never waited for
}
