/*
 * strumlight-monitor --check: the setup of a game folder checked the way the
 * game and the modules will meet it, one line per finding, each failure and
 * warning with the fix in a sentence. A failure stops the game or every
 * phone; a warning concerns only some players, or is a question that could
 * not be answered. The checks are a table of small functions run in order
 * over one shared view of the folder, so that a later check (the modules)
 * uses what an earlier one read (segatools.ini).
 */
#pragma once

// First: natively it must be the first to include <stdio.h> (common/debug.h).
#include "compat/win32.h"

#include <string>
#include <vector>

enum check_mark { check_passed, check_warning, check_failed };

struct check_line {
    check_mark mark;
    std::string text;
    std::string fix; // empty for a pass
};

// One "key=value" line of segatools.ini, or a "[section]" line (key empty).
struct check_ini_entry {
    std::wstring section; // as written, of the section the line stands in
    std::wstring key;
    std::wstring value;   // trimmed, quotes kept
    bool has_equals;
    unsigned line;
};

enum check_ini_text {
    check_ini_ansi,       // no byte order mark: the PC's code page
    check_ini_utf8_mark,  // Windows reads the mark as part of the first line
    check_ini_utf16_le,   // Notepad's "Unicode", which Windows reads
    check_ini_utf16_be,   // which Windows does not read
};

struct check_setup {
    std::wstring folder;   // the game's folder, no separator at its end
    std::wstring ini_path; // folder\segatools.ini
    bool ini_found;
    check_ini_text encoding;
    std::vector<check_ini_entry> ini;
    std::vector<check_line> lines;
};

// Every check of `folder`, in the table's order.
std::vector<check_line> monitor_check_folder(const std::wstring &folder);

// "passed  text", "warning text\n        fix: ...", "FAILED  text\n ..."
std::string monitor_check_line_text(const check_line &line);

// 0 when no line failed, else 1: the command's exit status.
int monitor_check_status(const std::vector<check_line> &lines);

// The value Windows reads for [section] key: the first such key of the
// first such section, unquoted; false when there is none.
bool check_ini_value(const check_setup *setup, const wchar_t *section, const wchar_t *key,
                     std::wstring *value);

// Text for a message.
std::string check_shown(const std::wstring &text);

// `path` from segatools.ini as the game, run in the folder, opens it: a
// relative one from the game's folder.
std::wstring check_path_in_folder(const check_setup *setup, const std::wstring &path);
// The folder a path names its file in.
std::wstring check_folder_of(const std::wstring &path);
// Names as Windows compares them: in lower case; without blanks around.
std::wstring check_lower(std::wstring text);
// Section and key names, compared as Windows compares them: without case.
bool check_same_name(const std::wstring &a, const std::wstring &b);
std::wstring check_trimmed(const std::wstring &text);

void check_pass(check_setup *setup, const std::string &text);
void check_warn(check_setup *setup, const std::string &text, const std::string &fix);
void check_fail(check_setup *setup, const std::string &text, const std::string &fix);

// The checks, each in the file of its group.
void check_ini_found(check_setup *setup);
void check_ini_encoding(check_setup *setup);
void check_ini_module_paths(check_setup *setup);
void check_ini_written_twice(check_setup *setup);
void check_ini_comments_in_values(check_setup *setup);
void check_ini_unknown_keys(check_setup *setup);
void check_ini_ranges(check_setup *setup);
void check_module_controller(check_setup *setup);
void check_module_card_reader(check_setup *setup);
void check_module_checksums(check_setup *setup);
void check_cards(check_setup *setup);
void check_ios_service(check_setup *setup);
void check_live_self_test(check_setup *setup);
void check_network(check_setup *setup);
