/*
 * The session's debug-output socket, debug-<session>.sock, a Unix datagram
 * socket that the reader binds, in the first of these folders that is a
 * real folder of the user's that nobody else can write:
 *   $XDG_RUNTIME_DIR/strumlight, when $XDG_RUNTIME_DIR is an absolute path
 *     to a folder of the user's alone (mode 0700);
 *   ${TMPDIR:-/tmp}/strumlight-<uid>;
 *   $HOME/.cache/strumlight.
 * Another user can make the folder in the shared temporary folder first,
 * and so deny the log view; the folders before and after it are the user's
 * own. Readers and senders of the same user and environment take the same
 * folder, so they meet. A folder that is not the user's alone is never
 * used, so another user can neither read the strings nor feed the reader.
 * The reader takes each sender's process id from the kernel (SO_PASSCRED),
 * so it cannot be forged either. Beside the socket, debug-<session>.holder
 * names the reader that holds it, for a second reader to name.
 */
#include "compat/debug_socket_posix.h"
#include "compat/win32.h"
#include "compat/posix_internal.h"

#include <atomic>
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

static std::atomic<int> send_socket{-1};

// Whether `folder` is a real folder of the user's that only the user can
// write, in a folder where nobody else can move it away: one that others
// cannot write, or a sticky one such as /tmp. Made first (mode 0700), its
// parent too, when `create` is set; a folder that cannot be made fails the
// checks.
static bool private_folder(const std::string &folder, bool create)
{
    std::string parent = folder.substr(0, folder.rfind('/'));
    if (create) {
        mkdir(parent.c_str(), 0700);
        mkdir(folder.c_str(), 0700);
    }
    struct stat above, st;
    return stat(parent.c_str(), &above) == 0 &&
           ((above.st_mode & 022) == 0 || (above.st_mode & S_ISVTX) != 0) &&
           lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid() &&
           (st.st_mode & 022) == 0;
}

// The value of the environment variable `name` when it is an absolute path.
static std::string absolute_path_from(const char *name)
{
    const char *value = getenv(name);
    return value != NULL && value[0] == '/' ? value : "";
}

