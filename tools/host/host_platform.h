/*
 * What strumlight-host needs of its platform: loading a module by path and
 * finding its exports by name, as the host framework does (dlopen/dlsym here,
 * LoadLibrary/GetProcAddress on Windows), a plain sleep, and a second
 * process of this program for the card reader module.
 */
#pragma once

#include <string>
#include <vector>

struct loaded_module;
struct child_process;

// Null and a reason in *error when the module cannot be loaded.
loaded_module *module_load(const std::string &path, std::string *error);

// Null when the module has no export of that name.
void *module_symbol(loaded_module *module, const char *name);

void sleep_ms(unsigned milliseconds);

// Starts this program again with `args`, in a process of its own that
// writes to the same console; null and a reason in *error on failure.
child_process *process_start_self(const std::vector<std::string> &args,
                                  std::string *error);

// Waits for the process to end (ending it first with `stop`) and frees it.
void process_finish(child_process *child, bool stop);
