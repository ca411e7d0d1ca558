/*
 * The module's debugger output on Windows, read from the system's
 * debug-output buffer (tools/shared/dbwin_reader.h). Only this
 * process's strings are taken; the module sends each line whole. The lines
 * are also written to stderr, as the POSIX build shows them.
 */
#include "tools/host/phone_display.h"

#include "tools/shared/dbwin_reader.h"

#include <cstdio>

struct dbwin_watch {
    dbwin_reader reader;
    void (*on_line)(const std::string &line);
};

static DWORD WINAPI watch_thread(void *context)
{
    dbwin_watch *watch = (dbwin_watch *)context;
    DWORD self = GetCurrentProcessId();
    std::string pending, text;
    DWORD sender;
    while (dbwin_next(&watch->reader, &sender, &text)) {
        if (sender != self)
            continue;
        pending += text;
        for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
            std::string line = pending.substr(0, end + 1);
            fputs(line.c_str(), stderr);
            watch->on_line(line);
            pending.erase(0, end + 1);
        }
    }
    return 0;
}

bool debug_output_watch(void (*on_line)(const std::string &line))
{
    static dbwin_watch watch;
    watch.on_line = on_line;
    std::string error;
    if (!dbwin_open(&watch.reader, &error)) {
        fprintf(stderr, "strumlight-host: %s\n", error.c_str());
        return false;
    }
    HANDLE thread = CreateThread(NULL, 0, watch_thread, &watch, 0, NULL);
    if (thread == NULL)
        return false;
    CloseHandle(thread);
    return true;
}
