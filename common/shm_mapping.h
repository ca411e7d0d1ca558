/*
 * The steps that both modules take to reach the shared buffer: create or
 * open the named mapping, map all of it, zero it, and keep the display on.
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

// Creates or opens the mapping into *handle (closed again, and null, when
// the view fails), and on success points *view at the zeroed block.
shared_buffer_mapping map_shared_buffer(HANDLE *handle, shared_buffer **view);
