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
