// Each module's .def, which the linker builds the export table from, names
// exactly the exports of the module's list, the one that its declarations
// and the host's and the tests' tables are made from: a name missing from
// either, or a variable not marked DATA (for which an import library would
// make a call stub), shows here, in the native build.
#include "aimeio/src/export_list.h"
#include "chuniio/src/export_list.h"
#include "common/module_exports.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct def_file {
    std::string library;
    std::vector<std::string> functions;
    std::vector<std::string> data;
    std::vector<std::string> unread; // lines that are none of the above
};

def_file read_def(const std::string &path)
{
    def_file def;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string first, second, rest;
        words >> first >> second >> rest;
        if (first.empty() || first == "EXPORTS")
            continue;
        if (first == "LIBRARY" && !second.empty() && rest.empty())
            def.library = second;
        else if (second.empty())
            def.functions.push_back(first);
        else if (second == "DATA" && rest.empty())
            def.data.push_back(first);
        else
            def.unread.push_back(line);
    }
    return def;
}

std::vector<std::string> sorted(std::vector<std::string> names)
{
    std::sort(names.begin(), names.end());
    return names;
}

struct module_case {
    const char *name;
    const char *def;
    const char *library;
    std::vector<std::string> functions;
    std::vector<std::string> data;
};

void PrintTo(const module_case &c, std::ostream *out)
{
    *out << c.name;
}

const module_case module_cases[] = {
    {"controller", STRUMLIGHT_SOURCE_DIR "/chuniio/chuniio.def", "chuniio_strumlight",
     {chuni_io_exports(export_name)}, {}},
    {"card_reader", STRUMLIGHT_SOURCE_DIR "/aimeio/aimeio.def", "aimeio_strumlight",
     {aime_io_exports(export_name)}, {aime_io_data_exports(export_name)}},
};

class export_list : public ::testing::TestWithParam<module_case> {};

TEST_P(export_list, def_file_names_exactly_the_modules_exports)
{
    const module_case &c = GetParam();
    std::ifstream probe(c.def);
    ASSERT_TRUE(probe.good()) << c.def;
    def_file def = read_def(c.def);
    EXPECT_EQ(def.library, c.library);
    EXPECT_EQ(sorted(def.functions), sorted(c.functions)) << c.def;
    EXPECT_EQ(sorted(def.data), sorted(c.data)) << c.def << ": exported variables, DATA";
    EXPECT_TRUE(def.unread.empty()) << c.def << ": " << ::testing::PrintToString(def.unread);
}

INSTANTIATE_TEST_SUITE_P(modules, export_list, ::testing::ValuesIn(module_cases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
