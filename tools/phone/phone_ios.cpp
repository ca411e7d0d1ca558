/*
 * strumlight-phone's `ios` mode: it plays the iOS app behind usbmux. On iOS
 * the PC connects to the app, so this mode listens on a TCP port of
 * 127.0.0.1 (where a usbmux daemon, real or our stand-in, relays the
 * device's port 24864), takes one connection, sends the handshake (or wrong
 * bytes, or nothing), an "AIR" and "FNC" packets on request, then iOS "INP"
 * packets at a chosen rate, and reports the LED packets the PC sends back.
 * Reading reuses the Android link's stream splitting: both transports frame
 * the PC's packets alike.
 */
#include "tools/phone/phone_link.h"
#include "tools/phone/phone_modes.h"
#include "tools/phone/phone_report.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Plays a server for a single connection: it listens, accepts, closes the listener and then
// alternates between sending and receiving on the accepted socket. run_ios puts that socket into a
// phone_link, so phone_send and phone_receive serve it as they serve the Android mode, while a
// phone_report keeps the counts. INP packets that are due go out before the next read. The loop
// stops when the duration is over, a send fails or the PC closes; phone_close and a summary
// follow.
typedef std::chrono::steady_clock phone_clock;

struct ios_options {
    uint16_t listen_port = 0; // 0: any free port, printed at start
    std::string handshake = "good";
    std::string air_input; // "", "on" or "off": one AIR packet first
    double rate_hz = 100;  // 0: no INP
    double duration_s = 0; // 0: until the PC closes
    unsigned slider = 0;
    unsigned air = 0;
    bool test = false;
    bool service = false;
    unsigned coins = 0;
    bool scan = false;
    bool all_leds = false;
    bool verbose = false;
};

// The first byte counts the bytes after it: 3 letters + 6 air + 32 slider + test + service = 43,
// so the packet has 44 bytes. A control added here must raise that number too. Unlike the Android
// packets, it is built without a sequence number.
phone_packet ios_inp(const phone_input &input)
{
    phone_packet packet = {43, 'I', 'N', 'P'};
    packet.insert(packet.end(), input.air, input.air + 6);
    packet.insert(packet.end(), input.slider, input.slider + 32);
    packet.push_back(input.test);
    packet.push_back(input.service);
    return packet;
}

// The 3 counts the letters that follow. "wrong" keeps the length right and changes the last
// letter, so the PC gets a well-framed packet with other content. The remaining choice, none,
// gives an empty packet, which send_opening skips.
phone_packet opening_bytes(const std::string &handshake)
{
    if (handshake == "good")
        return {0x03, 'W', 'E', 'L'};
    if (handshake == "wrong")
        return {0x03, 'W', 'E', 'X'};
    return {};
}

// Listens on 127.0.0.1 only: the relay to the app is a loopback hop.
int listen_loopback(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // For SO_REUSEADDR, which lets a new run bind a fixed port while connections of the last one
    // are still in TIME_WAIT.
    int one = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // The steps run in order and stop at the first failure, and perror comes before close so that
    // errno still belongs to that step. getsockname overwrites address with the bound one, which
    // turns a requested port 0 into the port the system chose.
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
        bind(fd, (sockaddr *)&address, sizeof(address)) != 0 || listen(fd, 1) != 0 ||
        getsockname(fd, (sockaddr *)&address, &length) != 0) {
        perror("strumlight-phone: listen");
        if (fd >= 0)
            close(fd);
        return -1;
    }
    printf("listening on 127.0.0.1:%u\n", (unsigned)ntohs(address.sin_port));
    // accept blocks next, so whoever reads the port from a pipe needs the line now.
    fflush(stdout);
    return fd;
}

bool send_packet(phone_link *link, phone_report *report, const phone_packet &packet)
{
    phone_report_sent(report, packet);
    return phone_send(link, packet);
}

// The packets before the input stream; false when the PC has gone.
bool send_opening(phone_link *link, phone_report *report, const ios_options &options)
{
    phone_packet opening = opening_bytes(options.handshake);
    if (!opening.empty() && !send_packet(link, report, opening))
        return false;
    // The count here is 4: the three letters and one byte, 1 for on and 0 for off.
    if (!options.air_input.empty() &&
        !send_packet(link, report, {4, 'A', 'I', 'R', (uint8_t)(options.air_input == "on")}))
        return false;
    for (unsigned i = 0; i < options.coins; ++i) {
        if (!send_packet(link, report, phone_fnc(1)))
            return false;
    }
    return !options.scan || send_packet(link, report, phone_fnc(2));
}

