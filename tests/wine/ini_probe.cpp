/*
 * strumlight-ini-probe: checks the shared table of segatools.ini values
 * (tests/support/ini_cases.h) against the system's own
 * GetPrivateProfileIntW, here Wine's. Writes each case's file in the current
 * folder and prints a line per case that reads otherwise; exits 1 if any
 * does.
 */
#include "tests/support/ini_cases.h"

#include <windows.h>

#include <cstdio>

static bool write_segatools_ini(const char *text)
{
    FILE *file = fopen("segatools.ini", "wb");
    if (file == nullptr)
        return false;
    bool written = fputs(text, file) >= 0;
    return fclose(file) == 0 && written;
}

int main(void)
{
    int faults = 0;
    for (const ini_int_case &c : ini_int_cases) {
        if (!write_segatools_ini(c.ini)) {
            printf("%s: cannot write segatools.ini\n", c.name);
            return 1;
        }
        int got = (int)GetPrivateProfileIntW(L"sec", L"k", ini_int_default,
                                             L".\\segatools.ini");
        if (got != c.expected) {
            printf("%s: read %d, expected %d\n", c.name, got, c.expected);
            faults++;
        }
    }
    printf("%d of %d cases read as expected\n",
           (int)(sizeof(ini_int_cases) / sizeof(ini_int_cases[0])) - faults,
           (int)(sizeof(ini_int_cases) / sizeof(ini_int_cases[0])));
    return faults == 0 ? 0 : 1;
}
