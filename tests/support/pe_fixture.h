/*
 * Stand-ins for Windows DLLs, as the setup check and the PE readers see
 * them: the DOS header, the PE header of a width and, if asked, a resource
 * section with a version resource of the strings given. Nothing else of a
 * DLL is there.
 */
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace pe_fixture {

inline void put16(std::string *bytes, size_t at, uint32_t value)
{
    if (bytes->size() < at + 2)
        bytes->resize(at + 2, '\0');
    (*bytes)[at] = (char)(value & 0xff);
    (*bytes)[at + 1] = (char)((value >> 8) & 0xff);
}

inline void put32(std::string *bytes, size_t at, uint32_t value)
{
    put16(bytes, at, value & 0xffff);
    put16(bytes, at + 2, value >> 16);
}

inline void pad4(std::string *bytes)
{
    bytes->resize((bytes->size() + 3) & ~(size_t)3, '\0');
}

inline std::string utf16z(const std::string &text)
{
    std::string out;
    for (char c : text)
        out += {c, '\0'};
    return out + std::string(2, '\0');
}

// One node of a version block: its key, a text value (none when empty) and
// its children.
inline std::string version_node(const std::string &key, const std::string &value,
                                const std::vector<std::string> &children, bool text = true)
{
    std::string node(6, '\0');
    node += utf16z(key);
    pad4(&node);
    if (!value.empty())
        node += utf16z(value);
    pad4(&node);
    for (const std::string &child : children) {
        node += child;
        pad4(&node);
    }
    put16(&node, 0, (uint32_t)node.size());
    put16(&node, 2, value.empty() ? 0 : (uint32_t)value.size() + 1);
    put16(&node, 4, text ? 1 : 0);
    return node;
}

inline std::string version_block(const std::map<std::string, std::string> &strings)
{
    std::vector<std::string> nodes;
    for (const auto &[key, value] : strings)
        nodes.push_back(version_node(key, value, {}));
    return version_node("VS_VERSION_INFO", "",
                        {version_node("StringFileInfo", "", {version_node("040904b0", "", nodes)})},
                        false);
}

// A DLL of `machine` (0x014c: 32-bit, 0x8664: 64-bit); with `strings`, a
// version resource that holds them.
inline std::string dll(uint16_t machine, const std::map<std::string, std::string> &strings = {})
{
    bool wide = machine == 0x8664;
    const uint32_t pe = 0x40, optional = pe + 24, directories = optional + (wide ? 112 : 96);
    const uint32_t optional_size = (wide ? 112 : 96) + 16 * 8, sections = optional + optional_size;
    const uint32_t raw = 0x200, rva = 0x1000;
    std::string bytes(raw, '\0');
    bytes[0] = 'M';
    bytes[1] = 'Z';
    put32(&bytes, 0x3c, pe);
    bytes.replace(pe, 4, std::string("PE\0\0", 4));
    put16(&bytes, pe + 4, machine);
    put16(&bytes, pe + 6, strings.empty() ? 0 : 1);
    put16(&bytes, pe + 20, optional_size);
    put16(&bytes, optional, wide ? 0x20b : 0x10b);
    if (strings.empty())
        return bytes;
    std::string resource(0x58, '\0');
    // Type 16, name 1, language 0x409: a directory of one entry each.
    const uint32_t levels[][2] = {{16, 0x18}, {1, 0x30}, {0x409, 0x48}};
    for (int level = 0; level < 3; ++level) {
        uint32_t at = level * 0x18;
        put16(&resource, at + 14, 1);
        put32(&resource, at + 16, levels[level][0]);
        put32(&resource, at + 20, levels[level][1] | (level < 2 ? 0x80000000u : 0));
    }
    std::string block = version_block(strings);
    put32(&resource, 0x48, rva + 0x58);
    put32(&resource, 0x4c, (uint32_t)block.size());
    resource += block;
    put32(&bytes, directories + 2 * 8, rva);
    put32(&bytes, directories + 2 * 8 + 4, (uint32_t)resource.size());
    bytes.replace(sections, 6, ".rsrc\0", 6);
    put32(&bytes, sections + 8, (uint32_t)resource.size());
    put32(&bytes, sections + 12, rva);
    put32(&bytes, sections + 16, (uint32_t)resource.size());
    put32(&bytes, sections + 20, raw);
    return bytes + resource;
}

} // namespace pe_fixture
