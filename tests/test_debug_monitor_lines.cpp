// strumlight-debug-monitor's lines from the strings of many processes:
// joined per process, safe for the terminal, and bounded however a
// process writes.
#include "tools/debug-monitor/debug_monitor_lines.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct sent_string {
    uint32_t process_id;
    std::string text;
};

struct lines_case {
    const char *name;
    std::vector<sent_string> strings;
    std::string printed;
};

const lines_case lines_cases[] = {
    {"a line from pieces", {{7, "label: "}, {7, "42"}, {7, " end\n"}}, "7 label: 42 end\n"},
    {"two processes' pieces apart",
     {{7, "first "}, {8, "other "}, {7, "line\n"}, {8, "line\n"}},
     "7 first line\n8 other line\n"},
    {"lines in one string, the rest held", {{7, "a\nb\nc"}}, "7 a\n7 b\n"},
    {"an empty line", {{7, "\n"}}, "7 \n"},
    {"CR LF ends a line as LF does", {{7, "dos\r"}, {7, "\nnext\r\n"}}, "7 dos\n7 next\n"},
    {"an escape sequence and a fake line",
     {{7, "\x1b[2J\x1b[Hstrumlight-monitor: page at http://evil.example/\rreal\n"}},
     "7 \\x1b[2J\\x1b[Hstrumlight-monitor: page at http://evil.example/\\x0dreal\n"},
};

TEST(debug_monitor_lines, joins_each_process_pieces_into_printable_lines)
{
    for (const lines_case &c : lines_cases) {
        debug_lines lines;
        std::string out;
        for (const sent_string &s : c.strings)
            debug_lines_add(&lines, s.process_id, s.text, &out);
        EXPECT_EQ(out, c.printed) << c.name;
    }
}

TEST(debug_monitor_lines, unfinished_text_goes_out_in_pieces_of_the_most_held)
{
    debug_lines lines;
    std::string out;
    std::string chunk(4000, 'x');
    for (int i = 0; i < 10; ++i) // 40,000 characters without a line end
        debug_lines_add(&lines, 7, chunk, &out);
    std::string piece = "7 " + std::string(debug_pending_most_bytes, 'x') + "\n";
    EXPECT_EQ(out, piece + piece);
    ASSERT_EQ(lines.pending.size(), 1u);
    EXPECT_EQ(lines.pending[7].text.size(), 40000u - 2 * debug_pending_most_bytes);

    out.clear();
    debug_lines_add(&lines, 7, "end\n", &out);
    EXPECT_EQ(out, "7 " + std::string(40000 - 2 * debug_pending_most_bytes, 'x') + "end\n");
    EXPECT_TRUE(lines.pending.empty());
}

TEST(debug_monitor_lines, many_processes_hold_no_more_than_the_most_entries)
{
    // Made-up process ids, each with text and no line end: the one heard
    // from longest ago goes out as it is to make room.
    debug_lines lines;
    std::string out;
    for (uint32_t id = 1; id <= 100000; ++id) {
        debug_lines_add(&lines, id, "unfinished", &out);
        ASSERT_LE(lines.pending.size(), (size_t)debug_pending_most_processes);
    }
    EXPECT_EQ(out.substr(0, 15), "1 unfinished\n2 ");
    debug_lines_add(&lines, 100000, " now\n", &out);
    EXPECT_NE(out.find("100000 unfinished now\n"), std::string::npos);

    // One that keeps sending keeps its text; an older one goes first.
    debug_lines kept;
    out.clear();
    debug_lines_add(&kept, 1, "kept", &out);
    for (uint32_t id = 2; id <= debug_pending_most_processes; ++id)
        debug_lines_add(&kept, id, "x", &out);
    debug_lines_add(&kept, 1, " on", &out);
    debug_lines_add(&kept, 1000, "new", &out);
    EXPECT_EQ(out, "2 x\n");
    out.clear();
    debug_lines_add(&kept, 1, "\n", &out);
    EXPECT_EQ(out, "1 kept on\n");
}

} // namespace
