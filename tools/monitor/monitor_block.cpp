/*
 * OpenFileMappingA with FILE_MAP_READ opens only a mapping that exists and
 * gives a view that cannot be written; CreateFileMappingA would make (and the
 * modules then zero) a block of the monitor's own.
 */
#include "tools/monitor/monitor_block.h"

#include "compat/win32.h"

#include <atomic>

static std::atomic<const shared_buffer *> block_view{nullptr};

const shared_buffer *monitor_block_view(void)
{
    const shared_buffer *view = block_view.load();
    if (view != nullptr)
        return view;
    HANDLE mapping = OpenFileMappingA(FILE_MAP_READ, FALSE, SHARED_BUFFER_NAME);
    if (mapping == NULL)
        return nullptr;
    view = (const shared_buffer *)MapViewOfFile(mapping, FILE_MAP_READ, 0, 0,
                                                sizeof(shared_buffer));
    // The view keeps the mapping (and on Windows the block) alive.
    CloseHandle(mapping);
    if (view == nullptr)
        return nullptr;
    const shared_buffer *expected = nullptr;
    if (!block_view.compare_exchange_strong(expected, view))
        return expected; // another thread mapped it first; this view stays unused
    return view;
}
