/*
 * LoadLibraryA and GetProcAddress, with the Win32 error code on failure;
 * the second process is this program again, through CreateProcessA.
 */
#include "tools/host/host_platform.h"

#include <windows.h>

loaded_module *module_load(const std::string &path, std::string *error)
{
    HMODULE handle = LoadLibraryA(path.c_str());
    if (handle == nullptr)
        *error = "LoadLibrary failed with error " + std::to_string(GetLastError());
    return (loaded_module *)handle;
}

void *module_symbol(loaded_module *module, const char *name)
{
    return (void *)GetProcAddress((HMODULE)module, name);
}

void sleep_ms(unsigned milliseconds)
{
    Sleep(milliseconds);
}

struct child_process {
    HANDLE process;
};

// The command line as the C runtime splits it again: each argument quoted,
// backslashes doubled before a quote.
static void append_quoted(std::string *line, const std::string &arg)
{
    *line += " \"";
    size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            backslashes++;
            continue;
        }
        line->append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        *line += c;
    }
    line->append(backslashes * 2, '\\');
    *line += '"';
}

child_process *process_start_self(const std::vector<std::string> &args,
                                  std::string *error)
{
    char self[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, self, sizeof(self));
    if (length == 0 || length >= sizeof(self)) {
        *error = "GetModuleFileName failed with error " + std::to_string(GetLastError());
        return nullptr;
    }
    std::string line;
    append_quoted(&line, self);
    for (const std::string &arg : args)
        append_quoted(&line, arg);

    // The child writes where this program writes, console or pipe.
    STARTUPINFOA startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info = {};
    if (!CreateProcessA(self, &line[1], nullptr, nullptr, TRUE, 0, nullptr,
                        nullptr, &startup, &info)) {
        *error = "CreateProcess failed with error " + std::to_string(GetLastError());
        return nullptr;
    }
    CloseHandle(info.hThread);
    return new child_process{info.hProcess};
}

void process_finish(child_process *child, bool stop)
{
    if (stop)
        TerminateProcess(child->process, 1);
    WaitForSingleObject(child->process, INFINITE);
    CloseHandle(child->process);
    delete child;
}

unsigned long current_process_id(void)
{
    return (unsigned long)GetCurrentProcessId();
}

bool key_send(const std::vector<loaded_module *> &, unsigned vk, bool down,
              std::string *error)
{
    INPUT input = {};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = (WORD)vk;
    input.ki.dwFlags = down ? 0 : KEYEVENTF_KEYUP;
    if (SendInput(1, &input, sizeof(input)) == 1)
        return true;
    *error = "SendInput failed with error " + std::to_string(GetLastError());
    return false;
}
