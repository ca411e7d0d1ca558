/*
 * strumlight-monitor --check on game folders made for each case: the
 * player's folder as the zip and its sample segatools.ini make it, then one
 * mistake at a time, each of which must be found, marked and given its fix;
 * the folder as made must give no failure. The modules are stand-in files
 * with the PE header of their width: the checks read no more of them. The
 * game's DEVICE folder holds the player's AiMe card file.
 */
#include "tools/monitor/monitor_check.h"
#include "tools/monitor/monitor_guide.h"

#include "tests/support/plain_support.h"
#include "tests/support/setup_folder.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <cstring>

namespace {

namespace fs = std::filesystem;

// The checks of what runs look at the session's game: natively this
// process takes a session of its own, so that a game (or a block left) in
// another one plays no part.
const int own_session =
    setenv("STRUMLIGHT_SESSION", ("check-" + std::to_string(getpid())).c_str(), 1);

typedef setup_folder::files folder_files;
using setup_folder::card_reader_dll;
using setup_folder::controller_dll;
using setup_folder::dll32;
using setup_folder::dll64;
using setup_folder::file_bytes;
using setup_folder::ours;
using setup_folder::aime_card;
using setup_folder::aime_card_file;
using setup_folder::list_checksums;

// Changes the first match only. A text that is not there fails the test, so a case whose line has
// since changed in the sample cannot go on as if its mistake had been made. The result goes
// through a pointer because ASSERT_NE needs a function that returns void.
void replace(std::string *text, const std::string &from, const std::string &to)
{
    size_t at = text->find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text->replace(at, from.size(), to);
}

// A port free on this machine when the test starts: the sample's 52468
// may be held by another program.
uint16_t free_port()
{
    static uint16_t port = free_loopback_port(SOCK_STREAM);
    return port;
}

// The sample's port line, as the good folder writes it.
std::string port_line()
{
    return "\nport=" + std::to_string(free_port());
}

folder_files good_folder()
{
    return setup_folder::zip_layout(STRUMLIGHT_SAMPLE_INI, free_port());
}

// The ini's text as Notepad's "Unicode" saves it, the ASCII sample widened.
std::string utf16(const std::string &text, bool little)
{
    // The byte order mark comes first: FF FE for little endian, FE FF for big endian.
    std::string out = little ? "\xFF\xFE" : "\xFE\xFF";
    // Each character becomes two bytes, the zero after it or before it: '[' (0x5B) gives 5B 00 in
    // little endian and 00 5B in big endian. This is right only while the text is ASCII.
    for (char c : text) {
        out += little ? c : '\0';
        out += little ? '\0' : c;
    }
    return out;
}

struct made_folder {
    fs::path path;
    explicit made_folder(const folder_files &files)
    {
        path = fs::temp_directory_path() /
               ("strumlight-check-" + std::to_string(getpid()) + "-" + std::to_string(next++));
        fs::remove_all(path);
        fs::create_directories(path);
        setup_folder::write(path, files);
    }
    ~made_folder() { fs::remove_all(path); }
    static inline int next = 0;
};

// The command's output and exit status for `folder`: natively the monitor
// built here, under Wine the Windows monitor with the folder named through
// drive Z:. `named` false: run in the folder, naming none, as a player does.
// `monitor` and `environment`: another copy of the monitor, and variables
// set for its run.
std::string run_check(const fs::path &folder, int *status, bool named = true,
                      const std::string &monitor = STRUMLIGHT_MONITOR_PATH,
                      const std::string &environment = "")
{
#ifdef STRUMLIGHT_CHECK_UNDER_WINE
    std::string command = environment + std::string(STRUMLIGHT_WINE_PREFIX_SCRIPT) + " run " +
                          STRUMLIGHT_WINE_PREFIX + " " + STRUMLIGHT_WINE + " " + monitor +
                          " --check";
    if (named)
        command += " 'Z:" + folder.string() + "'";
    for (size_t i = command.find("'Z:"); i < command.size(); ++i)
        command[i] = command[i] == '/' ? '\\' : command[i];
#else
    std::string command = environment + monitor + " --check";
    if (named)
        command += " '" + folder.string() + "'";
#endif
    if (!named)
        command = "cd '" + folder.string() + "' && " + command;
    FILE *pipe = popen((command + " 2>&1").c_str(), "r");
    std::string output;
    char chunk[4096];
    for (size_t got; (got = fread(chunk, 1, sizeof(chunk), pipe)) > 0;)
        output.append(chunk, got);
    int result = pclose(pipe);
    *status = WIFEXITED(result) ? WEXITSTATUS(result) : -1;
    std::string lines;
    for (char c : output) {
        if (c != '\r')
            lines += c; // Windows' line ends
    }
    return lines;
}

#ifdef STRUMLIGHT_CHECK_UNDER_WINE
// The command's lines read back: a mark and its text, then its fix.
std::vector<check_line> lines_of(const std::string &output)
{
    static const std::pair<const char *, check_mark> marks[] = {
        {"passed   ", check_passed}, {"warning  ", check_warning}, {"FAILED   ", check_failed}};
    const std::string fix = "         fix: ";
    std::vector<check_line> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(fix, 0) == 0 && !lines.empty()) {
            lines.back().fix = line.substr(fix.size());
            continue;
        }
        for (const auto &[mark, value] : marks) {
            if (line.rfind(mark, 0) == 0)
                lines.push_back({value, line.substr(strlen(mark)), ""});
        }
    }
    return lines;
}
#endif

