// /dev/io: the superuser opens it to reach I/O ports directly from its own
// program; the grant lives in the saved EFLAGS of the opening thread.

#include "dev/io/iodev.h"

#include "machine/frame.h"
#include "sys/errno.h"
#include "sys/exec_verified.h"
#include "sys/kernel.h"
#include "sys/proc.h"
#include "sys/systm.h"

namespace {
struct cdev *iodev;
}

struct cdevsw io_cdevsw = {D_VERSION, D_NEEDGIANT, "io", ioopen, nullptr, ioclose};

extern "C" int ioopen(struct cdev *, int, int, struct thread *td) {
  int error = suser(td);
  if (error != 0) return error;
  if (!proc_exec_verified(td->td_proc)) {
    error = securelevel_gt(td->td_ucred, 0);
    if (error != 0) return error;
  }
  td->td_frame->tf_eflags |= static_cast<int32_t>(PSL_IOPL);
  return 0;
}

extern "C" int ioclose(struct cdev *, int, int, struct thread *td) {
  td->td_frame->tf_eflags &= ~static_cast<int32_t>(PSL_IOPL);
  return 0;
}

extern "C" int io_modevent(module_t, int type, void *) {
  return device_modevent(
      type,
      [] {
        if (bootverbose) printf("io: <I/O>\n");
        iodev = make_dev(&io_cdevsw, CDEV_MINOR_IO, UID_ROOT, GID_WHEEL, 0600, "io");
      },
      [] {
        destroy_dev(iodev);
      });
}

namespace {
moduledata_t io_mod = {"io", io_modevent, nullptr};
}
DECLARE_MODULE(io, io_mod, SI_SUB_DRIVERS, SI_ORDER_MIDDLE);
