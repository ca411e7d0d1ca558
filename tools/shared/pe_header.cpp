/*
 * A PE file starts with the DOS header ("MZ"), whose 32-bit field at 0x3c
 * gives the offset of "PE\0\0"; the machine field follows that signature.
 */
#include "tools/shared/pe_header.h"

#include <cstring>

static bool read_at(FILE *file, long offset, void *bytes, size_t size)
{
    return fseek(file, offset, SEEK_SET) == 0 && fread(bytes, 1, size, file) == size;
}

bool pe_file_machine(FILE *file, uint16_t *machine)
{
    uint8_t dos[0x40];
    if (!read_at(file, 0, dos, sizeof(dos)) || dos[0] != 'M' || dos[1] != 'Z')
        return false;
    uint32_t pe_offset = (uint32_t)dos[0x3c] | (uint32_t)dos[0x3d] << 8 |
                         (uint32_t)dos[0x3e] << 16 | (uint32_t)dos[0x3f] << 24;
    uint8_t pe[6];
    // fseek takes a long, which is 32 bits on Windows.
    if (pe_offset > 0x7fffffff || !read_at(file, (long)pe_offset, pe, sizeof(pe)) ||
        memcmp(pe, "PE\0\0", 4) != 0)
        return false;
    *machine = (uint16_t)(pe[4] | pe[5] << 8);
    return true;
}

int pe_machine_bits(uint16_t machine)
{
    switch (machine) {
    case pe_machine_i386:
        return 32;
    case pe_machine_amd64:
    case pe_machine_arm64:
        return 64;
    default:
        return 0;
    }
}
