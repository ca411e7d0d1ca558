/*
 * The table of checks and the one reading of segatools.ini that they share.
 * The file is read here as text, line by line, as Windows reads it, because
 * what Windows' own calls cannot say (a section written twice, the encoding)
 * is what the checks look for; the values themselves are read through the
 * settings table, with Windows' calls.
 */
#include "tools/monitor/monitor_check.h"

#include "aimeio/src/card_text.h"

#include "common/debug.h"

#include <cwctype>

static const wchar_t ini_name[] = L"segatools.ini";

typedef void (*check_function)(check_setup *setup);

static const check_function checks[] = {
    check_ini_found,
    check_ini_encoding,
    check_ini_module_paths,
    check_ini_written_twice,
    check_ini_comments_in_values,
    check_ini_unknown_keys,
    check_ini_ranges,
    check_module_controller,
    check_module_card_reader,
    check_module_checksums,
    check_cards,
    check_network,
    check_ios_service,
    check_live_self_test,
};

std::wstring check_lower(std::wstring text)
{
    for (wchar_t &c : text)
        c = (wchar_t)towlower(c);
    return text;
}

bool check_same_name(const std::wstring &a, const std::wstring &b)
{
    return check_lower(a) == check_lower(b);
}

std::string check_shown(const std::wstring &text)
{
    char shown[log_text_size];
    return wide_text_for_log(text.c_str(), shown, sizeof(shown));
}

static bool is_absolute(const std::wstring &path)
{
    return (path.size() >= 2 && path[1] == L':') ||
           (!path.empty() && (path[0] == L'\\' || path[0] == L'/'));
}

std::wstring check_path_in_folder(const check_setup *setup, const std::wstring &path)
{
    return is_absolute(path) ? path : setup->folder + L"\\" + path;
}

std::wstring check_folder_of(const std::wstring &path)
{
    size_t end = path.find_last_of(L"\\/");
    return end == std::wstring::npos ? L"." : path.substr(0, end);
}

static void add_line(check_setup *setup, check_mark mark, const std::string &text,
                     const std::string &fix)
{
    setup->lines.push_back({mark, text, fix});
}

void check_pass(check_setup *setup, const std::string &text)
{
    add_line(setup, check_passed, text, "");
}

void check_warn(check_setup *setup, const std::string &text, const std::string &fix)
{
    add_line(setup, check_warning, text, fix);
}

void check_fail(check_setup *setup, const std::string &text, const std::string &fix)
{
    add_line(setup, check_failed, text, fix);
}

std::wstring check_trimmed(const std::wstring &text)
{
    size_t first = text.find_first_not_of(L" \t\r");
    if (first == std::wstring::npos)
        return L"";
    size_t last = text.find_last_not_of(L" \t\r");
    return text.substr(first, last - first + 1);
}

// Tells the encoding by the byte order mark alone, so a file without one counts as ANSI whatever
// it holds. The byte count is tested first because a file may be shorter than a mark, and the
// rewind lets text_lines read from the start again.
static check_ini_text encoding_of(FILE *file)
{
    unsigned char mark[3] = {0, 0, 0};
    size_t got = fread(mark, 1, sizeof(mark), file);
    rewind(file);
    if (got >= 3 && mark[0] == 0xEF && mark[1] == 0xBB && mark[2] == 0xBF)
        return check_ini_utf8_mark;
    if (got >= 2 && mark[0] == 0xFF && mark[1] == 0xFE)
        return check_ini_utf16_le;
    if (got >= 2 && mark[0] == 0xFE && mark[1] == 0xFF)
        return check_ini_utf16_be;
    return check_ini_ansi;
}

// The file's lines as characters, past any byte order mark.
static std::vector<std::wstring> text_lines(FILE *file)
{
    // Starts with one empty line, so even an empty file yields a line and read_ini can use
    // lines[0].
    std::vector<std::wstring> lines(1);
    card_text text;
    card_text_start(&text, file);
    for (long c; (c = card_text_peek(&text)) >= 0; card_text_take(&text)) {
        if (c == '\n')
            lines.emplace_back();
        else
            lines.back() += (wchar_t)c;
    }
    return lines;
}

