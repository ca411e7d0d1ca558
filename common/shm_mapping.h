/*
 * The steps that both modules take to reach the shared buffer: create or
 * open the named mapping, map all of it, zero it, and keep the display on.
 * The controller's status block is reached by the first two.
 * Each module words its own messages and result; this says only which step
 * failed and with which error.
 */
#pragma once

#include "common/shm_layout.h"
#include "compat/win32.h"

enum shared_buffer_step {
    shared_buffer_mapped,         // every step done
    shared_buffer_create_failed,  // CreateFileMappingA
    shared_buffer_view_failed,    // MapViewOfFile
};

struct shared_buffer_mapping {
    shared_buffer_step failed_step;
    DWORD error; // GetLastError of the failed step; 0 when mapped
};

// Creates or opens the named mapping of `size` bytes into *handle (closed
// again, and null, when the view fails), and on success points *view at a
// writable view of all of it, as it is.
shared_buffer_mapping map_named_block(const char *name, DWORD size,
                                      HANDLE *handle, void **view);
// The shared buffer through map_named_block, zeroed.
shared_buffer_mapping map_shared_buffer(HANDLE *handle, shared_buffer **view);
