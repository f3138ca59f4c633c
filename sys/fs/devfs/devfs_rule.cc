// Rules and rulesets of the device file system.
// interim: rulesets are not built yet; no rule changes a new entry.

#include "fs/devfs/devfs.h"

void devfs_rules_apply(struct devfs_mnt *, struct devfs_dirent *) {}
