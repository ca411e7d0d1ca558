/*
 * dlopen with RTLD_LOCAL: the module must work without putting its symbols
 * into the global namespace, as a DLL does. The second process is this
 * program again, spawned from /proc/self/exe. segatools.ini is read by the
 * Win32 stand-in's reader, the one the modules read it with.
 */
#include "tools/host/host_platform.h"
#include "tools/shared/spawn_posix.h"

#include "compat/win32.h"
#include "compat/posix_internal.h"

#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

std::vector<std::string> program_arguments(int argc, char **argv)
{
    return std::vector<std::string>(argv + 1, argv + argc);
}

bool host_loads(module_kind)
{
    return true;
}

static std::wstring widen(const char *text)
{
    std::wstring wide;
    for (; *text != '\0'; ++text)
        wide += (wchar_t)(unsigned char)*text; // section and key names are ASCII
    return wide;
}

std::string ini_text(const char *section, const char *key)
{
    wchar_t value[4096];
    GetPrivateProfileStringW(widen(section).c_str(), widen(key).c_str(), L"", value,
                             sizeof(value) / sizeof(value[0]), L".\\segatools.ini");
    return compat_utf8(value);
}

std::string full_path(const std::string &path)
{
    if (!path.empty() && path[0] == '/')
        return path;
    char folder[PATH_MAX];
    if (getcwd(folder, sizeof(folder)) == nullptr)
        return path;
    return std::string(folder) + "/" + (path.compare(0, 2, "./") == 0 ? path.substr(2) : path);
}

bool file_exists(const std::string &path)
{
    struct stat status;
    return stat(path.c_str(), &status) == 0;
}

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

child_process *process_start_host(module_kind, const std::vector<std::string> &args,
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

unsigned long process_id(const child_process *child)
{
    return (unsigned long)child->pid;
}

void process_resume(child_process *)
{
    // posix_spawn has started it already; its debugger output is its stderr,
    // which it shares with this process.
}

int process_finish(child_process *child, bool stop)
{
    if (stop)
        kill(child->pid, SIGTERM);
    int status = 0;
    while (waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
    }
    delete child;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

static std::atomic<bool> *stop_requested;

static void on_interrupt(int)
{
    stop_requested->store(true);
}

void stop_requests_to(std::atomic<bool> *requested)
{
    stop_requested = requested;
    struct sigaction action = {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
}

bool in_own_window(void)
{
    return false; // a terminal stays open after its programs
}

void wait_for_key(void)
{
    // Not called: in_own_window says no.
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
