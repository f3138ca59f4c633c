#pragma once
// Kernel tracing: the record types, the facility bits a process is traced
// for, and the recording points the rest of the kernel calls.

#include "sys/cdefs.h"
#include "sys/signal.h"
#include "sys/types.h"

// Record types; facility bit n is 1 << type.
#define KTR_SYSCALL 1
#define KTR_SYSRET 2
#define KTR_NAMEI 3
#define KTR_GENIO 4
#define KTR_PSIG 5
#define KTR_CSW 6
#define KTR_USER 7
#define KTR_DROP 0x8000  // set in the type of the first record after a drop

#define KTRFAC_PSIG (1 << KTR_PSIG)
#define KTRFAC_NAMEI (1 << KTR_NAMEI)
#define KTRFAC_GENIO (1 << KTR_GENIO)
#define KTRFAC_USER (1 << KTR_USER)

__BEGIN_DECLS
void ktrpsig(int sig, uint32_t action, const struct __sigset *mask, int code);
void ktrnamei(const char *path);
__END_DECLS
