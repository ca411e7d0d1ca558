/*
 * strumlight-host's card reader side: loads the card reader module by path,
 * as the host framework does in a process of its own, starts it and polls
 * unit 0 every few hundred milliseconds, printing each card it reports (AiMe
 * ID as 20 hex digits, FeliCa IDm as 16) and when the card goes away.
 */
#pragma once

#include <atomic>
#include <string>

struct card_reader_options {
    std::string module_path;
    double duration_s = 0;  // 0: until stopped
    unsigned poll_ms = 250;
    const std::atomic<bool> *stop = nullptr; // when set and true, the loop ends
};

// Runs in this process; the exit status for main.
int run_card_reader(const card_reader_options &options);

// Runs the card reader in a second process, the host that loads it (the
// host keeps the controller and the card reader apart, as the game's host
// does), whose log lines this host shows; null when it cannot start, with
// the reason printed.
struct child_process;
child_process *start_card_reader_process(const card_reader_options &options);
// Waits for that process; with `stop`, ends it first. Null does nothing.
void finish_card_reader_process(child_process *child, bool stop);
