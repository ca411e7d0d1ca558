// The key settings loader: section io3 of segatools.ini, defaults for what
// is missing or no key code (with a warning), and its argument checks.
#include "tests/support/test_support.h"

#include "chuniio/src/config.h"

namespace {

// Each table row or case writes an ini text, or leaves the file out, runs load_controller_settings
// on it and checks the resulting key fields or the debug text. The path given is relative, so the
// loader has to run in the directory that write_ini writes to.
class controller_config : public sandbox_test {};

struct config_case {
    const char *name;
    const char *ini; // nullptr: no file
    controller_settings expected;
};

TEST_F(controller_config, keys_come_from_io3_or_their_defaults)
{
    // Expected values stand in the order test, service, coin, ir. An out-of-range number is
    // replaced, not truncated: test=0x141 must give 0x31, where keeping its low byte would give
    // 0x41.
    static const config_case cases[] = {
        {"no file", nullptr, {0x31, 0x32, 0x33, 0x20}},
        {"no io3 section", "[aime]\nscan=13\n", {0x31, 0x32, 0x33, 0x20}},
        {"io3 without our keys", "[io3]\nother=5\n", {0x31, 0x32, 0x33, 0x20}},
        {"all four, decimal", "[io3]\ntest=65\nservice=66\ncoin=67\nir=68\n",
         {65, 66, 67, 68}},
        {"hex", "[io3]\ntest=0x70\nservice=0x71\ncoin=0x0D\nir=0x1B\n",
         {0x70, 0x71, 0x0D, 0x1B}},
        {"one key, the rest default", "[io3]\ncoin=0x2E\n", {0x31, 0x32, 0x2E, 0x20}},
        {"beyond a key code: the defaults",
         "[io3]\ntest=0x141\nservice=256\ncoin=-1\nir=0x12345678\n",
         {0x31, 0x32, 0x33, 0x20}},
        {"names in any case", "[IO3]\nTest=0x61\nSERVICE=0x62\n", {0x61, 0x62, 0x33, 0x20}},
        {"empty values give the default", "[io3]\ntest=\nir=\n", {0x31, 0x32, 0x33, 0x20}},
        {"another section's keys are not ours", "[io4]\ntest=0x41\n[io3]\n",
         {0x31, 0x32, 0x33, 0x20}},
    };
    for (const config_case &c : cases) {
        // Rows share one directory, so a row without a file would otherwise read the ini of the
        // row before.
        std::remove("segatools.ini");
        if (c.ini != nullptr)
            write_ini(c.ini);
        controller_settings cfg;
        // No row expects 0xEE, so a field the loader leaves unwritten fails instead of matching by
        // luck.
        memset(&cfg, 0xEE, sizeof(cfg));
        load_controller_settings(&cfg, L".\\segatools.ini");
        EXPECT_EQ(cfg.test_key, c.expected.test_key) << c.name;
        EXPECT_EQ(cfg.service_key, c.expected.service_key) << c.name;
        EXPECT_EQ(cfg.coin_key, c.expected.coin_key) << c.name;
        EXPECT_EQ(cfg.ir_key, c.expected.ir_key) << c.name;
    }
}

TEST_F(controller_config, a_wrong_key_is_named_in_one_warning)
{
    write_ini("[io3]\ntest=0x41\ncoin=coin\n");
    controller_settings cfg;
    load_controller_settings(&cfg, L".\\segatools.ini");
    EXPECT_EQ(cfg.coin_key, 0x33);
    EXPECT_EQ(count_debug_text("[WARN] [io3] coin=\"coin\" is not a number: using 0x33\n"), 1)
        << debug_text();
    // Counting all warnings shows that the valid test key and the missing service and ir keys add
    // none.
    EXPECT_EQ(count_debug_text("[WARN]"), 1) << debug_text();
}

TEST_F(controller_config, null_arguments_stop_the_process_naming_the_loader)
{
    controller_settings cfg;
    // The pattern asks for the failed condition and the loader's source path, so a crash without
    // that message does not pass.
    EXPECT_DEATH(load_controller_settings(nullptr, L".\\segatools.ini"),
                 "cfg != NULL.*chuniio/src/config");
    EXPECT_DEATH(load_controller_settings(&cfg, nullptr),
                 "filename != NULL.*chuniio/src/config");
}

} // namespace
