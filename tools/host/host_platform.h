/*
 * What strumlight-host needs of its platform: loading a module by path and
 * finding its exports by name, as the host framework does (dlopen/dlsym here,
 * LoadLibrary/GetProcAddress on Windows), a plain sleep, and a second
 * process of this program for the card reader module.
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

// An export to find by name, and where its address goes.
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

void sleep_ms(unsigned milliseconds);

// Starts this program again with `args`, in a process of its own that
// writes to the same console; null and a reason in *error on failure.
child_process *process_start_self(const std::vector<std::string> &args,
                                  std::string *error);

// Waits for the process to end (ending it first with `stop`) and frees it.
void process_finish(child_process *child, bool stop);
