// The memory-window device: maps the board's BIOS flash (or, on one board,
// a second user-flash window) for one privileged opener at a time, who may
// then also reach the firmware hub's registers a byte at a time and use
// I/O ports directly. Which windows exist and how write access is opened
// are the board descriptor's.

#include "dev/lodren/lodren.h"

#include "dev/io/iodev.h"
#include "machine/frame.h"
#include "platform/qrv_re.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "vm/pmap.h"

namespace {

constexpr uint32_t kHubFirst = 0xffb00000, kHubEnd = 0xffc00000;

void *biosmap;       // the mapped window, null when none
void *bios_lockmap;  // the board's mapping of the hub registers
vm_size_t biosmap_len;
int biosopen;
struct cdev *uflash_dev, *bios_dev_node;

// The node's window: base and last offset; false when it has none.
bool window_of(int unit, uint32_t *base, uint32_t *last) {
  if (unit == LODREN_MINOR_UFLASH) {
    *base = this_re->uflash_base, *last = this_re->uflash_size;
    return this_re->uflash_size != 0;
  }
  *base = this_re->bios_base, *last = this_re->bios_size;
  return true;
}

}  // namespace

struct cdevsw lodren_cdevsw = {D_VERSION, D_MEM, "lodren", lodren_open, nullptr, lodren_close, lodrenrw, lodrenrw,
                               lodren_ioctl};

extern "C" int lodren_open(struct cdev *dev, int, int, struct thread *td) {
  if (int error = suser(td); error != 0) return error;
  if (securelevel_gt(td->td_ucred, 1) != 0) return EPERM;
  if (biosopen != 0) return EBUSY;
  int unit = minor(dev);
  if (unit != LODREN_MINOR_UFLASH && unit != LODREN_MINOR_BIOS) return ENODEV;
  uint32_t base, last;
  if (!window_of(unit, &base, &last)) return ENXIO;
  biosmap_len = static_cast<vm_size_t>(last) + 1;
  biosmap = pmap_mapdev(base, biosmap_len);
  if (biosmap == nullptr) return ENXIO;
  if (int error = this_re->mmopen(&bios_lockmap, &biosmap); error != 0) {
    if (biosmap != nullptr) pmap_unmapdev(reinterpret_cast<vm_offset_t>(biosmap), biosmap_len);
    biosmap = nullptr;
    return error;
  }
  // Boards without window support took the mapping back.
  if (biosmap == nullptr) return ENXIO;
  biosopen = 1;
  td->td_frame->tf_eflags |= static_cast<int32_t>(PSL_IOPL);
  return 0;
}

extern "C" int lodren_close(struct cdev *, int, int, struct thread *td) {
  if (biosmap != nullptr) pmap_unmapdev(reinterpret_cast<vm_offset_t>(biosmap), biosmap_len);
  biosmap = nullptr;
  if (int error = this_re->mmclose(&bios_lockmap); error != 0) return error;
  td->td_frame->tf_eflags &= ~static_cast<int32_t>(PSL_IOPL);
  biosopen = 0;
  return 0;
}

extern "C" int lodrenrw(struct cdev *dev, struct uio *uio, int) {
  int unit = minor(dev);
  if (unit != LODREN_MINOR_UFLASH && unit != LODREN_MINOR_BIOS) return ENODEV;
  uint32_t base, last;
  (void)window_of(unit, &base, &last);
  int error = 0;
  while (uio->remaining > 0 && error == 0) {
    if (uio->vector_count <= 0) panic("lodrenrw");
    struct iovec *iov = uio->vectors;
    if (iov->len == 0) {
      uio->vectors++;
      uio->vector_count--;
      continue;
    }
    if (uio->offset < 0 || uio->offset > static_cast<int64_t>(last) || biosmap == nullptr) return 0;
    int64_t left = static_cast<int64_t>(last) + 1 - uio->offset;
    int n = static_cast<int>(left < iov->len ? left : iov->len);
    error = uiomove(static_cast<uint8_t *>(biosmap) + uio->offset, n, uio);
  }
  return error;
}

extern "C" int lodren_ioctl(struct cdev *dev, u_long cmd, caddr_t data, int, struct thread *) {
  int unit = minor(dev);
  if (unit == LODREN_MINOR_UFLASH) {
    if (this_re->uflash_size == 0) return ENXIO;
  } else if (unit == LODREN_MINOR_BIOS) {
    if (!re_has(RE_F_MEMWIN_IOCTL)) return ENXIO;
  } else {
    return ENODEV;
  }
  auto *arg = reinterpret_cast<struct lodren_byte *>(data);
  if (arg->addr < kHubFirst || arg->addr >= kHubEnd) return ENXIO;
  if (bios_lockmap == nullptr) return ENXIO;
  volatile uint8_t *reg = static_cast<volatile uint8_t *>(bios_lockmap) + (arg->addr - kHubFirst);
  switch (cmd) {
    case LODREN_READ_BYTE: arg->value = *reg; return 0;
    case LODREN_WRITE_BYTE: *reg = arg->value; return 0;
    default: return EINVAL;
  }
}

extern "C" int lodren_modevent(module_t, int type, void *) {
  switch (type) {
    case MOD_LOAD:
      if (bootverbose) printf("lodren: <memory>\n");
      uflash_dev = make_dev(&lodren_cdevsw, LODREN_MINOR_UFLASH, UID_ROOT, GID_KMEM, 0640, "uflash");
      bios_dev_node = make_dev(&lodren_cdevsw, LODREN_MINOR_BIOS, UID_ROOT, GID_KMEM, 0640, "bios");
      return 0;
    case MOD_UNLOAD:
      destroy_dev(uflash_dev);
      destroy_dev(bios_dev_node);
      return 0;
    case MOD_SHUTDOWN:
      return 0;
    default:
      return EOPNOTSUPP;
  }
}

extern "C" void lodren_reset(void) {
  if (biosmap != nullptr) pmap_unmapdev(reinterpret_cast<vm_offset_t>(biosmap), biosmap_len);
  biosmap = bios_lockmap = nullptr;
  biosopen = 0;
}

namespace {
moduledata_t lodren_mod = {"lodren", lodren_modevent, nullptr};
}
DECLARE_MODULE(lodren, lodren_mod, SI_SUB_DRIVERS, SI_ORDER_MIDDLE);
