/*
 * strumlight-phone plays a phone app against the PC side: the tests,
 * benchmarks and users drive it to check an installation without a phone.
 * The modes are in files of their own (phone_modes.h).
 */
#include "tools/phone/phone_modes.h"

#include "strumlight_version.h"

int main(int argc, char **argv)
{
    CLI::App app{"strumlight-phone: plays a phone app against the PC side."};
    app.option_defaults()->always_capture_default();
    app.set_version_flag("--version", "strumlight-phone " STRUMLIGHT_VERSION_TEXT);
    app.require_subcommand(1);
    int result = 0;
    phone_add_android_mode(&app, &result);
    phone_add_ios_mode(&app, &result);
    CLI11_PARSE(app, argc, argv);
    return result;
}
