/*
 * The module lines as strumlight-host prints them: "<time> <line>", the
 * controller's "strumlight_server: [date time] " left out, since the time
 * column says when; the card reader's lines ("AimeIO DLL: ...", "NFC: ...")
 * as they are.
 */
#include "tools/host/host_log.h"

#include "tools/shared/printable_text.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <vector>

enum { summary_keep = 20 }; // lines of each kind in the summary; the rest counted

struct kept_lines {
    std::vector<std::string> lines;
    unsigned count = 0;
};

static std::chrono::steady_clock::time_point log_start;
static bool log_watched;
static std::atomic<bool> lines_seen; // none: no module ran, and there is nothing to sum up
// The watching thread keeps lines, the main thread sums them up. A flag,
// not a mutex: MinGW's win32-threads runtime has none.
static std::atomic_flag kept_busy = ATOMIC_FLAG_INIT;
static kept_lines errors, warnings;

// "[...ERROR]" lines, and the lines of the card reader and the exports that
// say something failed; a phone's "[...INFO]" line that says why it left
// is no error of the PC's.
static bool is_error(const std::string &message)
{
    if (message.find("ERROR]") != std::string::npos)
        return true;
    return message.find("INFO]") == std::string::npos &&
           (message.find(" failed") != std::string::npos ||
            message.find("could not") != std::string::npos);
}

// The card reader's lines carry no level: each says what is wrong with a
// setting or a card ID file, but for those that say it started or made a
// card.
static bool is_card_reader_warning(const std::string &message)
{
    static const char *const information[] = {"AimeIO DLL: aimeio_strumlight ",
                                               "AimeIO DLL: card ID file made at ",
                                               "AimeIO DLL: Generated random "};
    if (message.rfind("AimeIO DLL: ", 0) != 0)
        return false;
    for (const char *line : information)
        if (message.rfind(line, 0) == 0)
            return false;
    return true;
}

struct kept_hold {
    kept_hold()
    {
        while (kept_busy.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~kept_hold() { kept_busy.clear(std::memory_order_release); }
};

static void keep(kept_lines *kind, const std::string &line)
{
    kept_hold hold;
    if (kind->count++ < summary_keep)
        kind->lines.push_back(line);
}

static std::string without_stamp(const std::string &line)
{
    static const std::string stamp = "strumlight_server: [";
    if (line.compare(0, stamp.size(), stamp) != 0)
        return line;
    size_t close = line.find("] ", stamp.size());
    return close == std::string::npos ? line : line.substr(close + 2);
}

static void on_line(const std::string &line)
{
    std::string message = without_stamp(line);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
        message.pop_back();
    double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - log_start)
                   .count();
    char time[32];
    snprintf(time, sizeof(time), "%9.3f ", t);
    std::string shown = time + printable_text(message);
    printf("%s\n", shown.c_str());
    fflush(stdout);
    lines_seen = true;
    if (is_error(message))
        keep(&errors, shown);
    else if (message.find("WARN") != std::string::npos || is_card_reader_warning(message))
        keep(&warnings, shown);
}

bool host_log_start(void)
{
    log_start = std::chrono::steady_clock::now();
    log_watched = debug_output_watch(on_line);
    if (!log_watched)
        fprintf(stderr, "strumlight-host: cannot watch the modules' debug output; "
                        "their log lines are not shown here\n");
    return log_watched;
}

void host_log_also_from(unsigned long process_id)
{
    if (log_watched)
        debug_output_also_from(process_id);
}

static void print_kept(const kept_lines &kind)
{
    for (const std::string &line : kind.lines)
        printf("  %s\n", line.c_str());
    if (kind.count > kind.lines.size())
        printf("  ... and %u more, above\n", kind.count - (unsigned)kind.lines.size());
}

void host_log_summary(void)
{
    if (!log_watched)
        return;
    debug_output_drain();
    if (!lines_seen)
        return;
    kept_hold hold;
    printf("summary of the modules' log: %u error(s), %u warning(s)\n", errors.count,
           warnings.count);
    print_kept(errors);
    print_kept(warnings);
    fflush(stdout);
}
