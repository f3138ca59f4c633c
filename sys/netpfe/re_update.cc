// Replication to the other routing engines: the steps every slot of the
// routing-engine update vector shares, and the slots of interface objects,
// IPsec SAs and ATM paths and circuits.
//
// A slot turns a change into the routing-socket message a daemon would
// read for it, marks it with the handle of the master's record and sends
// it to the engine as one IPC message. Whatever a slot does not send moves
// the backup's acknowledgement chain on at once, so that a record nobody
// sends never holds the backup's acknowledgements up.

#include "netpfe/re_update.h"

#include "idl/rts_idl.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "net/if_atm.h"
#include "net/if_var.h"
#include "netkey/ipsec_sadb.h"
#include "netpfe/rt_pfe_agg.h"
#include "netrtsock/rts_if_ifstate.h"
#include "netrtsock/rts_ifamsg.h"
#include "netrtsock/rts_ifmsg.h"
#include "netrtsock/rts_ifvcmsg.h"
#include "netrtsock/rtsm.h"
#include "netrtsock/rtsock_commit.h"
#include "netrtsock/rtsock_sadb.h"
#include "sys/mbuf.h"
#include "sys/qorvsys.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

// Turns record changes into messages for one peer engine. A slot gets its object back from the
// owner pointer, drops what must not be replicated through re_update_skip, builds the message and
// stamps it with the record's handle before sending. Deletes are built from what the record saved,
// since the object may be gone. The handle later leads an acknowledgement back to its record
// through rts_slave_ack_record_of_cookie. The two slave slots at the end send nothing and just
// pass aggregate changes on.
constexpr uint16_t kDeletedDevIndex = 4;  // never replicated
// An SA of this type is held back on add; a delete is not tested for it, as the type is read from
// the live SA.
constexpr uint8_t kSadbTypePrivate = 4;

// ifa record state bits.
constexpr uint8_t kIfaDestPending = 0x01;
// Shared by the engines reading the record, so it is cleared once no other one has the change
// outstanding.
constexpr uint8_t kIfaChanged = 0x02;
// Suppresses the address message of a change even when kIfaChanged is set.
constexpr uint8_t kIfaChangeLocal = 0x04;
// Set once the destination message has gone out, so that an add sent later carries the destination
// as well.
constexpr uint8_t kIfaDestOnAdd = 0x08;

// Device types of aggregate bundles and the families their slave
// routines follow.
constexpr uint16_t kAggregateDevTypes[] = {29, 30, 79, 104, 108};
// Compared with iff_af in iff_slave_re_update.
constexpr uint8_t kAggregateFamilies[] = {45, 46, 52, 59};

// The owner is the address of the object's own record pointer, so subtracting that field's offset
// gives the object: a field at offset 0x40 seen at 0x1040 belongs to an object at 0x1000. Null has
// to be caught before the subtraction, or it would turn into a wild non-null pointer.
template <typename O>
O *live(struct rts_ifstate *ifs, void *owner, size_t slot_offset) {
  (void)ifs;
  auto **slot = static_cast<struct rts_ifstate **>(owner);
  if (slot == nullptr) return nullptr;
  return reinterpret_cast<O *>(reinterpret_cast<char *>(slot) - slot_offset);
}

// A missing unit or device counts as local too, so callers may go on to use ifl_dev once this
// returns false.
bool on_local_ifd(const ifl_t *ifl) { return ifl == nullptr || ifl->ifl_dev == nullptr || ifl->ifl_dev->ifd_index == 0; }

template <typename T, size_t N>
bool listed(const T (&table)[N], T v) {
  for (T t : table)
    if (t == v) return true;
  return false;
}

}  // namespace

// ---- the common slot pattern ----

int re_update_skip(struct pfe_peer *peer, struct rts_ifstate *ifs) {
  // The acknowledgement chain is moved for the slave peer alone. The result 1 tells the caller
  // that the record is dealt with, unlike the 0 of a failed build.
  if (peer_is_slave(peer)) rts_advance_slave_state(peer, ifs);
  return 1;
}

