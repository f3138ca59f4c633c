// interim: the root-mount candidates belong to the mount code, which does
// not exist yet; until it lands they are a list that a preloaded memory
// disk names itself in and nothing reads.

#include "sys/cdefs.h"

extern "C" {
__weak const char *rootdevnames[2];
}
