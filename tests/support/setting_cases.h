/*
 * What each numeric setting reads as, and the warning a wrong one gives:
 * one table that the settings test runs natively and the ini probe runs
 * under Wine, where Windows' own ini reader gives the text and the number.
 */
#pragma once

#include "common/settings.h"

// One row is one reading of one setting. It carries its whole ini text, so rows depend neither on
// each other nor on their order.
struct setting_case {
    const char *name;
    // The complete file, section line included. A row for a missing key still has its section with
    // another key in it, which keeps "no such key" apart from "key with nothing after it"; both
    // give the default without a warning.
    const char *ini;
    // The setting decides the range and what replaces a wrong value. A port or key code out of
    // range goes back to its default, while max_phones goes to the nearer bound: 0 gives 1 and 100
    // gives 64. Text that is no number gives the default for max_phones too, here 8.
    setting_id id;
    // The number after any replacement, not the one Windows parsed. 0x1F90 is 4096 + 3840 + 144 =
    // 8080 and stands, but 0x141 must give the default 0x31 and not its low byte, 0x41.
    int expected;
    // It quotes the value as the file has it and ends with the number used, in hex for key codes
    // and in decimal for the others.
    const char *warning; // "" for none
};

// In two rows the number alone proves little, and the warning is what tells right from wrong.
// 4295019764 less 2^32 is 52468, the default port, and 269 is 0x10D, whose low byte is the default
// 0x0D. A reader that merely cut the value short would return the expected number in both.
static const setting_case setting_cases[] = {
    {"port as written", "[strumlight]\nport=52000\n", setting_port, 52000, ""},
    {"no port", "[strumlight]\ntcp=1\n", setting_port, 52468, ""},
    {"empty port", "[strumlight]\nport=\n", setting_port, 52468, ""},
    {"hex port", "[strumlight]\nport=0x1F90\n", setting_port, 8080, ""},
    {"quoted port", "[strumlight]\nport=\"8080\"\n", setting_port, 8080, ""},
    {"plus sign", "[strumlight]\nport=+8080\n", setting_port, 8080, ""},
    // Windows reads the digits and stops: a comment after a number is harmless.
    {"comment after the port", "[strumlight]\nport=52000 ; the port\n", setting_port, 52000, ""},
    {"comment without a blank", "[strumlight]\nport=52000;the port\n", setting_port, 52000, ""},
    {"letters", "[strumlight]\nport=abc\n", setting_port, 52468,
     "[strumlight] port=\"abc\" is not a number: using 52468"},
    {"letters after digits", "[strumlight]\nport=5246B\n", setting_port, 52468,
     "[strumlight] port=\"5246B\" is not a number: using 52468"},
    {"a fraction", "[strumlight]\nport=80.5\n", setting_port, 52468,
     "[strumlight] port=\"80.5\" is not a number: using 52468"},
    {"sign then blank", "[strumlight]\nport=- 4\n", setting_port, 52468,
     "[strumlight] port=\"- 4\" is not a number: using 52468"},
    {"above the ports", "[strumlight]\nport=99999\n", setting_port, 52468,
     "[strumlight] port=\"99999\" is outside 1 to 65535: using 52468"},
    {"port 0", "[strumlight]\nport=0\n", setting_port, 52468,
     "[strumlight] port=\"0\" is outside 1 to 65535: using 52468"},
    {"negative port", "[strumlight]\nport=-1\n", setting_port, 52468,
     "[strumlight] port=\"-1\" is outside 1 to 65535: using 52468"},
    // Windows wraps this to 52468; it is still not the port written.
    {"past 32 bits", "[strumlight]\nport=4295019764\n", setting_port, 52468,
     "[strumlight] port=\"4295019764\" is not a 32-bit number: using 52468"},
    {"max_phones in range", "[strumlight]\nmax_phones=3\n", setting_max_phones, 3, ""},
    {"max_phones 0 clamps", "[strumlight]\nmax_phones=0\n", setting_max_phones, 1,
     "[strumlight] max_phones=\"0\" is outside 1 to 64: using 1"},
    {"max_phones negative clamps", "[strumlight]\nmax_phones=-5\n", setting_max_phones, 1,
     "[strumlight] max_phones=\"-5\" is outside 1 to 64: using 1"},
    {"max_phones above clamps", "[strumlight]\nmax_phones=100\n", setting_max_phones, 64,
     "[strumlight] max_phones=\"100\" is outside 1 to 64: using 64"},
    {"max_phones past 32 bits clamps", "[strumlight]\nmax_phones=99999999999\n",
     setting_max_phones, 64,
     "[strumlight] max_phones=\"99999999999\" is not a 32-bit number: using 64"},
    {"max_phones unreadable is the default", "[strumlight]\nmax_phones=many\n",
     setting_max_phones, 8, "[strumlight] max_phones=\"many\" is not a number: using 8"},
    {"tcp 0", "[strumlight]\ntcp=0\n", setting_tcp, 0, ""},
    {"tcp takes any number", "[strumlight]\ntcp=2\n", setting_tcp, 2, ""},
    {"tcp as a word", "[strumlight]\ntcp=yes\n", setting_tcp, 1,
     "[strumlight] tcp=\"yes\" is not a number: using 1"},
    {"key code", "[io3]\ntest=0x41\n", setting_io3_test, 0x41, ""},
    {"key code above a byte", "[io3]\ntest=0x141\n", setting_io3_test, 0x31,
     "[io3] test=\"0x141\" is outside 0x01 to 0xFE: using 0x31"},
    {"key code 0", "[io3]\nservice=0\n", setting_io3_service, 0x32,
     "[io3] service=\"0\" is outside 0x01 to 0xFE: using 0x32"},
    // Windows takes only a lower-case x as the hex prefix.
    {"upper-case hex prefix", "[io3]\ncoin=0X2E\n", setting_io3_coin, 0x33,
     "[io3] coin=\"0X2E\" is not a number: using 0x33"},
    {"key code with a comment", "[io3]\nir=0x20 ; space\n", setting_io3_ir, 0x20, ""},
    {"scan above a byte", "[aime]\nscan=269\n", setting_scan, 0x0D,
     "[aime] scan=\"269\" is outside 0x01 to 0xFE: using 0x0D"},
    {"felicaGen any nonzero", "[aime]\nfelicaGen=5\n", setting_felica_gen, 5, ""},
    {"aimeGen as a word", "[aime]\naimeGen=on\n", setting_aime_gen, 1,
     "[aime] aimeGen=\"on\" is not a number: using 1"},
    {"names in any case", "[AIME]\nAIMEGEN=0\n", setting_aime_gen, 0, ""},
};
