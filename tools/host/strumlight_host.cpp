/*
 * strumlight-host plays the host framework for the controller module: it
 * loads the module by path, finds every export by name, starts it up, runs
 * the slider with a callback of its own and polls buttons, beams and coins
 * every few milliseconds, printing a line whenever something changes. Lets a
 * user check an installation, and the tests drive a module, without the game.
 * With --aimeio it also runs the card reader module, in a process of its own
 * (tools/host/card_reader.cpp). Without either, it takes the paths of the
 * segatools.ini in its working folder, as the game does. Every line the
 * modules log is shown among its own (tools/host/host_log.h). With
 * --commands it runs neither by itself but takes one command per line
 * (tools/host/host_commands.cpp).
 *
 * On Windows each width's host loads its width's module only, so a host
 * given the other module starts the other host for it, in the same window:
 * one double-click in the game's folder runs both modules, as the game
 * does, and one debug-output reader (there can be only one) shows the lines
 * of both.
 */
#include "tools/host/card_reader.h"
#include "tools/host/controller_api.h"
#include "tools/host/host_commands.h"
#include "tools/host/host_platform.h"
#include "tools/host/led_patterns.h"
#include "tools/host/host_log.h"

#include "strumlight_version.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

struct host_options {
    std::string controller_path;
    double duration_s = 0;
    unsigned poll_ms = 4;
    std::string leds; // a --leds form, or empty: the LEDs are left alone
    led_pattern led_frames;
    card_reader_options card_reader;
    bool commands = false;
    bool from_host = false; // started by a host, which shows this one's log lines
};

static std::atomic<bool> stop_requested; // Ctrl+C

struct controller_state {
    uint8_t opbtn = 0;
    uint8_t beams = 0;
    uint16_t coins = 0;
    uint8_t slider[32] = {};
};

static std::atomic<uint8_t> slider_seen[32];

static void on_slider(const uint8_t *state)
{
    for (int i = 0; i < 32; ++i)
        slider_seen[i].store(state[i], std::memory_order_relaxed);
}

static controller_state read_controller(const controller_api &api)
{
    controller_state state;
    api.chuni_io_jvs_poll(&state.opbtn, &state.beams);
    api.chuni_io_jvs_read_coin_counter(&state.coins);
    for (int i = 0; i < 32; ++i)
        state.slider[i] = slider_seen[i].load(std::memory_order_relaxed);
    return state;
}

static void print_changes(double t, const controller_state &old_state,
                          const controller_state &state)
{
    if (state.opbtn != old_state.opbtn || state.beams != old_state.beams ||
        state.coins != old_state.coins) {
        printf("%9.3f buttons:%s%s beams=0x%02x coins=%u\n", t,
               state.opbtn & 0x01 ? " test" : "",
               state.opbtn & 0x02 ? " service" : "", state.beams,
               (unsigned)state.coins);
    }
    if (memcmp(state.slider, old_state.slider, sizeof(state.slider)) != 0) {
        printf("%9.3f slider:", t);
        for (uint8_t cell : state.slider)
            printf(" %02x", cell);
        printf("\n");
    }
    fflush(stdout);
}

// Sets the slider LEDs as the game would, so that the LED packets that
// reach a phone carry something to see: the first frame at start-up, and a
// moving pattern's next one at each poll where it differs.
static void set_leds(const controller_api &api, const host_options &options, double t,
                     const uint8_t slider[32], uint8_t last_frame[96])
{
    uint8_t frame[96];
    led_pattern_frame(options.led_frames, t, slider, frame);
    if (memcmp(frame, last_frame, 96) == 0)
        return;
    api.chuni_io_slider_set_leds(frame);
    memcpy(last_frame, frame, 96);
}

static void start_leds(const controller_api &api, const host_options &options,
                       uint8_t last_frame[96])
{
    if (options.leds.empty())
        return;
    uint8_t none[32] = {};
    led_pattern_frame(options.led_frames, 0, none, last_frame);
    api.chuni_io_slider_set_leds(last_frame);
    printf("slider LEDs set to %s\n", options.leds.c_str());
}

