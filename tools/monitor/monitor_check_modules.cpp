/*
 * The checks of the two modules that segatools.ini names: the file is
 * there, seen from the game's folder as the framework resolves it, and of
 * the width of the process that loads it (Windows says only "error 193"
 * otherwise); beside the controller, the iOS DLLs it loads.
 */
#include "tools/monitor/monitor_check.h"

#include "ios_dll_names.h"
#include "tools/shared/pe_header.h"
#include "tools/shared/pe_version.h"

#include <cstdio>

struct module_rule {
    const wchar_t *section;
    const char *role;
    const char *file;
    int bits;
};

static const module_rule controller = {L"chuniio", "controller", "chuniio_strumlight.dll", 32};
static const module_rule card_reader = {L"aimeio", "card reader", "aimeio_strumlight.dll", 64};

static bool is_absolute(const std::wstring &path)
{
    return (path.size() >= 2 && path[1] == L':') ||
           (!path.empty() && (path[0] == L'\\' || path[0] == L'/'));
}

static std::wstring resolved(const check_setup *setup, const std::wstring &path)
{
    return is_absolute(path) ? path : setup->folder + L"\\" + path;
}

static std::wstring folder_of(const std::wstring &path)
{
    size_t end = path.find_last_of(L"\\/");
    return end == std::wstring::npos ? L"." : path.substr(0, end);
}

enum file_width { width_missing = -1, width_not_pe = -2 };

// 32 or 64; 0 for another processor; or a file_width.
static int width_of(const std::wstring &path)
{
    FILE *file = _wfopen(path.c_str(), L"rb");
    if (file == NULL)
        return width_missing;
    uint16_t machine;
    bool pe = pe_file_machine(file, &machine);
    fclose(file);
    return pe ? pe_machine_bits(machine) : width_not_pe;
}

static std::string bits_text(int bits)
{
    return bits == 0 ? "of another processor" : std::to_string(bits) + "-bit";
}

// Whether the file is there and of the width; a line either way.
static bool check_width(check_setup *setup, const std::string &name, const std::wstring &path,
                        int bits, const std::string &fix_missing, const std::string &fix_width)
{
    int width = width_of(path);
    std::string shown = check_shown(path);
    if (width == width_missing) {
        check_fail(setup, name + ": no file at " + shown, fix_missing);
        return false;
    }
    if (width == width_not_pe) {
        check_fail(setup, name + ": " + shown + " is no Windows DLL", fix_width);
        return false;
    }
    if (width != bits) {
        check_fail(setup,
                   name + ": " + shown + " is " + bits_text(width) + ", and the game loads it " +
                       "into a " + std::to_string(bits) + "-bit process",
                   fix_width);
        return false;
    }
    check_pass(setup, name + ": " + shown + ", " + bits_text(width));
    return true;
}

// The module's path resolved; false (and nothing said: the path check says
// it) when segatools.ini gives none.
static bool module_path(check_setup *setup, const module_rule &rule, std::wstring *path)
{
    std::wstring value;
    if (!setup->ini_found || !check_ini_value(setup, rule.section, L"path", &value) ||
        value.empty())
        return false;
    *path = resolved(setup, value);
    return true;
}

// What the version resource says the file is: one of ours by its product
// and file name, or another module named as its resource names it.
static void check_ours(check_setup *setup, const std::string &name, const module_rule &rule,
                       const std::wstring &path)
{
    std::map<std::string, std::string> strings;
    FILE *file = _wfopen(path.c_str(), L"rb");
    bool read = file != NULL && pe_version_strings(file, &strings);
    if (file != NULL)
        fclose(file);
    std::string fix = std::string("copy ") + rule.file + " from strumlight's zip and set [" +
                      check_shown(rule.section) + "] path to it";
    if (!read) {
        check_fail(setup, name + " is not strumlight's: it carries no version resource", fix);
        return;
    }
    std::string version = strings["FileVersion"];
    if (strings["ProductName"] == "strumlight" && strings["OriginalFilename"] == rule.file) {
        check_pass(setup, name + " is strumlight's " + rule.file + ", version " + version);
        return;
    }
    std::string what = strings["FileDescription"].empty() ? strings["OriginalFilename"]
                                                          : strings["FileDescription"];
    check_fail(setup,
               name + " is not strumlight's " + rule.role + " but \"" + what + "\"" +
                   (version.empty() ? "" : ", version " + version),
               fix);
}

static bool check_module(check_setup *setup, const module_rule &rule, std::wstring *path)
{
    if (!module_path(setup, rule, path))
        return false;
    std::string name = std::string("the ") + rule.role + " ([" + check_shown(rule.section) +
                       "] path)";
    std::string fix_missing = std::string("copy ") + rule.file +
                              " from strumlight's zip there, or correct [" +
                              check_shown(rule.section) + "] path (a relative path starts in " +
                              "the game's folder)";
    std::string fix_width = std::string("use the ") + std::to_string(rule.bits) + "-bit " +
                            rule.file + " from strumlight's zip";
    if (!check_width(setup, name, *path, rule.bits, fix_missing, fix_width))
        return false;
    check_ours(setup, name, rule, *path);
    return true;
}

void check_module_controller(check_setup *setup)
{
    std::wstring path;
    if (!check_module(setup, controller, &path))
        return;
    std::wstring folder = folder_of(path);
    for (const char *dll : ios_dll_names) {
        std::wstring name(dll, dll + strlen(dll));
        check_width(setup, std::string("iOS DLL ") + dll, folder + L"\\" + name, 32,
                    std::string("copy ") + dll + " from strumlight's zip beside " +
                        controller.file + " (only iPhones need it)",
                    std::string("use the 32-bit ") + dll + " from strumlight's zip");
    }
}

void check_module_card_reader(check_setup *setup)
{
    std::wstring path;
    check_module(setup, card_reader, &path);
}
