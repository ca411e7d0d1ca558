/*
 * A game's folder as a player makes it from strumlight's zip: the sample
 * segatools.ini, the two modules and the five iOS DLLs beside them, as
 * stand-ins with the PE header of their widths (and, for the modules, our
 * version resource), which is all the setup check reads of them. The setup
 * check's tests, the page's and the server's make their folders from it.
 * Header only.
 */
#pragma once

#include "ios_dll_names.h"
#include "tests/support/pe_fixture.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace setup_folder {

typedef std::map<std::string, std::string> files; // relative path ('\\' or '/'): bytes

inline std::string file_bytes(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// The version resource's strings of one of our files.
inline std::map<std::string, std::string> ours(const std::string &file)
{
    return {{"ProductName", "strumlight"},
            {"OriginalFilename", file},
            {"FileVersion", "0.1.0 (commit 0123abc)"}};
}

inline const std::string dll32 = pe_fixture::dll(0x014c), dll64 = pe_fixture::dll(0x8664);
inline const std::string controller_dll = pe_fixture::dll(0x014c, ours("chuniio_strumlight.dll")),
                         card_reader_dll = pe_fixture::dll(0x8664, ours("aimeio_strumlight.dll"));

// The zip's layout with `sample_ini` (package/segatools.ini) as the ini.
inline files zip_layout(const std::string &sample_ini)
{
    files made = {{"segatools.ini", file_bytes(sample_ini)},
                  {"chuniio_strumlight.dll", controller_dll},
                  {"aimeio_strumlight.dll", card_reader_dll}};
    for (const char *dll : ios_dll_names)
        made[dll] = dll32;
    return made;
}

// Writes `made` into `folder`, making the subfolders its paths name.
inline void write(const std::filesystem::path &folder, const files &made)
{
    for (const auto &[name, bytes] : made) {
        std::string local = name;
        for (char &c : local)
            c = c == '\\' ? '/' : c;
        std::filesystem::create_directories((folder / local).parent_path());
        std::ofstream(folder / local, std::ios::binary) << bytes;
    }
}

} // namespace setup_folder
