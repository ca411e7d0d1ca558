// The narrow line buffer, the wide path and the server's log helpers.
#include "tests/support/android_fixture.h"

#include "chuniio/src/exports.h"
#include "chuniio/src/server_log.h"
#include "common/debug.h"

#include <atomic>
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

    // The logging thread may fall behind the eight: what the queue could
    // not hold is counted in the notes, and nothing else goes missing.
    std::vector<std::string> lines = debug_output();
    std::regex whole(R"(thread \d line \d+\n)");
    int whole_lines = 0, sent = 0;
    unsigned dropped = 0;
    for (const std::string &line : lines) {
        // Pieces of one thread may be split by another's pieces, but every
        // call carries exactly one newline at its end.
        EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
        EXPECT_EQ(line.back(), '\n') << line;
        unsigned count = 0;
        if (sscanf(line.c_str(), "[WARN] %u log line(s) dropped", &count) == 1) {
            dropped += count;
        } else {
            ++sent;
            whole_lines += std::regex_match(line, whole);
        }
    }
    EXPECT_EQ(sent + dropped, 1600u);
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

// A debug viewer that holds the buffer but no longer reads: the stand-in's
// OutputDebugStringA then waits, as Windows' does, until it reads again.
class stuck_reader_test : public android_server_test {
protected:
    void TearDown() override
    {
        compat_set_debug_reader_stuck(false);
        android_server_test::TearDown();
    }

    // Sticks the reader with `first` taken by the logging thread, which
    // then waits on the reader.
    void stick_reader_on(const char *first)
    {
        compat_set_debug_reader_stuck(true);
        dprintf("%s", first);
        ASSERT_TRUE(wait_for_condition([] { return compat_debug_strings_waiting() == 1; }, 5000));
    }

    // Runs `calls` on a thread of its own; true when they are done within
    // the wait with the reader still stuck. A call that waited on the
    // reader would be held 10 s.
    static bool done_while_stuck(const std::function<void()> &calls)
    {
        std::atomic<bool> done{false};
        std::thread caller([&] {
            calls();
            done = true;
        });
        bool in_time = wait_for_condition([&] { return done.load(); }, 5000);
        bool still_stuck = compat_debug_strings_waiting() == 1;
        if (!in_time)
            compat_set_debug_reader_stuck(false);
        caller.join();
        return in_time && still_stuck;
    }
};

const char dropped_format[] = "[WARN] %u log line(s) dropped: the debug output was not read\n";

std::string dropped_note(unsigned count)
{
    char note[96];
    snprintf(note, sizeof(note), dropped_format, count);
    return note;
}

TEST_F(stuck_reader_test, callers_go_on_the_queue_drops_and_counts_and_keeps_the_order)
{
    ASSERT_NO_FATAL_FAILURE(stick_reader_on("first\n"));
    EXPECT_TRUE(done_while_stuck([] {
        for (int i = 0; i < 2000; ++i) {
            if (i % 2 == 0)
                dprintf("line %d\n", i);
            else
                dwprintf(L"line %d\n", i);
        }
    }));
    // The reader takes two strings and sticks again: the queue has room for
    // one more line, which carries the count of those that found none.
    compat_let_debug_reader_read(2);
    ASSERT_TRUE(wait_for_condition([] {
        return debug_output_now().size() == 2 && compat_debug_strings_waiting() == 1;
    }, 5000));
    dprintf("after\n");
    compat_set_debug_reader_stuck(false);

    // What got in went out in the order of the calls; the note stands
    // where the lines went missing.
    std::vector<std::string> lines = debug_output();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines.front(), "first\n");
    size_t kept = lines.size() - 3;
    for (size_t i = 0; i < kept; ++i)
        ASSERT_EQ(lines[1 + i], "line " + std::to_string(i) + "\n");
    EXPECT_LT(kept, 2000u);
    EXPECT_EQ(lines[lines.size() - 2], dropped_note((unsigned)(2000 - kept)));
    EXPECT_EQ(lines.back(), "after\n");

    clear_debug_output();
    dprintf("counted once\n");
    EXPECT_EQ(debug_output(), std::vector<std::string>{"counted once\n"});
}

