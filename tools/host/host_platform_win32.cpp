/*
 * The wide calls throughout (the command line, LoadLibraryW, CreateProcessW,
 * GetPrivateProfileStringW), with UTF-8 on this side of them: the narrow
 * ones pass the ANSI code page, which cannot hold every folder name. A
 * failed load is explained in words, with the DLL's width read from its
 * header when Windows says only "bad format".
 */
#include "tools/host/host_platform.h"

#include "tools/shared/pe_header.h"

#include <windows.h>

#include <conio.h>
#include <shellapi.h>

static const char *const host_programs[] = {"strumlight-host-chuniio.exe",
                                            "strumlight-host-aimeio.exe"};

static std::wstring widen(const std::string &text)
{
    int length = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    std::wstring wide(length > 0 ? length - 1 : 0, L'\0');
    if (length > 1)
        MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, &wide[0], length);
    return wide;
}

static std::string narrow(const wchar_t *text)
{
    int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string utf8(length > 0 ? length - 1 : 0, '\0');
    if (length > 1)
        WideCharToMultiByte(CP_UTF8, 0, text, -1, &utf8[0], length, nullptr, nullptr);
    return utf8;
}

static UINT console_code_page;

static void restore_code_page(void)
{
    SetConsoleOutputCP(console_code_page);
}

std::vector<std::string> program_arguments(int, char **)
{
    // What this program prints is UTF-8, paths included; the console shows
    // it as such until the program ends.
    console_code_page = GetConsoleOutputCP();
    if (console_code_page != 0 && SetConsoleOutputCP(CP_UTF8))
        atexit(restore_code_page);

    int count = 0;
    wchar_t **wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> args;
    for (int i = 1; wide != nullptr && i < count; ++i)
        args.push_back(narrow(wide[i]));
    LocalFree(wide);
    return args;
}

static module_kind own_kind(void)
{
    return sizeof(void *) == 4 ? module_controller : module_card_reader;
}

bool host_loads(module_kind kind)
{
    return kind == own_kind();
}

std::string ini_text(const char *section, const char *key)
{
    wchar_t value[4096];
    GetPrivateProfileStringW(widen(section).c_str(), widen(key).c_str(), L"", value,
                             sizeof(value) / sizeof(value[0]), L".\\segatools.ini");
    return narrow(value);
}

std::string full_path(const std::string &path)
{
    wchar_t whole[MAX_PATH * 4];
    DWORD length = GetFullPathNameW(widen(path).c_str(), sizeof(whole) / sizeof(whole[0]),
                                    whole, nullptr);
    return length == 0 || length >= sizeof(whole) / sizeof(whole[0]) ? path : narrow(whole);
}

bool file_exists(const std::string &path)
{
    return GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Why Windows calls the DLL of `path` of a bad format: most often its
// width. This host loads only its own kind of module, which has one width.
static std::string bad_format_reason(const std::string &path)
{
    FILE *file = _wfopen(widen(path).c_str(), L"rb");
    uint16_t machine = 0;
    bool read = file != nullptr && pe_file_machine(file, &machine);
    if (file != nullptr)
        fclose(file);
    if (!read)
        return "this is not a Windows DLL";
    int bits = pe_machine_bits(machine);
    if (bits == 0)
        return "this DLL is for another kind of processor";
    if (bits == (int)sizeof(void *) * 8)
        return "this DLL is damaged";
    if (own_kind() == module_controller)
        return "this is a 64-bit DLL, and the controller module is 32-bit: a card reader "
               "module goes to --aimeio or [aimeio] path";
    return "this is a 32-bit DLL, and the card reader module is 64-bit: a controller "
           "module goes to --chuniio or [chuniio] path";
}

static std::string load_failure(const std::string &path, DWORD code)
{
    std::string number = " (error " + std::to_string(code) + ")";
    if (code == ERROR_BAD_EXE_FORMAT)
        return bad_format_reason(path) + number;
    if (code == ERROR_MOD_NOT_FOUND && !file_exists(path)) {
        std::string whole = full_path(path);
        return (whole == path ? "no such file" : "no such file: " + whole) + number;
    }
    if (code == ERROR_MOD_NOT_FOUND)
        return "a DLL that it needs is missing" + number;
    wchar_t text[512];
    DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, code, 0, text, sizeof(text) / sizeof(text[0]),
                                  nullptr);
    while (length > 0 && (text[length - 1] == L'\n' || text[length - 1] == L'\r' ||
                          text[length - 1] == L'.'))
        text[--length] = L'\0';
    return (length > 0 ? narrow(text) : std::string("LoadLibrary failed")) + number;
}

