// What the Ethernet layer does for a member of an aggregated-Ethernet
// bundle: the bundle's MAC filters copied onto the member device, and the
// bundle's MAC address given to it.

#include "net/if_ether_ae.h"

#include "net/if_802filter.h"
#include "net/if_dl.h"
#include "net/if_var_req.h"
#include "netpfe/if_pfe_ae.h"
#include "netrtsock/qrv_caps.h"
#include "sys/errno.h"
#include "sys/libkern.h"

namespace {

constexpr int kOpAdd = 1, kOpDelete = 3;
constexpr uint32_t kFlagMask = 0xE6808F06, kFlagMaskBackup = 0xE6838F0F;
const uint8_t kBroadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// One pass over the bundle's entries that a member takes: the broadcast
// entry and entries with no slot stay the bundle's own.
struct copy_pass {
  ifd_t *member;
  int op;
  int limit;  // entries to take; -1: all
  int done;
  int error;
};

bool copied(const uint8_t *addr, int16_t index) { return index >= 0 && memcmp(addr, kBroadcast, 6) != 0; }

int copy_one(void *arg, const uint8_t *addr, int16_t *index) {
  auto *p = static_cast<copy_pass *>(arg);
  if (!copied(addr, *index)) return 0;
  if (p->limit >= 0 && p->done >= p->limit) return 1;
  if (p->op == kOpAdd) {
    if (int e = ae_cifd_add_mac(p->member, *index, addr); e != 0) {
      p->error = e;
      return 1;
    }
  } else {
    ae_cifd_delete_mac(p->member, *index, addr);
  }
  p->done++;
  return 0;
}

}  // namespace

extern "C" {

int ae_cifd_filters(ifd_t *bundle, ifd_t *member, int op) {
  if (bundle == nullptr || member == nullptr || !ae_is_ae_ifd(bundle)) return EINVAL;
  void *filters = aeifd_of(bundle)->ae_mfilter;
  if (filters == nullptr) return 0;
  if (op != kOpAdd && op != kOpDelete) return EOPNOTSUPP;
  copy_pass pass = {member, op, -1, 0, 0};
  (void)i802_mac_filter_walk(filters, copy_one, &pass);
  if (pass.error == 0) return 0;
  // Those already added leave again, in the same order.
  copy_pass undo = {member, kOpDelete, pass.done, 0, 0};
  (void)i802_mac_filter_walk(filters, copy_one, &undo);
  return pass.error;
}

int ae_update_cifd_macaddr(ifd_t *bundle, ifd_t *member) {
  if (bundle == nullptr || member == nullptr || member->ifd_ops.ifdconfig == nullptr) return 0;
  uint8_t sdl[18] = {18, 18, 0, 0, 0, 0, 0, 0, 6, 0, 6, 0};
  unsigned alen = 0;
  const uint8_t *mac = sdl_addr_bytes(bundle->ifd_addrs[1], &alen);
  if (mac == nullptr || alen != 6) mac = sdl_addr_bytes(bundle->ifd_addrs[0], &alen);
  if (mac != nullptr && alen == 6) memcpy(sdl + SDL_DATA, mac, 6);
  struct ifdconfig_req req = {};
  req.idr_addr1 = reinterpret_cast<struct sockaddr *>(sdl);
  req.idr_addr3 = member->ifd_addrs[2];
  req.idr_status = member->ifd_status & (qrv_backup_replicated() ? kFlagMaskBackup : kFlagMask);
  req.idr_index = member->ifd_index;
  return member->ifd_ops.ifdconfig(member, 2, &req);
}

}  // extern "C"
