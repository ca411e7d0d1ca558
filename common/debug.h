/*
 * Debug output of both modules: everything goes to the debugger output.
 * The narrow functions gather pieces in one line buffer and send a whole line
 * at once; the wide ones send each call at once. Either way the text is only
 * queued: the module's logging thread sends it, in the order of the calls,
 * so that a debug viewer that stopped reading never holds up a caller. When
 * the queue is full, lines are dropped, and a line says how many:
 * "[WARN] <n> log line(s) dropped: the debug output was not read". C linkage,
 * because the card reader module exports them by these names.
 */
#pragma once

#include "compat/win32.h"

#include <stdarg.h>

extern "C" {
void dprintf(const char *format, ...);
void dprintfv(const char *format, va_list args);
void dwprintf(const wchar_t *format, ...);
void dwprintfv(const wchar_t *format, va_list args);
}

/*
 * Waits until everything queued before the call has been handed to the
 * debugger output, at most `timeout_ms`; false when it has not. For tests
 * and tools that read the output right after a call.
 */
bool debug_output_wait_sent(DWORD timeout_ms);

/*
 * A wide text (a file path) as narrow text for a message, in `out` of `size`
 * bytes: as the runtime's "%S" writes it when the runtime can convert every
 * character, else as UTF-8. A "%S" argument that cannot be converted makes
 * the runtime fail the whole message, and it never reaches the debugger;
 * this text always does. Cut to fit, never in the middle of a character.
 */
enum { log_text_size = 4 * 260 }; // a path of the longest a setting holds
const char *wide_text_for_log(const wchar_t *text, char *out, size_t size);
