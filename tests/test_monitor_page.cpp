// strumlight-monitor's page in a real browser (headless Chromium) while a
// phone plays on loopback and strumlight-host, in command mode, runs the
// controller module and sets its LEDs: the cells, beams, buttons, card, LED
// colours and the phone's row change as they should, and the monitor only
// ever reads the shared block; the Setup panel shows the setup check of the
// monitor's folder. Built twice from this file: natively, and
// with STRUMLIGHT_UNDER_WINE for the Windows monitor beside the Windows
// controller in the run's Wine prefix, the page read from this side.
#include "tests/support/browser.h"
#include "tests/support/child_program.h"
#include "tests/support/setup_folder.h"
#include "tests/support/test_support.h"

#include "common/shm_layout.h"
#include "tools/phone/phone_link.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

namespace {

const int answer_ms = STRUMLIGHT_UNDER_WINE ? 30000 : 10000;
const int page_ms = 10000;

const uint8_t card_id[10] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x10, 0x32};

// The arguments that run `program` natively, or in the run's Wine prefix.
std::vector<std::string> program_args(const std::string &program, std::vector<std::string> args)
{
    if (STRUMLIGHT_UNDER_WINE)
        args.insert(args.begin(), {"run", STRUMLIGHT_WINE_PREFIX, STRUMLIGHT_WINE, program});
    return args;
}

std::string program_path(const std::string &program)
{
    return STRUMLIGHT_UNDER_WINE ? STRUMLIGHT_WINE_PREFIX_SCRIPT : program;
}

// A file of this machine as the controller host names it.
std::string host_path(std::string path)
{
    if (!STRUMLIGHT_UNDER_WINE)
        return path;
    std::replace(path.begin(), path.end(), '/', '\\');
    return "Z:" + path;
}

// Where the page puts slider cell `index`: slots 0 to 15 are the top row
// from the left as the player stands, 16 to 31 the bottom row.
int slot_of(int index)
{
    return (15 - index / 2) + (index % 2) * 16;
}

// The page's facts as JSON, read the way a person reads the page.
const char page_facts[] = R"((() => {
  const on = (element) => element.classList.contains("on");
  return {
    status: document.getElementById("status").textContent,
    cells: Array.from(document.querySelectorAll("#slider .cell")).map((cell) => ({
      index: +cell.dataset.index, pressure: +cell.dataset.pressure,
      colour: getComputedStyle(cell).backgroundColor })),
    beams: Array.from(document.querySelectorAll("#air .beam")).map(on),
    lamps: ["test", "service", "coin", "scan"].map((id) => on(document.getElementById(id))),
    card: document.getElementById("card").textContent,
    connect: document.getElementById("connect").textContent,
    mode: document.getElementById("mode").textContent,
    phones: Array.from(document.querySelectorAll("#phones tbody tr")).map((row) => row.innerText),
    log: document.getElementById("log").innerText,
    errors: Array.from(document.querySelectorAll("#log tr.level-error")).map((row) => ({
      text: row.innerText, background: getComputedStyle(row.cells[0]).backgroundColor })),
    infos: Array.from(document.querySelectorAll("#log tr.level-info")).map(
      (row) => getComputedStyle(row.cells[0]).backgroundColor),
  };
})())";

// Per cell: the lower contrast ratio (WCAG) between its LED colour and the
// touch marker's colours (its fill and its outline) that stands out most.
const char marker_contrast[] = R"((() => {
  const rgb = (css) => css.match(/\d+/g).slice(0, 3).map(Number);
  const luminance = (css) => {
    const [r, g, b] = rgb(css).map((v) => {
      v /= 255;
      return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4);
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const contrast = (a, b) => {
    const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
    return (hi + 0.05) / (lo + 0.05);
  };
  return Array.from(document.querySelectorAll("#slider .cell")).map((cell) => {
    const led = getComputedStyle(cell).backgroundColor;
    const marker = getComputedStyle(cell.querySelector(".press"));
    if (marker.display == "none") return 0;
    return Math.max(contrast(led, marker.backgroundColor), contrast(led, marker.outlineColor));
  });
})())";

