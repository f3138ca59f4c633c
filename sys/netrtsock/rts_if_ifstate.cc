// Replication records of the interface hierarchy: devices, logical units,
// families and addresses on the interface-state change queue. Each object
// carries a record from attach to the moment every client has read its
// delete; the delete snapshot keeps what the delete message and the trace
// line need once the object itself is gone.

#include "netrtsock/rts_if_ifstate.h"

#include <cstddef>

#include "lib/libifstate/rtsock_ifstate.h"
#include "libkern/itable.h"
#include "net/if_ift.h"
#include "net/if_local.h"
#include "net/if_pic.h"
#include "net/if_pred.h"
#include "net/if_var.h"
#include "net/if_var_calls.h"
#include "net/if_vc.h"
#include "net/route_table.h"
#include "net/rt_nexthop.h"
#include "netpfe/if_pfe_services.h"
#include "netpfe/if_pfe_services_chan.h"
#include "netpfe/rt_pfe_cont.h"
#include "netpfe/rt_pfe_agg.h"
#include "idl/dfwinfo_idl.h"
#include "idl/filter_idl.h"
#include "net/if_lt.h"
#include "net/if_pppoe.h"
#include "net/if_tunnel.h"
#include "netvpls/vpls_bd.h"
#include "net/if_tree.h"
#include "netrtsock/rts_ifmsg.h"
#include "netrtsock/rts_ifstats.h"
#include "netrtsock/rts_ifvc_ifstate.h"
#include "netrtsock/rts_ifvcmsg.h"
#include "netrtsock/rts_subs.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_async.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "netrtsock/rtsock_ifstate_nh.h"
#include "netrtsock/rtsm.h"
#include "net/if_family.h"
#include "netvpls/ifd_stp.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/socketvar.h"
#include "sys/systm.h"

