/*
 * strumlight-ini-probe: checks the shared tables of segatools.ini values
 * against the system's own ini reader, here Wine's: how
 * GetPrivateProfileIntW reads each number (tests/support/ini_cases.h), that
 * the settings reader finds where Windows' number ends, and what each
 * setting reads as with its warning (tests/support/setting_cases.h).
 * Writes each case's file in the current folder and prints a line per case
 * that reads otherwise; exits 1 if any does.
 */
#include "tests/support/ini_cases.h"
#include "tests/support/setting_cases.h"

#include "common/profile_number.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

static bool write_segatools_ini(const char *text)
{
    FILE *file = fopen("segatools.ini", "wb");
    if (file == nullptr)
        return false;
    bool written = fputs(text, file) >= 0;
    return fclose(file) == 0 && written;
}

static const wchar_t ini_path[] = L".\\segatools.ini";

// Windows' number, and the settings' own reading of the text Windows gives.
static int check_int_case(const ini_int_case &c)
{
    int faults = 0;
    int got = (int)GetPrivateProfileIntW(L"sec", L"k", ini_int_default, ini_path);
    if (got != c.expected) {
        printf("%s: read %d, expected %d\n", c.name, got, c.expected);
        faults++;
    }
    wchar_t text[128];
    DWORD length = GetPrivateProfileStringW(L"sec", L"k", L"", text, 128, ini_path);
    profile_number parsed = profile_number_parse(text, length);
    if (length > 0 && (int)parsed.value != got) {
        printf("%s: the settings read %d, Windows %d\n", c.name, (int)parsed.value, got);
        faults++;
    }
    return faults;
}

static int check_setting_case(const setting_case &c)
{
    int value = 0;
    char warning[setting_warning_size];
    setting_read(c.id, ini_path, &value, warning, sizeof(warning));
    if (value == c.expected && strcmp(warning, c.warning) == 0)
        return 0;
    printf("%s: %d \"%s\", expected %d \"%s\"\n", c.name, value, warning, c.expected,
           c.warning);
    return 1;
}

template <typename Case, size_t count>
static int run(const Case (&cases)[count], int (*check)(const Case &), int *total)
{
    int faults = 0;
    for (const Case &c : cases) {
        if (!write_segatools_ini(c.ini)) {
            printf("%s: cannot write segatools.ini\n", c.name);
            return faults + 1;
        }
        faults += check(c);
    }
    *total += (int)count;
    return faults;
}

int main(void)
{
    int total = 0;
    int faults = run(ini_int_cases, check_int_case, &total) +
                 run(setting_cases, check_setting_case, &total);
    printf("%d cases, %d read otherwise\n", total, faults);
    return faults == 0 ? 0 : 1;
}
