#pragma once
// The platform system call of the router's management processes, and the
// common handling of a FIPS self-test failure.

#include "sys/cdefs.h"
#include "sys/types.h"

struct thread;

#define QORVSYS_PFE_DISCONNECT 1
#define QORVSYS_SCB_RESET 2
#define QORVSYS_CFEB_NMI 3
#define QORVSYS_WATCHDOG_SET 4
#define QORVSYS_WATCHDOG_CLEAR 5
#define QORVSYS_FIPS_ERROR 6
#define QORVSYS_FIPS_SET_LEVEL 7
#define QORVSYS_FIPS_GET_LEVEL 8
#define QORVSYS_VERIEXEC_CHECK 9
#define QORVSYS_PROC_EVENTS 10
#define QORVSYS_CPU_BIND 11
#define QORVSYS_CPU_UNBIND 12

#define FIPS_LEVEL_MAX 2
#define FIPS_CODE_NOPANIC 9  // a report that never panics

// The FIPS report record (user memory, 12 bytes).
struct fips_report {
  int32_t code;
  int32_t length;
  uint32_t message;  // user address of the text
};
static_assert(sizeof(struct fips_report) == 12);

// The process-event request (user memory, 12 bytes).
struct qorvsys_proc_events {
  int32_t kqueue_fd;
  uint32_t fflags;
  uint32_t udata;
};
static_assert(sizeof(struct qorvsys_proc_events) == 12);

extern int fips_level;  // only rises, at most FIPS_LEVEL_MAX

__BEGIN_DECLS
// System call 159: command, argument.
int sys_qorvsys(struct thread *td, const uint32_t *args);
// Logs the failure, may panic, and ends the reporting process with SIGABRT
// (EPERM without a process).
int fips_error(struct thread *td, int code, const char *msg);
// Every device on the forwarding engines is marked absent and down, so
// that the engines' peers drop them.
void if_pfe_disconnect_all(void);
__END_DECLS
