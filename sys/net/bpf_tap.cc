// Capture taps. A tap exists only while a descriptor listens on its device
// or unit, so the interface's tap pointer alone tells a driver whether a
// packet needs to be offered. Mbuf packets are offered behind an extension
// header naming the interfaces they passed; the caller's chain is never
// changed, and a failed allocation loses only the capture.

#include "net/bpf_tap.h"

#include "libkern/itable.h"
#include "net/bpf_dlt.h"
#include "net/bpf_ext.h"
#include "net/if_ioctl.h"
#include "net/if_tree.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/syslog.h"
#include "sys/systm.h"

list_head<struct capture_tap> bpf_iflist;
struct mtx bpf_mtx;
int bpf_bpfd_cnt;

namespace {

constexpr int kExtMbufType = 98;
constexpr uint16_t kEtherTnp = 0x8850;
constexpr int kEtherHdr = 14;
constexpr int kTnpTransportLen = 20;

// Devices whose frames may carry the internal network's header.
constexpr uint16_t kTnpDevices[] = {0, 2, 3, 7, 8};

void **tap_pointer(struct capture_tap *tp) {
  if (tp->ct_isunit) return &static_cast<ifl_t *>(tp->ct_ifp)->ifl_bpf;
  return &static_cast<ifd_t *>(tp->ct_ifp)->ifd_bpf;
}

void print_ifname(const char *fmt_unit, const char *fmt_dev, struct capture_tap *tp) {
  if (tp->ct_isunit) {
    ifl_t *ifl = static_cast<ifl_t *>(tp->ct_ifp);
    printf(fmt_unit, ifl->ifl_dev->ifd_name, ifl->ifl_subunit);
  } else {
    printf(fmt_dev, static_cast<ifd_t *>(tp->ct_ifp)->ifd_name);
  }
}

// Wakes everyone waiting on a descriptor whose tap went away.
void wake_detached(struct capture_desc *d) {
  mtx_guard g(&d->cd_mtx);
  if (d->cd_state == BPF_WAITING) callout_stop(&d->cd_timer);
  d->cd_state = BPF_IDLE;
  bpf_wakeup(d);
}

void reset_locked(struct capture_desc *d) {
  mtx_guard g(&d->cd_mtx);
  reset_d(d);
}

}  // namespace

ifd_t *bpf_tap_ifd(const struct capture_tap *tp) {
  if (tp->ct_isunit) return static_cast<ifl_t *>(tp->ct_ifp)->ifl_dev;
  return static_cast<ifd_t *>(tp->ct_ifp);
}

ifl_t *bpf_tap_ifl(const struct capture_tap *tp) {
  return tp->ct_isunit ? static_cast<ifl_t *>(tp->ct_ifp) : nullptr;
}

// ---- Taps ----

void bpfattach(ifd_t *ifd, ifl_t *ifl) {
  int dlt = bpf_attach_dlt(ifd, ifl);
  if (dlt == BPF_NO_DLT) return;
  auto *tp = static_cast<struct capture_tap *>(malloc(sizeof(struct capture_tap), M_BPF, M_NOWAIT | M_ZERO));
  if (tp == nullptr) panic("bpfattach");
  capture_desc_list::of(tp->ct_descs).init();
  tp->ct_dlt = static_cast<uint32_t>(dlt);
  mtx_init(&tp->ct_mtx, "bpf interface lock", nullptr, MTX_DEF);
  {
    mtx_guard g(&bpf_mtx);
    capture_tap_list::of(bpf_iflist).insert_head(tp);
  }
  if (ifl != nullptr) {
    tp->ct_isunit = 1;
    tp->ct_ifp = ifl;
    ifl->ifl_bpf = tp;
  } else {
    tp->ct_ifp = ifd;
    ifd->ifd_bpf = tp;
  }
  tp->ct_hdrlen = bpf_hdrlen(ifd->ifd_l2hdr_len);
  if (bootverbose) print_ifname("bpf: %s.%u attached\n", "bpf: %s attached\n", tp);
}

void bpfifdattach(ifd_t *ifd) { bpfattach(ifd, nullptr); }