// $XDG_RUNTIME_DIR/strumlight, when $XDG_RUNTIME_DIR is what it should be:
// the user's alone.
static std::string runtime_folder(void)
{
    std::string runtime = absolute_path_from("XDG_RUNTIME_DIR");
    struct stat st;
    if (runtime.empty() || lstat(runtime.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != getuid() || (st.st_mode & 077) != 0)
        return "";
    return runtime + "/strumlight";
}

static std::string shared_temporary_folder(void)
{
    std::string folder = absolute_path_from("TMPDIR");
    return (folder.empty() ? "/tmp" : folder) + "/strumlight-" + std::to_string(getuid());
}

static std::string home_cache_folder(void)
{
    std::string home = absolute_path_from("HOME");
    return home.empty() ? "" : home + "/.cache/strumlight";
}

// Where the socket may go, in the order tried; each gives an empty path when
// it does not apply here.
static std::string (*const folder_choices[])(void) = {runtime_folder, shared_temporary_folder,
                                                      home_cache_folder};

// The socket's path in the first folder that suits (made when `create` is
// set), or empty; `tried` gets the folders that did not suit.
static std::string socket_path(bool create, std::string *tried)
{
    const char *session = getenv("STRUMLIGHT_SESSION");
    std::string name = session && *session ? session : "0";
    if (name.find('/') != std::string::npos)
        return "";
    for (auto choice : folder_choices) {
        std::string folder = choice();
        if (folder.empty())
            continue;
        std::string path = folder + "/debug-" + name + ".sock";
        if (path.size() < sizeof(sockaddr_un::sun_path) && private_folder(folder, create))
            return path;
        if (tried != NULL)
            *tried += (tried->empty() ? "" : ", ") + folder;
    }
    return "";
}

static sockaddr_un socket_address(const std::string &path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

std::string compat_debug_socket_path(void)
{
    return socket_path(true, NULL);
}

// One non-blocking socket serves every sender thread of the process.
static int sender(void)
{
    int fd = send_socket.load();
    if (fd >= 0)
        return fd;
    fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int expected = -1;
    if (fd >= 0 && !send_socket.compare_exchange_strong(expected, fd)) {
        close(fd);
        return expected;
    }
    return fd;
}

void compat_debug_socket_send(const char *text, size_t length)
{
    std::string path = socket_path(false, NULL);
    int fd = path.empty() ? -1 : sender();
    if (fd < 0)
        return;
    sockaddr_un address = socket_address(path);
    // No reader (ENOENT, ECONNREFUSED) or a full queue (EAGAIN): dropped.
    ssize_t sent = sendto(fd, text, length, MSG_DONTWAIT | MSG_NOSIGNAL,
                          (const sockaddr *)&address, sizeof(address));
    (void)sent;
}

static bool fail(std::string *error, const std::string &what)
{
    *error = what + ": " + strerror(errno);
    return false;
}

// True when a reader is bound at `path` and takes datagrams.
static bool reader_listens(const std::string &path)
{
    int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return false;
    sockaddr_un address = socket_address(path);
    bool listens = connect(probe, (const sockaddr *)&address, sizeof(address)) == 0;
    close(probe);
    return listens;
}

static std::string holder_path(const std::string &socket_path)
{
    return socket_path.substr(0, socket_path.rfind('.')) + ".holder";
}

// The file this program runs from, without its folder.
static std::string program_name(void)
{
    char path[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", path, sizeof(path));
    if (length <= 0 || length == (ssize_t)sizeof(path))
        return program_invocation_short_name;
    std::string name(path, (size_t)length);
    return name.substr(name.rfind('/') + 1);
}

// Names this process as the reader of the socket at `path`: its process id,
// its program and the socket's inode, which tells the file of a reader gone
// from that of the one bound now. Written whole or not at all.
static void write_holder(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return;
    std::string holder = holder_path(path);
    std::string written = holder + "." + std::to_string(getpid());
    FILE *out = fopen(written.c_str(), "w");
    if (out == NULL)
        return;
    bool whole = fprintf(out, "%d %llu %s\n", (int)getpid(), (unsigned long long)st.st_ino,
                         program_name().c_str()) > 0;
    if (fclose(out) == 0 && whole)
        rename(written.c_str(), holder.c_str());
    else
        unlink(written.c_str());
}

// The reader bound at `path`, in words: the program and process id that its
// holder file names, when that file is of the socket bound now and its
// process runs; else another program's, which bound it without one.
static std::string holder_of(const std::string &path)
{
    FILE *in = fopen(holder_path(path).c_str(), "r");
    int process_id = 0;
    unsigned long long inode = 0;
    char name[256];
    bool named = in != NULL && fscanf(in, "%d %llu %255[^\n]", &process_id, &inode, name) == 3;
    if (in != NULL)
        fclose(in);
    struct stat st;
    if (named && process_id > 0 && lstat(path.c_str(), &st) == 0 && st.st_ino == inode &&
        (kill(process_id, 0) == 0 || errno == EPERM))
        return std::string(name) + " (pid " + std::to_string(process_id) + ")";
    return "another program (not one of strumlight's)";
}

bool compat_debug_reader_open(compat_debug_reader *reader, std::string *error)
{
    std::string tried;
    std::string path = socket_path(true, &tried);
    if (path.empty()) {
        *error = "no private folder for the debug-output socket (" +
                 (tried.empty() ? "STRUMLIGHT_SESSION holds a /" : "not the user's alone: " + tried) +
                 ")";
        return false;
    }
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fail(error, "socket");
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
    sockaddr_un address = socket_address(path);
    int bound = bind(fd, (const sockaddr *)&address, sizeof(address));
    if (bound != 0 && errno == EADDRINUSE) {
        if (reader_listens(path)) {
            close(fd);
            *error = "another debug-output reader is running: " + holder_of(path) +
                     " holds the debug output";
            return false;
        }
        unlink(path.c_str());
        bound = bind(fd, (const sockaddr *)&address, sizeof(address));
    }
    if (bound != 0) {
        fail(error, "bind " + path);
        close(fd);
        return false;
    }
    write_holder(path);
    reader->fd = fd;
    reader->path = path;
    reader->holder = holder_path(path);
    reader->datagram.assign(65536, 0);
    return true;
}

bool compat_debug_reader_next(compat_debug_reader *reader, uint32_t *process_id,
                              std::string *text)
{
    for (;;) {
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        iovec part = {reader->datagram.data(), reader->datagram.size()};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        ssize_t got = recvmsg(reader->fd, &message, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        cmsghdr *header = CMSG_FIRSTHDR(&message);
        if (header == NULL || header->cmsg_type != SCM_CREDENTIALS)
            continue;
        ucred sender_id;
        memcpy(&sender_id, CMSG_DATA(header), sizeof(sender_id));
        if (sender_id.uid != getuid())
            continue;
        *process_id = (uint32_t)sender_id.pid;
        text->assign(reader->datagram.data(), (size_t)got);
        return true;
    }
}

void compat_debug_reader_close(compat_debug_reader *reader)
{
    if (reader->fd < 0)
        return;
    close(reader->fd);
    unlink(reader->path.c_str());
    unlink(reader->holder.c_str());
    reader->fd = -1;
}