namespace {

// The alarm and status reasons are single bits of the flag word kept per client and record, so
// ifd_asyncmsg can test for either one and can tell a word that holds the alarm bit alone (f ==
// 32) from one that also asks for a device message (f == 48).
constexpr uint32_t IFD_ALARM_REASON = 32;
constexpr uint32_t IFD_STATUS_REASON = 16;
// Compared as a whole value in rts_ifl_ifstate_change and passed on as the reason of a selective
// change. It is not added to the unit record's changes word.
constexpr uint32_t IFL_ALL_PEERS_REASON = 128;
// Used both as the type of the selective change that queues an alarm and as a bit number in
// rts_ifcl_interests: a client gets alarms only when bit 25 of its interests is set.
constexpr uint8_t IFS_TYPE_ALARM = 25;

// ---- devices ----

struct ifd_alarm_snap {
  // The low byte of the first word handed to rts_ifd_ifstate_change.
  uint8_t kind;
  uint32_t bits;
  // Indexed by client id, so an id must be below RTS_IFS_MAX_CLIENTS before it is used here. An
  // entry moves forward only after that client's alarm was queued, so a failed delivery later
  // reports the same difference again.
  uint32_t sent[RTS_IFS_MAX_CLIENTS];  // bits each client was last sent
};

// The core must stay the first member of this and every other record type here: rec_of casts
// between the two addresses, and the queue knows a record only by its core. The record is one
// zeroed M_IFSTATE allocation that ifd_ifstate_free releases together with alarm and snap.
struct ifd_rec {
  struct rts_ifstate core;
  rts_ifs_flag_block<RTS_IFD_NFLAGS> flags;  // handle 0
  rts_ifs_subs_list subs;                    // handle 1
  uint64_t ackmask;                          // handle 2
  // Two bytes stored by rts_ifd_mstate_ifstate_change and read back through rts_ifd_mstate_owner;
  // storing them queues nothing.
  uint8_t mstate[2];
  // NULL until the first alarm change allocates it; it then stays until the record is freed.
  struct ifd_alarm_snap *alarm;
  // NULL until detach. The free, info, log and suppress methods take a non-NULL snapshot as the
  // sign that the device was detached.
  struct rts_ifd_snap *snap;
};

// Besides its snapshot this record owns the tunnel state, and the snapshot owns an address and a
// link list of its own, which is why units need ifl_ifstate_free instead of free_rec.
struct ifl_rec {
  struct rts_ifstate core;
  uint32_t changes;       // reasons accumulated since every client last read
  rts_ifs_subs_list subs;  // handle 1
  uint64_t ackmask;        // handle 2
  struct rts_ifl_snap *snap;
  void *tunnel;  // a tunnel unit's per-peer channel state (M_IFSTATE), NULL when none
};

struct iff_rec {
  struct rts_ifstate core;
  rts_ifs_subs_list subs;  // handle 1
  uint64_t ackmask;        // handle 2
  struct rts_iff_snap *snap;
};

// Has no subscription list, so ifa_get_handle answers only for the ack mask and attach has no list
// to initialise.
struct ifa_rec {
  struct rts_ifstate core;
  uint64_t ackmask;  // handle 2
  // One byte of reason bits, set and partly cleared by rts_ifa_ifstate_change and reachable from
  // outside through rts_ifa_ifstate_state.
  uint8_t changes;   // reasons accumulated
  struct rts_ifa_snap *snap;
};

// The cast is unchecked. It holds only when T is the record type this core was allocated in and
// the core is T's first member.
template <typename T>
T *rec_of(struct rts_ifstate *ifs) {
  return reinterpret_cast<T *>(ifs);
}

// The object whose slot the record's owner pointer names, or NULL once gone.
template <typename O>
O *owner_of(struct rts_ifstate *ifs, size_t slot_offset) {
  // Attach gives the queue the address of the pointer field inside the object, so the object
  // starts that field's offset lower: a field at 0x1040 with offset 0x40 belongs to an object at
  // 0x1000. The offset must therefore be that of the same field whose address was passed to
  // rts_ifstate_new.
  if (ifs->rts_ifs_ptr == nullptr) return nullptr;
  return reinterpret_cast<O *>(reinterpret_cast<char *>(ifs->rts_ifs_ptr) - slot_offset);
}
// The four lookups below return NULL once the owner pointer has been cleared. Callers must test
// for that and turn to the snapshot, since the object's fields can no longer be read.
ifd_t *live_ifd(struct rts_ifstate *ifs) { return owner_of<ifd_t>(ifs, offsetof(ifd_t, ifd_ifstate)); }
ifl_t *live_ifl(struct rts_ifstate *ifs) { return owner_of<ifl_t>(ifs, offsetof(ifl_t, ifl_ifstate)); }
iff_t *live_iff(struct rts_ifstate *ifs) { return owner_of<iff_t>(ifs, offsetof(iff_t, iff_ifstate)); }
ifa_t *live_ifa(struct rts_ifstate *ifs) { return owner_of<ifa_t>(ifs, offsetof(ifa_t, ifa_ifstate)); }

// Marks a queued change with the process and routing socket that caused it. Callers start their
// ident pointer at NULL and let the queue call fill it, so an ident that was left unset is passed
// over here.
void stamp(struct ifs_ident *ident) {
  if (ident == nullptr) return;
  ident->pid = static_cast<uint32_t>(rts_ifstate_sender_pid());
  ident->rtsid = rts_ifstate_sender_rtsid();
}

// Used on the delete path, where rts_ifstate_selective_del hands no ident back and the record's
// own one is stamped before the call.
void stamp_rec(struct rts_ifstate *ifs) { stamp(&ifs->rts_ifs_ident); }

// A change every client hears of alike.
void change_for_all(struct rts_ifstate *ifs) {
  // An object whose slot is empty has no record, so its change is dropped silently. Families,
  // paths and circuits use this path; devices, units and addresses have change functions of their
  // own.
  if (ifs == nullptr) return;
  struct ifs_ident *ident = nullptr;
  rts_ifstate_chg(ifs, &ident, 0);
  stamp(ident);
}

// The end of a detach: the record keeps what its delete message needs and
// is queued as a delete to every client; it is freed once all have read it.
template <class R, class S>
void queue_delete(struct rts_ifstate *ifs, R *r, S *snap) {
  // The record takes ownership of the snapshot, which its free method releases. It is set before
  // the delete is queued, so that the delete builders and the suppress methods find it from the
  // moment the delete can be read.
  r->snap = snap;
  stamp_rec(ifs);
  rts_ifstate_selective_del(ifs, ifstate_all_clients_mask, 1);
}

// Fits only records that own nothing beyond their snapshot: addresses, paths and circuits. The
// snapshot goes first because its pointer lives in the record, and free accepts the NULL of a
// record that was never detached.
template <class R>
void free_rec(struct rts_ifstate *ifs) {
  auto *r = rec_of<R>(ifs);
  free(r->snap, M_IFSTATE);
  free(r, M_IFSTATE);
}

// Yields 0 both for a missing device or PIC and for a PIC in slot 0, so the result alone cannot
// tell the two apart.
uint16_t slot_of(const ifd_t *ifd) { return ifd != nullptr && ifd->ifd_pic != nullptr ? ifd->ifd_pic->pic_slot : 0; }
// Same rule as slot_of, with the PIC number cut to its low 8 bits.
uint8_t slot2_of(const ifd_t *ifd) {
  return ifd != nullptr && ifd->ifd_pic != nullptr ? static_cast<uint8_t>(ifd->ifd_pic->pic_num) : 0;
}

// A device name fills its 60 bytes without a NUL; the snapshot keeps it
// the same way (the snapshot is zeroed).
void copy_name(char (&to)[IFD_NAMELEN], const char *from) { memcpy(to, from, strnlen(from, IFD_NAMELEN)); }

// A unit without a device counts as local, as does one on the device with index 0. Units, families
// and addresses for which this holds are not announced to clients, and their delete paths repeat
// the test as dev_index == 0 on the snapshot.
bool on_local_dev(const ifl_t *ifl) { return ifl->ifl_dev == nullptr || ifl->ifl_dev->ifd_index == 0; }

// Sends one client a device message, an alarm message or both. On the add and change path it
// returns 0 once everything is queued, -1 when there is nothing for this client, and an errno when
// building or queueing failed.
int ifd_asyncmsg(int op, struct ifs_ident *ident, struct rts_ifcl **owner, struct rts_ifstate **) {
  struct rts_ifstate *ifs = rts_ifstate_of(ident);
  auto *r = rec_of<ifd_rec>(ifs);
  struct mbuf *list = nullptr;
  // Deletes are handled before live_ifd is consulted, because the device may already be gone and
  // the builder works from the record.
  if (op == IFS_MSG_DEL) return rts_ifstate_deliver(list, ifs, owner, rts_ifddelmput(ifs, &list));
  ifd_t *ifd = live_ifd(ifs);
  // An add or change needs the live device; there is no snapshot to fall back on for these
  // messages.
  if (ifd == nullptr) return EINVAL;
  struct rts_ifcl *client = *owner;
  // The reasons still pending for this client alone; another client reading the same record can
  // have a different word.
  uint32_t f = rts_ifstate_flags_get(client, ifs);
  // An add always carries a device message. A change carries one only if some reason other than
  // the alarm is pending: f = 16 or f = 48 builds it, f = 32 leaves it to the alarm part, and f =
  // 0 builds nothing and ends in the -1 below.
  if (op == IFS_MSG_ADD || (f != 0 && f != IFD_ALARM_REASON)) {
    int error = rts_ifdmput(op, 0, ifd, f & 0x3f, &list);
    if (error != 0) {
      // A builder that fails may already have produced part of the list, so it is released before
      // the error goes back.
      if (list != nullptr) rtsm_mbuf_free(list);
      return error;
    }
  }
  struct mbuf *alarm = nullptr;
  uint32_t id = client->rts_ifcl_id;
  // All four conditions are needed: the alarm is pending, the client asked for that type, an alarm
  // was ever recorded, and the client id fits the sent array. If one fails, the device message may
  // still go out alone.
  if ((f & IFD_ALARM_REASON) && (client->rts_ifcl_interests & (1ull << IFS_TYPE_ALARM)) && r->alarm != nullptr &&
      id < RTS_IFS_MAX_CLIENTS) {
    int len = rts_ifdalmlen(ifd);
    uint8_t buf[256];
    // The buffer is asked for without waiting. When none is obtained, alarm stays NULL and the
    // check below turns that into ENOBUFS.
    if (len > 0 && len <= static_cast<int>(sizeof(buf))) alarm = rts_getbuf(len, nullptr, M_NOWAIT);
    if (alarm != nullptr) {
      // The bits that differ from what this client last saw. With bits 0b0110 and sent 0b0010 the
      // result is 0b0100, so only the third bit is reported as changed.
      uint32_t changed = r->alarm->bits ^ r->alarm->sent[id];
      len = rts_ifdalmput(2, 0, ifd, r->alarm->kind, r->alarm->bits, changed, buf);
      m_copyback(alarm, 0, len, buf);
    }
    struct rtcb *rp = rtcb_of_owner(owner);
    int need = alarm != nullptr ? alarm->m_pkthdr.len : 0;
    // Tested before either message is queued, so that on ENOBUFS neither has gone out, both
    // buffers are released and sent keeps its old value. Queueing the device message first would
    // repeat it when the alarm is tried again.
    if (alarm == nullptr || rp->rtcb_socket == nullptr || sbspace(&rp->rtcb_socket->so_rcv) < need) {
      if (alarm != nullptr) m_freem(alarm);
      if (list != nullptr) rtsm_mbuf_free(list);
      return ENOBUFS;
    }
  }
  if (list == nullptr && alarm == nullptr) return -1;
  if (list != nullptr) {
    // The list is handed over here and not touched again, so a failure releases only the alarm,
    // which is still owned by this function.
    int error = rts_inputifstate_idl(list, ifs, rtcb_of_owner(owner));
    if (error != 0) {
      if (alarm != nullptr) m_freem(alarm);
      return error;
    }
  }
  if (alarm != nullptr) {
    int error = rts_inputifstate(alarm, ifs, rtcb_of_owner(owner));
    if (error != 0) return error;
    // Recorded only after the alarm was accepted; doing it earlier would lose the changed bits of
    // an alarm that failed to queue.
    r->alarm->sent[id] = r->alarm->bits;
  }
  return 0;
}

// The first firewall filter applied to a device or unit that the client
// still has to see added.
struct rts_ifstate *applied_filters(struct rts_ifcl *client, const void *list) {
  // Devices and units without apply information, or with an empty bind list, have no filters to
  // wait for. A bind whose index has no filter record is passed over.
  const auto *a = static_cast<const struct dfw_apply_info *>(list);
  if (a == nullptr || a->binds == nullptr) return nullptr;
  for (uint32_t i = 0; i < a->binds_count; i++)
    if (struct rts_ifstate *f = rts_dfw_filter_record(a->binds[i].index))
      if (struct rts_ifstate *p = rts_ifstate_chk_if_interesting(client, f, 1)) return p;
  return nullptr;
}

// Returns the first record this client must be given before the device, looking in turn at its
// PIC, its controller, its bundle, its spanning-tree record and the filters applied to it. NULL
// means nothing holds the device back, or that the device is gone.
struct rts_ifstate *ifd_get_parent(struct rts_ifcl *client, struct rts_ifstate **slot) {
  struct rts_ifstate *ifs = *slot;
  ifd_t *ifd = ifs != nullptr ? live_ifd(ifs) : nullptr;
  if (ifd == nullptr) return nullptr;
  if (ifd->ifd_pic != nullptr && ifd->ifd_pic->pic_ifs != nullptr)
    if (struct rts_ifstate *p = rts_ifstate_chk_if_interesting(client, ifd->ifd_pic->pic_ifs, 1)) return p;
  if (ifd->ifd_controller != nullptr && ifd->ifd_controller->ifd_ifstate != nullptr)
    if (struct rts_ifstate *p = rts_ifstate_chk_if_interesting(client, ifd->ifd_controller->ifd_ifstate, 1))
      return p;
  if (ifd->ifd_bundle != nullptr && ifd->ifd_bundle->ifd_ifstate != nullptr)
    if (struct rts_ifstate *p = rts_ifstate_chk_if_interesting(client, ifd->ifd_bundle->ifd_ifstate, 0)) return p;
  if (struct rts_ifstate *stp = ifd_get_stp_ifstate(ifd))
    if (struct rts_ifstate *p = rts_ifstate_chk_if_interesting(client, stp, 1)) return p;
  return applied_filters(client, ifd->ifd_apply_info);
}

// Names the controller's record as it stood at detach, and NULL while the device is still
// attached. The pointer was copied into the snapshot and is only passed on here, not followed.
struct rts_ifstate *ifd_get_suppress(struct ifs_ident *ident) {
  auto *r = rec_of<ifd_rec>(rts_ifstate_of(ident));
  return r->snap != nullptr ? r->snap->ctlr_ifstate : nullptr;
}

// Runs when the queue is done with the record. The device's index leaves ifdevtable here and not
// in detach, so the number stays taken while some client may still have to read the delete that
// mentions it.
void ifd_ifstate_free(struct rts_ifstate *ifs) {
  auto *r = rec_of<ifd_rec>(ifs);
  free(r->alarm, M_IFSTATE);
  if (r->snap != nullptr) {
    // The channel block is part of the snapshot, so it is released before the snapshot's memory.
    if_pfe_ctlr_release_free(&r->snap->chan);
    ift_remove(&ifdevtable, r->snap->index);
    free(r->snap, M_IFSTATE);
  } else if (ifd_t *ifd = live_ifd(ifs)) {
    ift_remove(&ifdevtable, ifd->ifd_index);
  }
  free(r, M_IFSTATE);
}

// With a NULL out this only reports the size the caller must provide. Otherwise the fields come
// from the live device when the slot is filled, else from the snapshot, and stay zero when there
// is neither.
int ifd_ifstate_info(struct rts_ifstate **slot, struct ifs_ident *ident, void *out) {
  if (out == nullptr) return RTS_IFD_INFO_LEN;
  struct rts_ifstate *ifs = rts_ifstate_of(ident);
  auto *r = rec_of<ifd_rec>(ifs);
  struct rts_ifd_info info = {};
  ifd_t *ifd = slot != nullptr && *slot != nullptr ? live_ifd(ifs) : nullptr;
  if (ifd != nullptr) {
    info.gennum = ifd->ifd_gennum;
    info.index = ifd->ifd_index;
    strlcpy(info.name, ifd->ifd_name, sizeof(info.name));
    info.snmp_index = ifd->ifd_snmp_index;
  } else if (r->snap != nullptr) {
    info.gennum = r->snap->gennum;
    info.index = r->snap->index;
    memcpy(info.name, r->snap->name, sizeof(info.name));
    info.snmp_index = r->snap->snmp_index;
  }
  memcpy(out, &info, sizeof(info));
  return RTS_IFD_INFO_LEN;
}

// Clears the status and alarm bits (16 | 32 = 48) for this one client and leaves its other pending
// reasons alone.
void ifd_retrospect(int, struct rts_ifstate **slot, struct ifs_ident *, struct rts_ifcl *client) {
  if (slot != nullptr && *slot != nullptr)
    rts_ifstate_flags_unset_interesting(client, *slot, IFD_STATUS_REASON | IFD_ALARM_REASON);
}

// Gives the queue code the address of a field within the record, so it can read and write it
// without knowing the record's type. The address is good only as long as the record; an unknown
// handle yields NULL.
void *ifd_get_handle(struct rts_ifstate *ifs, int which) {
  auto *r = rec_of<ifd_rec>(ifs);
  switch (which) {
    case IFS_HANDLE_FLAGS:
      return &r->flags;
    case IFS_HANDLE_SUBS:
      return &r->subs;
    case IFS_HANDLE_ACKMASK:
      return &r->ackmask;
    default:
      return nullptr;
  }
}

int ifd_log(struct rts_ifstate *ifs, const char *prefix, char *buf, int size) {
  auto *r = rec_of<ifd_rec>(ifs);
  if (ifd_t *ifd = live_ifd(ifs))
    return snprintf(buf, size, "%s  IFD: idx %d name %s slot %d snmpid %d\n", prefix, ifd->ifd_index, ifd->ifd_name,
                    slot_of(ifd), static_cast<int>(ifd->ifd_snmp_index));
  // The precision of 60 stops the read at the end of the name field, because a full-length name in
  // the snapshot has no terminating NUL.
  if (r->snap != nullptr)
    return snprintf(buf, size, "%s  IFD: idx %d name %.60s slot %d snmpid %d\n", prefix, r->snap->index, r->snap->name,
                    r->snap->slot, static_cast<int>(r->snap->snmp_index));
  return snprintf(buf, size, "%s  IFD: gone\n", prefix);
}

// Hands a subscriber's filter the object to test and the kind that says how to read it: 0 device,
// 1 unit, 2 family, 3 address. The kind is set even when the object is gone and NULL is returned.
void *ifd_filter_object(struct rts_ifstate *ifs, int *kind) {
  *kind = 0;
  return live_ifd(ifs);
}

// ---- logical units ----

int ifl_asyncmsg(int op, struct ifs_ident *ident, struct rts_ifcl **owner, struct rts_ifstate **) {
  struct rts_ifstate *ifs = rts_ifstate_of(ident);
  auto *r = rec_of<ifl_rec>(ifs);
  struct rtcb *rp = rtcb_of_owner(owner);
  struct mbuf *list = nullptr;
  if (op == IFS_MSG_DEL) {
    // Mirrors the tests on the add path below, using the snapshot: a unit on the local device or
    // of another logical router was not announced to this client, so its delete is withheld as
    // well.
    if (r->snap == nullptr || r->snap->dev_index == 0 || !lr_rtcb_match(r->snap->lrid, rp)) return -1;
    return rts_ifstate_deliver(list, ifs, owner, rts_ifldelmput(ifs, &list));
  }
  ifl_t *ifl = live_ifl(ifs);
  if (ifl == nullptr) return EINVAL;
  // The same unit is judged anew for each client, since the logical router is matched against the
  // socket that is reading.
  if (on_local_dev(ifl) || !lr_rtcb_match(ifl->ifl_lrid, rp)) return -1;
  int error = rts_ifstate_deliver(list, ifs, owner, rts_iflmput(op, 0, ifl, r->changes, &list));
  // The change is consumed for this client whether or not it carried a
  // message; the word restarts once no other client still has it to read.
  const int me = static_cast<int>((*owner)->rts_ifcl_id);
  // The changes word is shared by all clients, so the last reader clears it. If clients 1 and 2
  // both have a change to read, client 1 leaves the word alone because 2 is still pending, and
  // client 2 then resets it. A positive error keeps the word, so the reasons are still there for
  // another attempt.
  if (error <= 0 && op == IFS_MSG_CHG && !rts_ifstate_ops_overall(ifs, IFS_OP_ADD, me, ifstate_all_clients_mask) &&
      !rts_ifstate_ops_overall(ifs, IFS_OP_CHG, me, ifstate_all_clients_mask))
    r->changes = 0;
  return error;
}

constexpr uint8_t kAfCcc = 40, kAfVpls = 50;
constexpr uint16_t kPortTypePppoe = 67, kPortTypeIrb = 80;
constexpr uint16_t kDevKindDemux = 107;

// Returns the first record that must reach this client before the unit. The checks run one
// dependency at a time, so after that record has been delivered the function is expected to be
// asked again and finds the next one, until it returns NULL.
struct rts_ifstate *ifl_get_parent(struct rts_ifcl *client, struct rts_ifstate **slot) {
  struct rts_ifstate *ifs = *slot;
  ifl_t *ifl = ifs != nullptr ? live_ifl(ifs) : nullptr;
  if (ifl == nullptr || ifl->ifl_dev == nullptr || ifl->ifl_dev->ifd_ifstate == nullptr) return nullptr;
  // The device comes before all other dependencies; without a device record there is nothing to
  // order against and the checks below are skipped.
  if (struct rts_ifstate *dev = rts_ifstate_chk_if_interesting(client, ifl->ifl_dev->ifd_ifstate, 0)) return dev;
  // Treats a missing record as a dependency that is already met, so the callers below need not
  // test each pointer.
  auto first = [client](struct rts_ifstate *r) {
    return r != nullptr ? rts_ifstate_chk_if_interesting(client, r, 1) : nullptr;
  };
  // A demultiplexing unit comes after the unit it runs over.
  if (ifl->ifl_dev->ifd_kind == kDevKindDemux && ifl->ifl_demux_uindex != 0)
    if (ifl_t *under = ifl_lookup_index(ifl->ifl_demux_uindex); under != nullptr && under->ifl_ifstate != nullptr)
      if (struct rts_ifstate *p = rts_ifstate_chk_if_interesting(client, under->ifl_ifstate, 0)) return p;
  // A tunnel unit comes after its tunnel's route table and the unit the
  // tunnel belongs to.
  if (struct if_tunnel *t = if_tunnel_ptr_from_ifl_ptr(ifl)) {
    // The route and its table are both optional links; a tunnel lacking either has no table to
    // wait for.
    if (t->tun_route != nullptr && t->tun_route->tr_rtb != nullptr)
      if (struct rts_ifstate *p = first(t->tun_route->tr_rtb->rtb_ifstate)) return p;
    // A tunnel may belong to the very unit being examined. Without the second test that unit would
    // be found to depend on itself and could never be sent.
    if (t->tun_ifl != nullptr && t->tun_ifl != ifl)
      if (struct rts_ifstate *p = first(t->tun_ifl->ifl_ifstate)) return p;
  }
  // A unit of state 1 on a running device comes after the ATM paths its
  // circuits are on.
  if (ifl->ifl_byte_d == 1 && (ifl->ifl_dev->ifd_flags & IFDF_RUNNING))
    for (struct ifvc *vc = ifvc_findnext(ifl, nullptr); vc != nullptr; vc = ifvc_findnext(ifl, vc))
      if (vc->ifvc_vp != nullptr)
        if (struct rts_ifstate *p = first(vc->ifvc_vp->ifvp_ifstate)) return p;
  // An IRB unit comes after its bridge domain's route table, or the domain
  // itself when it has none.
  if (ifl->ifl_dev->ifd_porttype == kPortTypeIrb)
    if (struct bridge_domain *bd = irb_ifl_get_bd(ifl)) {
      // Table id 0 means the domain has no table. If an id is set but the lookup finds nothing,
      // the domain's own record is used in the same way.
      struct rtb *rtb = bd->bd_rtb_id != 0 ? rt_table_get(kAfVpls, bd->bd_rtb_id) : nullptr;
      if (struct rts_ifstate *p = first(rtb != nullptr ? rtb->rtb_ifstate : bd->bd_ifstate)) return p;
    }
  // A unit with a services word comes after the control units it uses.
  if (ifl->ifl_svc_options != 0)
    if (struct rts_ifstate *p = if_pfe_services_ifstate_depend(client)) return p;
  // A PPPoE unit comes after the unit it runs over.
  if (ifl->ifl_dev->ifd_porttype == kPortTypePppoe)
    if (ifl_t *under = pppoe_uintf_find(ifl))
      if (struct rts_ifstate *p = first(under->ifl_ifstate)) return p;
  // Reached only when every earlier dependency of this unit has been met for the client.
  return applied_filters(client, ifl->ifl_apply_info);
}

// The device's record as copied at detach, or NULL while the unit is still attached.
struct rts_ifstate *ifl_get_suppress(struct ifs_ident *ident) {
  auto *r = rec_of<ifl_rec>(rts_ifstate_of(ident));
  return r->snap != nullptr ? r->snap->dev_ifstate : nullptr;
}

// Gives back the unit's numbers and everything the record and its snapshot own. The index and
// alias are collected first, from the snapshot or else the live unit, because both sources may be
// unusable once freeing starts.
void ifl_ifstate_free(struct rts_ifstate *ifs) {
  auto *r = rec_of<ifl_rec>(ifs);
  uint32_t index = 0, alias = 0;
  if (r->snap != nullptr) {
    index = r->snap->index;
    alias = r->snap->alias_index;
  } else if (ifl_t *ifl = live_ifl(ifs)) {
    index = ifl->ifl_index;
    alias = ifl->ifl_alias_index;
  }
  // Both numbers were held in the same table until now, so neither can be given to a new unit
  // while a client still has this unit's delete to read. Zero stands for no number and is not
  // removed.
  if (index != 0) itable32_remove(iftable[0], &index);
  if (alias != 0) itable32_remove(iftable[0], &alias);
  // A services unit's channel record goes with the unit's last record.
  if (r->snap != nullptr && index != 0)
    (void)if_pfe_services_ifl_record_config(3, index, r->snap->unit, 0, nullptr, 0);
  if (r->snap != nullptr) {
    // A .local. unit's channel went back to the channel table at detach.
    free(r->snap->addr, M_IFSTATE);
    // The link list carries a different malloc type from the rest of the snapshot. The type given
    // to free must be the one the memory was allocated with, or the kernel's accounting per type
    // goes wrong.
    if (r->snap->agg_links != nullptr) free(r->snap->agg_links, M_TEMP);
    free(r->snap, M_IFSTATE);
  }
  // Tunnel state belongs to the record, not the snapshot, so it is released whether or not the
  // unit was ever detached.
  free(r->tunnel, M_IFSTATE);
  free(r, M_IFSTATE);
}

// Follows the same live, snapshot, zero order as ifd_ifstate_info, with the name of the unit's
// device in place of its own.
int ifl_ifstate_info(struct rts_ifstate **slot, struct ifs_ident *ident, void *out) {
  if (out == nullptr) return RTS_IFL_INFO_LEN;
  struct rts_ifstate *ifs = rts_ifstate_of(ident);
  auto *r = rec_of<ifl_rec>(ifs);
  struct rts_ifl_info info = {};
  ifl_t *ifl = slot != nullptr && *slot != nullptr ? live_ifl(ifs) : nullptr;
  if (ifl != nullptr) {
    info.gennum = ifl->ifl_gennum;
    info.index = ifl->ifl_index;
    info.dev_index = ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_index : 0;
    info.unit = ifl->ifl_subunit;
    if (ifl->ifl_dev != nullptr) strlcpy(info.name, ifl->ifl_dev->ifd_name, sizeof(info.name));
    info.snmp_index = ifl->ifl_snmp_index;
  } else if (r->snap != nullptr) {
    info.gennum = r->snap->gennum;
    info.index = r->snap->index;
    info.dev_index = r->snap->dev_index;
    info.unit = r->snap->unit;
    memcpy(info.name, r->snap->dev_name, sizeof(info.name));
    info.snmp_index = r->snap->snmp_index;
  }
  memcpy(out, &info, sizeof(info));
  return RTS_IFL_INFO_LEN;
}

// Acts only on op 1 and puts the changes word back to the value attach gives it. The word belongs
// to the record, so this affects what every client's next unit message is built from.
void ifl_retrospect(int op, struct rts_ifstate **slot, struct ifs_ident *, struct rts_ifcl *) {
  if (op == 1 && slot != nullptr && *slot != nullptr) rec_of<ifl_rec>(*slot)->changes = RTS_IFL_CHANGES_INIT;
}

void *ifl_get_handle(struct rts_ifstate *ifs, int which) {
  auto *r = rec_of<ifl_rec>(ifs);
  return which == IFS_HANDLE_SUBS ? static_cast<void *>(&r->subs)
         : which == IFS_HANDLE_ACKMASK ? static_cast<void *>(&r->ackmask)
                                       : nullptr;
}

int ifl_log(struct rts_ifstate *ifs, const char *prefix, char *buf, int size) {
  struct rts_ifl_info info = {};
  // The local slot only has to be non-NULL for ifl_ifstate_info to consider the live unit; the
  // unit itself is then found through the record's ident. A cleared owner pointer sends it to the
  // snapshot instead.
  struct rts_ifstate *slot = ifs->rts_ifs_ptr != nullptr ? ifs : nullptr;
  ifl_ifstate_info(&slot, &ifs->rts_ifs_ident, &info);
  return snprintf(buf, size, "%s  IFL: idx %u devindex %d subunit %d name %s snmpid %d\n", prefix, info.index,
                  static_cast<int>(info.dev_index), static_cast<int>(info.unit), info.name,
                  static_cast<int>(info.snmp_index));
}

void *ifl_filter_object(struct rts_ifstate *ifs, int *kind) {
  *kind = 1;
  return live_ifl(ifs);
}

// ---- families ----

int iff_asyncmsg(int op, struct ifs_ident *ident, struct rts_ifcl **owner, struct rts_ifstate **) {
  struct rts_ifstate *ifs = rts_ifstate_of(ident);
  auto *r = rec_of<iff_rec>(ifs);
  struct rtcb *rp = rtcb_of_owner(owner);
  int all_families = 0;  // no client asks for every family yet
  struct mbuf *list = nullptr;
  if (op == IFS_MSG_DEL) {
    // The delete is judged by the snapshot with the same three tests the add path applies to the
    // live family: logical router, ignored family and local device.
    if (r->snap == nullptr || !lr_rtcb_match(r->snap->lrid, rp)) return -1;
    if (rts_iff_ignore(r->snap->af, all_families) || r->snap->dev_index == 0) return -1;
    return rts_ifstate_deliver(list, ifs, owner, rts_iffdelmput(ifs, &list));
  }
  iff_t *iff = live_iff(ifs);
  if (iff == nullptr) return EINVAL;
  if (rts_iff_ignore(iff->iff_af, all_families)) return -1;
  ifl_t *ifl = iff->iff_ifl;
  // A family that has lost its unit cannot be described, and unlike an ignored family this is
  // reported as an error.
  if (ifl == nullptr) return EINVAL;
  if (on_local_dev(ifl) || !lr_rtcb_match(ifl->ifl_lrid, rp)) return -1;
  return rts_ifstate_deliver(list, ifs, owner, rts_iffmput(op, 0, iff, 1, 0, &list));
}

// The references of a family's filter block that name filters and
// policers: the input filter and the eight that follow it.
constexpr unsigned kFamilyFilterRefs = 9;

// Turns a filter or policer index into the record the client must see first. An index without a
// record yields NULL, so callers may pass every reference they hold without testing it.
struct rts_ifstate *filter_first(struct rts_ifcl *client, uint32_t index) {
  struct rts_ifstate *f = rts_dfw_filter_record(index);
  return f != nullptr ? rts_ifstate_chk_if_interesting(client, f, 1) : nullptr;
}

// The first filter or policer a family names that the client still has to
// see added: its input filter, the filters of its filter-list blob, then
// its other references.
struct rts_ifstate *family_filters(struct rts_ifcl *client, const iff_t *iff) {
  const struct iff_filter &f = iff->iff_filter;
  if (struct rts_ifstate *p = filter_first(client, f.iffl_u16[IFF_FILTER_INPUT])) return p;
  // The filter lists are kept encoded, so they are decoded afresh on each call.
  if (f.iffl_blob != nullptr && f.iffl_bloblen != 0) {
    struct dfw_iff_apply_info_blob blob = {};
    struct mbuf *mem = nullptr;
    struct rts_ifstate *found = nullptr;
    // Only a positive result makes the arrays usable. The decoder takes their memory from the mbuf
    // chain that starts at mem.
    if (tlv_decode_dfw_iff_apply_info_blob_0(&blob, nullptr, f.iffl_blob, f.iffl_bloblen, rts_idl_alloc, &mem) > 0) {
      // Both loops stop as soon as found is set, so a hit in the first array also keeps the second
      // from being searched.
      for (uint32_t i = 0; found == nullptr && i < blob.index1_count; i++) found = filter_first(client, blob.index1[i]);
      for (uint32_t i = 0; found == nullptr && i < blob.index3_count; i++) found = filter_first(client, blob.index3[i]);
    }
    // Released outside the test above, because a decode that failed midway may have allocated too,
    // and after the loops, because the index arrays lie in that memory. The record in found does
    // not.
    rtsm_mbuf_free(mem);
    if (found != nullptr) return found;
  }
  // Starts one past the input filter, which was checked first, and ends after the ninth reference:
  // if the input filter is entry 0, this visits entries 1 to 8.
  for (unsigned i = IFF_FILTER_INPUT + 1; i < IFF_FILTER_INPUT + kFamilyFilterRefs; i++)
    if (struct rts_ifstate *p = filter_first(client, f.iffl_u16[i])) return p;
  return nullptr;
}

// Works from the device down to the unit, then to the family's route table, its filters and its
// spanning-tree record, and last to a logical tunnel's peer. The first one the client still lacks
// is returned.
struct rts_ifstate *iff_get_parent(struct rts_ifcl *client, struct rts_ifstate **slot) {
  struct rts_ifstate *ifs = *slot;
  iff_t *iff = ifs != nullptr ? live_iff(ifs) : nullptr;
  if (iff == nullptr || iff->iff_ifl == nullptr) return nullptr;
  ifl_t *ifl = iff->iff_ifl;
  if (ifl->ifl_dev != nullptr && ifl->ifl_dev->ifd_ifstate != nullptr)
    if (struct rts_ifstate *p = rts_ifstate_chk_if_interesting(client, ifl->ifl_dev->ifd_ifstate, 0)) return p;
  if (ifl->ifl_ifstate != nullptr)
    if (struct rts_ifstate *p = rts_ifstate_chk_if_interesting(client, ifl->ifl_ifstate, 0)) return p;
  // The table is looked up by family and id on each call, so a table that does not exist simply
  // adds no dependency.
  if (struct rtb *rtb = rt_table_get(iff->iff_af, iff->iff_rtb_id); rtb != nullptr && rtb->rtb_ifstate != nullptr)
    if (struct rts_ifstate *p = rts_ifstate_chk_if_interesting(client, rtb->rtb_ifstate, 1)) return p;
  if (struct rts_ifstate *p = family_filters(client, iff)) return p;
  if (struct rts_ifstate *stp = iff_get_stp_ifstate(iff))
    if (struct rts_ifstate *p = rts_ifstate_chk_if_interesting(client, stp, 1)) return p;
  // A logical-tunnel unit's VPLS or circuit family comes after its peer
  // unit and that unit's device.
  if ((iff->iff_af == kAfVpls || iff->iff_af == kAfCcc) && lt_of(ifl) != nullptr)
    if (ifl_t *peer = ifl_find(ifl->ifl_dev, lt_of(ifl)->lt_peer_unit)) {
      // Same order as for the family's own side: the peer's device before the peer unit.
      if (peer->ifl_dev != nullptr && peer->ifl_dev->ifd_ifstate != nullptr)
        if (struct rts_ifstate *p = rts_ifstate_chk_if_interesting(client, peer->ifl_dev->ifd_ifstate, 0)) return p;
      if (peer->ifl_ifstate != nullptr)
        if (struct rts_ifstate *p = rts_ifstate_chk_if_interesting(client, peer->ifl_ifstate, 0)) return p;
    }
  return nullptr;
}

// The unit's record as copied at detach, or NULL while the family is still attached.
struct rts_ifstate *iff_get_suppress(struct ifs_ident *ident) {
  auto *r = rec_of<iff_rec>(rts_ifstate_of(ident));
  return r->snap != nullptr ? r->snap->ifl_ifstate : nullptr;
}

void iff_ifstate_free(struct rts_ifstate *ifs) {
  auto *r = rec_of<iff_rec>(ifs);
  // Counterpart of rts_cont_iff_ifstate_detach, which was given the same snapshot, so it has to
  // run while the snapshot is still allocated.
  rts_cont_iff_ifstate_free(r->snap);
  free(r->snap, M_IFSTATE);
  free(r, M_IFSTATE);
}

// Shared by the info method and the trace line. A missing unit or device shows as zeros, and the
// flags are cut to 16 bits: 0x12345 becomes 0x2345.
void iff_info_from(const iff_t *iff, struct rts_iff_info *info) {
  const ifl_t *ifl = iff->iff_ifl;
  info->gennum = iff->iff_gennum;
  info->ifl_index = ifl != nullptr ? ifl->ifl_index : 0;
  info->dev_index = ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_index : 0;
  info->unit = ifl != nullptr ? ifl->ifl_subunit : 0;
  info->flags = static_cast<uint16_t>(iff->iff_flags);
  info->rtb = iff->iff_rtb_id;
  info->af = iff->iff_af;
}

int iff_ifstate_info(struct rts_ifstate **slot, struct ifs_ident *ident, void *out) {
  if (out == nullptr) return RTS_IFF_INFO_LEN;
  struct rts_ifstate *ifs = rts_ifstate_of(ident);
  auto *r = rec_of<iff_rec>(ifs);
  struct rts_iff_info info = {};
  iff_t *iff = slot != nullptr && *slot != nullptr ? live_iff(ifs) : nullptr;
  if (iff != nullptr) {
    iff_info_from(iff, &info);
  } else if (r->snap != nullptr) {
    info.gennum = r->snap->gennum;
    info.ifl_index = r->snap->ifl_index;
    info.dev_index = r->snap->dev_index;
    info.unit = r->snap->unit;
    info.flags = r->snap->flags;
    info.rtb = r->snap->rtb;
    info.af = r->snap->af;
  }
  memcpy(out, &info, RTS_IFF_INFO_LEN);
  return RTS_IFF_INFO_LEN;
}

void *iff_get_handle(struct rts_ifstate *ifs, int which) {
  auto *r = rec_of<iff_rec>(ifs);
  return which == IFS_HANDLE_SUBS ? static_cast<void *>(&r->subs)
         : which == IFS_HANDLE_ACKMASK ? static_cast<void *>(&r->ackmask)
                                       : nullptr;
}

int iff_log(struct rts_ifstate *ifs, const char *prefix, char *buf, int size) {
  auto *r = rec_of<iff_rec>(ifs);
  struct rts_iff_info info = {};
  uint32_t mtu = 0;
  uint64_t flags = 0;
  if (iff_t *iff = live_iff(ifs)) {
    iff_info_from(iff, &info);
    mtu = iff->iff_mtu;
    // Read from the family again because info holds only 16 of the flag bits. After detach the
    // trace line can show no more than those 16, since the snapshot stores them in the same width.
    flags = iff->iff_flags;
  } else if (r->snap != nullptr) {
    info.ifl_index = r->snap->ifl_index;
    info.dev_index = r->snap->dev_index;
    info.unit = r->snap->unit;
    info.af = r->snap->af;
    mtu = r->snap->mtu;
    flags = r->snap->flags;
  }
  return snprintf(buf, size, "%s  IFF: idx %u devidx %d sub %d af %d mtu %d flags 0x%llx\n", prefix, info.ifl_index,
                  static_cast<int>(info.dev_index), static_cast<int>(info.unit), info.af, static_cast<int>(mtu),
                  static_cast<unsigned long long>(flags));
}

void *iff_filter_object(struct rts_ifstate *ifs, int *kind) {
  *kind = 2;
  return live_iff(ifs);
}

// ---- addresses ----

int ifa_asyncmsg(int op, struct ifs_ident *ident, struct rts_ifcl **owner, struct rts_ifstate **) {
  struct rts_ifstate *ifs = rts_ifstate_of(ident);
  auto *r = rec_of<ifa_rec>(ifs);
  struct rtcb *rp = rtcb_of_owner(owner);
  struct mbuf *list = nullptr;
  if (op == IFS_MSG_DEL) {
    if (r->snap == nullptr || !lr_rtcb_match(r->snap->lrid, rp) || r->snap->dev_index == 0) return -1;
    return rts_ifstate_deliver(list, ifs, owner, rts_ifadelmput(ifs, &list));
  }
  ifa_t *ifa = live_ifa(ifs);
  // The address is described through its family and unit, so the whole chain must still stand for
  // an add or change.
  if (ifa == nullptr || ifa->ifa_iff == nullptr || ifa->ifa_iff->iff_ifl == nullptr) return EINVAL;
  ifl_t *ifl = ifa->ifa_iff->iff_ifl;
  if (on_local_dev(ifl) || !lr_rtcb_match(ifl->ifl_lrid, rp)) return -1;
  return rts_ifstate_deliver(list, ifs, owner, rts_ifamput(op, 0, ifa, 0, &list));
}

// Walks outward from the family to the unit and the device, the nearest first, and then looks at
// the aggregate's next hop. A family without a unit ends the walk.
struct rts_ifstate *ifa_get_parent(struct rts_ifcl *client, struct rts_ifstate **slot) {
  struct rts_ifstate *ifs = *slot;
  ifa_t *ifa = ifs != nullptr ? live_ifa(ifs) : nullptr;
  if (ifa == nullptr || ifa->ifa_iff == nullptr) return nullptr;
  iff_t *iff = ifa->ifa_iff;
  if (iff->iff_ifstate != nullptr)
    if (struct rts_ifstate *p = rts_ifstate_chk_if_interesting(client, iff->iff_ifstate, 0)) return p;
  ifl_t *ifl = iff->iff_ifl;
  if (ifl == nullptr) return nullptr;
  if (ifl->ifl_ifstate != nullptr)
    if (struct rts_ifstate *p = rts_ifstate_chk_if_interesting(client, ifl->ifl_ifstate, 0)) return p;
  if (ifl->ifl_dev != nullptr && ifl->ifl_dev->ifd_ifstate != nullptr)
    if (struct rts_ifstate *p = rts_ifstate_chk_if_interesting(client, ifl->ifl_dev->ifd_ifstate, 0)) return p;
  // On an aggregate unit, what the aggregate's destination next hop needs.
  auto *dest = static_cast<struct rnh *>(ifa->ifa_nh[0]);
  // Only a unicast destination on an aggregate unit has further dependents. Which of the two
  // lookups supplies them depends on the system-wide use_agg_nh setting.
  if (is_aggregate_ifl(ifl) && dest != nullptr && dest->rnh_type == RNH_UNICAST)
    return rts_ifstate_chk_if_interesting(
        client, use_agg_nh ? rt_pfe_nh_agg_get_dependents(dest, client) : rt_pfe_nh_cont_get_dependents(dest, client), 0);
  return nullptr;
}

struct rts_ifstate *ifa_get_suppress(struct ifs_ident *ident) {
  auto *r = rec_of<ifa_rec>(rts_ifstate_of(ident));
  return r->snap != nullptr ? r->snap->iff_ifstate : nullptr;
}

void ifa_ifstate_free(struct rts_ifstate *ifs) { free_rec<ifa_rec>(ifs); }

// The prefix of an address's next hop's route, kept for its delete.
void snap_prefix(void *nh, const char *which, uint8_t *out, uint16_t *len) {
  // An address without this next hop, or a next hop without a route, leaves the output and its
  // length at the zeros of the fresh snapshot.
  void *route = nh != nullptr ? rt_nh_route(nh) : nullptr;
  if (route == nullptr) return;
  unsigned plen = rt_route_plen(route);
  // Checked before the copy, since a longer prefix would overrun the fixed array in the snapshot.
  if (plen > 8 * RTS_IFA_PREFIX_MAX) panic("ifa_attached: %s plen too long (%d)\n", which, plen);
  // The length is in bits and is rounded up to whole bytes: a /24 copies 3 bytes, a /30 copies (30
  // + 7) / 8 = 4, and a /0 copies none.
  if (const uint8_t *p = rt_route_prefix(route)) memcpy(out, p, (plen + 7) / 8);
  *len = static_cast<uint16_t>(plen);
}

int ifa_ifstate_info(struct rts_ifstate **slot, struct ifs_ident *ident, void *out) {
  if (out == nullptr) return RTS_IFA_INFO_LEN;
  struct rts_ifstate *ifs = rts_ifstate_of(ident);
  auto *r = rec_of<ifa_rec>(ifs);
  struct rts_ifa_info info = {};
  ifa_t *ifa = slot != nullptr && *slot != nullptr ? live_ifa(ifs) : nullptr;
  // The live address is used only if its family and unit are still linked; otherwise the snapshot
  // is tried, and without one the result stays zero.
  if (ifa != nullptr && ifa->ifa_iff != nullptr && ifa->ifa_iff->iff_ifl != nullptr) {
    const ifl_t *ifl = ifa->ifa_iff->iff_ifl;
    info.gennum = ifa->ifa_gennum;
    info.ifl_index = ifl->ifl_index;
    info.dev_index = ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_index : 0;
    info.unit = ifl->ifl_subunit;
    info.flags = ifa->ifa_flags;
    info.local_len = ifa->ifa_plen;
    info.af = ifa->ifa_iff->iff_af;
  } else if (r->snap != nullptr) {
    info.gennum = r->snap->gennum;
    info.ifl_index = r->snap->ifl_index;
    info.dev_index = r->snap->dev_index;
    info.unit = r->snap->unit;
    info.flags = r->snap->flags;
    memcpy(info.local, r->snap->local, sizeof(info.local));
    memcpy(info.dest, r->snap->dest, sizeof(info.dest));
    info.local_len = r->snap->local_len;
    info.dest_len = r->snap->dest_len;
    info.af = r->snap->af;
  }
  memcpy(out, &info, RTS_IFA_INFO_LEN);
  return RTS_IFA_INFO_LEN;
}

void *ifa_get_handle(struct rts_ifstate *ifs, int which) {
  return which == IFS_HANDLE_ACKMASK ? &rec_of<ifa_rec>(ifs)->ackmask : nullptr;
}

int ifa_log(struct rts_ifstate *ifs, const char *prefix, char *buf, int size) {
  struct rts_ifa_info info = {};
  struct rts_ifstate *slot = ifs->rts_ifs_ptr != nullptr ? ifs : nullptr;
  ifa_ifstate_info(&slot, &ifs->rts_ifs_ident, &info);
  // Only the first four bytes of each prefix are traced, and they are printed as a host-order
  // integer: the bytes 0a 00 00 01 appear as 100000a on a little-endian machine. The broadcast
  // columns are fixed zeros.
  uint32_t l = 0, d = 0;
  memcpy(&l, info.local, 4);
  memcpy(&d, info.dest, 4);
  return snprintf(buf, size, "%s  IFA: %u dev %d su %d af %d flg 0x%x L:%8x/%2d D:%8x/%2d B:%8x/%2d\n", prefix,
                  info.ifl_index, static_cast<int>(info.dev_index), static_cast<int>(info.unit), info.af, info.flags,
                  l, info.local_len, d, info.dest_len, 0u, 0);
}

void *ifa_filter_object(struct rts_ifstate *ifs, int *kind) {
  *kind = 3;
  return live_ifa(ifs);
}

// The entries are positional: message, parent, suppress, free, info, retrospect, handle, log,
// filter object. They must follow the member order of rts_ifstate_methods.
constexpr rts_ifstate_methods rts_ifd_methods = {ifd_asyncmsg,    ifd_get_parent, ifd_get_suppress,
                                                  ifd_ifstate_free, ifd_ifstate_info, ifd_retrospect,
                                                  ifd_get_handle,  ifd_log,        ifd_filter_object};
constexpr rts_ifstate_methods rts_ifl_methods = {ifl_asyncmsg,    ifl_get_parent, ifl_get_suppress,
                                                  ifl_ifstate_free, ifl_ifstate_info, ifl_retrospect,
                                                  ifl_get_handle,  ifl_log,        ifl_filter_object};
// Families, and addresses below, have no retrospect method; the NULL holds its place in the order.
constexpr rts_ifstate_methods rts_iff_methods = {iff_asyncmsg,    iff_get_parent, iff_get_suppress,
                                                  iff_ifstate_free, iff_ifstate_info, nullptr,
                                                  iff_get_handle,  iff_log,        iff_filter_object};
constexpr rts_ifstate_methods rts_ifa_methods = {ifa_asyncmsg,    ifa_get_parent, ifa_get_suppress,
                                                  ifa_ifstate_free, ifa_ifstate_info, nullptr,
                                                  ifa_get_handle,  ifa_log,        ifa_filter_object};

// Evaluated once, when attach creates the record. Paths and circuits pass a plain 0 instead.
uint8_t private_flag(bool priv) { return priv ? IFS_PRIVATE : 0; }

// ---- virtual paths and circuits ----

struct ifvp_rec {
  struct rts_ifstate core;
  uint64_t ackmask;  // handle 2
  struct rts_ifvp_snap *snap;
};

// Adds a subscription list to what a path's record has, so its attach must initialise that list.
struct ifvc_rec {
  struct rts_ifstate core;
  rts_ifs_subs_list subs;  // handle 1
  uint64_t ackmask;        // handle 2
  struct rts_ifvc_snap *snap;
};

struct ifvp *live_ifvp(struct rts_ifstate *ifs) {
  return owner_of<struct ifvp>(ifs, offsetof(struct ifvp, ifvp_ifstate));
}
struct ifvc *live_ifvc(struct rts_ifstate *ifs) {
  return owner_of<struct ifvc>(ifs, offsetof(struct ifvc, ifvc_ifstate));
}

// Paths and circuits reach every client whatever its logical router.
int ifvp_asyncmsg(int op, struct ifs_ident *ident, struct rts_ifcl **owner, struct rts_ifstate **) {
  struct rts_ifstate *ifs = rts_ifstate_of(ident);
  struct mbuf *list = nullptr;
  if (op == IFS_MSG_DEL) return rts_ifstate_deliver(list, ifs, owner, rts_ifvpdelmput(ifs, &list));
  struct ifvp *vp = live_ifvp(ifs);
  // Unlike units, paths and circuits are not tested for the local device or the logical router, so
  // a vanished object is the one case refused here.
  if (vp == nullptr) return EINVAL;
  return rts_ifstate_deliver(list, ifs, owner, rts_ifvpmput(op, 0, 1, vp, &list));
}

// A path depends on its device alone.
struct rts_ifstate *ifvp_get_parent(struct rts_ifcl *client, struct rts_ifstate **slot) {
  struct ifvp *vp = *slot != nullptr ? live_ifvp(*slot) : nullptr;
  if (vp == nullptr || vp->ifvp_ifd == nullptr || vp->ifvp_ifd->ifd_ifstate == nullptr) return nullptr;
  return rts_ifstate_chk_if_interesting(client, vp->ifvp_ifd->ifd_ifstate, 1);
}

struct rts_ifstate *ifvp_get_suppress(struct ifs_ident *ident) {
  auto *r = rec_of<ifvp_rec>(rts_ifstate_of(ident));
  return r->snap != nullptr ? r->snap->dev_ifstate : nullptr;
}

void ifvp_ifstate_free(struct rts_ifstate *ifs) { free_rec<ifvp_rec>(ifs); }

// Copied out as raw bytes, so the layout is packed and its size is tied to the published length by
// the assertion below; a new field has to change both.
struct __packed ifvp_info {
  uint16_t avpi;
  uint16_t dev_index;
};
static_assert(sizeof(ifvp_info) == RTS_IFVP_INFO_LEN);

// Takes the live path if there is one, else the snapshot, else zeros. A live path must have a
// device, and the kernel panics if that does not hold.
ifvp_info ifvp_info_of(struct rts_ifstate *ifs) {
  auto *r = rec_of<ifvp_rec>(ifs);
  if (struct ifvp *vp = live_ifvp(ifs)) {
    if (vp->ifvp_ifd == nullptr) panic("Assertion %s failed", "ifvp->ifd");
    return {vp->ifvp_avpi, vp->ifvp_ifd->ifd_index};
  }
  if (r->snap != nullptr) return {r->snap->avpi, r->snap->dev_index};
  return {};
}

// Ignores the slot argument, unlike the device and unit versions: the live path is used whenever
// the record still points at one.
int ifvp_ifstate_info(struct rts_ifstate **, struct ifs_ident *ident, void *out) {
  if (out != nullptr) {
    ifvp_info info = ifvp_info_of(rts_ifstate_of(ident));
    memcpy(out, &info, sizeof info);
  }
  return RTS_IFVP_INFO_LEN;
}

void *ifvp_get_handle(struct rts_ifstate *ifs, int which) {
  return which == IFS_HANDLE_ACKMASK ? &rec_of<ifvp_rec>(ifs)->ackmask : nullptr;
}

int ifvp_log(struct rts_ifstate *ifs, const char *prefix, char *buf, int size) {
  ifvp_info info = ifvp_info_of(ifs);
  return snprintf(buf, size, "%s  IFVP: avpi %d, ifd index %d\n", prefix, info.avpi, info.dev_index);
}

int ifvc_asyncmsg(int op, struct ifs_ident *ident, struct rts_ifcl **owner, struct rts_ifstate **) {
  struct rts_ifstate *ifs = rts_ifstate_of(ident);
  struct mbuf *list = nullptr;
  if (op == IFS_MSG_DEL) return rts_ifstate_deliver(list, ifs, owner, rts_ifvcdelmput(ifs, &list));
  struct ifvc *vc = live_ifvc(ifs);
  if (vc == nullptr) return EINVAL;
  return rts_ifstate_deliver(list, ifs, owner, rts_ifvcmput(op, 0, 1, vc, &list));
}

// The unit comes first and its device last. In between, and only for a unit of state 1, come the
// circuit's path and one attached record.
struct rts_ifstate *ifvc_get_parent(struct rts_ifcl *client, struct rts_ifstate **slot) {
  struct ifvc *vc = *slot != nullptr ? live_ifvc(*slot) : nullptr;
  ifl_t *ifl = vc != nullptr ? vc->ifvc_ifl : nullptr;
  if (ifl == nullptr) return nullptr;
  auto first = [client](struct rts_ifstate *p) { return p != nullptr ? rts_ifstate_chk_if_interesting(client, p, 0) : nullptr; };
  if (struct rts_ifstate *p = first(ifl->ifl_ifstate)) return p;
  if (ifl->ifl_byte_d == 1) {
    if (vc->ifvc_vp != nullptr)
      if (struct rts_ifstate *p = first(vc->ifvc_vp->ifvp_ifstate)) return p;
    // Bit 0x10 of the unit's status picks the attached record: a status of 0x12 selects entry 1, a
    // status of 0x02 selects entry 0.
    if (struct rts_ifstate *p = first(vc->ifvc_attached[(ifl->ifl_status & 0x10) ? 1 : 0])) return p;
  }
  return ifl->ifl_dev != nullptr ? first(ifl->ifl_dev->ifd_ifstate) : nullptr;
}

struct rts_ifstate *ifvc_get_suppress(struct ifs_ident *ident) {
  auto *r = rec_of<ifvc_rec>(rts_ifstate_of(ident));
  return r->snap != nullptr ? r->snap->ifl_ifstate : nullptr;
}

void ifvc_ifstate_free(struct rts_ifstate *ifs) { free_rec<ifvc_rec>(ifs); }

// Three 32-bit words without padding, copied out whole by ifvc_ifstate_info; the assertion below
// ties the size to the published length.
struct __packed ifvc_info {
  uint32_t vcdlci;
  uint32_t ifl_index;
  uint32_t ip_dst;
};
static_assert(sizeof(ifvc_info) == RTS_IFVC_INFO_LEN);

ifvc_info ifvc_info_of(struct rts_ifstate *ifs) {
  auto *r = rec_of<ifvc_rec>(ifs);
  if (struct ifvc *vc = live_ifvc(ifs)) {
    ifl_t *ifl = vc->ifvc_ifl;
    // A live circuit must have both a unit and a device. rts_ifvc_ifstate_detach insists on the
    // same.
    if (ifl == nullptr || ifl->ifl_dev == nullptr) panic("Assertion %s failed", "ifl && ifd");
    return {vc->ifvc_vcdlci, ifl->ifl_index, vc->ifvc_ip_dst};
  }
  if (r->snap != nullptr) return {r->snap->vcdlci, r->snap->ifl_index, r->snap->ip_dst};
  return {};
}

int ifvc_ifstate_info(struct rts_ifstate **, struct ifs_ident *ident, void *out) {
  if (out != nullptr) {
    ifvc_info info = ifvc_info_of(rts_ifstate_of(ident));
    memcpy(out, &info, sizeof info);
  }
  return RTS_IFVC_INFO_LEN;
}

void *ifvc_get_handle(struct rts_ifstate *ifs, int which) {
  auto *r = rec_of<ifvc_rec>(ifs);
  return which == IFS_HANDLE_SUBS ? static_cast<void *>(&r->subs)
         : which == IFS_HANDLE_ACKMASK ? static_cast<void *>(&r->ackmask)
                                       : nullptr;
}

int ifvc_log(struct rts_ifstate *ifs, const char *prefix, char *buf, int size) {
  ifvc_info info = ifvc_info_of(ifs);
  return snprintf(buf, size, "%s  IFVC: vpci %d ifv_index %u, ip_dst 0x%x\n", prefix, static_cast<int>(info.vcdlci),
                  info.ifl_index, info.ip_dst);
}

// Paths and circuits offer neither a retrospect method nor an object for subscription filters,
// hence the two NULL entries in each table.
constexpr rts_ifstate_methods rts_ifvp_methods = {ifvp_asyncmsg,    ifvp_get_parent,  ifvp_get_suppress,
                                                   ifvp_ifstate_free, ifvp_ifstate_info, nullptr,
                                                   ifvp_get_handle,  ifvp_log,         nullptr};
constexpr rts_ifstate_methods rts_ifvc_methods = {ifvc_asyncmsg,    ifvc_get_parent,  ifvc_get_suppress,
                                                   ifvc_ifstate_free, ifvc_ifstate_info, nullptr,
                                                   ifvc_get_handle,  ifvc_log,         nullptr};

}  // namespace

