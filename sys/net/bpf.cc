// Capture descriptors: the double buffers a reader drains whole, the
// records stored before each packet, and the wakeups of readers, signal
// owners, selectors and kqueue notes. The tap path calls catchpacket with
// the descriptor locked for every packet its filter accepts.

#include "net/bpf.h"

#include "net/netisr.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/proc.h"
#include "sys/sigio.h"
#include "sys/systm.h"
#include "sys/time.h"

MALLOC_DEFINE(M_BPF, "BPF", "packet capture descriptors and taps");

int bpf_bufsize = 4096;
int bpf_maxbufsize = 524288;
int bpf_maxinsns = 512;

namespace {

void desc_lock(void *arg) { mtx_lock(static_cast<struct mtx *>(arg)); }
void desc_unlock(void *arg) { mtx_unlock(static_cast<struct mtx *>(arg)); }
int desc_owned(void *arg) { return mtx_owned(static_cast<struct mtx *>(arg)); }

void put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void write_record(uint8_t *at, u_int caplen, u_int pktlen, u_int hdrlen) {
  struct timeval tv;
  microtime(&tv);
  put32(at + 0, static_cast<uint32_t>(tv.tv_sec));
  put32(at + 4, static_cast<uint32_t>(tv.tv_usec));
  put32(at + 8, caplen);
  put32(at + 12, pktlen);
  at[16] = static_cast<uint8_t>(hdrlen);
  at[17] = static_cast<uint8_t>(hdrlen >> 8);
}

}  // namespace

void bpf_desc_init(struct capture_desc *d, const char *devname) {
  d->cd_bufsize = bpf_bufsize;
  d->cd_sig = SIGIO;
  d->cd_seesent = 1;
  mtx_init(&d->cd_mtx, devname, "bpf cdev lock", MTX_DEF);
  callout_init(&d->cd_timer, debug_mpsafenet);
  knlist_init(&d->cd_sel.si_note, &d->cd_mtx, desc_lock, desc_unlock, desc_owned);
}

void bpf_freed(struct capture_desc *d) {
  free(d->cd_store, M_BPF);
  free(d->cd_hold, M_BPF);
  free(d->cd_free, M_BPF);
  free(d->cd_rfilter, M_BPF);
  free(d->cd_wfilter, M_BPF);
  d->cd_store = d->cd_hold = d->cd_free = nullptr;
  d->cd_rfilter = d->cd_wfilter = nullptr;
  mtx_destroy(&d->cd_mtx);
}

int bpf_allocbufs(struct capture_desc *d) {
  d->cd_free = static_cast<uint8_t *>(malloc(static_cast<size_t>(d->cd_bufsize), M_BPF, M_WAITOK));
  if (d->cd_free == nullptr) return ENOBUFS;
  d->cd_store = static_cast<uint8_t *>(malloc(static_cast<size_t>(d->cd_bufsize), M_BPF, M_WAITOK));
  if (d->cd_store == nullptr) {
    free(d->cd_free, M_BPF);
    d->cd_free = nullptr;
    return ENOBUFS;
  }
  d->cd_hold = nullptr;
  d->cd_storelen = 0;
  d->cd_holdlen = 0;
  return 0;
}

void reset_d(struct capture_desc *d) {
  mtx_assert(&d->cd_mtx, MA_OWNED);
  if (d->cd_hold != nullptr) {
    d->cd_free = d->cd_hold;
    d->cd_hold = nullptr;
  }
  d->cd_storelen = 0;
  d->cd_holdlen = 0;
  d->cd_seen = 0;
  d->cd_dropped = 0;
  d->cd_matched = 0;
}

void bpf_wakeup(struct capture_desc *d) {
  mtx_assert(&d->cd_mtx, MA_OWNED);
  // A timed-out state stays, so that the woken reader takes the store buffer.
  if (d->cd_state == BPF_WAITING) {
    callout_stop(&d->cd_timer);
    d->cd_state = BPF_IDLE;
  }
  wakeup(d);
  if (d->cd_async && d->cd_sig && d->cd_sigio != nullptr) pgsigio(&d->cd_sigio, d->cd_sig, 0);
  selwakeuppri(&d->cd_sel, BPF_PRIORITY);
  KNOTE_LOCKED(&d->cd_sel.si_note, 0);
}

