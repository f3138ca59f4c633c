// Interface ioctls of the socket layer, promiscuous mode for packet
// capture, and the queue flush and discard routines of devices and next
// hops. Programs name interfaces by full unit name ("device.unit"); a name
// without a dot stands for the device's first unit.

#include "net/if_ioctl.h"

#include "net/if_queue.h"
#include "net/if_tree.h"
#include "net/if_var.h"
#include "net/if_var_req.h"
#include "sys/errno.h"
#include "sys/ioccom.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

constexpr u_long kRefused[] = {
    SIOCSIFFLAGS, SIOCSIFMETRIC, SIOCADDMULTI, SIOCDELMULTI, SIOCSIFMTU,
    SIOCSIFPHYS,  SIOCGIFMETRIC, SIOCGIFMTU,   SIOCGIFPHYS,
};
constexpr u_long kAddressSetting[] = {SIOCSIFADDR, SIOCSIFDSTADDR, SIOCSIFBRDADDR,
                                      SIOCSIFNETMASK};
// The old address queries and the commands they are passed on as.
constexpr struct {
  u_long old, cur;
} kOldQueries[] = {{OSIOCGIFADDR, SIOCGIFADDR},
                   {OSIOCGIFDSTADDR, SIOCGIFDSTADDR},
                   {OSIOCGIFBRDADDR, SIOCGIFBRDADDR},
                   {OSIOCGIFNETMASK, SIOCGIFNETMASK}};

template <size_t N>
bool listed(const u_long (&cmds)[N], u_long cmd) {
  for (u_long c : cmds)
    if (c == cmd) return true;
  return false;
}

// The old form of an address: its first 16-bit word is the family.
void to_old_form(uint8_t *sa) {
  uint16_t family = sa[1];
  __builtin_memcpy(sa, &family, sizeof family);
}

uint16_t compose_flags(const ifd_t *ifd, const ifl_t *ifl) {
  uint16_t f = 0;
  if (ifl != nullptr && !((ifl->ifl_status | ifd->ifd_status) & (0x1 | 0x2))) f |= IFF_UP;
  if (ifd->ifd_flags & IFDF_RUNNING) f |= IFF_RUNNING;
  if (!(ifd->ifd_status & IFDS_NOMCAST)) f |= IFF_MULTICAST;
  if (ifd->ifd_flags & IFDF_INTERNAL)
    f |= IFF_LOOPBACK;
  else if (ifd->ifd_status & IFDS_P2P)
    f |= IFF_POINTOPOINT;
  else
    f |= IFF_BROADCAST;
  if (!(ifd->ifd_flags & IFDF_NOTSIMPLEX)) f |= IFF_SIMPLEX;
  if (ifd->ifd_status & IFDS_PROMISC) f |= IFF_PROMISC;
  if (ifd->ifd_status & IFDS_ALLMULTI) f |= IFF_ALLMULTI;
  return f;
}

// The interface list under construction in the user's buffer.
struct list_writer {
  bool old_form;
  uint32_t ubuf;
  uint32_t room;
  int error = 0;

  bool full() const { return error != 0 || room < IFCONF_ENTRY_SIZE; }

  // Writes one entry; false once the walk must stop.
  bool put(const char *name, const struct sockaddr *sa) {
    uint8_t entry[IFNAMSIZ + 255];
    uint32_t size = IFCONF_ENTRY_SIZE;
    memset(entry, 0, sizeof entry);
    strncpy(reinterpret_cast<char *>(entry), name, IFNAMSIZ);
    uint8_t *addr = entry + IFNAMSIZ;
    if (sa == nullptr) {
      addr[0] = 16;
    } else if (old_form) {
      memcpy(addr, sa, 16);
      to_old_form(addr);
    } else if (sa->sa_len <= 16) {
      memcpy(addr, sa, sa->sa_len);
      addr[0] = 16;
    } else {
      size = IFNAMSIZ + sa->sa_len;
      // A long address goes in only when a whole entry still fits after it.
      if (room < size + IFCONF_ENTRY_SIZE) return !full();
      memcpy(addr, sa, sa->sa_len);
    }
    error = copyout(entry, reinterpret_cast<void *>(static_cast<uintptr_t>(ubuf)), size);
    if (error == 0) {
      ubuf += size;
      room -= size;
    }
    return !full();
  }
};

// Lists the device's link-level address and its units' addresses; false
// when the walk must stop (*err set when it stops with an error).
bool list_device(list_writer &w, ifd_t *ifd, bool by_table, uint16_t rtb_id, int *err) {
  if (ifd->ifd_addrs[0] != nullptr && !w.put(ifd->ifd_name, ifd->ifd_addrs[0])) return false;
  char name[IFNAMSIZ];
  strncpy(name, ifd->ifd_name, sizeof name);
  bool listed_any = false;
  for (ifl_t *ifl = ifl_findnext(ifd, nullptr); ifl != nullptr; ifl = ifl_findnext(ifd, ifl)) {
    char unit[IFNAMSIZ + 16];
    int n = snprintf(unit, sizeof unit, "%.*s.%u", IFNAMSIZ, ifd->ifd_name, ifl->ifl_subunit);
    if (n >= IFNAMSIZ) {
      *err = ENOMEM;
      return false;
    }
    memcpy(name, unit, static_cast<size_t>(n) + 1);
    for (iff_t *iff = ifl->ifl_iffs; iff != nullptr; iff = iff->iff_next) {
      if (by_table && iff->iff_rtb_id != rtb_id) continue;
      for (ifa_t *ifa = iff->iff_addrs; ifa != nullptr; ifa = ifa->ifa_next) {
        const struct sockaddr *sa = ifa->ifa_nh[1] != nullptr ? rt_nh_addr(ifa->ifa_nh[1]) : nullptr;
        if (sa == nullptr) continue;
        listed_any = true;
        if (!w.put(name, sa)) return false;
      }
    }
  }
  if (!listed_any && !w.put(name, nullptr)) return false;
  return true;
}

}  // namespace