// The Setup panel as the player reads it: each row's mark, its finding and
// its fix apart.
const char setup_facts[] = R"((() => {
  const fix = (row) => row.querySelector(".fix");
  return {
    rows: Array.from(document.querySelectorAll("#setup tbody tr")).map((row) => ({
      mark: row.cells[0].innerText, text: row.cells[1].firstChild.textContent,
      fix: fix(row) ? fix(row).innerText : "",
      background: getComputedStyle(row.cells[1]).backgroundColor })),
    summary: document.getElementById("setup-summary").textContent,
    alert: document.getElementById("setup-alert").hidden ? "" :
      document.getElementById("setup-alert").innerText,
    checks: strumlight_monitor.checks,
    markup: document.querySelectorAll("#setup img, #setup-summary img").length,
    ran_script: window.injected === 1,
  };
})())";

class STRUMLIGHT_MONITOR_SUITE : public sandbox_test {
protected:
    void SetUp() override
    {
        sandbox_test::SetUp();
        for (const char *built : {STRUMLIGHT_MONITOR_PATH, STRUMLIGHT_HOST_PATH})
            ASSERT_TRUE(std::filesystem::exists(built)) << built << " is missing";
    }

    void TearDown() override
    {
        browser_stop(&page);
        phone_close(&phone, false);
        child_stop(&host);
        child_stop(&monitor);
        sandbox_test::TearDown();
    }

    // The monitor, and the browser on its page once the page has a frame.
    void start_monitor_and_page(std::vector<std::string> more_args = {})
    {
        std::string error;
        std::vector<std::string> args = {"--port", "0", "--no-terminal"};
        args.insert(args.end(), more_args.begin(), more_args.end());
        ASSERT_TRUE(child_start(&monitor, program_path(STRUMLIGHT_MONITOR_PATH),
                                program_args(STRUMLIGHT_MONITOR_PATH, args), true, &error))
            << error;
        std::string line = child_line_within(&monitor, "page at http://", answer_ms);
        std::smatch url;
        ASSERT_TRUE(std::regex_search(line, url, std::regex(R"(http://127\.0\.0\.1:\d+/)")))
            << monitor.seen;
        ASSERT_TRUE(browser_start(&page, STRUMLIGHT_CHROMIUM, &error)) << error;
        ASSERT_TRUE(browser_open(&page, url.str(), &error)) << error;
        ASSERT_TRUE(browser_wait_for(&page, "!!window.strumlight_monitor && "
                                            "strumlight_monitor.drawn > 0", page_ms))
            << "the page drew no frame";
    }

    // The controller host in command mode, its server listening on a free
    // port of its own.
    void start_controller(void)
    {
        port = free_loopback_port(SOCK_STREAM);
        write_ini("[strumlight]\ntcp=1\nport=" + std::to_string(port) + "\n");
        std::string error;
        ASSERT_TRUE(child_start_commands(&host, program_path(STRUMLIGHT_HOST_PATH),
                                         program_args(STRUMLIGHT_HOST_PATH,
                                                      {"--commands", "--chuniio",
                                                       host_path(STRUMLIGHT_CHUNIIO_MODULE)}),
                                         true, &error))
            << error;
        ASSERT_NE(child_line_within(&host, "ready pid=", answer_ms), "") << host.seen;
        ASSERT_EQ(command("jvs_init"), "jvs_init 0x00000000");
        std::string error_text;
        bool open = wait_for_condition([&] {
            return phone_open(&phone, "127.0.0.1", port, true, &error_text);
        }, answer_ms);
        ASSERT_TRUE(open) << error_text;
    }

    std::string command(const std::string &line)
    {
        return child_command(&host, line, answer_ms);
    }

    nlohmann::json facts(void) { return browser_evaluate(&page, page_facts); }

    // Waits until the page's facts satisfy `holds`.
    bool page_shows(const std::function<bool(const nlohmann::json &)> &holds)
    {
        return wait_for_condition([&] { return holds(facts()); }, page_ms);
    }

    bool status_says(const std::string &words)
    {
        return page_shows([&](const nlohmann::json &f) {
            return f["status"].get<std::string>().find(words) != std::string::npos;
        });
    }

    bool every_cell_coloured(const std::string &css)
    {
        return page_shows([&](const nlohmann::json &f) {
            for (const nlohmann::json &cell : f["cells"]) {
                if (cell["colour"] != css)
                    return false;
            }
            return true;
        });
    }

    bool cells_show(const phone_input &input)
    {
        return page_shows([&](const nlohmann::json &f) {
            for (int index = 0; index < 32; ++index) {
                const nlohmann::json &cell = f["cells"][slot_of(index)];
                if (cell["index"] != index || cell["pressure"] != input.slider[index])
                    return false;
            }
            return true;
        });
    }

