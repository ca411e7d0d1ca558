/*
 * What strumlight-host needs of its platform: loading a module by path and
 * finding its exports by name, as the host framework does (dlopen/dlsym here,
 * LoadLibrary/GetProcAddress on Windows), and a plain sleep.
 */
#pragma once

#include <string>

struct loaded_module;

// Null and a reason in *error when the module cannot be loaded.
loaded_module *module_load(const std::string &path, std::string *error);

// Null when the module has no export of that name.
void *module_symbol(loaded_module *module, const char *name);

void sleep_ms(unsigned milliseconds);