extern "C" int ifconf(struct socket *so, u_long cmd, struct ifconf *ifc) {
  if (ift_lookup(&ifdevtable, 0) == nullptr) return ENOENT;
  uint16_t rtb_id = 0;
  bool by_table = so != nullptr && so->so_pcb != nullptr && so_pcb_rtb_id(so, &rtb_id);
  list_writer w{cmd == OSIOCGIFCONF, ifc->ifc_buf, ifc->ifc_len};
  int err = 0;
  for (ifd_t *ifd = static_cast<ifd_t *>(ift_getnext(&ifdevtable, 0, 0)); ifd != nullptr;
       ifd = static_cast<ifd_t *>(ift_getnext(&ifdevtable, ifd->ifd_index, 0))) {
    if (ifd == &ifd_local) continue;
    // A device is begun only with more than one entry's room left.
    if (w.full() || w.room == IFCONF_ENTRY_SIZE) break;
    if (!list_device(w, ifd, by_table, rtb_id, &err)) break;
  }
  ifc->ifc_len -= w.room;
  if (err != 0) return err;
  return w.error;
}

extern "C" int ifioctl(struct socket *so, u_long cmd, void *data, struct thread *td) {
  if (cmd == OSIOCGIFCONF || cmd == SIOCGIFCONF)
    return ifconf(so, cmd, static_cast<struct ifconf *>(data));

  // The command's parameter is all the caller handed in: one too short to
  // hold an interface request names no interface, and is neither read nor
  // written as one.
  if (IOCPARM_LEN(cmd) < sizeof(struct ifreq)) return ENXIO;
  auto *ifr = static_cast<struct ifreq *>(data);
  unsigned len = strnlen(ifr->ifr_name, IFNAMSIZ), devlen;
  uint32_t unit;
  if (int err = if_fullname(ifr->ifr_name, len, &devlen, &unit); err != 0) return err;
  ifd_t *ifd = ifd_find(ifr->ifr_name, devlen);
  if (ifd == nullptr) return ENXIO;
  bool dotted = false;
  for (unsigned i = 0; i < len; i++) dotted |= ifr->ifr_name[i] == '.';
  ifl_t *ifl = dotted ? ifl_find(ifd, unit) : ifl_findnext(ifd, nullptr);
  if (ifl == nullptr) ifr->ifr_ifru.ifru_flags = 0;

  if (cmd == SIOCGIFFLAGS) {
    ifr->ifr_ifru.ifru_flags = compose_flags(ifd, ifl);
    return 0;
  }
  if (listed(kRefused, cmd)) return EOPNOTSUPP;
  if (so == nullptr || so->so_proto == nullptr || so->so_proto->pr_usrreqs == nullptr ||
      so->so_proto->pr_usrreqs->pru_control == nullptr)
    return EOPNOTSUPP;
  if (ifl == nullptr) return ENXIO;
  if (listed(kAddressSetting, cmd)) return EOPNOTSUPP;

  u_long pass = cmd;
  bool old = false;
  for (auto &q : kOldQueries) {
    if (q.old == cmd) {
      pass = q.cur;
      old = true;
    }
  }
  // The protocol sees the unit as the interface the request names.
  int err = so->so_proto->pr_usrreqs->pru_control(so, pass, data,
                                                  reinterpret_cast<struct ifnet *>(ifl), td);
  if (old) to_old_form(ifr->ifr_ifru.ifru_addr);
  return err;
}

extern "C" int ifpromisc(ifd_t *ifd, int on) {
  // Promiscuous by configuration: capture users change nothing.
  if (ifd->ifd_promisc_refs == 0 && (ifd->ifd_status & IFDS_PROMISC)) return 0;
  uint32_t status;
  if (on) {
    if (ifd->ifd_status & (0x1 | 0x2)) return ENETDOWN;
    if (ifd->ifd_promisc_refs++ != 0) return 0;
    status = ifd->ifd_status | IFDS_PROMISC;
  } else {
    if (ifd->ifd_promisc_refs == 0 || --ifd->ifd_promisc_refs != 0) return 0;
    status = ifd->ifd_status & ~static_cast<uint32_t>(IFDS_PROMISC);
  }
  if (ifd->ifd_ops.ifdconfig != nullptr) {
    struct ifdconfig_req req;
    memset(&req, 0, sizeof req);
    req.idr_status = status;
    (void)ifd->ifd_ops.ifdconfig(ifd, IFOP_CHANGE, &req);
  }
  kern_log(LOG_INFO, on ? "%s: promiscuous mode enabled\n" : "%s: promiscuous mode disabled\n",
           ifd->ifd_name);
  return 0;
}

extern "C" void ifqflush(struct ifqueue *ifq) {
  while (struct mbuf *m = ifq_dequeue(ifq)) {
    m_freem(m);
    mtx_guard g(&ifq->ifq_mtx);
    ifq->ifq_drops++;
  }
}

extern "C" int ifoutput_discard(struct rnh *, struct mbuf *m, int) {
  m_freem(m);
  return EHOSTUNREACH;
}
