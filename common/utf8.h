/*
 * The UTF-8 bytes of one character: what the modules' messages fall back
 * to for a wide text, and what the POSIX stand-in writes wide debugger
 * output as. Header only, so that the stand-in, beneath the modules, uses it
 * without linking module code.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

// Writes the 1 to 4 bytes of code point `c` to `out`; returns how many.
inline size_t utf8_encode(uint32_t c, char *out)
{
    if (c < 0x80) {
        out[0] = (char)c;
        return 1;
    }
    if (c < 0x800) {
        out[0] = (char)(0xC0 | (c >> 6));
        out[1] = (char)(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = (char)(0xE0 | (c >> 12));
        out[1] = (char)(0x80 | ((c >> 6) & 0x3F));
        out[2] = (char)(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = (char)(0xF0 | (c >> 18));
    out[1] = (char)(0x80 | ((c >> 12) & 0x3F));
    out[2] = (char)(0x80 | ((c >> 6) & 0x3F));
    out[3] = (char)(0x80 | (c & 0x3F));
    return 4;
}
