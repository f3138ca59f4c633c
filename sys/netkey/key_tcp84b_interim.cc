// interim: the security-association database of key management is not
// built, so TCP never holds an SA and these references are never taken.
// The definitions are weak so that key management replaces them.

#include "netinet/tcp_var.h"

#include "sys/cdefs.h"

__weak struct secasvar *key_dupsav(struct secasvar *sav) { return sav; }
__weak void key_freesav(struct secasvar *) {}
