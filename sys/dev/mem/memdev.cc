// The memory-device module: the switch of /dev/mem and /dev/kmem, their
// creation, and the open-time checks for writing. Reading, writing, mapping
// and the control requests are the machine layer's.

#include "dev/mem/memdev.h"

#include "sys/errno.h"
#include "sys/exec_verified.h"
#include "sys/kernel.h"
#include "sys/module.h"
#include "sys/proc.h"
#include "sys/systm.h"

namespace {
constexpr int kFWrite = 0x2;
struct cdev *memdev, *kmemdev;
}  // namespace

struct cdevsw mem_cdevsw = {
    D_VERSION, D_MEM | D_NEEDGIANT, "mem", memopen, nullptr, nullptr, memrw, memrw, memioctl, nullptr, memmmap,
};

extern "C" int memopen(struct cdev *dev, int flags, int, struct thread *td) {
  if ((flags & kFWrite) == 0) return 0;
  switch (minor(dev)) {
    case CDEV_MINOR_MEM:
      if (proc_exec_verified(td->td_proc)) return 0;
      return securelevel_gt(td->td_ucred, 0);
    case CDEV_MINOR_KMEM:
      return securelevel_gt(td->td_ucred, 0);
    default:
      return 0;
  }
}

extern "C" int mem_modevent(module_t, int type, void *) {
  return device_modevent(
      type,
      [] {
        if (bootverbose) printf("mem: <memory>\n");
        dev_mem_md_init();
        memdev = make_dev(&mem_cdevsw, CDEV_MINOR_MEM, UID_ROOT, GID_KMEM, 0640, "mem");
        kmemdev = make_dev(&mem_cdevsw, CDEV_MINOR_KMEM, UID_ROOT, GID_KMEM, 0640, "kmem");
      },
      [] {
        destroy_dev(memdev);
        destroy_dev(kmemdev);
      });
}

namespace {
moduledata_t mem_mod = {"mem", mem_modevent, nullptr};
}
DECLARE_MODULE(mem, mem_mod, SI_SUB_DRIVERS, SI_ORDER_MIDDLE);
