/*
 * strumlight-host plays the host framework for the controller module: it
 * loads the module by path, finds every export by name, starts it up, runs
 * the slider with a callback of its own and polls buttons, beams and coins
 * every few milliseconds, printing a line whenever something changes. Lets a
 * user check an installation, and the tests drive a module, without the game.
 * With --aimeio it also runs the card reader module, in a process of its own
 * (tools/host/card_reader.cpp).
 */
#include "tools/host/card_reader.h"
#include "tools/host/host_platform.h"
#include "tools/host/phone_display.h"

#include <CLI/CLI.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

typedef void (*slider_callback_fn)(const uint8_t *state);

struct controller_api {
    uint16_t (*get_api_version)(void);
    int32_t (*jvs_init)(void);
    void (*jvs_poll)(uint8_t *opbtn, uint8_t *beams);
    void (*jvs_read_coin_counter)(uint16_t *total);
    int32_t (*slider_init)(void);
    void (*slider_start)(slider_callback_fn callback);
    void (*slider_stop)(void);
    void (*slider_set_leds)(const uint8_t *rgb);
    int32_t (*led_init)(void);
    void (*led_set_colors)(uint8_t board, uint8_t *rgb);
};

struct host_options {
    std::string controller_path;
    double duration_s = 0;
    unsigned poll_ms = 4;
    std::string led_colour; // six hex digits, or empty: the LEDs are left alone
    card_reader_options card_reader;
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

static bool resolve_controller(loaded_module *module, controller_api *api)
{
    const module_export_slot exports[] = {
        {"chuni_io_get_api_version", (void **)&api->get_api_version},
        {"chuni_io_jvs_init", (void **)&api->jvs_init},
        {"chuni_io_jvs_poll", (void **)&api->jvs_poll},
        {"chuni_io_jvs_read_coin_counter", (void **)&api->jvs_read_coin_counter},
        {"chuni_io_slider_init", (void **)&api->slider_init},
        {"chuni_io_slider_start", (void **)&api->slider_start},
        {"chuni_io_slider_stop", (void **)&api->slider_stop},
        {"chuni_io_slider_set_leds", (void **)&api->slider_set_leds},
        {"chuni_io_led_init", (void **)&api->led_init},
        {"chuni_io_led_set_colors", (void **)&api->led_set_colors},
    };
    return module_resolve(module, exports);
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

// Sets every slider LED to one colour, as the game would, so that the LED
// packets that reach a phone carry something to see.
static void set_led_colour(const controller_api &api, const std::string &hex)
{
    uint8_t leds[96];
    for (int i = 0; i < 96; ++i)
        leds[i] = (uint8_t)std::stoul(hex.substr((i % 3) * 2, 2), nullptr, 16);
    api.slider_set_leds(leds);
    printf("slider LEDs set to %s\n", hex.c_str());
}

static std::string check_colour(const std::string &text)
{
    bool hex = text.size() == 6 &&
               text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
    return hex ? std::string() : "a colour is six hex digits, e.g. ff0080";
}

static int run_controller(const host_options &options)
{
    std::string error;
    loaded_module *module = module_load(options.controller_path, &error);
    if (module == nullptr) {
        fprintf(stderr, "strumlight-host: cannot load %s: %s\n",
                options.controller_path.c_str(), error.c_str());
        return 1;
    }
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
    if (!options.led_colour.empty())
        set_led_colour(api, options.led_colour);
    fflush(stdout);

    auto start = std::chrono::steady_clock::now();
    controller_state last;
    for (;;) {
        double t = std::chrono::duration<double>(
                       std::chrono::steady_clock::now() - start).count();
        if (options.duration_s > 0 && t >= options.duration_s)
            break;
        controller_state state = read_controller(api);
        print_changes(t, last, state);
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
    app.add_option("--leds", options.led_colour,
                   "set every slider LED to this colour (six hex digits) "
                   "after start-up, as the game would")
        ->check(CLI::Validator(check_colour, "RRGGBB"));
    CLI11_PARSE(app, argc, argv);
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
