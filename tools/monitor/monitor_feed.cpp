/*
 * The block is copied once per look and every field of a frame is taken from
 * the copy, so one frame never mixes two reads (a module may still write the
 * block half-way through the copy: the next frame shows the rest). The
 * status block is looked at by a thread of its own every 100 ms, and the
 * frames take the latest look.
 */
#include "tools/monitor/monitor_feed.h"

#include "tools/monitor/monitor_block.h"
#include "tools/monitor/monitor_cards.h"
#include "tools/monitor/monitor_lines.h"
#include "tools/monitor/monitor_log.h"
#include "tools/monitor/monitor_network.h"
#include "tools/monitor/monitor_platform.h"
#include "tools/monitor/monitor_status.h"

#include "common/status_reader.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

// Guards the log, the unfinished text, the status and the planned values below, which the follower
// thread and the callers share. It is not recursive: a function that holds it must not call
// another that takes it.
static std::mutex feed_lock;
static monitor_log feed_log;
static monitor_pending unfinished;
static monitor_status feed_status;
static std::string planned_mode; // from segatools.ini, under feed_lock
static int planned_port;
// Atomic because the parsing in monitor_feed_text reads it without holding feed_lock.
static std::atomic<bool> show_card_ids{false};

const auto look_at_game_every = std::chrono::milliseconds(100);

static std::string clock_text(void)
{
    time_t now = time(nullptr);
    char text[32];
    strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", localtime(&now));
    return text;
}

// Works in three steps: complete lines are taken under the lock, parsed without it, then applied
// under it again. Text that completes no line yet changes only `unfinished`.
void monitor_feed_text(uint32_t process_id, const std::string &text)
{
    std::vector<monitor_whole_line> lines;
    {
        std::lock_guard<std::mutex> hold(feed_lock);
        lines = monitor_pending_take(&unfinished, process_id, text);
    }
    // Read outside the lock, so the page's frames never wait for the parsing.
    std::vector<monitor_parsed_line> parsed;
    for (const monitor_whole_line &line : lines)
        parsed.push_back(monitor_log_parse(line.text, show_card_ids));
    // Taken once, so all lines completed by one call carry the same time.
    std::string now = clock_text();
    std::lock_guard<std::mutex> hold(feed_lock);
    // parsed[i] was made from lines[i]; both lists have the same length and order.
    for (size_t i = 0; i < lines.size(); ++i)
        monitor_log_apply(&feed_log, lines[i].process_id, parsed[i], now);
}

void monitor_feed_show_card_ids(bool whole)
{
    // Lines parsed earlier are not parsed again and keep the form they had. The cards in the
    // status and block frames follow the new choice from the next frame on.
    show_card_ids = whole;
}

void monitor_feed_plan(const std::string &mode, int port)
{
    std::lock_guard<std::mutex> hold(feed_lock);
    planned_mode = mode;
    planned_port = port;
    // The plan is part of what monitor_feed_info returns, so its version must move too, or a
    // caller that compares versions would miss the change.
    feed_log.version++;
}

uint64_t monitor_feed_version(void)
{
    std::lock_guard<std::mutex> hold(feed_lock);
    return feed_log.version;
}

// Two characters for each byte, high half first: 0xA5 becomes "a5", and the 96 LED bytes of a
// frame become 192 characters.
static std::string hex(const uint8_t *bytes, size_t count)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

static nlohmann::json card_of(const shared_buffer &block)
{
    // The null pointer becomes JSON null, so the page gets "card": null when no card is there.
    if (!block.remote_card_present)
        return nullptr;
    const uint8_t *id = block.remote_card_id;
    switch (block.remote_card_type) {
    case 0: return {{"type", "AiMe"}, {"id", monitor_card_id_text(id, 10, show_card_ids)}};
    case 1: return {{"type", "FeliCa"}, {"id", monitor_card_id_text(id, 8, show_card_ids)}};
    default:
        return {{"type", "type " + std::to_string(block.remote_card_type) + " (not read)"},
                {"id", monitor_card_id_text(id, 10, show_card_ids)}};
    }
}

// The copy is handed back to the caller, who passes it to monitor_feed_block; all fields of that
// frame then come from the same read.
std::string monitor_feed_snapshot(void)
{
    return monitor_block_copy();
}

// From a clock that never jumps when the PC's time is set. Its values have no date and serve only
// for differences.
static int64_t steady_ms(void)
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Busy is not the same as absent: it says nothing about the game, so the last known status has to
// stand.
enum game_look { game_found, game_absent, game_busy };

