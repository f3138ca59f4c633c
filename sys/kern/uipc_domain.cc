// Protocol domains: the start-up steps that register the address families,
// the lookups from (family, type, protocol) to a switch entry, protocols
// registered into spare entries at run time, control events broadcast to
// protocols, and the fast and slow protocol timers.
//
// Domains are only ever prepended and never removed, so lookups walk the
// list without a lock; entries are rewritten in place and never move,
// because sockets keep pointers to them.

#include "sys/domain.h"

#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/stat.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "vm/uma.h"

// Keeps a linked list of protocol domains, each with an array of switch entries, and initialises
// those entries, finds them and walks them for timers and control events. domaininit prepares the
// socket zone and both timer callouts, net_add_domain links a domain and runs its initialisers,
// and domainfinalize starts the timers. pf_proto_register and pf_proto_unregister turn a spare
// entry into a live one and back under Giant, while dom_mtx covers changes to the list head and to
// the start-up status. Array walks stop at dom_protoswNPROTOSW, which points one past the last
// entry.
extern "C" int debug_mpsafenet;

extern "C" {
// Head of the list, newest domain first, since net_add_domain links at this end.
struct domain *domains;
struct mtx dom_mtx;
// Compared by order, not just equality: net_add_domain warns while this is below
// DOMAIN_INIT_STARTED, so that constant must stay above the initial zero.
int domain_init_status;
// Until the first domain is added they hold what it would derive with no
// protocol header, so that packet code run before it sees sane sizes.
int max_linkhdr = 16;
int max_protohdr;
int max_hdr = 16;
int max_datalen = MHDRLEN - 16;
}

SYSCTL_DECL(_kern_ipc);
SYSCTL_INT(_kern_ipc, OID_AUTO, max_linkhdr, CTLFLAG_RD, &max_linkhdr, 0, "Size of largest link layer header");
SYSCTL_INT(_kern_ipc, OID_AUTO, max_protohdr, CTLFLAG_RD, &max_protohdr, 0, "Size of largest protocol layer header");
SYSCTL_INT(_kern_ipc, OID_AUTO, max_hdr, CTLFLAG_RD, &max_hdr, 0, "Size of largest link plus protocol header");
SYSCTL_INT(_kern_ipc, OID_AUTO, max_datalen, CTLFLAG_RD, &max_datalen, 0, "Minimum space left in mbuf after max_hdr");

MTX_SYSINIT(dom_mtx, &dom_mtx, "domain list", MTX_DEF);

// ---- the default user requests ----------------------------------------------

extern "C" {
// These stubs ignore their arguments and fail with EOPNOTSUPP. protosw_init puts some of them into
// slots a protocol left empty, and nousrreqs uses them for an entry that has no protocol.
int pru_abort_notsupp(struct socket *) { return EOPNOTSUPP; }
int pru_accept_notsupp(struct socket *, struct sockaddr **) { return EOPNOTSUPP; }
int pru_attach_notsupp(struct socket *, int, struct thread *) { return EOPNOTSUPP; }
int pru_bind_notsupp(struct socket *, struct sockaddr *, struct thread *) { return EOPNOTSUPP; }
int pru_connect_notsupp(struct socket *, struct sockaddr *, struct thread *) { return EOPNOTSUPP; }
int pru_connect2_notsupp(struct socket *, struct socket *) { return EOPNOTSUPP; }
int pru_control_notsupp(struct socket *, u_long, void *, struct ifnet *, struct thread *) { return EOPNOTSUPP; }
int pru_detach_notsupp(struct socket *) { return EOPNOTSUPP; }
int pru_disconnect_notsupp(struct socket *) { return EOPNOTSUPP; }
int pru_listen_notsupp(struct socket *, struct thread *) { return EOPNOTSUPP; }
int pru_peeraddr_notsupp(struct socket *, struct sockaddr **) { return EOPNOTSUPP; }
int pru_rcvd_notsupp(struct socket *, int) { return EOPNOTSUPP; }
int pru_rcvoob_notsupp(struct socket *, struct mbuf *, int) { return EOPNOTSUPP; }
int pru_send_notsupp(struct socket *, int, struct mbuf *, struct sockaddr *, struct mbuf *, struct thread *) {
  return EOPNOTSUPP;
}
int pru_shutdown_notsupp(struct socket *) { return EOPNOTSUPP; }
int pru_sockaddr_notsupp(struct socket *, struct sockaddr **) { return EOPNOTSUPP; }
int pru_sosend_notsupp(struct socket *, struct sockaddr *, struct uio *, struct mbuf *, struct mbuf *, int,
                       struct thread *) {
  return EOPNOTSUPP;
}
int pru_soreceive_notsupp(struct socket *, struct sockaddr **, struct uio *, struct mbuf **, struct mbuf **,
                          int *) {
  return EOPNOTSUPP;
}
int pru_sopoll_notsupp(struct socket *, int, struct ucred *, struct thread *) { return EOPNOTSUPP; }

// Succeeds where the stubs above fail, so a stat on a socket works without help from its protocol.
// The send buffer's high-water mark serves as the block size.
int pru_sense_null(struct socket *so, struct stat *sb) {
  sb->st_blksize = so->so_snd.sb_hiwat;
  return 0;
}

void pru_sosetlabel_null(struct socket *) {}

// The initialiser is positional: its order must follow the members of struct pr_usrreqs. The slots
// protosw_init looks at are filled here, so it would not replace the refusing send, receive and
// poll stubs with the generic routines.
struct pr_usrreqs nousrreqs = {
    pru_abort_notsupp,     pru_accept_notsupp,   pru_attach_notsupp,    pru_bind_notsupp,
    pru_connect_notsupp,   pru_connect2_notsupp, pru_control_notsupp,   pru_detach_notsupp,
    pru_disconnect_notsupp, pru_listen_notsupp,  pru_peeraddr_notsupp,  pru_rcvd_notsupp,
    pru_rcvoob_notsupp,    pru_send_notsupp,     pru_sense_null,        pru_shutdown_notsupp,
    pru_sockaddr_notsupp,  pru_sosend_notsupp,   pru_soreceive_notsupp, pru_sopoll_notsupp,
    pru_sosetlabel_null,
};
}

