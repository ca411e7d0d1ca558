/*
 * strumlight-host plays the host framework for the controller module: it
 * loads the module by path, finds every export by name, starts it up, runs
 * the slider with a callback of its own and polls buttons, beams and coins
 * every few milliseconds, printing a line whenever something changes. Lets a
 * user check an installation, and the tests drive a module, without the game.
 * With --aimeio it also runs the card reader module, in a process of its own
 * (tools/host/card_reader.cpp). With --commands it runs neither by itself
 * but takes one command per line (tools/host/host_commands.cpp).
 */
#include "tools/host/card_reader.h"
#include "tools/host/controller_api.h"
#include "tools/host/host_commands.h"
#include "tools/host/host_platform.h"
#include "tools/host/led_patterns.h"
#include "tools/host/phone_display.h"

#include "strumlight_version.h"

#include <CLI/CLI.hpp>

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
};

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
    api.jvs_poll(&state.opbtn, &state.beams);
    api.jvs_read_coin_counter(&state.coins);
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
    api.slider_set_leds(frame);
    memcpy(last_frame, frame, 96);
}

static void start_leds(const controller_api &api, const host_options &options,
                       uint8_t last_frame[96])
{
    if (options.leds.empty())
        return;
    uint8_t none[32] = {};
    led_pattern_frame(options.led_frames, 0, none, last_frame);
    api.slider_set_leds(last_frame);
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

    printf("controller API version 0x%04x\n", (unsigned)api.get_api_version());
    phone_display_start();
    int32_t hr = api.jvs_init();
    printf("chuni_io_jvs_init: 0x%08x\n", (unsigned)hr);
    api.slider_init();
    api.led_init();
    api.slider_start(on_slider);
    controller_state last;
    uint8_t leds[96];
    start_leds(api, options, leds);
    bool moving = !options.leds.empty() && led_pattern_moves(options.led_frames);
    fflush(stdout);

    auto start = std::chrono::steady_clock::now();
    for (;;) {
        double t = std::chrono::duration<double>(
                       std::chrono::steady_clock::now() - start).count();
        if (options.duration_s > 0 && t >= options.duration_s)
            break;
        controller_state state = read_controller(api);
        print_changes(t, last, state);
        if (moving)
            set_leds(api, options, t, state.slider, leds);
        last = state;
        sleep_ms(options.poll_ms);
    }
    api.slider_stop();
    printf("stopped\n");
    return 0;
}

int main(int argc, char **argv)
{
    host_options options;
    CLI::App app{"strumlight-host: loads the controller module and the card "
                 "reader module as the game's host would, and prints what the "
                 "controls and the card reader report."};
    app.option_defaults()->always_capture_default();
    app.set_version_flag("--version", "strumlight-host " STRUMLIGHT_VERSION_TEXT);
    app.add_option("--chuniio", options.controller_path,
                   "path of the controller module (chuniio_strumlight)");
    app.add_option("--aimeio", options.card_reader.module_path,
                   "path of the card reader module (aimeio_strumlight), run in "
                   "a process of its own");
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
    CLI11_PARSE(app, argc, argv);
    if (options.commands)
        return run_commands(options.controller_path, options.card_reader.module_path);
    if (options.controller_path.empty() && options.card_reader.module_path.empty()) {
        fprintf(stderr, "strumlight-host: give --chuniio, --aimeio or both\n");
        return 2;
    }
    options.card_reader.duration_s = options.duration_s;
    if (options.controller_path.empty())
        return run_card_reader(options.card_reader);

    child_process *card_reader = nullptr;
    if (!options.card_reader.module_path.empty())
        card_reader = start_card_reader_process(options.card_reader);
    int status = run_controller(options);
    finish_card_reader_process(card_reader, status != 0);
    return status;
}