void bpfiflattach(ifl_t *ifl) { bpfattach(ifl->ifl_dev, ifl); }

void bpf_attachd(struct capture_desc *d, struct capture_tap *tp) {
  {
    mtx_guard g(&tp->ct_mtx);
    capture_desc_list::of(tp->ct_descs).insert_head(d);
  }
  bpf_bpfd_cnt++;
  d->cd_tap = tp;
  *tap_pointer(tp) = tp;
}

void bpf_detachd(struct capture_desc *d) {
  struct capture_tap *tp = d->cd_tap;
  if (tp == nullptr) return;
  ifd_t *ifd = bpf_tap_ifd(tp);
  bool last;
  mtx_lock(&tp->ct_mtx);
  mtx_lock(&d->cd_mtx);
  capture_desc_list::remove(d);
  bpf_bpfd_cnt--;
  d->cd_tap = nullptr;
  mtx_unlock(&d->cd_mtx);
  last = capture_desc_list::of(tp->ct_descs).empty();
  mtx_unlock(&tp->ct_mtx);
  if (last) {
    *tap_pointer(tp) = nullptr;
    bpfifpremove(tp);
  }
  if (d->cd_promisc) {
    d->cd_promisc = 0;
    int error = ifpromisc(ifd, 0);
    if (error != 0 && error != ENXIO) printf("%s: bpf_detach: ifpromisc failed (%d)\n", ifd->ifd_name, error);
  }
}

void bpfifpremove(struct capture_tap *tp) {
  if (tp == nullptr) return;
  {
    mtx_guard g(&bpf_mtx);
    capture_tap_list::remove(tp);
  }
  if (bootverbose) print_ifname("bpf: %s.%u detached\n", "bpf: %s detached\n", tp);
  mtx_destroy(&tp->ct_mtx);
  free(tp, M_BPF);
}

void bpfclosed(struct capture_tap *tp) {
  // The last detach frees the tap: its list is not read after that.
  for (;;) {
    struct capture_desc *d = capture_desc_list::of(tp->ct_descs).first();
    bool last = capture_desc_list::next(d) == nullptr;
    bpf_detachd(d);
    wake_detached(d);
    if (last) break;
  }
}

int bpfiflwalk(void *, ifl_t *ifl) {
  auto *tp = static_cast<struct capture_tap *>(ifl->ifl_bpf);
  if (tp == nullptr) return 0;
  // Descriptors still listening are let go first, so none keeps a freed tap.
  if (!capture_desc_list::of(tp->ct_descs).empty()) {
    bpfclosed(tp);
  } else {
    bpfifpremove(tp);
  }
  ifl->ifl_bpf = nullptr;
  return 0;
}

void bpfdetach(ifd_t *ifd, ifl_t *ifl) {
  if (ifl != nullptr) {
    (void)bpfiflwalk(nullptr, ifl);
    return;
  }
  ifl_walk(ifd, bpfiflwalk, nullptr);
  bpfifpremove(static_cast<struct capture_tap *>(ifd->ifd_bpf));
  ifd->ifd_bpf = nullptr;
}

void bpfifddetach(ifd_t *ifd) {
  if (ifd->ifd_bpf != nullptr) bpfclosed(static_cast<struct capture_tap *>(ifd->ifd_bpf));
  bpfdetach(ifd, nullptr);
}

void bpfifldetach(ifl_t *ifl) {
  if (ifl->ifl_bpf != nullptr) bpfclosed(static_cast<struct capture_tap *>(ifl->ifl_bpf));
  bpfdetach(ifl->ifl_dev, ifl);
}

void bpfifdchange(ifd_t *ifd) {
  auto *tp = static_cast<struct capture_tap *>(ifd->ifd_bpf);
  if (tp != nullptr) tp->ct_dlt = bpf_encap_change_dlt(ifd->ifd_encap, tp->ct_dlt);
}

// ---- Requests ----

