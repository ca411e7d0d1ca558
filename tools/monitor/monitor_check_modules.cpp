/*
 * The checks of the two modules that segatools.ini names: the file is
 * there, seen from the game's folder as the framework resolves it, and of
 * the width of the process that loads it (Windows says only "error 193"
 * otherwise); beside the controller, the iOS DLLs it loads, and the
 * programs' checksums where the zip's SHA256SUMS lies beside them.
 */
#include "tools/monitor/monitor_check.h"

#include "ios_dll_names.h"
#include "tools/shared/pe_header.h"
#include "tools/shared/pe_version.h"
#include "tools/shared/sha256.h"

#include <cctype>
#include <cstdio>
#include <vector>

// What one module must be: the section whose path names it, its role in the messages, the file
// name expected in its version resource, and the width of the process that loads it.
struct module_rule {
    const wchar_t *section;
    const char *role;
    const char *file;
    int bits;
};

static const module_rule controller = {L"chuniio", "controller", "chuniio_strumlight.dll", 32};
static const module_rule card_reader = {L"aimeio", "card reader", "aimeio_strumlight.dll", 64};

// Negative, so that they cannot be mistaken for 32, 64 or the 0 of another processor, which
// width_of returns through the same int.
enum file_width { width_missing = -1, width_not_pe = -2 };

// 32 or 64; 0 for another processor; or a file_width.
static int width_of(const std::wstring &path)
{
    FILE *file = _wfopen(path.c_str(), L"rb");
    if (file == NULL)
        return width_missing;
    // Left unset here, so it may be read only after pe_file_machine has returned true.
    uint16_t machine;
    bool pe = pe_file_machine(file, &machine);
    fclose(file);
    return pe ? pe_machine_bits(machine) : width_not_pe;
}

// Takes only widths of 0 and up: check_width has already returned for the negative results of
// width_of.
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
    // Another processor's 0 ends here too, as it equals neither 32 nor 64, and the message then
    // says "of another processor".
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
    *path = check_path_in_folder(setup, value);
    return true;
}

// What the version resource says the file is: one of ours by its product
// and file name, or another module named as its resource names it.
static void check_ours(check_setup *setup, const std::string &name, const module_rule &rule,
                       const std::wstring &path)
{
    std::map<std::string, std::string> strings;
    FILE *file = _wfopen(path.c_str(), L"rb");
    // The strings are asked for only when the file opened, and the close below is guarded the same
    // way.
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
    // Both strings must match exactly. The product name alone would let strumlight's card reader
    // pass in the controller's place; the file name tells the two apart.
    if (strings["ProductName"] == "strumlight" && strings["OriginalFilename"] == rule.file) {
        check_pass(setup, name + " is strumlight's " + rule.file + ", version " + version);
        return;
    }
    // The description is the friendlier name, so the file name stands in only when there is none.
    // A string absent from the resource reads as empty through the map's operator[].
    std::string what = strings["FileDescription"].empty() ? strings["OriginalFilename"]
                                                          : strings["FileDescription"];
    check_fail(setup,
               name + " is not strumlight's " + rule.role + " but \"" + what + "\"" +
                   (version.empty() ? "" : ", version " + version),
               fix);
}

// Runs the steps from path to width to origin and stops at the first that leaves nothing further
// to look at. True means only that the file is there with the right width: what check_ours finds
// is reported but does not change the result.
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
    std::wstring folder = check_folder_of(path);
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

// One line of SHA256SUMS as sha256sum writes it: the digest, a blank, a
// blank or '*' (binary), the file's path in the zip.
struct listed_file {
    std::string digest;
    std::string name;
};

static bool parse_listed(std::string line, listed_file *file)
{
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    if (line.size() < 67 || line[64] != ' ' || (line[65] != ' ' && line[65] != '*'))
        return false;
    file->digest = line.substr(0, 64);
    file->name = line.substr(66);
    for (char &c : file->digest)
        c = (char)tolower((unsigned char)c);
    return true;
}

static bool read_listed(const std::wstring &path, std::vector<listed_file> *files)
{
    FILE *file = _wfopen(path.c_str(), L"rb");
    if (file == NULL)
        return false;
    char line[1024];
    listed_file listed;
    while (fgets(line, sizeof(line), file) != NULL) {
        if (parse_listed(line, &listed))
            files->push_back(listed);
    }
    fclose(file);
    return true;
}

// Only the programs: the text files of the zip (segatools.ini above all)
// are the player's to edit.
static bool is_program(const std::string &name)
{
    if (name.size() < 4)
        return false;
    std::string end = name.substr(name.size() - 4);
    for (char &c : end)
        c = (char)tolower((unsigned char)c);
    return end == ".dll" || end == ".exe";
}

static std::wstring wide(const std::string &text)
{
    return std::wstring(text.begin(), text.end());
}

// Where the listed file is: beside SHA256SUMS, or the card reader wherever
// [aimeio] path puts it. Empty when neither is there.
static std::wstring listed_path(check_setup *setup, const std::wstring &folder,
                                const std::string &name)
{
    std::wstring beside = folder + L"\\" + wide(name);
    for (wchar_t &c : beside)
        c = c == L'/' ? L'\\' : c;
    if (width_of(beside) != width_missing)
        return beside;
    std::wstring card_reader_path;
    if (name == card_reader.file && module_path(setup, card_reader, &card_reader_path) &&
        width_of(card_reader_path) != width_missing)
        return card_reader_path;
    return L"";
}

/*
 * The programs SHA256SUMS lists, beside the controller where the zip puts
 * it (no controller, nothing to compare), each that is there compared with
 * its digest: a copy that differs was
 * damaged on its way or is of another release. A listed file that is not
 * there is for the checks above to name.
 */
void check_module_checksums(check_setup *setup)
{
    std::wstring controller_path;
    if (!module_path(setup, controller, &controller_path) ||
        width_of(controller_path) == width_missing)
        return;
    std::wstring folder = check_folder_of(controller_path);
    std::vector<listed_file> listed;
    if (!read_listed(folder + L"\\SHA256SUMS", &listed)) {
        check_warn(setup,
                   "no SHA256SUMS in " + check_shown(folder) +
                       ": the DLLs could not be compared with the zip's checksums",
                   std::string("copy SHA256SUMS from strumlight's zip beside ") +
                       controller.file + " to have them compared");
        return;
    }
    std::string matching;
    bool compared = false;
    for (const listed_file &file : listed) {
        std::wstring path;
        if (!is_program(file.name) || (path = listed_path(setup, folder, file.name)).empty())
            continue;
        FILE *stream = _wfopen(path.c_str(), L"rb");
        std::string digest;
        bool read = stream != NULL && sha256_file_hex(stream, &digest);
        if (stream != NULL)
            fclose(stream);
        compared = true;
        if (read && digest == file.digest) {
            matching += (matching.empty() ? "" : ", ") + file.name;
            continue;
        }
        check_fail(setup,
                   check_shown(path) + (read ? " differs from" : " cannot be read to compare with") +
                       " its SHA-256 in SHA256SUMS: the file was damaged on its way, or is of "
                       "another release",
                   "copy " + file.name + " and SHA256SUMS again from one strumlight zip (download "
                   "it again if they still differ)");
    }
    if (!compared)
        check_warn(setup, "SHA256SUMS in " + check_shown(folder) + " lists none of the programs here",
                   "copy SHA256SUMS from the strumlight zip these DLLs came from");
    else if (!matching.empty())
        check_pass(setup, "these match their SHA-256 in SHA256SUMS: " + matching);
}
