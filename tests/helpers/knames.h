#pragma once
// Kernel routines of the helper modules whose names the host C library also
// declares (differently), reached by their kernel link names.

#include <cstddef>
#include <cstdint>

#if defined(HALVERN_HOSTED)
extern "C" {
struct malloc_type;
void kern_free(void *addr, struct malloc_type *type) __asm__("halvern_free");
char *kern_strncpy(char *dst, const char *src, size_t len) __asm__("halvern_strncpy");
int kern_sscanf(const char *ibuf, const char *fmt, ...) __asm__("halvern_sscanf");
unsigned long kern_random(void) __asm__("halvern_random");
void kern_srandom(unsigned long seed) __asm__("halvern_srandom");
}
#endif
