#pragma once
// The kernel console.

#include "sys/cdefs.h"

__BEGIN_DECLS
void cninit(void);
void cnputc(int c);
int cngetc(void);
int cncheckc(void);
__END_DECLS