loaded_module *module_load(const std::string &path, std::string *error)
{
    HMODULE handle = LoadLibraryW(widen(path).c_str());
    if (handle == nullptr)
        *error = load_failure(path, GetLastError());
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
    HANDLE thread; // its first, held until process_resume
    DWORD id;
};

// The command line as the C runtime and CommandLineToArgvW split it again:
// each argument quoted, backslashes doubled before a quote. Byte by byte
// works on UTF-8, whose multi-byte characters hold neither '\\' nor '"'.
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

// The host of `kind`'s width: this program, or the other one in its folder.
static bool host_program(module_kind kind, std::string *program, std::string *error)
{
    wchar_t self[MAX_PATH * 4];
    DWORD size = sizeof(self) / sizeof(self[0]);
    DWORD length = GetModuleFileNameW(nullptr, self, size);
    if (length == 0 || length >= size) {
        *error = "GetModuleFileName failed with error " + std::to_string(GetLastError());
        return false;
    }
    *program = narrow(self);
    if (kind == own_kind())
        return true;
    size_t folder_end = program->find_last_of("\\/");
    std::string folder = folder_end == std::string::npos ? "." : program->substr(0, folder_end);
    *program = folder + "\\" + host_programs[kind];
    if (file_exists(*program))
        return true;
    *error = std::string(kind == module_controller ? "the controller" : "the card reader") +
             " runs in " + host_programs[kind] + ", which is not beside this program in " +
             folder;
    return false;
}

child_process *process_start_host(module_kind kind, const std::vector<std::string> &args,
                                  std::string *error)
{
    std::string program;
    if (!host_program(kind, &program, error))
        return nullptr;
    std::string line;
    append_quoted(&line, program);
    for (const std::string &arg : args)
        append_quoted(&line, arg);
    std::wstring wide_line = widen(line.substr(1));

    // The child writes where this program writes, console or pipe.
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info = {};
    if (!CreateProcessW(widen(program).c_str(), &wide_line[0], nullptr, nullptr, TRUE,
                        CREATE_SUSPENDED, nullptr, nullptr, &startup, &info)) {
        *error = "CreateProcess failed with error " + std::to_string(GetLastError());
        return nullptr;
    }
    return new child_process{info.hProcess, info.hThread, info.dwProcessId};
}

unsigned long process_id(const child_process *child)
{
    return (unsigned long)child->id;
}

void process_resume(child_process *child)
{
    ResumeThread(child->thread);
}

int process_finish(child_process *child, bool stop)
{
    if (stop)
        TerminateProcess(child->process, 1);
    WaitForSingleObject(child->process, INFINITE);
    DWORD status = 1;
    GetExitCodeProcess(child->process, &status);
    CloseHandle(child->thread);
    CloseHandle(child->process);
    delete child;
    return (int)status;
}

static std::atomic<bool> *stop_requested;

static BOOL WINAPI on_console_event(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
        return FALSE;
    stop_requested->store(true);
    return TRUE;
}

void stop_requests_to(std::atomic<bool> *requested)
{
    stop_requested = requested;
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

bool in_own_window(void)
{
    // A console that a double-click opened holds this process alone; one
    // of a command prompt holds the prompt as well.
    DWORD processes[2];
    return GetConsoleProcessList(processes, 2) == 1;
}

void wait_for_key(void)
{
    printf("Press a key to close this window.\n");
    fflush(stdout);
    _getch();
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
