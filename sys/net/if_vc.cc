// Virtual circuits and paths. The link layers own the circuit and path
// records and announce them here; daemons' requests are handed to the
// device's circuit slots (dlciinfo, dlcistats) and path slot (ifvpinfo).

#include "net/if_vc.h"

#include "idl/ifstats_idl.h"
#include "idl/ifvc_idl.h"
#include "net/if_tree.h"
#include "net/if_var_calls.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rts_if_ifstate.h"
#include "netrtsock/rts_iflisteners.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/syslog.h"
#include "sys/systm.h"

int (*if_pfe_platform_ifvc_config)(struct ifvc *vc, int op);

namespace {

constexpr uint32_t kIdxInfoType = IF_IDX_INFO_TYPE;

// The replication records of a request in progress (Giant serialises
// requests); the message layer clears rtcb_addi when the request ends.
struct if_idx_obj vc_record[IFVC_ADDI_OBJS];
struct if_idx_obj vp_record[IFVP_ADDI_OBJS];

void install_record(const struct rts_hdr *hdr, struct if_idx_obj *rec, unsigned n) {
  memset(rec, 0, n * sizeof *rec);
  for (uint32_t i = 0; hdr != nullptr && i < hdr->info_count; i++) {
    if (hdr->info[i] != nullptr && hdr->info[i]->type == kIdxInfoType)
      if_fill_obj_array_idl(rec, n * sizeof *rec, hdr->info[i]);
  }
  if (current_rtcb != nullptr) current_rtcb->rtcb_addi = rec;
}

ifd_t *device_by_index_or_name(uint16_t index, unsigned namelen, const char *name) {
  if (index != 0) return ifd_lookup_index(index);
  if (namelen != 0 && name != nullptr) return ifd_find(name, namelen);
  return nullptr;
}

bool allows_paths(const ifd_t *ifd) {
  // ATM device kinds keep their flags byte where their first kind word points.
  return ifd->ifd_kind_words[0] != 0 &&
         (*reinterpret_cast<const uint8_t *>(ifd->ifd_kind_words[0]) & IFD_ATM_ALLOWS_VP) != 0;
}

}  // namespace

