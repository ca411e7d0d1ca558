/*
 * A sandbox with the Android server running in this test's process on a
 * port of its own, a shared buffer of its own, and phones from the phone
 * simulator's library. Every wait has a time-out.
 */
#pragma once

#include "tests/support/test_support.h"

#include "chuniio/src/android_server.h"
#include "tools/phone/phone_link.h"

#include <functional>
#include <unistd.h>

class android_server_test : public sandbox_test {
protected:
    // Writes [strumlight] with `mode_line` (e.g. "tcp=0\n", or "" for the
    // default) and a free port of the matching type, starts the server and
    // waits until it listens.
    void start_server(const std::string &mode_line, bool tcp)
    {
        port = free_loopback_port(tcp ? SOCK_STREAM : SOCK_DGRAM);
        ASSERT_NE(port, 0);
        write_ini("[strumlight]\n" + mode_line + "port=" +
                  std::to_string(port) + "\n");
        ASSERT_EQ(android_server_init(&buffer), S_OK);
        ASSERT_TRUE(wait_for_debug_text(waiting_line(), 5000)) << debug_text();
    }

    std::string waiting_line() const
    {
        return "[Android: INFO] Waiting for device on port " +
               std::to_string(port) + "...\n";
    }

    phone_link open_phone(bool tcp)
    {
        phone_link phone;
        std::string error;
        EXPECT_TRUE(phone_open(&phone, "127.0.0.1", port, tcp, &error)) << error;
        return phone;
    }

    // The next packet from the PC that `accept` takes, within the time-out.
    static bool receive_matching(phone_link *phone, phone_packet *packet,
                                 const std::function<bool(const phone_packet &)> &accept,
                                 int timeout_ms = 3000)
    {
        double deadline = monotonic_ms() + timeout_ms;
        for (;;) {
            int left = (int)(deadline - monotonic_ms());
            if (left <= 0 || phone_receive(phone, packet, left) != 1)
                return false;
            if (accept(*packet))
                return true;
        }
    }

    static bool receive_led(phone_link *phone, phone_packet *packet,
                            int timeout_ms = 3000)
    {
        return receive_matching(phone, packet, phone_is_led, timeout_ms);
    }

    // Takes a free port of the type on 127.0.0.1, as another program would,
    // and keeps it in `port`; returns the holding socket.
    SOCKET hold_port(int type)
    {
        port = free_loopback_port(type);
        SOCKET holder = socket(AF_INET, type, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        EXPECT_EQ(bind(holder, (sockaddr *)&address, sizeof(address)), 0);
        if (type == SOCK_STREAM) {
            EXPECT_EQ(listen(holder, 1), 0);
        }
        return holder;
    }

    void SetUp() override
    {
        sandbox_test::SetUp();
        memset(&buffer, 0, sizeof(buffer));
    }

    // The servers of earlier tests in this process live on (nothing stops
    // them), so the block they were handed outlives every test.
    static inline shared_buffer buffer{};
    uint16_t port = 0;
};
