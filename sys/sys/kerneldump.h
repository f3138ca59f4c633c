#pragma once
// The crash-dump device descriptor and the kernel dump header that every
// dump image carries (an on-disk format read by user-space tools).

#include "sys/cdefs.h"
#include "sys/types.h"

#define KERNELDUMPMAGIC "Halvern Kernel Dump"
#define KERNELDUMPMAGIC_CLEARED "Quorval Normal Shdn"
#define KERNELDUMPVERSION 1
#define KERNELDUMP_I386_VERSION 2
#define KDH_REASON_LIVE "Ravek Live Dump"
#define KDH_REASON_NORMAL "Ravek Normal Shutdown"

// All numbers big-endian; text fields NUL-padded, without terminator when full.
struct kdump_header {
  char magic[20];
  char architecture[12];
  uint32_t version;
  uint32_t architectureversion;
  uint64_t dumplength;
  uint64_t dumptime;
  uint32_t blocksize;
  char hostname[64];
  char versionstring[192];
  char panicstring[192];
  uint32_t parity;
};
static_assert(sizeof(struct kdump_header) == 512);

typedef int dumper_t(void *priv, void *virtual_, vm_offset_t physical, off_t offset, size_t length);

struct dumperinfo {
  dumper_t *dumper;     // writes length bytes at a byte offset on the medium
  void *priv;
  u_int blocksize;
  off_t mediaoffset;    // byte offset of the dump area
  off_t mediasize;      // bytes of the dump area
};

__BEGIN_DECLS
extern struct dumperinfo dumper;
extern int dumping;
extern int dodump;
extern int32_t dumptid;
struct pcb;
extern struct pcb dumppcb;

int set_dumper(struct dumperinfo *di);
int pre_dump_checks(void);
void doadump(struct dumperinfo *di, int live);
void db_dumpsys(void);
void db_ddbdumpsys(void);
void mkdumpheader(struct kdump_header *kdh, uint32_t archver, uint64_t dumplen, uint32_t blksz, const char *magic,
                  int live);

// The dump writers of the machine layer.
int dumpsys(struct dumperinfo *di, int live);
void mark_shutdown(struct dumperinfo *di);
__END_DECLS
