// The PIC table. The forwarding-engine layer announces each interface card
// by allocating its record here; device requests are refused on cards that
// are not online, and the card learns through pic_kernel_change when the
// number of its devices changes.

#include "net/if_pic.h"


#include "net/if_var.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rts_if_ifstate.h"
#include "netrtsock/rts_iflisteners.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/syslog.h"
#include "sys/systm.h"


struct pic **pic_table;

namespace {

void assert_table() { MPASS4(pic_table != nullptr, "pic_table != NULL", __FILE__, __LINE__); }

struct pic *&entry(uint32_t slot, uint32_t num) { return pic_table[slot * PIC_PER_FPC + num]; }

bool in_range(uint32_t slot, uint32_t num) {
  return slot < pic_fpc_slots() && num < PIC_PER_FPC;
}

// Port types of devices that sit on no PIC of their own (aggregates,
// pseudo and services devices).
constexpr uint16_t kNoPicPortTypes[] = {0, 29, 30, 37, 79, 80, 97, 104, 106, 107, 108, 116};

bool needs_pic(const ifmedia_t *m) {
  if (m->ifm_fpc_slot == IFM_FPC_NONE) return false;
  for (uint16_t t : kNoPicPortTypes)
    if (m->ifm_porttype == t) return false;
  return true;
}

}  // namespace

extern "C" uint32_t pic_fpc_slots(void) {
  return qrv_router_max_fpc_slots > 0 ? static_cast<uint32_t>(qrv_router_max_fpc_slots) : 0;
}

extern "C" void pic_table_init(void) {
  size_t n = size_t{pic_fpc_slots()} * PIC_PER_FPC;
  pic_table = static_cast<struct pic **>(malloc(n * sizeof(struct pic *), M_PIC,
                                                M_WAITOK | M_ZERO));
  MPASS4(pic_table, "pic_table", __FILE__, __LINE__);
  assert_table();
}
SYSINIT(pic_table, SI_SUB_CONFIGURE, SI_ORDER_ANY, pic_table_init, nullptr);

extern "C" struct pic *pic_find(uint32_t slot, uint32_t num) {
  assert_table();
  if (!in_range(slot, num)) return nullptr;
  return entry(slot, num);
}

extern "C" struct pic *pic_alloc(uint32_t slot, uint32_t num, uint32_t size) {
  assert_table();
  if (slot >= pic_fpc_slots()) {
    kern_log(LOG_ERR, "pic alloc fpc slot out of range\n");
    return nullptr;
  }
  if (num >= PIC_PER_FPC) {
    kern_log(LOG_ERR, "pic alloc pic port out of range\n");
    return nullptr;
  }
  if (entry(slot, num) != nullptr || size < PIC_RECORD_MIN) return nullptr;
  auto *p = static_cast<struct pic *>(malloc(size, M_PIC, M_WAITOK | M_ZERO));
  if (p == nullptr) return nullptr;
  entry(slot, num) = p;
  return p;
}

extern "C" int pic_dealloc(struct pic *p) {
  assert_table();
  if (p == nullptr || !in_range(p->pic_slot, p->pic_num) ||
      entry(p->pic_slot, p->pic_num) != p) {
    kern_log(LOG_ERR, "pic entry does not match\n");
    return 2;
  }
  entry(p->pic_slot, p->pic_num) = nullptr;
  free(p, M_PIC);
  return 0;
}

extern "C" void pic_kernel_change(struct pic *p) {
  assert_table();
  if (p == nullptr) return;
  // The engines' answer to this change must not count as a failure of the
  // backup engine's request.
  struct rtcb *rp = current_rtcb;
  uint8_t old = rp != nullptr ? rp->rtcb_slave_failed : 0;
  if (rp != nullptr) rp->rtcb_slave_failed = 1;
  pic_pfe_change(p);
  if (rp != nullptr) rp->rtcb_slave_failed = old;
}

extern "C" void dump_pic_table(void) {
  assert_table();
  for (uint32_t slot = 0; slot < pic_fpc_slots(); slot++) {
    for (uint32_t num = 0; num < PIC_PER_FPC; num++) {
      if (struct pic *p = entry(slot, num))
        printf("PIC fpc#%d, pic#%d, id 0x%x, flags 0x%x\n", slot, num, p->pic_id, p->pic_flags);
    }
  }
}

extern "C" int ifd_find_pic(const ifmedia_t *media, struct pic **out) {
  if (media == nullptr || out == nullptr) return 22;
  *out = nullptr;
  if (!needs_pic(media)) return 0;
  struct pic *p = pic_find(media->ifm_fpc_slot, media->ifm_pic);
  if (p == nullptr || !(p->pic_flags & PIC_ONLINE)) return 2;
  *out = p;
  return 0;
}

extern "C" void ifd_attach_to_pic(struct pic *p, ifd_t *ifd) {
  if (p == nullptr || ifd == nullptr) return;
  p->pic_ndevs++;
  if (ifd->ifd_controller == nullptr) p->pic_ntop++;
  p->pic_flags |= PIC_HAS_DEVICES;
  ifd->ifd_pic = p;
}

extern "C" void ifd_detach_from_pic(struct pic *p, bool was_top) {
  if (p == nullptr) return;
  p->pic_ndevs--;
  if (was_top) p->pic_ntop--;
  if (p->pic_ndevs == 0) p->pic_flags &= ~PIC_HAS_DEVICES;
  pic_kernel_change(p);
}
