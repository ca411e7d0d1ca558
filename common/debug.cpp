/*
 * The line buffer behind dprintf: pieces are appended under a lock and the
 * whole buffer goes to OutputDebugStringA as soon as it holds a newline, so
 * a line built from several calls reaches the debugger as one string. The
 * lock is created on first use, exactly once, without a static constructor.
 */
#include "common/debug.h"

#include "common/utf8.h"

#include <atomic>

enum { lock_not_created, lock_being_created, lock_ready };

static char line_buffer[16384];
static int line_fill;
static CRITICAL_SECTION line_lock;
static std::atomic<int> line_lock_state{lock_not_created};

static void ensure_lock(void)
{
    for (;;) {
        int expected = lock_not_created;
        if (line_lock_state.compare_exchange_strong(expected,
                                                    lock_being_created)) {
            InitializeCriticalSection(&line_lock);
            line_lock_state.store(lock_ready);
            return;
        }
        if (expected == lock_ready)
            return;
    }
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

// A piece that does not fit behind the text held sends that text on first,
// unfinished, so that a full buffer can never silence the module for good;
// a piece longer than the whole buffer is cut.
static void append_piece(const char *format, va_list args)
{
    int held = line_fill;
    va_list retry;
    va_copy(retry, args);
    if (!format_into_room(format, args) && held > 0) {
        line_buffer[held] = '\0';
        OutputDebugStringA(line_buffer);
        line_fill = 0;
        format_into_room(format, retry);
    }
    va_end(retry);
}

static void flush_completed_line(void)
{
    if (memchr(line_buffer, '\n', (size_t)line_fill) == NULL)
        return;
    OutputDebugStringA(line_buffer);
    line_fill = 0;
    line_buffer[0] = '\0';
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
    flush_completed_line();
    LeaveCriticalSection(&line_lock);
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
    wchar_t text[512];
    _vsnwprintf_s(text, 512, 511, format, args);
    OutputDebugStringW(text);
}
