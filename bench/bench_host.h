/*
 * strumlight-host processes for the benchmarks: the real host tool with the
 * built controller module, in a folder and a session of its own, and what
 * /proc says of such a process (CPU, memory; open files and threads are in
 * tests/support/plain_support.h).
 */
#pragma once

#include <string>
#include <sys/types.h>

struct host_process {
    pid_t pid = -1;
    std::string folder;
    std::string log; // the host's output, the module's log lines among it
    std::string session;
    uint16_t port = 0;
};

// strumlight-host with the built module in `folder`, its Android server on a
// free loopback port of the transport's type; `settings` are more lines of
// [strumlight]. Its standard output is dropped. Exits the benchmark when the
// host cannot start.
host_process start_host(const std::string &folder, bool tcp = true,
                        const std::string &settings = "");
void stop_host(host_process *host);

// CPU time of all threads of the process, in milliseconds.
double process_cpu_ms(pid_t pid);
long resident_kib(pid_t pid);

// Resident memory of a process by what holds it, in KiB, from
// /proc/PID/smaps: an anonymous mapping right above an inaccessible one is
// a thread's stack (with its thread-local storage) above its guard page; one
// right below, on a 64 MiB boundary, is a malloc arena of a thread, with
// the rest of its reserve.
struct resident_parts {
    long thread_stacks = 0;
    int stacks = 0;
    long arenas = 0;
    long heap = 0; // the main thread's malloc heap
    long files = 0; // the program and its libraries
    long shared = 0; // shared memory blocks
    long other = 0;
};
resident_parts resident_by_part(pid_t pid);

int count_in_file(const std::string &path, const std::string &needle);
