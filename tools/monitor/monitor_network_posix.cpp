/*
 * The network's answers natively: getifaddrs for the adapters; the port's
 * holders from /proc/net, each socket's owner found among the processes'
 * open files (only this user's can be looked into, so another user's
 * holder stays unnamed). Linux has no firewall of Windows' kind to ask.
 */
#include "tools/monitor/monitor_network.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

static std::wstring widened(const std::string &text)
{
    return std::wstring(text.begin(), text.end());
}

bool network_query_adapters(std::vector<network_adapter> *adapters)
{
    ifaddrs *list;
    if (getifaddrs(&list) != 0)
        return false;
    for (ifaddrs *entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET ||
            !(entry->ifa_flags & IFF_UP))
            continue;
        char text[INET_ADDRSTRLEN];
        const sockaddr_in *address = (const sockaddr_in *)entry->ifa_addr;
        if (!inet_ntop(AF_INET, &address->sin_addr, text, sizeof(text)))
            continue;
        network_link link = (entry->ifa_flags & IFF_LOOPBACK)      ? network_link_loopback
                            : (entry->ifa_flags & IFF_POINTOPOINT) ? network_link_tunnel
                                                                   : network_link_lan;
        adapters->push_back({widened(entry->ifa_name), L"", link, text});
    }
    freeifaddrs(list);
    return true;
}

/*
 * The inodes of the sockets on `port` in one /proc/net table: for TCP only
 * the listening ones (state 0A), as a connection out from that port does not
 * stop the controller from listening. False when the table is unreadable.
 */
static bool table_inodes(const char *path, uint16_t port, bool tcp,
                         std::set<unsigned long> *inodes)
{
    std::ifstream table(path);
    if (!table)
        return false;
    std::string line;
    std::getline(table, line); // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, skip;
        unsigned long inode = 0;
        fields >> slot >> local >> remote >> state;
        for (int i = 0; i < 5; ++i)
            fields >> skip; // queues, timer, retransmits, uid, timeout
        fields >> inode;
        size_t colon = local.rfind(':');
        if (!fields || colon == std::string::npos ||
            strtoul(local.c_str() + colon + 1, nullptr, 16) != port)
            continue;
        if (!tcp || state == "0A")
            inodes->insert(inode);
    }
    return true;
}

// The program of a process: its file's path, or its name when the path
// cannot be read.
static std::wstring program_of(const std::string &process)
{
    char path[4096];
    ssize_t got = readlink(("/proc/" + process + "/exe").c_str(), path, sizeof(path) - 1);
    if (got > 0)
        return widened(std::string(path, got));
    std::ifstream comm("/proc/" + process + "/comm");
    std::string name;
    std::getline(comm, name);
    return widened(name);
}

// Each process whose open files hold one of the sockets.
static void find_owners(uint16_t port, bool tcp, const std::set<unsigned long> &inodes,
                        std::vector<network_holder> *holders)
{
    std::set<unsigned long> unowned = inodes;
    DIR *processes = opendir("/proc");
    for (dirent *process; processes != nullptr && (process = readdir(processes)) != nullptr;) {
        char *end;
        unsigned long id = strtoul(process->d_name, &end, 10);
        std::string fd_folder = std::string("/proc/") + process->d_name + "/fd";
        DIR *files = *end == '\0' ? opendir(fd_folder.c_str()) : nullptr;
        bool owns = false;
        for (dirent *file; files != nullptr && (file = readdir(files)) != nullptr;) {
            char target[64];
            ssize_t got = readlink((fd_folder + "/" + file->d_name).c_str(), target,
                                   sizeof(target) - 1);
            unsigned long inode;
            if (got <= 0)
                continue;
            target[got] = '\0';
            if (sscanf(target, "socket:[%lu]", &inode) == 1 && unowned.erase(inode) > 0)
                owns = true;
        }
        if (files != nullptr)
            closedir(files);
        if (owns)
            holders->push_back({port, tcp, (uint32_t)id, program_of(process->d_name)});
    }
    if (processes != nullptr)
        closedir(processes);
    if (!unowned.empty())
        holders->push_back({port, tcp, 0, L""});
}

bool network_query_holders(uint16_t port, bool tcp, std::vector<network_holder> *holders)
{
    std::set<unsigned long> inodes;
    const char *v4 = tcp ? "/proc/net/tcp" : "/proc/net/udp";
    const char *v6 = tcp ? "/proc/net/tcp6" : "/proc/net/udp6";
    if (!table_inodes(v4, port, tcp, &inodes))
        return false;
    table_inodes(v6, port, tcp, &inodes); // absent where IPv6 is off
    if (!inodes.empty())
        find_owners(port, tcp, inodes, holders);
    return true;
}

bool network_query_firewall(network_answers *)
{
    return false;
}
