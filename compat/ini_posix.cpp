/*
 * POSIX stand-in for GetPrivateProfileIntW and GetPrivateProfileStringW, with
 * the parsing rules that Windows (as Wine answers it) applies to segatools.ini.
 * The file is read afresh on every call; nothing is ever written to it.
 */
#include "compat/win32.h"
#include "compat/posix_internal.h"
#include "common/profile_number.h"

#include <optional>
#include <string>
#include <wctype.h>

// True when the `count` bytes after `lead` all continue a UTF-8 sequence.
static bool continues(const std::string &bytes, size_t lead, int count)
{
    if (lead + count >= bytes.size())
        return false;
    for (int k = 1; k <= count; ++k) {
        if (((unsigned char)bytes[lead + k] & 0xC0) != 0x80)
            return false;
    }
    return true;
}

// UTF-8, where a byte that starts no whole sequence stands for itself, as
// Latin-1: a line end after it stays a line end.
static std::wstring decode_utf8(const std::string &bytes, size_t start)
{
    std::wstring out;
    for (size_t i = start; i < bytes.size();) {
        unsigned char c = (unsigned char)bytes[i];
        int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        if (extra == 0 || !continues(bytes, i, extra)) {
            out += (wchar_t)c;
            i += 1;
            continue;
        }
        uint32_t code = c & (0x3F >> extra);
        for (int k = 1; k <= extra; ++k)
            code = (code << 6) | ((unsigned char)bytes[i + k] & 0x3F);
        out += (wchar_t)code;
        i += extra + 1;
    }
    return out;
}

static std::wstring decode_utf16le(const std::string &bytes)
{
    std::wstring out;
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
        uint32_t unit = (unsigned char)bytes[i] | ((unsigned char)bytes[i + 1] << 8);
        if (unit >= 0xD800 && unit < 0xDC00 && i + 3 < bytes.size()) {
            uint32_t low = (unsigned char)bytes[i + 2] | ((unsigned char)bytes[i + 3] << 8);
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            i += 2;
        }
        out += (wchar_t)unit;
    }
    return out;
}

static std::optional<std::wstring> read_ini_text(LPCWSTR path)
{
    // Windows looks up a bare file name in its own folder, never in the
    // current one.
    if (wcschr(path, L'\\') == NULL && wcschr(path, L'/') == NULL)
        return std::nullopt;
    FILE *file = fopen(compat_posix_path(path).c_str(), "rb");
    if (file == NULL)
        return std::nullopt;
    std::string bytes;
    char chunk[4096];
    size_t got;
    while ((got = fread(chunk, 1, sizeof(chunk), file)) > 0)
        bytes.append(chunk, got);
    fclose(file);
    if (bytes.size() >= 2 && (unsigned char)bytes[0] == 0xFF &&
        (unsigned char)bytes[1] == 0xFE)
        return decode_utf16le(bytes);
    bool utf8_bom = bytes.compare(0, 3, "\xEF\xBB\xBF") == 0;
    return decode_utf8(bytes, utf8_bom ? 3 : 0);
}

static std::wstring trim(const std::wstring &text)
{
    size_t first = text.find_first_not_of(L" \t\r");
    if (first == std::wstring::npos)
        return L"";
    size_t last = text.find_last_not_of(L" \t\r");
    return text.substr(first, last - first + 1);
}

static bool names_equal(const std::wstring &a, LPCWSTR b)
{
    size_t n = wcslen(b);
    if (a.size() != n)
        return false;
    for (size_t i = 0; i < n; ++i) {
        if (towlower(a[i]) != towlower(b[i]))
            return false;
    }
    return true;
}

static std::wstring unquote(const std::wstring &value)
{
    if (value.size() >= 2 && (value[0] == L'"' || value[0] == L'\'') &&
        value.back() == value[0])
        return value.substr(1, value.size() - 2);
    return value;
}

// The value of key in the first section of that name, if both are there.
static std::optional<std::wstring> find_value(const std::wstring &text,
                                              LPCWSTR section, LPCWSTR key)
{
    bool in_section = false;
    bool section_seen = false;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find(L'\n', pos);
        if (end == std::wstring::npos)
            end = text.size();
        std::wstring line = trim(text.substr(pos, end - pos));
        pos = end + 1;
        if (line.empty() || line[0] == L';')
            continue;
        if (line[0] == L'[') {
            if (section_seen)
                return std::nullopt; // only the first such section counts
            size_t close = line.find(L']');
            std::wstring name = trim(line.substr(1, close == std::wstring::npos
                                                        ? std::wstring::npos
                                                        : close - 1));
            in_section = names_equal(name, section);
            section_seen = in_section;
            continue;
        }
        if (!in_section)
            continue;
        size_t equals = line.find(L'=');
        std::wstring name = trim(line.substr(0, equals));
        if (!names_equal(name, key))
            continue;
        // A key without '=' has no value, not an empty one: the default.
        if (equals == std::wstring::npos)
            return std::nullopt;
        return unquote(trim(line.substr(equals + 1)));
    }
    return std::nullopt;
}

static std::optional<std::wstring> lookup(LPCWSTR section, LPCWSTR key,
                                          LPCWSTR path)
{
    // Listing sections or keys (a null name) is not used by the modules.
    if (section == NULL || key == NULL || path == NULL) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return std::nullopt;
    }
    // As Wine answers: only a file that cannot be read sets an error.
    std::optional<std::wstring> text = read_ini_text(path);
    SetLastError(text ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND);
    if (!text)
        return std::nullopt;
    return find_value(*text, section, key);
}

UINT GetPrivateProfileIntW(LPCWSTR section, LPCWSTR key, INT default_value,
                           LPCWSTR path)
{
    std::optional<std::wstring> value = lookup(section, key, path);
    if (!value || value->empty())
        return (UINT)default_value;
    return profile_number_parse(value->data(), value->size()).value;
}

DWORD GetPrivateProfileStringW(LPCWSTR section, LPCWSTR key,
                               LPCWSTR default_value, LPWSTR out, DWORD size,
                               LPCWSTR path)
{
    if (out == NULL || size == 0)
        return 0;
    std::optional<std::wstring> value = lookup(section, key, path);
    std::wstring text = value ? *value
                              : trim(default_value ? default_value : L"");
    size_t kept = text.size() < size - 1 ? text.size() : size - 1;
    wmemcpy(out, text.data(), kept);
    out[kept] = L'\0';
    return (DWORD)kept;
}