    bool lamps_are(std::vector<bool> lamps)
    {
        return page_shows([&](const nlohmann::json &f) { return f["lamps"] == lamps; });
    }

    bool text_shows(const char *fact, const std::string &words)
    {
        return page_shows([&](const nlohmann::json &f) {
            std::string text = f[fact].is_string() ? f[fact].get<std::string>() : f[fact].dump();
            return text.find(words) != std::string::npos;
        });
    }

    std::string seen(void) { return facts().dump(1) + "\nmonitor:\n" + monitor.seen; }

    // Neither the page nor any frame it was sent holds the card's whole ID.
    bool no_whole_card_id(void)
    {
        nlohmann::json found = browser_evaluate(
            &page, "[document.body.innerText, JSON.stringify(strumlight_monitor.frame),"
                   " JSON.stringify(strumlight_monitor.info),"
                   " JSON.stringify(strumlight_monitor.status)]"
                   ".some((text) => /0123456789abcdef/i.test(text))");
        return found == false;
    }

    // The block's 150 bytes, read as the monitor reads them.
    static std::string block_bytes(void)
    {
        HANDLE mapping = OpenFileMappingA(FILE_MAP_READ, FALSE, SHARED_BUFFER_NAME);
        const char *view = mapping ? (const char *)MapViewOfFile(mapping, FILE_MAP_READ, 0, 0,
                                                                 sizeof(shared_buffer))
                                   : nullptr;
        if (mapping)
            CloseHandle(mapping);
        return view ? std::string(view, sizeof(shared_buffer)) : "";
    }

    child_program monitor, host;
    browser page;
    phone_link phone;
    uint16_t port = 0;
};

TEST_F(STRUMLIGHT_MONITOR_SUITE, shows_what_the_phone_sends_and_the_leds_the_host_sets)
{
    ASSERT_NO_FATAL_FAILURE(start_monitor_and_page());
    // A monitor that had made the block itself would show it as live.
    EXPECT_TRUE(status_says("waiting for the controller")) << seen();

    ASSERT_NO_FATAL_FAILURE(start_controller());
    EXPECT_TRUE(status_says("live")) << seen();
    EXPECT_TRUE(text_shows("mode", "mode TCP, port " + std::to_string(port))) << seen();
    EXPECT_TRUE(text_shows("connect", ":" + std::to_string(port))) << seen();
    EXPECT_EQ(command("slider_set_leds 10c0f0"), "slider_set_leds");
    EXPECT_TRUE(every_cell_coloured("rgb(16, 192, 240)")) << seen();

    ASSERT_TRUE(phone_send(&phone, phone_con_for(phone)));
    EXPECT_TRUE(page_shows([](const nlohmann::json &f) {
        return f["phones"].size() == 1 &&
               std::regex_search(f["phones"][0].get<std::string>(),
                                 std::regex(R"(TCP\s+127\.0\.0\.1:\d+\s+connected)"));
    })) << seen();

    // Every cell a pressure of its own, beams 1 and 6, the test button.
    phone_input input{};
    for (int i = 0; i < 32; ++i)
        input.slider[i] = (uint8_t)(7 * i + 10);
    input.air[0] = input.air[5] = 0x80;
    input.test = 1;
    ASSERT_TRUE(phone_send(&phone, phone_inp(1, input)));
    EXPECT_TRUE(cells_show(input)) << seen();
    EXPECT_TRUE(page_shows([](const nlohmann::json &f) {
        return f["beams"] == std::vector<bool>{true, false, false, false, false, true};
    })) << seen();
    EXPECT_TRUE(lamps_are({true, false, false, false})) << seen();

    // The coin request stays until the game reads the coin counter; nothing
    // here consumes the card scan request.
    ASSERT_TRUE(phone_send(&phone, phone_fnc(1)));
    ASSERT_TRUE(phone_send(&phone, phone_fnc(2)));
    EXPECT_TRUE(lamps_are({true, false, true, true})) << seen();
    EXPECT_EQ(command("jvs_read_coin_counter"), "jvs_read_coin_counter 1");
    EXPECT_TRUE(lamps_are({true, false, false, true})) << seen();

    ASSERT_TRUE(phone_send(&phone, phone_crd(1, 0, card_id)));
    EXPECT_TRUE(text_shows("card", "AiMe ****************1032")) << seen();
    EXPECT_TRUE(no_whole_card_id()) << seen();
    EXPECT_EQ(command("slider_set_leds 804020"), "slider_set_leds");
    EXPECT_TRUE(every_cell_coloured("rgb(128, 64, 32)")) << seen();
    std::string error;
    EXPECT_TRUE(browser_screenshot(&page, STRUMLIGHT_SCREENSHOT, &error)) << error;

    ASSERT_TRUE(phone_send(&phone, phone_crd(1, 1, card_id)));
    EXPECT_TRUE(text_shows("card", "FeliCa ************cdef")) << seen();
    EXPECT_TRUE(no_whole_card_id()) << seen();
    ASSERT_TRUE(phone_send(&phone, phone_crd(0, 0, card_id)));
    EXPECT_TRUE(text_shows("card", "none")) << seen();

    phone_input released{};
    released.service = 1;
    ASSERT_TRUE(phone_send(&phone, phone_inp(2, released)));
    EXPECT_TRUE(cells_show(released)) << seen();
    EXPECT_TRUE(lamps_are({false, true, false, true})) << seen();

    ASSERT_TRUE(phone_send(&phone, phone_dis()));
    EXPECT_TRUE(page_shows([](const nlohmann::json &f) {
        return f["phones"].size() == 1 &&
               f["phones"][0].get<std::string>().find("the phone said goodbye") != std::string::npos;
    })) << seen();
    EXPECT_TRUE(text_shows("log", "[Android: INFO] Device disconnected (clean disconnect).")) << seen();
    EXPECT_EQ(browser_evaluate(&page, "performance.getEntriesByType('resource')"
                                      ".filter((e) => !e.name.startsWith(location.origin))"
                                      ".map((e) => e.name)"),
              nlohmann::json::array())
        << "the page fetched from elsewhere";
}

