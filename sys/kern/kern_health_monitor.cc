// The CPU-hog monitor: the kernel stamps each CPU when a kernel stretch
// begins (system-call or trap entry, a thread switched in) and checks the
// time when it ends (return to user mode, a switch out, thread exit, trap
// end, panic), reporting stretches above a threshold with the thread and
// what brought it into the kernel. Beside it, a recorder that captures the
// call chain of one chosen place, once per arming.

#include "sys/health_monitor.h"

#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"

// Measures the time between two stamps on a CPU and reports it when it exceeds a threshold, by log
// line or by panic. update_exec_start_time sets the stamp, check_kernel_exec_time compares and
// renews it, and update_exec_reason leaves in the thread what the report will name. Separately,
// kern_backtrace fills one shared record: a write to the state control arms it, the next call
// captures and disarms, and the info control hands the record out once.
int cpu_hog_checking_enable;
int cpu_hog_total_usecs = 500000;
struct timeval cpu_hog_threshold = {0, 500000};
int cpu_hog_panic;
int cpu_hog_checking_suppressed = 1;
int cpu_hog_log_count;
int kern_backtrace_state;

namespace {

// Allocated when the recorder is armed and kept after the capture so that it can still be read;
// writing a state without KBT_ARMED frees it.
struct bt_rec *bt_record;

// The stamping calls may be made only while checking is enabled; otherwise they panic.
void assert_enabled() {
  if (!cpu_hog_checking_enable)
    panic("Assertion %s (file %s, line %d) failed!", "cpu_hog_checking_enable", __FILE__, __LINE__);
}

// The stamp lives in the CPU's own area, where the switch and exit paths
// clear it while the monitor is off.
struct timeval read_stamp() {
  auto *s = PCPU_PTR(exec_start);
  return {s->sec, s->usec};
}
void write_stamp(const struct timeval &tv) {
  auto *s = PCPU_PTR(exec_start);
  s->sec = static_cast<int32_t>(tv.tv_sec);
  s->usec = static_cast<int32_t>(tv.tv_usec);
}

}  // namespace

void update_exec_start_time(void) {
  assert_enabled();
  struct timeval now;
  microuptime(&now);
  write_stamp(now);
}

void update_exec_reason(struct thread *td, uint8_t reason, uint32_t code) {
  td->td_exec_reason = reason;
  td->td_exec_code = code;
}

void check_kernel_exec_time(void) {
  assert_enabled();
  struct timeval old = read_stamp(), now;
  microuptime(&now);
  // The stamp is renewed before any test, so time spent while reports are suppressed is not
  // charged to the next stretch.
  write_stamp(now);
  // A zero stamp means that no start was recorded, so there is nothing to measure.
  if (cpu_hog_checking_suppressed || (old.tv_sec == 0 && old.tv_usec == 0)) return;
  struct timeval d = {now.tv_sec - old.tv_sec, now.tv_usec - old.tv_usec};
  // Borrows a second when the microseconds go negative: from 10 s 900000 to 11 s 450123 gives 1 s
  // and -449877, which becomes 0 s and 550123.
  if (d.tv_usec < 0) {
    d.tv_sec--;
    d.tv_usec += 1000000;
  }
  const struct timeval &t = cpu_hog_threshold;
  // A stretch exactly as long as the threshold is not reported.
  if (d.tv_sec < t.tv_sec || (d.tv_sec == t.tv_sec && d.tv_usec <= t.tv_usec)) return;
  cpu_hog_log_count++;
  // Splits the time for printing: 550123 microseconds give 550 and 123, shown as 550.123 ms.
  long ms = static_cast<long>(d.tv_sec) * 1000 + d.tv_usec / 1000, frac = d.tv_usec % 1000;
  char text[80];
  struct thread *td = curthread;
  if (td != nullptr) {
    struct proc *p = td->td_proc;
    const char *comm = p != nullptr ? p->p_comm : "";
    int pid = p != nullptr ? p->p_pid : -1;
    if (td->td_exec_reason == EXEC_REASON_SYSCALL || td->td_exec_reason == EXEC_REASON_TRAP)
      snprintf(text, sizeof text, "%s pid %d tid %d %s %d ran for %ld.%03ld ms\n", comm, pid, td->td_tid,
               td->td_exec_reason == EXEC_REASON_SYSCALL ? "syscall" : "trap", static_cast<int>(td->td_exec_code),
               ms, frac);
    else
      snprintf(text, sizeof text, "%s pid %d tid %d ran for %ld.%03ld ms\n", comm, pid, td->td_tid, ms, frac);
  } else {
    snprintf(text, sizeof text, "kernel code path ran for %ld.%03ld ms\n", ms, frac);
  }
  // The text goes through "%s" because it holds a process name, which must not be read as a
  // format.
  if (cpu_hog_panic) panic("%s", text);
  kern_log(LOG_INFO, "%s", text);
}

