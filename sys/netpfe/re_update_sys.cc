// Replication of the system, service and bridging objects to the other
// routing engines: sampling instances, flow-monitoring entries, the system
// configuration, commit proposals, PIC state, kernel synchronisation,
// generic configuration blobs, STP forwarding state, bridge domains and
// their units, and switching-database sessions.
//
// Each slot sends the object's routing-socket message in one IPC message.
// The commit-proposal slot is also where a peer's own proposal is
// acknowledged to it: the proposal's owner gets the acknowledgement, the
// backup engine the proposal itself, and no other engine anything. A
// delete whose record kept nothing to name its object by is skipped:
// offered again, it would never build.

#include "netpfe/re_update_cos.h"

#include <cstddef>

#include "idl/bridge_idl.h"
#include "idl/commit_idl.h"
#include "idl/gencfg_idl.h"
#include "idl/ifmsg_idl.h"
#include "idl/ksdb_idl.h"
#include "idl/l2_idl.h"
#include "idl/sample_idl.h"
#include "idl/sysconf_idl.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "net/if_pic.h"
#include "net/if_session.h"
#include "netpfe/pfe_commit.h"
#include "netpfe/pfe_handlers.h"
#include "netpfe/pfe_monitor.h"
#include "netpfe/pfe_sample.h"
#include "netrtsock/gencfg.h"
#include "netrtsock/rtsm.h"
#include "netrtsock/rtsock_bd.h"
#include "netrtsock/rtsock_commit.h"
#include "netrtsock/rtsock_gencfg.h"
#include "netrtsock/rtsock_ifbd.h"
#include "netrtsock/rtsock_ksdb.h"
#include "netrtsock/rtsock_ksync.h"
#include "netrtsock/rtsock_monitor_msg.h"
#include "netrtsock/rtsock_pic_msg.h"
#include "netrtsock/rtsock_sample_msg.h"
#include "netrtsock/rtsock_stp.h"
#include "netrtsock/rtsock_sysconf.h"
#include "netvpls/stp_idx.h"
#include "netvpls/vpls_bd.h"
#include "netvpls/vpls_ifbd.h"
#include "sys/errno.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

constexpr char kBuildFailed[] = "%s Could'nt build message!\n";
constexpr char kBdNotFound[] = "%s (&ifsp 0x%p, ident 0x%p, op %d) bridge domain object not found\n";

// The live object whose record field the owner slot is.
template <typename O>
O *object_of(void *owner, size_t slot_offset) {
  if (owner == nullptr) return nullptr;
  return reinterpret_cast<O *>(static_cast<char *>(owner) - slot_offset);
}

// A message that could not be built: logged when `fmt` is given, released,
// and the record offered again.
int build_failed(const char *fmt, const char *slot, struct mbuf *m) {
  re_update_build_failed(fmt, slot, m);
  return 0;
}

}  // namespace

// ---- sampling instances and flow monitoring ----

int sample_re_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner) {
  static const char kSlot[] = "sample_re_update";
  struct mbuf *m = nullptr;
  int error;
  if (op == IFS_MSG_DEL) {
    const struct sample_params *saved = rts_sample_ifstate_saved(ifs);
    if (saved == nullptr) return re_update_skip(peer, ifs);
    error = rts_sample_delmput(saved, &m);
  } else {
    const sample_set *s = object_of<sample_set>(owner, offsetof(sample_set, ifs));
    if (s == nullptr) return re_update_skip(peer, ifs);
    error = rts_sample_mput(op, 0, s->p.sample_class, s->p.proto, s->p.inst_id, &m);
  }
  if (error != 0 || m == nullptr) return build_failed(kBuildFailed, kSlot, m);
  // The sampling message's spare word carries the handle.
  re_update_set_handle_field(m, &sample_msg::word3, ifs);
  return peer_send_idl(peer, RE_IPC_SAMPLE, RE_SAMPLE_SUBTYPE, m);
}

int monitor_re_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner) {
  const bool del = op == IFS_MSG_DEL;
  const mon_params *saved = del ? rts_mon_ifstate_saved(ifs) : nullptr;
  const mon_obj *o = del ? nullptr : object_of<mon_obj>(owner, offsetof(mon_obj, ifs));
  if (del ? saved == nullptr : o == nullptr) return re_update_skip(peer, ifs);
  const uint32_t len = del ? rts_mon_delmlen(saved) : rts_mon_mlen(o);
  uint8_t *body;
  switch (re_legacy_build(peer, RE_IPC_MON, RE_MON_SUBTYPE, len, ifs,
                          [&](uint8_t *b) { return del ? rts_mon_delmput(saved, b) : rts_mon_mput(op, 0, o, b); },
                          &body)) {
    case RE_LEGACY_NO_SPACE:
      return 0;
    case RE_LEGACY_MISMATCH:
      panic("%s(): Length Mismatch!\n", "monitor_re_update");
    case RE_LEGACY_OK:
      break;
  }
  return peer_send(peer, body) == 0 ? 1 : 0;
}

