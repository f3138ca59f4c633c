#pragma once
// ISO 9660 nodes: the in-memory record of a file, its attributes and time
// stamps from a directory record, and the name rules of recorded names.

#include "isofs/cd9660/iso.h"
#include "sys/cdefs.h"
#include "sys/time.h"
#include "sys/types.h"

struct vnode;
struct lockf;

struct cd9660_node {
  struct vnode *i_vnode;
  uint32_t i_number;             // identity, and the vnode hash key
  struct cd9660_volume *i_mnt;
  struct lockf *i_lockf;         // advisory locks
  // Directory search state, under the directory's vnode lock.
  uint32_t i_diroff;             // offset of the last entry a final lookup found
  uint32_t i_offset;             // current offset of a search
  uint32_t i_ino;                // number of the entry the last search found
  long iso_extent;
  unsigned long i_size;
  long iso_start;                // first logical block of the data
  struct timespec inode_atime;
  struct timespec inode_mtime;
  struct timespec inode_ctime;
  uint16_t inode_mode;
  uid_t inode_uid;
  gid_t inode_gid;
  int16_t inode_links;
  dev_t inode_dev;               // of a device special file
};

__BEGIN_DECLS
// Loads extent, size, start block and attributes from the node's directory
// record (Rock Ridge entries on Rock Ridge volumes).
void cd9660_loadnode(struct cd9660_node *ip, const uint8_t *isodir);
// Loads node number ino: from isodir when given, else from the record the
// number addresses (ESTALE when it lies outside the volume or across a block
// boundary); a relocated directory takes its attributes from its "." record.
[[nodiscard]] int cd9660_readnode(struct cd9660_volume *imp, uint32_t ino, bool relocated,
                                  const uint8_t *isodir, struct cd9660_node *ip);
// Default attributes and time stamps of a record without Rock Ridge; the
// extended attribute record, when given, lies in ext (a logical block).
void cd9660_defattr(const uint8_t *isodir, struct cd9660_node *ip, const uint8_t *ext,
                    enum cd9660_kind ftype);
void cd9660_deftstamp(const uint8_t *isodir, struct cd9660_node *ip, const uint8_t *ext,
                      enum cd9660_kind ftype);
// Date conversions: 1 when converted, 0 for a year before 1970 (time 0).
int cd9660_tstamp_conv7(const uint8_t *pi, struct timespec *pu, enum cd9660_kind ftype);
int cd9660_tstamp_conv17(const uint8_t *pi, struct timespec *pu);

// One character of a recorded name: returns the bytes consumed; *clen, when
// asked, the bytes of the character (1 or 2, high byte first in *c).
int isochar(const uint8_t *isofn, const uint8_t *isoend, int joliet_level, uint16_t *c,
            int *clen, int flags, void *handle);
// One character of a looked-up name; *end is set past it.
uint16_t sgetrune(const char *string, size_t n, const char **end, int flags, void *handle);
// 0 when the looked-up name fn matches the recorded name isofn.
int isofncmp(const char *fn, int fnlen, const uint8_t *isofn, int isolen, int joliet_level,
             int flags, void *d2l, void *l2d);
// The recorded name as listings show it; outfn holds at least 2 + 2 * infnlen bytes.
void isofntrans(const uint8_t *infn, int infnlen, char *outfn, uint16_t *outfnlen, int original,
                int assoc, int joliet_level, int flags, void *handle);
__END_DECLS

struct mount;
struct vop_vector;

__BEGIN_DECLS
extern const struct vop_vector cd9660_vnodeops;
extern const struct vop_vector cd9660_fifoops;

// The vnode of node number ino on mp, locked: from the vnode hash, or
// loaded from isodir (null: the record the number addresses). A relocated
// directory takes its attributes from its own "." record.
[[nodiscard]] int cd9660_vget_internal(struct mount *mp, uint32_t ino, int flags, struct vnode **vpp,
                                       bool relocated, const uint8_t *isodir);
// Gives a file vnode its VM object with the node's size.
void cd9660_create_vobject(struct vnode *vp, struct cd9660_node *ip);
__END_DECLS
