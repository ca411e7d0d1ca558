/*
 * Reading the controller's status block (common/status_layout.h) from
 * another process: open it read-only, then copy the header and the device
 * records whenever wanted, each copy consistent. Nothing here writes to the
 * block or waits for its writer. Natively, link strumlight_status_reader; a
 * build of its own (the Windows monitor) compiles common/status_reader.cpp.
 *
 * The reader keeps its handle open for its whole life. On Windows a
 * mapping's name lives only while a handle to it is open: held, it makes the
 * next controller of the session (a restarted game) open this same block and
 * write into it, so the reader follows the new game without reopening. A
 * controller's start shows as a new process_id and started_unix_ms; its end
 * as a heartbeat that stops advancing.
 */
#pragma once

#include "common/status_layout.h"
#include "compat/win32.h"

struct status_reader {
    HANDLE mapping;
    const status_block *block; // null until opened
};

enum status_open_result {
    status_open_done,
    status_open_absent, // no controller has made the block in this session
    status_open_failed, // *error holds GetLastError of the failed call
};

// Opens the session's block read-only; on failure the reader stays closed.
status_open_result status_block_open(status_reader *reader, DWORD *error);

enum status_read_result {
    status_read_done,
    status_read_not_made,   // the block exists but its writer has not finished making it
    status_read_newer,      // a layout version this reader does not know
    status_read_busy,       // the writer changed it through every try; try later
    status_read_no_record,  // no record of that index in the block
};

// The header's fields, and the layout's version into *version (may be null).
status_read_result status_block_read_header(const status_reader *reader,
                                            status_header_fields *out,
                                            uint16_t *version);
// How many device records the block holds (0 until it is made).
int status_block_device_count(const status_reader *reader);
// Record `index`, 0 up to status_block_device_count. A record whose id is
// 0 has never held a device.
status_read_result status_block_read_device(const status_reader *reader,
                                            int index,
                                            status_device_fields *out);
