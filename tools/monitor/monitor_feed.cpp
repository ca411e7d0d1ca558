/*
 * The block is copied once per look and every field of a frame is taken from
 * the copy, so one frame never mixes two reads (a module may still write the
 * block half-way through the copy: the next frame shows the rest).
 */
#include "tools/monitor/monitor_feed.h"

#include "tools/monitor/monitor_block.h"
#include "tools/monitor/monitor_lines.h"
#include "tools/monitor/monitor_log.h"
#include "tools/monitor/monitor_platform.h"

#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

static std::mutex feed_lock;
static monitor_log feed_log;
static monitor_pending unfinished;

static std::string clock_text(void)
{
    time_t now = time(nullptr);
    char text[32];
    strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", localtime(&now));
    return text;
}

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
        parsed.push_back(monitor_log_parse(line.text));
    std::string now = clock_text();
    std::lock_guard<std::mutex> hold(feed_lock);
    for (size_t i = 0; i < lines.size(); ++i)
        monitor_log_apply(&feed_log, lines[i].process_id, parsed[i], now);
}

uint64_t monitor_feed_version(void)
{
    std::lock_guard<std::mutex> hold(feed_lock);
    return feed_log.version;
}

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
    if (!block.remote_card_present)
        return nullptr;
    switch (block.remote_card_type) {
    case 0: return {{"type", "AiMe"}, {"id", hex(block.remote_card_id, 10)}};
    case 1: return {{"type", "FeliCa"}, {"id", hex(block.remote_card_id, 8)}};
    default:
        return {{"type", "type " + std::to_string(block.remote_card_type) + " (not read)"},
                {"id", hex(block.remote_card_id, 10)}};
    }
}

std::string monitor_feed_snapshot(void)
{
    const shared_buffer *view = monitor_block_view();
    if (view == nullptr)
        return "";
    return std::string((const char *)view, sizeof(shared_buffer));
}

nlohmann::json monitor_feed_block(const std::string &snapshot)
{
    if (snapshot.size() != sizeof(shared_buffer))
        return {{"block", false}};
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
    std::lock_guard<std::mutex> hold(feed_lock);
    nlohmann::json lines = nlohmann::json::array();
    for (const monitor_log_line &line : feed_log.lines) {
        lines.push_back({{"time", line.time}, {"pid", line.process_id},
                         {"text", line.text}, {"explanation", line.explanation}});
    }
    *version = feed_log.version;
    return {{"mode", feed_log.mode}, {"port", feed_log.port}, {"phones", phones_of(feed_log)},
            {"log", lines}, {"addresses", addresses}};
}