// The game ends (its process goes) and starts again with another phone and
// other LED colours: the page shows the running game only, never the old
// one's LEDs or phone, without the monitor being started again.
TEST_F(STRUMLIGHT_MONITOR_SUITE, follows_the_game_across_its_end_and_a_restart)
{
    ASSERT_NO_FATAL_FAILURE(start_monitor_and_page());
    EXPECT_TRUE(status_says("the game is not running")) << seen();
    ASSERT_NO_FATAL_FAILURE(start_controller());
    EXPECT_EQ(command("slider_set_leds 10c020"), "slider_set_leds");
    ASSERT_TRUE(phone_send(&phone, phone_con_for(phone)));
    EXPECT_TRUE(status_says("the game is running, 1 phone connected")) << seen();
    EXPECT_TRUE(every_cell_coloured("rgb(16, 192, 32)")) << seen();
    uint16_t first_port = port;

    child_stop(&host);
    phone_close(&phone, false);
    EXPECT_TRUE(page_shows([](const nlohmann::json &f) {
        return f["status"] == "the game is not running" && f["phones"].empty();
    })) << seen();
    EXPECT_TRUE(every_cell_coloured("rgb(0, 0, 0)")) << seen();

    ASSERT_NO_FATAL_FAILURE(start_controller());
    ASSERT_NE(port, first_port);
    EXPECT_EQ(command("slider_set_leds 2040f0"), "slider_set_leds");
    ASSERT_TRUE(phone_send(&phone, phone_con_for(phone)));
    EXPECT_TRUE(status_says("the game is running, 1 phone connected")) << seen();
    EXPECT_TRUE(every_cell_coloured("rgb(32, 64, 240)")) << seen();
    EXPECT_TRUE(text_shows("mode", "mode TCP, port " + std::to_string(port))) << seen();
    EXPECT_TRUE(page_shows([](const nlohmann::json &f) { return f["phones"].size() == 1; }))
        << seen();
}

