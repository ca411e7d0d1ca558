/*
 * strumlight-stuck-viewer: a debug-output viewer that can stop reading, as
 * a hung one does. It reads the debug output as strumlight-debug-monitor
 * does and prints the same lines, after "monitor ready". On standard input,
 * "stop" makes it stop reading: it keeps the buffer, so the string a
 * process writes next stays unread and every later one waits for it;
 * "read" makes it read again; "pid" asks for its process id. Each command
 * is answered with its own word. With --foreign it only takes the buffer,
 * as a viewer that is not strumlight's does, and reads nothing.
 */
#include "tools/debug-monitor/debug_monitor_lines.h"
#include "tools/shared/dbwin_reader.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <process.h>

static CRITICAL_SECTION print_lock;
static HANDLE reading; // a manual-reset event, set while the viewer reads
static dbwin_reader reader;

static void print(const std::string &text)
{
    EnterCriticalSection(&print_lock);
    fwrite(text.data(), 1, text.size(), stdout);
    fflush(stdout);
    LeaveCriticalSection(&print_lock);
}

static unsigned __stdcall read_strings(void *)
{
    debug_lines lines;
    DWORD process_id;
    std::string text, out;
    while (WaitForSingleObject(reading, INFINITE) == WAIT_OBJECT_0 &&
           dbwin_next(&reader, &process_id, &text)) {
        out.clear();
        debug_lines_add(&lines, (uint32_t)process_id, text, &out);
        print(out);
    }
    print("reading failed\n");
    return 1;
}

// Takes the buffer as a viewer of another maker would: it names no one.
static bool take_buffer_as_another_program(void)
{
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0, 4096,
                                        "DBWIN_BUFFER");
    return mapping != NULL && GetLastError() != ERROR_ALREADY_EXISTS;
}

int main(int argc, char **argv)
{
    InitializeCriticalSection(&print_lock);
    bool foreign = argc == 2 && strcmp(argv[1], "--foreign") == 0;
    reading = CreateEventA(NULL, TRUE, TRUE, NULL);
    std::string error = "the buffer is taken";
    if (reading == NULL || (foreign ? !take_buffer_as_another_program()
                                    : !dbwin_open(&reader, &error))) {
        fprintf(stderr, "strumlight-stuck-viewer: %s\n", error.c_str());
        return 1;
    }
    print("monitor ready\n");
    HANDLE thread = foreign ? NULL
                            : (HANDLE)_beginthreadex(NULL, 0, read_strings, NULL, 0, NULL);
    if (thread == NULL && !foreign)
        return 1;
    char command[64];
    while (fgets(command, sizeof(command), stdin) != NULL) {
        if (strncmp(command, "stop", 4) == 0) {
            ResetEvent(reading);
            print("stop\n");
        } else if (strncmp(command, "read", 4) == 0) {
            SetEvent(reading);
            print("read\n");
        } else if (strncmp(command, "pid", 3) == 0) {
            print("pid " + std::to_string(GetCurrentProcessId()) + "\n");
        } else {
            print("error: stop, read or pid\n");
        }
    }
    return 0;
}
