// The PIC-processor access device. The programs that load and drive the
// packet processors of the FPC slots coordinate through it: each slot has
// a reader/writer lock owned by process ids, a need-reload flag that
// keeps readers out until a loader has written the processor, and a
// counter by which a waiting writer asks readers to let go. Locks of an
// exiting process are dropped; when the registered supervisor exits, the
// processors it was reading are marked for reload and their handshake
// words cleared. The board GPIO code takes the same lock around a slot
// reset.

#include "dev/pfpc/pfpc.h"

#include "dev/pci/pcivar.h"
#include "platform/qrv_prodinfo.h"
#include "platform/qrv_re.h"
#include "platform/qrv_slot_lock.h"
#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "vm/pmap.h"

MALLOC_DEFINE(M_PFPC, "pfpc", "PIC-processor device");

extern "C" {
struct pfpc_lock *pfpc_locks;
uint32_t *pfpc_info;
int pfpc_nslots;
int pfpc_locking = 1;
int pfpc_debug_enabled;
struct proc *pfpc_cleanup_proc;
}

namespace {

constexpr int kReaders = 5;
constexpr int kLockPri = 76;
struct cdev *pfpc_dev;
eventhandler_tag cleanup_tag;

struct proc *current_proc() {
  struct thread *td = curthread;
  return td != nullptr ? td->td_proc : nullptr;
}
int32_t current_pid() {
  struct proc *p = current_proc();
  return p != nullptr ? static_cast<int32_t>(p->p_pid) : 0;
}

struct pfpc_lock *slot_of(int slot) {
  return pfpc_locks != nullptr && slot >= 0 && slot < pfpc_nslots ? &pfpc_locks[slot] : nullptr;
}

bool is_reader(const struct pfpc_lock *l, int32_t pid) {
  for (int32_t r : l->readers)
    if (r == pid) return true;
  return false;
}
bool any_reader(const struct pfpc_lock *l) {
  for (int32_t r : l->readers)
    if (r != 0) return true;
  return false;
}
int32_t *free_reader(struct pfpc_lock *l) {
  for (int32_t &r : l->readers)
    if (r == 0) return &r;
  return nullptr;
}

void lock_dump(const char *op, int slot, struct proc *p) {
  if (!pfpc_debug_enabled) return;
  struct pfpc_lock *l = slot_of(slot);
  printf("lock dump(%s,%d, %s, %d):\n", op, slot, p != nullptr ? p->p_comm : "",
         p != nullptr ? static_cast<int>(p->p_pid) : 0);
  if (l == nullptr) return;
  printf("need reload=%d\n", l->need_reload);
  printf("writer lock=%d\n", l->writer);
  for (int32_t r : l->readers)
    if (r != 0) printf("reader lock=%d\n", r);
}

// Takes the read lock for pid, waiting for a writer, a free reader entry
// and a loaded processor; 1 when pid already held it.
int take_read(struct pfpc_lock *l, int32_t pid) {
  if (is_reader(l, pid)) return 1;
  while (l->writer != 0 || free_reader(l) == nullptr || l->need_reload)
    (void)tsleep(l, kLockPri, "pfpc read lock", 0);
  *free_reader(l) = pid;
  return 0;
}

void do_release_lock(int slot, struct proc *p, bool by_request) {
  struct pfpc_lock *l = slot_of(slot);
  if (!pfpc_locking || l == nullptr) return;
  int32_t pid = p != nullptr ? static_cast<int32_t>(p->p_pid) : 0;
  bool cleared = false;
  for (int32_t &r : l->readers)
    if (r == pid) r = 0, cleared = true;
  if (l->writer == pid) l->writer = 0, cleared = true;
  if (cleared) wakeup(l);
  if (!any_reader(l) && l->writer == 0) l->unlock_requests = 0;
  lock_dump(by_request ? "unlock" : "at exit unlock", slot, p);
}

}  // namespace

// --- Locks ---------------------------------------------------------------------

extern "C" void pfpc_r_lock(int slot, int *result) {
  struct pfpc_lock *l = slot_of(slot);
  *result = 0;
  if (!pfpc_locking || l == nullptr) return;
  *result = take_read(l, current_pid());
  lock_dump("read lock", slot, current_proc());
}