// Two phones on one controller, the first-connected leaving: that one is
// shown gone, the other stays.
TEST_F(STRUMLIGHT_MONITOR_SUITE, of_two_phones_the_first_leaving_is_shown_gone)
{
    ASSERT_NO_FATAL_FAILURE(start_monitor_and_page());
    ASSERT_NO_FATAL_FAILURE(start_controller());
    ASSERT_TRUE(phone_send(&phone, phone_con_for(phone)));
    phone_link second;
    std::string error;
    ASSERT_TRUE(phone_open(&second, "127.0.0.1", port, true, &error)) << error;
    ASSERT_TRUE(phone_send(&second, phone_con_for(second)));
    EXPECT_TRUE(status_says("2 phones connected")) << seen();

    ASSERT_TRUE(phone_send(&phone, phone_dis()));
    EXPECT_TRUE(page_shows([](const nlohmann::json &f) {
        return f["phones"].size() == 2 &&
               f["phones"][0].get<std::string>().find("the phone said goodbye") !=
                   std::string::npos &&
               f["phones"][1].get<std::string>().find("gone") == std::string::npos;
    })) << seen();
    EXPECT_TRUE(status_says("1 phone connected")) << seen();
    phone_close(&second, false);
}

TEST_F(STRUMLIGHT_MONITOR_SUITE, card_ids_are_whole_only_when_asked_for)
{
    ASSERT_NO_FATAL_FAILURE(start_monitor_and_page({"--show-card-ids"}));
    ASSERT_NO_FATAL_FAILURE(start_controller());
    ASSERT_TRUE(phone_send(&phone, phone_con_for(phone)));
    ASSERT_TRUE(phone_send(&phone, phone_crd(1, 0, card_id)));
    EXPECT_TRUE(text_shows("card", "AiMe 0123456789abcdef1032")) << seen();
}

// A touch is marked by a bar of its own that stands out from every LED
// colour, the palest and the darkest too (a white wash vanished on yellow).
TEST_F(STRUMLIGHT_MONITOR_SUITE, a_touch_stands_out_on_every_led_colour)
{
    ASSERT_NO_FATAL_FAILURE(start_monitor_and_page());
    ASSERT_NO_FATAL_FAILURE(start_controller());
    ASSERT_TRUE(phone_send(&phone, phone_con_for(phone)));
    phone_input input{};
    for (int i = 0; i < 32; ++i)
        input.slider[i] = (uint8_t)(40 + 6 * i);
    ASSERT_TRUE(phone_send(&phone, phone_inp(1, input)));
    EXPECT_TRUE(cells_show(input)) << seen();
    for (const char *colour : {"ffffff", "ffff00", "00ffff", "000000", "ff0000", "808080"}) {
        ASSERT_EQ(command(std::string("slider_set_leds ") + colour), "slider_set_leds");
        unsigned rgb = std::stoul(colour, nullptr, 16);
        char css[32];
        snprintf(css, sizeof(css), "rgb(%u, %u, %u)", rgb >> 16, (rgb >> 8) & 255, rgb & 255);
        ASSERT_TRUE(every_cell_coloured(css)) << seen();
        for (const nlohmann::json &ratio : browser_evaluate(&page, marker_contrast))
            EXPECT_GE(ratio.get<double>(), 3.0) << "on LEDs " << colour;
    }
}

// Before the game starts, the mode and port are those of the segatools.ini
// in the monitor's folder, not the defaults.
TEST_F(STRUMLIGHT_MONITOR_SUITE, before_the_game_the_mode_and_port_are_the_ini_here)
{
    write_ini("[strumlight]\ntcp=0\nport=52999\n");
    ASSERT_NO_FATAL_FAILURE(start_monitor_and_page());
    EXPECT_TRUE(text_shows("mode", "segatools.ini here sets mode UDP, port 52999")) << seen();
    EXPECT_TRUE(text_shows("connect", ":52999")) << seen();
    EXPECT_EQ(facts()["connect"].get<std::string>().find(":52468"), std::string::npos);
    // Started from a command line, not by a double-click, the Windows
    // monitor opens no browser of its own.
    if (STRUMLIGHT_UNDER_WINE) {
        EXPECT_EQ(monitor.seen.find("opening the page"), std::string::npos) << monitor.seen;
    }
}

