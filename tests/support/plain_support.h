/*
 * What the tests share that needs no GoogleTest, so that the benchmarks use
 * it too: a monotonic clock, a free loopback port and percentiles. (Child
 * programs are in child_program.h, which needs no GoogleTest either.)
 */
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

// Time on a monotonic clock.
double monotonic_ms(void);
int64_t monotonic_ns(void);

// A port on 127.0.0.1 that was free a moment ago (SOCK_STREAM or SOCK_DGRAM);
// 0 when none could be had.
uint16_t free_loopback_port(int socket_type);

// A TCP listener on a free port of 127.0.0.1, as another program holding
// the port: its socket, and the port in *port; -1 when none could be had.
int listen_on_loopback(uint16_t *port);

// The same for `socket_type`: a TCP listener or a bound UDP socket.
int hold_loopback_port(int socket_type, uint16_t *port);

// How often `part` stands in `text`, overlaps counted.
size_t count_of(const std::string &text, const std::string &part);

// The value at `fraction` (0.5 the median) of the sorted values, by nearest
// rank; 0 for none.
double percentile(std::vector<double> values, double fraction);

// What a process holds, from /proc: its open files and its threads.
int open_fd_count(pid_t pid);
int thread_count(pid_t pid);

// This process's, to show that a failure left nothing behind.
struct process_state {
    int fds;
    int threads;
    bool operator==(const process_state &) const = default;
};
process_state process_state_now(void);