int bpf_setif(struct capture_desc *d, const char *name) {
  unsigned len = static_cast<unsigned>(strnlen(name, BPF_IFREQ_LEN));
  unsigned devlen;
  uint32_t unit;
  int error = if_fullname(name, len, &devlen, &unit);
  if (error != 0) return error;
  ifd_t *ifd = ifd_find(name, devlen);
  if (ifd == nullptr) return ENXIO;
  ifl_t *ifl = devlen < len && name[devlen] == '.' ? ifl_find(ifd, unit) : nullptr;
  if (ifd->ifd_flags & (0x1 | 0x2)) return ENETDOWN;
  if (d->cd_store == nullptr) {
    error = bpf_allocbufs(d);
    if (error != 0) return error;
  }
  void **slot = ifl != nullptr ? &ifl->ifl_bpf : &ifd->ifd_bpf;
  if (*slot == nullptr) bpfattach(ifd, ifl);
  auto *tp = static_cast<struct capture_tap *>(*slot);
  if (tp == nullptr) return ENXIO;
  if (d->cd_tap == tp) {
    reset_locked(d);
    return 0;
  }
  mtx_guard g(&bpf_mtx);
  if (d->cd_tap != nullptr) bpf_detachd(d);
  error = bpf_attach_adjust_dlt(ifd, ifl, &tp->ct_dlt);
  bpf_attachd(d, tp);
  reset_locked(d);
  return error;
}

void bpf_ifname(struct capture_desc *d, char *req) {
  struct capture_tap *tp = d->cd_tap;
  ifd_t *ifd = bpf_tap_ifd(tp);
  ifl_t *ifl = bpf_tap_ifl(tp);
  size_t n = strlcpy(req, ifd->ifd_name, IFD_NAMELEN);
  if (n >= IFD_NAMELEN) n = IFD_NAMELEN - 1;
  // The unit joins the name after a dot, the form BIOCSETIF reads back: the
  // bare number would run into a device name that ends in digits and name
  // another device ("ge-0/0/0" unit 3 is not device "ge-0/0/03").
  if (ifl != nullptr && ifl->ifl_subunit != 0 && n < 51)
    snprintf(req + n, BPF_IFREQ_LEN - n, ".%u", ifl->ifl_subunit);
}

int bpf_getdltlist(struct capture_desc *d, struct bpf_dltlist *bfl) {
  ifd_t *ifd = bpf_tap_ifd(d->cd_tap);
  uint32_t n = 0;
  int error = 0;
  // Without a list only the count is asked for.
  bool store = bfl->bfl_list != 0;
  auto offer = [&](uint32_t dlt) {
    if (dlt == 0) return true;
    if (store) {
      if (n >= bfl->bfl_len) {
        error = ENOMEM;
        return false;
      }
      void *at = reinterpret_cast<void *>(static_cast<uintptr_t>(bfl->bfl_list + 4 * n));
      int e = copyout(&dlt, at, sizeof dlt);
      if (e != 0) error = e;
    }
    n++;
    return true;
  };
  if (offer(bpf_getdlt(ifd, nullptr))) {
    for (ifl_t *ifl = ifl_findnext(ifd, nullptr); ifl != nullptr; ifl = ifl_findnext(ifd, ifl))
      if (!offer(bpf_getdlt(ifd, ifl))) break;
  }
  bfl->bfl_len = n;
  return error;
}

int bpf_setdlt(struct capture_desc *d, uint32_t dlt) {
  struct capture_tap *cur = d->cd_tap;
  if (cur->ct_dlt == dlt) return 0;
  ifd_t *ifd = bpf_tap_ifd(cur);
  ifl_t *ifl = bpf_tap_ifl(cur);
  struct capture_tap *tp = nullptr;
  auto *unit_tap = ifl != nullptr ? static_cast<struct capture_tap *>(ifl->ifl_bpf) : nullptr;
  auto *dev_tap = static_cast<struct capture_tap *>(ifd->ifd_bpf);
  if (unit_tap != nullptr && unit_tap->ct_dlt == dlt) tp = unit_tap;
  else if (dev_tap != nullptr && dev_tap->ct_dlt == dlt) tp = dev_tap;
  if (tp == nullptr) return EINVAL;
  bool promisc = d->cd_promisc != 0;
  {
    mtx_guard g(&bpf_mtx);
    bpf_detachd(d);
    bpf_attachd(d, tp);
    reset_locked(d);
  }
  if (promisc) {
    int error = ifpromisc(ifd, 1);
    if (error != 0) {
      if (ifl != nullptr) printf("%s.%u: bpf_setdlt: ifpromisc failed (%d)\n", ifd->ifd_name, ifl->ifl_subunit, error);
      else printf("%s: bpf_setdlt: ifpromisc failed (%d)\n", ifd->ifd_name, error);
    } else {
      d->cd_promisc = 1;
    }
  }
  return 0;
}