// An error line stands apart from the information around it, with the
// guide's explanation beside it.
TEST_F(STRUMLIGHT_MONITOR_SUITE, errors_stand_out_with_the_guides_words)
{
    ASSERT_NO_FATAL_FAILURE(start_monitor_and_page());
    // The port taken, the controller cannot bind it.
    int taken = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(taken, (sockaddr *)&address, sizeof(address)), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    socklen_t size = sizeof(address);
    getsockname(taken, (sockaddr *)&address, &size);
    write_ini("[strumlight]\ntcp=1\nport=" + std::to_string(ntohs(address.sin_port)) + "\n");
    std::string error;
    ASSERT_TRUE(child_start_commands(&host, program_path(STRUMLIGHT_HOST_PATH),
                                     program_args(STRUMLIGHT_HOST_PATH,
                                                  {"--commands", "--chuniio",
                                                   host_path(STRUMLIGHT_CHUNIIO_MODULE)}),
                                     true, &error))
        << error;
    ASSERT_NE(child_line_within(&host, "ready pid=", answer_ms), "") << host.seen;
    command("jvs_init");
    EXPECT_TRUE(page_shows([](const nlohmann::json &f) {
        return !f["errors"].empty() && !f["infos"].empty() &&
               f["errors"][0]["text"].get<std::string>().find("Cannot bind to port") !=
                   std::string::npos &&
               f["errors"][0]["text"].get<std::string>().find("Another program uses the port") !=
                   std::string::npos &&
               f["errors"][0]["background"] != f["infos"][0];
    })) << seen();
    EXPECT_TRUE(status_says("; error: Another program uses the port")) << "the worst problem";
    close(taken);
}

// The Setup panel: the check of the monitor's own folder, a failure marked
// in words (not by colour alone) with its fix, paths from the ini shown as
// text; mended, "Check again" shows the folder passing.
TEST_F(STRUMLIGHT_MONITOR_SUITE, setup_panel_shows_a_failure_with_its_fix_and_checks_again)
{
    setup_folder::files zip =
        setup_folder::zip_layout(STRUMLIGHT_SAMPLE_INI, free_loopback_port(SOCK_STREAM));
    setup_folder::files broken = zip;
    broken["chuniio_strumlight.dll"] = setup_folder::dll64;
    std::string &ini = broken["segatools.ini"];
    const std::string card_reader = "path=aimeio_strumlight.dll";
    ASSERT_NE(ini.find(card_reader), std::string::npos);
    ini.replace(ini.find(card_reader), card_reader.size(),
                "path=<img src=x onerror=window.injected=1>.dll");
    setup_folder::write(dir, broken);
    ASSERT_NO_FATAL_FAILURE(start_monitor_and_page());
    auto setup = [&] { return browser_evaluate(&page, setup_facts); };
    auto row_with = [](const nlohmann::json &f, const std::string &words) {
        for (const nlohmann::json &row : f["rows"]) {
            if (row["text"].get<std::string>().find(words) != std::string::npos)
                return row;
        }
        return nlohmann::json();
    };
    const std::string wrong_width = "is 64-bit, and the game loads it into a 32-bit process";
    ASSERT_TRUE(wait_for_condition([&] { return !row_with(setup(), wrong_width).is_null(); },
                                   page_ms))
        << setup().dump(1);
    nlohmann::json f = setup();
    nlohmann::json failed = row_with(f, wrong_width), passed = row_with(f, "segatools.ini found");
    EXPECT_NE(failed["mark"].get<std::string>().find("FAILED"), std::string::npos) << failed;
    EXPECT_NE(failed["fix"].get<std::string>().find("fix: use the 32-bit"), std::string::npos)
        << failed;
    EXPECT_NE(passed["mark"].get<std::string>().find("passed"), std::string::npos) << passed;
    EXPECT_EQ(passed["fix"], "") << passed;
    EXPECT_NE(failed["background"], passed["background"]);
    EXPECT_NE(f["summary"].get<std::string>().find("failed"), std::string::npos) << f;
    EXPECT_NE(f["alert"].get<std::string>().find("see Setup below"), std::string::npos) << f;
    EXPECT_FALSE(row_with(f, "<img src=x onerror=window.injected=1>.dll").is_null()) << f.dump(1);
    EXPECT_EQ(f["markup"], 0);
    EXPECT_EQ(f["ran_script"], false);
    std::string screenshot = STRUMLIGHT_SCREENSHOT, error;
    screenshot.replace(screenshot.rfind(".png"), 4, "-setup.png");
    EXPECT_TRUE(browser_evaluate(&page, "(document.getElementById('setup-panel')"
                                        ".scrollIntoView(), true)") == true);
    EXPECT_TRUE(browser_screenshot(&page, screenshot, &error)) << error;

    setup_folder::write(dir, zip);
    int checks = f["checks"];
    browser_evaluate(&page, "(document.getElementById('check-again').click(), true)");
    EXPECT_TRUE(wait_for_condition([&] {
        nlohmann::json now = setup();
        if (now["checks"].get<int>() <= checks || now["rows"].empty())
            return false;
        for (const nlohmann::json &row : now["rows"]) {
            if (row["mark"].get<std::string>().find("FAILED") != std::string::npos)
                return false;
        }
        return now["summary"].get<std::string>().find("nothing failed") != std::string::npos &&
               now["alert"] == "";
    }, page_ms)) << setup().dump(1);
}

