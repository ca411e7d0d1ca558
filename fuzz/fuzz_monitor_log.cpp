/*
 * Fuzzes strumlight-monitor's reading of the debugger output, which any
 * process may write: the strings of a few processes, joined into lines,
 * parsed and applied to the log, each line also made printable. What is
 * kept must stay within its caps however the input runs, a parsed line
 * within a kilobyte and its cut mark, and a printable line free of
 * control characters.
 *
 * An input is a series of strings, each a byte for its process (of four)
 * and a byte for its length, then its text.
 */
#include "tools/monitor/monitor_lines.h"
#include "tools/monitor/monitor_log.h"
#include "tools/shared/printable_text.h"

#include <cstddef>
#include <cstdint>
#include <string>

static void check(bool holds)
{
    if (!holds)
        __builtin_trap();
}

// No C0 control but the tab, no DEL, no C1 control in UTF-8.
static void check_printable(const std::string &text)
{
    std::string printable = printable_text(text);
    for (size_t at = 0; at < printable.size(); ++at) {
        unsigned char byte = (unsigned char)printable[at];
        check((byte >= 0x20 || byte == '\t') && byte != 0x7f);
        check(!(byte == 0xc2 && at + 1 < printable.size() &&
                (unsigned char)printable[at + 1] >= 0x80 &&
                (unsigned char)printable[at + 1] <= 0x9f));
    }
}

static void take(monitor_log *log, const monitor_whole_line &line)
{
    monitor_parsed_line parsed = monitor_log_parse(line.text);
    check(parsed.text.size() <= monitor_line_keep + sizeof(" [cut]") - 1);
    check_printable(parsed.text);
    monitor_log_apply(log, line.process_id, parsed, "now");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    monitor_pending pending;
    monitor_log log;
    for (size_t at = 0; at + 2 <= size;) {
        uint32_t process_id = data[at] % 4 + 1;
        size_t length = std::min<size_t>(data[at + 1], size - at - 2);
        std::string text((const char *)data + at + 2, length);
        at += 2 + length;
        for (const monitor_whole_line &line : monitor_pending_take(&pending, process_id, text))
            take(&log, line);
        check(pending.rests.size() <= monitor_pending_processes);
        for (const auto &rest : pending.rests)
            check(rest.second.text.size() <= monitor_pending_keep);
    }
    check(log.lines.size() <= monitor_log_keep);
    check(log.phones.size() <= monitor_phones_keep);
    check(log.port >= 0 && log.port <= 65535);
    return 0;
}