namespace {

// The fast and the slow protocol timer: each runs one hook of every entry
// of every domain, in list and array order, and re-arms itself.
struct pftimer {
  struct callout c;
  void (*protosw::*hook)(void);
  // pftimo divides hz by this. With hz at 1000 the fast timer waits 200 ticks between runs and the
  // slow one 500.
  int per_second;
};
pftimer pffast = {{}, &protosw::pr_fasttimo, 5};
pftimer pfslow = {{}, &protosw::pr_slowtimo, 2};

// Fills an empty slot with its default; a slot the protocol set is kept.
template <class F>
void fill_default(F *&slot, F *dflt) {
  if (slot == nullptr) slot = dflt;
}

// Callout handler whose arg is the pftimer itself, which lets one routine serve both timers.
// Entries with an empty hook are passed over, including those pf_proto_unregister has cleared.
void pftimo(void *arg) {
  auto *t = static_cast<pftimer *>(arg);
  for (struct domain *dp = domains; dp != nullptr; dp = dp->dom_next)
    for (struct protosw *pr = dp->dom_protosw; pr < dp->dom_protoswNPROTOSW; pr++)
      if (pr->*(t->hook) != nullptr) (pr->*(t->hook))();
  // Re-arming comes after the hooks, so the time they take is added to the interval.
  callout_reset(&t->c, hz / t->per_second, pftimo, t);
}

struct domain *find_domain(int family) {
  for (struct domain *dp = domains; dp != nullptr; dp = dp->dom_next)
    if (dp->dom_family == family) return dp;
  return nullptr;
}

// An entry counts as free by its protocol number alone; its type is not looked at.
bool is_spare(const struct protosw *pr) { return pr->pr_protocol == PROTO_SPACER; }

}  // namespace

// Several entries may point at one pr_usrreqs table; a second pass over it changes nothing,
// because filled slots are kept. Slots not named here, such as pru_attach, pru_bind and pru_send,
// stay as the protocol left them.
extern "C" void protosw_init(struct protosw *pr) {
  struct pr_usrreqs *pu = pr->pr_usrreqs;
  KASSERT(pu != nullptr, ("protosw_init: %ssw[%d] has no usrreqs", pr->pr_domain->dom_name,
                          static_cast<int>(pr - pr->pr_domain->dom_protosw)));
  fill_default(pu->pru_accept, pru_accept_notsupp);
  fill_default(pu->pru_connect, pru_connect_notsupp);
  fill_default(pu->pru_connect2, pru_connect2_notsupp);
  fill_default(pu->pru_control, pru_control_notsupp);
  fill_default(pu->pru_listen, pru_listen_notsupp);
  fill_default(pu->pru_rcvd, pru_rcvd_notsupp);
  fill_default(pu->pru_rcvoob, pru_rcvoob_notsupp);
  fill_default(pu->pru_sense, pru_sense_null);
  fill_default(pu->pru_sosend, sosend);
  fill_default(pu->pru_soreceive, soreceive);
  fill_default(pu->pru_sopoll, sopoll);
  fill_default(pu->pru_sosetlabel, pru_sosetlabel_null);
  // Runs last, so the protocol's own initialiser already sees the completed request table.
  if (pr->pr_init != nullptr) pr->pr_init();
}

