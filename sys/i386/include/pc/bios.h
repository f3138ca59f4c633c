#pragma once
// The PC BIOS's tables and services: signature search, BIOS32 and the PCI
// BIOS entry, 16-bit protected-mode calls, Plug and Play and SMBIOS.

#include "sys/cdefs.h"
#include "sys/types.h"

// Where the BIOS keeps its tables.
#define BIOS_START 0xe0000
#define BIOS_SIZE 0x20000

struct bios_register_set {
  uint32_t eax, ebx, ecx, edx, esi, edi;
};
static_assert(sizeof(struct bios_register_set) == 24);

struct bios32_service_entry {
  char ident[4];  // "$PCI"
  uint32_t base;  // physical base of the service
  uint32_t len;
  uint32_t entry;   // entry offset from base
  uint32_t ventry;  // kernel address of the entry
};

struct bios_segment {
  uint32_t base, limit;
};
struct bios_segments {
  struct bios_segment code32, code16, data, util, args;
};
#define BIOSCODE_FLAG 0x01
#define BIOSDATA_FLAG 0x02
#define BIOSUTIL_FLAG 0x04
#define BIOSARGS_FLAG 0x08

struct bios_call_args {
  uint32_t entry;  // offset of the 16-bit entry point in its code segment
  struct bios_register_set r;
  struct bios_segments seg;
};

// The Plug and Play installation structure, in its firmware layout.
struct PnPBIOS_table {
  char sig[4];
  uint8_t version;
  uint8_t len;
  uint16_t control;
  uint8_t cksum;
  uint32_t evflagaddr;
  uint16_t rmentryoff;  // at 0xd
  uint16_t rmentryseg;
  uint16_t pmentryoff;  // at 0x11
  uint32_t pmbase;      // at 0x13
  uint32_t oemdevid;    // at 0x17
  uint16_t rmdataseg;   // at 0x1b
  uint32_t pmdatabase;  // at 0x1d
} __packed;
static_assert(sizeof(struct PnPBIOS_table) == 0x21);

// An OEM-string request: a range of the BIOS area and signatures, ended
// by an empty anchor.
struct bios_oem_signature {
  const char *anchor;
  int32_t offset;  // from the anchor to the text
  int32_t totlen;  // bytes of text to take
};
struct bios_oem_range {
  uint32_t from, to;
};
struct bios_oem {
  struct bios_oem_range range;
  struct bios_oem_signature signature[];
};

__BEGIN_DECLS
extern struct bios32_service_entry PCIbios;
extern struct PnPBIOS_table *PnPBIOStable;
extern vm_offset_t bios32_SDCI;
extern vm_offset_t SMBIOStable;
extern int SMBIOSnb_struct;
extern char vpd_buffer[256];

vm_offset_t bios_sigsearch(uint32_t start, const uint8_t *sig, int siglen, int paralen, int sigofs);
// Whether len bytes from kernel address va (a structure the search found)
// lie in the BIOS area.
int bios_area_holds(vm_offset_t va, size_t len);
int bios32(struct bios_register_set *br, vm_offset_t entry, uint16_t sel);
int bios32_SDlookup(struct bios32_service_entry *ent);
int bios16(struct bios_call_args *args, const char *fmt, ...);
void set_bios_selectors(struct bios_segments *seg, int flags);
int bios16_call(struct bios_register_set *r, uint32_t stack);
int bios_oem_strings(struct bios_oem *oem, char *buffer, size_t maxlen);
void bios32_init(void *arg);
void vpd_identify(void);

void smbios_init(void);
const uint8_t *smbios_get_struct(int type);
const char *smbios_get_string(int index, const uint8_t *structure);
const char *smbios_whomadeit(void);
const char *smbios_get_sysinfo_manuf(void);
const char *smbios_get_sysinfo_product(void);
const char *smbios_get_baseboardinfo_chassisloc(void);
const char *smbios_biosversion(void);
const char *smbios_biosdate(void);
const char *smbios_get_oemstring(int n);
int smbios_oemstring_count(void);
__END_DECLS

#if defined(HALVERN_HOSTED)
__BEGIN_DECLS
// The board's firmware behind a 32-bit far call to the physical entry
// point, and behind a 16-bit call to code base + entry: the registers in
// and out; the result is the carry.
int board_bios32(struct bios_register_set *r, uint32_t entry_pa);
int board_bios16(struct bios_register_set *r, uint32_t code_base, uint32_t entry);
__END_DECLS
#endif
