/*
 * A card ID as logs and viewers show it: its hex digits, all but the last
 * four hidden. The ID is the player's account key on the game's network, and
 * any debug viewer, or a stream of the screen, would carry it whole. Header
 * only, so that the modules and the tools (built apart on Windows) share it
 * without linking more.
 */
#pragma once

#include "common/check.h"

#include <stddef.h>
#include <stdint.h>

enum {
    card_id_max_bytes = 10,                        // an AiMe ID; a FeliCa IDm is 8
    card_id_text_size = 2 * card_id_max_bytes + 1, // digits and terminator
    card_id_shown_digits = 4,                      // what the logs show
};

// The ID's 2 * nbytes lower-case hex digits, '*' in place of all but the
// last `shown` ("****************6789" for a 10-byte ID and 4), and a
// terminator.
inline void card_id_text(const uint8_t *id, size_t nbytes, size_t shown,
                         char text[card_id_text_size])
{
    CHECK(nbytes <= card_id_max_bytes);
    static const char digits[] = "0123456789abcdef";
    size_t count = 2 * nbytes;
    for (size_t i = 0; i < count; ++i) {
        uint8_t byte = id[i / 2];
        int digit = i % 2 == 0 ? byte >> 4 : byte & 0x0F;
        text[i] = i + shown < count ? '*' : digits[digit];
    }
    text[count] = '\0';
}
