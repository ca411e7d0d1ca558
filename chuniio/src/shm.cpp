/*
 * Creates or opens the named mapping, maps it and zeroes it. The view and the
 * handle are kept until the process ends: there is no unmapping.
 */
#include "chuniio/src/shm.h"

#include "common/debug.h"
#include "common/shm_mapping.h"

shared_buffer *chuni_io_file_mapping;
static HANDLE mapping_handle;

HRESULT chuni_io_init_shared_memory(void)
{
    if (chuni_io_file_mapping != NULL) {
        dprintf("chuni_io_init_shared_memory: shared memory already exists\n");
        return E_FAIL;
    }
    // When a step fails nothing stays open; a later call starts over.
    shared_buffer_mapping mapped = map_shared_buffer(&mapping_handle,
                                                     &chuni_io_file_mapping);
    if (mapped.failed_step == shared_buffer_create_failed) {
        dprintf("chuni_io_init_shared_memory: could not create file mapping: %ld\n",
                (long)mapped.error);
        return E_FAIL;
    }
    if (mapped.failed_step == shared_buffer_view_failed) {
        dprintf("chuni_io_init_shared_memory: could not get view of file: %ld\n",
                (long)mapped.error);
        return E_FAIL;
    }
    return S_OK;
}
