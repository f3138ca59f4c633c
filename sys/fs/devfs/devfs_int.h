#pragma once
// The device file system's side of character-device records.

#include "sys/cdefs.h"
#include "sys/types.h"

struct cdev;

__BEGIN_DECLS
// A zeroed record with the cdev first; may sleep, never fails.
struct cdev *devfs_alloc(void);
// Releases a record and what it holds.
void devfs_free(struct cdev *dev);
// With the device lock held: publishes the record (one reference).
void devfs_create(struct cdev *dev);
// With the device lock held: withdraws the record's node.
void devfs_destroy(struct cdev *dev);
// Bumped by every publication and withdrawal.
extern u_int devfs_generation;
__END_DECLS
