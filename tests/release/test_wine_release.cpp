// The release's zip as a player installs it, under Wine, in a prefix of its
// own: each test unzips it afresh into a folder laid out like a game's and
// runs only what the zip holds.
//
//   game/bin/          the game's folder: its executables (played by the
//                      zip's two hosts, copied here), its segatools.ini
//                      (the zip's sample, the port changed), DEVICE/
//   game/strumlight/   the unzipped folder: modules, iOS libraries, tools
//
// The modules are loaded from game/strumlight, a folder that is neither the
// executables' nor the working one, so a library found only beside the
// game's executable would show.
#include "tests/wine/wine_fixture.h"

#include "strumlight_version.h"

#include <cstdlib>

namespace {

class wine_release : public wine_fixture {
protected:
    void lay_out(void) override
    {
        ASSERT_TRUE(std::filesystem::exists(STRUMLIGHT_RELEASE_ZIP))
            << STRUMLIGHT_RELEASE_ZIP << " is missing: run scripts/release.sh first";
        std::string unzip = "python3 -m zipfile -e '" STRUMLIGHT_RELEASE_ZIP "' '" + dir + "/download'";
        ASSERT_EQ(std::system(unzip.c_str()), 0) << unzip;
        std::filesystem::create_directories(dir + "/game/bin/DEVICE");
        std::filesystem::rename(dir + "/download/" STRUMLIGHT_RELEASE_NAME, strumlight());
        for (const char *host : {"strumlight-host-chuniio.exe", "strumlight-host-aimeio.exe"})
            std::filesystem::copy_file(strumlight() + "/" + host, dir + "/game/bin/" + host);
        programs = {STRUMLIGHT_RELEASE_PREFIX,
                    dir + "/game/bin/strumlight-host-chuniio.exe",
                    strumlight() + "/chuniio_strumlight.dll",
                    dir + "/game/bin/strumlight-host-aimeio.exe",
                    strumlight() + "/aimeio_strumlight.dll",
                    strumlight() + "/strumlight-debug-monitor.exe",
                    "game/bin", "game/bin"};
        write_controller_ini(true, 52468);
    }

    std::string strumlight(void) const { return dir + "/game/strumlight"; }

    // The zip's sample segatools.ini, with the mode and the port set.
    void write_controller_ini(bool tcp, uint16_t port) override
    {
        std::string ini = read_file("game/strumlight/segatools.ini");
        for (auto [from, to] : {std::pair<std::string, std::string>{"\ntcp=1\r", "\ntcp=" + std::to_string(tcp) + "\r"},
                                {"\nport=52468\r", "\nport=" + std::to_string(port) + "\r"}}) {
            size_t at = ini.find(from);
            ASSERT_NE(at, std::string::npos) << from << " is not in the sample:\n" << ini;
            ini.replace(at, from.size(), to);
        }
        write_file("game/bin/segatools.ini", ini);
    }
};

// Every program of the zip says its version; both hosts as strumlight-host.
TEST_F(wine_release, every_tool_prints_its_version)
{
    const struct {
        const char *program;
        const char *name;
    } tools[] = {
        {"strumlight-host-chuniio.exe", "strumlight-host"},
        {"strumlight-host-aimeio.exe", "strumlight-host"},
        {"strumlight-debug-monitor.exe", "strumlight-debug-monitor"},
        {"strumlight-monitor.exe", "strumlight-monitor"},
    };
    for (const auto &tool : tools) {
        child_program program;
        std::string error;
        ASSERT_TRUE(child_start(&program, STRUMLIGHT_WINE_PREFIX_SCRIPT,
                                in_wine({strumlight() + "/" + tool.program, "--version"}),
                                true, &error))
            << error;
        EXPECT_EQ(child_line_within(&program, tool.name, wine_answer_ms),
                  std::string(tool.name) + " " STRUMLIGHT_VERSION_TEXT "\n")
            << tool.program << ":\n" << program.seen;
        child_stop(&program);
    }
}

} // namespace
