/*
 * The module's debugger output on Windows, read as debug-output viewers do:
 * the DBWIN_BUFFER mapping with its DBWIN_BUFFER_READY and DBWIN_DATA_READY
 * events, which OutputDebugStringA fills when no debugger is attached. Only
 * this process's strings are taken; the module sends each line whole. The
 * lines are also written to stderr, as the POSIX build shows them.
 */
#include "tools/host/phone_display.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

struct dbwin_buffer {
    DWORD process_id;
    char text[4096 - sizeof(DWORD)];
};

struct dbwin_watch {
    HANDLE buffer_ready, data_ready;
    const dbwin_buffer *view;
    void (*on_line)(const std::string &line);
};

static DWORD WINAPI watch_thread(void *context)
{
    dbwin_watch *watch = (dbwin_watch *)context;
    DWORD self = GetCurrentProcessId();
    std::string pending;
    for (;;) {
        if (WaitForSingleObject(watch->data_ready, INFINITE) != WAIT_OBJECT_0)
            return 0;
        if (watch->view->process_id == self) {
            size_t length = strnlen(watch->view->text, sizeof(watch->view->text));
            pending.append(watch->view->text, length);
        }
        SetEvent(watch->buffer_ready);
        for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
            std::string line = pending.substr(0, end + 1);
            fputs(line.c_str(), stderr);
            watch->on_line(line);
            pending.erase(0, end + 1);
        }
    }
}

bool debug_output_watch(void (*on_line)(const std::string &line))
{
    static dbwin_watch watch;
    watch.on_line = on_line;
    watch.buffer_ready = CreateEventA(NULL, FALSE, TRUE, "DBWIN_BUFFER_READY");
    watch.data_ready = CreateEventA(NULL, FALSE, FALSE, "DBWIN_DATA_READY");
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE,
                                        0, sizeof(dbwin_buffer), "DBWIN_BUFFER");
    if (watch.buffer_ready == NULL || watch.data_ready == NULL || mapping == NULL)
        return false;
    watch.view = (const dbwin_buffer *)MapViewOfFile(mapping, FILE_MAP_READ, 0, 0,
                                                     sizeof(dbwin_buffer));
    if (watch.view == NULL)
        return false;
    HANDLE thread = CreateThread(NULL, 0, watch_thread, &watch, 0, NULL);
    if (thread == NULL)
        return false;
    CloseHandle(thread);
    return true;
}
