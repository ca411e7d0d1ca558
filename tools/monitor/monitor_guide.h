/*
 * The explanations beside the log lines are the player's guide's own: the
 * guide (package/README.txt, built into the monitor) lists every message
 * the modules log under "The log", each group of messages followed by its
 * explanation, so the page and the guide always say the same.
 */
#pragma once

#include <string>
#include <vector>

struct monitor_guide_entry {
    std::vector<std::string> messages; // as the guide writes them, "<n>" and all
    std::string words;                 // the explanation, its lines joined
    // Each message's literal text between its "<...>" and "...", split
    // once, as lines are matched against them.
    std::vector<std::vector<std::string>> pieces;
};

// The entries of a guide's "The log" section.
std::vector<monitor_guide_entry> monitor_guide_read(const std::string &guide);

// The entries of the guide built into the monitor.
const std::vector<monitor_guide_entry> &monitor_guide(void);

// A message's literal pieces: its text between its "<...>" and "...".
std::vector<std::string> monitor_guide_pieces(const std::string &message);

// Whether `line` is an instance of a message, given by its pieces ("<...>"
// and "..." stand for any text): the length of the message's literal text
// when it is, else 0.
size_t monitor_guide_match(const std::vector<std::string> &pieces, const std::string &line);
