#pragma once
// The floating-point unit: lazy saving of its state across switches.

#include "sys/types.h"

union savefpu;
struct thread;

__BEGIN_DECLS
void npxsave(union savefpu *addr);
void npxdrop(void);
__END_DECLS
