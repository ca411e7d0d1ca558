/*
 * Helpers shared by the stand-in's own files; never used by the modules.
 */
#pragma once

#include <string>

// UTF-8 text of a wide string (wchar_t holds UTF-32 on Linux).
std::string compat_utf8(const wchar_t *text);

// A Windows path as a POSIX one: UTF-8, with '\' read as '/'.
std::string compat_posix_path(const wchar_t *path);
