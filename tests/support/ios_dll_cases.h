/*
 * The iOS DLLs as the tests of a folder without some of them name them: the
 * ones laid beside the controller, and the text of the controller's line
 * for the ones missing, both in the list's order.
 */
#pragma once

#include "ios_dll_names.h"

#include <algorithm>
#include <string>
#include <vector>

inline std::vector<std::string> ios_dlls_but(const std::vector<ios_dll> &left_out)
{
    std::vector<std::string> names;
    for (int dll = 0; dll < ios_dll_count; ++dll) {
        if (std::find(left_out.begin(), left_out.end(), dll) == left_out.end())
            names.push_back(ios_dll_names[dll]);
    }
    return names;
}

// "a.dll, b.dll": the names as the controller's line lists them.
inline std::string ios_dll_list_text(const std::vector<ios_dll> &dlls)
{
    std::string text;
    for (int dll = 0; dll < ios_dll_count; ++dll) {
        if (std::find(dlls.begin(), dlls.end(), dll) != dlls.end())
            text += (text.empty() ? "" : ", ") + std::string(ios_dll_names[dll]);
    }
    return text;
}

// Every DLL of the list, for a case that lays none.
inline std::vector<ios_dll> every_ios_dll(void)
{
    std::vector<ios_dll> dlls;
    for (int dll = 0; dll < ios_dll_count; ++dll)
        dlls.push_back((ios_dll)dll);
    return dlls;
}
