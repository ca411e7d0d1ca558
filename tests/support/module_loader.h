/*
 * Loading a built module by path the way the host does: privately
 * (RTLD_LOCAL, every symbol bound at once) and finding each export by name.
 * Also captures what the module writes to standard error, where its
 * debugger output goes once loaded this way (the test's own capture hook
 * is not the module's). Nothing here links against a module.
 */
#pragma once

#include <functional>
#include <string>

// The module's handle, or null with the loader's reason in *error. Like the
// host, the tests never unload a module: its threads may still run.
void *open_module_privately(const char *path, std::string *error);

// The export's address, or null when the module has no export of that name.
void *module_export(void *module, const char *name);

// An export to find by name, and where its address goes. strumlight-host
// has a structure of the same name and shape (tools/host/host_platform.h):
// the tests load modules without the host tool's code on purpose, so that a
// fault in the host's loader cannot hide a fault in a module, and the other
// way round.
struct module_export_slot {
    const char *name;
    void **slot;
};

// Finds every export of the table; a test failure names each missing one.
bool find_module_exports(void *module, const module_export_slot *exports,
                         size_t count);
template <size_t count>
bool find_module_exports(void *module, const module_export_slot (&exports)[count])
{
    return find_module_exports(module, exports, count);
}

// True when the test program itself offers `name` to loaded modules. A
// module that leaned on such a copy instead of its own would pass unseen,
// so the load tests first check that the program offers none of them.
bool program_offers_symbol(const char *name);

// Runs `body` with file descriptor 2 sent to a temporary file and returns
// everything written to it meanwhile (a test failure when the
// redirection cannot be made). A module's debug output leaves through its
// logging thread, a moment after the call: the redirection stays until the
// text holds `last_text`, or 5 s have passed.
std::string capture_stderr(const std::function<void()> &body,
                           const std::string &last_text = "");