// Returns 1 when listening or accepting fails. A connection that the PC closes is an ordinary end
// and gives 0, unlike in the Android mode.
int run_ios(const ios_options &options)
{
    int listener = listen_loopback(options.listen_port);
    if (listener < 0)
        return 1;
    int fd = accept(listener, nullptr, nullptr);
    // One connection is served; with the listener closed, a later connect is refused instead of
    // waiting in the backlog.
    close(listener);
    if (fd < 0) {
        perror("strumlight-phone: accept");
        return 1;
    }
    // Without TCP_NODELAY small packets could be held back until earlier ones are acknowledged,
    // and would then arrive in bunches.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    phone_link link;
    link.fd = fd;
    printf("the PC connected\n");
    fflush(stdout);

    // The controls do not change during the run, so one input is built here and used for each INP.
    phone_input input{};
    memset(input.air, (int)options.air, sizeof(input.air));
    memset(input.slider, (int)options.slider, sizeof(input.slider));
    input.test = options.test;
    input.service = options.service;

    phone_report report;
    report.verbose = options.verbose;
    report.all_leds = options.all_leds;
    // A rate of 0 gets a period of one second just to avoid dividing by zero; the checks on
    // rate_hz below keep it from being used. A rate of 100 gives 10 ms.
    auto period = std::chrono::duration_cast<phone_clock::duration>(
        std::chrono::duration<double>(options.rate_hz > 0 ? 1 / options.rate_hz : 1));
    auto next_send = report.start;
    unsigned sent = 0;
    bool open = send_opening(&link, &report, options);
    while (open && (options.duration_s == 0 || phone_report_now(report) < options.duration_s)) {
        // The continue sends what is due before reading again: 35 ms into the run at 100 per
        // second, with nothing sent yet, the packets due at 0, 10, 20 and 30 ms go out in a row.
        if (options.rate_hz > 0 && phone_clock::now() >= next_send) {
            open = send_packet(&link, &report, ios_inp(input));
            // Adds 1 for a packet that went out and 0 for a failed one.
            sent += open;
            next_send += period;
            continue;
        }
        long long wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                next_send - phone_clock::now()).count();
        // Kept from going negative, as poll would then wait without end, and held to 100 ms so
        // that the loop looks at the duration again soon even when the stream is slow or off.
        int timeout_ms = options.rate_hz > 0 ? (int)std::clamp(wait_ms, 0LL, 100LL) : 100;
        phone_packet packet;
        int got = phone_receive(&link, &packet, timeout_ms);
        if (got < 0) {
            printf("%8.3f the PC closed the connection\n", phone_report_now(report));
            open = false;
        } else if (got > 0 && phone_is_led(packet)) {
            phone_report_led(&report, packet);
        } else if (got > 0) {
            phone_report_unknown(&report, packet);
        }
    }
    phone_close(&link, false);
    printf("sent %u INP packet(s); received %u LED packet(s), %u change(s)\n", sent,
           report.led_packets, report.led_changes);
    return 0;
}

} // namespace

void phone_add_ios_mode(CLI::App *app, int *result)
{
    // Static for the same reason as in the Android mode: the parser writes to it after this
    // function has returned.
    static ios_options options;
    CLI::App *mode = app->add_subcommand(
        "ios", "be the iOS app: listen on 127.0.0.1 for the PC's usbmux connection");
    mode->add_option("--listen", options.listen_port, "TCP port on 127.0.0.1 (0: any)");
    mode->add_option("--handshake", options.handshake, "opening bytes: good, wrong or none")
        ->check(CLI::IsMember({"good", "wrong", "none"}));
    mode->add_option("--air-input", options.air_input, "send AIR first: on or off")
        ->check(CLI::IsMember({"on", "off"}));
    mode->add_option("--rate", options.rate_hz, "INP packets per second (0: none)")
        ->check(CLI::Range(0.0, 100000.0));
    mode->add_option("--duration", options.duration_s,
                     "seconds to run; 0 runs until the PC closes")
        ->check(CLI::NonNegativeNumber);
    mode->add_option("--slider", options.slider, "pressure of every slider cell")
        ->check(CLI::Range(0u, 255u));
    mode->add_option("--air", options.air, "value of every air beam byte")
        ->check(CLI::Range(0u, 255u));
    mode->add_flag("--test", options.test, "hold the test button");
    mode->add_flag("--service", options.service, "hold the service button");
    mode->add_option("--coin", options.coins, "coin requests (FNC 1) to send");
    mode->add_flag("--scan", options.scan, "send a card scan request (FNC 2)");
    mode->add_flag("--all-leds", options.all_leds, "print every LED packet, not only changes");
    mode->add_flag("--verbose", options.verbose,
                   "print every packet sent and received, with the time since the "
                   "last one of its kind");
    mode->callback([result] { *result = run_ios(options); });
}
