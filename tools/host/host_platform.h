/*
 * What strumlight-host needs of its platform: its arguments, the module
 * paths of the working folder's segatools.ini, loading a module by path and
 * finding its exports by name, as the host framework does (dlopen/dlsym here,
 * LoadLibraryW/GetProcAddress on Windows), a plain sleep, a second process
 * for the other module, Ctrl+C, the window it runs in, this process's id and
 * a key press the modules see. Text is UTF-8 throughout: on Windows the
 * platform turns it into wide text at the system's calls, so that a path
 * outside the ANSI code page still loads.
 */
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

struct loaded_module;
struct child_process;

// The command line's arguments after the program's name, as UTF-8.
std::vector<std::string> program_arguments(int argc, char **argv);

// A Windows process loads DLLs of its own width only: the controller module
// is 32-bit, the card reader 64-bit. Natively one host loads both.
enum module_kind { module_controller, module_card_reader };
bool host_loads(module_kind kind);

// `key` of `section` in .\segatools.ini, read as the game's framework reads
// it; empty when the file, the section or the key is missing.
std::string ini_text(const char *section, const char *key);

// `path` made whole against the working folder, for messages.
std::string full_path(const std::string &path);
bool file_exists(const std::string &path);

// Null and a reason in words in *error when the module cannot be loaded.
loaded_module *module_load(const std::string &path, std::string *error);

// Null when the module has no export of that name.
void *module_symbol(loaded_module *module, const char *name);

// An export to find by name, and where its address goes. The tests have
// their own copy (tests/support/module_loader.h): they load modules
// independently of this tool on purpose.
struct module_export_slot {
    const char *name;
    void **slot;
};

// Finds every export, naming each missing one on stderr; false if any is.
template <size_t count>
bool module_resolve(loaded_module *module, const module_export_slot (&exports)[count])
{
    bool complete = true;
    for (const module_export_slot &entry : exports) {
        *entry.slot = module_symbol(module, entry.name);
        if (*entry.slot == nullptr) {
            fprintf(stderr, "strumlight-host: the module has no export %s\n",
                    entry.name);
            complete = false;
        }
    }
    return complete;
}

// module_load, naming the module and the reason on stderr when it fails.
inline loaded_module *module_load_reported(const std::string &path)
{
    std::string error;
    loaded_module *module = module_load(path, &error);
    if (module == nullptr)
        fprintf(stderr, "strumlight-host: cannot load %s: %s\n", path.c_str(),
                error.c_str());
    return module;
}

void sleep_ms(unsigned milliseconds);

// Starts the host that loads `kind` (this program natively; on Windows the
// host of that width, beside this one) with `args`, in a process of its own
// that writes to the same console. It is held before its first step until
// process_resume, so that its debugger output can be watched from its
// start. Null and a reason in *error on failure.
child_process *process_start_host(module_kind kind, const std::vector<std::string> &args,
                                  std::string *error);
unsigned long process_id(const child_process *child);
void process_resume(child_process *child);

// Waits for the process to end (ending it first with `stop`) and frees it;
// its exit status.
int process_finish(child_process *child, bool stop);

// From now on Ctrl+C sets *requested instead of ending the program.
void stop_requests_to(std::atomic<bool> *requested);

// Whether this program has a console window of its own (started by a
// double-click, not from a command prompt), which closes when it ends.
// Never natively.
bool in_own_window(void);
// Says so and waits for a key.
void wait_for_key(void);

// This process's id as the system gives it (getpid, GetCurrentProcessId).
unsigned long current_process_id(void);

/*
 * Presses (`down`) or releases virtual key `vk` so that GetAsyncKeyState in
 * the modules sees it. Windows: through the system's input (SendInput), seen
 * by every process of the session; `modules` is unused. Natively: through
 * the key table of each loaded module that exports
 * compat_set_async_key_state (0x8000 while down, 0 up). False and a reason
 * when the key could not be sent.
 */
bool key_send(const std::vector<loaded_module *> &modules, unsigned vk, bool down,
              std::string *error);