// The checks of `folder`: natively in this process, under Wine through the
// command, whose status must agree with its lines.
std::vector<check_line> checked(const made_folder &folder)
{
#ifdef STRUMLIGHT_CHECK_UNDER_WINE
    int status;
    std::string output = run_check(folder.path, &status);
    std::vector<check_line> lines = lines_of(output);
    // The command's exit status is compared with the one worked out from its printed lines, so
    // every case run under Wine also tests that the two agree.
    EXPECT_EQ(status, monitor_check_status(lines)) << output;
    // Without this, a command that printed nothing would pass a test that only loops over the
    // lines.
    EXPECT_FALSE(lines.empty()) << output;
    return lines;
#else
    std::string text = folder.path.string();
    // Widens the path byte by byte, which is right for an ASCII path only.
    return monitor_check_folder(std::wstring(text.begin(), text.end()));
#endif
}

std::string all_lines(const std::vector<check_line> &lines)
{
    std::string text;
    for (const check_line &line : lines)
        text += monitor_check_line_text(line) + "\n";
    return text;
}

// The lines of this PC's adapters and firewall, which no folder changes:
// they are judged on answers of their own (test_monitor_network.cpp).
bool about_this_pc(const check_line &line)
{
    return line.text.rfind("IPv4 address ", 0) == 0 ||
           line.text.rfind("no network adapter", 0) == 0 ||
           line.text.rfind("could not check the PC's network adapters", 0) == 0 ||
           line.text.find("firewall") != std::string::npos;
}

TEST(monitor_check, the_folder_as_the_zip_makes_it_fails_nothing)
{
    made_folder folder(good_folder());
    std::vector<check_line> lines = checked(folder);
    // What runs (Apple's device service, the game) and this PC's adapters
    // and firewall are no part of the folder: only those lines may warn.
    for (const check_line &line : lines) {
        bool of_what_runs = line.text.rfind("Apple's device service", 0) == 0 ||
                            line.text.rfind("the game is not running", 0) == 0 ||
                            about_this_pc(line);
        EXPECT_EQ(line.mark, of_what_runs ? line.mark : check_passed)
            << monitor_check_line_text(line);
        EXPECT_NE(line.mark, check_failed) << monitor_check_line_text(line);
    }
    EXPECT_EQ(monitor_check_status(lines), 0) << all_lines(lines);
    std::string port = "port " + std::to_string(free_port()) + " (TCP) is free for the controller";
    EXPECT_NE(all_lines(lines).find(port), std::string::npos) << all_lines(lines);
}

