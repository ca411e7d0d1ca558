/*
 * POSIX sockets for the phone's end: resolving the PC, connecting or
 * binding, sending whole packets, and cutting the PC's stream into packets.
 */
#include "tools/phone/phone_link.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// Gives the phone's end one link for TCP and UDP. phone_open resolves the PC, then connects or
// binds a datagram socket, and notes the local address and port that phone_con_for later
// announces. phone_receive returns one packet at a time: a datagram as it comes or, over TCP, a
// piece cut from link->stream, where bytes wait until a packet is complete. After phone_close the
// descriptor is -1.
static bool resolve(const std::string &host, uint16_t port, sockaddr_in *out,
                    std::string *error)
{
    addrinfo hints{};
    // Asking for IPv4 alone is what makes the cast of ai_addr to sockaddr_in below valid.
    hints.ai_family = AF_INET;
    addrinfo *found = nullptr;
    int result = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (result != 0 || found == nullptr) {
        *error = "cannot resolve " + host + ": " + gai_strerror(result);
        return false;
    }
    *out = *(const sockaddr_in *)found->ai_addr;
    // getaddrinfo was given no service, so the port has to be set here.
    out->sin_port = htons(port);
    freeaddrinfo(found);
    return true;
}

// The message is built first, because close may change errno. Setting fd to -1 makes a later
// phone_close do nothing, and the fixed false lets callers return this call directly.
static bool fail(phone_link *link, const char *what, std::string *error)
{
    *error = std::string(what) + ": " + strerror(errno);
    if (link->fd >= 0)
        close(link->fd);
    link->fd = -1;
    return false;
}

// The local address that the system would use towards the PC.
static bool local_address_towards(const sockaddr_in &server, uint32_t *out)
{
    int probe = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    socklen_t length = sizeof(local);
    // Connecting a datagram socket sends nothing; it makes the system pick a route and a local
    // address, which getsockname then reads.
    bool ok = probe >= 0 &&
              connect(probe, (const sockaddr *)&server, sizeof(server)) == 0 &&
              getsockname(probe, (sockaddr *)&local, &length) == 0;
    if (probe >= 0)
        close(probe);
    *out = ntohl(local.sin_addr.s_addr);
    return ok;
}

static bool open_udp(phone_link *link, std::string *error)
{
    link->fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (link->fd < 0)
        return fail(link, "socket", error);
    uint32_t local = 0;
    if (!local_address_towards(link->server, &local))
        return fail(link, "no route to the PC", error);
    // The port stays 0, so bind picks a free one and getsockname reports it. The same socket sends
    // and receives, so the announced port is also the source port.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(local);
    socklen_t length = sizeof(address);
    if (bind(link->fd, (const sockaddr *)&address, sizeof(address)) != 0 ||
        getsockname(link->fd, (sockaddr *)&address, &length) != 0)
        return fail(link, "bind", error);
    link->receive_address = local;
    link->receive_port = ntohs(address.sin_port);
    return true;
}

// Expects a link that is not open, since fd is overwritten. The stream is cleared so that bytes of
// an earlier connection are not taken for the start of a packet.
bool phone_open(phone_link *link, const std::string &host, uint16_t port,
                bool tcp, std::string *error)
{
    link->tcp = tcp;
    link->stream.clear();
    if (!resolve(host, port, &link->server, error))
        return false;
    if (!tcp)
        return open_udp(link, error);
    link->fd = socket(AF_INET, SOCK_STREAM, 0);
    if (link->fd < 0)
        return fail(link, "socket", error);
    int on = 1;
    setsockopt(link->fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    if (connect(link->fd, (const sockaddr *)&link->server,
                sizeof(link->server)) != 0)
        return fail(link, "connect", error);
    sockaddr_in local{};
    socklen_t length = sizeof(local);
    getsockname(link->fd, (sockaddr *)&local, &length);
    link->receive_address = ntohl(local.sin_addr.s_addr);
    link->receive_port = ntohs(local.sin_port);
    return true;
}

// A datagram goes out in one call, while TCP may accept part of a packet, so the loop goes on from
// the bytes already sent. MSG_NOSIGNAL turns a closed connection into an error return instead of a
// SIGPIPE that would end the program.
bool phone_send(phone_link *link, const phone_packet &packet)
{
    if (!link->tcp) {
        return sendto(link->fd, packet.data(), packet.size(), 0,
                      (const sockaddr *)&link->server,
                      sizeof(link->server)) == (ssize_t)packet.size();
    }
    size_t sent = 0;
    while (sent < packet.size()) {
        ssize_t result = send(link->fd, packet.data() + sent,
                              packet.size() - sent, MSG_NOSIGNAL);
        if (result < 0 && errno == EINTR)
            continue;
        if (result <= 0)
            return false;
        sent += (size_t)result;
    }
    return true;
}

// The size of the PC's packet that `stream` starts with, once its header is in.
static size_t stream_packet_size(const phone_packet &stream)
{
    if (stream.size() < 4)
        return 0;
    // A PON has a fixed size that is not taken from its first byte, so it must be recognised
    // before the length rule below.
    if (memcmp(&stream[1], "PON", 3) == 0)
        return phone_pin_reply_size;
    // The first byte counts what follows it, so 43 means 44 bytes in total. The minimum of 4
    // covers the header already checked for: a first byte of 0 still takes 4 bytes.
    return (size_t)stream[0] + 1 < 4 ? 4 : (size_t)stream[0] + 1;
}

static bool take_packet(phone_link *link, phone_packet *packet)
{
    size_t size = stream_packet_size(link->stream);
    if (size == 0 || link->stream.size() < size)
        return false;
    packet->assign(link->stream.begin(), link->stream.begin() + (long)size);
    link->stream.erase(link->stream.begin(), link->stream.begin() + (long)size);
    return true;
}

// Returns 1 with a packet, 0 on a timeout and -1 on an error or the end of a TCP stream. The
// timeout applies to each poll, so it starts anew when part of a packet arrives.
int phone_receive(phone_link *link, phone_packet *packet, int timeout_ms)
{
    for (;;) {
        // One recv can bring several packets; without looking here first, poll would wait for new
        // data while a complete packet lay in the stream.
        if (link->tcp && take_packet(link, packet))
            return 1;
        pollfd waiting = {link->fd, POLLIN, 0};
        int ready = poll(&waiting, 1, timeout_ms);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return ready == 0 ? 0 : -1;
        uint8_t bytes[2048];
        ssize_t got = recv(link->fd, bytes, sizeof(bytes), 0);
        if (got < 0 && errno == EINTR)
            continue;
        // Zero bytes mean the end of a TCP stream, but over UDP just an empty datagram.
        if (got < 0 || (got == 0 && link->tcp))
            return -1;
        if (!link->tcp) {
            packet->assign(bytes, bytes + got);
            return 1;
        }
        link->stream.insert(link->stream.end(), bytes, bytes + got);
    }
}

phone_packet phone_con_for(const phone_link &link)
{
    return phone_con_ipv4(link.receive_address, link.receive_port);
}

// A second call does nothing, as fd is then -1. With reset, a linger time of 0 makes close drop
// unsent data and send RST instead of the usual FIN; UDP ignores the request.
void phone_close(phone_link *link, bool reset)
{
    if (link->fd < 0)
        return;
    if (reset && link->tcp) {
        linger hard = {1, 0};
        setsockopt(link->fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    }
    close(link->fd);
    link->fd = -1;
}
