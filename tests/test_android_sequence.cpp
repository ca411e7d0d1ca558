/*
 * The sequence number check of an Android connection, as a table of runs of
 * sequence numbers and the warnings each run logs, and android_log_card's
 * line for each card type.
 */
#include "tests/support/test_support.h"

#include "chuniio/src/android_connection.h"

#include <vector>

// Feeds android_check_sequence and android_log_card directly, with no server running, and compares
// what they write to the captured debug output. Each row clears that output first, so it sees just
// its own lines. A sequence row passes its numbers through one connection's last_sequence, which
// carries the state from one number to the next; card rows need no connection.
class android_sequence : public sandbox_test {};

TEST_F(android_sequence, warnings_table)
{
    static const struct {
        const char *name;
        // Must not be empty, since its last element is read after the run.
        std::vector<uint32_t> sequence;
        // A gap counts the numbers strictly between: 14 after 10 gives 14 - 10 - 1 = 3. A late
        // packet moves the reference back, so 11 after 5 reports 5 missing although 10 was seen
        // earlier.
        std::vector<const char *> warnings; // in order, after the prefix
    } cases[] = {
        {"1 after CON is quiet", {1}, {}},
        {"0 after CON is a duplicate", {0}, {"[WARN] Packet #0 duplicated\n"}},
        {"rising by one is quiet", {1, 2, 3, 4}, {}},
        {"10, 5, 11", {10, 5, 11},
         {"[WARN] Packets between #0 and #10 total 9 packet(s) are missing, probably too late or dropped\n",
          "[WARN] Packet #5 came too late\n",
          "[WARN] Packets between #5 and #11 total 5 packet(s) are missing, probably too late or dropped\n"}},
        {"10 then 14", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 14},
         {"[WARN] Packets between #10 and #14 total 3 packet(s) are missing, probably too late or dropped\n"}},
        {"repeat", {1, 2, 2}, {"[WARN] Packet #2 duplicated\n"}},
        {"top of the range, then 0", {1, 0xFFFFFFFFu, 0},
         {"[WARN] Packets between #1 and #4294967295 total 4294967293 packet(s) are missing, probably too late or dropped\n",
          "[WARN] Packet #0 came too late\n"}},
        // last + 1 wraps to 0 here; a repeat is still no gap.
        {"top of the range repeated", {0xFFFFFFFEu, 0xFFFFFFFFu, 0xFFFFFFFFu},
         {"[WARN] Packets between #0 and #4294967294 total 4294967293 packet(s) are missing, probably too late or dropped\n",
          "[WARN] Packet #4294967295 duplicated\n"}},
    };
    shared_buffer buffer{};
    for (const auto &c : cases) {
        clear_debug_output();
        // A fresh connection per row puts last_sequence back to 0, which is why a first 0 counts
        // as a repeat and a first 10 reports 9 missing.
        android_connection *connection =
            android_connection_create(INVALID_SOCKET, false, &buffer, 1);
        ASSERT_NE(connection, nullptr);
        for (uint32_t s : c.sequence)
            android_check_sequence(&connection->last_sequence, nullptr, s);
        // The newest number is stored even when it was late or repeated.
        EXPECT_EQ(connection->last_sequence, c.sequence.back()) << c.name;
        std::vector<std::string> lines;
        for (const std::string &piece : debug_output()) {
            size_t at = piece.find("[WARN]");
            if (at != std::string::npos)
                lines.push_back(piece.substr(at));
        }
        // Stops here on a mismatch, as the loop below indexes both lists with one counter.
        ASSERT_EQ(lines.size(), c.warnings.size()) << c.name << "\n" << debug_text();
        for (size_t i = 0; i < lines.size(); ++i)
            EXPECT_EQ(lines[i], c.warnings[i]) << c.name;
        android_connection_leave(connection);
    }
}

TEST_F(android_sequence, card_lines_by_type)
{
    // Type 0 prints all ten bytes as 20 digits, 16 of them masked, leaving 8899; type 1 takes
    // eight bytes, masks 12 of 16 digits and leaves 6677.
    static const uint8_t id[10] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99};
    static const struct {
        uint8_t type;
        const char *line; // null: nothing
    } cases[] = {
        {0, "[Android: INFO] Card type: AiMe, ID: ****************8899\n"},
        {1, "[Android: INFO] Card type: FeliCa, ID: ************6677\n"},
        {2, nullptr},
    };
    for (const auto &c : cases) {
        clear_debug_output();
        android_log_card(c.type, id);
        std::vector<std::string> output = debug_output();
        if (c.line == nullptr) {
            EXPECT_TRUE(output.empty()) << (int)c.type;
            continue;
        }
        ASSERT_EQ(output.size(), 1u) << "one line, one output call";
        EXPECT_NE(output[0].find("strumlight_server: ["), std::string::npos);
        // The text before "[Android" is cut off, so the row holds only the message itself.
        EXPECT_EQ(output[0].substr(output[0].find("[Android")), c.line);
    }
}