TEST_F(STRUMLIGHT_MONITOR_SUITE, draws_each_cells_led_colour_in_that_cell)
{
    ASSERT_NO_FATAL_FAILURE(start_monitor_and_page());
    // The host as the game: a colour of its own for every LED.
    std::string colours;
    std::vector<std::string> expected;
    for (int led = 0; led < 32; ++led) {
        int red = led * 8, green = 255 - led * 8, blue = (led * 37) % 256;
        char hex[8], css[32];
        snprintf(hex, sizeof(hex), "%02x%02x%02x", red, green, blue);
        snprintf(css, sizeof(css), "rgb(%d, %d, %d)", red, green, blue);
        colours += (led ? "," : "") + std::string(hex);
        expected.push_back(css);
    }
    write_ini("[strumlight]\ntcp=1\nport=" + std::to_string(free_loopback_port(SOCK_STREAM)) +
              "\n");
    std::string error;
    ASSERT_TRUE(child_start(&host, program_path(STRUMLIGHT_HOST_PATH),
                            program_args(STRUMLIGHT_HOST_PATH,
                                         {"--chuniio", host_path(STRUMLIGHT_CHUNIIO_MODULE),
                                          "--duration", "60", "--leds", colours}),
                            true, &error))
        << error;
    ASSERT_NE(child_line_within(&host, "slider LEDs set to", answer_ms), "") << host.seen;
    EXPECT_TRUE(page_shows([&](const nlohmann::json &f) {
        for (int index = 0; index < 32; ++index) {
            const nlohmann::json &cell = f["cells"][slot_of(index)];
            if (cell["index"] != index || cell["colour"] != expected[index])
                return false;
        }
        return true;
    })) << seen();
}

TEST_F(STRUMLIGHT_MONITOR_SUITE, a_monitor_opened_on_a_live_block_changes_no_byte)
{
    ASSERT_NO_FATAL_FAILURE(start_controller());
    EXPECT_EQ(command("slider_init"), "slider_init 0x00000000");
    EXPECT_EQ(command("slider_start"), "slider_start");
    EXPECT_EQ(command("slider_set_leds 336699"), "slider_set_leds");
    phone_input input{};
    for (int i = 0; i < 32; ++i)
        input.slider[i] = (uint8_t)(i + 1);
    input.air[2] = 1;
    input.service = 1;
    ASSERT_TRUE(phone_send(&phone, phone_con_for(phone)));
    ASSERT_TRUE(phone_send(&phone, phone_inp(1, input)));
    ASSERT_TRUE(phone_send(&phone, phone_fnc(1)));
    ASSERT_TRUE(phone_send(&phone, phone_crd(1, 0, card_id)));
    std::string slider; // as the host's slider_state shows the cells
    for (uint8_t cell : input.slider) {
        char text[4];
        snprintf(text, sizeof(text), " %02x", cell);
        slider += text;
    }
    auto host_has_the_input = [&] {
        return command("slider_state").find(slider) != std::string::npos;
    };
    ASSERT_TRUE(wait_for_condition(host_has_the_input, answer_ms)) << host.seen;
    std::string before = STRUMLIGHT_UNDER_WINE ? "" : block_bytes();

    ASSERT_NO_FATAL_FAILURE(start_monitor_and_page());
    EXPECT_TRUE(cells_show(input)) << seen();
    EXPECT_TRUE(text_shows("card", "AiMe")) << seen();
    EXPECT_TRUE(lamps_are({false, true, true, false})) << seen();
    EXPECT_TRUE(every_cell_coloured("rgb(51, 102, 153)")) << seen();
    // Natively every byte of the block is as it was; the module still holds
    // what the phone sent.
    if (!STRUMLIGHT_UNDER_WINE) {
        EXPECT_EQ(block_bytes(), before);
    }
    EXPECT_TRUE(host_has_the_input());
    EXPECT_EQ(command("jvs_read_coin_counter"), "jvs_read_coin_counter 1");
}

} // namespace
