/*
 * What strumlight-host needs of its platform: loading a module by path and
 * finding its exports by name, as the host framework does (dlopen/dlsym here,
 * LoadLibrary/GetProcAddress on Windows), a plain sleep, a second
 * process of this program for the card reader module, this process's id and
 * a key press the modules see.
 */
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

struct loaded_module;
struct child_process;

// Null and a reason in *error when the module cannot be loaded.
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

// Starts this program again with `args`, in a process of its own that
// writes to the same console; null and a reason in *error on failure.
child_process *process_start_self(const std::vector<std::string> &args,
                                  std::string *error);

// Waits for the process to end (ending it first with `stop`) and frees it.
void process_finish(child_process *child, bool stop);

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
