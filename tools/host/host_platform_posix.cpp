/*
 * dlopen with RTLD_LOCAL: the module must work without putting its symbols
 * into the global namespace, as a DLL does. The second process is this
 * program again, spawned from /proc/self/exe.
 */
#include "tools/host/host_platform.h"
#include "tools/shared/spawn_posix.h"

#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

loaded_module *module_load(const std::string &path, std::string *error)
{
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
        *error = dlerror();
    return (loaded_module *)handle;
}

void *module_symbol(loaded_module *module, const char *name)
{
    return dlsym((void *)module, name);
}

void sleep_ms(unsigned milliseconds)
{
    struct timespec delay = {(time_t)(milliseconds / 1000),
                             (long)(milliseconds % 1000) * 1000000L};
    nanosleep(&delay, nullptr);
}

struct child_process {
    pid_t pid;
};

child_process *process_start_self(const std::vector<std::string> &args,
                                  std::string *error)
{
    pid_t pid;
    int err = spawn_program("/proc/self/exe", args, spawn_options{}, &pid);
    if (err != 0) {
        *error = strerror(err);
        return nullptr;
    }
    return new child_process{pid};
}

void process_finish(child_process *child, bool stop)
{
    if (stop)
        kill(child->pid, SIGTERM);
    int status;
    while (waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
    }
    delete child;
}

unsigned long current_process_id(void)
{
    return (unsigned long)getpid();
}

bool key_send(const std::vector<loaded_module *> &modules, unsigned vk, bool down,
              std::string *error)
{
    // Each module links its own copy of the Win32 stand-in, and with it its
    // own key table: every one of them must hear of the key.
    typedef void set_key_fn(int vk, int16_t state);
    bool sent = false;
    for (loaded_module *module : modules) {
        auto set_key = (set_key_fn *)module_symbol(module, "compat_set_async_key_state");
        if (set_key == nullptr)
            continue;
        set_key((int)vk, down ? (int16_t)0x8000 : (int16_t)0);
        sent = true;
    }
    if (!sent)
        *error = "no loaded module exports compat_set_async_key_state";
    return sent;
}
