/*
 * A line's "\r\n" ends it as "\n" does. Each string is walked once, so a
 * long string costs what its length does, whatever the text held before.
 */
#include "tools/debug-monitor/debug_monitor_lines.h"

#include "tools/shared/printable_text.h"

static void write_line(uint32_t process_id, std::string_view line, std::string *out)
{
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    *out += std::to_string(process_id);
    *out += ' ';
    *out += printable_text(line);
    *out += '\n';
}

static void push_out_oldest(debug_lines *lines, std::string *out)
{
    auto oldest = lines->pending.begin();
    for (auto it = lines->pending.begin(); it != lines->pending.end(); ++it) {
        if (it->second.last_heard < oldest->second.last_heard)
            oldest = it;
    }
    write_line(oldest->first, oldest->second.text, out);
    lines->pending.erase(oldest);
}

// Keeps what has no line end yet, sending on each full piece of the most a
// process may hold.
static void hold(debug_lines *lines, uint32_t process_id, std::string held,
                 std::string_view rest, std::string *out)
{
    while (held.size() + rest.size() >= debug_pending_most_bytes) {
        size_t taken = debug_pending_most_bytes - held.size();
        held.append(rest.substr(0, taken));
        write_line(process_id, held, out);
        held.clear();
        rest.remove_prefix(taken);
    }
    held.append(rest);
    if (held.empty())
        return;
    if (lines->pending.size() >= debug_pending_most_processes)
        push_out_oldest(lines, out);
    lines->pending[process_id] = {std::move(held), lines->strings};
}

void debug_lines_add(debug_lines *lines, uint32_t process_id, std::string_view text,
                     std::string *out)
{
    ++lines->strings;
    std::string held;
    auto found = lines->pending.find(process_id);
    if (found != lines->pending.end()) {
        held = std::move(found->second.text);
        lines->pending.erase(found);
    }
    for (size_t end; (end = text.find('\n')) != std::string_view::npos;) {
        if (held.empty()) {
            write_line(process_id, text.substr(0, end), out);
        } else {
            held.append(text.substr(0, end));
            write_line(process_id, held, out);
            held.clear();
        }
        text.remove_prefix(end + 1);
    }
    hold(lines, process_id, std::move(held), text, out);
}
