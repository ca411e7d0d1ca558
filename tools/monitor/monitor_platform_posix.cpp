/*
 * The native platform: the stand-in's debug-output socket.
 */
#include "tools/monitor/monitor_platform.h"

#include "compat/debug_socket_posix.h"

#include "aimeio/src/card_text.h"

#include <sys/socket.h>
#include <netinet/in.h>
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <thread>
#include <unistd.h>

static char socket_path[108]; // sockaddr_un's room
static char holder_path[sizeof(socket_path) + 8];

// Stopped by a signal, the monitor takes its socket and the file that names
// it along, so that the session's folder does not fill with dead readers'.
static void remove_socket_and_end(int signal_number)
{
    unlink(socket_path);
    unlink(holder_path);
    _exit(128 + signal_number);
}

static void remove_socket_at_stop(const compat_debug_reader &reader)
{
    strncpy(socket_path, reader.path.c_str(), sizeof(socket_path) - 1);
    strncpy(holder_path, reader.holder.c_str(), sizeof(holder_path) - 1);
    struct sigaction action = {};
    action.sa_handler = remove_socket_and_end;
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP})
        sigaction(signal_number, &action, nullptr);
}

// Natively no library is looked for beside the program.
void monitor_keep_dlls_in_system32(void)
{
}

static void read_debug_output(compat_debug_reader reader, monitor_text_handler on_text)
{
    uint32_t process_id;
    std::string text;
    while (compat_debug_reader_next(&reader, &process_id, &text))
        on_text(process_id, text);
    compat_debug_reader_close(&reader);
}

bool monitor_watch_debug_output(monitor_text_handler on_text, std::string *error)
{
    compat_debug_reader reader;
    if (!compat_debug_reader_open(&reader, error))
        return false;
    remove_socket_at_stop(reader);
    std::thread(read_debug_output, reader, on_text).detach();
    return true;
}

// Natively the monitor is started from a terminal (or a script): nothing to
// open.
bool monitor_started_by_double_click(void)
{
    return false;
}

void monitor_open_in_browser(const std::string &)
{
}

bool monitor_process_alive(uint32_t process_id)
{
    // EPERM: it runs, as another user's process.
    return process_id != 0 && (kill((pid_t)process_id, 0) == 0 || errno == EPERM);
}

// The command line's bytes are UTF-8, decoded as a card file's are.
std::string monitor_working_folder(void)
{
    char folder[4096];
    return getcwd(folder, sizeof(folder)) ? folder : ".";
}

std::wstring monitor_wide_path(const std::string &path)
{
    std::wstring wide;
    FILE *bytes = fmemopen((void *)path.data(), path.size(), "rb");
    if (bytes == NULL)
        return wide;
    card_text text;
    card_text_start(&text, bytes);
    for (long c; (c = card_text_peek(&text)) >= 0; card_text_take(&text))
        wide += (wchar_t)c;
    fclose(bytes);
    return wide;
}