bool re_update_gone_or_private(int op, const void *live, struct rts_ifstate *ifs) {
  // A delete may come without a live object, so callers must not touch the object for IFS_MSG_DEL;
  // for other operations a false result guarantees it is there. Private records are refused
  // whatever the operation.
  return (op != IFS_MSG_DEL && live == nullptr) || rts_ifstate_is_private(&ifs->rts_ifs_ident) != 0;
}

uint32_t re_update_handle(const struct rts_ifstate *ifs) {
  // Keeps the low 32 bits of the address: a record at 0xffffff8012345678 has the handle
  // 0x12345678. It is good for comparing, not for turning back into a pointer.
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ifs));
}

void re_update_set_handle(struct mbuf *m, const struct rts_ifstate *ifs) {
  if (m == nullptr) return;
  const uint32_t handle = re_update_handle(ifs);
  // The handle takes the four bytes right after the common header, so the first mbuf must hold the
  // header and these bytes contiguously.
  memcpy(mtod(m, char *) + sizeof(struct rts_hdr), &handle, sizeof handle);
}

int re_update_send(struct pfe_peer *peer, int major, int subtype, struct mbuf *m, const struct rts_ifstate *ifs) {
  re_update_set_handle(m, ifs);
  // Callers read a nonzero result as sent, the opposite of peer_send, where 0 is success.
  return peer_send_idl(peer, major, subtype, m);
}

void re_update_delete_sent(struct pfe_peer *peer, int op) {
  // After a delete, an acknowledgement is asked of line-card chassis engines and of no other peer
  // type.
  if (op == IFS_MSG_DEL && peer != nullptr && peer->peer_type == PFE_PEER_TYPE_LCC_RE) peer_set_ack_required(peer);
}

void re_update_build_failed(const char *fmt, const char *slot, struct mbuf *m) {
  // A null format means the slot fails silently; a partly built message is still freed below.
  if (fmt != nullptr) kern_log(LOG_ERR, fmt, slot);
  if (m != nullptr) rtsm_mbuf_free(m);
}

// Acknowledgements arrive in the order the records were sent, so the
// record named is found at or just after the backup's next expected one.
void *rts_slave_ack_record_of_cookie(uint32_t cookie) {
  struct rts_ifstate *from = slave_peer != nullptr ? slave_peer->peer_slave_next_ack : nullptr;
  if (from == nullptr) from = rts_ifstate_head;
  // The walk goes forward to the end of the list and does not wrap, so a record before the
  // starting point is not found and the result is null.
  for (struct rts_ifstate *x = from; x != nullptr; x = x->rts_ifs_next)
    if (re_update_handle(x) == cookie) return x;
  return nullptr;
}

namespace {

// Builds with `build`, then sends: the shape of the device and unit slots,
// which return the send result and log a build failure.
template <typename Build>
int build_and_send(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, const char *slot, int subtype,
                   Build build) {
  struct mbuf *m = nullptr;
  // A builder that reports success but leaves no message is treated as a failure as well.
  if (build(&m) != 0 || m == nullptr) {
    re_update_build_failed("%s Could'nt build message!\n", slot, m);
    return 0;
  }
  int sent = re_update_send(peer, RE_IPC_IF, subtype, m, ifs);
  // A delete that was not sent must not leave the peer marked for an acknowledgement.
  if (sent) re_update_delete_sent(peer, op);
  return sent;
}

}  // namespace

// ---- devices, units, families ----

int ifd_re_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner) {
  ifd_t *ifd = live<ifd_t>(ifs, owner, offsetof(ifd_t, ifd_ifstate));
  if (re_update_gone_or_private(op, ifd, ifs)) return re_update_skip(peer, ifs);
  if (op == IFS_MSG_DEL) {
    // The index is checked in the snapshot because ifd may be null here.
    const struct rts_ifd_snap *snap = rts_ifd_snapshot(ifs);
    if (snap == nullptr || snap->index == kDeletedDevIndex) return re_update_skip(peer, ifs);
    return build_and_send(peer, op, ifs, "ifd_re_update", RE_IFD_SUBTYPE,
                          [&](struct mbuf **m) { return rts_ifddelmput(ifs, m); });
  }
  if (ifd->ifd_index == kDeletedDevIndex) return re_update_skip(peer, ifs);
  const uint32_t flags = rts_ifstate_flags_get(peer_ifs_client(peer), ifs);
  // Replication carries a card password whole: the backup engine needs it.
  return build_and_send(peer, op, ifs, "ifd_re_update", RE_IFD_SUBTYPE,
                        [&](struct mbuf **m) { return rts_ifdmput(op, 0, ifd, flags, m); });
}

