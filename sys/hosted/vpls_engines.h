#pragma once
// The hosted board's VPLS hooks (vpls_engines.cc), registered at start-up.

#include "sys/cdefs.h"

#define VPLS_ENGINES_COOKIE_LEN 12

__BEGIN_DECLS
// Registers the board's aging-query, engine-list, flood-cookie and
// flood-output hooks in place of whatever table was registered.
void vpls_engines_register(void);
__END_DECLS
