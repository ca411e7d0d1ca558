/*
 * The characters of a card ID file, as Windows editors save it: UTF-8 with
 * or without its byte order mark, and UTF-16 (Notepad's "Unicode") little or
 * big endian with its mark. A file without a mark is read as UTF-8 where it
 * is that, and byte by byte elsewhere. Each character is known by its line
 * and column, counted from 1 as an editor counts them, for the messages.
 * Nothing here knows what a card ID is.
 */
#pragma once

#include "compat/win32.h"

#include <stddef.h>
#include <stdint.h>

enum card_text_encoding { card_text_bytes, card_text_utf16_le, card_text_utf16_be };

struct card_text {
    FILE *file;
    card_text_encoding encoding;
    uint8_t raw[4];    // bytes read ahead of the decoding
    size_t raw_count;
    long next;         // the character card_text_peek returned, or -1: none yet
    unsigned line, column; // of that character
};

// Starts at the beginning of `file` (opened in binary mode), past its mark.
void card_text_start(card_text *text, FILE *file);
// The next character (a code point), -1 at the end; it stays next until taken.
long card_text_peek(card_text *text);
void card_text_take(card_text *text);

// A character as a message shows it: 'G' for printable ASCII, else U+00E9.
enum { card_text_shown_size = 16 };
void card_text_show(long c, char out[card_text_shown_size]);
