// The 32-bit controller under Wine with some of the iOS DLLs beside it, in
// a folder of its own: the one iOS line names what is missing there, or
// why the library is refused; the Android phone still plays. DLLs in the
// working folder and on the PATH are never loaded. With all five beside
// it, the other Wine tests load them.
#include "tests/support/ios_dll_cases.h"
#include "tests/wine/wine_fixture.h"

#include <cstdlib>

namespace {

struct library_case {
    const char *name;
    std::vector<ios_dll> missing;    // not beside the controller; the others are
    bool another_dll_as_the_library; // libplist copied as libimobiledevice too
    bool planted;                    // all five in the working folder and on the PATH
    std::string line;                // empty: the line naming `missing`; FOLDER: the controller's
    size_t folder_length = 0;        // of the controller's folder with its last '\\'; 0: modules
};

const library_case library_cases[] = {
    {"no_ios_dlls", every_ios_dll(), false, false, ""},
    {"only_libplist_missing", {ios_libplist}, false, false, ""},
    {"only_libcrypto_missing", {ios_libcrypto}, false, false, ""},
    {"planted_in_the_working_folder_and_the_path", every_ios_dll(), false, true, ""},
    {"another_dll", every_ios_dll(), true, false,
     std::string("[iOS:ERROR] ") + ios_dll_names[ios_libimobiledevice] +
         " has no idevice_event_subscribe: error 127, iOS devices are off"},
    // The controller's own path fits in MAX_PATH, the library's beside it does not.
    {"a_folder_too_long_for_the_library", {}, false, false,
     std::string("[iOS:ERROR] Cannot load ") + ios_dll_names[ios_libimobiledevice] +
         ": the path of the controller's folder is too long for Windows, iOS devices are off; "
         "move the game to a folder with a shorter path than FOLDER",
     MAX_PATH - sizeof("libimobiledevice-1.0.dll") + 1},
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
        const library_case &c = GetParam();
        modules = dir + "/modules";
        size_t windows_length = windows_path(modules).size() + 1;
        if (c.folder_length > windows_length)
            modules += "/" + std::string(c.folder_length - windows_length - 1, 'd');
        programs = {STRUMLIGHT_WINE_PREFIX,
                    STRUMLIGHT_WIN32_HOST, modules + "/chuniio_strumlight.dll",
                    STRUMLIGHT_WIN64_HOST, STRUMLIGHT_WIN64_AIMEIO,
                    STRUMLIGHT_DEBUG_MONITOR,
                    "controller", "card_reader"};
        std::filesystem::create_directories(modules);
        std::filesystem::copy_file(STRUMLIGHT_WIN32_CHUNIIO, programs.chuniio);
        for (const std::string &dll : ios_dlls_but(c.missing))
            std::filesystem::copy_file(built(dll.c_str()), modules + "/" + dll);
        if (c.another_dll_as_the_library)
            std::filesystem::copy_file(built(ios_dll_names[ios_libplist]),
                                       modules + "/" + ios_dll_names[ios_libimobiledevice]);
        if (c.planted) {
            for (const std::string folder : {"controller", "on_the_path"}) {
                std::filesystem::create_directories(dir + "/" + folder);
                for (const char *dll : ios_dll_names)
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
    std::string line = !c.line.empty()
                           ? c.line
                           : std::string("[iOS:ERROR] Cannot load ") +
                                 ios_dll_names[ios_libimobiledevice] +
                                 ": error 126, iOS devices are off; not beside the controller in " +
                                 "FOLDER: " + ios_dll_list_text(c.missing);
    size_t at = line.find("FOLDER");
    if (at != std::string::npos)
        line.replace(at, 6, windows_path(modules) + "\\");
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
