// strumlight-monitor following the game through its status block, in
// headless Chromium: a game's session, its end (its process ended, or its
// heartbeat stopped), a second session with another phone and other LED
// colours, and two phones of which the first leaves. The status block and
// the shared block are written here, as the controller writes them, by a
// stand-in game whose process is a child of the test, so that ending the
// game is ending that process.
#include "tests/support/browser.h"
#include "tests/support/child_program.h"
#include "tests/support/test_support.h"

#include "common/shm_layout.h"
#include "common/status_layout.h"

#include <atomic>
#include <cstring>
#include <regex>
#include <thread>

namespace {

// The longest a single wait may take, 10 seconds. Waits end as soon as their condition holds, so
// only a failing expectation costs the full time.
const int answer_ms = 10000;

// The controller's two blocks, written by this process for a game whose
// process is another.
struct stand_in_game {
    // Both point into named shared memory and are null until make() has run.
    status_block *status = nullptr;
    shared_buffer *shared = nullptr;
    // The writer's own copy, published whole each time. The beat thread changes it while it runs,
    // so other code may touch it only after stop_beating().
    status_header_fields header{};
    std::atomic<bool> beating{false};
    // Must be joined before the object goes: destroying a std::thread that is still joinable ends
    // the program.
    std::thread beat;

    // Has to run before the monitor starts, as SetUp does it: the layout fields are plain writes,
    // not published through a sequence, so nobody may be reading yet.
    void make(void)
    {
        // INVALID_HANDLE_VALUE asks for memory with no file behind it; the name is what lets
        // another process open the same block.
        HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0,
                                            sizeof(status_block), STATUS_BLOCK_NAME);
        status = (status_block *)MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0,
                                               sizeof(status_block));
        HANDLE block = CreateFileMappingA(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0,
                                          sizeof(shared_buffer), SHARED_BUFFER_NAME);
        shared = (shared_buffer *)MapViewOfFile(block, FILE_MAP_ALL_ACCESS, 0, 0,
                                                sizeof(shared_buffer));
        ASSERT_TRUE(status != nullptr && shared != nullptr);
        status->header.version = status_block_version;
        status->header.header_size = sizeof(status_block_header);
        status->header.record_size = sizeof(status_device_record);
        status->header.record_count = status_device_records;
        status->header.magic = status_block_magic;
    }

    // A new session of process `process_id`, its LEDs all `colour`.
    void start(uint32_t process_id, uint64_t started, uint8_t mode, uint16_t port,
               const uint8_t colour[3])
    {
        // The old beat thread must be gone first: it would publish the same header at the same
        // time as this one, and assigning to a std::thread that is still joinable ends the
        // program.
        stop_beating();
        // Blanks every record before the new header is published, so a phone of the last session
        // does not show up under the new one.
        for (status_device_record &record : status->devices) {
            status_device_fields unused{};
            status_publish(record.sequence, record.words, &unused);
        }
        // Also sets the heartbeat back to 0, as for a game just started.
        header = {};
        header.process_id = process_id;
        header.started_unix_ms = started;
        header.mode = mode;
        header.port = port;
        strcpy(header.module_version, "0.1.0 (stand-in)");
        status_publish(status->header.sequence, status->header.words, &header);
        // Three bytes for each LED: the last, 31, fills bytes 93 to 95.
        for (int led = 0; led < 32; ++led)
            memcpy(shared->slider_leds + 3 * led, colour, 3);
        // Set before the thread starts, or its loop could find false and end at once.
        beating = true;
        beat = std::thread([this] {
            while (beating) {
                header.heartbeat++;
                status_publish(status->header.sequence, status->header.words, &header);
                // About 20 heartbeats a second.
                Sleep(50);
            }
        });
    }

    // Can be called without a start() before it or twice in a row, since only a joinable thread is
    // joined. After it returns nothing writes the header.
    void stop_beating(void)
    {
        beating = false;
        if (beat.joinable())
            beat.join();
    }

    // Replaces the record as a whole. A test that changes one field therefore keeps its own copy
    // and publishes that again, as the second test does with `first`.
    void set_device(int index, const status_device_fields &fields)
    {
        status_publish(status->devices[index].sequence, status->devices[index].words, &fields);
    }
};

status_device_fields phone(uint32_t id, uint8_t transport, const char *address, uint16_t port,
                           double p99_ms)
{
    status_device_fields device{};
    device.id = id;
    device.transport = transport;
    device.state = status_state_streaming;
    strcpy(device.address, address);
    device.port = port;
    // Agrees with the median below: 100 inputs a second are 10 ms, or 10000 us, apart.
    device.input_per_second = 100;
    device.gap_count = 500;
    device.gap_median_us = 10000;
    // From milliseconds to microseconds: 14 gives 14000 with a longest gap of 16000, which the
    // page calls steady; 45 gives 45000 and 47000, which it reports as gaps of 45 ms.
    device.gap_p99_us = (uint32_t)(p99_ms * 1000);
    device.gap_max_us = (uint32_t)(p99_ms * 1000) + 2000;
    return device;
}

