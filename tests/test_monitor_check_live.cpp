/*
 * The setup check's questions to what runs: Apple's device service, played
 * by the usbmux stand-in daemon on a UNIX socket and on loopback TCP, and the
 * controller module started in this process, pinged as a phone would. The
 * check runs in this process too, over the sandbox's folder, and its lines
 * are picked out by their start.
 */
#include "tools/monitor/monitor_check.h"
#include "tools/monitor/monitor_check_live.h"

#include "chuniio/src/exports.h"
#include "chuniio/src/shm.h"
#include "common/status_reader.h"
#include "tests/support/test_support.h"
#include "tests/support/usbmux_daemon_driver.h"
#include "tools/phone/phone_link.h"

#include <usbmuxd.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace {

// Keeps the check's own order. A text shorter than `start` compares unequal and is passed over,
// since position 0 is never beyond the end of a string.
std::vector<check_line> lines_starting(const std::vector<check_line> &lines,
                                       const std::string &start)
{
    std::vector<check_line> found;
    for (const check_line &line : lines) {
        if (line.text.compare(0, start.size(), start) == 0)
            found.push_back(line);
    }
    return found;
}

// The one line of the check whose text starts with `start`.
check_line line_of(const std::string &folder, const std::string &start)
{
    // The path is widened one char to one wchar_t, which gives the right name only while the
    // folder's path is plain ASCII.
    std::vector<check_line> lines = monitor_check_folder(std::wstring(folder.begin(), folder.end()));
    std::vector<check_line> found = lines_starting(lines, start);
    // Every line of the check goes into the failure message, so a wording that changed can be seen
    // beside the lines that were found.
    std::string all;
    for (const check_line &line : lines)
        all += monitor_check_line_text(line) + "\n";
    // EXPECT and not ASSERT: gtest's ASSERT macros return without a value, so they do not compile
    // in a function that returns a check_line.
    EXPECT_EQ(found.size(), 1u) << all;
    // With no match the test has already failed above. The placeholder only lets the caller go on
    // to its own expectations without indexing an empty vector.
    return found.empty() ? check_line{check_passed, "(none)", ""} : found[0];
}

/* Where the service is looked for */

struct address_case {
    // nullptr plays a variable that is not set, which must give the same fallback as a value that
    // cannot be read.
    const char *value;
    bool takes_unix;
    bool unix_path;
    const char *host; // nullptr: the platform's default
    uint16_t port;
};

TEST(usbmux_address, is_read_as_libusbmuxd_reads_the_variable)
{
    // No row of the table names this host or port, so finding them in the result shows that the
    // value was refused and the fallback kept whole.
    monitor_socket_address fallback;
    fallback.host = "default";
    fallback.port = 1;
    const address_case cases[] = {
        {nullptr, true, false, nullptr, 0},
        {"UNIX:/tmp/mux", true, true, "/tmp/mux", 0},
        {"UNIX:/tmp/mux", false, false, nullptr, 0}, // Windows ignores it
        {"UNIX:", true, false, nullptr, 0},
        {"unix:/tmp/mux", true, false, nullptr, 0},
        {"/tmp/mux", true, false, nullptr, 0},
        {"127.0.0.1:27015", false, false, "127.0.0.1", 27015},
        {"localhost:5000", true, false, "localhost", 5000},
        {"[::1]:27015", true, false, "::1", 27015},
        {"a:b:27015", true, false, "a:b", 27015}, // the port follows the last ':'
        {"127.0.0.1: +27015", true, false, "127.0.0.1", 27015}, // strtol takes both
        {"127.0.0.1:", true, false, nullptr, 0},
        {"127.0.0.1:0", true, false, nullptr, 0},
        {"127.0.0.1:65536", true, false, nullptr, 0},
        {"127.0.0.1:27015x", true, false, nullptr, 0},
        {":27015", true, false, nullptr, 0},
    };
    for (const address_case &c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        monitor_socket_address address = check_usbmux_address(c.value, c.takes_unix, fallback);
        EXPECT_EQ(address.unix_path, c.unix_path);
        // For a UNIX address `host` carries the socket's path, so "UNIX:/tmp/mux" is expected to
        // give "/tmp/mux" here.
        EXPECT_EQ(address.host, c.host ? c.host : "default");
        if (!c.unix_path) {
            EXPECT_EQ(address.port, c.host ? c.port : 1);
        }
    }
}

