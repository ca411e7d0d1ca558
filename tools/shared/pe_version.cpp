/*
 * From the PE header, the resource directory (data directory 2) is found
 * through the section that holds its address; in it, type 16 (RT_VERSION),
 * its first name and first language lead to the version block. That block
 * is a tree of nodes: length, value length, type (1: text), a UTF-16 key,
 * the value, then the children, each part aligned to 4 bytes. Every text
 * node with a value is a string. Each read is checked against the file, so
 * a damaged file reads as no resource.
 */
#include "tools/shared/pe_version.h"

#include "common/utf8.h"

#include <cstdint>
#include <cstring>
#include <vector>

static bool read_at(FILE *file, uint32_t offset, void *bytes, size_t size)
{
    return offset <= 0x7fffffff && fseek(file, (long)offset, SEEK_SET) == 0 &&
           fread(bytes, 1, size, file) == size;
}

static uint32_t u16(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8;
}

static uint32_t u32(const uint8_t *p)
{
    return u16(p) | u16(p + 2) << 16;
}

struct pe_sections {
    std::vector<uint8_t> table; // 40 bytes each
    uint32_t resource_rva;
};

static bool read_sections(FILE *file, pe_sections *pe)
{
    uint8_t dos[0x40], coff[24];
    if (!read_at(file, 0, dos, sizeof(dos)) || dos[0] != 'M' || dos[1] != 'Z')
        return false;
    uint32_t at = u32(dos + 0x3c);
    if (!read_at(file, at, coff, sizeof(coff)) || memcmp(coff, "PE\0\0", 4) != 0)
        return false;
    uint32_t count = u16(coff + 6), optional_size = u16(coff + 20);
    std::vector<uint8_t> optional(optional_size);
    if (optional_size < 2 || !read_at(file, at + 24, optional.data(), optional_size))
        return false;
    // The data directories follow the optional header's fields, longer in PE32+.
    uint32_t directories = u16(optional.data()) == 0x20b ? 112 : 96;
    if (directories + 3 * 8 > optional_size)
        return false;
    pe->resource_rva = u32(optional.data() + directories + 2 * 8);
    pe->table.resize(40 * count);
    return pe->resource_rva != 0 &&
           read_at(file, at + 24 + optional_size, pe->table.data(), pe->table.size());
}

static bool file_offset(const pe_sections &pe, uint32_t rva, uint32_t *offset)
{
    for (size_t i = 0; i + 40 <= pe.table.size(); i += 40) {
        const uint8_t *section = pe.table.data() + i;
        uint32_t start = u32(section + 12), size = u32(section + 16);
        if (rva >= start && rva - start < size) {
            *offset = u32(section + 20) + (rva - start);
            return true;
        }
    }
    return false;
}

// The directory entry of `id` at `directory` (or its first entry for id 0),
// as its offset from the resource directory's start.
static bool directory_entry(FILE *file, uint32_t base, uint32_t directory, uint32_t id,
                            uint32_t *target)
{
    uint8_t header[16];
    if (!read_at(file, base + directory, header, sizeof(header)))
        return false;
    uint32_t entries = u16(header + 12) + u16(header + 14);
    for (uint32_t i = 0; i < entries && i < 4096; ++i) {
        uint8_t entry[8];
        if (!read_at(file, base + directory + 16 + 8 * i, entry, sizeof(entry)))
            return false;
        if (id == 0 || u32(entry) == id) {
            *target = u32(entry + 4);
            return true;
        }
    }
    return false;
}

static bool version_block(FILE *file, std::vector<uint8_t> *block)
{
    pe_sections pe;
    uint32_t base, target = 0;
    if (!read_sections(file, &pe) || !file_offset(pe, pe.resource_rva, &base))
        return false;
    static const uint32_t rt_version = 16;
    // Type, then name, then language: two directories, then the data entry.
    uint32_t ids[] = {rt_version, 0, 0};
    for (uint32_t id : ids) {
        if (!directory_entry(file, base, target & 0x7fffffff, id, &target))
            return false;
    }
    if (target & 0x80000000)
        return false;
    uint8_t data[8];
    uint32_t offset;
    if (!read_at(file, base + target, data, sizeof(data)) ||
        !file_offset(pe, u32(data), &offset) || u32(data + 4) > (1u << 20))
        return false;
    block->resize(u32(data + 4));
    return read_at(file, offset, block->data(), block->size());
}

static size_t aligned(size_t at)
{
    return (at + 3) & ~(size_t)3;
}

// The UTF-16 text at `at` up to its terminator or `end`, as UTF-8; `at`
// moves past the terminator.
static std::string utf16_text(const std::vector<uint8_t> &block, size_t *at, size_t end)
{
    std::string text;
    for (; *at + 2 <= end; *at += 2) {
        uint32_t unit = u16(&block[*at]);
        if (unit == 0) {
            *at += 2;
            break;
        }
        char bytes[4];
        text.append(bytes, utf8_encode(unit, bytes));
    }
    return text;
}

static void read_node(const std::vector<uint8_t> &block, size_t at, size_t end, int depth,
                      std::map<std::string, std::string> *strings)
{
    while (depth < 8 && at + 6 <= end) {
        size_t length = u16(&block[at]), value_length = u16(&block[at + 2]);
        bool text = u16(&block[at + 4]) == 1;
        size_t node_end = at + length;
        if (length < 6 || node_end > end)
            return;
        size_t p = at + 6;
        std::string key = utf16_text(block, &p, node_end);
        p = aligned(p);
        // A text value's length counts UTF-16 units, a binary one bytes.
        size_t value_bytes = text ? 2 * value_length : value_length;
        if (text && value_length > 0 && p + value_bytes <= node_end) {
            size_t v = p;
            (*strings)[key] = utf16_text(block, &v, p + value_bytes);
        }
        read_node(block, aligned(p + value_bytes), node_end, depth + 1, strings);
        at = aligned(node_end);
    }
}

bool pe_version_strings(FILE *file, std::map<std::string, std::string> *strings)
{
    std::vector<uint8_t> block;
    if (!version_block(file, &block))
        return false;
    strings->clear();
    read_node(block, 0, block.size(), 0, strings);
    return !strings->empty();
}