// The domain's initialiser runs before those of its protocols, so they can rely on what it sets
// up.
extern "C" void net_init_domain(struct domain *dp) {
  if (dp->dom_init != nullptr) dp->dom_init();
  for (struct protosw *pr = dp->dom_protosw; pr < dp->dom_protoswNPROTOSW; pr++) protosw_init(pr);
  // Recomputed for each added domain, because the initialisers above may have raised either size.
  // With max_linkhdr 16 and max_protohdr 40, max_hdr becomes 56 and max_datalen MHDRLEN - 56.
  max_hdr = max_linkhdr + max_protohdr;
  max_datalen = MHDRLEN - max_hdr;
  if (max_datalen < 1) panic("%s: max_datalen < 1", "net_init_domain");
}

extern "C" void net_add_domain(void *arg) {
  auto *dp = static_cast<struct domain *>(arg);
  mtx_lock(&dom_mtx);
  // The link is set before the head moves, so a walker without the lock that sees the new domain
  // can go on to the older ones.
  dp->dom_next = domains;
  domains = dp;
  if (domain_init_status < DOMAIN_INIT_STARTED)
    printf("WARNING: attempt to net_add_domain(%s) before domaininit()\n", dp->dom_name);
  mtx_unlock(&dom_mtx);
  // Called after dom_mtx is released, so the initialisers do not run with the list lock held.
  net_init_domain(dp);
}

extern "C" void domaininit(void *) {
  socket_zone = uma_zcreate("socket", sizeof(struct socket), nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR,
                            ZONE_NOFREE);
  uma_zone_set_max(socket_zone, maxsockets);
  // Raises a smaller value back to the 16-byte floor before the first net_init_domain adds it into
  // max_hdr.
  if (max_linkhdr < 16) max_linkhdr = 16;
  // The callouts are only initialised here. They are armed in domainfinalize, after the start-up
  // stage in which domains register.
  callout_init(&pffast.c, debug_mpsafenet != 0);
  callout_init(&pfslow.c, debug_mpsafenet != 0);
  mtx_guard g(&dom_mtx);
  domain_init_status = DOMAIN_INIT_STARTED;
}

extern "C" void domainfinalize(void *) {
  {
    mtx_guard g(&dom_mtx);
    domain_init_status = DOMAIN_INIT_FINAL;
  }
  // The inner block has already dropped dom_mtx. Both timers first fire after one tick and then
  // follow their own rate.
  callout_reset(&pffast.c, 1, pftimo, &pffast);
  callout_reset(&pfslow.c, 1, pftimo, &pfslow);
}

SYSINIT(domain, SI_SUB_PROTO_DOMAIN, SI_ORDER_SECOND, domaininit, nullptr);
SYSINIT(domainfin, SI_SUB_PROTO_END, SI_ORDER_FIRST, domainfinalize, nullptr);

// The first entry of the type in array order wins, so the order of a domain's table decides its
// default protocol. Type 0 finds nothing, which also hides entries emptied by pf_proto_unregister.
extern "C" struct protosw *pffindtype(int family, int type) {
  struct domain *dp = find_domain(family);
  if (dp == nullptr) return nullptr;
  for (struct protosw *pr = dp->dom_protosw; pr < dp->dom_protoswNPROTOSW; pr++)
    if (pr->pr_type != 0 && pr->pr_type == type) return pr;
  return nullptr;
}

