/*
 * The commands of strumlight-host's command mode: one table (word, module
 * it needs, argument, handler) read by one loop. Each answer starts with the
 * command's word, or with "error" when it cannot run; every answer is
 * flushed at once, since a Windows program's stdout on a pipe is buffered.
 * The module's results are printed as they come, unjudged.
 */
#include "tools/host/host_commands.h"

#include "tools/host/card_reader_api.h"
#include "tools/host/controller_api.h"
#include "tools/host/host_platform.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

static controller_api controller;
static bool controller_loaded;
static card_reader_api card_reader;
static bool card_reader_loaded;
static std::vector<loaded_module *> modules;
static bool slider_running; // started and not stopped since
static bool quit_requested;

// The slider callback's last 32 bytes, behind a sequence number that is odd
// while the module's thread writes them, so a reader never takes half of
// one call and half of the next. Every call adds 2.
static std::atomic<uint32_t> slider_sequence;
static std::atomic<uint8_t> slider_bytes[32];

enum command_needs { needs_nothing, needs_controller, needs_card_reader };

// A handler gets the command's one argument (empty when it takes none) and
// returns what follows the command's word, or sets *error.
typedef std::string command_handler(const std::string &arg, std::string *error);

struct command {
    const char *word;
    command_needs needs;
    const char *argument; // what the one argument is, or null: none
    command_handler *handler;
};

