/*
 * The card reader loop of strumlight-host. The card the module reports is
 * printed only when it changes, so a phone card held for minutes is one
 * line; a failed poll is printed once with its HRESULT.
 */
#include "tools/host/card_reader.h"

#include "tools/host/card_reader_api.h"
#include "tools/host/host_log.h"
#include "tools/host/host_platform.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

// What one poll reported, as the line to print.
static std::string poll_card(const card_reader_api &api)
{
    char line[64];
    int32_t hr = api.aime_io_nfc_poll(0);
    if (hr < 0) {
        snprintf(line, sizeof(line), "aime_io_nfc_poll: 0x%08x", (unsigned)hr);
        return line;
    }
    uint8_t luid[10];
    if (api.aime_io_nfc_get_aime_id(0, luid, sizeof(luid)) == 0) {
        std::string text = "card: AiMe ";
        for (uint8_t byte : luid) {
            snprintf(line, sizeof(line), "%02x", byte);
            text += line;
        }
        return text;
    }
    uint64_t idm;
    if (api.aime_io_nfc_get_felica_id(0, &idm) == 0) {
        snprintf(line, sizeof(line), "card: FeliCa %016llx",
                 (unsigned long long)idm);
        return line;
    }
    return "card: none";
}

int run_card_reader(const card_reader_options &options)
{
    loaded_module *module = module_load_reported(options.module_path);
    if (module == nullptr)
        return 1;
    card_reader_api api{};
    if (!resolve_card_reader(module, &api))
        return 1;

    printf("card reader API version 0x%04x\n", (unsigned)api.aime_io_get_api_version());
    printf("aime_io_init: 0x%08x\n", (unsigned)api.aime_io_init());
    fflush(stdout);

    auto start = std::chrono::steady_clock::now();
    std::string last;
    for (;;) {
        double t = std::chrono::duration<double>(
                       std::chrono::steady_clock::now() - start).count();
        if ((options.duration_s > 0 && t >= options.duration_s) ||
            (options.stop != nullptr && *options.stop))
            break;
        std::string line = poll_card(api);
        if (line != last) {
            printf("%9.3f %s\n", t, line.c_str());
            fflush(stdout);
            last = line;
        }
        sleep_ms(options.poll_ms);
    }
    printf("card reader stopped\n");
    fflush(stdout);
    return 0;
}

// Passes the options as command line arguments. The stop flag is not among them: the child is
// ended through finish_card_reader_process instead.
child_process *start_card_reader_process(const card_reader_options &options)
{
    char number[32];
    std::vector<std::string> args = {"--aimeio", options.module_path, "--from-host"};
    snprintf(number, sizeof(number), "%g", options.duration_s);
    args.insert(args.end(), {"--duration", number});
    snprintf(number, sizeof(number), "%u", options.poll_ms);
    args.insert(args.end(), {"--card-poll-ms", number});

    std::string error;
    child_process *child = process_start_host(module_card_reader, args, &error);
    if (child == nullptr) {
        fprintf(stderr, "strumlight-host: cannot start the card reader process: %s\n",
                error.c_str());
        return nullptr;
    }
    // Done before the process is resumed, so that its earliest log lines are shown too.
    host_log_also_from(process_id(child));
    process_resume(child);
    return child;
}

void finish_card_reader_process(child_process *child, bool stop)
{
    if (child != nullptr)
        process_finish(child, stop);
}
