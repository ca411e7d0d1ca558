/*
 * How GetPrivateProfileIntW reads segatools.ini values, as measured under
 * Wine: one table that the stand-in's tests check natively and the ini
 * probe checks under Wine, so the two readers cannot drift apart.
 */
#pragma once

struct ini_int_case {
    const char *name;
    const char *ini;
    int expected;
};

// Each file holds [sec] with the key k unless the case says otherwise.
static const int ini_int_default = 777;

static const ini_int_case ini_int_cases[] = {
    {"decimal", "[sec]\nk=42\n", 42},
    {"no clamp", "[sec]\nk=65537\n", 65537},
    {"lower-case hex", "[sec]\nk=0x0D\n", 13},
    {"upper-case X stops", "[sec]\nk=0X1F\n", 0},
    {"octal prefix", "[sec]\nk=0o17\n", 15},
    {"binary prefix", "[sec]\nk=0b101\n", 5},
    {"leading zero is decimal", "[sec]\nk=010\n", 10},
    {"negative", "[sec]\nk=-5\n", -5},
    {"negative hex", "[sec]\nk=-0x10\n", -16},
    {"plus sign", "[sec]\nk=+7\n", 7},
    {"sign then blank", "[sec]\nk=- 4\n", 0},
    {"wraps at 2^32", "[sec]\nk=4294967296\n", 0},
    {"all ones", "[sec]\nk=4294967295\n", -1},
    {"stops at a letter", "[sec]\nk=12abc\n", 12},
    {"stops at a dot", "[sec]\nk=3.9\n", 3},
    {"no digits", "[sec]\nk=abc\n", 0},
    {"empty value", "[sec]\nk=\n", 777},
    {"missing key", "[sec]\nother=1\n", 777},
    {"missing section", "[other]\nk=1\n", 777},
    {"white space trimmed", "[sec]\n  k \t=  42  \r\n", 42},
    {"double quotes", "[sec]\nk=\"33\"\n", 33},
    {"single quotes", "[sec]\nk='12'\n", 12},
    {"no inline comments", "[sec]\nk=5 ; comment\n", 5},
    {"comment line", "[sec]\n;k=6\n", 777},
    {"case-insensitive names", "[SeC]\nK=9\n", 9},
    {"blanks inside brackets", "[ sec ]\nk=8\n", 8},
    {"first key wins", "[sec]\nk=1\nk=2\n", 1},
    {"first section wins", "[sec]\nx=1\n[sec]\nk=2\n", 777},
    {"UTF-8 BOM", "\xEF\xBB\xBF[sec]\nk=4\n", 4},
    {"CRLF lines", "[sec]\r\nk=3\r\n", 3},
    {"other section after", "[sec]\nk=1\n[next]\nk=2\n", 1},
    // A byte that starts no UTF-8 sequence (an ANSI-encoded letter) must not
    // take the line end after it along.
    {"ANSI letter before a line end", "[sec]\nx=caf\xE9\nk=6\n", 6},
};