TEST_F(stuck_reader_test, drops_with_no_later_line_are_told_once_the_reader_reads_again)
{
    ASSERT_NO_FATAL_FAILURE(stick_reader_on("first\n"));
    // Text beyond the queue's bytes, in whole lines of 16 KiB.
    std::string long_line(16000, 'x');
    EXPECT_TRUE(done_while_stuck([&] {
        for (int i = 0; i < 8; ++i)
            dprintf("%s\n", long_line.c_str());
    }));
    compat_set_debug_reader_stuck(false);
    std::vector<std::string> lines = debug_output();
    ASSERT_GE(lines.size(), 3u);
    size_t kept = lines.size() - 2;
    EXPECT_TRUE(lines.back() == dropped_note((unsigned)(8 - kept))) << lines.back().substr(0, 80);
    EXPECT_TRUE(lines[kept] == long_line + "\n") << lines[kept].substr(0, 80);
}

// What tests and tools wait on before they read the output: not done while
// the reader holds the lines back, done once it has read them.
TEST_F(stuck_reader_test, the_wait_for_queued_lines_ends_when_they_are_read)
{
    ASSERT_NO_FATAL_FAILURE(stick_reader_on("first\n"));
    dprintf("queued\n");
    EXPECT_FALSE(debug_output_wait_sent(100));
    compat_set_debug_reader_stuck(false);
    EXPECT_TRUE(debug_output_wait_sent(5000));
    EXPECT_EQ(debug_output_now(), (std::vector<std::string>{"first\n", "queued\n"}));
}

TEST_F(stuck_reader_test, a_logging_thread_that_cannot_start_loses_nothing)
{
    // A threadsafe death test runs the case again in a new process, where
    // this is the module's first line, the one that starts its thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto first_lines = [] {
        compat_fail_calls("_beginthreadex", 0, 1, EAGAIN);
        dprintf("queued while no thread runs\n");
        if (compat_failed_calls("_beginthreadex") != 1)
            return 1;
        compat_clear_failures();
        dwprintf(L"the next caller starts it\n");
        std::vector<std::string> both = {"queued while no thread runs\n",
                                         "the next caller starts it\n"};
        return debug_output() == both ? 0 : 2;
    };
    EXPECT_EXIT(exit(first_lines()), ::testing::ExitedWithCode(0), "");
}

// The controller with its servers and a phone, the viewer stuck from the
// start: start-up and the phone go on as if the output were read, and the
// lines come once it is.
TEST_F(stuck_reader_test, a_stuck_viewer_costs_the_game_and_the_phone_nothing)
{
    ASSERT_NO_FATAL_FAILURE(stick_reader_on("before the game\n"));
    port = free_loopback_port(SOCK_STREAM);
    write_ini("[strumlight]\nport=" + std::to_string(port) + "\n");
    std::atomic<bool> returned{false};
    HRESULT started = E_FAIL;
    std::thread game([&] {
        started = chuni_io_jvs_init();
        returned = true;
    });
    EXPECT_TRUE(wait_for_condition([&] { return returned.load(); }, 5000));
    game.join();
    EXPECT_EQ(started, S_OK);

    phone_link phone;
    std::string error;
    ASSERT_TRUE(wait_for_condition([&] {
        return phone_open(&phone, "127.0.0.1", port, true, &error);
    }, 5000)) << error;
    ASSERT_TRUE(phone_send(&phone, phone_con_for(phone)));
    for (uint8_t round = 0; round < 25; ++round) {
        const uint8_t ping[8] = {round, 1, 2, 3, 4, 5, 6, 7};
        ASSERT_TRUE(phone_send(&phone, phone_pin(ping)));
        phone_packet reply;
        ASSERT_TRUE(receive_matching(&phone, &reply, phone_is_pin_reply)) << "ping " << (int)round;
        EXPECT_EQ(reply[4], round);
    }
    phone_packet leds;
    EXPECT_TRUE(receive_led(&phone, &leds));
    EXPECT_EQ(compat_debug_strings_waiting(), 1u) << "the reader was not stuck throughout";

    compat_set_debug_reader_stuck(false);
    EXPECT_TRUE(wait_for_debug_text(waiting_line(), 5000)) << debug_text();
    EXPECT_TRUE(wait_for_debug_text("connected.\n", 5000)) << debug_text();
    phone_close(&phone, false);
}

} // namespace
