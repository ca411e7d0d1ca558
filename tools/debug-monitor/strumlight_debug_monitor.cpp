/*
 * strumlight-debug-monitor prints the debugger output of every process of
 * this Windows session (or Wine prefix) that runs without a debugger, a line
 * at a time as "<process id> <text>", after a first line "monitor ready".
 * Lets a user watch the modules' log beside the game, and the tests read the
 * modules' exact lines. A string without a line end is held until its
 * process sends the rest, within bounds (tools/debug-monitor/
 * debug_monitor_lines.h); control characters are printed as their codes.
 * With --version it prints its version and ends.
 */
#include "tools/debug-monitor/debug_monitor_lines.h"
#include "tools/shared/dbwin_reader.h"

#include "strumlight_version.h"

#include <cstdio>
#include <cstring>

static const char usage[] =
    "usage: strumlight-debug-monitor [--help | --version]\n"
    "Prints the debugger output of every process of this session as\n"
    "\"<process id> <text>\", after a first line \"monitor ready\", until it is\n"
    "stopped. It has no settings: one reader at a time takes the output.\n";

int main(int argc, char **argv)
{
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        printf("strumlight-debug-monitor " STRUMLIGHT_VERSION_TEXT "\n");
        return 0;
    }
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        printf("%s", usage);
        return 0;
    }
    if (argc != 1) {
        fprintf(stderr, "%s", usage);
        return 2;
    }
    dbwin_reader reader;
    std::string error;
    if (!dbwin_open(&reader, &error)) {
        fprintf(stderr, "strumlight-debug-monitor: cannot read the debug output: %s\n",
                error.c_str());
        return 1;
    }
    printf("monitor ready\n");
    fflush(stdout);

    debug_lines lines;
    DWORD process_id;
    std::string text, out;
    while (dbwin_next(&reader, &process_id, &text)) {
        out.clear();
        debug_lines_add(&lines, (uint32_t)process_id, text, &out);
        fwrite(out.data(), 1, out.size(), stdout);
        fflush(stdout);
    }
    fprintf(stderr, "strumlight-debug-monitor: waiting failed: error %lu\n", GetLastError());
    return 1;
}