// ---- system configuration, commit proposals, kernel synchronisation ----

int sysconf_re_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *) {
  if (op != IFS_MSG_ADD && op != IFS_MSG_CHG) return re_update_skip(peer, ifs);
  struct mbuf *m = nullptr;
  if (rts_sysconf_mput(op, 0, &m) != 0 || m == nullptr) return build_failed(nullptr, "sysconf_re_update", m);
  re_update_set_handle_field(m, &rts_sysconf_msg::reserved2, ifs);
  return peer_send_idl(peer, RE_IPC_RE, RE_SYSCONF_SUBTYPE, m);
}

int commit_proposal_re_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner) {
  static const char kSlot[] = "commit_proposal_re_update";
  uint32_t type, index;
  rts_commit_proposal_peer(ifs, &type, &index);
  struct pfe_peer *proposer = pfe_peer_lookup(type, index);
  const bool to_slave = peer_is_slave(peer) != 0;
  if (!to_slave && (proposer == nullptr || peer != proposer)) return 1;
  if (op != IFS_MSG_DEL && owner == nullptr) return re_update_skip(peer, ifs);
  if (!to_slave) {
    // The proposal's owner learns that its proposal went round; its delete
    // means nothing to it.
    if (op == IFS_MSG_DEL) return 1;
    return pfe_msg_peer_ack_idl(proposer, pfe_peer_cp_cookie(proposer, ifs), rts_commit_proposal_seq(ifs), 0) == 0;
  }
  struct mbuf *m = nullptr;
  if (op == IFS_MSG_DEL)
    (void)rts_commit_proposaldelmput(type, index, rts_commit_is_backup_ack(ifs), &m);
  else if (proposer != nullptr)
    (void)rts_commit_proposalmput(op, 0, proposer, ifs, &m);
  if (m == nullptr) return build_failed("%s: couldn't build message!\n", kSlot, m);
  re_update_set_handle_field(m, &rts_commit_msg::reserved2, ifs);
  const int error = peer_send_idl(peer, RE_IPC_RE, RE_COMMIT_PROPOSAL_SUBTYPE, m) ? 0 : EAGAIN;
  if (error == 0) rts_ifstate_log_consumer(peer_index(peer), &ifs->rts_ifs_ident, "%s: op %d", kSlot, op);
  return error == 0;
}

int ksync_re_update(struct pfe_peer *peer, int op, struct rts_ifstate *, void *owner) {
  // Once the state is gone the message says nothing of it.
  static struct ksync_state_t none;
  struct mbuf *m = nullptr;
  if (rts_ksyncmput(op, 0, owner != nullptr ? &ksync_state : &none, 0, 1, &m) != 0 || m == nullptr)
    return build_failed(nullptr, "ksync_re_update", m);
  return peer_send_idl(peer, RE_IPC_RE, RE_KSYNC_SUBTYPE, m);
}

// ---- PIC state and generic configuration blobs ----

int pic_state_re_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner) {
  static const char kSlot[] = "pic_state_re_update";
  struct mbuf *m = nullptr;
  int error;
  if (op == IFS_MSG_DEL) {
    const struct pic_del_ident *d = rts_pic_ifstate_del_ident(ifs);
    if (d == nullptr) return re_update_skip(peer, ifs);
    error = rts_picdelmput(d, &m);
  } else {
    const struct pic *p = object_of<struct pic>(owner, offsetof(struct pic, pic_ifs));
    if (p == nullptr) return re_update_skip(peer, ifs);
    error = rts_picmput(op, 0, p, &m);
  }
  if (error != 0 || m == nullptr) return build_failed("%s could'nt build message!\n", kSlot, m);
  // The PIC message's first spare word carries the handle.
  re_update_set_handle_field(m, &pic_msg::pic_f8, ifs);
  return peer_send_idl(peer, RE_IPC_PIC, RE_PIC_SUBTYPE, m);
}

int gencfg_re_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner) {
  gencfg_t *copy = nullptr, *node;
  if (op == IFS_MSG_DEL) {
    const struct gencfg_snapshot *snap = rts_gencfg_snapshot(ifs);
    if (snap == nullptr) return re_update_skip(peer, ifs);
    node = copy = rts_gencfg_ident_cp(snap);
  } else {
    node = object_of<gencfg_t>(owner, offsetof(gencfg_t, gencfg_ifs));
    if (node == nullptr) return re_update_skip(peer, ifs);
  }
  struct mbuf *m = nullptr;
  if (rts_gencfgmput(op, 0, node, &m) != 0 || m == nullptr) {
    rts_gencfg_ident_release(copy);
    return build_failed(nullptr, "gencfg_re_update", m);
  }
  re_update_set_handle_field(m, &gencfg_msg::word2, ifs);
  const int16_t major = static_cast<int16_t>(node->gencfg_major_type);
  const int sent = peer_send_idl(peer, RE_IPC_GENCFG, major < 0 ? RE_GENCFG_NEGATIVE_SUBTYPE : major, m);
  rts_gencfg_ident_release(copy);
  return sent;
}

