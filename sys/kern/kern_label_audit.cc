// The access-control label and security-event audit calls: this system
// has neither, so each call is refused with ENOSYS, silently.

#include "sys/errno.h"

struct thread;

extern "C" {
#define NO_SUCH_CALL(name) \
  int sys_##name(struct thread *, void *) { return ENOSYS; }
NO_SUCH_CALL(__mac_get_proc)
NO_SUCH_CALL(__mac_set_proc)
NO_SUCH_CALL(__mac_get_fd)
NO_SUCH_CALL(__mac_get_file)
NO_SUCH_CALL(__mac_set_fd)
NO_SUCH_CALL(__mac_set_file)
NO_SUCH_CALL(mac_syscall)
NO_SUCH_CALL(__mac_get_pid)
NO_SUCH_CALL(__mac_get_link)
NO_SUCH_CALL(__mac_set_link)
NO_SUCH_CALL(audit)
NO_SUCH_CALL(auditon)
NO_SUCH_CALL(getauid)
NO_SUCH_CALL(setauid)
NO_SUCH_CALL(getaudit)
NO_SUCH_CALL(setaudit)
NO_SUCH_CALL(getaudit_addr)
NO_SUCH_CALL(setaudit_addr)
NO_SUCH_CALL(auditctl)
}
