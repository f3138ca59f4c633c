// The capture devices "bpf%d". Each open device is one descriptor: it
// attaches to a tap by name, filters what the tap sees into its double
// buffers, hands a whole buffer to each read, and can send frames out of
// the tap's device. The "net.bpf" sysctls hold the buffer limits and the
// statistics of every attached descriptor.

#include "net/bpf_dev.h"

#include "net/bpf.h"
#include "net/bpf_tap.h"
#include "net/if_dl.h"
#include "net/if_ioctl.h"
#include "net/netisr.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/eventhandler.h"
#include "sys/filio.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/poll.h"
#include "sys/proc.h"
#include "sys/selinfo.h"
#include "sys/sigio.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/ttycom.h"
#include "sys/uio.h"
#include "sys/vnode.h"

namespace {

d_open_t bpfopen;
d_close_t bpfclose;
d_read_t bpfread;
d_write_t bpfwrite;
d_ioctl_t bpfioctl;
d_poll_t bpfpoll;
d_kqfilter_t bpfkqfilter;

// Marks a device reserved by an open that has not made its descriptor yet.
struct capture_desc *const kReserved = reinterpret_cast<struct capture_desc *>(uintptr_t{1});

constexpr int kMaxWrite = 2048;

struct capture_desc *desc_of(struct cdev *dev) { return static_cast<struct capture_desc *>(dev->si_drv1); }

pid_t pid_of(struct thread *td) { return td != nullptr && td->td_proc != nullptr ? td->td_proc->p_pid : 0; }

void stop_timer(struct capture_desc *d) {
  if (d->cd_state == BPF_WAITING) callout_stop(&d->cd_timer);
  d->cd_state = BPF_IDLE;
}

// Readable under the rule poll, kqueue and read share.
bool readable(const struct capture_desc *d) {
  return d->cd_hold != nullptr
             ? d->cd_holdlen != 0
             : ((d->cd_immediate || d->cd_state == BPF_TIMED_OUT) && d->cd_storelen != 0);
}

void start_timer(struct capture_desc *d) {
  if (d->cd_timeout != 0 && d->cd_state == BPF_IDLE) {
    callout_reset(&d->cd_timer, static_cast<int>(d->cd_timeout), bpf_timed_out, d);
    d->cd_state = BPF_WAITING;
  }
}

// ---- open and close ----

int bpfopen(struct cdev *dev, int, int, struct thread *td) {
  {
    mtx_guard g(&bpf_mtx);
    if (dev->si_drv1 != nullptr) return EBUSY;
    dev->si_drv1 = kReserved;
  }
  if ((dev->si_flags & SI_NAMED) == 0)
    make_dev(&bpf_cdevsw, minor(dev), UID_ROOT, GID_WHEEL, 0600, "bpf%d", dev2unit(dev));
  auto *d = static_cast<struct capture_desc *>(malloc(sizeof(struct capture_desc), M_BPF, M_WAITOK | M_ZERO));
  bpf_desc_init(d, devtoname(dev));
  d->cd_pid = pid_of(td);
  if (td != nullptr && td->td_proc != nullptr) strlcpy(d->cd_comm, td->td_proc->p_comm, BPF_COMM_LEN - 1);
  dev->si_drv1 = d;
  return 0;
}

int bpfclose(struct cdev *dev, int, int, struct thread *) {
  struct capture_desc *d = desc_of(dev);
  {
    mtx_guard g(&d->cd_mtx);
    stop_timer(d);
  }
  funsetown(&d->cd_sigio);
  {
    mtx_guard g(&bpf_mtx);
    if (d->cd_tap != nullptr) bpf_detachd(d);
  }
  selwakeuppri(&d->cd_sel, BPF_PRIORITY);
  knlist_destroy(&d->cd_sel.si_note);
  bpf_freed(d);
  dev->si_drv1 = nullptr;
  free(d, M_BPF);
  return 0;
}

// ---- read ----

int bpfread(struct cdev *dev, struct uio *uio, int ioflag) {
  struct capture_desc *d = desc_of(dev);
  if (uio->remaining != d->cd_bufsize) return EINVAL;
  mtx_lock(&d->cd_mtx);
  if (d->cd_state == BPF_WAITING) callout_stop(&d->cd_timer);
  bool timed_out = d->cd_state == BPF_TIMED_OUT;
  d->cd_state = BPF_IDLE;
  while (d->cd_hold == nullptr) {
    if ((d->cd_immediate || timed_out) && d->cd_storelen != 0) {
      bpf_rotate_buffers(d);
      break;
    }
    int error = 0;
    if (d->cd_tap == nullptr) error = ENXIO;
    else if (ioflag & IOF_NDELAY) error = EWOULDBLOCK;
    else error = msleep(d, &d->cd_mtx, BPF_PRIORITY | PCATCH, "bpf", static_cast<int>(d->cd_timeout));
    // The timer ran out (a non-blocking read never slept): what the store
    // buffer gathered is handed over, even when the tap went away meanwhile.
    if (error == EWOULDBLOCK && !(ioflag & IOF_NDELAY)) {
      if (d->cd_hold != nullptr) break;
      if (d->cd_storelen == 0) {
        mtx_unlock(&d->cd_mtx);
        return 0;
      }
      bpf_rotate_buffers(d);
      break;
    }
    if (error != 0) {
      mtx_unlock(&d->cd_mtx);
      return error;
    }
  }
  // A detach while the reader slept leaves no buffers to hand over.
  if (d->cd_hold == nullptr) {
    mtx_unlock(&d->cd_mtx);
    return ENXIO;
  }
  mtx_unlock(&d->cd_mtx);
  int error = uiomove(d->cd_hold, d->cd_holdlen, uio);
  mtx_lock(&d->cd_mtx);
  d->cd_free = d->cd_hold;
  d->cd_hold = nullptr;
  d->cd_holdlen = 0;
  mtx_unlock(&d->cd_mtx);
  return error;
}

// ---- write ----

int link_header_len(uint32_t dlt) {
  switch (dlt) {
    case 0: return 4;
    case 1:
    case 178: return 14;
    case 8:
    case 10:
    case 12: return 0;
    default: return -1;
  }
}

int bpf_movein(struct uio *uio, uint32_t dlt, uint32_t mtu, const struct bpf_insn *wfilter, struct mbuf **mp) {
  int hlen = link_header_len(dlt);
  if (hlen < 0) return EIO;
  int len = uio->remaining;
  if (len - hlen > static_cast<int32_t>(mtu)) return EMSGSIZE;
  if (static_cast<u_int>(len) > kMaxWrite) return EIO;
  struct mbuf *m = len >= MCLMIN ? m_getclust(M_WAITOK, MT_DATA, M_PKTHDR) : m_gethead(M_WAITOK, MT_DATA);
  if (m == nullptr) return ENOBUFS;
  m->m_len = len;
  m->m_pkthdr.len = len;
  m->m_pkthdr.rcvif = null_ifl_idx;
  if (len < hlen) {
    m_freem(m);
    return EPERM;
  }
  int error = uiomove(m->m_data, len, uio);
  if (error == 0 && bpf_filter(wfilter, m->m_data, static_cast<u_int>(len), static_cast<u_int>(len)) == 0)
    error = EPERM;
  if (error != 0) {
    m_freem(m);
    return error;
  }
  *mp = m;
  return 0;
}

int bpfwrite(struct cdev *dev, struct uio *uio, int) {
  struct capture_desc *d = desc_of(dev);
  if (d->cd_tap == nullptr) return ENXIO;
  ifd_t *ifd = bpf_tap_ifd(d->cd_tap);
  if (ifd->ifd_flags & (0x2 | 0x4)) return ENETDOWN;
  if (uio->remaining == 0) return 0;
  struct mbuf *m;
  int error = bpf_movein(uio, d->cd_tap->ct_dlt, ifd->ifd_mtu, d->cd_wfilter, &m);
  if (error != 0) return error;
  if (ifd->ifd_ops.output == nullptr) {
    m_freem(m);
    return ENXIO;
  }
  if (!debug_mpsafenet) mtx_lock(&Giant);
  error = ifd->ifd_ops.output(ifd, m);
  if (!debug_mpsafenet) mtx_unlock(&Giant);
  return error;
}

// ---- requests ----

int bpf_setf(struct capture_desc *d, const struct bpf_program32 *fp, bool wf) {
  struct bpf_insn **slot = wf ? &d->cd_wfilter : &d->cd_rfilter;
  if (fp->bf_insns == 0) {
    if (fp->bf_len != 0) return EINVAL;
    struct bpf_insn *old;
    {
      mtx_guard g(&d->cd_mtx);
      old = *slot;
      *slot = nullptr;
      reset_d(d);
    }
    free(old, M_BPF);
    return 0;
  }
  u_int flen = fp->bf_len;
  if (flen > static_cast<u_int>(bpf_maxinsns)) return EINVAL;
  size_t size = flen * sizeof(struct bpf_insn);
  auto *fcode = static_cast<struct bpf_insn *>(malloc(size, M_BPF, M_WAITOK));
  if (copyin(reinterpret_cast<const void *>(static_cast<uintptr_t>(fp->bf_insns)), fcode, size) != 0 ||
      !bpf_validate(fcode, static_cast<int>(flen))) {
    free(fcode, M_BPF);
    return EINVAL;
  }
  struct bpf_insn *old;
  {
    mtx_guard g(&d->cd_mtx);
    old = *slot;
    *slot = fcode;
    reset_d(d);
  }
  free(old, M_BPF);
  return 0;
}

// Requests a locked descriptor still answers.
constexpr u_long kLockedOk[] = {
    FIONREAD,      BIOCGBLEN,  BIOCFLUSH,  BIOCGDLT,      BIOCGDLTLIST, BIOCGETIF,   BIOCSRTIMEOUT,
    BIOCGRTIMEOUT, BIOCGSTATS, BIOCIMMEDIATE, BIOCVERSION, BIOCGRSIG,   BIOCGHDRCMPLT, BIOCLOCK,
    TIOCGPGRP,
};

bool allowed_when_locked(u_long cmd) {
  for (u_long c : kLockedOk)
    if (c == cmd) return true;
  return false;
}

int32_t &word(caddr_t data) { return *reinterpret_cast<int32_t *>(data); }
uint32_t &uword(caddr_t data) { return *reinterpret_cast<uint32_t *>(data); }

// Copies the device's first link-level address bytes to the request.
int link_address(struct capture_desc *d, caddr_t data) {
  if (d->cd_tap == nullptr) return EINVAL;
  unsigned alen = 0;
  const uint8_t *addr = sdl_addr_bytes(bpf_tap_ifd(d->cd_tap)->ifd_addrs[0], &alen);
  if (addr != nullptr) memcpy(data, addr, alen < BPF_IFREQ_LEN ? alen : BPF_IFREQ_LEN);
  return 0;
}

int bpfioctl(struct cdev *dev, u_long cmd, caddr_t data, int, struct thread *td) {
  struct capture_desc *d = desc_of(dev);
  d->cd_pid = pid_of(td);
  {
    mtx_guard g(&d->cd_mtx);
    stop_timer(d);
  }
  if (d->cd_locked && !allowed_when_locked(cmd)) return EPERM;
  switch (cmd) {
    case FIONREAD: {
      mtx_guard g(&d->cd_mtx);
      int n = d->cd_storelen;
      if (d->cd_hold != nullptr) n += d->cd_holdlen;
      word(data) = n;
      return 0;
    }
    case BPF_SIOCGIFADDR: return link_address(d, data);
    case BIOCGBLEN: word(data) = d->cd_bufsize; return 0;
    case BIOCSBLEN: {
      if (d->cd_tap != nullptr) return EINVAL;
      int32_t size = word(data);
      if (size > bpf_maxbufsize) size = bpf_maxbufsize;
      else if (size < BPF_MINBUFSIZE) size = BPF_MINBUFSIZE;
      word(data) = size;
      d->cd_bufsize = size;
      return 0;
    }
    case BIOCSETF:
    case BIOCSETWF: return bpf_setf(d, reinterpret_cast<struct bpf_program32 *>(data), cmd == BIOCSETWF);
    case BIOCFLUSH: {
      mtx_guard g(&d->cd_mtx);
      reset_d(d);
      return 0;
    }
    case BIOCPROMISC: {
      if (d->cd_tap == nullptr) return EINVAL;
      if (d->cd_promisc) return 0;
      mtx_guard g(&Giant);
      int error = ifpromisc(bpf_tap_ifd(d->cd_tap), 1);
      if (error == 0) d->cd_promisc = 1;
      return error;
    }
    case BIOCGDLT:
      if (d->cd_tap == nullptr) return EINVAL;
      uword(data) = d->cd_tap->ct_dlt;
      return 0;
    case BIOCGDLTLIST:
      if (d->cd_tap == nullptr) return EINVAL;
      return bpf_getdltlist(d, reinterpret_cast<struct bpf_dltlist *>(data));
    case BIOCSDLT: {
      if (d->cd_tap == nullptr) return EINVAL;
      mtx_guard g(&bpf_mtx);
      return bpf_setdlt(d, uword(data));
    }
    case BIOCGETIF:
      if (d->cd_tap == nullptr) return EINVAL;
      bpf_ifname(d, reinterpret_cast<char *>(data));
      return 0;
    case BIOCSETIF: {
      char name[BPF_IFREQ_LEN + 1];
      memcpy(name, data, BPF_IFREQ_LEN);
      name[BPF_IFREQ_LEN] = '\0';
      return bpf_setif(d, name);
    }
    case BIOCSRTIMEOUT: {
      auto *utv = reinterpret_cast<struct bpf_timeval32 *>(data);
      struct timeval tv = {};
      tv.tv_sec = utv->tv_sec;
      tv.tv_usec = utv->tv_usec;
      int error = itimerfix(&tv);
      if (error != 0) return error;
      d->cd_timeout = static_cast<uint32_t>(tvtohz(&tv) - 1);
      return 0;
    }
    case BIOCGRTIMEOUT: {
      auto *utv = reinterpret_cast<struct bpf_timeval32 *>(data);
      utv->tv_sec = static_cast<int32_t>(d->cd_timeout / static_cast<uint32_t>(hz));
      utv->tv_usec = static_cast<int32_t>((d->cd_timeout % static_cast<uint32_t>(hz)) * static_cast<uint32_t>(tick));
      return 0;
    }
    case BIOCGSTATS: {
      auto *bs = reinterpret_cast<struct bpf_stat32 *>(data);
      bs->bs_recv = d->cd_seen;
      bs->bs_drop = d->cd_dropped;
      return 0;
    }
    case BIOCIMMEDIATE: d->cd_immediate = *reinterpret_cast<uint8_t *>(data); return 0;
    case BIOCVERSION: {
      auto *bv = reinterpret_cast<struct bpf_version32 *>(data);
      bv->bv_major = BPF_MAJOR_VERSION;
      bv->bv_minor = BPF_MINOR_VERSION;
      return 0;
    }
    case BIOCGRSIG: word(data) = d->cd_sig; return 0;
    case BIOCSRSIG:
      if (uword(data) >= 32) return EINVAL;
      d->cd_sig = word(data);
      return 0;
    case BIOCGHDRCMPLT: word(data) = d->cd_hdrcmplt; return 0;
    case BIOCSHDRCMPLT: d->cd_hdrcmplt = word(data) != 0; return 0;
    case BIOCGSEESENT: word(data) = d->cd_seesent; return 0;
    case BIOCSSEESENT: d->cd_seesent = word(data); return 0;
    case BIOCLOCK: d->cd_locked = 1; return 0;
    case FIONBIO: return 0;
    case FIOASYNC: d->cd_async = word(data); return 0;
    case FIOSETOWN: return fsetown(word(data), &d->cd_sigio);
    case FIOGETOWN: word(data) = fgetown(&d->cd_sigio); return 0;
    case TIOCSPGRP: return fsetown(sigio_group_owner(word(data)), &d->cd_sigio);
    case TIOCGPGRP: word(data) = -fgetown(&d->cd_sigio); return 0;
    default: return EINVAL;
  }
}

// ---- poll and kqueue ----

int bpfpoll(struct cdev *dev, int events, struct thread *td) {
  struct capture_desc *d = desc_of(dev);
  if (d->cd_tap == nullptr) return ENXIO;
  d->cd_pid = pid_of(td);
  int revents = events & (POLLOUT | POLLWRNORM);
  if (events & (POLLIN | POLLRDNORM)) {
    mtx_guard g(&d->cd_mtx);
    if (readable(d)) {
      revents |= events & (POLLIN | POLLRDNORM);
    } else {
      selrecord(td, &d->cd_sel);
      start_timer(d);
    }
  }
  return revents;
}

void filt_bpfdetach(struct knote *kn) {
  auto *d = static_cast<struct capture_desc *>(kn->kn_extra);
  knlist_remove(&d->cd_sel.si_note, kn, 0);
}

// Called with the descriptor locked, as the note list is.
int filt_bpfread(struct knote *kn, long) {
  auto *d = static_cast<struct capture_desc *>(kn->kn_extra);
  mtx_assert(&d->cd_mtx, MA_OWNED);
  bool ready = readable(d);
  if (ready) {
    kn->kn_data = d->cd_storelen + (d->cd_hold != nullptr ? d->cd_holdlen : 0);
  } else {
    start_timer(d);
  }
  return ready;
}

constexpr struct filterops bpfread_filtops = {1, nullptr, filt_bpfdetach, filt_bpfread};

int bpfkqfilter(struct cdev *dev, struct knote *kn) {
  if (kn->kn_filter != EVFILT_READ) return 1;
  struct capture_desc *d = desc_of(dev);
  d->cd_pid = pid_of(curthread);
  kn->kn_ops = &bpfread_filtops;
  kn->kn_extra = d;
  knlist_add(&d->cd_sel.si_note, kn, 0);
  return 0;
}

// ---- sysctls ----

int bpf_stats_sysctl(SYSCTL_HANDLER_ARGS) {
  int error = suser(req->td);
  if (error != 0) return error;
  size_t need = static_cast<size_t>(bpf_bpfd_cnt) * CAPTURE_STAT_LEN;
  if (req->oldptr == nullptr) return SYSCTL_OUT(req, nullptr, need);
  if (bpf_bpfd_cnt == 0) return SYSCTL_OUT(req, nullptr, 0);
  if (req->oldlen < need) return ENOMEM;
  // No more than the descriptors' records: the caller's size is not trusted.
  auto *out = static_cast<struct capture_stat *>(malloc(need, M_BPF, M_WAITOK));
  size_t n = 0;
  {
    mtx_guard g(&bpf_mtx);
    if (static_cast<size_t>(bpf_bpfd_cnt) * CAPTURE_STAT_LEN > need) {
      free(out, M_BPF);
      return ENOMEM;
    }
    for (struct capture_tap *tp : iterate(capture_tap_list::of(bpf_iflist))) {
      const char *name = bpf_tap_ifd(tp)->ifd_name;
      mtx_guard tg(&tp->ct_mtx);
      for (struct capture_desc *d : iterate(capture_desc_list::of(tp->ct_descs))) {
        mtx_guard dg(&d->cd_mtx);
        bpf_fill_stat(d, name, &out[n++]);
      }
    }
  }
  error = SYSCTL_OUT(req, out, n * CAPTURE_STAT_LEN);
  free(out, M_BPF);
  return error;
}

}  // namespace

