#pragma once
// The machine's dump writers and the minidump's page bitmap.

#include "sys/cdefs.h"
#include "sys/types.h"

// The first 48 bytes of a minidump's header page.
#define MINIDUMP_MAGIC "minidump Halvern/i386"
#define MINIDUMP_VERSION 1
struct minidumphdr {
  char magic[24];
  uint32_t version;
  uint32_t msgbufsize;
  uint32_t bitmapsize;
  uint32_t ptesize;
  uint32_t kernbase;
  uint32_t paemode;  // always 0
};
static_assert(sizeof(struct minidumphdr) == 48);

struct dumperinfo;

__BEGIN_DECLS
extern int dominidump;  // machdep.do_minidump

int minidumpsys(struct dumperinfo *di, int live);
void dump_add_page(vm_paddr_t pa);
void dump_drop_page(vm_paddr_t pa);
int is_dumpable(vm_paddr_t pa);
__END_DECLS