int ifl_re_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner) {
  ifl_t *ifl = live<ifl_t>(ifs, owner, offsetof(ifl_t, ifl_ifstate));
  if (re_update_gone_or_private(op, ifl, ifs)) return re_update_skip(peer, ifs);
  if (op == IFS_MSG_DEL) {
    const struct rts_ifl_snap *snap = rts_ifl_snapshot(ifs);
    // Index 0 in the snapshot is the counterpart of the on_local_ifd test made for a live unit.
    if (snap == nullptr || snap->dev_index == 0) return re_update_skip(peer, ifs);
    return build_and_send(peer, op, ifs, "ifl_re_update", RE_IFL_SUBTYPE,
                          [&](struct mbuf **m) { return rts_ifldelmput(ifs, m); });
  }
  if (on_local_ifd(ifl)) return re_update_skip(peer, ifs);
  // Bit 0x10 is passed even when the record itself lists no changes.
  const uint32_t changes = rts_ifl_ifstate_changes(ifs) | 0x10;
  return build_and_send(peer, op, ifs, "ifl_re_update", RE_IFL_SUBTYPE,
                        [&](struct mbuf **m) { return rts_iflmput(op, 0, ifl, changes, m); });
}

int iff_re_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner) {
  iff_t *iff = live<iff_t>(ifs, owner, offsetof(iff_t, iff_ifstate));
  if (re_update_gone_or_private(op, iff, ifs)) return re_update_skip(peer, ifs);
  struct mbuf *m = nullptr;
  int error;
  if (op == IFS_MSG_DEL) {
    const struct rts_iff_snap *snap = rts_iff_snapshot(ifs);
    if (snap == nullptr || snap->dev_index == 0) return re_update_skip(peer, ifs);
    error = rts_iffdelmput(ifs, &m);
  } else {
    if (on_local_ifd(iff->iff_ifl)) return re_update_skip(peer, ifs);
    error = rts_iffmput(op, 0, iff, 1, 1, &m);
  }
  // Does not go through build_and_send: a failed build is not logged, the send result is dropped,
  // and a delete asks for no acknowledgement.
  if (error != 0 || m == nullptr) {
    re_update_build_failed(nullptr, "iff_re_update", m);
    return 0;
  }
  (void)re_update_send(peer, RE_IPC_IF, RE_IFF_SUBTYPE, m, ifs);
  return 1;
}

// ---- addresses ----

