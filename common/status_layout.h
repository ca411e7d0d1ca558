/*
 * The controller's status block, the named mapping "Local\STRUMLIGHT_STATUS":
 * what the controller module knows about itself and each device it serves,
 * for tools that watch it (strumlight-monitor). Only the controller writes
 * it; readers open it read-only. It stands beside the 150-byte shared buffer
 * and changes nothing there. docs/status-block.md describes it for readers
 * written in other languages.
 *
 * Layout: a header (status_block_header) and then status_device_records
 * device records (status_device_record), at fixed offsets. Each of the two
 * kinds of part is a 32-bit sequence counter followed by its fields as 32-bit
 * words. The writer makes the counter odd, stores the words and makes it even
 * again; a reader copies the words between two reads of the counter and keeps
 * the copy only when both reads are the same even number. Every word is a
 * std::atomic, so neither side ever races on plain memory, and no reader
 * holds anything the writer waits for.
 *
 * Only fixed-width fields, each at its natural alignment within its fields
 * structure, so the 32-bit controller and 64-bit readers agree on every
 * offset. A 64-bit value is two of the words, taken under one sequence like
 * the rest, never one 64-bit access (the 32-bit writer has none that is
 * plain).
 */
#pragma once

#include <atomic>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#define STATUS_BLOCK_NAME "Local\\STRUMLIGHT_STATUS"

enum {
    status_block_magic = 0x54534C53, // "SLST" in memory, little-endian
    // Bumped when a field moves, changes its meaning or its units, or goes;
    // not when fields are added at the end of the header or of a record
    // (their sizes in the header grow instead).
    status_block_version = 1,
    status_device_records = 64,
    status_address_size = 48,  // IPv6 text (46) or an iOS UDID (40), with its NUL
    status_version_size = 48,  // the module's version text, with its NUL
};

enum status_mode : uint8_t {
    status_mode_unknown = 0, // the Android server has not read its settings yet
    status_mode_tcp = 1,
    status_mode_udp = 2,
};

enum status_transport : uint8_t {
    status_transport_none = 0, // the record was never used
    status_transport_tcp = 1,
    status_transport_udp = 2,
    status_transport_ios = 3,
};

enum status_state : uint8_t {
    status_state_unused = 0,
    status_state_connected = 1, // connected, no input packet in the last second
                                // and none since it connected
    status_state_streaming = 2, // an input packet within the last second
    status_state_silent = 3,    // it sent input, but none in the last second
    status_state_gone = 4,      // left; gone_reason says why
};

enum status_gone_reason : uint8_t {
    status_gone_none = 0,
    status_gone_clean = 1,        // the phone said "DIS"
    status_gone_closed = 2,       // the phone closed the connection
    status_gone_read_failed = 3,  // a receive failed
    status_gone_send_failed = 4,  // an LED packet could not be sent
    status_gone_unheard = 5,      // no valid packet within 3 s of the accept
    status_gone_gave_way = 6,     // silent, it gave its place to a new phone
    status_gone_refused = 7,      // every place held a streaming phone
    status_gone_replaced = 8,     // UDP: a new "CON" came from another phone
};

enum status_card_type : uint8_t {
    status_card_none = 0,
    status_card_aime = 1,
    status_card_felica = 2,
};

/*
 * The header's fields, stored in status_block_header::words. The offsets are
 * within the fields; in the block, add 16.
 */
struct status_header_fields {
    uint32_t process_id;         // 0: the controller's process
    uint32_t heartbeat;          // 4: advanced every 50 ms while it runs
    uint64_t started_unix_ms;    // 8: when the block was made, ms since 1970 UTC
    uint32_t uptime_ms;          // 16: ms since then, at the latest heartbeat
    uint8_t mode;                // 20: status_mode
    uint8_t ios_enabled;         // 21: 1 once the iOS libraries are loaded
    uint16_t port;               // 22: the Android server's port
    uint32_t untracked_devices;  // 24: devices that came while every record was live
    uint32_t devices_seen;       // 28: devices that came since the block was made
    char module_version[status_version_size]; // 32: "0.1.0 (abc1234)", NUL-ended
};

struct status_block_header {
    std::atomic<uint32_t> magic;        // 0: status_block_magic once made
    std::atomic<uint16_t> version;      // 4: status_block_version
    std::atomic<uint16_t> header_size;  // 6: bytes of the header
    std::atomic<uint16_t> record_size;  // 8: bytes of each device record
    std::atomic<uint16_t> record_count; // 10: device records after the header
    std::atomic<uint32_t> sequence;     // 12: odd while the fields change
    std::atomic<uint32_t> words[sizeof(status_header_fields) / 4]; // 16
};

/*
 * One device's fields, stored in status_device_record::words. The offsets
 * are within the fields; in the record, add 4. Counters count from the
 * device's arrival and wrap at 2^32.
 */
