#pragma once
// The kernel environment routines whose names the host C library also uses,
// reached by their kernel link names.

#include "sys/types.h"

#if defined(HALVERN_HOSTED)
extern "C" {
char *kern_getenv(const char *name) __asm__("halvern_getenv");
int kern_setenv(const char *name, const char *value) __asm__("halvern_setenv");
int kern_unsetenv(const char *name) __asm__("halvern_unsetenv");
}
#endif
