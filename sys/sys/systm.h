#pragma once
// Kernel-wide services: text output, panic and assertions, and the basic
// memory and string routines.

#include "sys/cdefs.h"
#include "sys/libkern.h"
#include "sys/stdarg.h"
#include "sys/types.h"

struct mtx;
struct proc;
struct tty;
struct uio;

__BEGIN_DECLS
// Output through the kernel formatter (console, terminal, message buffer).
int printf(const char *fmt, ...) __kname(printf) __printflike(1, 2);
int vprintf(const char *fmt, va_list ap) __kname(vprintf);
int sprintf(char *buf, const char *fmt, ...) __kname_libc(sprintf) __printflike(2, 3);
int vsprintf(char *buf, const char *fmt, va_list ap) __kname_libc(vsprintf);
int snprintf(char *buf, size_t size, const char *fmt, ...) __kname_libc(snprintf) __printflike(3, 4);
int vsnprintf(char *buf, size_t size, const char *fmt, va_list ap) __kname_libc(vsnprintf);
int vsnrprintf(char *buf, size_t size, int radix, const char *fmt, va_list ap);
int kvprintf(const char *fmt, void (*func)(int, void *), void *arg, int radix, va_list ap);
char *ksprintn(char *nbuf, uintmax_t num, int base, int *lenp);
void kern_log(int pri, const char *fmt, ...) __printflike(2, 3);
void logv(int pri, const char *fmt, va_list ap);
int uprintf(const char *fmt, ...) __printflike(1, 2);
void tprintf(struct proc *p, int pri, const char *fmt, ...) __printflike(3, 4);
int ttyprintf(struct tty *tp, const char *fmt, ...) __printflike(2, 3);
void tablefull(const char *tab);
void log_console(struct uio *uio);
void hexdump(const void *ptr, int length, const char *hdr, int flags);
extern int log_open;  // the log device is open: kern_log goes to the log
void log_drvinit(void *);  // start-up record that creates the log device

// hexdump flags: bytes per line in the low byte (0 = 16), the delimiter
// before each byte in the next, and parts to leave out.
#define HD_COLUMN_MASK 0xff
#define HD_DELIM_MASK 0xff00
#define HD_OMIT_COUNT (1 << 16)
#define HD_OMIT_HEX (1 << 17)
#define HD_OMIT_CHARS (1 << 18)

// Return addresses of the current call chain, innermost first; entries
// past the end of the chain are 0.
void get_stack_trace(int count, vm_offset_t *array);
vm_offset_t get_caller(void);

// Sleep and wakeup on a channel.
int msleep(void *chan, struct mtx *mtx, int pri, const char *wmesg, int timo);
int tsleep(void *chan, int pri, const char *wmesg, int timo);
void wakeup(void *chan);
void wakeup_one(void *chan);
#define PCATCH 0x100  // a signal interrupts the sleep
#define PDROP 0x200   // leave the mutex released on return
#define PZERO 84
// The host C library renames its scanners; host sources reach these through
// the names of tests/helpers/knames.h.
#if !defined(HALVERN_HOST_CXX)
int sscanf(const char *ibuf, const char *fmt, ...) __kname(sscanf);
int vsscanf(const char *ibuf, const char *fmt, va_list ap) __kname(vsscanf);
#endif

// Access to user memory. User addresses are i386 addresses on both targets;
// a fault gives EFAULT, never a trap in the caller.
int copyin(const void *udaddr, void *kaddr, size_t len);
int copyout(const void *kaddr, void *udaddr, size_t len);
int copyinstr(const void *udaddr, void *kaddr, size_t len, size_t *lencopied);
int copyoutstr(const void *kaddr, void *udaddr, size_t len, size_t *lencopied);
int copystr(const void *kfaddr, void *kdaddr, size_t len, size_t *lencopied);
int fubyte(const void *base);
int32_t fuword(const void *base);
int32_t fuword32(const void *base);
int32_t fuword16(const void *base);  // zero-extended, or -1
int subyte(void *base, int byte);
int suword(void *base, int32_t word);
int suword32(void *base, int32_t word);
int suword16(void *base, int word);

// 0 when the thread's credential is the superuser's, else EPERM.
struct thread;
[[nodiscard]] int suser(struct thread *td);
struct ucred;
// The same check on a credential. Flag 2 tests the real uid instead of the
// effective one; flag 1, which many callers pass for "allowed in a jail",
// does not change the result: whether a jailed superuser holds the privilege
// is the jail rule's answer alone.
[[nodiscard]] int suser_cred(struct ucred *cred, int flags);
// EPERM when the secure level seen by the credential is above `level`.
[[nodiscard]] int securelevel_gt(struct ucred *cred, int level);
[[nodiscard]] int securelevel_ge(struct ucred *cred, int level);
extern int securelevel;

// Critical sections: no preemption of the current thread while nested.
void critical_enter(void);
void critical_exit(void);

// Sleeping on a wait channel and waking its sleepers.
int msleep(void *chan, struct mtx *mtx, int pri, const char *wmesg, int timo);
void wakeup(void *chan);
void wakeup_one(void *chan);

extern const char *panicstr;
void panic(const char *fmt, ...) __dead2 __printflike(1, 2);
__END_DECLS

#if defined(INVARIANTS)
#define KASSERT(exp, msg) \
  do {                    \
    if (__predict_false(!(exp))) panic msg; \
  } while (0)
#else
#define KASSERT(exp, msg) \
  do {                    \
  } while (0)
#endif

// The kernel's assertion form: "Assertion %s (file %s, line %d) failed!".
#define MPASS(ex) MPASS4(ex, #ex, __FILE__, __LINE__)
#define MPASS4(ex, what, file, line) \
  KASSERT((ex), ("Assertion %s (file %s, line %d) failed!", what, file, line))
#define CTASSERT(x) static_assert(x, #x)