static void on_slider(const uint8_t *state)
{
    uint32_t sequence = slider_sequence.load(std::memory_order_relaxed);
    slider_sequence.store(sequence + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    for (int i = 0; i < 32; ++i)
        slider_bytes[i].store(state[i], std::memory_order_relaxed);
    slider_sequence.store(sequence + 2, std::memory_order_release);
}

// The last call's bytes; the number of calls so far.
static uint32_t read_slider(uint8_t *bytes)
{
    for (;;) {
        uint32_t before = slider_sequence.load(std::memory_order_acquire);
        for (int i = 0; i < 32; ++i)
            bytes[i] = slider_bytes[i].load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        uint32_t after = slider_sequence.load(std::memory_order_relaxed);
        if (before == after && before % 2 == 0)
            return before / 2;
    }
}

static std::string format(const char *pattern, unsigned long long value)
{
    char text[32];
    snprintf(text, sizeof(text), pattern, value);
    return text;
}

static std::string hresult_text(int32_t hr)
{
    return format(" 0x%08llx", (unsigned long long)(uint32_t)hr);
}

// A whole word of decimal or 0x hex digits from `min` to `max`.
static bool parse_number(const std::string &text, unsigned long min,
                         unsigned long max, unsigned long *value)
{
    if (text.empty() || text[0] < '0' || text[0] > '9')
        return false;
    // A leading 0 is decimal, as in segatools.ini, not octal.
    bool hex = text.compare(0, 2, "0x") == 0;
    const char *digits = text.c_str() + (hex ? 2 : 0);
    // strtoul would also take blanks and a sign before the digits.
    if (!(hex ? isxdigit((unsigned char)*digits) : isdigit((unsigned char)*digits)))
        return false;
    char *end;
    errno = 0;
    *value = strtoul(digits, &end, hex ? 16 : 10);
    return errno == 0 && *end == '\0' && *value >= min && *value <= max;
}

static std::string jvs_init(const std::string &, std::string *)
{
    return hresult_text(controller.chuni_io_jvs_init());
}

static std::string jvs_poll(const std::string &, std::string *)
{
    uint8_t opbtn = 0, beams = 0;
    controller.chuni_io_jvs_poll(&opbtn, &beams);
    return format(" opbtn=0x%02llx", opbtn) + format(" beams=0x%02llx", beams);
}

static std::string jvs_read_coin_counter(const std::string &, std::string *)
{
    uint16_t total = 0;
    controller.chuni_io_jvs_read_coin_counter(&total);
    return format(" %llu", total);
}

static std::string slider_init(const std::string &, std::string *)
{
    return hresult_text(controller.chuni_io_slider_init());
}

static std::string slider_start(const std::string &, std::string *)
{
    controller.chuni_io_slider_start(on_slider);
    slider_running = true;
    return "";
}

// The module's slider thread must not outlive the host either.
static void stop_slider_if_running(void)
{
    if (slider_running)
        controller.chuni_io_slider_stop();
    slider_running = false;
}

static std::string slider_stop(const std::string &, std::string *)
{
    controller.chuni_io_slider_stop();
    slider_running = false;
    return "";
}

static std::string slider_state(const std::string &, std::string *)
{
    uint8_t bytes[32];
    std::string text = format(" calls=%llu", read_slider(bytes));
    for (uint8_t byte : bytes)
        text += format(" %02llx", byte);
    return text;
}

static std::string slider_set_leds(const std::string &colour, std::string *error)
{
    *error = controller_colour_error(colour);
    if (error->empty())
        controller_set_led_colour(controller, colour);
    return "";
}

static std::string led_init(const std::string &, std::string *)
{
    return hresult_text(controller.chuni_io_led_init());
}

static std::string aime_init(const std::string &, std::string *)
{
    return hresult_text(card_reader.aime_io_init());
}

static std::string nfc_poll(const std::string &, std::string *)
{
    return hresult_text(card_reader.aime_io_nfc_poll(0));
}

static std::string nfc_get_aime_id(const std::string &, std::string *)
{
    uint8_t luid[10];
    int32_t hr = card_reader.aime_io_nfc_get_aime_id(0, luid, sizeof(luid));
    std::string text = hresult_text(hr);
    if (hr == 0) {
        text += ' ';
        for (uint8_t byte : luid)
            text += format("%02llx", byte);
    }
    return text;
}

static std::string nfc_get_felica_id(const std::string &, std::string *)
{
    uint64_t idm = 0;
    int32_t hr = card_reader.aime_io_nfc_get_felica_id(0, &idm);
    std::string text = hresult_text(hr);
    if (hr == 0)
        text += format(" %016llx", idm);
    return text;
}

static std::string send_key(const std::string &arg, bool down, std::string *error)
{
    unsigned long vk;
    if (!parse_number(arg, 1, 254, &vk))
        *error = "a virtual key is a number from 1 to 254, not " + arg;
    else
        key_send(modules, (unsigned)vk, down, error);
    return "";
}

static std::string key_down(const std::string &arg, std::string *error)
{
    return send_key(arg, true, error);
}

static std::string key_up(const std::string &arg, std::string *error)
{
    return send_key(arg, false, error);
}

static std::string sleep_command(const std::string &arg, std::string *error)
{
    unsigned long ms;
    if (!parse_number(arg, 0, 60000, &ms))
        *error = "milliseconds are a number from 0 to 60000, not " + arg;
    else
        sleep_ms((unsigned)ms);
    return "";
}

static std::string quit(const std::string &, std::string *)
{
    stop_slider_if_running();
    quit_requested = true;
    return "";
}

static const command commands[] = {
    {"jvs_init", needs_controller, nullptr, jvs_init},
    {"jvs_poll", needs_controller, nullptr, jvs_poll},
    {"jvs_read_coin_counter", needs_controller, nullptr, jvs_read_coin_counter},
    {"slider_init", needs_controller, nullptr, slider_init},
    {"slider_start", needs_controller, nullptr, slider_start},
    {"slider_stop", needs_controller, nullptr, slider_stop},
    {"slider_state", needs_controller, nullptr, slider_state},
    {"slider_set_leds", needs_controller, "a colour RRGGBB", slider_set_leds},
    {"led_init", needs_controller, nullptr, led_init},
    {"aime_init", needs_card_reader, nullptr, aime_init},
    {"nfc_poll", needs_card_reader, nullptr, nfc_poll},
    {"nfc_get_aime_id", needs_card_reader, nullptr, nfc_get_aime_id},
    {"nfc_get_felica_id", needs_card_reader, nullptr, nfc_get_felica_id},
    {"key_down", needs_nothing, "a virtual key", key_down},
    {"key_up", needs_nothing, "a virtual key", key_up},
    {"sleep", needs_nothing, "milliseconds", sleep_command},
    {"quit", needs_nothing, nullptr, quit},
};

static std::vector<std::string> split_words(const std::string &line)
{
    std::vector<std::string> words;
    size_t end = 0;
    for (;;) {
        size_t start = line.find_first_not_of(" \t", end);
        if (start == std::string::npos)
            return words;
        end = line.find_first_of(" \t", start);
        words.push_back(line.substr(start, end - start));
    }
}

static std::string run_command(const command &entry, const std::vector<std::string> &words)
{
    std::string name = entry.word;
    if (entry.needs == needs_controller && !controller_loaded)
        return "error no controller module loaded";
    if (entry.needs == needs_card_reader && !card_reader_loaded)
        return "error no card reader module loaded";
    size_t wanted = entry.argument != nullptr ? 2 : 1;
    if (words.size() != wanted)
        return "error " + name + ": " +
               (entry.argument != nullptr ? "needs one argument, " + std::string(entry.argument)
                                          : std::string("takes no argument"));
    std::string error;
    std::string rest = entry.handler(wanted == 2 ? words[1] : std::string(), &error);
    return error.empty() ? name + rest : "error " + name + ": " + error;
}

// The answer to one line; empty for a line with no words.
static std::string answer(const std::string &line)
{
    std::vector<std::string> words = split_words(line);
    if (words.empty())
        return "";
    for (const command &entry : commands) {
        if (words[0] == entry.word)
            return run_command(entry, words);
    }
    return "error unknown command: " + words[0];
}

// One line of input without its end; false at the end of the input.
static bool read_line(std::string *line)
{
    line->clear();
    int c;
    while ((c = getchar()) != EOF && c != '\n')
        *line += (char)c;
    if (!line->empty() && line->back() == '\r')
        line->pop_back();
    return c != EOF || !line->empty();
}

// Loads one module and finds its exports; false (reported) when it cannot.
// Both modules run in this one process: each must be of its width.
template <typename api_type>
static bool load(module_kind kind, const std::string &path,
                 bool (*resolve)(loaded_module *, api_type *), api_type *api, bool *loaded)
{
    if (path.empty())
        return true;
    if (!host_loads(kind)) {
        fprintf(stderr, "strumlight-host: --commands runs the %s in this process, and only "
                        "strumlight-host-%s.exe loads it\n",
                kind == module_controller ? "controller" : "card reader",
                kind == module_controller ? "chuniio" : "aimeio");
        return false;
    }
    loaded_module *module = module_load_reported(path);
    if (module == nullptr || !resolve(module, api))
        return false;
    modules.push_back(module);
    *loaded = true;
    return true;
}

int run_commands(const std::string &controller_path, const std::string &card_reader_path)
{
    if (!load(module_controller, controller_path, resolve_controller, &controller,
              &controller_loaded) ||
        !load(module_card_reader, card_reader_path, resolve_card_reader, &card_reader,
              &card_reader_loaded))
        return 1;
    printf("ready pid=%lu\n", current_process_id());
    fflush(stdout);

    std::string line;
    while (!quit_requested && read_line(&line)) {
        std::string reply = answer(line);
        if (reply.empty())
            continue;
        reply += '\n';
        fwrite(reply.data(), 1, reply.size(), stdout);
        fflush(stdout);
    }
    stop_slider_if_running();
    return 0;
}