const char page_facts[] = R"((() => ({
  status: document.getElementById("status").textContent,
  mode: document.getElementById("mode").textContent,
  devices: Array.from(document.querySelectorAll("#phones tbody tr")).map((row) => row.innerText),
  colours: Array.from(document.querySelectorAll("#slider .cell")).map(
    (cell) => getComputedStyle(cell).backgroundColor),
  card: document.getElementById("card").textContent,
  connect: document.getElementById("connect").textContent,
}))())";

class monitor_game : public sandbox_test {
protected:
    void SetUp() override
    {
        sandbox_test::SetUp();
        // An ASSERT inside make() only returns from make(); this wrapper stops SetUp too, before
        // anything uses a null block.
        ASSERT_NO_FATAL_FAILURE(game.make());
        std::string error;
        ASSERT_TRUE(child_start(&monitor, STRUMLIGHT_MONITOR_PATH, {"--port", "0", "--no-terminal"},
                                true, &error))
            << error;
        // The port is not fixed, so the page's address is taken from the line the monitor prints.
        std::string line = child_line_within(&monitor, "page at http://", answer_ms);
        std::smatch url;
        ASSERT_TRUE(std::regex_search(line, url, std::regex(R"(http://127\.0\.0\.1:\d+/)")))
            << monitor.seen;
        ASSERT_TRUE(browser_start(&page, STRUMLIGHT_CHROMIUM, &error)) << error;
        ASSERT_TRUE(browser_open(&page, url.str(), &error)) << error;
        // Waits for the first drawing; before it the page's elements need not hold anything worth
        // reading.
        ASSERT_TRUE(browser_wait_for(&page, "!!window.strumlight_monitor && "
                                            "strumlight_monitor.drawn > 0", answer_ms));
    }

    void TearDown() override
    {
        // First, so that the thread is joined even when a test ended early.
        game.stop_beating();
        browser_stop(&page);
        for (child_program &process : processes)
            child_stop(&process);
        child_stop(&monitor);
        sandbox_test::TearDown();
    }

    // A process for a game session to belong to.
    uint32_t game_process(int index)
    {
        // The process only has to exist: its id stands for the game, and 120 seconds is meant to
        // outlast the test's waits.
        std::string error;
        EXPECT_TRUE(child_start(&processes[index], "/bin/sleep", {"120"}, false, &error)) << error;
        return (uint32_t)processes[index].pid;
    }

    nlohmann::json facts(void) { return browser_evaluate(&page, page_facts); }

    bool page_shows(const std::function<bool(const nlohmann::json &)> &holds)
    {
        // The page is read anew on each try, since it follows the blocks with some delay.
        return wait_for_condition([&] { return holds(facts()); }, answer_ms);
    }

    bool status_says(const std::string &words)
    {
        return page_shows([&](const nlohmann::json &f) {
            return f["status"].get<std::string>().find(words) != std::string::npos;
        });
    }

    // The device rows, each holding its `words` in that order.
    bool devices_are(const std::vector<std::string> &words)
    {
        return page_shows([&](const nlohmann::json &f) {
            // The number of rows must match too, so a phone left over or missing fails the check.
            if (f["devices"].size() != words.size())
                return false;
            for (size_t i = 0; i < words.size(); ++i) {
                if (f["devices"][i].get<std::string>().find(words[i]) == std::string::npos)
                    return false;
            }
            return true;
        });
    }

    bool every_cell(const std::string &css)
    {
        return page_shows([&](const nlohmann::json &f) {
            for (const nlohmann::json &colour : f["colours"]) {
                if (colour != css)
                    return false;
            }
            return true;
        });
    }

    // Reads the page again after a wait has failed, so it can show a slightly later state than the
    // one that was refused.
    std::string seen(void) { return facts().dump(1); }

    stand_in_game game;
    child_program monitor, processes[2];
    browser page;
};

// In the page's decimal form green is rgb(16, 192, 32) and blue is rgb(32, 64, 240).
const uint8_t green[3] = {0x10, 0xc0, 0x20}, blue[3] = {0x20, 0x40, 0xf0};