int ifa_re_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner) {
  ifa_t *ifa = live<ifa_t>(ifs, owner, offsetof(ifa_t, ifa_ifstate));
  if (re_update_gone_or_private(op, ifa, ifs)) return re_update_skip(peer, ifs);
  if (op == IFS_MSG_DEL) {
    const struct rts_ifa_snap *snap = rts_ifa_snapshot(ifs);
    if (snap == nullptr || snap->dev_index == 0) return re_update_skip(peer, ifs);
  } else if (ifa->ifa_iff == nullptr || on_local_ifd(ifa->ifa_iff->iff_ifl)) {
    return re_update_skip(peer, ifs);
  }
  // Points into the record rather than to a copy, so bits changed below are seen when the next
  // engine is served.
  uint8_t *state = rts_ifa_ifstate_state(ifs);
  bool send_addr, send_dest;
  switch (op) {
    case IFS_MSG_ADD:
      send_addr = true;
      send_dest = (*state & kIfaDestOnAdd) != 0;
      break;
    case IFS_MSG_CHG:
      // A change sends the address when it was altered and not marked local: state 0x02 sends it,
      // 0x06 does not.
      send_addr = (*state & kIfaChanged) && !(*state & kIfaChangeLocal);
      send_dest = false;
      break;
    case IFS_MSG_DEL:
      send_addr = true;
      send_dest = false;
      break;
    default:
      return re_update_skip(peer, ifs);
  }
  // A pending destination goes out with an add or a change, whatever the switch chose.
  // kIfaDestOnAdd is dropped first and comes back only after the destination message has been
  // sent.
  if (op != IFS_MSG_DEL && (*state & kIfaDestPending)) {
    *state &= static_cast<uint8_t>(~kIfaDestOnAdd);
    send_dest = true;
  }
  struct rts_ifcl *client = peer_ifs_client(peer);
  const int my_id = client != nullptr ? static_cast<int>(client->rts_ifcl_id) : -1;
  // The state bits serve all engine peers, so they may be cleared only when this finds no other
  // peer still waiting for the change.
  auto others_pending = [&] { return rts_ifstate_ops_overall(ifs, IFS_OP_CHG, my_id, 1ull << IFSTATE_CLIENT_RE_PEER) != 0; };

  struct mbuf *msg = nullptr, *msg2 = nullptr;
  if (send_addr) {
    int error = op == IFS_MSG_DEL ? rts_ifadelmput(ifs, &msg) : rts_ifamput(op, 0, ifa, 1, &msg);
    if (error != 0 || msg == nullptr) {
      re_update_build_failed(nullptr, "ifa_re_update", msg);
      return 0;
    }
    if (op != IFS_MSG_DEL && !others_pending()) *state &= static_cast<uint8_t>(~kIfaChanged);
    (void)re_update_send(peer, RE_IPC_IF, RE_IFA_SUBTYPE, msg, ifs);
  }
  int result = 1;
  // A destination that can't be built is not fatal: if the address went out, the result stays 1.
  if (send_dest && rts_ifdstmput(IFS_MSG_CHG, 0, ifa, &msg2) == 0 && msg2 != nullptr) {
    result = re_update_send(peer, RE_IPC_IF, RE_IFDEST_SUBTYPE, msg2, ifs);
    // State 0x09 was cut to 0x01 above and becomes 0x08 here; while others are pending it stays
    // 0x01, so they get the destination too.
    if (!others_pending()) *state = static_cast<uint8_t>((*state & ~kIfaDestPending) | kIfaDestOnAdd);
  } else if (msg2 != nullptr) {
    rtsm_mbuf_free(msg2);
    msg2 = nullptr;
  }
  // Reached, for example, by a change with state 0x04, which asks for neither message. Both
  // pointers serve just as marks here, as the messages have already been handed on.
  if (msg == nullptr && msg2 == nullptr) {
    kern_log(LOG_ERR, "ifa_re_update: msg and msg2 are both NULL\n");
    return re_update_skip(peer, ifs);
  }
  return result;
}

// ---- IPsec SAs ----

int sadb_re_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner) {
  static const char kSlot[] = "sadb_re_update";
  // With a FIPS level set, no SA is sent to another engine, deletes included.
  if (fips_level > 0) return re_update_skip(peer, ifs);
  auto **slot = static_cast<struct rts_ifstate **>(owner);
  struct ipsec_sa *sa = slot != nullptr ? ipsec_sa_of_slot(slot) : nullptr;
  if (re_update_gone_or_private(op, sa, ifs)) return re_update_skip(peer, ifs);
  // Changes are never sent. The type may be read because the test above ensured a live SA for
  // every operation but delete.
  if (op == IFS_MSG_CHG || (op != IFS_MSG_DEL && sa->sa_type == kSadbTypePrivate)) return re_update_skip(peer, ifs);
  const struct sadb_del_ident *del = reinterpret_cast<struct rts_sadb_ifstate *>(ifs)->del_ident;
  if (op == IFS_MSG_DEL && del == nullptr) return re_update_skip(peer, ifs);

  const uint32_t len = op == IFS_MSG_DEL ? rts_sadbdelmlen(del) : rts_sadbmlen(sa, 1);
  auto *body = static_cast<uint8_t *>(peer_build_ipc(peer, RE_IPC_IF, RE_SADB_SUBTYPE, static_cast<int>(len)));
  if (body == nullptr) {
    kern_log(LOG_ERR, "%s Could'nt allocate ipc space!\n", kSlot);
    return 0;
  }
  memset(body, 0, len);
  const uint32_t put = op == IFS_MSG_DEL ? rts_sadbdelmput(del, body) : rts_sadbmput(op, 0, sa, body, 1);
  // The length was computed before the body was reserved, so the builder must write exactly that
  // much; any other count discards the message.
  if (put != len) {
    peer_free_ipc(body);
    kern_log(LOG_ERR, "%s Could'nt build message!\n", kSlot);
    return 0;
  }
  const uint32_t handle = re_update_handle(ifs);
  memcpy(body + RE_LEGACY_HANDLE_OFFSET, &handle, sizeof handle);
  // Turns the 0 of a successful peer_send into the 1 the slots return.
  return peer_send(peer, body) == 0;
}