// ---- spanning tree, bridge domains, switching database ----

int stp_re_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner) {
  static const char kSlot[] = "stp_re_update";
  struct mbuf *m = nullptr;
  int error;
  if (op == IFS_MSG_DEL) {
    const uint16_t *index = rts_stp_ifstate_saved_index(ifs);
    if (index == nullptr || *index == 0) return re_update_skip(peer, ifs);
    error = rts_stpdelmput(*index, &m);
  } else {
    const stp_entry *e = object_of<stp_entry>(owner, offsetof(stp_entry, ifs));
    if (e == nullptr) {
      kern_log(LOG_ERR, "%s (&ifsp 0x%p, ident 0x%p, op %d) stp_forw_state not found\n", kSlot, owner,
               &ifs->rts_ifs_ident, op);
      return re_update_skip(peer, ifs);
    }
    if (e->index == 0) return re_update_skip(peer, ifs);
    error = rts_stpmput(op, 0, e, op == IFS_MSG_ADD, &m);
  }
  if (error != 0 || m == nullptr) return build_failed(stp_kernel_debug ? kBuildFailed : nullptr, kSlot, m);
  re_update_set_handle_field(m, &stp_msg::word2, ifs);
  return peer_send_idl(peer, RE_IPC_STP, RE_STP_SUBTYPE, m);
}

namespace {

// A bridge domain or one of its units: the two slots differ only in their
// object, message routines, debug switch, handle field and subtype.
template <typename O, typename M>
int bridge_send(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner, const char *slot,
                size_t slot_offset, int (*put)(int, uint32_t, const O *, struct mbuf **),
                int (*delput)(struct rts_ifstate *, struct mbuf **), int debug, uint32_t M::*handle, int subtype) {
  struct mbuf *m = nullptr;
  int error;
  if (op == IFS_MSG_DEL) {
    error = delput(ifs, &m);
  } else {
    const O *o = object_of<O>(owner, slot_offset);
    if (o == nullptr) {
      kern_log(LOG_ERR, kBdNotFound, slot, owner, &ifs->rts_ifs_ident, op);
      return re_update_skip(peer, ifs);
    }
    error = put(op, 0, o, &m);
  }
  if (error != 0 || m == nullptr) return build_failed(debug ? kBuildFailed : nullptr, slot, m);
  re_update_set_handle_field(m, handle, ifs);
  return peer_send_idl(peer, RE_IPC_BD, subtype, m);
}

}  // namespace

int bd_re_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner) {
  return bridge_send<bridge_domain, bd_msg>(peer, op, ifs, owner, "bd_re_update", offsetof(bridge_domain, bd_ifstate),
                                            rts_bdmput, rts_bddelmput, bd_kern_log, &bd_msg::bd_f2, RE_BD_SUBTYPE);
}

int ifbd_re_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner) {
  return bridge_send<ifbd_t, ifbd_msg>(peer, op, ifs, owner, "ifbd_re_update", offsetof(ifbd_t, ifs), rts_ifbdmput,
                                       rts_ifbddelmput, ifbd_kernel_loglevel_debug, &ifbd_msg::bd_f2, RE_IFBD_SUBTYPE);
}

int ksdb_re_delete(struct pfe_peer *peer, int, struct rts_ifstate *ifs) {
  const struct ksdb_del_ident *d = rts_ksdb_ifstate_del_ident(ifs);
  if (d == nullptr) return re_update_skip(peer, ifs);
  struct mbuf *m = nullptr;
  if (rts_ksdb_delmput(d, &m) != 0 || m == nullptr) return build_failed(nullptr, "ksdb_re_delete", m);
  return peer_send_idl(peer, RE_IPC_KSDB, RE_KSDB_SUBTYPE, m);
}

int ksdb_re_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner) {
  if (op == IFS_MSG_DEL) return ksdb_re_delete(peer, op, ifs);
  const ksdb_client_session *ks = object_of<ksdb_client_session>(owner, offsetof(ksdb_client_session, ks_ifstate));
  if (ks == nullptr) return re_update_skip(peer, ifs);
  struct mbuf *m = nullptr;
  if (rts_ksdbmput(op, 0, ks, &m) != 0 || m == nullptr) return build_failed(kBuildFailed, "ksdb_re_update", m);
  re_update_set_handle_field(m, &ksdb_msg::word4, ifs);
  return peer_send_idl(peer, RE_IPC_KSDB, RE_KSDB_SUBTYPE, m);
}
