// Every failure the stand-in can be made to give (compat/test_hooks.h), at
// the entry point that meets it: the line logged, and the state after: no
// descriptor or thread left behind, and the next attempt works. Each row
// runs in a process of its own, since the modules' state lives on.
#include "tests/support/android_fixture.h"

#include "aimeio/src/aimeio.h"
#include "chuniio/src/exports.h"
#include "chuniio/src/ios_library.h"
#include "chuniio/src/shm.h"
#include "chuniio/src/status_block.h"
#include "common/debug.h"
#include "common/status_reader.h"

#include <thread>

namespace {

enum entry_point {
    controller_mapping,  // chuni_io_init_shared_memory
    card_reader_mapping, // aime_io_init_shared_memory
    slider_start,        // chuni_io_slider_start
    server_start,        // android_server_init: fails, then starts again
    listener,            // the TCP listener ends; android_server_init again
    listener_goes_on,    // the listener logs and serves the phone anyway
    phone_connection,    // one phone's connection cannot start; the next plays
    udp_connection,      // the UDP connection cannot start; the listener ends; again
    status_start,        // status_block_init
    status_open,         // status_block_open, with the block made
    ios_library,         // ios_library_load
    controller_start,    // chuni_io_jvs_init: fails
};

struct fault_case {
    const char *name;
    const char *function;
    unsigned skip; // calls that still work first
    int error;
    entry_point entry;
    const char *line; // logged after the failure (PORT: the server's port); null: none
    unsigned count = 1; // calls that fail
};

const fault_case fault_cases[] = {
    {"mapping_not_created", "CreateFileMappingA", 0, ERROR_ACCESS_DENIED, controller_mapping,
     "chuni_io_init_shared_memory: could not create file mapping: 5\n"},
    {"mapping_without_view", "MapViewOfFile", 0, ERROR_NOT_ENOUGH_MEMORY, controller_mapping,
     "chuni_io_init_shared_memory: could not get view of file: 8\n"},
    // The card reader's mapping says nothing by design; its pointer tells.
    {"card_reader_mapping_not_created", "CreateFileMappingA", 0, ERROR_ACCESS_DENIED,
     card_reader_mapping, nullptr},
    {"card_reader_mapping_without_view", "MapViewOfFile", 0, ERROR_NOT_ENOUGH_MEMORY,
     card_reader_mapping, nullptr},
    {"slider_thread", "_beginthreadex", 0, EAGAIN, slider_start,
     "chuni_io_slider_start: could not start the slider thread: errno 11\n"},
    {"winsock", "WSAStartup", 0, WSASYSNOTREADY, server_start,
     "[Android:ERROR] WSA startup failed, os error 10091\n"},
    {"listener_thread", "_beginthreadex", 0, EAGAIN, server_start,
     "[Android:ERROR] Cannot start listener thread: errno 11\n"},
    {"socket", "socket", 0, WSAEMFILE, listener, "[Android:ERROR] Cannot create socket: error 10024\n"},
    {"bind", "bind", 0, WSAEADDRINUSE, listener,
     "[Android:ERROR] Cannot bind to port PORT: error 10048\n"},
    {"listen", "listen", 0, WSAENOBUFS, listener,
     "[Android:ERROR] Cannot listen on port PORT: error 10055\n"},
    {"accept_final", "accept", 0, WSAEINVAL, listener,
     "[Android:ERROR] Cannot accept device: error 10022, no more devices will be accepted\n"},
    {"setsockopt", "setsockopt", 0, WSAENOBUFS, listener_goes_on,
     "[Android:ERROR] Cannot set socket timeouts: error 10055\n"},
    {"accept_passing", "accept", 0, WSAECONNRESET, listener_goes_on,
     "[Android:ERROR] Cannot accept device: error 10054, trying again\n"},
    // With the listener running, each connection starts its LED sender,
    // then its receiver.
    {"led_sender_thread", "_beginthreadex", 0, EAGAIN, phone_connection,
     "[Android:ERROR] Cannot start connection thread: errno 11\n"},
    {"receiver_thread", "_beginthreadex", 1, EAGAIN, phone_connection,
     "[Android:ERROR] Cannot start connection thread: errno 11\n"},
    {"phone_record", "malloc", 0, ENOMEM, phone_connection,
     "[Android:ERROR] Out of memory for the device's record\n"},
    {"phone_stop_event", "CreateEventW", 0, ERROR_NOT_ENOUGH_MEMORY, phone_connection,
     "[Android:ERROR] Out of memory for the device's record\n"},
    {"udp_record", "malloc", 0, ENOMEM, udp_connection,
     "[Android:ERROR] Out of memory for the device's record\n"},
    // The listener's thread comes first, then the connection's two.
    {"udp_led_sender_thread", "_beginthreadex", 1, EAGAIN, udp_connection,
     "[Android:ERROR] Cannot start connection thread: errno 11\n"},
    {"udp_receiver_thread", "_beginthreadex", 2, EAGAIN, udp_connection,
     "[Android:ERROR] Cannot start connection thread: errno 11\n"},
    {"status_block_mapping", "CreateFileMappingA", 0, ERROR_ACCESS_DENIED, status_start,
     "[Status:ERROR] Cannot make the status block: error 5\n"},
    // The block stays, cleared, without its heartbeat.
    {"status_thread", "_beginthreadex", 0, EAGAIN, status_start,
     "[Status:ERROR] Cannot start the status thread: errno 11\n"},
    // The reader says nothing; its result and error tell.
    {"status_reader_view", "MapViewOfFile", 0, ERROR_NOT_ENOUGH_MEMORY, status_open, nullptr},
    // Without its folder nothing is loaded, from anywhere else either.
    {"controller_folder", "GetModuleFileNameA", 0, ERROR_NOT_ENOUGH_MEMORY, ios_library,
     "[iOS:ERROR] Cannot find the controller's folder: error 8, iOS devices are off\n"},
    // The one load, from the module's folder, where all five DLLs are.
    {"ios_library", "LoadLibraryExA", 0, ERROR_ACCESS_DENIED, ios_library,
     "[iOS:ERROR] Cannot load libimobiledevice-1.0.dll: error 5, iOS devices are off\n"},
    // The host's start-up that fails says so in a whole line, which leaves at once.
    {"controller_start", "WSAStartup", 0, WSASYSNOTREADY, controller_start,
     "[ERROR] Android server intialization failed: -2147467259\n"},
};

void PrintTo(const fault_case &c, std::ostream *out)
{
    *out << c.name;
}

void count_slider_call(const uint8_t *) {}

class fault_injection : public android_server_test,
                        public ::testing::WithParamInterface<fault_case> {
protected:
    void TearDown() override
    {
        compat_clear_failures();
        android_server_test::TearDown();
    }

    void write_server_ini(bool tcp = true)
    {
        port = free_loopback_port(tcp ? SOCK_STREAM : SOCK_DGRAM);
        ASSERT_NE(port, 0);
        write_ini(std::string("[strumlight]\n") + (tcp ? "" : "tcp=0\n") +
                  "port=" + std::to_string(port) + "\n");
    }

    std::string expected_line() const
    {
        std::string line = GetParam().line ? GetParam().line : "";
        size_t at = line.find("PORT");
        if (at != std::string::npos)
            line.replace(at, 4, std::to_string(port));
        return line;
    }

    // Waits for the state to come back to `before` (threads end a little
    // after their last line).
    static void expect_state(const process_state &before)
    {
        wait_for_condition([&] { return process_state_now() == before; }, 3000);
        EXPECT_EQ(process_state_now(), before);
    }

    void expect_phone_plays(uint8_t value, bool tcp = true)
    {
        phone_link phone = open_phone(tcp);
        phone_input input{};
        input.slider[31] = value;
        ASSERT_TRUE(phone_send(&phone, phone_inp(1, input)));
        EXPECT_TRUE(wait_for_condition([&] { return buffer.slider_pressure[31] == value; }, 3000))
            << debug_text();
        phone_close(&phone, false);
    }

    void fail_now()
    {
        const fault_case &c = GetParam();
        ASSERT_TRUE(compat_fail_calls(c.function, c.skip, c.count, c.error));
    }

    // A reader finds the block made by this process, its heartbeat going on
    // when `beats`.
    static void expect_block_of_this_process(bool beats)
    {
        status_reader reader{};
        DWORD error = 0;
        ASSERT_EQ(status_block_open(&reader, &error), status_open_done) << error;
        status_header_fields header{};
        ASSERT_EQ(status_block_read_header(&reader, &header, nullptr), status_read_done);
        EXPECT_EQ(header.process_id, (uint32_t)getpid());
        if (beats) {
            EXPECT_TRUE(wait_for_condition([&] {
                status_block_read_header(&reader, &header, nullptr);
                return header.heartbeat > 1;
            }, 3000)) << header.heartbeat;
        }
    }

    // The call may come from a thread of the module, a little later.
    void expect_failures_and_line()
    {
        if (GetParam().line != nullptr) {
            EXPECT_TRUE(wait_for_debug_text(expected_line(), 3000)) << debug_text();
        }
        const char *function = GetParam().function;
        unsigned count = GetParam().count;
        wait_for_condition([&] { return compat_failed_calls(function) == count; }, 3000);
        EXPECT_EQ(compat_failed_calls(function), count);
    }
};

TEST_P(fault_injection, logs_the_failure_leaves_nothing_and_the_next_attempt_works)
{
    const fault_case &c = GetParam();
    // ThreadSanitizer starts a thread of its own with the process's first
    // one; it is there before the count.
    std::thread([] {}).join();
    // So does the modules' logging thread, which starts with the first line
    // and stays.
    dprintf("before the count\n");
    clear_debug_output();
    process_state before = process_state_now();
    switch (c.entry) {
    case controller_mapping:
        fail_now();
        EXPECT_EQ(chuni_io_init_shared_memory(), E_FAIL);
        expect_failures_and_line();
        EXPECT_EQ(chuni_io_file_mapping, nullptr);
        expect_state(before);
        EXPECT_EQ(chuni_io_init_shared_memory(), S_OK);
        EXPECT_NE(chuni_io_file_mapping, nullptr);
        break;
    case card_reader_mapping:
        fail_now();
        aime_io_init_shared_memory();
        expect_failures_and_line();
        EXPECT_EQ(aime_io_file_mapping, nullptr);
        EXPECT_EQ(debug_text(), "");
        expect_state(before);
        aime_io_init_shared_memory();
        EXPECT_NE(aime_io_file_mapping, nullptr);
        break;
    case slider_start:
        fail_now();
        chuni_io_slider_start(count_slider_call);
        expect_failures_and_line();
        chuni_io_slider_stop();
        expect_state(before);
        chuni_io_slider_start(count_slider_call);
        EXPECT_EQ(process_state_now().threads, before.threads + 1);
        chuni_io_slider_stop();
        break;
    case server_start:
        write_server_ini();
        fail_now();
        // Without Winsock the start fails; without its listener it does
        // not, as the host is never told.
        EXPECT_EQ(android_server_init(&buffer),
                  strcmp(c.function, "WSAStartup") == 0 ? E_FAIL : S_OK);
        expect_failures_and_line();
        expect_state(before);
        ASSERT_EQ(android_server_init(&buffer), S_OK);
        ASSERT_TRUE(wait_for_debug_text(waiting_line(), 5000)) << debug_text();
        expect_phone_plays(0x41);
        break;
    case listener:
        write_server_ini();
        fail_now();
        ASSERT_EQ(android_server_init(&buffer), S_OK);
        expect_failures_and_line();
        expect_state(before); // the listener ended and closed its socket
        write_server_ini();
        ASSERT_EQ(android_server_init(&buffer), S_OK);
        ASSERT_TRUE(wait_for_debug_text(waiting_line(), 5000)) << debug_text();
        expect_phone_plays(0x42);
        break;
    case listener_goes_on:
        write_server_ini();
        fail_now();
        ASSERT_EQ(android_server_init(&buffer), S_OK);
        ASSERT_TRUE(wait_for_debug_text(waiting_line(), 5000)) << debug_text();
        expect_phone_plays(0x43);
        expect_failures_and_line();
        break;
    case phone_connection: {
        write_server_ini();
        ASSERT_EQ(android_server_init(&buffer), S_OK);
        ASSERT_TRUE(wait_for_debug_text(waiting_line(), 5000)) << debug_text();
        process_state listening = process_state_now();
        fail_now();
        phone_link phone = open_phone(true);
        expect_failures_and_line();
        // The connection that could not start ends, and its socket with it.
        phone_packet packet;
        EXPECT_TRUE(wait_for_condition(
            [&] { return phone_receive(&phone, &packet, 50) == -1; }, 3000));
        phone_close(&phone, false);
        expect_state(listening);
        expect_phone_plays(0x44);
        break;
    }
    case udp_connection:
        write_server_ini(false);
        fail_now();
        ASSERT_EQ(android_server_init(&buffer), S_OK);
        expect_failures_and_line();
        expect_state(before); // the listener ended and closed its socket
        write_server_ini(false);
        ASSERT_EQ(android_server_init(&buffer), S_OK);
        ASSERT_TRUE(wait_for_debug_text(waiting_line(), 5000)) << debug_text();
        expect_phone_plays(0x45, false);
        break;
    case status_start: {
        fail_now();
        status_block_init();
        expect_failures_and_line();
        if (strcmp(c.function, "_beginthreadex") == 0) {
            expect_block_of_this_process(false);
            break;
        }
        expect_state(before);
        status_block_init();
        expect_block_of_this_process(true);
        break;
    }
    case status_open: {
        status_block_init();
        process_state made = process_state_now();
        fail_now();
        status_reader reader{};
        DWORD error = 0;
        EXPECT_EQ(status_block_open(&reader, &error), status_open_failed);
        EXPECT_EQ(error, (DWORD)c.error);
        EXPECT_EQ(reader.block, nullptr);
        expect_failures_and_line();
        expect_state(made); // the mapping's handle is closed
        EXPECT_EQ(status_block_open(&reader, &error), status_open_done);
        break;
    }
    case controller_start:
        write_server_ini();
        fail_now();
        EXPECT_EQ(chuni_io_jvs_init(), E_FAIL);
        expect_failures_and_line(); // a line without its end would wait unseen
        break;
    case ios_library:
        fail_now();
        EXPECT_FALSE(ios_library_load());
        expect_failures_and_line();
        expect_state(before);
        EXPECT_TRUE(ios_library_load());
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(every_row, fault_injection, ::testing::ValuesIn(fault_cases),
                         [](const ::testing::TestParamInfo<fault_case> &info) {
                             return std::string(info.param.name);
                         });

TEST(fault_table, a_function_outside_the_table_cannot_be_made_to_fail)
{
    EXPECT_FALSE(compat_fail_calls("CreateFileW", 0, 1, 5));
    EXPECT_EQ(compat_failed_calls("CreateFileW"), 0u);
}

// A library without the calls is given back at each attempt, not held once
// per attempt; the real one is then loaded once.
TEST_F(android_server_test, an_ios_library_lacking_a_call_is_freed)
{
    compat_map_library(ios_library_name, nullptr); // this program: no idevice_ calls
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_FALSE(ios_library_load());
        EXPECT_EQ(compat_libraries_held(), 0u) << "attempt " << attempt;
    }
    EXPECT_TRUE(wait_for_debug_text(
        "[iOS:ERROR] libimobiledevice-1.0.dll has no idevice_event_subscribe: error 127, "
        "iOS devices are off\n", 3000))
        << debug_text();
    compat_map_library(ios_library_name, "libimobiledevice-1.0.so.6");
    EXPECT_TRUE(ios_library_load());
    EXPECT_TRUE(ios_library_load());
    EXPECT_EQ(compat_libraries_held(), 1u);
}

} // namespace