/* The device list */

const char list_head[] = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                         "<key>DeviceList</key>";

// The return value and the vector are checked apart, because an empty list and an answer without a
// list both leave no devices. In the last case the serial stands once after and once before the
// connection type, so neither order may be relied on, and the closing empty dict must add no
// device.
TEST(usbmux_devices, are_read_from_answers_of_every_shape)
{
    struct {
        const char *name;
        std::string body;
        // True for a complete DeviceList array, even an empty one; false when there is no list or
        // the array is cut off.
        bool listed;
        // A serial of 24 characters is expected with a dash after its eighth:
        // 00008030001A35E22E88802E becomes 00008030-001A35E22E88802E. Others, such as "a&b", stay
        // as they are once unescaped.
        std::vector<std::string> devices; // "udid connection"
    } cases[] = {
        {"an empty array", std::string(list_head) + "<array/></dict></plist>", true, {}},
        {"an array with nothing", std::string(list_head) + "\n\t<array>\n\t</array></dict>", true,
         {}},
        {"a result, not a list",
         "<plist><dict><key>MessageType</key><string>Result</string><key>Number</key>"
         "<integer>1</integer></dict></plist>",
         false, {}},
        {"an array that never ends",
         std::string(list_head) + "<array><dict><key>SerialNumber</key><string>x</string>", false,
         {}},
        {"two devices, nested properties, an escaped name",
         std::string(list_head) +
             "<array><dict><key>DeviceID</key><integer>3</integer><key>Properties</key><dict>"
             "<key>ConnectionType</key><string>USB</string><key>SerialNumber</key>"
             "<string>00008030001A35E22E88802E</string></dict></dict>"
             "<dict><key>Properties</key><dict><key>SerialNumber</key><string>a&amp;b</string>"
             "<key>ConnectionType</key><string>Network</string><key>NetworkAddress</key>"
             "<data>EAIAAH8AAAE=</data><key>Flags</key><array><true/></array></dict></dict>"
             "<dict/></array></dict></plist>",
         true,
         {"00008030-001A35E22E88802E USB", "a&b Network"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<check_ios_device> devices;
        EXPECT_EQ(check_usbmux_devices(c.body, &devices), c.listed);
        std::vector<std::string> seen;
        for (const check_ios_device &device : devices)
            seen.push_back(device.udid + " " + device.connection);
        EXPECT_EQ(seen, c.devices);
    }
}

/* Apple's device service, played by the stand-in */

class ios_service_check : public sandbox_test {
protected:
    // The variable belongs to the whole process, so leaving it set would send later tests in this
    // run to a service that has been stopped.
    void TearDown() override
    {
        daemon.stop();
        unsetenv("USBMUXD_SOCKET_ADDRESS");
        sandbox_test::TearDown();
    }

    // A failed ASSERT in here returns from this helper only. Tests therefore call it inside
    // ASSERT_NO_FATAL_FAILURE, which ends the test as well.
    void start_on_unix_socket()
    {
        socket_path = dir + "/usbmuxd";
        setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + socket_path).c_str(), 1);
        ASSERT_TRUE(daemon.start(socket_path));
    }

    usbmux_standin daemon;
    std::string socket_path;
};

const char ios_line[] = "Apple's device service";

