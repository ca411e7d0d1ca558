/*
 * The --leds forms and their frames. A moving light steps one cell every
 * 100 ms, so its direction is easy to follow on a phone.
 */
#include "tools/host/led_patterns.h"

#include "tools/host/controller_api.h"

#include <algorithm>
#include <cmath>
#include <cstring>

// The same text ends the message that led_pattern_parse returns for a bad value, so it has to read
// well there too.
const char led_pattern_forms[] =
    "RRGGBB (every LED), RRGGBB,RRGGBB,... (a colour per cell from cell 0, "
    "repeated along the slider), rainbow (red at cell 0 round to violet at "
    "cell 31), chase (one white light moving from cell 0 up, a cell every "
    "100 ms), mirror (the touched cells white, the rest dark)";

static const double chase_step_s = 0.1;

// Fills all 32 cells by repeating the list: with three colours, cell 3 takes the first again and
// cell 31 the second (31 % 3 = 1). On an error `out` is left untouched.
static std::string parse_colours(const std::string &text, uint8_t out[96])
{
    uint8_t list[96];
    int count = 0;
    for (size_t start = 0;; ++count) {
        size_t comma = text.find(',', start);
        // Without a further comma the length is huge, and substr stops at the end of the text.
        std::string colour = text.substr(start, comma - start);
        // Checked before the conversion below, since stoul throws on text that is not a number.
        std::string error = controller_colour_error(colour);
        if (!error.empty())
            return "'" + colour + "': " + error;
        // A 33rd colour would be written past the end of `list`.
        if (count == 32)
            return "at most 32 colours, one per cell";
        for (int byte = 0; byte < 3; ++byte)
            list[count * 3 + byte] =
                (uint8_t)std::stoul(colour.substr(byte * 2, 2), nullptr, 16);
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    // The break skips the loop's own ++count, so the last colour is counted here; count is thus at
    // least 1 for the modulo.
    ++count;
    for (int cell = 0; cell < 32; ++cell)
        memcpy(&out[cell * 3], &list[(cell % count) * 3], 3);
    return "";
}

std::string led_pattern_parse(const std::string &text, led_pattern *out)
{
    static const struct {
        const char *name;
        led_pattern_kind kind;
    } named[] = {{"rainbow", led_pattern_rainbow}, {"chase", led_pattern_chase},
                 {"mirror", led_pattern_mirror}};
    for (const auto &entry : named) {
        if (text == entry.name) {
            out->kind = entry.kind;
            return "";
        }
    }
    out->kind = led_pattern_colours;
    std::string error = parse_colours(text, out->colours);
    return error.empty() ? error : error + "; --leds takes " + led_pattern_forms;
}

bool led_pattern_moves(const led_pattern &pattern)
{
    return pattern.kind == led_pattern_chase || pattern.kind == led_pattern_mirror;
}

// Full saturation and value at `hue` degrees (0 red, 120 green, 240 blue).
static void hue_colour(double hue, uint8_t out[3])
{
    for (int channel = 0; channel < 3; ++channel) {
        // Distance of the hue from the channel's own, on the colour circle.
        double distance = std::fabs(std::fmod(hue - channel * 120.0 + 540.0, 360.0) - 180.0);
        // Full within 60 degrees of the channel's hue, none from 120 on. Hue 60 is 60 from red, 60
        // from green and 180 from blue: yellow.
        double level = std::clamp((180.0 - distance) / 60.0 - 1.0, 0.0, 1.0);
        out[channel] = (uint8_t)std::lround(level * 255);
    }
}

void led_pattern_frame(const led_pattern &pattern, double seconds,
                       const uint8_t slider[32], uint8_t out[96])
{
    if (pattern.kind == led_pattern_colours) {
        memcpy(out, pattern.colours, 96);
        return;
    }
    memset(out, 0, 96);
    // Starts over after 32 steps: at 3.25 s step 32 lights cell 0.
    long lit = (long)std::floor(seconds / chase_step_s) % 32;
    for (int cell = 0; cell < 32; ++cell) {
        uint8_t *led = &out[cell * 3];
        // The hues end at 270, because 360 would be red again.
        if (pattern.kind == led_pattern_rainbow)
            hue_colour(cell * 270.0 / 31, led);
        else if ((pattern.kind == led_pattern_chase && cell == lit) ||
                 (pattern.kind == led_pattern_mirror && slider[cell] != 0))
            memset(led, 0xFF, 3);
    }
}