static void read_entries(check_setup *setup, const std::vector<std::wstring> &lines)
{
    std::wstring section;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::wstring line = check_trimmed(lines[i]);
        unsigned number = (unsigned)i + 1;
        if (line.empty() || line[0] == L';')
            continue;
        if (line[0] == L'[') {
            size_t close = line.find(L']');
            size_t length = close == std::wstring::npos ? std::wstring::npos : close - 1;
            section = check_trimmed(line.substr(1, length));
            setup->ini.push_back({section, L"", L"", false, number});
            continue;
        }
        size_t equals = line.find(L'=');
        std::wstring key = check_trimmed(line.substr(0, equals));
        std::wstring value =
            equals == std::wstring::npos ? L"" : check_trimmed(line.substr(equals + 1));
        setup->ini.push_back({section, key, value, equals != std::wstring::npos, number});
    }
}

static void read_ini(check_setup *setup)
{
    setup->ini_path = setup->folder + L"\\" + ini_name;
    FILE *file = _wfopen(setup->ini_path.c_str(), L"rb");
    setup->ini_found = file != NULL;
    // Set before the early return, so the checks also have defined fields to read when there is no
    // file.
    setup->encoding = check_ini_ansi;
    if (file == NULL)
        return;
    setup->encoding = encoding_of(file);
    std::vector<std::wstring> lines = text_lines(file);
    fclose(file);
    // Windows takes the mark for characters of the first line.
    if (setup->encoding == check_ini_utf8_mark)
        lines[0] = L"\xFEFF" + lines[0];
    // With the mark in front, a header on the first line no longer begins with "[", so it is
    // entered as a key without "=" and the keys below it get an empty section.
    read_entries(setup, lines);
}

bool check_ini_value(const check_setup *setup, const wchar_t *section, const wchar_t *key,
                     std::wstring *value)
{
    bool in_first = false, seen = false;
    for (const check_ini_entry &entry : setup->ini) {
        if (entry.key.empty()) {
            if (seen)
                in_first = false;
            else if (check_same_name(entry.section, section))
                in_first = seen = true;
            continue;
        }
        if (!in_first || !check_same_name(entry.key, key) || !entry.has_equals)
            continue;
        const std::wstring &v = entry.value;
        bool quoted = v.size() >= 2 && (v[0] == L'"' || v[0] == L'\'') && v.back() == v[0];
        *value = quoted ? v.substr(1, v.size() - 2) : v;
        return true;
    }
    return false;
}

std::vector<check_line> monitor_check_folder(const std::wstring &folder)
{
    check_setup setup;
    setup.folder = folder;
    // Trailing separators go because read_ini adds its own, but a path of a single character is
    // kept.
    while (setup.folder.size() > 1 &&
           (setup.folder.back() == L'\\' || setup.folder.back() == L'/'))
        setup.folder.pop_back();
    read_ini(&setup);
    for (check_function check : checks)
        check(&setup);
    return setup.lines;
}

std::string monitor_check_line_text(const check_line &line)
{
    // Indexed by the line's mark, so the order must follow the values of check_mark. Each text is
    // seven characters wide, which with two spaces lines up the nine-space indent of the fix.
    static const char *const marks[] = {"passed ", "warning", "FAILED "};
    std::string text = std::string(marks[line.mark]) + "  " + line.text;
    if (!line.fix.empty())
        text += "\n         fix: " + line.fix;
    return text;
}

// Only a failed check gives 1; warnings alone, or no lines, give 0.
int monitor_check_status(const std::vector<check_line> &lines)
{
    for (const check_line &line : lines) {
        if (line.mark == check_failed)
            return 1;
    }
    return 0;
}
