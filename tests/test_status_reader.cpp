/*
 * The status block's reader on blocks the test makes by hand: what it says of
 * a missing, unfinished, newer or larger block, where it finds records, a
 * writer stopped in the middle of a write, and copies that are never torn
 * while a writer keeps changing a part.
 */
#include "tests/support/test_support.h"

#include "common/status_reader.h"

#include <thread>

namespace {

class status_reader_test : public sandbox_test {
protected:
    // A writable block of `size` bytes under the status block's name, as a
    // controller of some layout would make it.
    uint8_t *make_block(size_t size)
    {
        HANDLE handle = CreateFileMappingA(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE,
                                           0, (DWORD)size, STATUS_BLOCK_NAME);
        EXPECT_NE(handle, nullptr);
        return (uint8_t *)MapViewOfFile(handle, FILE_MAP_ALL_ACCESS, 0, 0, size);
    }

    static void set_layout(uint8_t *block, uint16_t version, uint16_t header_size,
                           uint16_t record_size, uint16_t count)
    {
        status_block_header *header = (status_block_header *)block;
        header->version.store(version);
        header->header_size.store(header_size);
        header->record_size.store(record_size);
        header->record_count.store(count);
        header->magic.store(status_block_magic);
    }

    status_reader open_reader()
    {
        status_reader reader{};
        DWORD error = 0;
        EXPECT_EQ(status_block_open(&reader, &error), status_open_done) << error;
        return reader;
    }
};

TEST_F(status_reader_test, no_block_is_absent)
{
    status_reader reader{};
    DWORD error = 0;
    EXPECT_EQ(status_block_open(&reader, &error), status_open_absent);
    EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(reader.block, nullptr);
}

TEST_F(status_reader_test, the_view_is_read_only)
{
    make_block(sizeof(status_block));
    status_reader reader = open_reader();
    ASSERT_NE(reader.block, nullptr);
    EXPECT_DEATH(((status_block *)reader.block)->header.magic.store(1), "");
}

// The layouts a reader may meet, each read through the header and record 0.
struct layout_case {
    const char *name;
    bool made;
    uint16_t version, header_size, record_size, count;
    status_read_result header_result;
    int device_count;
};

const layout_case layout_cases[] = {
    {"not made yet (no magic)", false, 1, 96, 140, 64, status_read_not_made, 0},
    {"this layout", true, 1, 96, 140, 64, status_read_done, 64},
    {"a newer version", true, 2, 96, 140, 64, status_read_newer, 0},
    {"a record shorter than this layout's", true, 1, 96, 136, 64, status_read_not_made, 0},
    {"a header shorter than this layout's", true, 1, 92, 140, 64, status_read_not_made, 0},
    {"a size that is no multiple of 4", true, 1, 96, 142, 64, status_read_not_made, 0},
    {"fewer records", true, 1, 96, 140, 3, status_read_done, 3},
    // Records that grew: the reader's view holds fewer of them.
    {"longer parts of the same version", true, 1, 104, 148, 64, status_read_done,
     (int)((sizeof(status_block) - 104) / 148)},
};

TEST_F(status_reader_test, layouts)
{
    uint8_t *block = make_block(2 * sizeof(status_block));
    ASSERT_NE(block, nullptr);
    status_reader reader = open_reader();
    for (const layout_case &row : layout_cases) {
        memset(block, 0, 2 * sizeof(status_block));
        if (row.made)
            set_layout(block, row.version, row.header_size, row.record_size, row.count);
        status_header_fields fields{};
        uint16_t version = 0;
        EXPECT_EQ(status_block_read_header(&reader, &fields, &version), row.header_result)
            << row.name;
        EXPECT_EQ(version, row.made ? row.version : 0) << row.name;
        EXPECT_EQ(status_block_device_count(&reader), row.device_count) << row.name;
        status_device_fields device{};
        EXPECT_EQ(status_block_read_device(&reader, 0, &device),
                  row.device_count > 0 ? status_read_done : status_read_no_record)
            << row.name;
    }
}

// Each record is found at header_size + i * record_size, with its fields
// right after its counter, whatever this reader's own sizes are.
TEST_F(status_reader_test, records_are_placed_by_the_header_sizes)
{
    const uint16_t header_size = 104, record_size = 148;
    uint8_t *block = make_block(2 * sizeof(status_block));
    ASSERT_NE(block, nullptr);
    set_layout(block, status_block_version, header_size, record_size, 10);
    for (uint32_t i = 0; i < 10; ++i) {
        uint8_t *record = block + header_size + i * record_size;
        uint32_t id = 100 + i, sent = 7 * i;
        memcpy(record + 4 + offsetof(status_device_fields, id), &id, 4);
        memcpy(record + 4 + offsetof(status_device_fields, led_packets_sent), &sent, 4);
    }
    status_reader reader = open_reader();
    for (int i = 0; i < 10; ++i) {
        status_device_fields device{};
        ASSERT_EQ(status_block_read_device(&reader, i, &device), status_read_done);
        EXPECT_EQ(device.id, 100u + i);
        EXPECT_EQ(device.led_packets_sent, 7u * i);
    }
    status_device_fields device{};
    EXPECT_EQ(status_block_read_device(&reader, 10, &device), status_read_no_record);
    EXPECT_EQ(status_block_read_device(&reader, -1, &device), status_read_no_record);
}

TEST_F(status_reader_test, a_writer_stopped_mid_write_reads_as_busy)
{
    uint8_t *block = make_block(sizeof(status_block));
    ASSERT_NE(block, nullptr);
    set_layout(block, status_block_version, sizeof(status_block_header),
               sizeof(status_device_record), status_device_records);
    status_block *made = (status_block *)block;
    made->header.sequence.store(3);
    made->devices[1].sequence.store(7);
    status_reader reader = open_reader();
    status_header_fields header{};
    EXPECT_EQ(status_block_read_header(&reader, &header, nullptr), status_read_busy);
    status_device_fields device{};
    EXPECT_EQ(status_block_read_device(&reader, 1, &device), status_read_busy);
    EXPECT_EQ(status_block_read_device(&reader, 0, &device), status_read_done)
        << "the other records stay readable";
}

// A writer that keeps publishing records whose words all hold the same
// number; readers must never keep a copy that mixes two writes. (Run under
// ThreadSanitizer too: every access to the part is atomic.)
TEST(status_sequence, copies_are_never_torn)
{
    static status_device_record record{};
    const uint32_t writes = 200000;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (uint32_t n = 1; n <= writes; ++n) {
            uint32_t words[sizeof(status_device_fields) / 4];
            for (uint32_t &word : words)
                word = n;
            status_publish(record.sequence, record.words, words);
        }
        done.store(true);
    });
    auto read = [&](int *torn, int *copies) {
        uint32_t last = 0;
        // At least one copy each, though the writer may finish before a
        // reader's thread is under way on a loaded machine.
        while (!done.load() || *copies == 0) {
            uint32_t words[sizeof(status_device_fields) / 4];
            if (!status_copy(record.sequence, record.words, words))
                continue;
            ++*copies;
            for (uint32_t word : words)
                *torn += word != words[0];
            *torn += words[0] < last; // nor older than a copy before it
            last = words[0];
        }
    };
    int torn[2] = {0, 0}, copies[2] = {0, 0};
    std::thread reader_a(read, &torn[0], &copies[0]);
    std::thread reader_b(read, &torn[1], &copies[1]);
    writer.join();
    reader_a.join();
    reader_b.join();
    EXPECT_EQ(torn[0] + torn[1], 0);
    uint32_t final_words[sizeof(status_device_fields) / 4];
    ASSERT_TRUE(status_copy(record.sequence, record.words, final_words));
    EXPECT_EQ(final_words[0], writes);
}

} // namespace
