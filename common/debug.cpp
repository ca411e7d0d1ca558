/*
 * The debug output of a module. The narrow calls gather pieces in one line
 * buffer under a lock; a completed line, and each wide call, is handed to a
 * bounded queue that one logging thread empties into OutputDebugStringA/W.
 * A debug viewer that holds the system's buffer but stopped reading makes
 * every such call wait about 10 s, so no caller (the game's thread, a phone's
 * receiver) ever makes it: they only queue. When the queue is full the line
 * is dropped and counted, and a line of its own says how many went, before
 * the next line that gets through (or once the queue has emptied).
 *
 * The logging thread starts with the first line, from whichever caller
 * queues it, never from DllMain: the modules have no start-up call that
 * comes before every line. A caller never waits for it; when it cannot be
 * started, the lines wait in the queue and the next caller tries again.
 * Lines still queued when the process ends are lost. The lock is created on
 * first use, exactly once, without a static constructor; nothing is freed.
 */
#include "common/debug.h"

#include "common/utf8.h"

#include <atomic>

enum { lock_not_created, lock_being_created, lock_ready };
enum { thread_not_started, thread_starting, thread_running };

static char line_buffer[16384];
static int line_fill;
static CRITICAL_SECTION line_lock;
static std::atomic<int> line_lock_state{lock_not_created};

// The queue: entries back to back in a ring of bytes, each a header and its
// text without the terminator. Bounded in bytes and in entries, so that a
// viewer that stopped reading costs a fixed amount of memory.
enum { queue_size = 65536, queue_most_entries = 512 };
enum { wide_text_size = 512 };

struct entry_header {
    bool wide;
    uint32_t length;         // bytes of text behind the header
    uint32_t dropped_before; // lines dropped between this one and the last one queued
};

static char queue[queue_size];
static size_t queue_start;  // where the oldest entry begins
static size_t queue_used;   // bytes
static int queue_entries;
static unsigned lines_dropped; // since the last note saying so
static uint64_t entries_queued, entries_sent;
static CONDITION_VARIABLE queue_filled;
static CONDITION_VARIABLE entry_sent;
static std::atomic<int> logging_thread_state{thread_not_started};

static void ensure_lock(void)
{
    for (;;) {
        int expected = lock_not_created;
        if (line_lock_state.compare_exchange_strong(expected,
                                                    lock_being_created)) {
            InitializeCriticalSection(&line_lock);
            InitializeConditionVariable(&queue_filled);
            InitializeConditionVariable(&entry_sent);
            line_lock_state.store(lock_ready);
            return;
        }
        if (expected == lock_ready)
            return;
    }
}

static void ring_write(size_t at, const void *data, size_t length)
{
    at %= queue_size;
    size_t first = length < queue_size - at ? length : queue_size - at;
    memcpy(queue + at, data, first);
    memcpy(queue, (const char *)data + first, length - first);
}

static void ring_read(size_t at, void *data, size_t length)
{
    at %= queue_size;
    size_t first = length < queue_size - at ? length : queue_size - at;
    memcpy(data, queue + at, first);
    memcpy((char *)data + first, queue, length - first);
}

static bool queue_has_room(int entries, size_t bytes)
{
    return queue_entries + entries <= queue_most_entries && queue_used + bytes <= queue_size;
}

static void push_entry(bool wide, const void *text, size_t length)
{
    entry_header header = {wide, (uint32_t)length, lines_dropped};
    lines_dropped = 0;
    size_t end = queue_start + queue_used;
    ring_write(end, &header, sizeof(header));
    ring_write(end + sizeof(header), text, length);
    queue_used += sizeof(header) + length;
    ++queue_entries;
    ++entries_queued;
    WakeConditionVariable(&queue_filled);
}

// Under the lock. A line that does not fit is counted; the count goes with
// the next line that does, whose note then stands where the lines went
// missing.
static void queue_line(bool wide, const void *text, size_t length)
{
    if (queue_has_room(1, sizeof(entry_header) + length))
        push_entry(wide, text, length);
    else
        ++lines_dropped;
}

// What the logging thread sends next, copied out of the queue so that it
// sends outside the lock: the note of the lines dropped before it, if any,
// and the entry itself, terminated.
static char dropped_note[96];
alignas(wchar_t) static char sending[sizeof(line_buffer) + sizeof(wchar_t)];

static void note_dropped(uint32_t count)
{
    dropped_note[0] = '\0';
    if (count > 0)
        snprintf(dropped_note, sizeof(dropped_note),
                 "[WARN] %u log line(s) dropped: the debug output was not read\n", count);
}

// Under the lock.
static void pop_entry(bool *wide)
{
    entry_header header;
    ring_read(queue_start, &header, sizeof(header));
    ring_read(queue_start + sizeof(header), sending, header.length);
    memset(sending + header.length, 0, sizeof(wchar_t));
    queue_start = (queue_start + sizeof(header) + header.length) % queue_size;
    queue_used -= sizeof(header) + header.length;
    --queue_entries;
    note_dropped(header.dropped_before);
    *wide = header.wide;
}

// Under the lock: waits for the next entry; with the queue empty and lines
// dropped since its last entry, the note of them is all there is to send.
static void take_next(bool *wide)
{
    while (queue_entries == 0 && lines_dropped == 0)
        SleepConditionVariableCS(&queue_filled, &line_lock, INFINITE);
    if (queue_entries > 0) {
        pop_entry(wide);
        return;
    }
    note_dropped(lines_dropped);
    lines_dropped = 0;
    sending[0] = '\0';
    *wide = false;
    ++entries_queued; // counted as queued and sent, for the waiters
}

