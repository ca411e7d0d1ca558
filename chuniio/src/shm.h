/*
 * The controller module's view of the shared buffer.
 */
#pragma once

#include "common/shm_layout.h"
#include "compat/win32.h"

// Null until chuni_io_init_shared_memory has mapped the block; never reset.
extern shared_buffer *chuni_io_file_mapping;

HRESULT chuni_io_init_shared_memory(void);
