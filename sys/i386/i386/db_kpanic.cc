// The panic trace file: when "debug.log_panic_trace" is set and a root file
// system exists, a panic appends its message and stack trace, line by line
// as the console shows them, to /var/tmp/kpanic. The directory is writable
// by everyone, so the file is opened without following a final symbolic
// link: a planted link must not aim a panic's writes at another file.

#include "ddb/ddb.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"

extern "C" void db_trace_self(void);
extern void (*dogreset)(int);

int log_panic_trace;
SYSCTL_INT(_debug, OID_AUTO, log_panic_trace, CTLFLAG_RW, &log_panic_trace, 0,
           "log the panic's stack trace to /var/tmp/kpanic");

struct vnode *db_log_vp;
char db_putchar_buf[513];
int db_putchar_bufx;

namespace {
constexpr char kPanicFile[] = "/var/tmp/kpanic";
constexpr int kLineMax = 512;
struct ucred *db_log_cred;
struct thread *db_log_td;

void pat_watchdog() {
  if (dogreset != nullptr) dogreset(-1);
}

void flush_line() {
  db_putchar_buf[db_putchar_bufx++] = '\n';
  int resid;
  // Write errors are ignored: the panic goes on.
  (void)vn_rdwr(DIR_WRITE, db_log_vp, db_putchar_buf, db_putchar_bufx, 0, SEG_SYS,
                IOF_UNIT | IOF_APPEND | IOF_NODELOCKED, db_log_cred, nullptr, &resid, db_log_td);
  db_putchar_bufx = 0;
}
}  // namespace

extern "C" {

void db_putchar_log(int c, void *arg) {
  db_putchar(c, arg);
  if (c == '\n') {
    flush_line();
    return;
  }
  if (db_putchar_bufx == kLineMax) flush_line();  // the character starts the next piece
  db_putchar_buf[db_putchar_bufx++] = static_cast<char>(c);
}

int db_log_stktrc(const char *msg) {
  struct thread *td = curthread;
  if (td->td_proc == nullptr) td->td_proc = &proc0;
  struct ucred *cred = td->td_ucred != nullptr ? td->td_ucred : proc0.p_ucred;
  pat_watchdog();
  struct nameidata nd;
  NDINIT(&nd, LOOKUP, 0, SEG_SYS, kPanicFile, td);
  int flags = FMODE_WRITE | O_APPEND | O_CREAT | O_NOFOLLOW;
  int error = vn_open_cred(&nd, &flags, 0660, cred, -1);
  pat_watchdog();
  if (error == EISDIR) {
    // A directory refuses an open for writing before its type is seen.
    printf("%s is not a regular file, kernel stack trace not logged\n", kPanicFile);
    return EINVAL;
  }
  if (error != 0) {
    printf("Failed to open %s\n", kPanicFile);
    return error;
  }
  NDFREE(&nd, ND_ONLY_BUFFER);
  struct vnode *vp = nd.ni_vp;
  if (vp->v_type != VREG) {
    printf("%s is not a regular file, kernel stack trace not logged\n", kPanicFile);
    error = EINVAL;
  } else {
    db_log_vp = vp;
    db_log_cred = cred;
    db_log_td = td;
    db_putchar_bufx = 0;
    do_db_putchar_log = db_putchar_log;
    (void)VOP_LEASE(vp, td, cred, LEASE_WRITE);
    db_printf("panic: %s\nKernel Stack Trace:\n\n", msg);
    pat_watchdog();
    db_trace_self();
    pat_watchdog();
    db_printf("\n\n");
  }
  do_db_putchar_log = nullptr;
  (void)VOP_UNLOCK(vp, 0, td);
  (void)vn_close(vp, flags, cred, td);
  db_log_vp = nullptr;
  return error;
}

int db_log_stack_trace_cmd(const char *msg) {
  if (log_panic_trace != 0 && rootvnode != nullptr) {
    do_db_log_stack_trace_cmd = nullptr;  // a nested panic writes no second trace
    return db_log_stktrc(msg) == 0 ? 1 : 0;
  }
  db_trace_self();
  return 0;
}

}  // extern "C"
