/*
 * strumlight-monitor shows, on a page in the browser, what the game sees
 * through the modules: the slider with its LED colours, the air beams, the
 * buttons and requests, the phone's card, the phones that came and left,
 * and the modules' last log lines explained. It runs beside the game as a
 * process of its own and only reads: the shared block read-only, the
 * debugger output as a viewer. The terminal shows the page's address, where
 * to point a phone, and the log lines as they come.
 */
#include "tools/monitor/monitor_check.h"
#include "tools/monitor/monitor_feed.h"
#include "tools/monitor/monitor_network.h"
#include "tools/monitor/monitor_platform.h"
#include "tools/monitor/monitor_server.h"
#include "tools/monitor/monitor_terminal.h"

#include "tools/shared/printable_text.h"

#include "common/settings.h"

#include "strumlight_version.h"

#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

// Prints the log lines that came since `printed` lines were printed.
static uint64_t print_new_lines(uint64_t printed)
{
    uint64_t version;
    nlohmann::json info = monitor_feed_info(&version);
    const nlohmann::json &lines = info["log"];
    uint64_t fresh = std::min<uint64_t>(version - printed, lines.size());
    for (size_t i = lines.size() - fresh; i < lines.size(); ++i) {
        // Any process may write these lines: none may steer the terminal.
        std::string text = printable_text(lines[i]["text"].get<std::string>()),
                    why = lines[i]["explanation"];
        printf("log: %s%s%s\n", text.c_str(), why.empty() ? "" : "\n     -> ", why.c_str());
    }
    return version;
}

// The block's line, when it changed since `last_line`.
static void print_state(std::string *last_line, bool whole_card_id)
{
    std::string snapshot = monitor_feed_snapshot();
    if (snapshot.size() != sizeof(shared_buffer))
        return;
    shared_buffer block;
    memcpy(&block, snapshot.data(), sizeof(block));
    std::string line = monitor_state_line(block, whole_card_id);
    if (line != *last_line)
        printf("%s\n", line.c_str());
    *last_line = line;
}

// "the game is running" or not, when that changed since `last_game`.
static void print_game(std::string *last_game)
{
    uint64_t version;
    nlohmann::json status = monitor_feed_status(&version);
    std::string game = status["running"] ? "the game is running (process " +
                                               std::to_string(status["process_id"].get<uint32_t>()) +
                                               ")"
                                         : "the game is not running";
    if (status["seen"] && game != *last_game)
        printf("strumlight-monitor: %s\n", game.c_str());
    if (status["seen"])
        *last_game = game;
}

// The terminal's view: the game's start and end, each new log line, and
// with `state` the block's line whenever it changes (at most 5 a second).
static void print_news(bool state, bool whole_card_id)
{
    uint64_t printed = 0;
    std::string last_line, last_game;
    for (;; std::this_thread::sleep_for(std::chrono::milliseconds(200))) {
        print_game(&last_game);
        if (monitor_feed_version() != printed)
            printed = print_new_lines(printed);
        if (state)
            print_state(&last_line, whole_card_id);
        fflush(stdout);
    }
}

// The mode and port of the segatools.ini in this folder, as the controller
// reads them (the defaults without the file), and the warnings of values it
// cannot use.
struct settings_plan {
    std::string mode;
    int port;
    std::string warnings;
};

static settings_plan plan_from_settings(void)
{
    const wchar_t ini[] = L".\\segatools.ini";
    char warning[setting_warning_size];
    settings_plan plan;
    int tcp;
    if (setting_read(setting_tcp, ini, &tcp, warning, sizeof(warning)))
        plan.warnings += std::string("strumlight-monitor: segatools.ini: ") + warning + "\n";
    if (setting_read(setting_port, ini, &plan.port, warning, sizeof(warning)))
        plan.warnings += std::string("strumlight-monitor: segatools.ini: ") + warning + "\n";
    plan.mode = setting_serves_tcp(tcp) ? "TCP" : "UDP";
    return plan;
}

// One write: the terminal's news, on a thread of its own, never lands
// inside the line.
static void print_plan(const settings_plan &plan)
{
    std::string text = plan.warnings + "strumlight-monitor: connect your phone (" + plan.mode +
                       ") to";
    for (const std::string &address : monitor_network_addresses())
        text += " " + address + ":" + std::to_string(plan.port);
    text += " (as segatools.ini here sets)\n";
    fputs(text.c_str(), stdout);
    fflush(stdout);
}