// One mistake and what must be said of it. The name becomes part of the test's name, so it has to
// be unique and made of letters, digits and underscores.
struct setup_case {
    const char *name;
    // Works on the map before anything is written, so it can take away, add or change files alike.
    std::function<void(folder_files *)> mistake;
    // Also decides the exit status expected: 1 for check_failed, 0 for check_warning.
    check_mark mark;
    const char *finding; // part of the line that names it
    const char *fix;     // part of its fix
};

void ini_edit(folder_files *files, const std::string &from, const std::string &to)
{
    replace(&(*files)["segatools.ini"], from, to);
}

const setup_case setup_cases[] = {
    {"no_ini", [](folder_files *f) { f->erase("segatools.ini"); }, check_failed,
     "no segatools.ini in", "game's folder"},
    {"utf8_mark_before_a_section",
     [](folder_files *f) {
         std::string &ini = (*f)["segatools.ini"];
         ini = "\xEF\xBB\xBF" + ini.substr(ini.find("[chuniio]"));
     },
     check_failed, "its first line, [chuniio], is not read as a section", "Encoding: ANSI"},
    {"utf8_mark_before_a_comment",
     [](folder_files *f) { (*f)["segatools.ini"] = "\xEF\xBB\xBF" + (*f)["segatools.ini"]; },
     check_warning, "UTF-8 with a byte order mark", "Encoding: ANSI"},
    {"utf16_big_endian",
     [](folder_files *f) { (*f)["segatools.ini"] = utf16((*f)["segatools.ini"], false); },
     check_failed, "UTF-16 big endian", "Encoding: ANSI"},
    {"no_controller_path",
     [](folder_files *f) { ini_edit(f, "path=chuniio_strumlight.dll", ""); }, check_failed,
     "[chuniio] path is missing", "path=chuniio_strumlight.dll under [chuniio]"},
    {"no_card_reader_path",
     [](folder_files *f) { ini_edit(f, "path=aimeio_strumlight.dll", "; path="); }, check_failed,
     "[aimeio] path is missing", "path=aimeio_strumlight.dll under [aimeio]"},
    {"section_written_twice",
     [](folder_files *f) { (*f)["segatools.ini"] += "\n[chuniio]\npath=other.dll\n"; },
     check_failed, "[chuniio] is written twice (lines 17 and ", "merge the keys"},
    {"key_written_twice",
     [](folder_files *f) { ini_edit(f, port_line(), port_line() + "\nport=5000"); },
     check_failed, "[strumlight] port is written twice", "keep one port line"},
    {"comment_after_a_path",
     [](folder_files *f) {
         ini_edit(f, "path=chuniio_strumlight.dll", "path=chuniio_strumlight.dll ; mine");
     },
     check_failed, "holds a comment", "line of its own"},
    {"key_name_typo", [](folder_files *f) { ini_edit(f, "max_phones=8", "max_phone=8"); },
     check_warning, "[strumlight] max_phone (line", "did you mean max_phones?"},
    {"section_name_typo", [](folder_files *f) { ini_edit(f, "[strumlight]", "[strumligth]"); },
     check_warning, "[strumligth] (line", "did you mean [strumlight]?"},
    {"unknown_key", [](folder_files *f) { ini_edit(f, "max_phones=8", "volume=8"); },
     check_warning, "[strumlight] volume (line", "are tcp, port, max_phones"},
    {"port_out_of_range", [](folder_files *f) { ini_edit(f, port_line(), "\nport=70000"); },
     check_failed, "port=\"70000\" is outside 1 to 65535: using 52468", "from 1 to 65535"},
    {"max_phones_clamped",
     [](folder_files *f) { ini_edit(f, "max_phones=8", "max_phones=100"); }, check_failed,
     "using 64", "from 1 to 64"},
    {"key_code_no_number", [](folder_files *f) { ini_edit(f, "coin=0x33", "coin=three"); },
     check_failed, "coin=\"three\" is not a number: using 0x33", "from 0x01 to 0xFE"},
    {"controller_missing", [](folder_files *f) { f->erase("chuniio_strumlight.dll"); },
     check_failed, "the controller ([chuniio] path): no file at", "copy chuniio_strumlight.dll"},
    {"controller_64_bit", [](folder_files *f) { (*f)["chuniio_strumlight.dll"] = dll64; },
     check_failed, "is 64-bit, and the game loads it into a 32-bit process",
     "use the 32-bit chuniio_strumlight.dll"},
    {"card_reader_32_bit", [](folder_files *f) { (*f)["aimeio_strumlight.dll"] = dll32; },
     check_failed, "is 32-bit, and the game loads it into a 64-bit process",
     "use the 64-bit aimeio_strumlight.dll"},
    {"controller_no_dll", [](folder_files *f) { (*f)["chuniio_strumlight.dll"] = "MZ"; },
     check_failed, "is no Windows DLL", "use the 32-bit"},
    {"controller_of_another_maker",
     [](folder_files *f) {
         (*f)["chuniio_strumlight.dll"] = pe_fixture::dll(
             0x014c, {{"FileDescription", "another chuniio"}, {"FileVersion", "2.0"}});
     },
     check_failed, "is not strumlight's controller but \"another chuniio\", version 2.0",
     "copy chuniio_strumlight.dll from strumlight's zip"},
    {"card_reader_without_a_version", [](folder_files *f) { (*f)["aimeio_strumlight.dll"] = dll64; },
     check_failed, "carries no version resource", "copy aimeio_strumlight.dll"},
    {"ours_but_another_program_of_ours",
     [](folder_files *f) {
         (*f)["chuniio_strumlight.dll"] = pe_fixture::dll(0x014c, ours("strumlight-host-chuniio.exe"));
     },
     check_failed, "is not strumlight's controller but \"strumlight-host-chuniio.exe\"",
     "copy chuniio_strumlight.dll"},
    {"ios_dll_missing", [](folder_files *f) { f->erase("libssl-3.dll"); }, check_failed,
     "iOS DLL libssl-3.dll: no file at", "beside chuniio_strumlight.dll"},
    {"ios_dll_64_bit", [](folder_files *f) { (*f)["libplist-2.0.dll"] = dll64; }, check_failed,
     "iOS DLL libplist-2.0.dll", "use the 32-bit libplist-2.0.dll"},
    {"ios_dlls_beside_the_game_not_the_controller",
     [](folder_files *f) {
         ini_edit(f, "path=chuniio_strumlight.dll", "path=mods\\chuniio_strumlight.dll");
         (*f)["mods\\chuniio_strumlight.dll"] = controller_dll;
     },
     check_failed, "iOS DLL libimobiledevice-1.0.dll: no file at", "beside"},
    {"controller_of_another_release",
     [](folder_files *f) {
         auto strings = ours("chuniio_strumlight.dll");
         strings["FileVersion"] = "0.0.9";
         (*f)["chuniio_strumlight.dll"] = pe_fixture::dll(0x014c, strings);
     },
     check_failed, "chuniio_strumlight.dll differs from its SHA-256 in SHA256SUMS",
     "copy chuniio_strumlight.dll and SHA256SUMS again from one strumlight zip"},
    {"card_reader_in_a_subfolder_damaged",
     [](folder_files *f) {
         ini_edit(f, "path=aimeio_strumlight.dll", "path=mods\\aimeio_strumlight.dll");
         (*f)["mods\\aimeio_strumlight.dll"] = (*f)["aimeio_strumlight.dll"] + "?";
         f->erase("aimeio_strumlight.dll");
     },
     check_failed, "mods\\aimeio_strumlight.dll differs from its SHA-256", "one strumlight zip"},
    {"no_checksums", [](folder_files *f) { f->erase("SHA256SUMS"); }, check_warning,
     "no SHA256SUMS in", "copy SHA256SUMS from strumlight's zip"},
    {"no_card_folder", [](folder_files *f) { f->erase(aime_card_file); }, check_failed,
     "DEVICE does not exist, so aimeGen=1 cannot make the card file there",
     "create the folder"},
    {"card_file_with_a_bad_digit",
     [](folder_files *f) { (*f)[aime_card_file] = "0123-4567-8901-2345-67O9\r\n"; }, check_failed,
     "does not read as a card: line 1, column 23: 'O' is no hexadecimal digit; aimeGen=1 "
     "leaves it as it is",
     "write your card's 20 hexadecimal digits into it"},
    {"card_file_with_too_few_digits",
     [](folder_files *f) { (*f)[aime_card_file] = "012345678901234567\r\n"; }, check_failed,
     "does not read as a card: the file holds 18 digits, 20 are needed; at the first card "
     "scan aimeGen=1 keeps it as",
     "or delete it to have a new card made"},
    {"card_number_that_lost_a_digit",
     [](folder_files *f) { (*f)[aime_card_file] = "0123-4567-8901-2345-678\r\n"; },
     check_warning,
     "reads as AiMe card ****************6708, but from 19 digits: a digit that stands alone",
     "if a digit is missing, write your card's 20 hexadecimal digits into it"},
    {"empty_card_path",
     [](folder_files *f) { ini_edit(f, "\naimePath=DEVICE\\aime.txt", "\naimePath="); }, check_failed,
     "aimePath is empty: aimeGen=1 cannot make a card file without a name",
     "write the card file's path after aimePath=, or delete that line to use DEVICE\\aime.txt"},
    {"no_card_file_and_aime_gen_0",
     [](folder_files *f) {
         ini_edit(f, "aimeGen=1", "aimeGen=0");
         f->erase(aime_card_file);
         (*f)["DEVICE\\"] = "";
     },
     check_warning, "felicaGen=0 makes none: no card until you make the file",
     "or set aimeGen=1"},
};

