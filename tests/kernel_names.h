/*
 * Binds kern_ names to the kernel's halvern_ link symbols through asm labels, so a host test can
 * call the kernel's routine beside the C library's one of the same plain name. The declarations
 * exist only when HALVERN_HOSTED is defined; without it the header brings in nothing but
 * sys/types.h.
 */
#pragma once
// Kernel routines whose declarations the kernel headers leave out of host
// sources (the host C library declares them differently), reached here by
// their kernel link names.

#include "sys/types.h"

#if defined(HALVERN_HOSTED)
extern "C" {
// The label replaces the symbol name outright, so a wrong string compiles and fails only at link
// time.
char *kern_strchr(const char *s, int c) __asm__("halvern_strchr");
char *kern_strrchr(const char *s, int c) __asm__("halvern_strrchr");
char *kern_strstr(const char *s, const char *find) __asm__("halvern_strstr");
quad_t kern_strtoq(const char *nptr, char **endptr, int base) __asm__("halvern_strtoq");
u_quad_t kern_strtouq(const char *nptr, char **endptr, int base) __asm__("halvern_strtouq");
// A forward declaration is enough here, since the allocator calls pass only pointers to it.
struct malloc_type;
void *kern_malloc(size_t size, struct malloc_type *type, int flags) __asm__("halvern_malloc");
void kern_free(void *addr, struct malloc_type *type) __asm__("halvern_free");
void kern_syscall(struct trapframe *frame) __asm__("halvern_syscall");
int kern_getpid(struct thread *td, void *args) __asm__("halvern_getpid");
int kern_sigreturn(struct thread *td, struct sigreturn_args *uap) __asm__("halvern_sigreturn");

struct getdomainname_args;
struct uname_args;
int kern_getdomainname(struct thread *td, struct getdomainname_args *uap) __asm__("halvern_getdomainname");
// Takes the same argument structure as kern_getdomainname.
int kern_setdomainname(struct thread *td, struct getdomainname_args *uap) __asm__("halvern_setdomainname");
int kern_uname(struct thread *td, struct uname_args *uap) __asm__("halvern_uname");
void *kern_realloc(void *addr, size_t size, struct malloc_type *type, int flags) __asm__("halvern_realloc");
void *kern_reallocf(void *addr, size_t size, struct malloc_type *type, int flags) __asm__("halvern_reallocf");
}
#endif
