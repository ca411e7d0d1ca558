/*
 * Joins the strings each process sends into whole lines. A string is appended to its process's
 * rest, the completed lines are cut from the front, and what remains waits in the map for that
 * process's next call. The calls share this state without locking.
 */
#include "tools/monitor/monitor_lines.h"

// Needs at least one rest, as the first entry is read unchecked; the caller comes here only when
// the map is full.
static void make_room_for_a_process(monitor_pending *pending,
                                    std::vector<monitor_whole_line> *lines)
{
    auto oldest = pending->rests.begin();
    for (auto entry = pending->rests.begin(); entry != pending->rests.end(); ++entry) {
        if (entry->second.last_added < oldest->second.last_added)
            oldest = entry;
    }
    lines->push_back({oldest->first, oldest->second.text});
    pending->rests.erase(oldest);
}

std::vector<monitor_whole_line> monitor_pending_take(monitor_pending *pending,
                                                     uint32_t process_id,
                                                     const std::string &text)
{
    std::vector<monitor_whole_line> lines;
    if (pending->rests.count(process_id) == 0 &&
        pending->rests.size() >= monitor_pending_processes)
        make_room_for_a_process(pending, &lines);
    monitor_pending::rest &rest = pending->rests[process_id];
    rest.text += text;
    rest.last_added = ++pending->clock;
    size_t start = 0;
    for (size_t end; (end = rest.text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back({process_id, rest.text.substr(start, end - start)});
    // With "ab\ncd" the loop leaves `start` at 3, so "cd" stays.
    rest.text.erase(0, start);
    // A writer that never ends its line is shown in pieces, not kept for ever.
    if (rest.text.size() > monitor_pending_keep) {
        lines.push_back({process_id, rest.text});
        rest.text.clear();
    }
    // Only processes with an unfinished line count towards the limit.
    if (rest.text.empty())
        pending->rests.erase(process_id);
    return lines;
}