extern "C" void pfpc_w_lock(int slot, int *result) {
  struct pfpc_lock *l = slot_of(slot);
  *result = 0;
  if (!pfpc_locking || l == nullptr) return;
  int32_t pid = current_pid();
  if (l->writer == pid) {
    *result = 1;
    return;
  }
  while (any_reader(l) || l->writer != 0) {
    l->unlock_requests++;
    (void)tsleep(l, kLockPri, "pfpc write lock", 0);
  }
  l->writer = pid;
  lock_dump("write lock", slot, current_proc());
}

extern "C" int pfpc_cond_read_lock(int slot, int *result) {
  *result = 0;
  if (!pfpc_locking) return 1;
  struct pfpc_lock *l = slot_of(slot);
  if (l == nullptr || l->writer != 0 || l->need_reload) return 0;
  *result = take_read(l, current_pid());
  lock_dump("cond read lock", slot, current_proc());
  return 1;
}

extern "C" void pfpc_release_lock(int slot) { do_release_lock(slot, current_proc(), true); }

extern "C" void pfpc_clr_need_reload_flag(int slot) {
  struct pfpc_lock *l = slot_of(slot);
  if (!pfpc_locking || l == nullptr) return;
  struct proc *p = current_proc();
  if (l->writer != current_pid())
    printf("Not write locked! %s pid=%d\n", p != nullptr ? p->p_comm : "", static_cast<int>(current_pid()));
  l->need_reload = 0;
}

namespace {
void set_need_reload_flag(int slot) {
  struct pfpc_lock *l = slot_of(slot);
  if (pfpc_locking && l != nullptr) l->need_reload = 1;
}
}  // namespace

// --- Clean-up at exit --------------------------------------------------------------

extern "C" void pfpc_cleanup_register(void) {
  struct proc *p = current_proc();
  if (p == nullptr) return;
  if (p == pfpc_cleanup_proc) {
    printf("%s IXP at exit is already registered!\n", "pfpc_cleanup_register");
    return;
  }
  pfpc_cleanup_proc = p;
  cleanup_tag = EVENTHANDLER_REGISTER(process_exit, clean_up_pfpcs, nullptr, 10000);
}

extern "C" int pci_get_logical_slot(int bus, int device) {
  if (qrv_product_simulation) return qrv_product_type == 16 ? 0 : device % 4;
  const uint8_t *tbl = this_re->pci_slot_tbl;
  if (tbl == nullptr) return 0;
  for (int i = 0; tbl[2 * i] != 255; i++)
    if (tbl[2 * i] == bus && tbl[2 * i + 1] == device) return i;
  return 255;
}

