/*
 * The strings of a Windows DLL's version resource (ProductName,
 * FileVersion, OriginalFilename...), read from the file itself: the setup
 * check names which module a path holds without loading it, natively as
 * well. Plain C runtime; the width is tools/shared/pe_header.h's.
 */
#pragma once

#include <cstdio>
#include <map>
#include <string>

// Every string of the first version resource, as UTF-8; false when `file`
// is no PE file or holds no version resource.
bool pe_version_strings(FILE *file, std::map<std::string, std::string> *strings);
