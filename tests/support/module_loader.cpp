/*
 * dlopen/dlsym on a module's path, and a capture of file descriptor 2.
 */
#include "tests/support/module_loader.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdio.h>
#include <unistd.h>

void *open_module_privately(const char *path, std::string *error)
{
    // RTLD_NOW makes a symbol that cannot be resolved fail this call, with its reason in *error,
    // instead of at some later call into the module. On success *error is left as it was.
    void *module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr)
        *error = dlerror();
    return module;
}

void *module_export(void *module, const char *name)
{
    return dlsym(module, name);
}

bool find_module_exports(void *module, const module_export_slot *exports,
                         size_t count)
{
    // A missing export does not end the loop, so one run reports them all; its slot is left null.
    bool complete = true;
    for (size_t i = 0; i < count; ++i) {
        *exports[i].slot = module_export(module, exports[i].name);
        if (*exports[i].slot == nullptr) {
            ADD_FAILURE() << "the module has no export " << exports[i].name;
            complete = false;
        }
    }
    return complete;
}

bool program_offers_symbol(const char *name)
{
    return dlsym(RTLD_DEFAULT, name) != nullptr;
}

static std::string file_text(FILE *file)
{
    std::string text;
    char chunk[4096];
    ssize_t got;
    // pread takes its own offset. Descriptor 2 is a duplicate of this file's and shares its
    // position, so a seek here would move where the module writes next.
    for (off_t at = 0; (got = pread(fileno(file), chunk, sizeof(chunk), at)) > 0; at += got)
        text.append(chunk, (size_t)got);
    return text;
}

std::string capture_stderr(const std::function<void()> &body, const std::string &last_text)
{
    fflush(stderr);
    FILE *file = tmpfile();
    int saved = dup(STDERR_FILENO);
    if (file == nullptr || saved < 0) {
        ADD_FAILURE() << "cannot redirect standard error";
        if (file != nullptr)
            fclose(file);
        body();
        return "";
    }
    dup2(fileno(file), STDERR_FILENO);
    body();
    fflush(stderr);
    // An empty last_text is found at once, so nothing is waited for. After a time-out the text so
    // far is still returned.
    wait_for_condition([&] { return file_text(file).find(last_text) != std::string::npos; },
                       5000);
    dup2(saved, STDERR_FILENO);
    close(saved);

    std::string text = file_text(file);
    fclose(file);
    return text;
}
