#include "tests/support/plain_support.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <dirent.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

double monotonic_ms(void)
{
    return std::chrono::duration<double, std::milli>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t monotonic_ns(void)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A socket of `socket_type` bound to a free port of 127.0.0.1, or -1.
static int bind_free_loopback(int socket_type, uint16_t *port)
{
    int fd = socket(AF_INET, socket_type, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // The zeroed sin_port asks the kernel to choose a free port, which getsockname then writes
    // back into address.
    if (fd < 0 || bind(fd, (sockaddr *)&address, sizeof(address)) != 0 ||
        getsockname(fd, (sockaddr *)&address, &length) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    *port = ntohs(address.sin_port);
    return fd;
}

uint16_t free_loopback_port(int socket_type)
{
    uint16_t port = 0;
    int fd = bind_free_loopback(socket_type, &port);
    if (fd < 0)
        return 0;
    close(fd);
    return port;
}

int listen_on_loopback(uint16_t *port)
{
    return hold_loopback_port(SOCK_STREAM, port);
}

int hold_loopback_port(int socket_type, uint16_t *port)
{
    int fd = bind_free_loopback(socket_type, port);
    if (fd >= 0 && socket_type == SOCK_STREAM && listen(fd, 1) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

size_t count_of(const std::string &text, const std::string &part)
{
    size_t count = 0;
    // Moving on by one character counts overlaps: "aa" stands three times in "aaaa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        count++;
    return count;
}

double percentile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    // Adding 0.5 before the cast rounds to the nearest index: four values at 0.5 give 0.5 * 3 +
    // 0.5 = 2, the third value. A fraction outside 0 to 1 would index past the ends.
    return values[(size_t)(fraction * (double)(values.size() - 1) + 0.5)];
}

// Entries of a /proc folder of the process, "." and ".." not counted.
static int count_entries(const std::string &path)
{
    int count = 0;
    DIR *dir = opendir(path.c_str());
    // A folder that cannot be opened counts as 0. When a process counts its own descriptors, the
    // one opendir holds is among them, equally in each count, so comparisons still hold.
    for (dirent *entry; dir != NULL && (entry = readdir(dir)) != NULL;)
        count += entry->d_name[0] != '.';
    if (dir != NULL)
        closedir(dir);
    return count;
}

int open_fd_count(pid_t pid)
{
    return count_entries("/proc/" + std::to_string(pid) + "/fd");
}

int thread_count(pid_t pid)
{
    return count_entries("/proc/" + std::to_string(pid) + "/task");
}

process_state process_state_now(void)
{
    return {open_fd_count(getpid()), thread_count(getpid())};
}
