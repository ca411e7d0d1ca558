// The 32-bit controller under Wine with some of the iOS DLLs beside it, in
// a folder of its own: the one iOS line names what is missing there, or
// why the library is refused; the Android phone still plays. DLLs in the
// working folder and on the PATH are never loaded. With all five beside
// it, the other Wine tests load them.
#include "tests/wine/wine_fixture.h"

#include <cstdlib>

namespace {

const char *const all_five[] = {"libimobiledevice-1.0.dll", "libusbmuxd-2.0.dll",
                                "libplist-2.0.dll", "libssl-3.dll", "libcrypto-3.dll"};

struct library_case {
    const char *name;
    std::vector<std::string> beside;
    const char *under_the_library_name; // a DLL of the build copied as it; null: none
    bool planted;                       // all five in the working folder and on the PATH
    const char *missing;                // the DLLs named; null: `line` instead
    const char *line;
};

const library_case library_cases[] = {
    {"no_ios_dlls", {}, nullptr, false,
     "libimobiledevice-1.0.dll, libusbmuxd-2.0.dll, libplist-2.0.dll, libssl-3.dll, "
     "libcrypto-3.dll",
     nullptr},
    {"only_libplist_missing",
     {"libimobiledevice-1.0.dll", "libusbmuxd-2.0.dll", "libssl-3.dll", "libcrypto-3.dll"},
     nullptr, false, "libplist-2.0.dll", nullptr},
    {"only_libcrypto_missing",
     {"libimobiledevice-1.0.dll", "libusbmuxd-2.0.dll", "libplist-2.0.dll", "libssl-3.dll"},
     nullptr, false, "libcrypto-3.dll", nullptr},
    {"planted_in_the_working_folder_and_the_path", {}, nullptr, true,
     "libimobiledevice-1.0.dll, libusbmuxd-2.0.dll, libplist-2.0.dll, libssl-3.dll, "
     "libcrypto-3.dll",
     nullptr},
    {"another_dll", {}, "libplist-2.0.dll", false, nullptr,
     "[iOS:ERROR] libimobiledevice-1.0.dll has no idevice_event_subscribe: error 127, "
     "iOS devices are off"},
};

void PrintTo(const library_case &c, std::ostream *out)
{
    *out << c.name;
}

std::string built(const char *dll)
{
    return (std::filesystem::path(STRUMLIGHT_WIN32_CHUNIIO).parent_path() / dll).string();
}

class wine_ios_library : public wine_fixture,
                         public ::testing::WithParamInterface<library_case> {
protected:
    void lay_out(void) override
    {
        modules = dir + "/modules";
        programs = {STRUMLIGHT_WINE_PREFIX,
                    STRUMLIGHT_WIN32_HOST, modules + "/chuniio_strumlight.dll",
                    STRUMLIGHT_WIN64_HOST, STRUMLIGHT_WIN64_AIMEIO,
                    STRUMLIGHT_DEBUG_MONITOR,
                    "controller", "card_reader"};
        std::filesystem::create_directories(modules);
        std::filesystem::copy_file(STRUMLIGHT_WIN32_CHUNIIO, programs.chuniio);
        const library_case &c = GetParam();
        for (const std::string &dll : c.beside)
            std::filesystem::copy_file(built(dll.c_str()), modules + "/" + dll);
        if (c.under_the_library_name != nullptr)
            std::filesystem::copy_file(built(c.under_the_library_name),
                                       modules + "/libimobiledevice-1.0.dll");
        if (c.planted) {
            for (const std::string folder : {"controller", "on_the_path"}) {
                std::filesystem::create_directories(dir + "/" + folder);
                for (const char *dll : all_five)
                    std::filesystem::copy_file(built(dll), dir + "/" + folder + "/" + dll);
            }
            // Wine's PATH gets what WINEPATH holds; the child inherits it.
            setenv("WINEPATH", windows_path(dir + "/on_the_path").c_str(), 1);
        }
    }

    std::string modules;
};

TEST_P(wine_ios_library, the_line_names_what_is_missing_and_an_android_phone_plays)
{
    const library_case &c = GetParam();
    uint16_t port = free_loopback_port(SOCK_STREAM);
    ASSERT_NO_FATAL_FAILURE(start_listening_controller(true, port, "000000"));
    std::string line = c.line != nullptr
                           ? c.line
                           : "[iOS:ERROR] Cannot load libimobiledevice-1.0.dll: error 126, "
                             "iOS devices are off; not beside the controller in " +
                                 windows_path(modules) + "\\: " + c.missing;
    EXPECT_TRUE(logged(controller, line)) << line << "\n" << log_of(controller);
    EXPECT_FALSE(logged_before(controller, "Waiting for iDevices")) << log_of(controller);

    ASSERT_NO_FATAL_FAILURE(connect_phone(port, true));
    send(phone_inp(1, input_with(0x30)));
    EXPECT_TRUE(answer_comes(&controller, "slider_state", slider_text(input_with(0x30))))
        << log_of(controller);
}

INSTANTIATE_TEST_SUITE_P(wine, wine_ios_library, ::testing::ValuesIn(library_cases),
                         [](const ::testing::TestParamInfo<library_case> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
