#pragma once
// The CPU-hog monitor, which reports kernel stretches longer than a
// threshold, and the one-shot kernel backtrace recorder.

#include "sys/cdefs.h"
#include "sys/time.h"
#include "sys/types.h"

struct thread;

#define EXEC_REASON_NONE 0
#define EXEC_REASON_SYSCALL 1
#define EXEC_REASON_TRAP 2

// kern_backtrace_state bits.
#define KBT_ARMED 0x1
#define KBT_LOG 0x2
#define KBT_ADDRS 10

// The record of debug.kern_backtrace_info (96 bytes).
struct bt_rec {
  uint32_t addr[KBT_ADDRS];  // innermost first
  int32_t line;
  char file[49];             // not necessarily terminated
  uint8_t pad[3];
};
static_assert(sizeof(struct bt_rec) == 96);

__BEGIN_DECLS
extern int cpu_hog_checking_enable;
extern int cpu_hog_total_usecs;
extern struct timeval cpu_hog_threshold;
extern int cpu_hog_panic;
extern int cpu_hog_checking_suppressed;
extern int cpu_hog_log_count;
extern int kern_backtrace_state;

void update_exec_start_time(void);
void update_exec_reason(struct thread *td, uint8_t reason, uint32_t code);
void check_kernel_exec_time(void);
void suppress_cpu_hog_detection(int flag);
void set_cpu_hog_panic(int flag);
// Records the call chain once per arming.
void kern_backtrace(const char *file, int line);
__END_DECLS
