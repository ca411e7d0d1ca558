/*
 * How Windows' GetPrivateProfileIntW reads a number from an ini value: an
 * optional sign, then 0x (hexadecimal), 0o (octal), 0b (binary) or decimal
 * digits, stopping at the first character that is no digit of the base;
 * the value is taken modulo 2^32. Header only, so that the stand-in's ini
 * reader, beneath the modules, and the settings reader above it share the
 * one rule.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

struct profile_number {
    uint32_t value;  // as GetPrivateProfileIntW returns it
    size_t end;      // the index of the first character not read
    bool has_digits; // false: Windows reads 0 from no digit at all
    bool overflow;   // the digits went past 32 bits and wrapped
};

inline int profile_digit_value(wchar_t c)
{
    if (c >= L'0' && c <= L'9')
        return c - L'0';
    if (c >= L'a' && c <= L'z')
        return c - L'a' + 10;
    if (c >= L'A' && c <= L'Z')
        return c - L'A' + 10;
    return 99;
}

inline profile_number profile_number_parse(const wchar_t *text, size_t length)
{
    profile_number number = {0, 0, false, false};
    size_t i = 0;
    bool negative = false;
    if (i < length && (text[i] == L'+' || text[i] == L'-'))
        negative = text[i++] == L'-';
    unsigned base = 10;
    if (i + 1 < length && text[i] == L'0') {
        wchar_t prefix = text[i + 1];
        base = prefix == L'x' ? 16 : prefix == L'o' ? 8 : prefix == L'b' ? 2 : 10;
        if (base != 10)
            i += 2;
    }
    uint64_t value = 0;
    for (; i < length && profile_digit_value(text[i]) < (int)base; ++i) {
        value = value * base + (uint64_t)profile_digit_value(text[i]);
        if (value > UINT32_MAX) {
            number.overflow = true;
            value &= UINT32_MAX;
        }
        number.has_digits = true;
    }
    number.value = negative ? 0u - (uint32_t)value : (uint32_t)value;
    number.end = i;
    return number;
}