// One daemon serves all the cases, so each case adds its devices, runs the check and removes them
// again. A device over Network alone is still a warning; one over USB is enough for a pass.
TEST_F(ios_service_check, lists_what_the_service_lists_with_each_connection_type)
{
    struct {
        const char *name;
        std::vector<std::string> devices; // "ID SERIAL [TYPE]", IDs unique in the table
        check_mark mark;
        const char *text; // within the line
    } cases[] = {
        {"no device", {}, check_warning, "lists no iOS device"},
        {"a device over USB", {"1 0123456789abcdef0123456789abcdef01234567"}, check_passed,
         "lists 1 iOS device: 0123456789abcdef0123456789abcdef01234567 (USB)"},
        {"a newer device's serial, and one over Wi-Fi",
         {"2 00008030001A35E22E88802E", "3 fedcba9876543210fedcba9876543210fedcba98 Network"},
         check_passed,
         "lists 2 iOS devices: 00008030-001A35E22E88802E (USB), "
         "fedcba9876543210fedcba9876543210fedcba98 (Network)"},
        {"only over Wi-Fi", {"4 0123456789abcdef0123456789abcdef01234567 Network"},
         check_warning, "lists 1 iOS device: 0123456789abcdef0123456789abcdef01234567 (Network)"},
    };
    ASSERT_NO_FATAL_FAILURE(start_on_unix_socket());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> ids;
        for (const std::string &device : c.devices) {
            // Splits "3 SERIAL Network" into "3", "SERIAL" and " Network". Without a type, find
            // gives npos, so the serial takes the whole rest and the type is empty.
            std::string id = device.substr(0, device.find(' '));
            std::string serial_and_type = device.substr(id.size() + 1);
            std::string serial = serial_and_type.substr(0, serial_and_type.find(' '));
            // The type keeps its leading space, so it can be appended directly to the command:
            // "add 3 SERIAL 1 Network" with a type, "add 1 SERIAL 1" without.
            std::string type = serial_and_type.substr(serial.size());
            ASSERT_TRUE(daemon.command("add " + id + " " + serial + " 1" + type));
            ids.push_back(id);
        }
        check_line line = line_of(dir, ios_line);
        EXPECT_EQ(line.mark, c.mark) << line.text;
        EXPECT_NE(line.text.find(c.text), std::string::npos) << line.text;
        EXPECT_NE(line.text.find("UNIX:" + socket_path), std::string::npos) << line.text;
        // Advice comes with a warning and only then: a passed line must have an empty fix, and any
        // other must have one.
        EXPECT_EQ(line.fix.empty(), c.mark == check_passed) << line.fix;
        // The next case expects an exact number of devices, so anything left listed here would be
        // counted there too.
        for (const std::string &id : ids)
            ASSERT_TRUE(daemon.command("remove " + id));
    }
    EXPECT_EQ(daemon.count_reports("error"), 0) << daemon.reports();
}

// The check names devices as libimobiledevice does, and so as the
// controller's log does: the library's own list must agree.
TEST_F(ios_service_check, names_the_devices_as_the_library_does)
{
    ASSERT_NO_FATAL_FAILURE(start_on_unix_socket());
    ASSERT_TRUE(daemon.command("add 1 00008030001A35E22E88802E 1"));
    ASSERT_TRUE(daemon.command("add 2 0123456789abcdef0123456789abcdef01234567 1"));
    usbmuxd_device_info_t *list = nullptr;
    int count = usbmuxd_get_device_list(&list);
    ASSERT_EQ(count, 2);
    std::string expected = "lists 2 iOS devices: ";
    // The text is built in the order of the library's list, so the check has to agree on the order
    // of the devices as well as on their names.
    for (int i = 0; i < count; ++i)
        expected += std::string(i ? ", " : "") + list[i].udid + " (USB)";
    // The list owns the udid strings, so it is freed only after they have been copied into
    // `expected`.
    usbmuxd_device_list_free(&list);
    check_line line = line_of(dir, ios_line);
    EXPECT_NE(line.text.find(expected), std::string::npos) << line.text;
}