static game_look read_game(status_reader *reader, status_header_fields *header,
                           std::vector<status_device_fields> *records)
{
    DWORD error;
    // The reader is kept between looks, so the block is opened only while none is open yet.
    if (reader->block == NULL && status_block_open(reader, &error) != status_open_done)
        return game_absent;
    status_read_result result = status_block_read_header(reader, header, nullptr);
    if (result == status_read_busy)
        return game_busy;
    if (result != status_read_done)
        return game_absent;
    for (int i = 0, count = status_block_device_count(reader); i < count; ++i) {
        status_device_fields record;
        // A record that cannot be read now is left out of this look; the header and the other
        // devices still count.
        if (status_block_read_device(reader, i, &record) == status_read_done)
            records->push_back(record);
    }
    return game_found;
}

static void follow_game(void)
{
    status_reader reader = {};
    // The wait is in the loop's own step, so `continue` waits as well and a busy block does not
    // make the thread spin. The first look comes at once.
    for (;; std::this_thread::sleep_for(look_at_game_every)) {
        status_header_fields header;
        std::vector<status_device_fields> records;
        game_look look = read_game(&reader, &header, &records);
        // Going on would pass no header to monitor_status_look, as if the game had gone, merely
        // because its block was being written.
        if (look == game_busy)
            continue;
        bool found = look == game_found;
        // The header is filled only when a game was found, so `found` must be tested before its
        // process number is read.
        bool alive = found && monitor_process_alive(header.process_id);
        bool new_session;
        {
            std::lock_guard<std::mutex> hold(feed_lock);
            // The session is compared before and after the look within one hold of the lock, and
            // the result is carried out so that the block is reopened without holding up the
            // frames.
            uint32_t before = feed_status.session;
            monitor_status_look(&feed_status, found ? &header : nullptr, records, alive,
                                steady_ms());
            new_session = feed_status.session != before;
        }
        // The new game's shared block may be a new one under the old name.
        if (new_session)
            monitor_block_reopen();
    }
}

void monitor_feed_follow_game(void)
{
    // The thread is detached and its loop has no end, so it runs as long as the process. Each call
    // starts another one, so one call is enough.
    std::thread(follow_game).detach();
}

static const char *state_name(uint8_t state)
{
    static const char *const names[] = {"unused", "connected", "streaming", "silent", "gone"};
    // The number comes from another program's memory, so it is checked against the table before
    // use; 5 and above give "unknown". The names must stay in the order of the state numbers.
    return state < sizeof(names) / sizeof(names[0]) ? names[state] : "unknown";
}

static const char *transport_name(uint8_t transport)
{
    static const char *const names[] = {"", "TCP", "UDP", "iOS"};
    return transport < sizeof(names) / sizeof(names[0]) ? names[transport] : "";
}

static nlohmann::json device_card(const status_device_fields &fields)
{
    switch (fields.card_type) {
    case status_card_aime:
        return {{"type", "AiMe"}, {"id", monitor_card_id_text(fields.card_id, 10, show_card_ids)}};
    case status_card_felica:
        return {{"type", "FeliCa"}, {"id", monitor_card_id_text(fields.card_id, 8, show_card_ids)}};
    default: return nullptr;
    }
}

// The last ten seconds of gaps, as [seconds ago, median ms, p99 ms].
static nlohmann::json gap_plot(const monitor_device &device, int64_t now_ms)
{
    nlohmann::json plot = nlohmann::json::array();
    for (const monitor_link_sample &sample : device.samples) {
        // Older samples are skipped here, not removed. With now at 50000 and a sample at 47500,
        // the point lies at 2.5 seconds ago.
        if (now_ms - sample.at_ms <= monitor_plot_ms)
            plot.push_back({(now_ms - sample.at_ms) / 1000.0, sample.gap_median_ms,
                            sample.gap_p99_ms});
    }
    return plot;
}

