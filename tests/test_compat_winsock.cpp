/*
 * The Winsock stand-in on real loopback sockets: the Windows behaviour that
 * the Android server relies on where POSIX differs under the same name
 * (millisecond timeouts, an accept that waits, Winsock error codes with errno
 * untouched, binding over TIME-WAIT, Windows' datagram and address-text
 * rules).
 */
#include "tests/support/test_support.h"

#include <atomic>
#include <thread>

namespace {

sockaddr_in loopback(uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

SOCKET bound_socket(int type, uint16_t port)
{
    SOCKET s = socket(AF_INET, type, 0);
    EXPECT_NE(s, INVALID_SOCKET);
    sockaddr_in address = loopback(port);
    EXPECT_EQ(bind(s, (sockaddr *)&address, sizeof(address)), 0);
    return s;
}

void set_timeout(SOCKET s, int name, DWORD ms)
{
    ASSERT_EQ(setsockopt(s, SOL_SOCKET, name, (const char *)&ms, sizeof(ms)), 0);
}

// A connected pair: the accepted side first.
struct tcp_pair {
    SOCKET listener, accepted, client;
};

tcp_pair connected_pair(DWORD listener_timeout_ms)
{
    uint16_t port = free_loopback_port(SOCK_STREAM);
    tcp_pair pair{};
    pair.listener = bound_socket(SOCK_STREAM, port);
    if (listener_timeout_ms)
        set_timeout(pair.listener, SO_RCVTIMEO, listener_timeout_ms);
    EXPECT_EQ(listen(pair.listener, 10), 0);
    pair.client = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(port);
    EXPECT_EQ(connect((int)pair.client, (sockaddr *)&address, sizeof(address)), 0);
    pair.accepted = accept(pair.listener, NULL, NULL);
    EXPECT_NE(pair.accepted, INVALID_SOCKET);
    return pair;
}

void close_pair(const tcp_pair &pair)
{
    closesocket(pair.client);
    closesocket(pair.accepted);
    closesocket(pair.listener);
}

// A connection of the local port is in TIME-WAIT (state 06 of /proc/net/tcp).
bool in_time_wait(uint16_t port)
{
    FILE *table = fopen("/proc/net/tcp", "r");
    if (table == NULL)
        return false;
    char line[256];
    bool found = false;
    while (!found && fgets(line, sizeof(line), table) != NULL) {
        unsigned local_port, state;
        if (sscanf(line, " %*d: %*x:%x %*x:%*x %x", &local_port, &state) == 2)
            found = local_port == port && state == 0x06;
    }
    fclose(table);
    return found;
}

} // namespace

TEST(compat_winsock, startup_accepts_version_two_only)
{
    WSADATA data;
    EXPECT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    EXPECT_EQ(data.wVersion, MAKEWORD(2, 2));
    EXPECT_EQ(WSAStartup(MAKEWORD(1, 1), &data), WSAVERNOTSUPPORTED);
}

// The accepted socket takes over the listener's 50 ms timeout; a receive
// that runs out reports WSAETIMEDOUT, leaves errno alone, and the socket
// still carries data afterwards.
TEST(compat_winsock, receive_timeout_is_wsaetimedout_and_leaves_errno)
{
    tcp_pair pair = connected_pair(50);
    char byte = 0;
    errno = 1234;
    double start = monotonic_ms();
    EXPECT_EQ(recv(pair.accepted, &byte, 1, 0), SOCKET_ERROR);
    double waited = monotonic_ms() - start;
    EXPECT_EQ(WSAGetLastError(), WSAETIMEDOUT);
    EXPECT_EQ(errno, 1234);
    EXPECT_GE(waited, 40.0);

    ASSERT_EQ(send(pair.client, "x", 1, 0), 1);
    EXPECT_EQ(recv(pair.accepted, &byte, 1, 0), 1);
    EXPECT_EQ(byte, 'x');
    close_pair(pair);
}

// Winsock's accept ignores the receive timeout: on Linux it would fail after
// 50 ms and end a listener that treats a failure as final.
TEST(compat_winsock, accept_waits_past_the_receive_timeout)
{
    uint16_t port = free_loopback_port(SOCK_STREAM);
    SOCKET listener = bound_socket(SOCK_STREAM, port);
    set_timeout(listener, SO_RCVTIMEO, 50);
    ASSERT_EQ(listen(listener, 10), 0);

    std::atomic<bool> returned{false};
    SOCKET accepted = INVALID_SOCKET;
    std::thread acceptor([&] {
        accepted = accept(listener, NULL, NULL);
        returned.store(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_FALSE(returned.load());

    SOCKET client = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(port);
    ASSERT_EQ(connect((int)client, (sockaddr *)&address, sizeof(address)), 0);
    acceptor.join();
    EXPECT_NE(accepted, INVALID_SOCKET);
    closesocket(accepted);
    closesocket(client);
    closesocket(listener);
}

TEST(compat_winsock, failures_report_winsock_codes)
{
    uint16_t port = free_loopback_port(SOCK_STREAM);
    SOCKET holder = bound_socket(SOCK_STREAM, port);
    ASSERT_EQ(listen(holder, 1), 0);

    SOCKET second = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(port);
    errno = 77;
    EXPECT_EQ(bind(second, (sockaddr *)&address, sizeof(address)), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEADDRINUSE);
    // Windows does not bind a socket on listen.
    EXPECT_EQ(listen(second, 1), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
    EXPECT_EQ(errno, 77);
    closesocket(second);
    closesocket(holder);

    EXPECT_EQ(socket(AF_INET, 12345, 0), INVALID_SOCKET);
    EXPECT_NE(WSAGetLastError(), 0);
}

// Shutting a connection down ends a receive that waits on it in another
// thread at once (0: no more data), without waiting for its timeout.
TEST(compat_winsock, shutdown_ends_a_waiting_receive)
{
    tcp_pair pair = connected_pair(0);
    set_timeout(pair.accepted, SO_RCVTIMEO, 10000); // a receive that stays fails
    std::atomic<int> got{-2};
    std::thread receiver([&] {
        char byte;
        got = recv(pair.accepted, &byte, 1, 0);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(got.load(), -2);
    EXPECT_EQ(shutdown(pair.accepted, SD_BOTH), 0);
    receiver.join();
    EXPECT_EQ(got.load(), 0);
    char byte;
    EXPECT_EQ(recv(pair.client, &byte, 1, 0), 0) << "the peer sees the end";
    close_pair(pair);
}

// A host restarted on its port right after a phone left: the connection it
// closed first lingers in TIME-WAIT, and Windows binds the new listener
// anyway (Linux alone would refuse it for a minute).
TEST(compat_winsock, listener_rebinds_over_time_wait)
{
    tcp_pair pair = connected_pair(0);
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    ASSERT_EQ(getsockname((int)pair.listener, (sockaddr *)&address, &length), 0);
    uint16_t port = ntohs(address.sin_port);
    closesocket(pair.accepted); // the server closes first
    closesocket(pair.client);
    closesocket(pair.listener);
    ASSERT_TRUE(wait_for_condition([&] { return in_time_wait(port); }, 3000));

    SOCKET listener = bound_socket(SOCK_STREAM, port);
    EXPECT_EQ(listen(listener, 10), 0);
    SOCKET client = socket(AF_INET, SOCK_STREAM, 0);
    address = loopback(port);
    EXPECT_EQ(connect((int)client, (sockaddr *)&address, sizeof(address)), 0);
    closesocket(client);
    closesocket(listener);
}

// A port that a live socket holds stays an error, as on Windows: another
// listener for a stream socket, a bound datagram socket for a datagram one.
TEST(compat_winsock, a_port_held_by_a_live_socket_is_refused)
{
    for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
        SCOPED_TRACE(type == SOCK_STREAM ? "stream" : "datagram");
        uint16_t port = free_loopback_port(type);
        SOCKET holder = bound_socket(type, port);
        if (type == SOCK_STREAM) {
            ASSERT_EQ(listen(holder, 1), 0);
        }
        SOCKET second = socket(AF_INET, type, 0);
        sockaddr_in address = loopback(port);
        EXPECT_EQ(bind(second, (sockaddr *)&address, sizeof(address)), SOCKET_ERROR);
        EXPECT_EQ(WSAGetLastError(), WSAEADDRINUSE);
        closesocket(second);
        closesocket(holder);
    }
}

// A send to a peer that has reset fails with a code instead of killing the
// process with SIGPIPE.
TEST(compat_winsock, send_to_a_reset_peer_fails_without_a_signal)
{
    tcp_pair pair = connected_pair(0);
    linger hard{1, 0};
    setsockopt(pair.client, SOL_SOCKET, SO_LINGER, (const char *)&hard, sizeof(hard));
    closesocket(pair.client);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    char packet[100] = {};
    int result = 0;
    for (int i = 0; i < 3 && result != SOCKET_ERROR; ++i)
        result = sendto(pair.accepted, packet, sizeof(packet), 0, NULL, 0);
    EXPECT_EQ(result, SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
    closesocket(pair.accepted);
    closesocket(pair.listener);
}

// Windows' datagram rules: too long a datagram is an error (and is gone),
// and an unbound socket fails at once instead of waiting.
TEST(compat_winsock, datagram_rules_follow_windows)
{
    uint16_t port = free_loopback_port(SOCK_DGRAM);
    SOCKET receiver = bound_socket(SOCK_DGRAM, port);
    set_timeout(receiver, SO_RCVTIMEO, 500);
    SOCKET sender = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address = loopback(port);
    char big[97] = {'b'};
    char small[5] = {'s'};
    sendto(sender, big, sizeof(big), 0, (sockaddr *)&address, sizeof(address));
    sendto(sender, small, sizeof(small), 0, (sockaddr *)&address, sizeof(address));

    char buffer[96];
    EXPECT_EQ(recvfrom(receiver, buffer, sizeof(buffer), 0, NULL, NULL), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEMSGSIZE);
    EXPECT_EQ(recvfrom(receiver, buffer, sizeof(buffer), 0, NULL, NULL), 5);
    EXPECT_EQ(buffer[0], 's');
    EXPECT_EQ(recvfrom(receiver, buffer, sizeof(buffer), 0, NULL, NULL), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAETIMEDOUT);

    SOCKET unbound = socket(AF_INET, SOCK_DGRAM, 0);
    set_timeout(unbound, SO_RCVTIMEO, 2000);
    double start = monotonic_ms();
    EXPECT_EQ(recvfrom(unbound, buffer, sizeof(buffer), 0, NULL, NULL), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
    EXPECT_LT(monotonic_ms() - start, 1000.0);
    closesocket(unbound);
    closesocket(sender);
    closesocket(receiver);
}

TEST(compat_winsock, address_text_follows_windows)
{
    static const struct {
        const char *name;
        int family;
        uint8_t bytes[16];
        size_t size;
        const char *text; // null: the call fails
    } cases[] = {
        {"ipv4", AF_INET, {127, 0, 0, 1}, 40, "127.0.0.1"},
        {"ipv4 exact fit", AF_INET, {127, 0, 0, 1}, 10, "127.0.0.1"},
        {"ipv4 one short", AF_INET, {127, 0, 0, 1}, 9, nullptr},
        {"ipv6 loopback", AF_INET6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 40, "::1"},
        {"ipv6 longest plain text fits",
         AF_INET6,
         {0x11, 0x11, 0x22, 0x22, 0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66, 0x77, 0x77, 0x88, 0x88},
         40,
         "1111:2222:3333:4444:5555:6666:7777:8888"},
        {"isatap link-local", AF_INET6,
         {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0x5e, 0xfe, 192, 168, 1, 1}, 60,
         "fe80::5efe:192.168.1.1"},
        {"isatap global", AF_INET6,
         {0x20, 0x01, 0x0d, 0xb8, 0x12, 0x34, 0x56, 0x78, 0x02, 0x00, 0x5e, 0xfe, 255, 255, 255, 255}, 60,
         "2001:db8:1234:5678:200:5efe:255.255.255.255"},
        {"isatap text too long for 40 bytes", AF_INET6,
         {0x20, 0x01, 0x0d, 0xb8, 0x12, 0x34, 0x56, 0x78, 0x02, 0x00, 0x5e, 0xfe, 255, 255, 255, 255}, 40,
         nullptr},
    };
    for (const auto &c : cases) {
        char out[64];
        memset(out, '#', sizeof(out));
        errno = 55;
        const char *result = inet_ntop(c.family, c.bytes, out, c.size);
        EXPECT_EQ(errno, 55) << c.name;
        if (c.text == nullptr) {
            EXPECT_EQ(result, nullptr) << c.name;
            EXPECT_EQ(WSAGetLastError(), WSA_INVALID_PARAMETER) << c.name;
            EXPECT_EQ(out[0], '#') << c.name << ": nothing is written";
        } else {
            EXPECT_EQ(result, out) << c.name;
            EXPECT_STREQ(out, c.text) << c.name;
        }
        EXPECT_EQ(out[c.size], '#') << c.name << ": nothing past the buffer";
    }
}