void suppress_cpu_hog_detection(int flag) { cpu_hog_checking_suppressed = flag; }

// Only 1 turns the panic on; any other value turns it off.
void set_cpu_hog_panic(int flag) { cpu_hog_panic = flag == 1 ? 1 : 0; }

void kern_backtrace(const char *file, int line) {
  if ((kern_backtrace_state & KBT_ARMED) == 0 || bt_record == nullptr) return;
  struct bt_rec *r = bt_record;
  *r = {};
  strncpy(r->file, file, sizeof r->file);
  r->line = line;
  // Starts as zeros, since a zero address ends the list when it is logged.
  vm_offset_t addrs[KBT_ADDRS] = {};
  get_stack_trace(KBT_ADDRS, addrs);
  for (int i = 0; i < KBT_ADDRS; i++) r->addr[i] = static_cast<uint32_t>(addrs[i]);
  if (kern_backtrace_state & KBT_LOG) {
    kern_log(LOG_ERR, "kern_backtrace from %s:%d\n", file, line);
    // The addresses after the recorder's own, numbered from 0.
    for (int i = 1; i < KBT_ADDRS && r->addr[i] != 0; i++)
      kern_log(LOG_ERR, "kern_backtrace addr[%d] 0x%x\n", i - 1, r->addr[i]);
  }
  // Disarms after one capture but keeps the record for the info control.
  kern_backtrace_state = 0;
}

namespace {

int sysctl_set_usec_thresh(SYSCTL_HANDLER_ARGS) {
  // The handler works on a copy, so a rejected value leaves the threshold unchanged.
  int value = cpu_hog_total_usecs;
  int error = sysctl_handle_int(oidp, &value, 0, req);
  if (error != 0 || req->newptr == nullptr) return error;
  if (value <= 0) return EINVAL;
  cpu_hog_total_usecs = value;
  // Keeps the split form in step with the total: 2500000 becomes 2 s and 500000 microseconds.
  cpu_hog_threshold.tv_sec = value / 1000000;
  cpu_hog_threshold.tv_usec = value % 1000000;
  return 0;
}

int sysctl_backtrace_state(SYSCTL_HANDLER_ARGS) {
  int value = kern_backtrace_state;
  int error = sysctl_handle_int(oidp, &value, 0, req);
  if (error != 0 || req->newptr == nullptr) return error;
  if (value & KBT_ARMED) {
    // Arming again reuses the record. The allocation does not wait, so it can fail, and the
    // recorder is then left disarmed.
    if (bt_record == nullptr) bt_record = static_cast<struct bt_rec *>(malloc(sizeof *bt_record, M_TEMP, M_NOWAIT));
    if (bt_record == nullptr) {
      kern_backtrace_state = 0;
      return ENOMEM;
    }
    *bt_record = {};
    kern_backtrace_state = KBT_ARMED | (value & KBT_LOG);
  } else {
    // Disarming also discards a capture that has not been read.
    if (bt_record != nullptr) free(bt_record, M_TEMP);
    bt_record = nullptr;
    kern_backtrace_state = 0;
  }
  return 0;
}

int sysctl_backtrace_info(SYSCTL_HANDLER_ARGS) {
  // Fails both before a capture and after it has been read, since reading clears the record.
  if (bt_record == nullptr || bt_record->addr[0] == 0) return ENOENT;
  int error = SYSCTL_OUT(req, bt_record, sizeof *bt_record);
  *bt_record = {};
  return error;
}

}  // namespace

SYSCTL_INT(_kern, OID_AUTO, cpu_hog_checking_enable, CTLFLAG_RW, &cpu_hog_checking_enable, 0,
           "Enable logging of threads which hog the cpu in kernel mode");
SYSCTL_PROC(_kern, OID_AUTO, cpu_hog_thresh_usecs, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_set_usec_thresh, "I",
            "");
SYSCTL_INT(_kern, OID_AUTO, cpu_hog_panic, CTLFLAG_RW, &cpu_hog_panic, 0,
           "Enable panicking the kernel when threads hog the cpuin kernel mode");
SYSCTL_PROC(_debug, OID_AUTO, kern_backtrace_state, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_backtrace_state, "I",
            "Kernel backtrace state");
SYSCTL_PROC(_debug, OID_AUTO, kern_backtrace_info, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0, sysctl_backtrace_info, "S",
            "Kernel backtrace info");