static nlohmann::json device_json(const monitor_device &device, int64_t now_ms)
{
    const status_device_fields &fields = device.fields;
    monitor_link link = monitor_link_of(device);
    // The length is bounded by the field's size, so an address that fills it without a closing
    // null is not read past its end.
    std::string address(fields.address, strnlen(fields.address, sizeof(fields.address)));
    return {{"id", fields.id},
            {"transport", transport_name(fields.transport)},
            {"address", address},
            {"port", fields.port},
            {"state", state_name(fields.state)},
            {"came_ms", fields.connected_unix_ms},
            {"gone_ms", fields.gone_unix_ms},
            {"card", device_card(fields)},
            {"packets", fields.packets_received},
            {"inputs", fields.input_packets},
            {"silent_ms", fields.silent_ms},
            {"rate", fields.input_per_second},
            {"gap_count", fields.gap_count},
            {"gap_median_ms", link.gap_median_ms},
            {"gap_p99_ms", link.gap_p99_ms},
            {"gap_max_ms", link.gap_max_ms},
            {"late", link.late},
            {"duplicated", link.duplicated},
            {"missing", link.missing},
            {"leds_sent", fields.led_packets_sent},
            {"led_failures", fields.led_send_failures},
            {"verdict", link.verdict},
            {"words", link.words},
            {"plot", gap_plot(device, now_ms)}};
}

// Version and content are read under one hold of the lock, so the number returned belongs to
// exactly this status.
nlohmann::json monitor_feed_status(uint64_t *version)
{
    int64_t now_ms = steady_ms();
    std::lock_guard<std::mutex> hold(feed_lock);
    *version = feed_status.version;
    const status_header_fields &header = feed_status.header;
    nlohmann::json devices = nlohmann::json::array();
    // An ended game's devices are not shown: nothing of an old session
    // passes for live.
    for (const auto &entry : feed_status.devices) {
        if (feed_status.running)
            devices.push_back(device_json(entry.second, now_ms));
    }
    std::string version_text(header.module_version,
                             strnlen(header.module_version, sizeof(header.module_version)));
    // Indexed by the header's mode number. The bound of 3 used below is this table's length and
    // must change with it.
    static const char *const modes[] = {"", "TCP", "UDP"};
    return {{"seen", feed_status.block_seen},
            {"running", feed_status.running},
            {"session", feed_status.session},
            {"process_id", header.process_id},
            {"started_ms", header.started_unix_ms},
            {"mode", header.mode < 3 ? modes[header.mode] : ""},
            {"port", header.port},
            {"ios", header.ios_enabled != 0},
            {"module_version", version_text},
            {"untracked", header.untracked_devices},
            {"devices", devices}};
}

nlohmann::json monitor_feed_block(const std::string &snapshot)
{
    // Any other size, the empty text included, means there is no whole block to read, and the page
    // is told so.
    if (snapshot.size() != sizeof(shared_buffer))
        return {{"block", false}};
    // Copied into a real shared_buffer, as the text's bytes need not be aligned for its fields.
    shared_buffer block;
    memcpy(&block, snapshot.data(), sizeof(block));
    return {
        {"block", true},
        {"air", std::vector<int>(block.air_beams, block.air_beams + 6)},
        {"slider", std::vector<int>(block.slider_pressure, block.slider_pressure + 32)},
        {"leds", hex(block.slider_leds, 96)},
        {"test", block.test_button != 0},
        {"service", block.service_button != 0},
        {"coin", block.coin_request != 0},
        {"scan", block.card_scan_request != 0},
        {"card", card_of(block)},
    };
}

// Takes the log by reference and does not lock, so the caller must hold feed_lock, as
// monitor_feed_info does.
static nlohmann::json phones_of(const monitor_log &log)
{
    nlohmann::json phones = nlohmann::json::array();
    for (const monitor_phone &phone : log.phones) {
        phones.push_back({{"transport", phone.transport}, {"address", phone.address},
                          {"announced", phone.announced}, {"came", phone.came},
                          {"left", phone.left}, {"left_why", phone.left_why},
                          {"warnings", phone.warnings}, {"last_warning", phone.last_warning}});
    }
    return phones;
}

nlohmann::json monitor_feed_info(uint64_t *version)
{
    // Read outside the lock: the lookup may take a while.
    std::vector<std::string> addresses = monitor_network_addresses();
    // Held until the return, so the lines, the phones, the plan and the version all belong to one
    // state of the log. The addresses are not covered by that version: a changed address alone
    // does not move it.
    std::lock_guard<std::mutex> hold(feed_lock);
    nlohmann::json lines = nlohmann::json::array();
    for (const monitor_log_line &line : feed_log.lines) {
        lines.push_back({{"time", line.time}, {"pid", line.process_id}, {"text", line.text},
                         {"explanation", line.explanation}, {"level", line.level}});
    }
    *version = feed_log.version;
    return {{"mode", feed_log.mode},
            {"port", feed_log.port},
            {"planned", {{"mode", planned_mode}, {"port", planned_port}}},
            {"phones", phones_of(feed_log)},
            {"log", lines},
            {"addresses", addresses}};
}