TEST_F(ios_service_check, asks_the_service_on_loopback_tcp_as_windows_library_does)
{
    uint16_t port = free_loopback_port(SOCK_STREAM);
    ASSERT_TRUE(daemon.start_tcp(port));
    setenv("USBMUXD_SOCKET_ADDRESS", ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
    ASSERT_TRUE(daemon.command("add 1 0123456789abcdef0123456789abcdef01234567 1"));
    check_line line = line_of(dir, ios_line);
    EXPECT_EQ(line.mark, check_passed) << line.text;
    EXPECT_NE(line.text.find("at 127.0.0.1:" + std::to_string(port) + " lists 1 iOS device"),
              std::string::npos)
        << line.text;
    EXPECT_TRUE(daemon.wait_report("list", 1, 5000)) << daemon.reports();
}

TEST_F(ios_service_check, warns_without_a_service_and_says_who_needs_one)
{
    const std::string no_socket = "UNIX:" + dir + "/nothing-here";
    uint16_t closed_port = free_loopback_port(SOCK_STREAM);
    // The two ways to find nobody: a socket path that does not exist, and a TCP port on which
    // nothing listens. Both must name the address just as the variable gives it.
    for (const std::string &address : {no_socket, "127.0.0.1:" + std::to_string(closed_port)}) {
        SCOPED_TRACE(address);
        setenv("USBMUXD_SOCKET_ADDRESS", address.c_str(), 1);
        check_line line = line_of(dir, ios_line);
        EXPECT_EQ(line.mark, check_warning);
        EXPECT_NE(line.text.find("does not answer at " + address), std::string::npos)
            << line.text;
        EXPECT_NE(line.fix.find("Android players need none"), std::string::npos) << line.fix;
        EXPECT_NE(line.fix.find("iTunes"), std::string::npos) << line.fix;
    }
}

// A service that takes the connection and never answers costs the check no
// more than its timeout, and is no pass.
TEST_F(ios_service_check, gives_up_on_a_service_that_does_not_answer)
{
    uint16_t port;
    // Nothing here ever accepts. The system completes the connection from the listen queue, so the
    // check connects and can send its question, and only the answer is missing.
    int silent = listen_on_loopback(&port);
    ASSERT_GE(silent, 0);
    setenv("USBMUXD_SOCKET_ADDRESS", ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
    check_line line = line_of(dir, ios_line);
    EXPECT_EQ(line.mark, check_warning);
    EXPECT_NE(line.text.find("answered, but it sent no answer"), std::string::npos) << line.text;
    close(silent);
}

/* The self-test against the controller in this process */

const char self_test_line[] = "self-test";

// The parts build on each other: start_controller chooses the port and waits for the server,
// start_playing_phone connects to that port, and only then may a test look at the input or the
// status block. The streamer thread shares `phone` and `held` with the test.
class self_test_check : public sandbox_test {
protected:
    // The streamer must be joined before the phone is closed, as it sends on that link. It must
    // also be joined before the fixture goes, since destroying a joinable std::thread ends the
    // process. Tests without a streamer skip the join.
    void TearDown() override
    {
        streaming.store(false);
        if (streamer.joinable())
            streamer.join();
        phone_close(&phone, false);
        sandbox_test::TearDown();
    }

    // The controller module, its server in `mode_lines` ("tcp=1\n" or
    // "tcp=0\n", and more), listening on a free port.
    void start_controller(const std::string &mode_lines, bool tcp)
    {
        // TCP and UDP ports are separate, so a port that is free for one may be taken for the
        // other; the socket type must match the server's.
        port = free_loopback_port(tcp ? SOCK_STREAM : SOCK_DGRAM);
        write_ini("[strumlight]\n" + mode_lines + "port=" + std::to_string(port) + "\n");
        ASSERT_EQ(chuni_io_jvs_init(), S_OK);
        // The return of init alone does not show that the port is open. Without this wait a phone
        // could try to connect before anything listens.
        ASSERT_TRUE(wait_for_debug_text("Waiting for device on port " + std::to_string(port),
                                        5000))
            << debug_text();
    }

    // A phone that plays: connected, its cells pressed and held, sent again
    // every 20 ms as the apps do.
    void start_playing_phone(bool tcp)
    {
        std::string error;
        ASSERT_TRUE(phone_open(&phone, "127.0.0.1", port, tcp, &error)) << error;
        // Cells run from 0x40 to 0x5F, all different and none zero, so a cell that is cleared or
        // swapped shows up in the comparison.
        for (int i = 0; i < 32; ++i)
            held.slider[i] = (uint8_t)(0x40 + i);
        held.air[2] = 0x80;
        held.test = 1;
        // UDP has no connection to open, so the phone sends this packet before its first input;
        // over TCP, phone_open has already connected it.
        if (!tcp) {
            ASSERT_TRUE(phone_send(&phone, phone_con_for(phone)));
        }
        ASSERT_TRUE(phone_send(&phone, phone_inp(1, held)));
        // The input must be in the block before a watcher starts, or the step from released to
        // pressed would itself be taken for a change.
        ASSERT_TRUE(wait_for_condition([&] { return holds_phone_input(); }, 5000));
        // Set before the thread starts: the loop tests the flag on its first pass and would end at
        // once if it were still false. Sequence 1 was sent above, so the thread goes on from 2.
        streaming.store(true);
        streamer = std::thread([this] {
            for (uint32_t sequence = 2; streaming.load(); ++sequence) {
                phone_send(&phone, phone_inp(sequence, held));
                Sleep(20);
            }
        });
    }

    // Reads the block the game reads, so the controller must have been started first. The service
    // button, coin and card fields are expected to be 0 because the phone never presses them:
    // input added by anyone else counts as a difference too.
    bool holds_phone_input() const
    {
        const shared_buffer *block = chuni_io_file_mapping;
        return memcmp(block->slider_pressure, held.slider, 32) == 0 &&
               memcmp(block->air_beams, held.air, 6) == 0 && block->test_button == 1 &&
               block->service_button == 0 && block->coin_request == 0 &&
               block->card_scan_request == 0 && block->remote_card_present == 0;
    }

    // The check's self-test line, while another thread watches the game's
    // input for any moment it differs from the playing phone's.
    check_line self_test_watching_input(bool *input_changed)
    {
        // `changed` is only ever set, never cleared, so a difference that is gone again by the end
        // of the check is still reported.
        std::atomic<bool> checking{true}, changed{false};
        std::thread watcher([&] {
            while (checking.load()) {
                if (!holds_phone_input())
                    changed.store(true);
                // Sleep(0) gives up the processor without a set delay, which keeps the samples
                // close together.
                Sleep(0);
            }
        });
        check_line line = line_of(dir, self_test_line);
        // The watcher is stopped and joined before its result is read. line_of fails with EXPECT
        // and does not throw for a missing line, so this point is reached and the thread is not
        // left running.
        checking.store(false);
        watcher.join();
        *input_changed = changed.load();
        return line;
    }

    // The controller's status block, opened once.
    status_reader *status()
    {
        DWORD error;
        if (reader.block == nullptr) {
            EXPECT_EQ(status_block_open(&reader, &error), status_open_done) << error;
        }
        return &reader;
    }

    // Waits until the controller has published its status twice more, so
    // that whatever happened before is in the block.
    bool status_published()
    {
        status_header_fields header;
        if (status_block_read_header(status(), &header, nullptr) != status_read_done)
            return false;
        uint32_t from = header.heartbeat;
        return wait_for_condition([&] {
            return status_block_read_header(status(), &header, nullptr) == status_read_done &&
                   header.heartbeat - from >= 2;
        }, 5000);
    }

    // How long the first device record has been silent; 0 while it has none.
    uint32_t phone_silent_ms()
    {
        status_device_fields device;
        if (status_block_read_device(status(), 0, &device) != status_read_done || device.id == 0)
            return 0;
        return device.silent_ms;
    }

    // The controller's device records in use, read from its status block.
    int device_records()
    {
        status_reader &reader = *status();
        int used = 0;
        for (int i = 0; i < status_block_device_count(&reader); ++i) {
            status_device_fields device;
            if (status_block_read_device(&reader, i, &device) == status_read_done &&
                device.id != 0)
                used++;
        }
        return used;
    }

    uint16_t port = 0;
    status_reader reader{};
    phone_link phone;
    // The streamer reads this without a lock, so it must be filled in before start_playing_phone
    // starts the thread and left alone afterwards.
    phone_input held{};
    std::atomic<bool> streaming{false};
    std::thread streamer;
};

// No controller is started here, only its settings are written: the check has to tell a game that
// is not running from a server that fails to answer.
TEST_F(self_test_check, warns_when_the_game_is_not_running)
{
    write_ini("[strumlight]\ntcp=1\n");
    check_line line = line_of(dir, "the game is not running");
    EXPECT_EQ(line.mark, check_warning);
    EXPECT_NE(line.fix.find("start the game to run the self-test"), std::string::npos);
}

TEST_F(self_test_check, pings_the_tcp_controller_beside_a_playing_phone_and_leaves_its_input)
{
    ASSERT_NO_FATAL_FAILURE(start_controller("tcp=1\n", true));
    ASSERT_NO_FATAL_FAILURE(start_playing_phone(true));
    // Begins as the failing value, so the test can pass only if the watcher's result was really
    // written.
    bool input_changed = true;
    check_line line = self_test_watching_input(&input_changed);
    EXPECT_EQ(line.mark, check_passed) << line.text << "\n" << line.fix << "\n" << debug_text();
    EXPECT_NE(line.text.find("answered a ping on 127.0.0.1:" + std::to_string(port) + " (TCP) in"),
              std::string::npos)
        << line.text;
    EXPECT_FALSE(input_changed) << "the game's input changed while the self-test ran";
    // The test's connection came and went as a phone's.
    EXPECT_TRUE(wait_for_debug_text("Device 127.0.0.1", 1000)) << debug_text();
}

// A phone silent for over a second counts as holding nothing, but what it
// sent last stays in the block until the union is written again: the
// test's connection, which sends only its ping, must not be what writes it.
TEST_F(self_test_check, leaves_what_a_silent_phone_sent_last_in_the_block)
{
    ASSERT_NO_FATAL_FAILURE(start_controller("tcp=1\n", true));
    std::string error;
    ASSERT_TRUE(phone_open(&phone, "127.0.0.1", port, true, &error)) << error;
    for (int i = 0; i < 32; ++i)
        held.slider[i] = (uint8_t)(0x40 + i);
    held.test = 1;
    // Sent once, with no streamer behind it, so the phone's silence grows while its connection
    // stays open.
    ASSERT_TRUE(phone_send(&phone, phone_inp(1, held)));
    ASSERT_TRUE(wait_for_condition([&] { return holds_phone_input(); }, 5000));
    // 1500 ms lies well beyond the one second after which the phone counts as holding nothing, so
    // a union written from now on would clear the block.
    ASSERT_TRUE(wait_for_condition([&] { return phone_silent_ms() > 1500; }, 5000));
    bool input_changed = true;
    check_line line = self_test_watching_input(&input_changed);
    EXPECT_EQ(line.mark, check_passed) << line.text;
    EXPECT_FALSE(input_changed) << "the self-test's leave wrote the union";
    // The check may return before the controller has handled the closed connection, and the
    // watcher has stopped by then. The phone's own link is still open, so this message is about
    // the test's connection, and the block is looked at once more after it.
    ASSERT_TRUE(wait_for_debug_text("Device disconnected", 5000)) << debug_text();
    EXPECT_TRUE(holds_phone_input());
}

TEST_F(self_test_check, says_it_could_not_check_udp_and_sends_nothing)
{
    ASSERT_NO_FATAL_FAILURE(start_controller("tcp=0\n", false));
    ASSERT_NO_FATAL_FAILURE(start_playing_phone(false));
    // The playing phone's record must be there first, so that a second one can be told from it
    // after the check.
    ASSERT_TRUE(wait_for_condition([&] { return device_records() == 1; }, 5000));
    bool input_changed = true;
    check_line line = self_test_watching_input(&input_changed);
    EXPECT_EQ(line.mark, check_warning) << line.text;
    EXPECT_NE(line.text.find("could not check the controller's UDP server on port " +
                             std::to_string(port)),
              std::string::npos)
        << line.text;
    EXPECT_FALSE(input_changed);
    // Any datagram would have opened a record of its sender's own.
    ASSERT_TRUE(status_published());
    EXPECT_EQ(device_records(), 1);
    phone_packet packet;
    // Either nothing arrives within 100 ms or what arrives is no ping reply. The packet is looked
    // at only when phone_receive returned 1 and so filled it.
    EXPECT_EQ(phone_receive(&phone, &packet, 100) == 1 && phone_is_pin_reply(packet), false)
        << "the playing phone was sent a ping reply";
}

// With every place taken, the test's connection would push a phone out: it
// is not made.
TEST_F(self_test_check, leaves_the_last_phone_place_alone)
{
    ASSERT_NO_FATAL_FAILURE(start_controller("tcp=1\nmax_phones=1\n", true));
    ASSERT_NO_FATAL_FAILURE(start_playing_phone(true));
    // The taken place has to show in the status block before the check runs, or the check could
    // still find room there.
    ASSERT_TRUE(wait_for_condition([&] { return device_records() == 1; }, 5000));
    check_line line = line_of(dir, self_test_line);
    EXPECT_EQ(line.mark, check_warning) << line.text;
    EXPECT_NE(line.text.find("all 1 phone places (max_phones) are taken"), std::string::npos)
        << line.text;
    // The one connection is the playing phone's; one made by the self-test would add a second.
    EXPECT_EQ(count_debug_text("connected."), 1) << debug_text();
}

TEST_F(self_test_check, says_when_the_game_runs_with_other_settings)
{
    ASSERT_NO_FATAL_FAILURE(start_controller("tcp=1\n", true));
    // Written after the controller has started, so it keeps serving TCP on the old port while the
    // check reads UDP and the next port from the file.
    write_ini("[strumlight]\ntcp=0\nport=" + std::to_string(port + 1) + "\n");
    // Both lines are taken from a single run of the check, which line_of, returning one line a
    // run, cannot give.
    std::vector<check_line> lines = monitor_check_folder(std::wstring(dir.begin(), dir.end()));
    std::vector<check_line> settings = lines_starting(lines, "the running controller serves");
    ASSERT_EQ(settings.size(), 1u);
    EXPECT_EQ(settings[0].mark, check_warning);
    EXPECT_NE(settings[0].text.find("serves TCP on port " + std::to_string(port) +
                                    ", but segatools.ini here says UDP on port " +
                                    std::to_string(port + 1)),
              std::string::npos)
        << settings[0].text;
    // The self-test pings what runs.
    std::vector<check_line> self_test = lines_starting(lines, self_test_line);
    ASSERT_EQ(self_test.size(), 1u);
    // A pass shows that the ping went to the running TCP server: had the check followed the file,
    // it would have met the UDP case, which ends in a warning.
    EXPECT_EQ(self_test[0].mark, check_passed) << self_test[0].text;
}

// Another program on the port: the controller could not listen, the other
// program takes the connection and never answers the ping.
TEST_F(self_test_check, fails_when_another_program_holds_the_port)
{
    uint16_t held_port;
    // The port must be taken before the controller starts, so that its bind fails. As nothing
    // accepts on this socket, the self-test's connection is completed by the system and its ping
    // stays unanswered.
    int holder = listen_on_loopback(&held_port);
    ASSERT_GE(holder, 0);
    write_ini("[strumlight]\ntcp=1\nport=" + std::to_string(held_port) + "\n");
    ASSERT_EQ(chuni_io_jvs_init(), S_OK);
    ASSERT_TRUE(wait_for_debug_text("Cannot bind to port", 5000)) << debug_text();
    port = held_port;
    check_line line = line_of(dir, self_test_line);
    EXPECT_EQ(line.mark, check_failed) << line.text;
    EXPECT_NE(line.text.find("took the connection, but no ping reply came"), std::string::npos)
        << line.text;
    EXPECT_NE(line.fix.find("another program may hold the port"), std::string::npos) << line.fix;
    // Kept open until the check is done: closed earlier, the port would refuse the connection and
    // the line would tell of a different failure.
    close(holder);
}

} // namespace