static int run_controller(const host_options &options)
{
    loaded_module *module = module_load_reported(options.controller_path);
    if (module == nullptr)
        return 1;
    controller_api api{};
    if (!resolve_controller(module, &api))
        return 1;

    printf("controller API version 0x%04x\n", (unsigned)api.chuni_io_get_api_version());
    int32_t hr = api.chuni_io_jvs_init();
    printf("chuni_io_jvs_init: 0x%08x\n", (unsigned)hr);
    api.chuni_io_slider_init();
    api.chuni_io_led_init();
    api.chuni_io_slider_start(on_slider);
    controller_state last;
    uint8_t leds[96];
    start_leds(api, options, leds);
    bool moving = !options.leds.empty() && led_pattern_moves(options.led_frames);
    fflush(stdout);

    auto start = std::chrono::steady_clock::now();
    for (;;) {
        double t = std::chrono::duration<double>(
                       std::chrono::steady_clock::now() - start).count();
        if ((options.duration_s > 0 && t >= options.duration_s) || stop_requested)
            break;
        controller_state state = read_controller(api);
        print_changes(t, last, state);
        if (moving)
            set_leds(api, options, t, state.slider, leds);
        last = state;
        sleep_ms(options.poll_ms);
    }
    api.chuni_io_slider_stop();
    printf("stopped\n");
    return 0;
}

// Without module paths, those of the working folder's segatools.ini, as
// the game's framework reads them; false (said why) when there are none.
static bool take_ini_paths(host_options *options)
{
    std::string ini = full_path("segatools.ini");
    if (!file_exists("segatools.ini")) {
        fprintf(stderr, "strumlight-host: give --chuniio, --aimeio or both, or start this "
                        "program in the game's folder: there is no %s\n", ini.c_str());
        return false;
    }
    options->controller_path = ini_text("chuniio", "path");
    options->card_reader.module_path = ini_text("aimeio", "path");
    printf("no module given: the paths of %s\n", ini.c_str());
    for (const std::string *path : {&options->controller_path, &options->card_reader.module_path})
        printf("  [%s] path=%s\n", path == &options->controller_path ? "chuniio" : "aimeio",
               path->empty() ? "(none)" : path->c_str());
    fflush(stdout);
    if (options->controller_path.empty() && options->card_reader.module_path.empty()) {
        fprintf(stderr, "strumlight-host: give --chuniio, --aimeio or both: %s names no "
                        "module\n", ini.c_str());
        return false;
    }
    return true;
}

// The arguments that give another host this run.
static std::vector<std::string> host_arguments(const host_options &options)
{
    char number[32];
    std::vector<std::string> args;
    if (!options.controller_path.empty())
        args.insert(args.end(), {"--chuniio", options.controller_path});
    if (!options.card_reader.module_path.empty())
        args.insert(args.end(), {"--aimeio", options.card_reader.module_path});
    snprintf(number, sizeof(number), "%g", options.duration_s);
    args.insert(args.end(), {"--duration", number});
    snprintf(number, sizeof(number), "%u", options.poll_ms);
    args.insert(args.end(), {"--poll-ms", number});
    snprintf(number, sizeof(number), "%u", options.card_reader.poll_ms);
    args.insert(args.end(), {"--card-poll-ms", number});
    if (!options.leds.empty())
        args.insert(args.end(), {"--leds", options.leds});
    return args;
}

// The host that loads `kind` runs the whole run, in this window; this one
// waits for it and ends with its status.
static int hand_over(module_kind kind, const host_options &options)
{
    std::string error;
    child_process *child = process_start_host(kind, host_arguments(options), &error);
    if (child == nullptr) {
        fprintf(stderr, "strumlight-host: %s\n", error.c_str());
        return 1;
    }
    stop_requests_to(&stop_requested); // Ctrl+C reaches that host as well
    process_resume(child);
    return process_finish(child, false);
}

