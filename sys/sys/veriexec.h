#pragma once
// Verified execution: the fingerprint tables of each file system, loaded
// through /dev/veriexec, and the checks made at exec, for interpreters, at
// open and on request.

#include "sys/cdefs.h"
#include "sys/queue.h"
#include "sys/types.h"

struct thread;
struct vnode;
struct image_params;

// veriexec_state bits.
#define VERIEXEC_STATE_LOADED 0x1   // at least one entry was added
#define VERIEXEC_STATE_ACTIVE 0x2   // checks are made
#define VERIEXEC_STATE_ENFORCE 0x4  // failures refuse
#define VERIEXEC_STATE_LOCKED 0x8   // no more entries can be added

// A vnode's fp_status.
#define FINGERPRINT_INVALID 0        // not evaluated
#define FINGERPRINT_MATCHED 1        // matches
#define FINGERPRINT_INDIRECT_ONLY 2  // matches an indirect-only entry
#define FINGERPRINT_MISMATCH 3       // does not match
#define FINGERPRINT_NO_ENTRY 4       // the device has a table, the file is not in it
#define FINGERPRINT_NO_DEVICE 5      // no table for the device

// Entry flags.
#define VERIEXEC_INDIRECT 0x1  // may run only as a script's interpreter
#define VERIEXEC_FILE 0x2      // checked only on request
#define VERIEXEC_NOTRACE 0x4   // not traceable
#define VERIEXEC_TRUSTED 0x8   // may open memory devices, change protected flags

// Fingerprint types.
#define FINGERPRINT_TYPE_SHA1 2
#define FINGERPRINT_TYPE_SHA256 3

#define VERIEXEC_MAXDIGEST 32
#define VERIEXEC_PATHLEN 1024

// A fingerprint entry.
struct veriexec_inode {
  uint8_t flags;
  uint8_t type;
  uint32_t inode;
  unsigned char fingerprint[VERIEXEC_MAXDIGEST];
  list_entry<veriexec_inode> link;
};

// The table of one file system.
struct veriexec_dev {
  uint32_t dev;
  list_head<veriexec_inode> inodes;
  list_entry<veriexec_dev> link;
};

using veriexec_devhead = list<veriexec_dev, &veriexec_dev::link>;

// The load record of /dev/veriexec (1,058 bytes).
struct veriexec_params {
  uint8_t flags;
  uint8_t type;
  char file[VERIEXEC_PATHLEN];
  unsigned char fingerprint[VERIEXEC_MAXDIGEST];
};
static_assert(sizeof(struct veriexec_params) == 1058);

#define VERIEXEC_LOAD 0x84225301u    // load without replacing; refused at securelevel 1 and above
#define VERIEXEC_ACTIVE 0x20005302u  // activate
#define VERIEXEC_ENFORCE 0x20005303u // activate and enforce
#define VERIEXEC_LOCK 0x20005304u    // lock the tables
#define VERIEXEC_DEBUG_ON 0xc0045305u
#define VERIEXEC_DEBUG_OFF 0x20005306u
#define VERIEXEC_GETSTATE 0x40045307u
#define VERIEXEC_UPDATE 0x84225308u  // add or replace an entry

extern int veriexec_state;    // under ve_mutex
extern int veriexec_debug;    // under ve_mutex
extern veriexec_devhead veriexec_dev_head;       // the loaded tables
extern veriexec_devhead veriexec_file_dev_head;  // tables of files checked on request

__BEGIN_DECLS
// The check on exec (flag 0) or on request (flag 1, also consults the
// on-request tables): 0, or the refusal's errno.
[[nodiscard]] int check_veriexec(struct image_params *imgp, int flag, struct thread *td);
// Copies the entry of (dev, inode) into *copy under the table lock and
// returns copy, or null; *found_dev (when given) says whether the device has
// a table in that list.
struct veriexec_inode *get_veriexec_inode(veriexec_devhead *head, uint32_t dev, uint32_t inode, int *found_dev,
                                          struct veriexec_inode *copy);
// Hashes the locked vnode's first `size` bytes with the entry's algorithm.
[[nodiscard]] int evaluate_fingerprint(struct vnode *vp, const struct veriexec_inode *ent, struct thread *td,
                                       uint64_t size, unsigned char *digest);
// 0 when the digest equals the entry's fingerprint.
int fingerprintcmp(const struct veriexec_inode *ent, const unsigned char *digest);
// A file system of that id was unmounted: its fingerprint tables go.
int veriexec_unmounted(uint32_t dev, struct thread *td);
// The /dev/veriexec ioctl (kernel argument records).
int veriexec_ioctl(struct cdev *dev, u_long cmd, caddr_t data, int fflag, struct thread *td);
// Empties both lists, the state and the debug level.
void verifiedexecattach(void *);
__END_DECLS