// The next game reads segatools.ini afresh, and the player may mend it
// between games: the page's "segatools.ini here sets" follows the file.
static void follow_settings(settings_plan shown, bool terminal)
{
    for (;; std::this_thread::sleep_for(std::chrono::seconds(1))) {
        settings_plan plan = plan_from_settings();
        if (plan.mode == shown.mode && plan.port == shown.port && plan.warnings == shown.warnings)
            continue;
        monitor_feed_plan(plan.mode, plan.port);
        if (terminal)
            print_plan(plan);
        shown = plan;
    }
}

// The setup check's lines; the exit status says whether one failed.
static int run_check(const std::string &folder)
{
    std::vector<check_line> lines = monitor_check_folder(monitor_wide_path(folder));
    for (const check_line &line : lines)
        printf("%s\n", monitor_check_line_text(line).c_str());
    int status = monitor_check_status(lines);
    printf("%s\n", status == 0 ? "strumlight-monitor --check: nothing failed"
                                : "strumlight-monitor --check: some checks failed; the fix stands "
                                  "under each");
    return status;
}

// The check of this folder for the page's Setup panel: the folder, and
// each line with its mark and fix, in the order the command prints them.
static std::string setup_check_json(void)
{
    static const char *const marks[] = {"passed", "warning", "failed"};
    std::string folder = monitor_working_folder();
    std::vector<check_line> lines = monitor_check_folder(monitor_wide_path(folder));
    nlohmann::json report = {{"folder", folder},
                             {"failed", monitor_check_status(lines) != 0},
                             {"lines", nlohmann::json::array()}};
    for (const check_line &line : lines)
        report["lines"].push_back(
            {{"mark", marks[line.mark]}, {"text", line.text}, {"fix", line.fix}});
    // Paths come from files and folders: text that is no UTF-8 is replaced.
    return report.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

int main(int argc, char **argv)
{
    monitor_keep_dlls_in_system32();
    std::string check_folder; // empty: this folder
    monitor_server_options options;
    bool terminal = true, state = false, show_card_ids = false, browser = true;
    CLI::App app{"strumlight-monitor: a live page of what the game sees through the "
                 "strumlight modules, beside the running game."};
    app.add_option("--port", options.port, "port of the page; 0 picks a free one")
        ->capture_default_str()
        ->check(CLI::Range(0, 65535));
    app.add_option("--listen", options.listen,
                   "address to listen on; anything but loopback shows the page to "
                   "other machines")
        ->capture_default_str();
    app.add_flag("!--no-terminal", terminal, "print only the page's address");
    app.add_flag("--state", state,
                 "also print a line of the slider, beams, buttons and card whenever they change");
    app.add_flag("!--no-browser", browser,
                 "started from a double-click, do not open the page in the default browser");
    app.add_flag("--show-card-ids", show_card_ids,
                 "show card IDs whole (they are the player's account: by default only "
                 "their last four digits are shown)");
    CLI::Option *check =
        app.add_option("--check", check_folder,
                       "check the setup of the game's folder (default: this one), print "
                       "one line per check and exit: 0 when nothing failed, else 1")
            ->expected(0, 1);
    app.set_version_flag("--version", "strumlight-monitor " STRUMLIGHT_VERSION_TEXT);
    CLI11_PARSE(app, argc, argv);
    if (check->count() > 0)
        return run_check(check_folder.empty() ? monitor_working_folder() : check_folder);

    monitor_feed_show_card_ids(show_card_ids);
    options.open_browser = browser && monitor_started_by_double_click();
    std::string error;
    if (!monitor_watch_debug_output(monitor_feed_text, &error))
        fprintf(stderr, "strumlight-monitor: no log lines: %s\n", error.c_str());
    monitor_feed_follow_game();
    if (monitor_feed_snapshot().empty())
        printf("strumlight-monitor: waiting for the controller (no shared block yet)\n");
    settings_plan plan = plan_from_settings();
    monitor_feed_plan(plan.mode, plan.port);
    print_plan(plan);
    std::thread(follow_settings, plan, terminal).detach();
    options.setup_check = setup_check_json;
    if (terminal)
        std::thread(print_news, state, show_card_ids).detach();
    return monitor_serve(options) ? 0 : 1;
}
