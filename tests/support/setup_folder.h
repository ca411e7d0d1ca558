/*
 * A game's folder as a player makes it from strumlight's zip: the sample
 * segatools.ini, the two modules and the five iOS DLLs beside them, as
 * stand-ins with the PE header of their widths (and, for the modules, our
 * version resource), which is all the setup check reads of them, and the
 * zip's SHA256SUMS of them; and the game's DEVICE folder with the player's
 * AiMe card file. The setup check's tests, the page's and the server's
 * make their folders from it. Header only.
 */
#pragma once

#include "ios_dll_names.h"
#include "tests/support/pe_fixture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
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

inline const char aime_card_file[] = "DEVICE\\aime.txt";
inline const char aime_card[] = "01234567890123456789\r\n";

// Writes `made` into `folder`, making the subfolders its paths name; a
// name ending in a separator is an empty folder.
inline void write(const std::filesystem::path &folder, const files &made)
{
    for (const auto &[name, bytes] : made) {
        std::string local = name;
        for (char &c : local)
            c = c == '\\' ? '/' : c;
        std::filesystem::create_directories((folder / local).parent_path());
        if (local.back() != '/')
            std::ofstream(folder / local, std::ios::binary) << bytes;
    }
}

// SHA256SUMS of every file of `made` but those of DEVICE, made as
// scripts/release.sh makes the zip's: by coreutils' sha256sum, so that the
// check's own SHA-256 and its reading of the list are held to it.
inline void list_checksums(files *made)
{
    made->erase("SHA256SUMS");
    files zipped;
    for (const auto &[name, bytes] : *made) {
        if (name.rfind("DEVICE\\", 0) != 0)
            zipped[name] = bytes;
    }
    std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                   ("strumlight-sums-" + std::to_string(getpid()));
    std::filesystem::remove_all(folder);
    write(folder, zipped);
    std::string command = "cd '" + folder.string() +
                          "' && find . -type f | sed 's|^\\./||' | LC_ALL=C sort | xargs sha256sum";
    std::string sums;
    FILE *pipe = popen(command.c_str(), "r");
    char chunk[4096];
    for (size_t got; pipe != NULL && (got = fread(chunk, 1, sizeof(chunk), pipe)) > 0;)
        sums.append(chunk, got);
    if (pipe != NULL)
        pclose(pipe);
    std::filesystem::remove_all(folder);
    (*made)["SHA256SUMS"] = sums;
}

// The zip's layout with `sample_ini` (package/segatools.ini) as the ini, its
// port 52468 replaced by `port`: another program may hold 52468 (a test that
// holds it on purpose may run beside), which the check would rightly fail.
inline files zip_layout(const std::string &sample_ini, uint16_t port)
{
    std::string ini = file_bytes(sample_ini);
    const std::string sample_port = "\nport=52468";
    size_t at = ini.find(sample_port);
    if (at == std::string::npos) {
        fprintf(stderr, "no port=52468 in %s\n", sample_ini.c_str());
        abort();
    }
    ini.replace(at, sample_port.size(), "\nport=" + std::to_string(port));
    files made = {{"segatools.ini", ini},
                  {"chuniio_strumlight.dll", controller_dll},
                  {"aimeio_strumlight.dll", card_reader_dll}};
    for (const char *dll : ios_dll_names)
        made[dll] = dll32;
    list_checksums(&made);
    made[aime_card_file] = aime_card;
    return made;
}

} // namespace setup_folder
