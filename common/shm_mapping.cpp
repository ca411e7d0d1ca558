/*
 * Once mapped, nothing here is undone: the handle and the view live until
 * the process ends, as the modules keep them.
 */
#include "common/shm_mapping.h"

#include <string.h>

shared_buffer_mapping map_named_block(const char *name, DWORD size,
                                      HANDLE *handle, void **view)
{
    *handle = CreateFileMappingA(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0,
                                 size, name);
    if (*handle == NULL)
        return {shared_buffer_create_failed, GetLastError()};
    *view = MapViewOfFile(*handle, FILE_MAP_ALL_ACCESS, 0, 0, size);
    if (*view == NULL) {
        // Nothing holds on to a handle without a view: a later call makes
        // a new one, and keeping this one would lose it for good.
        DWORD error = GetLastError();
        CloseHandle(*handle);
        *handle = NULL;
        return {shared_buffer_view_failed, error};
    }
    return {shared_buffer_mapped, 0};
}

shared_buffer_mapping map_shared_buffer(HANDLE *handle, shared_buffer **view)
{
    void *block = NULL;
    shared_buffer_mapping mapped =
        map_named_block(SHARED_BUFFER_NAME, sizeof(shared_buffer), handle, &block);
    if (mapped.failed_step != shared_buffer_mapped)
        return mapped;
    memset(block, 0, sizeof(shared_buffer));
    *view = (shared_buffer *)block;
    SetThreadExecutionState(ES_CONTINUOUS | ES_DISPLAY_REQUIRED);
    return mapped;
}