struct cdevsw bpf_cdevsw = {
    .d_version = D_VERSION,
    .d_flags = D_NEEDGIANT,
    .d_name = "bpf",
    .d_open = bpfopen,
    .d_close = bpfclose,
    .d_read = bpfread,
    .d_write = bpfwrite,
    .d_ioctl = bpfioctl,
    .d_poll = bpfpoll,
    .d_kqfilter = bpfkqfilter,
};

SYSCTL_NODE(_net, OID_AUTO, bpf, CTLFLAG_RW, nullptr, "bpf sysctl");
SYSCTL_INT(_net_bpf, OID_AUTO, bufsize, CTLFLAG_RW, &bpf_bufsize, 0, "");
SYSCTL_INT(_net_bpf, OID_AUTO, maxbufsize, CTLFLAG_RW, &bpf_maxbufsize, 0, "");
SYSCTL_INT(_net_bpf, OID_AUTO, maxinsns, CTLFLAG_RW, &bpf_maxinsns, 0, "Maximum bpf program instructions");
SYSCTL_PROC(_net_bpf, OID_AUTO, stats, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0, bpf_stats_sysctl, "",
            "bpf statistics portal");

void bpf_clone(void *, struct ucred *, char *name, int, struct cdev **dev) {
  if (*dev != nullptr) return;
  int u;
  if (dev_stdclone(name, nullptr, "bpf", &u) != 1) return;
  *dev = make_dev(&bpf_cdevsw, unit2minor(u), UID_ROOT, GID_WHEEL, 0600, "bpf%d", u);
  dev_ref(*dev);
  (*dev)->si_flags |= SI_CHEAPCLONE;
}

void bpf_drvinit(void *) {
  mtx_init(&bpf_mtx, "bpf global lock", nullptr, MTX_DEF | MTX_RECURSE);
  capture_tap_list::of(bpf_iflist).init();
  EVENTHANDLER_REGISTER(dev_clone, bpf_clone, nullptr, 1000);
}
SYSINIT(bpfdev, SI_SUB_DRIVERS, SI_ORDER_MIDDLE, bpf_drvinit, nullptr);
