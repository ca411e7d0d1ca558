/*
 * A terminal acts on C0 controls in any code page; in UTF-8 it also acts on
 * the C1 controls (U+0080 to U+009F, CSI among them). Bytes 0x80 to 0x9F on
 * their own are left alone: in the code pages of Windows they are letters
 * or lead bytes (Shift-JIS), and a UTF-8 terminal shows them as invalid.
 */
#include "tools/shared/printable_text.h"

#include <cstdio>

static bool is_c0_control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

static bool is_utf8_c1_control(std::string_view text, size_t at)
{
    return (unsigned char)text[at] == 0xc2 && at + 1 < text.size() &&
           (unsigned char)text[at + 1] >= 0x80 && (unsigned char)text[at + 1] <= 0x9f;
}

static void append_code(std::string *out, unsigned char code)
{
    char escaped[5];
    snprintf(escaped, sizeof(escaped), "\\x%02x", code);
    *out += escaped;
}

std::string printable_text(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size(); ++at) {
        unsigned char c = (unsigned char)text[at];
        if (is_c0_control(c)) {
            append_code(&out, c);
        } else if (is_utf8_c1_control(text, at)) {
            append_code(&out, (unsigned char)text[++at]);
        } else {
            out += (char)c;
        }
    }
    return out;
}
