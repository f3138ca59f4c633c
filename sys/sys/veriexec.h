#pragma once
// Verified execution as the file-system code sees it: the state words, the
// fingerprint tables of files and of devices, and the evaluation and
// comparison of a file's fingerprint.

#include "sys/cdefs.h"
#include "sys/types.h"

struct thread;
struct vnode;
struct veriexec_entry;
struct veriexec_list;

#define VERIEXEC_STATE_ACTIVE 0x2  // fingerprints are compared at open

// A vnode's fp_status.
#define FINGERPRINT_NOTEVAL 0  // not evaluated
#define FINGERPRINT_VALID 1    // matches
#define FINGERPRINT_INDIRECT 2 // matches, found by the exec-time check
#define FINGERPRINT_NOMATCH 3  // does not match
#define FINGERPRINT_NOENTRY 4  // the device has a table, the file is not in it
#define FINGERPRINT_NODEV 5    // no table for the device

#define VERIEXEC_MAXDIGEST 64

extern int veriexec_state;
extern int veriexec_debug;
extern struct veriexec_list veriexec_file_tables;  // the tables of files
extern struct veriexec_list veriexec_dev_tables;   // the loaded device tables

__BEGIN_DECLS
struct veriexec_entry *get_veriexec_inode(struct veriexec_list *list, uint32_t dev, uint32_t ino, int *found_dev);
int evaluate_fingerprint(struct vnode *vp, struct veriexec_entry *ent, struct thread *td, uint64_t size,
                         unsigned char *digest);
int fingerprintcmp(struct veriexec_entry *ent, const unsigned char *digest);
// A file system of that device was unmounted: its fingerprint tables go.
void veriexec_unmounted(uint32_t dev, struct thread *td);
__END_DECLS