struct status_device_fields {
    uint32_t id;                 // 0: 1, 2, ... in the block's life; 0 = never used
    uint8_t transport;           // 4: status_transport
    uint8_t state;               // 5: status_state
    uint8_t gone_reason;         // 6: status_gone_reason once gone
    uint8_t card_type;           // 7: status_card_type of the card it holds now
    uint64_t connected_unix_ms;  // 8: when it came, ms since 1970 UTC
    uint64_t gone_unix_ms;       // 16: when it left; 0 while it stays
    char address[status_address_size]; // 24: IP address text, or the iOS UDID
    uint16_t port;               // 72: the peer's port; 0 for iOS
    uint8_t card_id[10];         // 74: AiMe ID (10 bytes) or FeliCa IDm (8, then 0)
    uint32_t packets_received;   // 84: recognised packets of any kind
    uint32_t input_packets;      // 88: input packets (touch, air, buttons)
    uint32_t input_per_second;   // 92: input packets in the last second
    uint32_t silent_ms;          // 96: since its last recognised packet
    uint32_t gap_count;          // 100: gaps the next three figures cover
    uint32_t gap_median_us;      // 104: between input packets, in the last 5 s
    uint32_t gap_p99_us;         // 108
    uint32_t gap_max_us;         // 112
    uint32_t late_packets;       // 116: a sequence number below the last one
    uint32_t duplicated_packets; // 120: the last sequence number again
    uint32_t missing_packets;    // 124: sequence numbers skipped over
    uint32_t led_packets_sent;   // 128
    uint32_t led_send_failures;  // 132
};

struct status_device_record {
    std::atomic<uint32_t> sequence;     // 0: odd while the fields change
    std::atomic<uint32_t> words[sizeof(status_device_fields) / 4]; // 4
};

struct status_block {
    status_block_header header;
    status_device_record devices[status_device_records];
};

static_assert(sizeof(status_header_fields) == 80);
static_assert(offsetof(status_header_fields, started_unix_ms) == 8);
static_assert(offsetof(status_header_fields, mode) == 20);
static_assert(offsetof(status_header_fields, port) == 22);
static_assert(offsetof(status_header_fields, module_version) == 32);
static_assert(sizeof(status_block_header) == 96);
static_assert(offsetof(status_block_header, sequence) == 12);
static_assert(offsetof(status_block_header, words) == 16);
static_assert(sizeof(status_device_fields) == 136);
static_assert(offsetof(status_device_fields, connected_unix_ms) == 8);
static_assert(offsetof(status_device_fields, address) == 24);
static_assert(offsetof(status_device_fields, port) == 72);
static_assert(offsetof(status_device_fields, card_id) == 74);
static_assert(offsetof(status_device_fields, packets_received) == 84);
static_assert(offsetof(status_device_fields, gap_median_us) == 104);
static_assert(offsetof(status_device_fields, led_send_failures) == 132);
static_assert(sizeof(status_device_record) == 140);
static_assert(offsetof(status_block, devices) == 96);
static_assert(sizeof(status_block) == 96 + 64 * 140);
static_assert(std::atomic<uint32_t>::is_always_lock_free);
static_assert(std::atomic<uint16_t>::is_always_lock_free);

/*
 * The two halves of the sequence rule. The writer's counter store before
 * the words is relaxed, but each word's store is a release, so no word can
 * be seen before the odd counter; the final store publishes the words. A
 * counter left odd (a writer killed in the middle of a write, in a block
 * that a new writer takes over) stays odd until the write ends. The
 * reader's word loads are acquires, so its second counter load cannot be
 * made before them: it sees any write that a word came from.
 */
template <size_t count>
inline void status_publish(std::atomic<uint32_t> &sequence,
                           std::atomic<uint32_t> (&words)[count],
                           const void *fields)
{
    uint32_t plain[count];
    memcpy(plain, fields, sizeof(plain));
    uint32_t odd = sequence.load(std::memory_order_relaxed) | 1;
    sequence.store(odd, std::memory_order_relaxed);
    for (size_t i = 0; i < count; ++i)
        words[i].store(plain[i], std::memory_order_release);
    sequence.store(odd + 1, std::memory_order_release);
}

// One try: false when a write was under way or came in between.
template <size_t count>
inline bool status_copy(const std::atomic<uint32_t> &sequence,
                        const std::atomic<uint32_t> (&words)[count],
                        void *fields)
{
    uint32_t before = sequence.load(std::memory_order_acquire);
    if (before & 1)
        return false;
    uint32_t plain[count];
    for (size_t i = 0; i < count; ++i)
        plain[i] = words[i].load(std::memory_order_acquire);
    if (sequence.load(std::memory_order_relaxed) != before)
        return false;
    memcpy(fields, plain, sizeof(plain));
    return true;
}