static unsigned __stdcall logging_thread(void *)
{
    EnterCriticalSection(&line_lock);
    for (;;) {
        bool wide;
        take_next(&wide);
        LeaveCriticalSection(&line_lock);
        // The only calls that may wait on a viewer, with no lock held.
        if (dropped_note[0] != '\0')
            OutputDebugStringA(dropped_note);
        if (wide)
            OutputDebugStringW((const wchar_t *)sending);
        else if (sending[0] != '\0')
            OutputDebugStringA(sending);
        EnterCriticalSection(&line_lock);
        ++entries_sent;
        WakeAllConditionVariable(&entry_sent);
    }
    return 0;
}

// Outside the lock. Only one caller tries at a time; one that fails leaves
// the next caller to try again.
static void ensure_logging_thread(void)
{
    if (logging_thread_state.load() != thread_not_started)
        return;
    int expected = thread_not_started;
    if (!logging_thread_state.compare_exchange_strong(expected, thread_starting))
        return;
    HANDLE thread = (HANDLE)_beginthreadex(NULL, 0, logging_thread, NULL, 0, NULL);
    if (thread == NULL) {
        logging_thread_state.store(thread_not_started);
        return;
    }
    CloseHandle(thread);
    logging_thread_state.store(thread_running);
}

bool debug_output_wait_sent(DWORD timeout_ms)
{
    ensure_lock();
    DWORD start = GetTickCount();
    EnterCriticalSection(&line_lock);
    // Lines dropped so far are told by one more string, queued or not yet.
    uint64_t wanted = entries_queued + (lines_dropped > 0 ? 1 : 0);
    bool sent = entries_sent >= wanted;
    while (!sent) {
        DWORD waited = GetTickCount() - start;
        if (waited >= timeout_ms)
            break;
        SleepConditionVariableCS(&entry_sent, &line_lock, timeout_ms - waited);
        sent = entries_sent >= wanted;
    }
    LeaveCriticalSection(&line_lock);
    return sent;
}

enum { longest_character = 4 }; // bytes, as the runtime converts one

static bool format_into_room(const char *format, va_list args)
{
    size_t room = sizeof(line_buffer) - (size_t)line_fill;
    char *piece = line_buffer + line_fill;
    int length = _vsnprintf_s(piece, room, room - 1, format, args);
    if (length >= 0) {
        line_fill += length;
        return true;
    }
    size_t written = strlen(piece);
    if (written + longest_character < room - 1) {
        // Not the room: an argument the runtime cannot convert (a wide
        // text outside the code page) failed the whole piece. The format
        // goes out in its place, so that the message is still seen.
        size_t kept = strlen(format) < room - 1 ? strlen(format) : room - 1;
        memcpy(piece, format, kept);
        piece[kept] = '\0';
        line_fill += (int)kept;
        return true;
    }
    line_fill += (int)written; // cut to the room left; the count stays true
    return false;
}

static void queue_held_text(void)
{
    queue_line(false, line_buffer, (size_t)line_fill);
    line_fill = 0;
    line_buffer[0] = '\0';
}

// A piece that does not fit behind the text held sends that text on first,
// unfinished, so that a full buffer can never silence the module for good;
// a piece longer than the whole buffer is cut.
static void append_piece(const char *format, va_list args)
{
    int held = line_fill;
    va_list retry;
    va_copy(retry, args);
    if (!format_into_room(format, args) && held > 0) {
        line_fill = held;
        queue_held_text();
        format_into_room(format, retry);
    }
    va_end(retry);
}

static void queue_completed_line(void)
{
    if (memchr(line_buffer, '\n', (size_t)line_fill) != NULL)
        queue_held_text();
}

void dprintf(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    dprintfv(format, args);
    va_end(args);
}

void dprintfv(const char *format, va_list args)
{
    ensure_lock();
    EnterCriticalSection(&line_lock);
    append_piece(format, args);
    queue_completed_line();
    LeaveCriticalSection(&line_lock);
    ensure_logging_thread();
}

static bool is_high_surrogate(uint32_t c) { return c >= 0xD800 && c < 0xDC00; }
static bool is_low_surrogate(uint32_t c) { return c >= 0xDC00 && c < 0xE000; }

// wchar_t holds UTF-16 on Windows, where a pair makes one character, and
// UTF-32 elsewhere.
static void utf8_text(const wchar_t *text, char *out, size_t size)
{
    size_t used = 0;
    for (size_t i = 0; text[i] != 0; ++i) {
        uint32_t c = (uint32_t)text[i];
        if (is_high_surrogate(c) && is_low_surrogate((uint32_t)text[i + 1])) {
            c = 0x10000 + ((c - 0xD800) << 10) + ((uint32_t)text[i + 1] - 0xDC00);
            ++i;
        }
        char bytes[4];
        size_t length = utf8_encode(c, bytes);
        if (used + length >= size)
            break;
        memcpy(out + used, bytes, length);
        used += length;
    }
    out[used] = '\0';
}

const char *wide_text_for_log(const wchar_t *text, char *out, size_t size)
{
    // Only the conversion itself tells: msvcrt counts a text that it then
    // fails to write.
    size_t converted = wcstombs(out, text, size);
    if (converted == (size_t)-1 || converted >= size)
        utf8_text(text, out, size);
    return out;
}

void dwprintf(const wchar_t *format, ...)
{
    va_list args;
    va_start(args, format);
    dwprintfv(format, args);
    va_end(args);
}

void dwprintfv(const wchar_t *format, va_list args)
{
    wchar_t text[wide_text_size];
    _vsnwprintf_s(text, wide_text_size, wide_text_size - 1, format, args);
    ensure_lock();
    EnterCriticalSection(&line_lock);
    queue_line(true, text, wcslen(text) * sizeof(wchar_t));
    LeaveCriticalSection(&line_lock);
    ensure_logging_thread();
}
