/*
 * The iOS server through the real libimobiledevice: our usbmux stand-in
 * daemon plays the system service and relays each device's app port to a
 * listener of the test's own on 127.0.0.1, which plays the phone app. The
 * packets such an app sends, and checks of what reached the shared buffer.
 * Every wait has a time-out.
 */
#pragma once

#include "chuniio/src/ios_server.h"
#include "chuniio/src/packet.h"
#include "tests/support/test_support.h"
#include "tests/support/usbmux_daemon_driver.h"

#include <algorithm>
#include <cstring>
#include <unistd.h>

// 40 characters: the library passes a serial of this length on unchanged.
inline const char device_udid[] = "0123456789abcdef0123456789abcdef01234567";

typedef std::vector<uint8_t> bytes;

inline const bytes handshake = {0x03, 'W', 'E', 'L'};

inline bytes ios_inp(uint8_t air, uint8_t slider, uint8_t test, uint8_t service)
{
    bytes packet = {43, 'I', 'N', 'P'};
    packet.insert(packet.end(), 6, air);
    packet.insert(packet.end(), 32, slider);
    packet.push_back(test);
    packet.push_back(service);
    return packet;
}

inline bytes air_packet(uint8_t on)
{
    return {4, 'A', 'I', 'R', on};
}

inline bytes fnc(uint8_t code)
{
    return {4, 'F', 'N', 'C', code};
}

class ios_server_test : public sandbox_test {
protected:
    void SetUp() override
    {
        sandbox_test::SetUp();
        memset(&buffer, 0, sizeof(buffer));
        socket_path = dir + "/usbmuxd";
        setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + socket_path).c_str(), 1);
        ASSERT_TRUE(daemon.start(socket_path));
        ASSERT_TRUE(app_listen(&app, 0));
    }

    void TearDown() override
    {
        for (int fd : phones)
            close(fd);
        daemon.stop();
        app_close(&app);
        sandbox_test::TearDown();
    }

    void start_server()
    {
        ASSERT_EQ(ios_server_init(&buffer), S_OK);
        ASSERT_TRUE(daemon.wait_report("listen", 1, 5000));
    }

    void add_device(uint16_t port, const std::string &serial = device_udid)
    {
        ASSERT_TRUE(daemon.command("add 1 " + serial + " " + std::to_string(port)));
    }

    // The app's side of the next relayed connection; -1 if none comes.
    int accept_phone(int timeout_ms = 5000)
    {
        int fd = app_accept(&app, timeout_ms);
        if (fd >= 0)
            phones.push_back(fd);
        return fd;
    }

    // Plugs the device in and completes a good handshake.
    int connect_phone()
    {
        add_device(app.port);
        int fd = accept_phone();
        EXPECT_GE(fd, 0) << "no connection reached the app";
        EXPECT_TRUE(send_all(fd, handshake));
        EXPECT_TRUE(wait_for_debug_text("[iOS: INFO] Connected to device\n", 3000))
            << debug_text();
        return fd;
    }

    // Closes the app's side and waits for the server's end of it.
    void close_phone(int fd, int disconnects)
    {
        phones.erase(std::remove(phones.begin(), phones.end(), fd), phones.end());
        close(fd);
        ASSERT_TRUE(wait_for_condition([&] {
            return count_debug_text("[iOS: INFO] Device disconnected.\n") >= disconnects;
        }, 3000)) << debug_text();
    }

    static bool slider_is(uint8_t value)
    {
        for (uint8_t cell : buffer.slider_pressure) {
            if (cell != value)
                return false;
        }
        return true;
    }

    static bool air_is(uint8_t value)
    {
        for (uint8_t beam : buffer.air_beams) {
            if (beam != value)
                return false;
        }
        return true;
    }

    // Reads LED packets until one carries `colour` in every byte.
    static bool receive_led_colour(int fd, uint8_t colour, int timeout_ms)
    {
        double deadline = monotonic_ms() + timeout_ms;
        uint8_t packet[packet_led_size];
        while (monotonic_ms() < deadline) {
            if (!receive_exactly(fd, packet, sizeof(packet), timeout_ms))
                return false;
            if (packet[0] != 99 || memcmp(packet + 1, "LED", 3) != 0)
                return false;
            bool all = true;
            for (int i = 4; i < packet_led_size; ++i)
                all = all && packet[i] == colour;
            if (all)
                return true;
        }
        return false;
    }

    // The module's threads outlive a test (each test runs in a process of
    // its own), so the block they were handed outlives every test.
    static inline shared_buffer buffer{};
    usbmux_standin daemon;
    app_listener app;
    std::string socket_path;
    std::vector<int> phones;
};