class monitor_check_mistake : public ::testing::TestWithParam<setup_case> {};

TEST_P(monitor_check_mistake, is_found_with_its_fix)
{
    const setup_case &c = GetParam();
    folder_files files = good_folder();
    c.mistake(&files);
    made_folder folder(files);
    std::vector<check_line> lines = checked(folder);
    bool found = false;
    // Each line holding the finding must have the right mark and fix. Other lines are let through
    // here, since one mistake can lead to several findings.
    for (const check_line &line : lines) {
        if (line.text.find(c.finding) == std::string::npos)
            continue;
        found = true;
        EXPECT_EQ(line.mark, c.mark) << monitor_check_line_text(line);
        EXPECT_NE(line.fix.find(c.fix), std::string::npos) << monitor_check_line_text(line);
    }
    EXPECT_TRUE(found) << all_lines(lines);
    // For a warning this also shows that the mistake caused no failure elsewhere in the folder.
    EXPECT_EQ(monitor_check_status(lines), c.mark == check_failed ? 1 : 0) << all_lines(lines);
}

INSTANTIATE_TEST_SUITE_P(cases, monitor_check_mistake, ::testing::ValuesIn(setup_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Variants a player may have that are right all the same.
struct right_case {
    const char *name;
    std::function<void(folder_files *)> change;
    const char *passed = nullptr; // part of a passed line that says what was read
};

const right_case right_cases[] = {
    {"utf16_with_its_mark",
     [](folder_files *f) { (*f)["segatools.ini"] = utf16((*f)["segatools.ini"], true); }},
    {"controller_in_a_subfolder_with_its_ios_dlls",
     [](folder_files *f) {
         ini_edit(f, "path=chuniio_strumlight.dll", "path=mods\\chuniio_strumlight.dll");
         // The DLLs are taken out of the game's folder first, so the case can pass only if the
         // copies in mods are the ones found.
         for (const char *dll : ios_dll_names)
             f->erase(dll);
         for (const char *dll : ios_dll_names)
             (*f)[std::string("mods\\") + dll] = dll32;
         (*f)["mods\\chuniio_strumlight.dll"] = controller_dll;
     }},
    {"a_quoted_path",
     [](folder_files *f) {
         ini_edit(f, "path=aimeio_strumlight.dll", "path=\"aimeio_strumlight.dll\"");
     }},
    {"a_comment_after_a_number",
     [](folder_files *f) { ini_edit(f, port_line(), port_line() + " ; the port"); }},
    {"a_second_section_of_another_module",
     [](folder_files *f) { (*f)["segatools.ini"] += "\n[vfs]\namfs=C:\\amfs\n"; }},
    {"card_file_saved_as_utf16",
     [](folder_files *f) { (*f)[aime_card_file] = utf16(aime_card, true); },
     "reads as AiMe card ****************6789"},
    {"no_card_file_yet",
     [](folder_files *f) {
         f->erase(aime_card_file);
         (*f)["DEVICE\\"] = "";
     },
     "no file yet: aimeGen=1 makes one there at the first card scan"},
    // As Notepad saves a card file emptied of its digits: nothing to keep.
    {"card_file_of_blank_lines",
     [](folder_files *f) { (*f)[aime_card_file] = "\xEF\xBB\xBF\r\n\r\n"; },
     "holds no card yet: aimeGen=1 makes one there at the first card scan"},
    {"felica_card_with_aime_gen_0",
     [](folder_files *f) {
         ini_edit(f, "aimeGen=1", "aimeGen=0");
         f->erase(aime_card_file);
         (*f)["DEVICE\\felica.txt"] = "0123456789ABCDEF\r\n";
     },
     "reads as FeliCa card ************cdef"},
};

class monitor_check_right : public ::testing::TestWithParam<right_case> {};

TEST_P(monitor_check_right, fails_nothing)
{
    folder_files files = good_folder();
    GetParam().change(&files);
    made_folder folder(files);
    std::vector<check_line> lines = checked(folder);
    EXPECT_EQ(monitor_check_status(lines), 0) << all_lines(lines);
    if (GetParam().passed == nullptr)
        return;
    bool found = false;
    for (const check_line &line : lines)
        found = found || (line.mark == check_passed &&
                          line.text.find(GetParam().passed) != std::string::npos);
    EXPECT_TRUE(found) << all_lines(lines);
}

INSTANTIATE_TEST_SUITE_P(cases, monitor_check_right, ::testing::ValuesIn(right_cases),
                         [](const auto &info) { return std::string(info.param.name); });

#ifdef STRUMLIGHT_CHECK_UNDER_WINE
// Wine answers no question of the firewall: the check says so rather than
// passing, and still lists the adapters that Wine reports.
TEST(monitor_check_built, without_the_firewalls_answer_says_could_not_check)
{
    made_folder folder(good_folder());
    std::string text = all_lines(checked(folder));
    EXPECT_NE(text.find("warning  could not check the firewall for port "), std::string::npos)
        << text;
    EXPECT_EQ(text.find("passed   the inbound firewall rule"), std::string::npos) << text;
    EXPECT_NE(text.find("passed   IPv4 address "), std::string::npos) << text;
}

/*
 * A stranger's IPHLPAPI.DLL beside the monitor is not loaded: Wine is told
 * to prefer a DLL that lies beside the program over its own, as Windows does
 * for a DLL that is not a known one, and the planted DLL leaves a file when
 * it is loaded.
 */
TEST(monitor_check_built, a_planted_iphlpapi_beside_the_monitor_is_not_loaded)
{
    folder_files files = good_folder();
    files["strumlight-monitor.exe"] = file_bytes(STRUMLIGHT_MONITOR_PATH);
    files["iphlpapi.dll"] = file_bytes(STRUMLIGHT_PLANTED_IPHLPAPI);
    made_folder folder(files);
    int status;
    std::string output = run_check(folder.path, &status, true,
                                   (folder.path / "strumlight-monitor.exe").string(),
                                   "WINEDLLOVERRIDES=iphlpapi=n,b ");
    EXPECT_FALSE(fs::exists(folder.path / "planted-dll-loaded")) << output;
    EXPECT_NE(output.find("passed   IPv4 address "), std::string::npos) << output;
    EXPECT_EQ(status, 0) << output;
}

// The modules and iOS DLLs this tree built, laid out as the zip lays them.
TEST(monitor_check_built, the_builds_own_dlls_pass_and_are_named_ours)
{
    folder_files files = good_folder();
    files["chuniio_strumlight.dll"] = file_bytes(STRUMLIGHT_WIN32_BUILD "/chuniio_strumlight.dll");
    files["aimeio_strumlight.dll"] = file_bytes(STRUMLIGHT_WIN64_BUILD "/aimeio_strumlight.dll");
    for (const char *dll : ios_dll_names)
        files[dll] = file_bytes(std::string(STRUMLIGHT_WIN32_BUILD "/") + dll);
    list_checksums(&files);
    made_folder folder(files);
    std::vector<check_line> lines = checked(folder);
    EXPECT_EQ(monitor_check_status(lines), 0) << all_lines(lines);
    std::string text = all_lines(lines);
    EXPECT_NE(text.find("is strumlight's chuniio_strumlight.dll, version"), std::string::npos)
        << text;
    EXPECT_NE(text.find("is strumlight's aimeio_strumlight.dll, version"), std::string::npos)
        << text;
}
#endif

#ifndef STRUMLIGHT_CHECK_UNDER_WINE
// The check lines that the guide's troubleshooting quotes, each with its
// mark: the text from each "--check:" to the end of its problem's entry,
// as `FAILED "text"` one after the other.
std::vector<std::pair<std::string, std::string>> guide_check_quotes(const std::string &guide)
{
    std::vector<std::pair<std::string, std::string>> quotes;
    std::istringstream in(guide);
    std::string quoting; // the entry's "--check:" text so far
    bool in_section = false;
    auto take_quotes = [&] {
        static const std::regex quote(R"re((passed|warning|FAILED) "([^"]*)")re");
        for (std::sregex_iterator it(quoting.begin(), quoting.end(), quote), end; it != end; ++it)
            quotes.push_back({(*it)[1], (*it)[2]});
        quoting.clear();
    };
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (std::regex_match(line, std::regex(R"(\d+\. .*)")))
            in_section = line.find(". Troubleshooting") != std::string::npos;
        size_t text = line.find_first_not_of(' ');
        if (!in_section || text == std::string::npos || text < 6) {
            take_quotes();
            continue;
        }
        if (line.compare(text, 8, "--check:") == 0) {
            take_quotes();
            quoting = line.substr(text);
        } else if (!quoting.empty()) {
            quoting += " " + line.substr(text);
        }
    }
    take_quotes();
    return quotes;
}

// Each check line that the guide quotes, in its words and with its mark
// (a player matches them to what the check printed), is one that the check
// prints for one of the folders above.
TEST(monitor_check_guide, quotes_lines_that_the_check_prints)
{
    std::vector<std::pair<std::string, std::string>> quotes =
        guide_check_quotes(file_bytes(STRUMLIGHT_GUIDE));
    ASSERT_FALSE(quotes.empty()) << "the guide's troubleshooting quotes no check line";
    // Apple's device service looked for where nothing answers, as on a PC
    // without it.
    std::string nobody = "127.0.0.1:" + std::to_string(free_loopback_port(SOCK_STREAM));
    setenv("USBMUXD_SOCKET_ADDRESS", nobody.c_str(), 1);
    std::vector<check_line> printed = checked(made_folder(good_folder()));
    unsetenv("USBMUXD_SOCKET_ADDRESS");
    for (const setup_case &c : setup_cases) {
        folder_files files = good_folder();
        c.mistake(&files);
        std::vector<check_line> lines = checked(made_folder(files));
        printed.insert(printed.end(), lines.begin(), lines.end());
    }
    for (const auto &[mark, quote] : quotes) {
        std::vector<std::string> pieces = monitor_guide_pieces(quote);
        bool found = false;
        for (const check_line &line : printed) {
            std::string text = monitor_check_line_text(line);
            found = found || (text.rfind(mark + " ", 0) == 0 &&
                              monitor_guide_match(pieces, line.text) > 0);
        }
        EXPECT_TRUE(found) << mark << " \"" << quote << "\" is printed for none of the folders";
    }
}
#endif

// The port that segatools.ini sets, held by another program (this test,
// on loopback): natively named, under Wine at least found held.
TEST(monitor_check_port, held_by_another_program_fails_with_its_fix)
{
    for (bool tcp : {true, false}) {
        uint16_t number;
        int held = hold_loopback_port(tcp ? SOCK_STREAM : SOCK_DGRAM, &number);
        ASSERT_GE(held, 0);
        std::string port = std::to_string(number);
        folder_files files = good_folder();
        ini_edit(&files, port_line(), "\nport=" + port);
        if (!tcp)
            ini_edit(&files, "\ntcp=1", "\ntcp=0");
        made_folder folder(files);
        std::vector<check_line> lines = checked(folder);
        std::string finding = "port " + port + (tcp ? " (TCP)" : " (UDP)") + " is held by ";
        bool found = false;
        for (const check_line &line : lines) {
            if (line.text.rfind(finding, 0) != 0)
                continue;
            found = true;
            EXPECT_EQ(line.mark, check_failed);
            EXPECT_NE(line.fix.find("set another port under [strumlight] port="),
                      std::string::npos);
#ifndef STRUMLIGHT_CHECK_UNDER_WINE
            EXPECT_NE(line.text.find("test_monitor_check (process " + std::to_string(getpid())),
                      std::string::npos) << line.text;
#endif
        }
        EXPECT_TRUE(found) << all_lines(lines);
        EXPECT_EQ(monitor_check_status(lines), 1);
        close(held);
    }
}

// The command itself: its lines, and the exit status that scripts read.
TEST(monitor_check_command, exits_0_for_a_right_folder_and_1_with_the_fix_for_a_wrong_one)
{
    made_folder right(good_folder());
    int status;
    std::string output = run_check(right.path, &status);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("passed   segatools.ini found"), std::string::npos) << output;
    EXPECT_NE(output.find("is strumlight's chuniio_strumlight.dll, version 0.1.0 (commit 0123abc)"),
              std::string::npos)
        << output;

    folder_files files = good_folder();
    files["chuniio_strumlight.dll"] = dll64;
    made_folder wrong(files);
    output = run_check(wrong.path, &status);
    EXPECT_EQ(status, 1) << output;
    EXPECT_NE(output.find("FAILED   the controller"), std::string::npos) << output;
    EXPECT_NE(output.find("fix: use the 32-bit"), std::string::npos) << output;

    // Without a folder, the check is of the one it runs in, named in full
    // where it is the wrong one, so that the player sees where they are.
    output = run_check(right.path, &status, false);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("passed   segatools.ini found"), std::string::npos) << output;
    made_folder empty({});
    output = run_check(empty.path, &status, false);
    EXPECT_EQ(status, 1) << output;
    size_t named = output.find("no segatools.ini in ");
    ASSERT_NE(named, std::string::npos) << output;
    std::string line = output.substr(named, output.find('\n', named) - named);
    EXPECT_NE(line.find(empty.path.filename().string()), std::string::npos) << line;
}

} // namespace