// ---- Packets ----

bool bpf_irb_uifl_is_lt(const struct mbuf *m) {
  if (m->m_pkthdr.rcvif == 0) return false;
  ifl_t *ifl = ifl_lookup_index(m->m_pkthdr.rcvif);
  return ifl != nullptr && ifl->ifl_dev != nullptr && ifl->ifl_dev->ifd_encap == 44;
}

namespace {

const char kNoCopy[] = "%s(): couldn't obtain mbuf for creating a writable copy\n";

// The packet with its first 4 bytes removed, on a copy of its own.
struct mbuf *strip_copy(struct mbuf *m) {
  struct mbuf *c = m_dup(m, M_NOWAIT);
  if (c == nullptr) {
    kern_log(LOG_WARNING, kNoCopy, "bpf_mtap");
    return nullptr;
  }
  if (c->m_len > 4) {
    c->m_data += 4;
    c->m_len -= 4;
    if (c->m_flags & M_PKTHDR) c->m_pkthdr.len -= 4;
  } else {
    m_adj(c, 4);
  }
  return c;
}

uint32_t be32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Outcome of looking into an internal-network frame.
enum class tnp { go_on, header_only, lose };

// Adds items 7 and 8 for the interface a forwarding engine received an
// internal-network frame on. *pkt may become a pulled-up copy (owned in
// *copy); a failed copy loses the capture, a failed pull-up keeps only the
// extension header.
tnp decode_tnp(struct bpf_ext *e, struct mbuf **pkt, struct mbuf **copy) {
  struct mbuf *m = *pkt;
  if (m->m_len <= kEtherHdr) return tnp::go_on;
  const uint8_t *p = m->m_data;
  uint16_t type = static_cast<uint16_t>(p[12] << 8 | p[13]);
  if (type != kEtherTnp) {
    kern_log(LOG_DEBUG, "%s(): no TNP found (0x%04x)\n", "bpf_mtap", type);
    return tnp::go_on;
  }
  uint8_t first = p[kEtherHdr];
  if ((first & 0x0f) != 5) return tnp::go_on;
  int extra;
  switch ((first >> 4) & 0x3) {
    case 1: extra = 8; break;
    case 2:
    case 3: extra = 16; break;
    default: extra = 0; break;
  }
  int need = kEtherHdr + kTnpTransportLen + extra;
  if (m->m_len < need) {
    struct mbuf *c = m_dup(m, M_NOWAIT);
    if (c == nullptr) {
      kern_log(LOG_WARNING, kNoCopy, "bpf_mtap");
      return tnp::lose;
    }
    c = m_pullup(c, need);
    if (*copy != nullptr) m_freem(*copy);
    *copy = c;
    if (c == nullptr) return tnp::header_only;
    *pkt = m = c;
    p = m->m_data;
  }
  const uint8_t *th = p + kEtherHdr + extra;
  uint32_t index = be32(th + 4);
  ifd_t *rxifd = nullptr;
  ifl_t *rxifl = nullptr;
  if (th[0] == 2) {
    rxifd = ifd_lookup_index(index);
    if (rxifd != nullptr) rxifl = rxifd->ifd_default_ifl;
  } else {
    rxifl = ifl_lookup_index(index);
    if (rxifl != nullptr) rxifd = rxifl->ifl_dev;
  }
  if (rxifd != nullptr) bpf_ext_add_rx(e, rxifd, rxifl);
  return tnp::go_on;
}

bool in_tnp_devices(uint16_t index) {
  for (uint16_t i : kTnpDevices)
    if (i == index) return true;
  return false;
}

}  // namespace