void bpf_timed_out(void *arg) {
  auto *d = static_cast<struct capture_desc *>(arg);
  mtx_lock(&d->cd_mtx);
  if (d->cd_state == BPF_WAITING) {
    d->cd_state = BPF_TIMED_OUT;
    if (d->cd_storelen != 0) bpf_wakeup(d);
  }
  mtx_unlock(&d->cd_mtx);
}

void catchpacket(struct capture_desc *d, const void *pkt, u_int pktlen, u_int snaplen, u_int hdrlen,
                 bpf_copy_t cpfn) {
  mtx_assert(&d->cd_mtx, MA_OWNED);
  u_int bufsize = static_cast<u_int>(d->cd_bufsize);
  u_int total = hdrlen + (snaplen < pktlen ? snaplen : pktlen);
  if (total > bufsize) total = bufsize;
  // A buffer too small for the record's header could only be written with
  // a negative packet length: the packet is lost and counted.
  if (total < hdrlen) {
    d->cd_dropped++;
    return;
  }
  u_int curlen = BPF_WORDALIGN(static_cast<u_int>(d->cd_storelen));
  bool wake = false;
  if (curlen + total > bufsize) {
    if (d->cd_free == nullptr) {
      d->cd_dropped++;
      return;
    }
    bpf_rotate_buffers(d);
    curlen = 0;
    wake = true;
  } else if (d->cd_immediate || d->cd_state == BPF_TIMED_OUT) {
    wake = true;
  }
  uint8_t *at = d->cd_store + curlen;
  u_int caplen = total - hdrlen;
  write_record(at, caplen, pktlen, hdrlen);
  cpfn(pkt, at + hdrlen, caplen);
  d->cd_storelen = static_cast<int32_t>(curlen + total);
  if (wake) bpf_wakeup(d);
}

void bpf_fill_stat(const struct capture_desc *d, const char *ifname, struct capture_stat *out) {
  memset(out, 0, sizeof *out);
  out->cs_promisc = d->cd_promisc;
  out->cs_immediate = d->cd_immediate;
  out->cs_hdrcmplt = d->cd_hdrcmplt;
  out->cs_seesent = d->cd_seesent;
  out->cs_async = d->cd_async;
  out->cs_seen = d->cd_seen;
  out->cs_dropped = d->cd_dropped;
  out->cs_matched = d->cd_matched;
  out->cs_sig = d->cd_sig;
  out->cs_storelen = d->cd_storelen;
  out->cs_holdlen = d->cd_holdlen;
  out->cs_bufsize = d->cd_bufsize;
  out->cs_pid = d->cd_pid;
  strlcpy(out->cs_ifname, ifname != nullptr ? ifname : "", sizeof out->cs_ifname);
  strlcpy(out->cs_comm, d->cd_comm, BPF_COMM_LEN - 1);
  out->cs_locked = d->cd_locked;
}

void bpf_bcopy(const void *src, void *dst, size_t len) { memcpy(dst, src, len); }

void bpf_mcopy(const void *src, void *dst, size_t len) {
  if (m_copydata_nopanic(static_cast<const struct mbuf *>(src), 0, static_cast<int>(len), dst) != 0)
    panic("bpf_mcopy");
}

void bpf_deliver(struct capture_tap *tp, const void *pkt, u_int pktlen, u_int buflen, bool received,
                 bpf_copy_t cpfn) {
  mtx_guard g(&tp->ct_mtx);
  auto &descs = capture_desc_list::of(tp->ct_descs);
  for (struct capture_desc *d = descs.first(); d != nullptr; d = capture_desc_list::next(d)) {
    if (!received && !d->cd_seesent) continue;
    mtx_lock(&d->cd_mtx);
    d->cd_seen++;
    u_int slen = bpf_filter(d->cd_rfilter, static_cast<const u_char *>(pkt), pktlen, buflen);
    if (slen != 0) {
      d->cd_matched++;
      catchpacket(d, pkt, pktlen, slen, tp->ct_hdrlen, cpfn);
    }
    mtx_unlock(&d->cd_mtx);
  }
}

void bpf_tap(struct capture_tap *tp, const u_char *pkt, u_int pktlen) {
  // An empty buffer would be taken for a chain by the filter machine; it
  // holds nothing to capture.
  if (pktlen == 0 || capture_desc_list::of(tp->ct_descs).empty()) return;
  bpf_deliver(tp, pkt, pktlen, pktlen, true, bpf_bcopy);
}