// An exact match wins wherever it stands in the array; the fallback is returned only after the
// whole scan. A raw request for protocol 99 with no entry of its own gets the first SOCK_RAW entry
// whose protocol is 0.
extern "C" struct protosw *pffindproto(int family, int protocol, int type) {
  if (family == 0) return nullptr;
  struct domain *dp = find_domain(family);
  if (dp == nullptr) return nullptr;
  struct protosw *fallback = nullptr;
  for (struct protosw *pr = dp->dom_protosw; pr < dp->dom_protoswNPROTOSW; pr++) {
    if (pr->pr_protocol == protocol && pr->pr_type == type) return pr;
    if (fallback != nullptr || pr->pr_protocol != 0) continue;
    // The routing domain answers any protocol with its default entry; the
    // others only a raw request, with their default raw entry.
    if (family == AF_ROUTE || (type == SOCK_RAW && pr->pr_type == SOCK_RAW)) fallback = pr;
  }
  return fallback;
}

// Copies *npr into a spare entry, so the caller's structure is not kept, but the pr_usrreqs table
// it points to stays in use and must outlive the registration. Returns 0 or an errno value, ENOMEM
// when no spare is left.
extern "C" int pf_proto_register(int family, struct protosw *npr) {
  if (family == 0) return EPFNOSUPPORT;
  if (npr->pr_type == 0) return EPROTOTYPE;
  if (npr->pr_protocol == 0) return EPROTONOSUPPORT;
  if (npr->pr_usrreqs == nullptr) return ENXIO;
  struct domain *dp = find_domain(family);
  if (dp == nullptr) return EPFNOSUPPORT;
  // Set before the copy below, because protosw_init reads pr_domain in its assertion message.
  npr->pr_domain = dp;

  struct protosw *spare = nullptr;
  {
    mtx_guard giant(&Giant);
    // The scan does not stop at the first spare: a duplicate may stand after it and must still
    // give EEXIST.
    for (struct protosw *pr = dp->dom_protosw; pr < dp->dom_protoswNPROTOSW; pr++) {
      if (pr->pr_type == npr->pr_type && pr->pr_protocol == npr->pr_protocol) return EEXIST;
      if (spare == nullptr && is_spare(pr)) spare = pr;
    }
    if (spare == nullptr) return ENOMEM;
    *spare = *npr;
  }
  protosw_init(spare);
  return 0;
}

// Turns the matching entry back into a spare that pf_proto_register can fill again.
extern "C" int pf_proto_unregister(int family, int protocol, int type) {
  if (family == 0) return EPFNOSUPPORT;
  if (protocol == 0) return EPROTONOSUPPORT;
  if (type == 0) return EPROTOTYPE;
  struct domain *dp = find_domain(family);
  if (dp == nullptr) return EPFNOSUPPORT;

  mtx_guard giant(&Giant);
  struct protosw *found = nullptr;
  for (struct protosw *pr = dp->dom_protosw; pr < dp->dom_protoswNPROTOSW; pr++) {
    if (pr->pr_type != type || pr->pr_protocol != protocol) continue;
    // Two entries with the same type and protocol make the request ambiguous, so neither is
    // changed.
    if (found != nullptr) return EMLINK;
    found = pr;
  }
  if (found == nullptr) return EPROTONOSUPPORT;
  *found = protosw{};
  // The entry was just zeroed, so its domain has to be put back. The refusing request table
  // replaces a null pointer, so a socket still pointing here gets EOPNOTSUPP instead of a call
  // through null.
  found->pr_domain = dp;
  found->pr_protocol = PROTO_SPACER;
  found->pr_usrreqs = &nousrreqs;
  return 0;
}

// Reaches every domain whatever the address family of sa, and passes a null third argument.
extern "C" void pfctlinput(int cmd, struct sockaddr *sa) {
  for (struct domain *dp = domains; dp != nullptr; dp = dp->dom_next)
    for (struct protosw *pr = dp->dom_protosw; pr < dp->dom_protoswNPROTOSW; pr++)
      if (pr->pr_ctlinput != nullptr) pr->pr_ctlinput(cmd, sa, nullptr);
}

// Unlike pfctlinput, it limits the event to domains of sa's family and hands param through. A null
// sa has no family to match, so nothing is called.
extern "C" void pfctlinput2(int cmd, struct sockaddr *sa, void *param) {
  if (sa == nullptr) return;
  for (struct domain *dp = domains; dp != nullptr; dp = dp->dom_next) {
    if (dp->dom_family != sa->sa_family) continue;
    for (struct protosw *pr = dp->dom_protosw; pr < dp->dom_protoswNPROTOSW; pr++)
      if (pr->pr_ctlinput != nullptr) pr->pr_ctlinput(cmd, sa, param);
  }
}