void bpf_mtap(struct capture_tap *tp, struct mbuf *m, int direction) {
  ifd_t *ifd = bpf_tap_ifd(tp);
  ifl_t *ifl = tp->ct_isunit ? bpf_tap_ifl(tp) : ifd->ifd_default_ifl;
  struct mbuf *pkt = m, *copy = nullptr;
  bool received = direction & BPF_DIR_IN;
  if (!received && (ifd->ifd_encap == 44 || (ifd->ifd_kind == 80 && bpf_irb_uifl_is_lt(m)))) {
    copy = strip_copy(m);
    if (copy == nullptr) return;
    pkt = copy;
  }
  struct bpf_ext e;
  struct mbuf *hm = m_gethead(M_NOWAIT, kExtMbufType);
  if (hm == nullptr)
    kern_log(LOG_WARNING, "%s(): couldn't obtain mbuf for bpf extension encapsulation header\n", "bpf_mtap");
  struct mbuf *chain = pkt;
  if (hm != nullptr) {
    bpf_ext_begin(&e, ifd, ifl, direction & 0xff);
    if (in_tnp_devices(ifd->ifd_index)) {
      switch (decode_tnp(&e, &pkt, &copy)) {
        case tnp::go_on: break;
        case tnp::header_only: pkt = nullptr; break;
        case tnp::lose:
          m_freeone(hm);
          if (copy != nullptr) m_freem(copy);
          return;
      }
    }
    hm->m_data = e.hdr;
    hm->m_len = static_cast<int32_t>(bpf_ext_finish(&e));
    hm->m_next = pkt;
    chain = hm;
  }
  if (chain != nullptr && !capture_desc_list::of(tp->ct_descs).empty()) {
    u_int len = m_length(chain, nullptr);
    if (hm != nullptr) hm->m_pkthdr.len = static_cast<int32_t>(len);
    bpf_deliver(tp, chain, len, 0, received, bpf_mcopy);
  }
  if (hm != nullptr) {
    hm->m_next = nullptr;
    m_freeone(hm);
  }
  if (copy != nullptr) m_freem(copy);
}

void bpf_ifdmtap(ifd_t *ifd, struct mbuf *m, int direction) {
  bpf_mtap(static_cast<struct capture_tap *>(ifd->ifd_bpf), m, direction);
}

void bpf_iflmtap(ifl_t *ifl, struct mbuf *m, int direction) {
  bpf_mtap(static_cast<struct capture_tap *>(ifl->ifl_bpf), m, direction);
}

void bpf_tap_looped(struct mbuf *m, uint32_t af, uint32_t nh_index, ifl_t *unit, ifd_t *lodev, int direction,
                    const char *caller) {
  bool on_unit = unit != nullptr && unit->ifl_bpf != nullptr;
  if (!on_unit && (lodev == nullptr || lodev->ifd_bpf == nullptr)) return;
  struct mbuf *h = m_gethead(M_NOWAIT, MT_DATA);
  if (h == nullptr) {
    kern_log(LOG_WARNING, "%s(): couldn't obtain mbuf for bpf encapsulation header\n", caller);
    return;
  }
  memcpy(h->m_data, &af, sizeof af);
  h->m_len = sizeof af;
  h->m_next = m;
  h->m_pkthdr.len = static_cast<int32_t>(sizeof af) + m->m_pkthdr.len;
  h->m_pkthdr.rcvif = unit != nullptr ? unit->ifl_index : 0;
  h->m_pkthdr.nh_idx = nh_index;
  if (on_unit)
    bpf_iflmtap(unit, h, direction);
  else
    bpf_ifdmtap(lodev, h, direction);
  h->m_next = nullptr;
  m_freem(h);
}

void bpf_ifdtap(ifd_t *ifd, const u_char *pkt, u_int pktlen) {
  bpf_tap(static_cast<struct capture_tap *>(ifd->ifd_bpf), pkt, pktlen);
}

void bpf_ifltap(ifl_t *ifl, const u_char *pkt, u_int pktlen) {
  bpf_tap(static_cast<struct capture_tap *>(ifl->ifl_bpf), pkt, pktlen);
}
