/*
 * Decoding is forgiving: a byte that starts no well-formed UTF-8 sequence
 * stands for itself (as in Latin-1, which an "ANSI" file of a western code
 * page mostly is), a lone UTF-16 surrogate for itself, and an odd last byte
 * of a UTF-16 file ends it. A card ID reads only ASCII; the rest only has to
 * be named right in a message.
 */
#include "aimeio/src/card_text.h"

// The byte `i` places ahead, read in as needed; -1 past the end.
static int raw_peek(card_text *text, size_t i)
{
    while (text->raw_count <= i) {
        int c = fgetc(text->file);
        if (c == EOF)
            return -1;
        text->raw[text->raw_count++] = (uint8_t)c;
    }
    return text->raw[i];
}

static void raw_take(card_text *text, size_t n)
{
    memmove(text->raw, text->raw + n, text->raw_count - n);
    text->raw_count -= n;
}

static bool raw_starts_with(card_text *text, const uint8_t *mark, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        if (raw_peek(text, i) != mark[i])
            return false;
    }
    return true;
}

void card_text_start(card_text *text, FILE *file)
{
    static const uint8_t utf8_mark[] = {0xEF, 0xBB, 0xBF};
    static const uint8_t utf16_le_mark[] = {0xFF, 0xFE};
    static const uint8_t utf16_be_mark[] = {0xFE, 0xFF};

    text->file = file;
    text->raw_count = 0;
    text->next = -1;
    text->line = 1;
    text->column = 1;
    text->encoding = card_text_bytes;
    if (raw_starts_with(text, utf8_mark, 3)) {
        raw_take(text, 3);
    } else if (raw_starts_with(text, utf16_le_mark, 2)) {
        text->encoding = card_text_utf16_le;
        raw_take(text, 2);
    } else if (raw_starts_with(text, utf16_be_mark, 2)) {
        text->encoding = card_text_utf16_be;
        raw_take(text, 2);
    }
}

// The UTF-16 unit `i` units ahead, -1 past the end.
static long utf16_unit(card_text *text, size_t i)
{
    int first = raw_peek(text, 2 * i);
    int second = raw_peek(text, 2 * i + 1);
    if (first < 0 || second < 0)
        return -1;
    return text->encoding == card_text_utf16_le ? first | second << 8
                                                : first << 8 | second;
}

static long decode_utf16(card_text *text)
{
    long unit = utf16_unit(text, 0);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
        long low = utf16_unit(text, 1);
        if (low >= 0xDC00 && low <= 0xDFFF) {
            raw_take(text, 4);
            return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
    }
    if (unit >= 0)
        raw_take(text, 2);
    return unit;
}

static long decode_utf8(card_text *text)
{
    int lead = raw_peek(text, 0);
    size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                    : lead >= 0xE0 && lead <= 0xEF ? 3
                    : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                   : 1;
    long c = length == 1 ? lead : lead & (0x7F >> length);
    bool well_formed = true;
    for (size_t i = 1; i < length; ++i) {
        int follow = raw_peek(text, i);
        well_formed = well_formed && follow >= 0x80 && follow <= 0xBF;
        c = c << 6 | (follow & 0x3F);
    }
    // A longer form than needed (0xE0 0x80 0xB1 for '1', say) would let a
    // character pass for a digit.
    static const long least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (length > 1 && (!well_formed || c < least[length] || c > 0x10FFFF ||
                       (c >= 0xD800 && c <= 0xDFFF))) {
        length = 1;
        c = lead;
    }
    if (lead >= 0)
        raw_take(text, length);
    return c;
}

long card_text_peek(card_text *text)
{
    if (text->next < 0)
        text->next = text->encoding == card_text_bytes ? decode_utf8(text)
                                                       : decode_utf16(text);
    return text->next;
}

void card_text_take(card_text *text)
{
    long c = card_text_peek(text);
    if (c < 0)
        return;
    if (c == '\n') {
        ++text->line;
        text->column = 1;
    } else {
        ++text->column;
    }
    text->next = -1;
}

void card_text_show(long c, char out[card_text_shown_size])
{
    if (c > 0x20 && c < 0x7F)
        snprintf(out, card_text_shown_size, "'%c'", (char)c);
    else
        snprintf(out, card_text_shown_size, "U+%04lX", (unsigned long)c);
}
