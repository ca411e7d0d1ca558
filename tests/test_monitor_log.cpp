// strumlight-monitor's text: its reading of the servers' log lines (the
// phones that came and left with their warnings, the mode and port, the
// words beside the errors players meet), what it does with text any process
// can write (lines too long, never ended, from many processes), and its
// terminal line of the block.
#include "tools/monitor/monitor_guide.h"
#include "tools/monitor/monitor_lines.h"
#include "tools/monitor/monitor_log.h"
#include "tools/monitor/monitor_terminal.h"

#include <gtest/gtest.h>

#include <map>

namespace {

// The form the controller writes: its name, a time stamp in brackets, the message, a line end. The
// stamp is fixed so that a test can tell it from the time passed to monitor_log_add().
std::string server_line(const std::string &message)
{
    return "strumlight_server: [2026-01-02 03:04:05] " + message + "\n";
}

// All the messages come from one process, 7, and so count as those of a single controller.
monitor_log log_of(const std::vector<std::string> &messages)
{
    monitor_log log;
    for (const std::string &message : messages)
        monitor_log_add(&log, 7, server_line(message), "now");
    return log;
}

// One line per phone: "transport address announced present|left(why) warnings".
std::vector<std::string> phones_of(const monitor_log &log)
{
    std::vector<std::string> phones;
    for (const monitor_phone &phone : log.phones) {
        phones.push_back(phone.transport + " " + phone.address + " " + phone.announced + " " +
                         (phone.left.empty() ? "present" : "left(" + phone.left_why + ")") +
                         " " + std::to_string(phone.warnings));
    }
    return phones;
}

TEST(monitor_log, phones_come_and_leave_as_the_servers_log_them)
{
    // In TCP mode a second "connected" line with the same IP is the phone announcing itself, so it
    // fills `announced`; a different IP is a new phone. TCP's disconnect lines name no address and
    // go to the phone that came last, while UDP's name theirs. For iOS the udid comes from the
    // "added" line before the connection.
    static const struct {
        const char *name;
        std::vector<std::string> messages;
        std::vector<std::string> phones;
    } cases[] = {
        {"TCP accept then CON",
         {"[Android: INFO] Mode: TCP", "[Android: INFO] Device 10.0.0.5:40000 connected.",
          "[Android: INFO] Device 10.0.0.5:52469 connected."},
         {"TCP 10.0.0.5:40000 10.0.0.5:52469 present 0"}},
        {"TCP clean disconnect",
         {"[Android: INFO] Mode: TCP", "[Android: INFO] Device 10.0.0.5:40000 connected.",
          "[Android: INFO] Device disconnected (clean disconnect)."},
         {"TCP 10.0.0.5:40000  left(clean disconnect) 0"}},
        {"TCP read failure goes on the phone that came last",
         {"[Android: INFO] Mode: TCP", "[Android: INFO] Device 10.0.0.5:40000 connected.",
          "[Android: INFO] Device 10.0.0.5:52469 connected.",
          "[Android: INFO] Device 10.0.0.6:40001 connected.",
          "[Android: INFO] Device disconnected (could not read data, errno 0, os error 10054)"},
         {"TCP 10.0.0.5:40000 10.0.0.5:52469 present 0",
          "TCP 10.0.0.6:40001  left(could not read data, errno 0, os error 10054) 0"}},
        {"TCP send failure",
         {"[Android: INFO] Mode: TCP", "[Android: INFO] Device 10.0.0.5:40000 connected.",
          "[Android: INFO] Device disconnected!"},
         {"TCP 10.0.0.5:40000  left(could not send) 0"}},
        {"UDP CON, again, and DIS",
         {"[Android: INFO] Mode: UDP", "[Android: INFO] Device 10.0.0.5:52469 connected.",
          "[Android: INFO] Device 10.0.0.5:52469 connected.",
          "[Android: INFO] Device 10.0.0.5:52469 disconnected."},
         {"UDP 10.0.0.5:52469  left(disconnected) 0"}},
        {"warnings count on the phone that came last",
         {"[Android: INFO] Mode: UDP", "[Android: INFO] Device 10.0.0.5:52469 connected.",
          "[WARN] Packet #5 came too late",
          "[WARN] Packets between #5 and #11 total 5 packet(s) are missing, probably too "
          "late or dropped"},
         {"UDP 10.0.0.5:52469  present 2"}},
        {"a warning without a phone",
         {"[Android: INFO] Mode: UDP", "[WARN] Packet #0 duplicated"}, {}},
        {"iOS device",
         {"[iOS: INFO] iDevice added, udid: 00008030-ABC", "[iOS: INFO] Connected to device",
          "[iOS: INFO] Device disconnected."},
         {"iOS 00008030-ABC  left(disconnected) 0"}},
        {"iOS device unplugged",
         {"[iOS: INFO] iDevice added, udid: 00008030-ABC", "[iOS: INFO] Connected to device",
          "[iOS: INFO] iDevice removed, udid: 00008030-ABC"},
         {"iOS 00008030-ABC  left(unplugged) 0"}},
        {"a restarted controller has no phones",
         {"[Android: INFO] Mode: TCP", "[Android: INFO] Device 10.0.0.5:40000 connected.",
          "[Android: INFO] Mode: TCP"},
         {"TCP 10.0.0.5:40000  left(the controller started again) 0"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(phones_of(log_of(c.messages)), c.phones) << c.name;
}

// Two controllers write to the same output: a disconnect or a warning of
// one never lands on the other's phone, and one restarting leaves the
// other's phones there.
TEST(monitor_log, each_controllers_lines_go_to_its_own_phones)
{
    monitor_log log;
    // Unlike log_of(), this names the process for each line, so that two controllers can be mixed
    // in one log.
    auto from = [&](uint32_t process_id, const std::string &message) {
        monitor_log_add(&log, process_id, server_line(message), "now");
    };
    from(1, "[Android: INFO] Mode: TCP");
    from(1, "[Android: INFO] Device 10.0.0.5:40000 connected.");
    from(2, "[Android: INFO] Mode: TCP");
    from(2, "[Android: INFO] Device 10.0.0.6:40001 connected.");
    // By now the phone that came last in the whole log is process 2's. The warning and the
    // disconnect must still go to process 1's phone, which holds only if "last" is looked up per
    // process.
    from(1, "[WARN] Packet #5 came too late");
    from(1, "[Android: INFO] Device disconnected (clean disconnect).");
    EXPECT_EQ(phones_of(log), (std::vector<std::string>{
                                  "TCP 10.0.0.5:40000  left(clean disconnect) 1",
                                  "TCP 10.0.0.6:40001  present 0"}));
    // A new Mode line means that controller has started again, which ends its own phones only.
    from(1, "[Android: INFO] Mode: TCP");
    EXPECT_EQ(phones_of(log)[1], "TCP 10.0.0.6:40001  present 0");
    // Makes sure that entry 1 really is the other controller's phone and not one that took its
    // place in the list.
    EXPECT_EQ(log.phones[1].process_id, 2u);
}

// What a hostile or broken writer sends: each is read without a crash, in
// bounded time, cut to the cap, and a recognised start still counts.
TEST(monitor_log, any_line_is_read_within_the_cap)
{
    // An empty value means that the value is not compared. The case with a NUL gives its length,
    // 30, because a string made from a plain literal would stop at the NUL: 25 characters up to
    // "UDP", the NUL, and 4 of "junk".
    static const struct {
        const char *name;
        std::string line;
        monitor_log_event event;
        std::string value;
    } cases[] = {
        {"a huge server line", server_line("[WARN] " + std::string(1000000, 'x')),
         log_event_warning, ""},
        {"brackets without end", "strumlight_server: [" + std::string(30000, '['),
         log_event_none, ""},
        {"a stamp alone", "strumlight_server: [] ", log_event_none, ""},
        {"a mode cut short", server_line("[Android: INFO] Mode: TC"), log_event_none, ""},
        {"a port without digits", server_line("[Android: INFO] Waiting for device on port x"),
         log_event_none, ""},
        {"a device without an address", server_line("[Android: INFO] Device  connected."),
         log_event_none, ""},
        {"a reason without its bracket",
         server_line("[Android: INFO] Device disconnected (could not read"), log_event_tcp_left,
         ""},
        {"a udid at the end", "strumlight_server: [t] [iOS: INFO] iDevice added, udid: ",
         log_event_none, ""},
        {"a NUL inside", server_line(std::string("[Android: INFO] Mode: UDP\0junk", 30)),
         log_event_mode, "UDP"},
    };
    for (const auto &c : cases) {
        monitor_parsed_line parsed = monitor_log_parse(c.line);
        // The 6 is the length of " [cut]", added after the text that was kept.
        EXPECT_LE(parsed.text.size(), (size_t)monitor_line_keep + 6) << c.name;
        EXPECT_EQ(parsed.event, c.event) << c.name;
        if (!c.value.empty()) {
            EXPECT_EQ(parsed.value, c.value) << c.name;
        }
        // Among these cases only the million x's and the 30000 brackets must be cut.
        if (c.line.size() > monitor_line_keep) {
            EXPECT_EQ(parsed.text.substr(parsed.text.size() - 6), " [cut]") << c.name;
        }
    }
}

// Whole card IDs in a line, as an older module logged them, are masked;
// what only looks like one is left.
TEST(monitor_log, card_ids_in_a_line_are_masked_unless_asked_for)
{
    // Runs of exactly 16 or 20 hex digits are masked down to their last four: 20 digits become 16
    // stars and 4 digits, 16 become 12 and 4. Runs of 15, 17 or 21 stay, and so does one with a
    // letter right before it or the second half of a udid. A line already masked comes out
    // unchanged.
    static const struct {
        const char *line, *masked;
    } cases[] = {
        {"[Android: INFO] Card type: AiMe, ID: 0123456789abcdef1032",
         "[Android: INFO] Card type: AiMe, ID: ****************1032"},
        {"[Android: INFO] Card type: FeliCa, ID: 0123456789ABCDEF",
         "[Android: INFO] Card type: FeliCa, ID: ************CDEF"},
        {"AimeIO DLL: 01234567890123456789 and 0123456789abcdef",
         "AimeIO DLL: ****************6789 and ************cdef"},
        {"[Android: INFO] Card type: AiMe, ID: ****************1032",
         "[Android: INFO] Card type: AiMe, ID: ****************1032"},
        {"udid: 00008030-001A2C3E4F5A6B7C", "udid: 00008030-001A2C3E4F5A6B7C"},
        {"15 0123456789abcde, 17 0123456789abcdef0, 21 0123456789abcdef01234",
         "15 0123456789abcde, 17 0123456789abcdef0, 21 0123456789abcdef01234"},
        {"x0123456789abcdef", "x0123456789abcdef"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(monitor_log_parse(c.line).text, c.masked) << c.line;
        // With the second argument true the line comes back as it was, IDs and all.
        EXPECT_EQ(monitor_log_parse(c.line, true).text, c.line);
    }
}

TEST(monitor_lines, a_line_sent_in_pieces_comes_whole_and_in_order)
{
    monitor_pending pending;
    // No line end yet, so nothing comes out and the piece waits under its process.
    EXPECT_TRUE(monitor_pending_take(&pending, 1, "first ha").empty());
    EXPECT_TRUE(monitor_pending_take(&pending, 2, "other").empty());
    // Process 2 wrote in between, yet "lf" must join "first ha": pieces are kept per process, not
    // in the order they arrive. "thi" has no line end and starts a new wait.
    std::vector<monitor_whole_line> lines = monitor_pending_take(&pending, 1, "lf\nsecond\nthi");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "first half");
    EXPECT_EQ(lines[1].text, "second");
    lines = monitor_pending_take(&pending, 2, " process\n");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].process_id, 2u);
    EXPECT_EQ(lines[0].text, "other process");
    // Process 2's line is complete, so its entry must be gone, not left behind empty.
    EXPECT_EQ(pending.rests.size(), 1u) << "only process 1's \"thi\" waits";
}

// 100,000 made-up process ids, each leaving text without a line end, and one
// writer that never ends its line: what waits stays bounded, and nothing
// of it is lost (it goes out as lines).
TEST(monitor_lines, what_waits_for_a_line_end_is_bounded)
{
    monitor_pending pending;
    // Counts the texts pushed out to make room; no process here ends its line, so nothing comes
    // out for any other reason.
    size_t lines_out = 0;
    for (uint32_t process_id = 1; process_id <= 100000; ++process_id) {
        lines_out += monitor_pending_take(&pending, process_id, "no line end").size();
        ASSERT_LE(pending.rests.size(), (size_t)monitor_pending_processes);
    }
    // What did not come out is still waiting, and that is exactly the cap's number of processes.
    EXPECT_EQ(lines_out, 100000u - monitor_pending_processes);
    // Asks count() first, because operator[] would add an empty entry for process 7 and so change
    // what is being measured.
    auto waiting = [&] { return pending.rests.count(7) ? pending.rests[7].text.size() : 0; };
    size_t bytes_out = 0;
    for (int i = 0; i < 100; ++i) {
        // To make room for process 7 the text of another process may come out here; it is left out
        // of the count.
        for (monitor_whole_line &line : monitor_pending_take(&pending, 7, std::string(1000, 'y')))
            bytes_out += line.process_id == 7 ? line.text.size() : 0;
        ASSERT_LE(waiting(), (size_t)monitor_pending_keep);
    }
    // 100 pieces of 1000 bytes each: every byte has either come out or still waits. The sum also
    // needs process 7's "no line end" from the first loop to have gone out before.
    EXPECT_EQ(bytes_out + waiting(), 100000u);
}

TEST(monitor_log, mode_and_port_come_from_the_listener)
{
    // The listener's line ends in "...", so the number has to stop at its last digit.
    monitor_log log = log_of({"[Android: INFO] Mode: UDP",
                              "[Android: INFO] Waiting for device on port 52470..."});
    EXPECT_EQ(log.mode, "UDP");
    EXPECT_EQ(log.port, 52470);
}

// Any process can write these lines: a port no socket can have is ignored.
TEST(monitor_log, a_port_out_of_range_is_ignored)
{
    // One too large for 32 bits, one just past 65535, and 0. A good port is logged first, so the
    // check also shows that a bad one leaves the earlier value alone.
    for (const char *port : {"99999999999", "65536", "0"}) {
        monitor_log log = log_of({"[Android: INFO] Waiting for device on port 52470...",
                                  std::string("[Android: INFO] Waiting for device on port ") +
                                      port + "..."});
        EXPECT_EQ(log.port, 52470) << port;
    }
}

TEST(monitor_log, phones_that_left_give_way_to_newer_ones)
{
    // This phone never leaves, so it must outlast the many below that come after it and go.
    monitor_log log = log_of({"[Android: INFO] Mode: UDP",
                              "[Android: INFO] Device 10.0.0.1:1 connected."});
    for (int i = 0; i < 3 * monitor_phones_keep; ++i) {
        // The remainder by 250 keeps the last part of the IP valid, and the port, i itself, keeps
        // every address different.
        std::string address = "10.0.1." + std::to_string(i % 250) + ":" + std::to_string(i);
        monitor_log_add(&log, 7, server_line("[Android: INFO] Device " + address + " connected."),
                        "now");
        monitor_log_add(&log, 7,
                        server_line("[Android: INFO] Device " + address + " disconnected."), "now");
    }
    ASSERT_EQ(log.phones.size(), (size_t)monitor_phones_keep);
    // The oldest entry of all is still first, so room was made by dropping phones that had left,
    // not simply the oldest.
    EXPECT_EQ(log.phones.front().address, "10.0.0.1:1") << "a phone still there is kept";
    // The last round has i = 3 * monitor_phones_keep - 1, so the newest phone is kept even though
    // it has left.
    EXPECT_EQ(log.phones.back().address, "10.0.1." + std::to_string((3 * monitor_phones_keep - 1) % 250) +
                                             ":" + std::to_string(3 * monitor_phones_keep - 1));
}

// Any process can log phones that never leave: the list stays bounded,
// the newest kept.
TEST(monitor_log, phones_that_never_leave_stay_within_the_cap)
{
    monitor_log log = log_of({"[Android: INFO] Mode: UDP"});
    // Nobody leaves here, so dropping those that left cannot make room; phones still present have
    // to go, or the list would grow with every line.
    for (int i = 0; i < 3 * monitor_phones_keep; ++i) {
        monitor_log_add(&log, 7,
                        server_line("[Android: INFO] Device 10.0.2.1:" + std::to_string(i) +
                                    " connected."),
                        "now");
    }
    ASSERT_EQ(log.phones.size(), (size_t)monitor_phones_keep);
    EXPECT_EQ(log.phones.back().address, "10.0.2.1:" + std::to_string(3 * monitor_phones_keep - 1));
}

TEST(monitor_log, lines_keep_their_own_time_and_the_last_hundred_stay)
{
    monitor_log log;
    // A line without a stamp of its own takes the time passed in, and its line end, CR included,
    // is taken off.
    monitor_log_add(&log, 3, "AimeIO DLL: Generated random AiMe ID\r\n", "the monitor's time");
    monitor_log_add(&log, 4, server_line("[Android: INFO] Mode: TCP"), "the monitor's time");
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(log.lines[0].time, "the monitor's time");
    EXPECT_EQ(log.lines[0].text, "AimeIO DLL: Generated random AiMe ID");
    EXPECT_EQ(log.lines[0].process_id, 3u);
    // The stamp inside the line wins over the time passed in, and it is taken out of brackets.
    EXPECT_EQ(log.lines[1].time, "2026-01-02 03:04:05");
    for (int i = 0; i < 150; ++i)
        monitor_log_add(&log, 4, "line " + std::to_string(i), "t");
    ASSERT_EQ(log.lines.size(), (size_t)monitor_log_keep);
    EXPECT_EQ(log.lines.back().text, "line 149");
    EXPECT_EQ(log.lines.front().text, "line 50");
    // The version counts every line added, 152, not the 100 kept. It therefore still changes when
    // the list is full and its size stays the same.
    EXPECT_EQ(log.version, 152u);
}

// A line the modules could log for a message of the guide: its "<...>"
// filled in as the modules fill them, the controller's lines with their
// prefix.
std::string line_for(const std::string &message)
{
    // The names are looked up with their angle brackets. One that is not listed, such as <n>,
    // becomes "0".
    static const std::map<std::string, std::string> values = {
        {"<address>", "10.0.0.5"}, {"<port>", "40000"},       {"<file>", "DEVICE\\aime.txt"},
        {"<id>", "00008030-ABC"},  {"<digits>", "****1032"},  {"<version>", "0.1.0"},
        {"<folder>", "C:\\game"},  {"<DLLs>", "libplist-2.0.dll"}, {"<section>", "strumlight"},
        {"<key>", "port"},         {"<value>", "x"},           {"<min>", "1"},
        {"<max>", "65535"},        {"<function>", "idevice_new"}, {"<thread>", "event thread"},
    };
    std::string line;
    for (size_t at = 0; at < message.size();) {
        // Only a '<' with a '>' somewhere after it is a name to fill in; any other '<' is copied
        // like ordinary text.
        size_t close = message[at] == '<' ? message.find('>', at) : std::string::npos;
        if (close != std::string::npos) {
            // `close + 1 - at` takes in both brackets: for "<id>" at 0 the '>' is at 3, so four
            // characters are taken.
            std::string name = message.substr(at, close + 1 - at);
            line += values.count(name) ? values.at(name) : "0";
            at = close + 1;
        } else if (message.compare(at, 3, "...") == 0) {
            // Three dots in a message stand for words that vary, so they are filled with an
            // example of such words.
            line += "outside 1 to 8";
            at += 3;
        } else {
            line += message[at++];
        }
    }
    // Tells the controller's messages by their start, a bracket or "chuni_io_"; the others, such
    // as those of "AimeIO DLL:", are logged without a prefix or stamp.
    bool controller = message[0] == '[' || message.rfind("chuni_io_", 0) == 0;
    return controller ? "strumlight_server: [2026-01-02 03:04:05] " + line : line;
}

// The monitor's words are the guide's: every message the guide explains
// gets that explanation, none another's.
TEST(monitor_log, every_message_of_the_guide_is_explained_in_its_words)
{
    const std::vector<monitor_guide_entry> &guide = monitor_guide();
    // Without this a guide that could not be read would give no entries, and the loops below would
    // pass without checking anything.
    ASSERT_GE(guide.size(), 40u) << "the guide's log section was not read";
    // Each message is turned into a line and must come back with the words of its own entry. A
    // pattern that also takes lines of another message fails here, as long as the two entries have
    // different words.
    for (const monitor_guide_entry &entry : guide) {
        for (const std::string &message : entry.messages)
            EXPECT_EQ(monitor_explain(line_for(message)), entry.words) << line_for(message);
    }
}

TEST(monitor_log, the_guide_is_read_as_it_is_laid_out)
{
    // A small guide with each feature of the layout once: sections before and after the log's, two
    // messages sharing one explanation, words over two lines, prose indented like a message, and a
    // remark after a wide gap.
    std::vector<monitor_guide_entry> entries = monitor_guide_read(
        "6. Before\n----------\n\n  [INFO] not this section\n      No.\n\n"
        "7. The log\n----------\n\nIntro text.\n"
        "  [A] one <n>\n  AimeIO DLL: two\n      Words of both,\n      on two lines.\n"
        "  Prose in between, no message\n  and more prose.\n"
        "  NFC: three   (or four)\n      Words of three.\n\n"
        "8. After\n--------\n  [B] not this one\n      No.\n");
    // Two entries: neither the neighbouring sections nor the prose in between may become one.
    ASSERT_EQ(entries.size(), 2u);
    // Messages directly under each other belong to one entry and share its words; names like <n>
    // stay unfilled.
    EXPECT_EQ(entries[0].messages, (std::vector<std::string>{"[A] one <n>", "AimeIO DLL: two"}));
    // The two lines are joined with one blank, their indent gone.
    EXPECT_EQ(entries[0].words, "Words of both, on two lines.");
    // "(or four)" after the wide gap is no part of the message.
    EXPECT_EQ(entries[1].messages, (std::vector<std::string>{"NFC: three"}));
    EXPECT_EQ(entries[1].words, "Words of three.");
}

// Lines as they come: the most specific message wins, and a line the
// guide does not know gets no words.
TEST(monitor_log, real_lines_get_the_words_of_their_message)
{
    // Each line is paired with the guide's message, not with its words, so the explanations can be
    // reworded without touching this test. The first two lines begin alike, and the longer one
    // must get the words of the longer message.
    static const struct {
        const char *line;
        const char *message;
    } cases[] = {
        {"strumlight_server: [t] [Android: INFO] Device 10.0.0.5:52469 disconnected.",
         "[Android: INFO] Device <address>:<port> disconnected."},
        {"strumlight_server: [t] [Android: INFO] Device 10.0.0.5:52469 disconnected (silent for "
         "3000 ms, giving way to a new device)",
         "[Android: INFO] Device <address>:<port> disconnected (silent for <n> ms, giving way to a "
         "new device)"},
        {"strumlight_server: [t] [Android: INFO] Device disconnected (could not read data, errno 0, "
         "os error 0)",
         "[Android: INFO] Device disconnected (could not read data, errno <n>, os error <n>)"},
        {"NFC: felicaPath GetLastError 2", "NFC: felicaPath GetLastError <n>"},
        {"AimeIO DLL: DEVICE\\aime.txt: fopen failed: 2", "AimeIO DLL: <file>: fopen failed: <n>"},
        {"some other program's line", ""},
    };
    for (const auto &c : cases) {
        // Stays empty for a line the guide does not know, which is then what monitor_explain()
        // must give.
        std::string words;
        for (const monitor_guide_entry &entry : monitor_guide()) {
            for (const std::string &message : entry.messages) {
                if (message == c.message)
                    words = entry.words;
            }
        }
        // Stops when a message in the table is no longer in the guide; otherwise empty words would
        // be taken for the expected answer.
        ASSERT_TRUE(*c.message == '\0' || !words.empty()) << "the guide lacks " << c.message;
        EXPECT_EQ(monitor_explain(c.line), words) << c.line;
    }
}

TEST(monitor_terminal, the_line_shows_the_block_as_the_player_stands)
{
    // A block of zeros is what a player away from the controller gives: blank keys, no beam
    // broken, and no words for buttons or a card.
    shared_buffer empty{};
    EXPECT_EQ(monitor_state_line(empty, false),
              "slider |                |                | air 000000");

    // Two values for each key, top at the even index and bottom at the odd one, counted from the
    // right, while the text runs from left to right. Index 30 is thus the first column of the
    // first group. Of the values used, 10 shows as '.', 100 as 'o', and 200 and 255 as '#'.
    shared_buffer block{};
    block.slider_pressure[0] = 200;  // top of the rightmost key
    block.slider_pressure[1] = 100;  // bottom of the rightmost key
    block.slider_pressure[30] = 10;  // top of the leftmost key
    block.slider_pressure[31] = 255; // bottom of the leftmost key
    // The first and the last of six beams, shown as 100001.
    block.air_beams[0] = block.air_beams[5] = 1;
    block.service_button = block.card_scan_request = 1;
    block.remote_card_present = 1;
    block.remote_card_type = 1;
    // Bytes 00, 11, 22 up to 99, so each pair of digits in the printed ID tells which byte it came
    // from.
    for (int i = 0; i < 10; ++i)
        block.remote_card_id[i] = (uint8_t)(0x11 * i);
    // A FeliCa IDm is the first 8 of the 10 bytes; the ID shows its last
    // four digits unless asked for whole.
    EXPECT_EQ(monitor_state_line(block, false),
              "slider |.              #|#              o| air 100001 "
              "service scan card FeliCa ************6677");
    EXPECT_EQ(monitor_state_line(block, true), "slider |.              #|#              o| air 100001 "
                                               "service scan card FeliCa 0011223344556677");
    // The same ten bytes read as an AiMe card: all of them count now, so the ID has 20 digits and
    // ends in 8899, not 6677.
    block.remote_card_type = 0;
    // With these two set as well, every word shows, in the line's fixed order: test, service,
    // coin, scan, card.
    block.test_button = block.coin_request = 1;
    EXPECT_EQ(monitor_state_line(block, true),
              "slider |.              #|#              o| air 100001 "
              "test service coin scan card AiMe 00112233445566778899");
    EXPECT_EQ(monitor_state_line(block, false),
              "slider |.              #|#              o| air 100001 "
              "test service coin scan card AiMe ****************8899");
}

} // namespace