TEST_F(monitor_game, follows_a_game_its_end_and_the_next_with_another_phone)
{
    // The block exists by now but no session was started in it, which must not count as a game.
    EXPECT_TRUE(status_says("the game is not running")) << seen();

    game.start(game_process(0), 1000, status_mode_tcp, 52468, green);
    status_device_fields first = phone(1, status_transport_tcp, "10.0.0.5", 40000, 14);
    first.card_type = status_card_felica;
    game.set_device(0, first);
    game.shared->remote_card_present = 1;
    game.shared->remote_card_type = 1;
    EXPECT_TRUE(status_says("the game is running, 1 phone connected")) << seen();
    EXPECT_TRUE(devices_are({"TCP 10.0.0.5:40000"})) << seen();
    EXPECT_TRUE(devices_are({"steady"})) << seen();
    EXPECT_TRUE(every_cell("rgb(16, 192, 32)")) << seen();

    // The game's process ends: nothing of it passes for live.
    child_stop(&processes[0]);
    // The heartbeat goes on and the device record still says streaming, so only the ended process
    // can tell the monitor that this session is over.
    EXPECT_TRUE(page_shows([](const nlohmann::json &f) {
        return f["status"] == "the game is not running" && f["devices"].empty() &&
               f["card"] == "none";
    })) << seen();
    // The shared block still holds green; the dark cells come from the monitor's judgement, not
    // from the data.
    EXPECT_TRUE(every_cell("rgb(0, 0, 0)")) << seen();

    // The next game, another phone and other LED colours, in the same block.
    game.shared->remote_card_present = 0;
    game.start(game_process(1), 2000, status_mode_udp, 52470, blue);
    // The same slot and the same id 1 as the first session's phone, so nothing kept under either
    // may be shown for this one.
    game.set_device(0, phone(1, status_transport_udp, "10.0.0.9", 52469, 45));
    EXPECT_TRUE(status_says("the game is running, 1 phone connected")) << seen();
    EXPECT_TRUE(devices_are({"UDP 10.0.0.9:52469"})) << seen();
    EXPECT_TRUE(devices_are({"gaps of 45 ms"})) << seen();
    EXPECT_TRUE(status_says("UDP 10.0.0.9:52469: gaps of 45 ms")) << "the worst problem, first";
    EXPECT_TRUE(every_cell("rgb(32, 64, 240)")) << seen();
    EXPECT_TRUE(page_shows([](const nlohmann::json &f) {
        return f["mode"].get<std::string>().find("mode UDP, port 52470") != std::string::npos;
    })) << seen();

    // A heartbeat that stops, its process still there, is a game stopped too.
    game.stop_beating();
    // The second process is still alive here, so this time only the silent heartbeat can end the
    // session.
    EXPECT_TRUE(status_says("the game is not running")) << seen();
}

// The player mends segatools.ini while no game runs: the page says what the
// file sets now, the port to connect to as well, before the game and after
// one, not what it set when the monitor started.
TEST_F(monitor_game, says_what_segatools_ini_sets_now_between_games)
{
    EXPECT_TRUE(page_shows([](const nlohmann::json &f) {
        return f["mode"] == "the game is not running; segatools.ini here sets mode TCP, port 52468";
    })) << seen();
    write_ini("[strumlight]\ntcp=0\nport=52470\n");
    const auto says_udp_52470 = [](const nlohmann::json &f) {
        return f["mode"] == "the game is not running; segatools.ini here sets mode UDP, port 52470" &&
               f["connect"].get<std::string>().find(":52470") != std::string::npos &&
               f["connect"].get<std::string>().find(":52468") == std::string::npos;
    };
    EXPECT_TRUE(page_shows(says_udp_52470)) << seen();

    game.start(game_process(0), 1000, status_mode_udp, 52470, green);
    EXPECT_TRUE(status_says("the game is running")) << seen();
    write_ini("[strumlight]\ntcp=1\nport=52471\n");
    child_stop(&processes[0]);
    EXPECT_TRUE(page_shows([](const nlohmann::json &f) {
        return f["mode"] == "the game is not running; segatools.ini here sets mode TCP, port 52471" &&
               f["connect"].get<std::string>().find(":52471") != std::string::npos;
    })) << seen();
}

// The controller serves TCP for tcp=1 alone: any other number is UDP, and
// the page says so too.
TEST_F(monitor_game, a_tcp_other_than_1_is_shown_as_udp)
{
    write_ini("[strumlight]\ntcp=2\nport=52470\n");
    EXPECT_TRUE(page_shows([](const nlohmann::json &f) {
        return f["mode"] == "the game is not running; segatools.ini here sets mode UDP, port 52470";
    })) << seen();
}

// Two phones on one controller, the first-connected leaving: the one that
// left is shown gone, the other stays.
TEST_F(monitor_game, of_two_phones_the_one_that_left_is_shown_gone)
{
    game.start(game_process(0), 1000, status_mode_tcp, 52468, green);
    status_device_fields first = phone(1, status_transport_tcp, "10.0.0.5", 40000, 14);
    game.set_device(0, first);
    game.set_device(1, phone(2, status_transport_tcp, "10.0.0.6", 40001, 14));
    EXPECT_TRUE(status_says("2 phones connected")) << seen();

    first.state = status_state_gone;
    first.gone_reason = status_gone_closed;
    game.set_device(0, first);
    // The row of the phone that left stays in its place, with the tab from innerText between
    // address and state.
    EXPECT_TRUE(devices_are({"TCP 10.0.0.5:40000\tgone", "TCP 10.0.0.6:40001\tstreaming"}))
        << seen();
    EXPECT_TRUE(devices_are({"closed the connection", "steady"})) << seen();
    // The one that left keeps its row but is no longer counted.
    EXPECT_TRUE(status_says("1 phone connected")) << seen();
}

} // namespace
