// Every failure the iOS server can meet on its way from the added event to
// a playing device, on the fake libimobiledevice: each library call that
// can fail (the handshake's read and the LED send also by moving nothing),
// each thread start and the record's allocation. Per row: the
// line logged, no thread left behind, every device the library made freed
// and every connection closed, and the next device added plays. Each row
// runs in a process of its own, since the server's state lives on.
#include "tests/support/fake_imobiledevice.h"
#include "tests/support/test_support.h"

#include "chuniio/src/exports.h"
#include "chuniio/src/ios_server.h"
#include "common/shm_layout.h"


namespace {

enum library_call {
    no_library_call,
    subscribe_call,
    new_call,
    connect_call,
    receive_call, // the handshake's
    send_call,
};

struct ios_fault_case {
    const char *name;
    library_call library; // fails once with library_error
    int library_error;
    const char *function; // of the stand-in's table, fails once with `error`; null: none
    unsigned skip;        // its calls that still work first
    int error;
    const char *line;     // logged after the failure
    bool first_plays;     // the device added first plays all the same
    bool through_controller = false; // started by the host's chuni_io_jvs_init
};

const ios_fault_case ios_fault_cases[] = {
    {"subscribe", subscribe_call, IDEVICE_E_UNKNOWN_ERROR, nullptr, 0, 0,
     "[iOS:ERROR] Subscribing for iDevice events failed: -2\n", false},
    // The host is told that the controller could not start.
    {"controller_start", subscribe_call, IDEVICE_E_UNKNOWN_ERROR, nullptr, 0, 0,
     "[ERROR] iOS server initialization failed: -2147467259\n", false, true},
    {"device_not_made", new_call, IDEVICE_E_NO_DEVICE, nullptr, 0, 0,
     "[iOS:ERROR] Create device failed: -3\n", false},
    // The connector tries again after its 5 s pause, and the device plays.
    {"connect_retried", connect_call, IDEVICE_E_UNKNOWN_ERROR, nullptr, 0, 0,
     "[iOS:ERROR] Connection failed: -2, retrying in 5 seconds\n", true},
    // A read or a send that moves nothing and says it succeeded ends the
    // connection rather than trying for ever.
    {"handshake_takes_nothing", receive_call, IDEVICE_E_SUCCESS, nullptr, 0, 0,
     "[iOS:ERROR] Receiving data failed: -4\n", false},
    // The phone stays connected and silent: the receiver ends the connection
    // for the sender.
    {"led_send", send_call, IDEVICE_E_UNKNOWN_ERROR, nullptr, 0, 0,
     "[iOS:ERROR] Cannot send LED packet: error -2\n", true},
    {"led_send_takes_nothing", send_call, IDEVICE_E_SUCCESS, nullptr, 0, 0,
     "[iOS:ERROR] Cannot send LED packet: error -4\n", true},
    {"record", no_library_call, 0, "malloc", 0, ENOMEM,
     "[iOS:ERROR] Out of memory for the device record\n", false},
    {"connector_thread", no_library_call, 0, "_beginthreadex", 0, EAGAIN,
     "[iOS:ERROR] Starting the connector failed: 11\n", false},
    {"retry_connector_thread", connect_call, IDEVICE_E_UNKNOWN_ERROR, "_beginthreadex", 1, EAGAIN,
     "[iOS:ERROR] Starting the connector failed: 11\n", false},
    {"receiver_thread", no_library_call, 0, "_beginthreadex", 1, EAGAIN,
     "[iOS:ERROR] Starting the receiver failed: 11\n", false},
    // The receiver reads on without waiting for a sender that never ran.
    {"led_sender_thread", no_library_call, 0, "_beginthreadex", 2, EAGAIN,
     "[iOS:ERROR] Starting the LED sender failed: 11\n", true},
};

void PrintTo(const ios_fault_case &c, std::ostream *out)
{
    *out << c.name;
}

// The coin button, then the phone closes (or stays silent): what a device
// that plays sends.
const uint8_t coin_then_close[] = {5, 4, 'F', 'N', 'C', 1};

class ios_fault_injection : public sandbox_test,
                            public ::testing::WithParamInterface<ios_fault_case> {
protected:
    void SetUp() override
    {
        sandbox_test::SetUp();
        fake_imobiledevice_reset();
        fake_imobiledevice_load();
    }

    void TearDown() override
    {
        compat_clear_failures();
        sandbox_test::TearDown();
    }

    void fail_once()
    {
        const ios_fault_case &c = GetParam();
        if (c.function != nullptr) {
            ASSERT_TRUE(compat_fail_calls(c.function, c.skip, 1, c.error));
        }
        switch (c.library) {
        case subscribe_call:
            fake_library.subscribe.set(1, c.library_error);
            break;
        case new_call:
            fake_library.new_device.set(1, c.library_error);
            break;
        case connect_call:
            fake_library.connect.set(1, c.library_error);
            break;
        case receive_call:
            fake_library.receive.set(1, c.library_error);
            break;
        case send_call:
            fake_library.send.set(1, c.library_error);
            break;
        case no_library_call:
            break;
        }
    }

    // The device's threads have ended and it holds nothing of the library's.
    static bool all_released(const process_state &before)
    {
        return process_state_now() == before &&
               fake_library.news.load() == fake_library.frees.load() &&
               fake_library.connects.load() == fake_library.disconnects.load();
    }

    static void expect_released(const process_state &before, int timeout_ms)
    {
        wait_for_condition([&] { return all_released(before); }, timeout_ms);
        EXPECT_EQ(process_state_now(), before);
        EXPECT_EQ(fake_library.news.load(), fake_library.frees.load());
        EXPECT_EQ(fake_library.connects.load(), fake_library.disconnects.load());
    }

    static inline shared_buffer buffer{};
};

TEST_P(ios_fault_injection, logs_the_failure_leaves_nothing_and_the_next_device_plays)
{
    const ios_fault_case &c = GetParam();
    if (c.library == subscribe_call) {
        fail_once();
        if (c.through_controller) {
            uint16_t port = free_loopback_port(SOCK_STREAM);
            ASSERT_NE(port, 0);
            write_ini("[strumlight]\nport=" + std::to_string(port) + "\n");
            EXPECT_EQ(chuni_io_jvs_init(), E_FAIL);
            // The Android listener, started first, holds its socket before the count.
            EXPECT_TRUE(wait_for_debug_text("[Android: INFO] Waiting for device on port " +
                                                std::to_string(port) + "...\n",
                                            3000))
                << debug_text();
        } else {
            EXPECT_EQ(ios_server_init(&buffer), E_FAIL);
        }
        EXPECT_TRUE(wait_for_debug_text(c.line, 3000)) << debug_text();
        EXPECT_FALSE(fake_imobiledevice_add("fake-device-1"));
    }
    ASSERT_EQ(ios_server_init(&buffer), S_OK);
    // The threads of the process from here on, the modules' logging thread
    // and the service watch among them, are the count to come back to.
    ASSERT_TRUE(wait_for_debug_text("[iOS: INFO] Waiting for iDevices...\n", 3000));
    process_state before = process_state_now();

    if (c.library != subscribe_call) {
        fail_once();
        fake_imobiledevice_serve(coin_then_close, sizeof(coin_then_close),
                                 c.library == send_call);
        ASSERT_TRUE(fake_imobiledevice_add("fake-device-1"));
        // A failed connect is retried after the connector's real pause.
        int timeout_ms = c.library == connect_call ? 8000 : 3000;
        EXPECT_TRUE(wait_for_debug_text(c.line, timeout_ms)) << debug_text();
        if (c.first_plays) {
            EXPECT_TRUE(wait_for_condition([] { return buffer.coin_request == 1; },
                                           timeout_ms)) << debug_text();
        }
        expect_released(before, timeout_ms);
        EXPECT_EQ(buffer.coin_request, c.first_plays ? 1 : 0);
    }
    if (c.function != nullptr) {
        EXPECT_EQ(compat_failed_calls(c.function), 1u);
    }

    buffer.coin_request = 0;
    fake_imobiledevice_serve(coin_then_close, sizeof(coin_then_close));
    ASSERT_TRUE(fake_imobiledevice_add("fake-device-2"));
    EXPECT_TRUE(wait_for_condition([] { return buffer.coin_request == 1; }, 3000))
        << debug_text();
    expect_released(before, 3000);
}

INSTANTIATE_TEST_SUITE_P(every_row, ios_fault_injection, ::testing::ValuesIn(ios_fault_cases),
                         [](const ::testing::TestParamInfo<ios_fault_case> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
