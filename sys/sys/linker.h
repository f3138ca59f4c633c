#pragma once
// Layout of the module metadata the boot loader passes for the kernel and
// each preloaded file: records of a 32-bit type and a 32-bit data length,
// then the data, each record padded to a multiple of 4 bytes. A record of
// type MODINFO_END and length 0 ends the sequence; each module's records
// begin with its MODINFO_NAME record.

#include <cstdint>

#define MODINFO_END 0x0000      // end of the metadata
#define MODINFO_NAME 0x0001     // module name, NUL-terminated
#define MODINFO_TYPE 0x0002     // module type text ("elf kernel", "elf module", ...)
#define MODINFO_ADDR 0x0003     // load address (32-bit)
#define MODINFO_SIZE 0x0004     // size (32-bit)
#define MODINFO_EMPTY 0x0005    // a deleted record
#define MODINFO_METADATA 0x8000 // metadata types: MODINFO_METADATA | subtype
#define MODINFOMD_SSYM 0x0003   // start of the loaded symbol table
#define MODINFOMD_ESYM 0x0004   // end of the loaded symbol table
#define MODINFOMD_DYNAMIC 0x0005 // offset of the dynamic section

struct modinfo_hdr {
  uint32_t mi_type;
  uint32_t mi_len;              // length of the data that follows
};
static_assert(sizeof(struct modinfo_hdr) == 8);

// Distance from one record to the next.
#define MODINFO_RECSIZE(len) ((sizeof(struct modinfo_hdr) + (len) + 3u) & ~3u)