namespace {

constexpr uint32_t kPq2Id = 0x18c11057, kIxpId = 0x85008086;
constexpr int kMaxWindows = 6;
constexpr uint32_t kIxpWindow = 16u << 20;

// A processor's windows as the clean-up sees them: where each lies in the
// processor's own address space and where the kernel mapped it.
struct pfpc_window {
  uint32_t base;
  void *map;
  uint32_t size;
  uint64_t start, end;  // in the processor's space, end exclusive
};
struct pfpc_ctx {
  pfpc_window win[kMaxWindows];
  int nwin;
  int first;  // the first window used for translation
  int slot;
};

uint32_t le32(const void *p) {
  const auto *b = static_cast<const volatile uint8_t *>(p);
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
         static_cast<uint32_t>(b[3]) << 24;
}

void unmap_ctx(pfpc_ctx *c) {
  for (int i = 0; i < c->nwin; i++)
    if (c->win[i].map != nullptr) pmap_unmapdev(reinterpret_cast<vm_offset_t>(c->win[i].map), c->win[i].size);
}

void *pfpc_get_vaddr(pfpc_ctx *c, uint32_t addr) {
  for (int i = c->first; i < c->nwin; i++) {
    const pfpc_window &w = c->win[i];
    if (w.map == nullptr || addr < w.start || static_cast<uint64_t>(addr) + 4 > w.end) continue;
    return static_cast<uint8_t *>(w.map) + (addr - w.start);
  }
  return nullptr;
}

void pfpc_check_and_clean(pfpc_ctx *c, struct proc *p) {
  if (c->slot < 0 || c->slot >= pfpc_nslots) return;
  struct pfpc_lock *l = &pfpc_locks[c->slot];
  if (pfpc_locking && !is_reader(l, static_cast<int32_t>(p->p_pid))) return;
  if (uint32_t info = pfpc_info[c->slot]; info != 0) {
    const uint32_t words[2] = {info, info + 4};  // the two handshake words
    for (uint32_t a : words)
      if (auto *w = static_cast<volatile uint32_t *>(pfpc_get_vaddr(c, a))) *w = 0;
  }
  l->need_reload = 1;
  do_release_lock(c->slot, p, false);
}

// The PowerQUICC II: three memory BARs, sized by probing; window 0 holds
// the registers that say where windows 1 and 2 lie.
bool pfpc_pq2_cleanup(device_t dev, pfpc_ctx *c) {
  *c = {};
  c->slot = pci_get_logical_slot(pci_get_bus(dev), pci_get_slot(dev));
  c->nwin = 3;
  c->first = 1;
  for (int i = 0; i < 3; i++) {
    int reg = 0x10 + 4 * i;
    uint32_t bar = pci_read_config(dev, reg, 4);
    if ((bar & 0xfffffff0) == 0 || bar == 0xffffffff) {
      if (i == 0) return false;
      continue;
    }
    pci_write_config(dev, reg, 0xffffffff, 4);
    uint32_t probe = pci_read_config(dev, reg, 4);
    pci_write_config(dev, reg, bar, 4);
    pfpc_window &w = c->win[i];
    w.base = bar & 0xfffffff0;
    w.size = ~(probe & 0xfffffff0) + 1;
    w.map = pmap_mapdev(w.base, w.size);
  }
  const void *regs = c->win[0].map;
  c->win[1].start = le32(static_cast<const uint8_t *>(regs) + 0x108e8) << 12;
  c->win[2].start = le32(static_cast<const uint8_t *>(regs) + 0x108d0) << 12;
  for (int i = 1; i < 3; i++) c->win[i].end = c->win[i].start + c->win[i].size;
  return true;
}

// The IXP: four 16 MiB windows and a register window whose word at 0x2c
// places them.
bool pfpc_ixp_cleanup(device_t dev, pfpc_ctx *c) {
  *c = {};
  c->slot = pci_get_logical_slot(pci_get_bus(dev), pci_get_slot(dev));
  c->nwin = 5;
  for (int i = 0; i < 5; i++) {
    pfpc_window &w = c->win[i];
    w.base = pci_read_config(dev, 0x10 + 4 * i, 4) & 0xfffffff0;
    w.size = kIxpWindow;
    w.map = pmap_mapdev(w.base, w.size);
  }
  uint32_t place = le32(static_cast<const uint8_t *>(c->win[4].map) + 0x2c);
  for (int j = 0; j < 4; j++) {
    c->win[j].start = ((place >> (8 * (3 - j))) & 0xff) << 24;
    c->win[j].end = c->win[j].start + kIxpWindow;
  }
  c->first = (c->win[0].start == 0 && c->win[1].start == 0) ? 1 : 0;
  c->nwin = 4;  // the register window takes part in no translation
  return true;
}

void pfpc_walk(struct proc *p) {
  devclass_t dc = devclass_find("pci");
  device_t *buses;
  int nbuses;
  if (dc == nullptr || devclass_get_devices(dc, &buses, &nbuses) != 0) return;
  for (int b = 0; b < nbuses; b++) {
    device_t *kids;
    int nkids;
    if (device_get_children(buses[b], &kids, &nkids) != 0) continue;
    for (int k = 0; k < nkids; k++) {
      uint32_t id = static_cast<uint32_t>(pci_get_device(kids[k])) << 16 | pci_get_vendor(kids[k]);
      pfpc_ctx c;
      bool built = id == kPq2Id ? pfpc_pq2_cleanup(kids[k], &c) : id == kIxpId ? pfpc_ixp_cleanup(kids[k], &c) : false;
      if (id != kPq2Id && id != kIxpId) continue;
      if (built) pfpc_check_and_clean(&c, p);
      c.nwin = kMaxWindows;
      unmap_ctx(&c);
    }
    free(kids, M_TEMP);
  }
  free(buses, M_TEMP);
}

}  // namespace

extern "C" void clean_up_pfpcs(void *, struct proc *p) {
  if (p != pfpc_cleanup_proc) {
    if (p != current_proc()) printf("Not in current process context?\n");
    for (int s = 0; s < pfpc_nslots; s++) do_release_lock(s, p, false);
    return;
  }
  pfpc_walk(p);
  pfpc_cleanup_proc = nullptr;
}

// --- The device ----------------------------------------------------------------------

