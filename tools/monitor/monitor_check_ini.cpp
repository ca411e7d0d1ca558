/*
 * The checks of segatools.ini itself. Ranges and the comment rule are the
 * settings table's (common/settings.h), which the modules read with: a
 * value named here is named the same way in the modules' log.
 */
#include "tools/monitor/monitor_check.h"

#include "common/settings.h"

#include <algorithm>
#include <climits>
#include <cwctype>
#include <map>

// The one check here that speaks when the file is missing. The others return early or hold back
// their pass, so a wrong folder gives one failure instead of a row of them.
void check_ini_found(check_setup *setup)
{
    if (setup->ini_found) {
        check_pass(setup, "segatools.ini found: " + check_shown(setup->ini_path));
        return;
    }
    check_fail(setup, "no segatools.ini in " + check_shown(setup->folder),
               "run the check in the game's folder (where the game reads segatools.ini), "
               "or name that folder: strumlight-monitor --check GAME_FOLDER");
}

// The first section line, if the file starts with one.
static const check_ini_entry *first_section(const check_setup *setup)
{
    // With no entries there is no line that the mark could spoil, and check_ini_encoding takes
    // NULL that way. Otherwise the first entry is returned whatever its kind, and the caller must
    // look at its text.
    if (setup->ini.empty())
        return NULL;
    return &setup->ini[0];
}

void check_ini_encoding(check_setup *setup)
{
    if (!setup->ini_found)
        return;
    // Three encodings are settled by their case alone. UTF-8 with a mark leaves the switch,
    // because its outcome depends on what the first line holds.
    switch (setup->encoding) {
    case check_ini_ansi:
        check_pass(setup, "segatools.ini is saved as ANSI (no byte order mark)");
        return;
    case check_ini_utf16_le:
        check_pass(setup, "segatools.ini is saved as UTF-16 with its byte order mark");
        return;
    case check_ini_utf16_be:
        check_fail(setup, "segatools.ini is saved as UTF-16 big endian, which Windows does not read",
                   "save it again as ANSI (Notepad: File, Save as, Encoding: ANSI)");
        return;
    case check_ini_utf8_mark:
        break;
    }
    const check_ini_entry *first = first_section(setup);
    std::string fix = "save it again as ANSI (Notepad: File, Save as, Encoding: ANSI)";
    // Behind the mark a section line no longer begins with '[', so it is expected here as a key:
    // the mark as key[0], then the line. A first line [aimeio] has '[' at key[1] and fails below;
    // a first line a=1 has 'a' there and only earns the warning. The size test keeps key[1] inside
    // the name.
    if (first == NULL || first->key.size() < 2 || first->key[1] != L'[') {
        check_warn(setup,
                   "segatools.ini is saved as UTF-8 with a byte order mark: Windows reads the "
                   "mark as part of the first line, harmless only while that line is no section",
                   fix);
        return;
    }
    // This is a failure because the keys under that line lose their section with it. substr(1)
    // leaves the mark out of the message; the key has at least two characters by now.
    check_fail(setup,
               "segatools.ini is saved as UTF-8 with a byte order mark: Windows reads the mark "
               "as part of the first line, so its first line, " +
                   check_shown(first->key.substr(1)) + ", is not read as a section",
               fix);
}

void check_ini_module_paths(check_setup *setup)
{
    if (!setup->ini_found)
        return;
    static const struct {
        const wchar_t *section;
        const char *file;
    } modules[] = {{L"chuniio", "chuniio_strumlight.dll"}, {L"aimeio", "aimeio_strumlight.dll"}};
    for (const auto &module : modules) {
        std::wstring value;
        std::string name = "[" + check_shown(module.section) + "] path";
        // A path line with nothing after its equals sign is treated like no line at all, since
        // neither names a file to load.
        if (check_ini_value(setup, module.section, L"path", &value) && !value.empty())
            check_pass(setup, name + " is set: " + check_shown(value));
        else
            check_fail(setup, name + " is missing, so the game does not load strumlight's module",
                       "add the line path=" + std::string(module.file) + " under [" +
                           check_shown(module.section) + "] (see strumlight's segatools.ini)");
    }
}

void check_ini_written_twice(check_setup *setup)
{
    std::map<std::wstring, unsigned> sections;           // name: first line
    std::map<std::wstring, unsigned> keys;               // section\nkey: first line
    std::map<std::wstring, unsigned> section_occurrence; // name: times seen
    bool found = false;
    std::wstring current;
    for (const check_ini_entry &entry : setup->ini) {
        if (entry.key.empty()) {
            current = check_lower(entry.section);
            if (++section_occurrence[current] == 2) {
                found = true;
                check_fail(setup,
                           "[" + check_shown(entry.section) + "] is written twice (lines " +
                               std::to_string(sections[current]) + " and " +
                               std::to_string(entry.line) +
                               "): Windows reads only the first, and every key of the second "
                               "is ignored",
                           "merge the keys of the second [" + check_shown(entry.section) +
                               "] into the first and delete the second");
            }
            sections.emplace(current, entry.line);
            continue;
        }
        if (section_occurrence[current] != 1)
            continue; // a later section of the name is reported above
        std::wstring id = current + L"\n" + check_lower(entry.key);
        auto [first, fresh] = keys.emplace(id, entry.line);
        if (!fresh) {
            found = true;
            check_fail(setup,
                       "[" + check_shown(entry.section) + "] " + check_shown(entry.key) +
                           " is written twice (lines " + std::to_string(first->second) +
                           " and " + std::to_string(entry.line) +
                           "): Windows reads only the first",
                       "keep one " + check_shown(entry.key) + " line with the value you want");
        }
    }
    if (setup->ini_found && !found)
        check_pass(setup, "no section or key is written twice");
}

