/*
 * The reader maps as much of the block as this layout has. A controller of a
 * newer layout of the same version may have longer parts (fields added at
 * their ends): the header's sizes place every part, the fields this reader
 * knows are each part's start, and only the records that lie within the view
 * are read.
 */
#include "common/status_reader.h"

enum {
    // A write takes microseconds; a writer that keeps the counter odd for
    // longer than the tries last has been stopped or is gone.
    read_tries = 200,
    tries_between_yields = 16,
};

status_open_result status_block_open(status_reader *reader, DWORD *error)
{
    *error = 0;
    reader->mapping = NULL;
    reader->block = NULL;
    HANDLE mapping = OpenFileMappingA(FILE_MAP_READ, FALSE, STATUS_BLOCK_NAME);
    if (mapping == NULL) {
        *error = GetLastError();
        return *error == ERROR_FILE_NOT_FOUND ? status_open_absent
                                              : status_open_failed;
    }
    void *view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, sizeof(status_block));
    if (view == NULL) {
        *error = GetLastError();
        CloseHandle(mapping);
        return status_open_failed;
    }
    reader->mapping = mapping;
    reader->block = (const status_block *)view;
    return status_open_done;
}

// The sizes of a block made by a layout this reader can read.
static status_read_result check_layout(const status_block_header &header)
{
    if (header.magic.load(std::memory_order_acquire) != status_block_magic)
        return status_read_not_made;
    if (header.version.load(std::memory_order_relaxed) != status_block_version)
        return status_read_newer;
    if (header.header_size.load(std::memory_order_relaxed) < sizeof(status_block_header) ||
        header.record_size.load(std::memory_order_relaxed) < sizeof(status_device_record) ||
        header.header_size.load(std::memory_order_relaxed) % 4 != 0 ||
        header.record_size.load(std::memory_order_relaxed) % 4 != 0)
        return status_read_not_made;
    return status_read_done;
}

template <size_t count>
static status_read_result copy_part(const std::atomic<uint32_t> &sequence,
                                    const std::atomic<uint32_t> (&words)[count],
                                    void *out)
{
    for (int i = 1; i <= read_tries; ++i) {
        if (status_copy(sequence, words, out))
            return status_read_done;
        if (i % tries_between_yields == 0)
            Sleep(0);
    }
    return status_read_busy;
}

status_read_result status_block_read_header(const status_reader *reader,
                                            status_header_fields *out,
                                            uint16_t *version)
{
    if (reader->block == NULL)
        return status_read_not_made;
    const status_block_header &header = reader->block->header;
    status_read_result layout = check_layout(header);
    if (version != NULL)
        *version = header.version.load(std::memory_order_relaxed);
    if (layout != status_read_done)
        return layout;
    return copy_part(header.sequence, header.words, out);
}

int status_block_device_count(const status_reader *reader)
{
    if (reader->block == NULL || check_layout(reader->block->header) != status_read_done)
        return 0;
    const status_block_header &header = reader->block->header;
    size_t header_size = header.header_size.load(std::memory_order_relaxed);
    size_t record_size = header.record_size.load(std::memory_order_relaxed);
    size_t in_view = header_size > sizeof(status_block)
                         ? 0
                         : (sizeof(status_block) - header_size) / record_size;
    size_t count = header.record_count.load(std::memory_order_relaxed);
    return (int)(count < in_view ? count : in_view);
}

status_read_result status_block_read_device(const status_reader *reader,
                                            int index,
                                            status_device_fields *out)
{
    if (index < 0 || index >= status_block_device_count(reader))
        return status_read_no_record;
    const status_block_header &header = reader->block->header;
    const char *records = (const char *)reader->block +
                          header.header_size.load(std::memory_order_relaxed);
    const status_device_record *record = (const status_device_record *)(
        records + (size_t)index * header.record_size.load(std::memory_order_relaxed));
    return copy_part(record->sequence, record->words, out);
}