// ---- ATM virtual paths and circuits ----

namespace {

// The path and circuit slots: no private test, the send result unused.
template <typename Build>
int send_atm(struct pfe_peer *peer, struct rts_ifstate *ifs, int subtype, Build build) {
  struct mbuf *m = nullptr;
  // Fails silently, and the acknowledgement chain is not moved on.
  if (build(&m) != 0 || m == nullptr) {
    if (m != nullptr) rtsm_mbuf_free(m);
    return 0;
  }
  (void)re_update_send(peer, RE_IPC_IF, subtype, m, ifs);
  return 1;
}

}  // namespace

int ifvp_re_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner) {
  // Handled before the owner is looked at, because the delete message is built from the record
  // alone.
  if (op == IFS_MSG_DEL)
    return send_atm(peer, ifs, RE_IFVP_SUBTYPE, [&](struct mbuf **m) { return rts_ifvpdelmput(ifs, m); });
  struct ifvp *vp = live<struct ifvp>(ifs, owner, offsetof(struct ifvp, ifvp_ifstate));
  if (vp == nullptr) return re_update_skip(peer, ifs);
  return send_atm(peer, ifs, RE_IFVP_SUBTYPE, [&](struct mbuf **m) { return rts_ifvpmput(op, 0, 1, vp, m); });
}

int ifvc_re_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner) {
  if (op == IFS_MSG_DEL)
    return send_atm(peer, ifs, RE_IFVC_SUBTYPE, [&](struct mbuf **m) { return rts_ifvcdelmput(ifs, m); });
  struct ifvc *vc = live<struct ifvc>(ifs, owner, offsetof(struct ifvc, ifvc_ifstate));
  // Operations other than add and change are skipped here; the path slot makes no such test.
  if (vc == nullptr || (op != IFS_MSG_ADD && op != IFS_MSG_CHG)) return re_update_skip(peer, ifs);
  return send_atm(peer, ifs, RE_IFVC_SUBTYPE, [&](struct mbuf **m) { return rts_ifvcmput(op, 0, 1, vc, m); });
}

// ---- the backup engine's own slots ----

int ifl_slave_re_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner) {
  ifl_t *ifl = live<ifl_t>(ifs, owner, offsetof(ifl_t, ifl_ifstate));
  // Returns 1 without re_update_skip, as this slot takes no part in the acknowledgement chain.
  if (ifl == nullptr || ifl->ifl_dev == nullptr) return 1;
  if (listed(kAggregateDevTypes, static_cast<uint16_t>(ifl->ifl_dev->ifd_porttype)))
    rt_pfe_agg_slave_update_ifl(peer, op, ifl);
  return 1;
}

int iff_slave_re_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner) {
  iff_t *iff = live<iff_t>(ifs, owner, offsetof(iff_t, iff_ifstate));
  if (iff == nullptr) return 1;
  // The family alone decides here; the device type is not looked at, unlike in the unit slot.
  if (listed(kAggregateFamilies, iff->iff_af)) rt_pfe_agg_slave_update_iff(peer, op, iff);
  return 1;
}