struct cdevsw pfpc_cdevsw = {D_VERSION, D_NEEDGIANT, "pfpc", pfpc_open, nullptr, pfpc_close, nullptr, nullptr,
                             pfpc_ioctl};

extern "C" int pfpc_open(struct cdev *, int, int, struct thread *td) {
  if (int error = suser(td); error != 0) return error;
  if (securelevel_ge(td->td_ucred, 2) != 0) return EPERM;
  return 0;
}

extern "C" int pfpc_close(struct cdev *, int, int, struct thread *) { return 0; }

extern "C" int pfpc_ioctl(struct cdev *, u_long cmd, caddr_t data, int, struct thread *td) {
  auto *w = reinterpret_cast<int32_t *>(data);
  int slot = w[0];
  switch (cmd) {
    case PFPC_READ_LOCK: pfpc_r_lock(slot, &w[0]); return 0;
    case PFPC_WRITE_LOCK: pfpc_w_lock(slot, &w[0]); return 0;
    case PFPC_COND_READ_LOCK: {
      int r;
      w[0] = pfpc_cond_read_lock(slot, &r);
      return 0;
    }
    case PFPC_RELEASE_LOCK: pfpc_release_lock(slot); return 0;
    case PFPC_SET_NEED_RELOAD: set_need_reload_flag(slot); return 0;
    case PFPC_CLR_NEED_RELOAD: pfpc_clr_need_reload_flag(slot); return 0;
    case PFPC_CLEANUP_REGISTER: pfpc_cleanup_register(); return 0;
    case PFPC_LOCK_LOG: {
      struct proc *p = td != nullptr ? td->td_proc : nullptr;
      printf("LOCK LOG: %s %d %d\n", p != nullptr ? p->p_comm : "", p != nullptr ? static_cast<int>(p->p_pid) : 0,
             w[0]);
      return 0;
    }
    case PFPC_REQUEST_UNLOCK:
      if (struct pfpc_lock *l = slot_of(slot)) l->unlock_requests++;
      return 0;
    case PFPC_GET_UNLOCK_REQUESTS: {
      struct pfpc_lock *l = slot_of(slot);
      w[0] = l != nullptr ? l->unlock_requests : 0;
      return 0;
    }
    case PFPC_SET_INFO:
      if (slot_of(slot) != nullptr) pfpc_info[slot] = static_cast<uint32_t>(w[1]);
      return 0;
    default: return ENOTTY;
  }
}

extern "C" void pfpc_init(void *) {
  pfpc_dev = make_dev(&pfpc_cdevsw, 0, UID_ROOT, GID_WHEEL, 0640, "ixp");
  int n = qrv_chassis_max_fpc_slots;
  size_t count = n > 0 ? static_cast<size_t>(n) : 0;
  pfpc_locks = static_cast<struct pfpc_lock *>(malloc(count * sizeof *pfpc_locks + 1, M_PFPC, M_WAITOK | M_ZERO));
  if (pfpc_locks == nullptr) panic("%s No space for pfpc_locks\n", "pfpc_init");
  pfpc_info = static_cast<uint32_t *>(malloc(count * sizeof *pfpc_info + 1, M_PFPC, M_WAITOK | M_ZERO));
  if (pfpc_info == nullptr) panic("%s No space for pfpc_info\n", "pfpc_init");
  for (size_t i = 0; i < count; i++) pfpc_locks[i].need_reload = 1;
  gpio_slot_lock = pfpc_w_lock;
  gpio_slot_unlock = pfpc_release_lock;
  pfpc_nslots = n;
}
SYSINIT(pfpc_init, SI_SUB_PSEUDO, SI_ORDER_ANY, pfpc_init, nullptr);

extern "C" void pfpc_reset(void) {
  if (cleanup_tag != nullptr) EVENTHANDLER_DEREGISTER(process_exit, cleanup_tag);
  cleanup_tag = nullptr;
  if (pfpc_locks != nullptr) free(pfpc_locks, M_PFPC);
  if (pfpc_info != nullptr) free(pfpc_info, M_PFPC);
  if (pfpc_dev != nullptr) destroy_dev(pfpc_dev);
  pfpc_dev = nullptr;
  pfpc_locks = nullptr;
  pfpc_info = nullptr;
  pfpc_nslots = 0;
  pfpc_locking = 1;
  pfpc_debug_enabled = 0;
  pfpc_cleanup_proc = nullptr;
  gpio_slot_lock = nullptr;
  gpio_slot_unlock = nullptr;
}
