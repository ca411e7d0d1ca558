/*
 * Debug output of both modules: everything goes to the debugger output.
 * The narrow functions gather pieces in one line buffer and send a whole line
 * at once; the wide ones send each call at once. C linkage, because the card
 * reader module exports them by these names.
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
 * A wide text (a file path) as narrow text for a message, in `out` of `size`
 * bytes: as the runtime's "%S" writes it when the runtime can convert every
 * character, else as UTF-8. A "%S" argument that cannot be converted makes
 * the runtime fail the whole message, and it never reaches the debugger;
 * this text always does. Cut to fit, never in the middle of a character.
 */
enum { log_text_size = 4 * 260 }; // a path of the longest a setting holds
const char *wide_text_for_log(const wchar_t *text, char *out, size_t size);
