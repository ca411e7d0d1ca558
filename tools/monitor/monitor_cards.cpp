/*
 * Shortens card IDs for display along two paths. An ID held as bytes becomes hex text through
 * card_id_text, while an ID already written into a log line is found by its length and its
 * neighbouring characters and starred in place.
 */
#include "tools/monitor/monitor_cards.h"

#include "common/card_id_text.h"

#include <cctype>

std::string monitor_card_id_text(const uint8_t *id, size_t bytes, bool whole)
{
    char text[card_id_text_size];
    card_id_text(id, bytes, whole ? 2 * bytes : (size_t)card_id_shown_digits, text);
    return text;
}

static bool is_word_character(char c)
{
    return isalnum((unsigned char)c) || c == '_';
}

std::string monitor_mask_card_ids(const std::string &line)
{
    std::string masked = line;
    for (size_t start = 0; start < masked.size();) {
        if (!isxdigit((unsigned char)masked[start])) {
            ++start;
            continue;
        }
        size_t end = start;
        while (end < masked.size() && isxdigit((unsigned char)masked[end]))
            ++end;
        size_t length = end - start;
        bool alone = (start == 0 || (!is_word_character(masked[start - 1]) &&
                                     masked[start - 1] != '-')) &&
                     (end == masked.size() || !is_word_character(masked[end]));
        if (alone && (length == 16 || length == 20)) {
            // With four digits shown, a run of 16 gets 12 stars and a run of 20 gets 16. The
            // length stays the same, so `end` still marks where the scan goes on.
            for (size_t i = start; i + card_id_shown_digits < end; ++i)
                masked[i] = '*';
        }
        start = end;
    }
    return masked;
}
