/*
 * Creates or opens the named mapping, maps it and zeroes it. The view and the
 * handle are kept until the process ends: there is no unmapping.
 */
#include "chuniio/src/shm.h"

#include "common/debug.h"

shared_buffer *chuni_io_file_mapping;
static HANDLE mapping_handle;

HRESULT chuni_io_init_shared_memory(void)
{
    if (chuni_io_file_mapping != NULL) {
        dprintf("chuni_io_init_shared_memory: shared memory already exists\n");
        return E_FAIL;
    }
    mapping_handle = CreateFileMappingA(INVALID_HANDLE_VALUE, NULL,
                                        PAGE_READWRITE, 0,
                                        sizeof(shared_buffer),
                                        SHARED_BUFFER_NAME);
    if (mapping_handle == NULL) {
        dprintf("chuni_io_init_shared_memory: could not create file mapping: %ld\n",
                (long)GetLastError());
        return E_FAIL;
    }
    // On failure the handle stays open; a later call starts over.
    void *view = MapViewOfFile(mapping_handle, FILE_MAP_ALL_ACCESS, 0, 0,
                               sizeof(shared_buffer));
    if (view == NULL) {
        dprintf("chuni_io_init_shared_memory: could not get view of file: %ld\n",
                (long)GetLastError());
        return E_FAIL;
    }
    memset(view, 0, sizeof(shared_buffer));
    chuni_io_file_mapping = (shared_buffer *)view;
    SetThreadExecutionState(ES_CONTINUOUS | ES_DISPLAY_REQUIRED);
    return S_OK;
}