extern "C" {

// Registers the six record types with the change queue. This has to happen before the first object
// of any of them is attached, because the queue reaches a record's methods through its type.
void rts_if_ifstate_init(void *) {
  // Devices are the only type here registered with per-client flags; the count is the same one
  // that sizes the flag block behind handle 0.
  int ret = rts_ifstate_register(RTS_IFSTATE_IFD, &rts_ifd_methods, RTS_IFD_NFLAGS);
  MPASS4(ret == 0, "ret == 0", __FILE__, __LINE__);
  ret = rts_ifstate_register(RTS_IFSTATE_IFL, &rts_ifl_methods, 0);
  MPASS4(ret == 0, "ret == 0", __FILE__, __LINE__);
  ret = rts_ifstate_register(RTS_IFSTATE_IFF, &rts_iff_methods, 0);
  MPASS4(ret == 0, "ret == 0", __FILE__, __LINE__);
  ret = rts_ifstate_register(RTS_IFSTATE_IFA, &rts_ifa_methods, 0);
  MPASS4(ret == 0, "ret == 0", __FILE__, __LINE__);
  ret = rts_ifstate_register(RTS_IFSTATE_IFVP, &rts_ifvp_methods, 0);
  MPASS4(ret == 0, "ret == 0", __FILE__, __LINE__);
  ret = rts_ifstate_register(RTS_IFSTATE_IFVC, &rts_ifvc_methods, 0);
  MPASS4(ret == 0, "ret == 0", __FILE__, __LINE__);
}

// ---- devices ----

void rts_ifd_ifstate_attach(struct ifd *ifd) {
  // M_WAITOK may sleep and does not return NULL, so there is no failure path, but callers must be
  // in a context that can sleep. M_ZERO matters too: alarm and snap have to start as NULL.
  auto *r = static_cast<ifd_rec *>(malloc(sizeof(ifd_rec), M_IFSTATE, M_WAITOK | M_ZERO));
  // Initialised before rts_ifstate_new puts the record on the queue, from where the list can be
  // reached through its handle.
  r->subs.init();
  struct ifs_ident *ident = nullptr;
  // The address of the device's slot is what the owner pointer later refers to and what live_ifd
  // subtracts the offset from, so the slot must stay inside the device.
  rts_ifstate_new(&r->core, RTS_IFSTATE_IFD, &ifd->ifd_ifstate, &ident, private_flag(ifd_is_private(ifd)),
                  IFS_ENQ_TAIL);
  stamp(ident);
}

void rts_ifd_ifstate_detach(struct ifd *ifd) {
  struct rts_ifstate *ifs = ifd->ifd_ifstate;
  // A device that has no record has nothing to announce or free.
  if (ifs == nullptr) return;
  auto *r = rec_of<ifd_rec>(ifs);
  auto *s = static_cast<struct rts_ifd_snap *>(malloc(sizeof(struct rts_ifd_snap), M_IFSTATE, M_WAITOK | M_ZERO));
  s->gennum = ifd->ifd_gennum;
  s->index = ifd->ifd_index;
  s->slot = slot_of(ifd);
  s->slot2 = slot2_of(ifd);
  copy_name(s->name, ifd->ifd_name);
  s->snmp_index = ifd->ifd_snmp_index;
  // Kept for ifd_get_suppress, because the link to the controller cannot be read any more once the
  // device is gone.
  s->ctlr_ifstate = ifd->ifd_controller != nullptr ? ifd->ifd_controller->ifd_ifstate : nullptr;
  // Moves what is needed to release the channel into the snapshot; the release itself waits until
  // ifd_ifstate_free.
  if_pfe_ctlr_release_detach(ifd, &s->chan);
  // An index of -1 means the device has no channel. Otherwise bit 0 of the word marks the channel
  // block as filled in.
  if (s->chan.bindex != -1) s->chan_word |= 1;
  queue_delete(ifs, r, s);
}

// Sorts a change by reason: alarms and status changes go to selected clients with a flag of their
// own, and everything else goes to all clients.
void rts_ifd_ifstate_change(struct ifd *ifd, uint32_t reason, void *alarm) {
  struct rts_ifstate *ifs = ifd->ifd_ifstate;
  if (ifs == nullptr) return;
  auto *r = rec_of<ifd_rec>(ifs);
  struct ifs_ident *ident = nullptr;
  if (reason == IFD_ALARM_REASON) {
    // Allocated on first use. The zeroed sent array makes every set bit count as changed in a
    // client's first alarm: bits 0x5 against 0 gives 0x5.
    if (r->alarm == nullptr)
      r->alarm = static_cast<ifd_alarm_snap *>(malloc(sizeof(ifd_alarm_snap), M_IFSTATE, M_WAITOK | M_ZERO));
    // Without alarm data the change is still queued, and the bits recorded earlier stand.
    if (alarm != nullptr) {
      // The data is read as two 32-bit words, the kind first and the alarm bits second, so the
      // caller must pass at least 8 bytes.
      const auto *w = static_cast<const uint32_t *>(alarm);
      r->alarm->kind = static_cast<uint8_t>(w[0]);
      r->alarm->bits = w[1];
    }
    rts_ifstate_selective_chg(ifs, &ident, 0x3, IFD_ALARM_REASON, IFS_TYPE_ALARM);
  } else if (reason == IFD_STATUS_REASON) {
    rts_ifstate_selective_chg(ifs, &ident, 0xe, IFD_STATUS_REASON, RTS_IFSTATE_IFD);
  } else {
    // Reasons below 64 pass through unchanged. For larger ones the low six bits are kept and bit 6
    // stands for whatever was above them: 0x85 becomes 0x45 and 0x80 becomes 0x40.
    rts_ifstate_chg(ifs, &ident, reason < 64 ? reason : (reason & 0x3f) | 0x40);
  }
  stamp(ident);
}

// Only stores the two bytes. A caller that wants clients to hear of them has to queue a change
// separately.
void rts_ifd_mstate_ifstate_change(struct ifd *ifd, uint8_t a, uint8_t b) {
  if (ifd->ifd_ifstate == nullptr) return;
  auto *r = rec_of<ifd_rec>(ifd->ifd_ifstate);
  r->mstate[0] = a;
  r->mstate[1] = b;
}

void rts_ifd_mstate_owner(struct rts_ifstate *ifs, uint32_t *type, uint32_t *index) {
  auto *r = rec_of<ifd_rec>(ifs);
  *type = r->mstate[0];
  *index = r->mstate[1];
}

struct rts_ifstate *rts_ifd_ifstate_record(struct ifd *ifd) { return ifd->ifd_ifstate; }

// ---- logical units ----

void rts_ifl_ifstate_attach(struct ifd *, struct ifl *ifl) {
  auto *r = static_cast<ifl_rec *>(malloc(sizeof(ifl_rec), M_IFSTATE, M_WAITOK | M_ZERO));
  r->subs.init();
  // Starts from the full initial value so that the first message is built as for a new unit;
  // ifl_retrospect goes back to the same value.
  r->changes = RTS_IFL_CHANGES_INIT;
  struct ifs_ident *ident = nullptr;
  rts_ifstate_new(&r->core, RTS_IFSTATE_IFL, &ifl->ifl_ifstate, &ident, private_flag(ifl_is_private(ifl)),
                  IFS_ENQ_TAIL);
  stamp(ident);
}

void rts_ifl_ifstate_detach(struct ifl *ifl) {
  struct rts_ifstate *ifs = ifl->ifl_ifstate;
  if (ifs == nullptr) return;
  auto *r = rec_of<ifl_rec>(ifs);
  auto *s = static_cast<struct rts_ifl_snap *>(malloc(sizeof(struct rts_ifl_snap), M_IFSTATE, M_WAITOK | M_ZERO));
  // The slot numbers come from the physical device, while the index and name come from the unit's
  // own device; the two need not be the same.
  ifd_t *phy = ifl_get_phy_ifd(ifl);
  ifd_t *dev = ifl->ifl_dev;
  s->gennum = ifl->ifl_gennum;
  s->index = ifl->ifl_index;
  s->alias_index = ifl->ifl_alias_index;
  s->dev_index = dev != nullptr ? dev->ifd_index : 0;
  s->unit = ifl->ifl_subunit;
  s->slot = slot_of(phy);
  s->slot2 = slot2_of(phy);
  // The copy is as long as the address itself says, so addresses of any family fit. With no
  // address, or one of length 0, the snapshot's pointer stays NULL.
  if (ifl->ifl_addr != nullptr && ifl->ifl_addr->sa_len != 0) {
    s->addr = static_cast<struct sockaddr *>(malloc(ifl->ifl_addr->sa_len, M_IFSTATE, M_WAITOK));
    memcpy(s->addr, ifl->ifl_addr, ifl->ifl_addr->sa_len);
  }
  s->lrid = ifl->ifl_lrid;
  s->attr_f = ifl->ifl_attr_f;
  s->state = ifl->ifl_byte_d;
  if (dev != nullptr) copy_name(s->dev_name, dev->ifd_name);
  // Used by ifl_get_suppress after the unit has lost its link to the device.
  s->dev_ifstate = dev != nullptr ? dev->ifd_ifstate : nullptr;
  s->channel = ifl->ifl_channel;
  s->snmp_index = ifl->ifl_snmp_index;
  // Only the fact that there was tunnel state is noted here. The state itself stays with the
  // record until ifl_ifstate_free.
  s->tunnel = r->tunnel != nullptr;
  s->type = ifl->ifl_subtype;
  // Fills in a list the snapshot then owns; ifl_ifstate_free releases it with the M_TEMP type.
  rt_pfe_get_cifl_list(ifl, &s->agg_links, &s->agg_joined);
  // Taken last but still before the delete is queued, while both the unit and its record can be
  // read.
  s->parts = rts_ifl_parts_of(ifl, ifs);
  // A unit without a physical device is queued too.
  queue_delete(ifs, r, s);
}

void rts_ifl_ifstate_change(struct ifl *ifl, uint32_t reason) {
  struct rts_ifstate *ifs = ifl->ifl_ifstate;
  if (ifs == nullptr) return;
  auto *r = rec_of<ifl_rec>(ifs);
  struct ifs_ident *ident = nullptr;
  // This reason goes to the clients of mask 0xf with its own flag and leaves the shared changes
  // word alone.
  if (reason == IFL_ALL_PEERS_REASON) {
    rts_ifstate_selective_chg(ifs, &ident, 0xf, IFL_ALL_PEERS_REASON, RTS_IFSTATE_IFL);
  } else {
    rts_ifstate_chg(ifs, &ident, 0);
    // Reasons add up until the last reader clears the word: 0x1 followed by 0x4 leaves both bits
    // set, so a client that reads once learns of both changes.
    r->changes |= reason;
  }
  stamp(ident);
}

struct rts_ifstate *rts_ifl_ifstate_record(struct ifl *ifl) { return ifl->ifl_ifstate; }

uint32_t rts_ifl_ifstate_changes(struct rts_ifstate *ifs) { return rec_of<ifl_rec>(ifs)->changes; }

// ---- families ----

void rts_iff_ifstate_attach(struct ifl *ifl, struct iff *iff) {
  auto *r = static_cast<iff_rec *>(malloc(sizeof(iff_rec), M_IFSTATE, M_WAITOK | M_ZERO));
  r->subs.init();
  struct ifs_ident *ident = nullptr;
  // A family attached without a unit counts as not private.
  rts_ifstate_new(&r->core, RTS_IFSTATE_IFF, &iff->iff_ifstate, &ident,
                  private_flag(ifl != nullptr && ifl_is_private(ifl)), IFS_ENQ_TAIL);
  stamp(ident);
}

void rts_iff_ifstate_detach(struct iff *iff) {
  struct rts_ifstate *ifs = iff->iff_ifstate;
  if (ifs == nullptr) return;
  auto *r = rec_of<iff_rec>(ifs);
  auto *s = static_cast<struct rts_iff_snap *>(malloc(sizeof(struct rts_iff_snap), M_IFSTATE, M_WAITOK | M_ZERO));
  ifl_t *ifl = iff->iff_ifl;
  ifd_t *dev = ifl != nullptr ? ifl->ifl_dev : nullptr;
  s->gennum = iff->iff_gennum;
  s->mtu = iff->iff_mtu;
  s->ifl_index = ifl != nullptr ? ifl->ifl_index : 0;
  s->dev_index = dev != nullptr ? dev->ifd_index : 0;
  if (dev != nullptr) copy_name(s->dev_name, dev->ifd_name);
  s->unit = ifl != nullptr ? ifl->ifl_subunit : 0;
  // The snapshot keeps 16 bits of the flags, the same cut iff_info_from makes for a live family.
  s->flags = static_cast<uint16_t>(iff->iff_flags);
  s->rtb = iff->iff_rtb_id;
  s->af = iff->iff_af;
  s->lrid = ifl != nullptr ? ifl->ifl_lrid : 0;
  s->slot = slot_of(dev);
  s->slot2 = slot2_of(dev);
  s->ifl_ifstate = ifl != nullptr ? ifl->ifl_ifstate : nullptr;
  // This call and the next one read the family itself, so they must run before the caller takes it
  // apart.
  rts_cont_iff_ifstate_detach(iff, s);
  rt_pfe_get_node_data(iff, &s->agg_joined, &s->agg_member, &s->agg_bundle_index);
  queue_delete(ifs, r, s);
}

void rts_iff_ifstate_change(struct iff *iff) {
  change_for_all(iff->iff_ifstate);
}

// ---- addresses ----

void rts_ifa_ifstate_attach(struct ifa *ifa) {
  // No list is initialised here because address records have none.
  auto *r = static_cast<ifa_rec *>(malloc(sizeof(ifa_rec), M_IFSTATE, M_WAITOK | M_ZERO));
  ifl_t *ifl = ifa->ifa_iff != nullptr ? ifa->ifa_iff->iff_ifl : nullptr;
  struct ifs_ident *ident = nullptr;
  rts_ifstate_new(&r->core, RTS_IFSTATE_IFA, &ifa->ifa_ifstate, &ident,
                  private_flag(ifl != nullptr && ifl_is_private(ifl)), IFS_ENQ_TAIL);
  stamp(ident);
}

void rts_ifa_ifstate_detach(struct ifa *ifa) {
  struct rts_ifstate *ifs = ifa->ifa_ifstate;
  if (ifs == nullptr) return;
  auto *r = rec_of<ifa_rec>(ifs);
  auto *s = static_cast<struct rts_ifa_snap *>(malloc(sizeof(struct rts_ifa_snap), M_IFSTATE, M_WAITOK | M_ZERO));
  iff_t *iff = ifa->ifa_iff;
  ifl_t *ifl = iff != nullptr ? iff->iff_ifl : nullptr;
  ifd_t *dev = ifl != nullptr ? ifl->ifl_dev : nullptr;
  s->gennum = ifa->ifa_gennum;
  s->ifl_index = ifl != nullptr ? ifl->ifl_index : 0;
  s->dev_index = dev != nullptr ? dev->ifd_index : 0;
  s->unit = ifl != nullptr ? ifl->ifl_subunit : 0;
  s->flags = ifa->ifa_flags;
  s->slot = slot_of(dev);
  s->slot2 = slot2_of(dev);
  // Entry 1 of the next hops is the local one, entry 0 the destination and entry 2 the broadcast.
  // An address lacking one of them keeps a zero length for it.
  snap_prefix(ifa->ifa_nh[1], "local", s->local, &s->local_len);
  snap_prefix(ifa->ifa_nh[0], "dest", s->dest, &s->dest_len);
  snap_prefix(ifa->ifa_nh[2], "bcast", s->bcast, &s->bcast_len);
  s->af = iff != nullptr ? iff->iff_af : 0;
  s->lrid = ifl != nullptr ? ifl->ifl_lrid : 0;
  s->state = ifl != nullptr ? ifl->ifl_byte_d : 0;
  s->ifl_type = ifl != nullptr ? ifl->ifl_subtype : 0;
  // Lets ifa_get_suppress name the family's record after the address is gone.
  s->iff_ifstate = iff != nullptr ? iff->iff_ifstate : nullptr;
  queue_delete(ifs, r, s);
}

// The low three bits of kind choose who is told: 0x2 alone tells all clients, 0x2 with 0x4 all but
// the one of mask 0x2, 0x1 without 0x2 only that one, and anything else all clients.
void rts_ifa_ifstate_change(struct ifa *ifa, int kind) {
  struct rts_ifstate *ifs = ifa->ifa_ifstate;
  if (ifs == nullptr) {
    ifl_t *ifl = ifa->ifa_iff != nullptr ? ifa->ifa_iff->iff_ifl : nullptr;
    // A missing record is tolerated only for the local device, index 0, or when the chain to the
    // device is incomplete. Anywhere else it breaks the rule that an attached address has a
    // record.
    if (ifl != nullptr && ifl->ifl_dev != nullptr && ifl->ifl_dev->ifd_index != 0)
      panic("rts_ifa_ifstate_change: ifa_ifstate is NULL (ifa = %p, ifl_index = %u)\n", ifa, ifl->ifl_index);
    return;
  }
  auto *r = rec_of<ifa_rec>(ifs);
  struct ifs_ident *ident = nullptr;
  if (kind & 0x2) {
    if (kind & 0x4) {
      rts_ifstate_selective_chg(ifs, &ident, ifstate_all_clients_mask ^ 0x2, 0, RTS_IFSTATE_IFA);
    } else {
      rts_ifstate_chg(ifs, &ident, 0);
      // A change sent to all clients withdraws an earlier 0x4. With changes at 0x5 and kind 0x2,
      // the word first drops to 0x1 and ends as 0x3 after the merge below.
      r->changes &= ~0x4;
    }
  } else if (kind & 0x1) {
    rts_ifstate_selective_chg(ifs, &ident, 0x2, 0, RTS_IFSTATE_IFA);
  } else {
    rts_ifstate_chg(ifs, &ident, 0);
  }
  r->changes |= static_cast<uint8_t>(kind);
  stamp(ident);
}

// Snapshots, for the delete builders.
const struct rts_ifd_snap *rts_ifd_snapshot(struct rts_ifstate *ifs) { return rec_of<ifd_rec>(ifs)->snap; }
// These accessors return NULL until the object is detached. The record keeps ownership, so the
// snapshot must not be freed or kept past the record's life.
const struct rts_ifl_snap *rts_ifl_snapshot(struct rts_ifstate *ifs) { return rec_of<ifl_rec>(ifs)->snap; }
// Returns the address of the field so that the caller can install the state. What is stored must
// be an M_IFSTATE allocation, because ifl_ifstate_free releases it with that type.
void **rts_ifl_tunnel_state(struct rts_ifstate *ifs) { return &rec_of<ifl_rec>(ifs)->tunnel; }
const struct rts_iff_snap *rts_iff_snapshot(struct rts_ifstate *ifs) { return rec_of<iff_rec>(ifs)->snap; }
const struct rts_ifa_snap *rts_ifa_snapshot(struct rts_ifstate *ifs) { return rec_of<ifa_rec>(ifs)->snap; }

// ---- virtual paths ----

void rts_ifvp_ifstate_attach(struct ifvp *vp) {
  auto *r = static_cast<ifvp_rec *>(malloc(sizeof(ifvp_rec), M_IFSTATE, M_WAITOK | M_ZERO));
  struct ifs_ident *ident = nullptr;
  rts_ifstate_new(&r->core, RTS_IFSTATE_IFVP, &vp->ifvp_ifstate, &ident, 0, IFS_ENQ_TAIL);
  stamp(ident);
}

void rts_ifvp_ifstate_change(struct ifvp *vp) {
  change_for_all(vp->ifvp_ifstate);
}

void rts_ifvp_ifstate_detach(struct ifvp *vp) {
  struct rts_ifstate *ifs = vp->ifvp_ifstate;
  if (ifs == nullptr) return;
  auto *r = rec_of<ifvp_rec>(ifs);
  auto *s = static_cast<struct rts_ifvp_snap *>(malloc(sizeof(struct rts_ifvp_snap), M_IFSTATE, M_WAITOK | M_ZERO));
  ifd_t *ifd = vp->ifvp_ifd;
  s->avpi = vp->ifvp_avpi;
  s->dev_index = ifd != nullptr ? ifd->ifd_index : 0;
  s->slot = slot_of(ifd);
  // Both the index and the record are copied, the first for messages and the trace line, the
  // second for ifvp_get_suppress.
  s->dev_ifstate = ifd != nullptr ? ifd->ifd_ifstate : nullptr;
  queue_delete(ifs, r, s);
}

// ---- virtual circuits ----

void rts_ifvc_ifstate_attach(struct ifvc *vc) {
  auto *r = static_cast<ifvc_rec *>(malloc(sizeof(ifvc_rec), M_IFSTATE, M_WAITOK | M_ZERO));
  r->subs.init();
  struct ifs_ident *ident = nullptr;
  rts_ifstate_new(&r->core, RTS_IFSTATE_IFVC, &vc->ifvc_ifstate, &ident, 0, IFS_ENQ_TAIL);
  stamp(ident);
}

void rts_ifvc_ifstate_change(struct ifvc *vc) {
  change_for_all(vc->ifvc_ifstate);
}

void rts_ifvc_fill_l2_specific_del_ident(struct ifvc *vc, struct rts_ifvc_snap *snap) {
  ifd_t *ifd = vc->ifvc_ifl != nullptr ? vc->ifvc_ifl->ifl_dev : nullptr;
  // Only circuits on ATM devices have link-layer details to keep; for other kinds the snapshot's
  // block stays zero.
  if (ifd != nullptr && ifd->ifd_kind == IFD_KIND_ATM) atm_fill_ifvc_del_ident(vc, &snap->l2);
}

void rts_ifvc_ifstate_detach(struct ifvc *vc) {
  ifl_t *ifl = vc != nullptr ? vc->ifvc_ifl : nullptr;
  ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
  // Stricter than the other detach functions: a circuit without a unit, a device or a record is a
  // broken invariant and panics instead of returning quietly.
  if (vc == nullptr || ifl == nullptr || ifd == nullptr) panic("Assertion %s failed", "ifvc && ifl && ifd");
  struct rts_ifstate *ifs = vc->ifvc_ifstate;
  if (ifs == nullptr) panic("Assertion %s failed", "ifvc->ifvc_ifstate");
  auto *r = rec_of<ifvc_rec>(ifs);
  auto *s = static_cast<struct rts_ifvc_snap *>(malloc(sizeof(struct rts_ifvc_snap), M_IFSTATE, M_WAITOK | M_ZERO));
  s->vcdlci = vc->ifvc_vcdlci;
  s->ifl_index = ifl->ifl_index;
  s->ip_dst = vc->ifvc_ip_dst;
  s->dev_index = ifd->ifd_index;
  s->slot = slot_of(ifd);
  s->ifl_ifstate = ifl->ifl_ifstate;
  // Reads the circuit and its device, so it has to be done before the circuit is torn down.
  rts_ifvc_fill_l2_specific_del_ident(vc, s);
  queue_delete(ifs, r, s);
}

const struct rts_ifvp_snap *rts_ifvp_snapshot(struct rts_ifstate *ifs) { return rec_of<ifvp_rec>(ifs)->snap; }
const struct rts_ifvc_snap *rts_ifvc_snapshot(struct rts_ifstate *ifs) { return rec_of<ifvc_rec>(ifs)->snap; }

}  // extern "C"

// SI_ORDER_SECOND places this after the SI_ORDER_FIRST entries of the same start-up stage.
SYSINIT(rts_if_ifstate, SI_SUB_RTS_IFSTATE, SI_ORDER_SECOND, rts_if_ifstate_init, nullptr);

// A nonzero all turns the test off, so no family is ignored; otherwise the answer of iff_ignore is
// reduced to 0 or 1.
int rts_iff_ignore(unsigned af, int all) { return all ? 0 : (iff_ignore(af) ? 1 : 0); }

// ---- routing-engine replication ----

uint8_t *rts_ifa_ifstate_state(struct rts_ifstate *ifs) { return &rec_of<ifa_rec>(ifs)->changes; }
