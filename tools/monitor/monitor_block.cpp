/*
 * OpenFileMappingA with FILE_MAP_READ opens only a mapping that exists and
 * gives a view that cannot be written; CreateFileMappingA would make (and the
 * modules then zero) a block of the monitor's own. A view given up at a new
 * session stays mapped (a page per game started), so a copy under way on
 * another thread never reads unmapped memory.
 */
#include "tools/monitor/monitor_block.h"

#include "compat/win32.h"

#include <atomic>

static std::atomic<const shared_buffer *> block_view{nullptr};

static const shared_buffer *open_view(void)
{
    HANDLE mapping = OpenFileMappingA(FILE_MAP_READ, FALSE, SHARED_BUFFER_NAME);
    if (mapping == NULL)
        return nullptr;
    const shared_buffer *view = (const shared_buffer *)MapViewOfFile(
        mapping, FILE_MAP_READ, 0, 0, sizeof(shared_buffer));
    // The view keeps the mapping alive, though not its name.
    CloseHandle(mapping);
    return view;
}

std::string monitor_block_copy(void)
{
    const shared_buffer *view = block_view.load();
    if (view == nullptr) {
        view = open_view();
        const shared_buffer *expected = nullptr;
        if (view != nullptr && !block_view.compare_exchange_strong(expected, view))
            view = expected; // another thread mapped it first; this view stays unused
    }
    if (view == nullptr)
        return "";
    return std::string((const char *)view, sizeof(shared_buffer));
}

void monitor_block_reopen(void)
{
    block_view.store(nullptr);
}