// The settings whose values are paths: Windows keeps a comment after them.
static const struct {
    const wchar_t *section;
    const wchar_t *key;
} path_settings[] = {
    {L"chuniio", L"path"},
    {L"aimeio", L"path"},
    {L"aime", L"aimePath"},
    {L"aime", L"felicaPath"},
};

void check_ini_comments_in_values(check_setup *setup)
{
    bool found = false;
    for (const auto &setting : path_settings) {
        std::wstring value;
        char warning[setting_warning_size];
        // The path is examined only when there is a value. True from setting_check_path means that
        // it found something to report and wrote it to warning, which becomes the failure's text
        // unchanged.
        if (check_ini_value(setup, setting.section, setting.key, &value) &&
            setting_check_path(setting.section, setting.key, value.c_str(), warning,
                               sizeof(warning))) {
            found = true;
            check_fail(setup, warning,
                       "move the comment (from \" ;\" on) to a line of its own");
        }
    }
    if (setup->ini_found && !found)
        check_pass(setup, "no path holds a comment");
}

// The keys a section of ours may hold: the table's and the paths.
static std::vector<std::wstring> known_keys(const std::wstring &section)
{
    std::vector<std::wstring> keys;
    for (const setting_row &row : setting_rows) {
        if (check_same_name(section, row.section))
            keys.push_back(row.key);
    }
    for (const auto &setting : path_settings) {
        if (check_same_name(section, setting.section))
            keys.push_back(setting.key);
    }
    return keys;
}

// Letters to change, add or drop to make one name the other.
static size_t edit_distance(const std::wstring &a, const std::wstring &b)
{
    // A single row of the distance table is enough: row[j] is the cost of turning the letters of a
    // read so far into the first j letters of b. Before any letter of a is read, that is j
    // additions.
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            // The old row[j] is overwritten next but is still needed as the diagonal of the
            // following column, so it is kept aside first.
            size_t above = row[j];
            bool same = towlower(a[i - 1]) == towlower(b[j - 1]);
            // From above a letter is dropped, from the left one is added, and along the diagonal
            // one is changed, free of charge if the two are alike. "paht" against "path" comes to
            // 2: two letters changed.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// A section named nearly [strumlight] is a typo of it: Windows finds no
// [strumlight], and its keys give their defaults. No section of the
// framework's is named so near it.
static bool misspelt_own_section(check_setup *setup, const check_ini_entry &entry)
{
    if (!entry.key.empty() || check_same_name(entry.section, L"strumlight") ||
        edit_distance(entry.section, L"strumlight") > 2)
        return false;
    check_warn(setup,
               "[" + check_shown(entry.section) + "] (line " + std::to_string(entry.line) +
                   ") is no section of strumlight's, and its keys are ignored",
               "did you mean [strumlight]? Correct the section's name");
    return true;
}

/*
 * Only the sections that strumlight alone reads: [io3] and [aime] hold
 * keys of the framework's other modules too.
 */
void check_ini_unknown_keys(check_setup *setup)
{
    static const wchar_t *const own_sections[] = {L"strumlight", L"chuniio", L"aimeio"};
    bool found = false;
    for (const check_ini_entry &entry : setup->ini) {
        found = misspelt_own_section(setup, entry) || found;
        bool own = false;
        for (const wchar_t *section : own_sections)
            own = own || check_same_name(entry.section, section);
        if (!own || entry.key.empty())
            continue;
        std::vector<std::wstring> keys = known_keys(entry.section);
        std::wstring nearest;
        size_t distance = SIZE_MAX;
        for (const std::wstring &key : keys) {
            size_t d = edit_distance(entry.key, key);
            if (d < distance) {
                distance = d;
                nearest = key;
            }
        }
        if (distance == 0)
            continue;
        found = true;
        std::string names;
        for (const std::wstring &key : keys)
            names += (names.empty() ? "" : ", ") + check_shown(key);
        std::string fix = distance <= 2 ? "did you mean " + check_shown(nearest) +
                                              "? Correct the key's name"
                                        : "the keys of [" + check_shown(entry.section) +
                                              "] are " + names + ": correct or delete it";
        check_warn(setup,
                   "[" + check_shown(entry.section) + "] " + check_shown(entry.key) +
                       " (line " + std::to_string(entry.line) +
                       ") is no setting of strumlight's and is ignored",
                   fix);
    }
    if (setup->ini_found && !found)
        check_pass(setup, "every key of [strumlight], [chuniio] and [aimeio] is known");
}

void check_ini_ranges(check_setup *setup)
{
    if (!setup->ini_found)
        return;
    bool found = false;
    // id serves both as setting_id and as index into setting_rows, so the rows must stand in the
    // order of the enum.
    for (int id = 0; id < setting_count; ++id) {
        int value;
        char warning[setting_warning_size];
        // True means that there is a warning to pass on, not that the read went well. The value
        // itself is not used here.
        if (!setting_read((setting_id)id, setup->ini_path.c_str(), &value, warning,
                          sizeof(warning)))
            continue;
        found = true;
        const setting_row &row = setting_rows[id];
        // Two ints of 11 characters each and the words around them take at most 40 characters, so
        // the text is not cut.
        char range[64];
        snprintf(range, sizeof(range), row.hex ? "a number from 0x%02X to 0x%02X" : "a number from %d to %d", row.min,
                 row.max);
        // The flags take any number.
        std::string wanted = row.min == INT_MIN ? "a number (1 or 0)" : range;
        check_fail(setup, warning,
                   "write " + wanted + " for [" + check_shown(row.section) + "] " +
                       check_shown(row.key));
    }
    if (!found)
        check_pass(setup, "every number setting is readable and within its range");
}
