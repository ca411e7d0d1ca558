/*
 * Cell i sits in key 15 - i / 2 from the left, even cells on the top row,
 * as on the page.
 */
#include "tools/monitor/monitor_terminal.h"

#include "tools/monitor/monitor_cards.h"

// Builds the block's one-line text from left to right: slider, beams, lit buttons and requests,
// then the card if one is present. It keeps no state and adds no newline, so a caller can compare
// two lines to see a change. Pressure 0 is blank, 1 to 63 '.', 64 to 159 'o', and 160 up '#'.
static char pressure_mark(uint8_t pressure)
{
    return pressure == 0 ? ' ' : pressure < 64 ? '.' : pressure < 160 ? 'o' : '#';
}

static std::string slider_rows(const shared_buffer &block)
{
    std::string rows = "|";
    for (int row = 0; row < 2; ++row) {
        // Key 15 comes first: cell 30 opens the top row and cell 31 the bottom one.
        for (int key = 15; key >= 0; --key)
            rows += pressure_mark(block.slider_pressure[key * 2 + row]);
        rows += "|";
    }
    return rows;
}

static std::string card_text(const shared_buffer &block, bool whole_card_id)
{
    if (!block.remote_card_present)
        return "";
    // Type 1 has an 8-byte ID; type 0 and unknown types show 10 bytes.
    size_t bytes = block.remote_card_type == 1 ? 8 : 10;
    std::string text = block.remote_card_type == 0   ? " card AiMe "
                       : block.remote_card_type == 1 ? " card FeliCa "
                                                     : " card (unknown type) ";
    return text + monitor_card_id_text(block.remote_card_id, bytes, whole_card_id);
}

std::string monitor_state_line(const shared_buffer &block, bool whole_card_id)
{
    std::string line = "slider " + slider_rows(block) + " air ";
    for (uint8_t beam : block.air_beams)
        line += beam ? '1' : '0';
    const struct {
        uint8_t value;
        const char *name;
    } lamps[] = {{block.test_button, " test"},
                 {block.service_button, " service"},
                 {block.coin_request, " coin"},
                 {block.card_scan_request, " scan"}};
    for (const auto &lamp : lamps) {
        if (lamp.value)
            line += lamp.name;
    }
    return line + card_text(block, whole_card_id);
}
