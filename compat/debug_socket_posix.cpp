/*
 * The session's debug-output socket: /tmp/strumlight-<uid>/debug-<session>.sock,
 * a Unix datagram socket that the reader binds. The folder is made with mode
 * 0700 and used only while it is a real folder of the user's that nobody
 * else can write, so another user can neither read the strings nor feed the
 * reader. The reader takes each sender's process id from the kernel
 * (SO_PASSCRED), so it cannot be forged either.
 */
#include "compat/debug_socket_posix.h"
#include "compat/win32.h"
#include "compat/posix_internal.h"

#include <atomic>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

static std::atomic<int> send_socket{-1};

// The user's folder, made when `create` is set; empty unless it is a folder
// of the user's that only the user can write.
static std::string socket_folder(bool create)
{
    std::string folder = "/tmp/strumlight-" + std::to_string(getuid());
    if (create && mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return "";
    struct stat st;
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != getuid() || (st.st_mode & 022) != 0)
        return "";
    return folder;
}

static std::string socket_path_in(const std::string &folder)
{
    const char *session = getenv("STRUMLIGHT_SESSION");
    std::string name = session && *session ? session : "0";
    if (folder.empty() || name.find('/') != std::string::npos)
        return "";
    std::string path = folder + "/debug-" + name + ".sock";
    return path.size() < sizeof(sockaddr_un::sun_path) ? path : "";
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
    return socket_path_in(socket_folder(true));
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
    std::string path = socket_path_in(socket_folder(false));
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

bool compat_debug_reader_open(compat_debug_reader *reader, std::string *error)
{
    std::string path = compat_debug_socket_path();
    if (path.empty()) {
        *error = "no private folder /tmp/strumlight-" + std::to_string(getuid()) +
                 " for the debug-output socket";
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
            *error = "another debug-output reader is running";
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
    reader->fd = fd;
    reader->path = path;
    return true;
}

bool compat_debug_reader_next(compat_debug_reader *reader, uint32_t *process_id,
                              std::string *text)
{
    static thread_local char data[65536];
    for (;;) {
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        iovec part = {data, sizeof(data)};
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
        text->assign(data, (size_t)got);
        return true;
    }
}

void compat_debug_reader_close(compat_debug_reader *reader)
{
    if (reader->fd < 0)
        return;
    close(reader->fd);
    unlink(reader->path.c_str());
    reader->fd = -1;
}
