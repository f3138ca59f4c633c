#pragma once
// The boot-information record the loader hands to the kernel entry: 32-bit
// little-endian words, 84 bytes in all. The loader stand-in of the hosted
// board writes it with this layout too.

#include <cstddef>
#include <cstdint>

#define BOOTINFO_VERSION 1
#define N_BIOS_GEOM 8
#define BOOTINFO_SIZE 84        // the largest record the kernel copies

// The loader's argument words on the stack at entry, above the return
// address (word 0).
#define LOADER_ARG_HOWTO 1
#define LOADER_ARG_BOOTDEV 2
#define LOADER_ARG_NETBOOT 5    // non-zero only for the old network-boot form
#define LOADER_ARG_BOOTINFO 6

struct bootinfo {
  uint32_t bi_version;          // loader format version, 1
  uint32_t bi_kernelname;       // physical pointer to the kernel file name
  uint32_t bi_nfs_diskless;     // network-boot information
  uint32_t bi_n_bios_used;      // BIOS disks used
  uint32_t bi_bios_geom[N_BIOS_GEOM];
  uint32_t bi_size;             // size of the record as the loader wrote it
  uint8_t bi_memsizes_valid;
  uint8_t bi_bios_dev;
  uint8_t bi_pad[2];
  uint32_t bi_basemem;          // KiB
  uint32_t bi_extmem;           // KiB
  uint32_t bi_symtab;           // loaded symbol table, physical; virtual after entry
  uint32_t bi_esymtab;
  uint32_t bi_kernend;          // end of everything the loader loaded, 0 if not given
  uint32_t bi_envp;             // physical pointer to the environment block
  uint32_t bi_modulep;          // physical pointer to the module metadata
};
static_assert(sizeof(struct bootinfo) == BOOTINFO_SIZE);
static_assert(offsetof(struct bootinfo, bi_size) == 48);
static_assert(offsetof(struct bootinfo, bi_memsizes_valid) == 52);
static_assert(offsetof(struct bootinfo, bi_basemem) == 56);
static_assert(offsetof(struct bootinfo, bi_symtab) == 64);
static_assert(offsetof(struct bootinfo, bi_kernend) == 72);
static_assert(offsetof(struct bootinfo, bi_modulep) == 80);

#if !defined(HALVERN_BOARD)
extern "C" struct bootinfo bootinfo;
#endif
