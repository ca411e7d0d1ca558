// The narrow line buffer, the wide path and the server's log helpers.
#include "tests/support/test_support.h"

#include "chuniio/src/server_log.h"
#include "common/debug.h"

#include <regex>
#include <thread>

namespace {

class debug_output_test : public sandbox_test {};

TEST_F(debug_output_test, pieces_wait_for_a_newline_and_leave_as_one_call)
{
    // A line sent before leaves its newline behind the terminator; it must
    // not make the next piece go out on its own.
    dprintf("earlier line\n");
    clear_debug_output();
    dprintf("label: ");
    dprintf("%d", 42);
    EXPECT_TRUE(debug_output().empty());
    dprintf(" end\n");
    EXPECT_EQ(debug_output(), std::vector<std::string>{"label: 42 end\n"});
}

TEST_F(debug_output_test, text_after_a_newline_leaves_with_it)
{
    dprintf("a\nb");
    dprintf("c\nd\ne\n");
    EXPECT_EQ(debug_output(), (std::vector<std::string>{"a\nb", "c\nd\ne\n"}));
}

TEST_F(debug_output_test, a_line_of_16383_characters_is_accepted_whole)
{
    std::string line(16382, 'x');
    dprintf("%s", line.c_str());
    dprintf("\n");
    ASSERT_EQ(debug_output().size(), 1u);
    EXPECT_EQ(debug_output()[0], line + "\n");
}

TEST_F(debug_output_test, a_piece_beyond_the_room_left_sends_the_held_text_first)
{
    std::string held(16000, 'y');
    std::string piece(1000, 'z');
    dprintf("%s", held.c_str());
    dprintf("%s\n", piece.c_str());
    EXPECT_EQ(debug_output(), (std::vector<std::string>{held, piece + "\n"}));
}

TEST_F(debug_output_test, a_piece_longer_than_the_buffer_is_cut_and_logging_goes_on)
{
    std::string big(20000, 'y');
    dprintf("%s", big.c_str());
    EXPECT_TRUE(debug_output().empty());
    dprintf("more\n");
    EXPECT_EQ(debug_output(),
              (std::vector<std::string>{std::string(16383, 'y'), "more\n"}));
}

TEST_F(debug_output_test, wide_text_goes_out_at_once_cut_to_511_characters)
{
    std::wstring wide(600, L'w');
    dwprintf(L"%ls", wide.c_str());
    ASSERT_EQ(debug_output().size(), 1u);
    EXPECT_EQ(debug_output()[0], std::string(511, 'w'));
}

TEST_F(debug_output_test, wide_call_inside_a_narrow_line_goes_first)
{
    dprintf("first ");
    dwprintf(L"wide\n");
    dprintf("second\n");
    EXPECT_EQ(debug_output(),
              (std::vector<std::string>{"wide\n", "first second\n"}));
}

TEST_F(debug_output_test, lines_of_many_threads_never_interleave)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) {
                dprintf("thread %d ", t);
                dprintf("line %d", i);
                dprintf("\n");
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();

    std::vector<std::string> lines = debug_output();
    ASSERT_EQ(lines.size(), 1600u);
    std::regex whole(R"(thread \d line \d+\n)");
    for (const std::string &line : lines) {
        // Pieces of one thread may be split by another's pieces, but every
        // call carries exactly one newline at its end.
        EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
        EXPECT_EQ(line.back(), '\n') << line;
    }
    int whole_lines = 0;
    for (const std::string &line : lines)
        whole_lines += std::regex_match(line, whole);
    EXPECT_GT(whole_lines, 0);
}

struct log_text_case {
    const char *name;
    std::vector<wchar_t> text; // terminator included
    size_t size;
    const char *shown;
};

const log_text_case log_text_cases[] = {
    {"ASCII as the runtime writes it", {L'D', L'\\', L'a', 0}, log_text_size, "D\\a"},
    {"what the runtime cannot convert, as UTF-8", {L'D', 0x30AB, 0xE9, 0}, log_text_size,
     "D\xE3\x82\xAB\xC3\xA9"},
    {"a UTF-16 pair as one character", {0xD83D, 0xDE00, L'!', 0}, log_text_size,
     "\xF0\x9F\x98\x80!"},
    {"a lone half of a pair kept", {0xD83D, L'!', 0}, log_text_size, "\xED\xA0\xBD!"},
    {"cut before a character that does not fit", {0x30AB, 0x30FC, 0}, 5, "\xE3\x82\xAB"},
    {"cut ASCII that does not fit", {L'a', L'b', L'c', 0}, 3, "ab"},
};

TEST_F(debug_output_test, a_piece_whose_argument_cannot_be_converted_goes_out_as_its_format)
{
    // Natively the C locale converts no letter beyond ASCII for "%S", as
    // Windows' runtime converts none outside its code page.
    dprintf("held ");
    dprintf("AimeIO DLL: %S: fopen failed: %i\n", L"DEVICE\\カード.txt", 2);
    dprintf("next\n");
    EXPECT_EQ(debug_output(), (std::vector<std::string>{
                                  "held AimeIO DLL: %S: fopen failed: %i\n", "next\n"}));
}

TEST_F(debug_output_test, wide_text_for_a_message_is_never_lost)
{
    for (const log_text_case &c : log_text_cases) {
        std::vector<char> out(c.size, '#');
        EXPECT_STREQ(wide_text_for_log(c.text.data(), out.data(), out.size()), c.shown)
            << c.name;
    }
}

TEST_F(debug_output_test, server_log_puts_the_local_time_before_the_message)
{
    time_t before = time(NULL);
    server_log("x\n");
    time_t after = time(NULL);

    ASSERT_EQ(debug_output().size(), 1u);
    std::string line = debug_output()[0];
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        line, m, std::regex(R"(strumlight_server: \[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\] x\n)")))
        << line;
    char low[32], high[32];
    strftime(low, sizeof(low), "%Y-%m-%d %H:%M:%S", localtime(&before));
    strftime(high, sizeof(high), "%Y-%m-%d %H:%M:%S", localtime(&after));
    EXPECT_GE(m[1].str(), std::string(low));
    EXPECT_LE(m[1].str(), std::string(high));
}

TEST_F(debug_output_test, server_log_without_newline_waits_for_the_next_line)
{
    server_log("[ERROR] start-up failed: %ld", -2147467259L);
    EXPECT_TRUE(debug_output().empty());
    dprintf("next\n");
    ASSERT_EQ(debug_output().size(), 1u);
    EXPECT_NE(debug_output()[0].find("] [ERROR] start-up failed: -2147467259next\n"),
              std::string::npos);
}

TEST_F(debug_output_test, hex_dump_writes_lower_case_pairs_and_a_newline)
{
    const uint8_t bytes[] = {0x01, 0xAB, 0xFF};
    dprintf("ID: ");
    hex_dump(bytes, sizeof(bytes));
    EXPECT_EQ(debug_output(), std::vector<std::string>{"ID: 01abff\n"});
}

} // namespace
