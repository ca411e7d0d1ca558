/*
 * The modules' debugger output on Windows, read from the system's
 * debug-output buffer (tools/shared/dbwin_reader.h). Only this process's
 * strings are taken, and those of the card reader process it started; a
 * module sends each line whole.
 */
#include "tools/host/host_log.h"

#include "tools/shared/dbwin_reader.h"

#include <atomic>
#include <cstdio>

struct dbwin_watch {
    dbwin_reader reader;
    void (*on_line)(const std::string &line);
    std::atomic<DWORD> child;
    std::atomic<DWORD> strings_taken;
};

static dbwin_watch watch;

static DWORD WINAPI watch_thread(void *)
{
    DWORD self = GetCurrentProcessId();
    std::string pending[2], text;
    DWORD sender;
    while (dbwin_next(&watch.reader, &sender, &text)) {
        if (sender != self && sender != watch.child.load())
            continue;
        std::string &from = pending[sender == self ? 0 : 1];
        from += text;
        for (size_t end; (end = from.find('\n')) != std::string::npos;) {
            watch.on_line(from.substr(0, end + 1));
            from.erase(0, end + 1);
        }
        watch.strings_taken++;
    }
    return 0;
}

bool debug_output_watch(void (*on_line)(const std::string &line))
{
    watch.on_line = on_line;
    std::string error;
    if (!dbwin_open(&watch.reader, &error)) {
        fprintf(stderr, "strumlight-host: %s\n", error.c_str());
        return false;
    }
    HANDLE thread = CreateThread(NULL, 0, watch_thread, NULL, 0, NULL);
    if (thread == NULL)
        return false;
    CloseHandle(thread);
    return true;
}

void debug_output_also_from(unsigned long process_id)
{
    watch.child.store((DWORD)process_id);
}

void debug_output_drain(void)
{
    // A string sent is taken at once, unless the reader is behind: give it
    // until the strings stop coming, a short while at most.
    for (int i = 0; i < 20; ++i) {
        DWORD before = watch.strings_taken.load();
        Sleep(25);
        if (watch.strings_taken.load() == before)
            return;
    }
}