extern "C" {

int ifvc_request(int op, const struct ifvc_msg *msg, unsigned namelen, const char *name,
                 void *req, struct ifvc **out) {
  if (out != nullptr) *out = nullptr;
  bool config = op == IFOP_ADD || op == IFOP_CHANGE;
  // 1. The unit: by index, else by device and unit number.
  ifl_t *ifl = msg->ifl.idx != 0 ? ifl_lookup_index(msg->ifl.idx) : nullptr;
  if (ifl == nullptr && msg->ifl.idx == 0) {
    if (ifd_t *ifd = device_by_index_or_name(msg->ifd_index, namelen, name))
      ifl = ifl_find(ifd, msg->unit);
  }
  // 2. Units without circuit statistics have no circuits to configure.
  if (ifl == nullptr || ifl->ifl_dev->ifd_ops.dlcistats == nullptr) return config ? 0 : ENOENT;
  ifd_t *ifd = ifl->ifl_dev;
  // 3. The replication record.
  if (config) install_record(&msg->hdr, vc_record, IFVC_ADDI_OBJS);
  // 4. The device configures or checks the circuit.
  uint32_t num = msg->vc;
  if (ifd->ifd_ops.dlciinfo == nullptr) {
    if (!config) return ENOENT;
  } else if (num != IFVC_NONE) {
    if (ifd->ifd_ops.dlciinfo(nullptr, msg->req_opt, nullptr, ifl, &num, op, req, nullptr) != 0)
      return ENOENT;
  }
  // 5. Find the circuit.
  if (config) return 0;
  struct ifvc *vc;
  switch (op) {
    case IFOP_GET:
    case IFOP_CLEAR: vc = num != IFVC_NONE ? ifvc_find(ifl, num) : nullptr; break;
    case IFOP_GETNEXT: vc = num != IFVC_NONE ? ifvc_getnext(ifl, num) : ifvc_findnext(ifl, nullptr); break;
    default: return EOPNOTSUPP;
  }
  // 6. The device reports on it.
  if (vc == nullptr) return ENOENT;
  int err = ifd->ifd_ops.dlcistats(ifl, op, vc, msg->req_opt);
  if (err == 0 && op == IFOP_CLEAR && vc->ifvc_stats[IFVC_STATS_CUR] != nullptr &&
      vc->ifvc_stats[IFVC_STATS_BASE] != nullptr)
    memcpy(vc->ifvc_stats[IFVC_STATS_BASE], vc->ifvc_stats[IFVC_STATS_CUR], IFVC_STATS_SIZE);
  if (out != nullptr) *out = vc;
  return err;
}

int ifvp_request(int op, const struct ifvp_msg *msg, unsigned namelen, const char *name,
                 void *req, struct ifvp **out) {
  if (out != nullptr) *out = nullptr;
  ifd_t *ifd = device_by_index_or_name(msg->ifd_index, namelen, name);
  if (ifd == nullptr) {
    kern_log(LOG_DEBUG, "ifvp_request: ifd is NULL \n");
    return ENOENT;
  }
  if (!allows_paths(ifd)) {
    kern_log(LOG_ERR, "%s: error, performing incompatible operation, ifd: %s \n", "ifvp_request",
             ifd->ifd_name);
    return EINVAL;
  }
  if (op == IFOP_ADD && msg->ifd_index == 0 && namelen == 0) return EINVAL;
  if (op == IFOP_ADD || op == IFOP_CHANGE) install_record(&msg->hdr, vp_record, IFVP_ADDI_OBJS);
  struct ifvp *vp = nullptr;
  uint8_t outb = 0;
  uint32_t outw = 0;
  if (ifd->ifd_ops.ifvpinfo != nullptr)
    ifd->ifd_ops.ifvpinfo(ifd, &vp, nullptr, req, op, msg->req_opt, &outb, &outw, nullptr);
  if (vp != nullptr || op == IFOP_DELETE) {
    if (out != nullptr) *out = vp;
    return 0;
  }
  if (qrv_cap_p->lcc_master_mc != 0 && outw == EAGAIN &&
      op != IFOP_ADD && op != IFOP_CHANGE)
    return EAGAIN;
  kern_log(LOG_DEBUG, "ifvp_request: ifvp is NULL \n");
  return ENOENT;
}

void ifvc_attached(struct ifvc *vc) {
  if (rts_ifvcreporters.count != 0) rts_ifvcreport(IFOP_ADD, vc, 1);
}

void ifvc_detaching(struct ifvc *vc) {
  rts_ifvcreport(IFOP_DELETE, vc, 1);
  if (if_pfe_platform_ifvc_config != nullptr) (void)if_pfe_platform_ifvc_config(vc, IFOP_DELETE);
  rts_ifvc_ifstate_detach(vc);
}

void ifvc_changed(struct ifvc *vc) {
  if (vc == nullptr) panic("Assertion %s (file %s, line %d) failed!", "ifvc != NULL", __FILE__, __LINE__);
  bool down = !(vc->ifvc_status & IFVC_UP);
  if (down != ((vc->ifvc_state & IFVC_STATE_DOWN) != 0)) {
    vc->ifvc_flaps++;
    vc->ifvc_state = down ? (vc->ifvc_state | IFVC_STATE_DOWN)
                          : (vc->ifvc_state & ~IFVC_STATE_DOWN);
  }
  rts_ifvcreport(IFOP_CHANGE, vc, 1);
  rts_ifvc_ifstate_change(vc);
}

void ifvp_attached(struct ifvp *vp) {
  if (rts_ifvpreporters.count != 0) rts_ifvpreport(IFOP_ADD, vp, 1);
}
void ifvp_detaching(struct ifvp *vp) {
  if (rts_ifvpreporters.count != 0) rts_ifvpreport(IFOP_DELETE, vp, 1);
}
void ifvp_changed(struct ifvp *vp) {
  rts_ifvpreport(IFOP_CHANGE, vp, 1);
  rts_ifvp_ifstate_change(vp);
}

void ifvc_free_stats(struct ifvc *vc) {
  for (uint8_t *&s : vc->ifvc_stats) {
    if (s != nullptr) free(s, M_IFSTAT);
    s = nullptr;
  }
}

void ifvc_stats_fill(struct ifvcstats *r, const uint8_t *rec, const uint8_t *base) {
  idl_u64 *counters[4] = {&r->ibytes, &r->obytes, &r->ipackets, &r->opackets};
  for (int i = 0; i < 4; i++) {
    uint64_t v, b = 0;
    memcpy(&v, rec + 8 * i, sizeof v);
    if (base != nullptr) memcpy(&b, base + 8 * i, sizeof b);
    *counters[i] = v + b;
  }
  memcpy(&r->flags, rec + 32, sizeof r->flags);
  memcpy(&r->extra, rec + 36, sizeof r->extra);
}

}  // extern "C"

