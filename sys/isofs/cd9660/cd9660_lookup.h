#pragma once
// Reading ISO 9660 directories: the blocks of a node, the search for a name
// and the listing of entries.

#include "isofs/cd9660/cd9660_node.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct buf;
struct uio;

// How a search is made.
#define ISO_LOOKUP_PLAIN 0x1   // a lookup, not create, delete or rename
#define ISO_LOOKUP_FINAL 0x2   // the last component of the path
#define ISO_LOOKUP_DOTDOT 0x4  // the name is ".."
#define ISO_LOOKUP_CREATE 0x8  // create or rename: a missing name is EROFS

// Searches that started at the cached offset, and those of them that found
// the name before wrapping to the start.
struct iso_lookup_stats {
  uint64_t two_passes;
  uint64_t first_pass_hits;
};

struct iso_lookup_result {
  struct buf *bp;      // holds the found record; the caller releases it
  const uint8_t *ep;   // the found record
  uint32_t ino;        // node number (a Rock Ridge child link moves it)
  uint32_t candidate;  // the number the record itself gives
  struct iso_lookup_stats *stats;  // counted when set
};

__BEGIN_DECLS
// The logical block of a node holding a byte offset; *res, when asked,
// points at the offset inside it.
[[nodiscard]] int cd9660_blkatoff(struct cd9660_node *ip, int64_t offset, const uint8_t **res,
                                  struct buf **bpp);
// Number of a record: its data address for a directory, else its own
// address on the volume.
uint32_t iso_record_number(const uint8_t *ep, const struct buf *bp, int offset_in_block,
                           const struct cd9660_volume *imp);
// Looks a name up in directory dp: 0 with the record, ENOENT (EROFS for a
// create) when it is not there, or a read error.
[[nodiscard]] int cd9660_dirsearch(struct cd9660_node *dp, const char *name, int namelen, int how,
                                   struct iso_lookup_result *r);
// Lists directory dp from uio's offset; cookies, when asked, are allocated
// (malloc type "temp") with one slot per 16 bytes of room.
[[nodiscard]] int cd9660_readdir_walk(struct cd9660_node *dp, struct uio *uio, int *eofflag,
                                      uint32_t **cookies, int *ncookies);
struct vop_cachedlookup_args;
extern struct iso_lookup_stats cd9660_lookup_stats;
// The directory search behind the name cache: the vnode of a name in a
// directory, locked.
[[nodiscard]] int cd9660_lookup(struct vop_cachedlookup_args *ap);
__END_DECLS
