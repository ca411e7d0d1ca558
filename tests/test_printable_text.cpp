// Log text on its way to a terminal: no control character gets through, and
// everything else, of any code page, stays as it was.
#include "tools/shared/printable_text.h"

#include <gtest/gtest.h>

namespace {

struct printable_case {
    const char *name;
    std::string text;
    std::string shown;
};

// Literals are split after some hex escapes because \x takes in every hex digit that follows:
// "\x07b" would be one escape, not a bell and a b. The NUL row gives its length of 8, as a plain C
// string would end at the NUL. In UTF-8, c2 9b is the single character U+009B, so it is shown as
// one \x9b, while c2 a0 is U+00A0, just past the C1 range.
const printable_case printable_cases[] = {
    {"plain text and a Windows path", "AimeIO DLL: DEVICE\\aime.txt: fopen failed: 2",
     "AimeIO DLL: DEVICE\\aime.txt: fopen failed: 2"},
    {"an escape sequence that clears the screen", "\x1b[2J\x1b[Hpage at http://evil.example/",
     "\\x1b[2J\\x1b[Hpage at http://evil.example/"},
    {"a carriage return that overwrites the line", "real\rfake", "real\\x0dfake"},
    {"a line end inside the text", "one\ntwo", "one\\x0atwo"},
    {"bell, backspace, NUL and DEL", std::string("a\x07" "b\x08" "c\0d\x7f", 8),
     "a\\x07b\\x08c\\x00d\\x7f"},
    {"the tab stays", "a\tb", "a\tb"},
    {"a C1 CSI written as UTF-8", "x\xc2\x9b" "2Jy", "x\\x9b2Jy"},
    {"UTF-8 letters beside the C1 range stay", "\xc2\xa0\xc3\xa9\xe3\x82\xab", "\xc2\xa0\xc3\xa9\xe3\x82\xab"},
    {"code page bytes stay (Shift-JIS, a lone 0x9b)", "\x83\x4a\x81\x5b\x9b", "\x83\x4a\x81\x5b\x9b"},
    {"a lead byte 0xc2 at the end stays", "end\xc2", "end\xc2"},
};

TEST(printable_text, replaces_control_characters_and_keeps_the_rest)
{
    for (const printable_case &c : printable_cases)
        EXPECT_EQ(printable_text(c.text), c.shown) << c.name;
}

} // namespace
