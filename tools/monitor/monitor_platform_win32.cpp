/*
 * Windows: DLLs from System32 alone, and the system's debug-output buffer,
 * read as debug-output viewers do (one reader per session).
 */
#include "tools/monitor/monitor_platform.h"

#include "tools/shared/dbwin_reader.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <shellapi.h>
#include <cstring>
#include <thread>

typedef BOOL(WINAPI *set_default_dll_directories)(DWORD);

// Looked up rather than imported: a Windows 7 without its 2011 loader
// update lacks the call, and the monitor still runs there.
void monitor_keep_dlls_in_system32(void)
{
    set_default_dll_directories set = (set_default_dll_directories)(void *)GetProcAddress(
        GetModuleHandleW(L"kernel32.dll"), "SetDefaultDllDirectories");
    if (set != NULL)
        set(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

static void read_debug_output(dbwin_reader reader, monitor_text_handler on_text)
{
    DWORD process_id;
    std::string text;
    while (dbwin_next(&reader, &process_id, &text))
        on_text((uint32_t)process_id, text);
}

bool monitor_watch_debug_output(monitor_text_handler on_text, std::string *error)
{
    dbwin_reader reader;
    if (!dbwin_open(&reader, error))
        return false;
    // The thread works on its own copy of the reader, so the local one may go when this returns.
    // Nothing joins the thread, and `on_text` runs on it, not on the caller's.
    std::thread(read_debug_output, reader, on_text).detach();
    return true;
}

bool monitor_started_by_double_click(void)
{
    DWORD processes[2];
    // The call returns the number of processes on the console even when the array is too small.
    // Started from a command line, the shell counts too, which makes it 2 or more; a failure gives
    // 0 and so false.
    return GetConsoleProcessList(processes, 2) == 1;
}

void monitor_open_in_browser(const std::string &url)
{
    ShellExecuteA(NULL, "open", url.c_str(), NULL, NULL, SW_SHOWNORMAL);
}

bool monitor_process_alive(uint32_t process_id)
{
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, process_id);
    if (process == NULL)
        return GetLastError() == ERROR_ACCESS_DENIED; // it runs, out of our reach
    // A process handle is signalled once its process has ended, so a wait of zero that times out
    // means it still runs. Opening alone proves little: an ended process can be opened while
    // another handle to it exists.
    bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return running;
}

// The command line's bytes are in the PC's code page.
std::string monitor_working_folder(void)
{
    wchar_t folder[MAX_PATH * 4];
    DWORD length = GetCurrentDirectoryW(sizeof(folder) / sizeof(folder[0]), folder);
    if (length == 0 || length >= sizeof(folder) / sizeof(folder[0]))
        return ".";
    int size = WideCharToMultiByte(CP_UTF8, 0, folder, -1, NULL, 0, NULL, NULL);
    std::string text(size > 0 ? size : 1, '\0');
    WideCharToMultiByte(CP_UTF8, 0, folder, -1, text.data(), size, NULL, NULL);
    text.resize(strlen(text.c_str()));
    return text;
}

// The command line's bytes are in the PC's code page.
std::wstring monitor_wide_path(const std::string &path)
{
    // The length -1 makes the size include the closing null: "a.txt" gives 6, and the resize below
    // brings the result back to 5. When the conversion fails, the size is 0 and the result is
    // empty.
    int size = MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, NULL, 0);
    std::wstring wide(size > 0 ? size : 1, L'\0');
    MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, wide.data(), size);
    wide.resize(wcslen(wide.c_str()));
    return wide;
}
