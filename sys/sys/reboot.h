#pragma once
// Shutdown flags (the howto word of reboot and boot) and the way down.

#include "sys/cdefs.h"
#include "sys/types.h"

#define RB_AUTOBOOT 0x0
#define RB_NOSYNC 0x4         // do not sync disks
#define RB_HALT 0x8           // stop instead of resetting
#define RB_KDB 0x40           // enter the debugger at boot
#define RB_DUMP 0x100         // the shutdown follows a panic: dump
#define RB_KILLALL 0x400      // reboot(2) only: signal init and every process first
#define RB_POWEROFF 0x4000    // wait poweroff_delay ms in the final handlers
#define RB_GDB 0x8000         // the remote debugger is the first back end
#define RB_SCRUBMEM 0x800000  // clear physical memory before the reset

struct thread;
struct proc;

struct reboot_args {
  int32_t opt;
};

__BEGIN_DECLS
extern int rebooting;
extern int shutdown_howto;
extern int waittime;
extern int sync_on_panic;
extern int debugger_on_panic;
extern int trace_on_panic;
extern int poweroff_delay;
extern int kproc_shutdown_wait;
extern int issu_state;

// The reboot system call.
int reboot(struct thread *td, struct reboot_args *uap) __kname(reboot);
void shutdown_nice(int howto);
void boot(int howto) __dead2;
void boot_sync_disk(int howto);
void delay_with_yield(int usec);
void print_uptime(void);
void kproc_shutdown(void *arg, int howto);
void shutdown_conf(void *unused);

// The machine's way out: reset the CPU, or stop it for good.
void cpu_reset(void) __dead2;
void cpu_halt(void) __dead2;
__END_DECLS