static int run(host_options &options)
{
    if (options.controller_path.empty() && options.card_reader.module_path.empty() &&
        !take_ini_paths(&options))
        return 2;
    if (!options.controller_path.empty() && !host_loads(module_controller))
        return hand_over(module_controller, options);
    if (options.controller_path.empty() && !host_loads(module_card_reader))
        return hand_over(module_card_reader, options);

    stop_requests_to(&stop_requested);
    options.card_reader.duration_s = options.duration_s;
    options.card_reader.stop = &stop_requested;
    if (!options.from_host)
        host_log_start();
    int status;
    if (options.controller_path.empty()) {
        status = run_card_reader(options.card_reader);
    } else {
        child_process *card_reader = nullptr;
        if (!options.card_reader.module_path.empty())
            card_reader = start_card_reader_process(options.card_reader);
        status = run_controller(options);
        finish_card_reader_process(card_reader, status != 0 || stop_requested);
    }
    if (!options.from_host)
        host_log_summary();
    return status;
}

int main(int argc, char **argv)
{
    host_options options;
    CLI::App app{"strumlight-host: loads the controller module and the card "
                 "reader module as the game's host would, and prints what the "
                 "controls and the card reader report, and every line the "
                 "modules log. Without --chuniio and --aimeio it takes the "
                 "[chuniio] and [aimeio] paths of the segatools.ini in its "
                 "working folder."};
    app.option_defaults()->always_capture_default();
    app.set_version_flag("--version", "strumlight-host " STRUMLIGHT_VERSION_TEXT);
    app.add_option("--chuniio", options.controller_path,
                   host_loads(module_controller)
                       ? "path of the controller module (chuniio_strumlight)"
                       : "path of the controller module (chuniio_strumlight), run by "
                         "strumlight-host-chuniio.exe, which this program starts");
    app.add_option("--aimeio", options.card_reader.module_path,
                   host_loads(module_card_reader)
                       ? "path of the card reader module (aimeio_strumlight), run in "
                         "a process of its own"
                       : "path of the card reader module (aimeio_strumlight), run by "
                         "strumlight-host-aimeio.exe, which this program starts");
    app.add_option("--card-poll-ms", options.card_reader.poll_ms,
                   "milliseconds between card polls")
        ->check(CLI::Range(1u, 10000u));
    app.add_option("--duration", options.duration_s,
                   "seconds to run; 0 runs until stopped")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--poll-ms", options.poll_ms,
                   "milliseconds between polls")
        ->check(CLI::Range(1u, 1000u));
    app.add_option("--leds", options.leds,
                   std::string("set the slider LEDs after start-up, as the game "
                               "would: ") + led_pattern_forms)
        ->check(CLI::Validator(
            [&options](std::string &text) { return led_pattern_parse(text, &options.led_frames); },
            "COLOURS|PATTERN"));
    app.add_flag("--commands", options.commands,
                 "load the modules given (both in this process) and call "
                 "nothing by itself: run one command per line of standard "
                 "input (jvs_init, jvs_poll, slider_start, slider_state, "
                 "aime_init, nfc_poll, key_down VK, quit, ...), each answered "
                 "by one line that starts with its word or with \"error\"");
    app.add_flag("--from-host", options.from_host,
                 "run by another strumlight-host, which shows this one's log lines")
        ->group("");
    std::vector<std::string> args = program_arguments(argc, argv);
    std::reverse(args.begin(), args.end()); // as CLI11 takes a list
    try {
        app.parse(args);
    } catch (const CLI::ParseError &e) {
        return app.exit(e);
    }
    if (options.commands)
        return run_commands(options.controller_path, options.card_reader.module_path);
    // Decided first: the card reader host that this one starts shares the
    // window, which it would count.
    bool own_window = in_own_window() && !options.from_host;
    int status = run(options);
    if (own_window)
        wait_for_key();
    return status;
}
