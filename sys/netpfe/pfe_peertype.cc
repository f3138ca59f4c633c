// Peer types: the registry of the types that may attach, the descriptor
// their peers share (limits and the hooks that change how messages reach
// them), the forwarding daemon and PFPC types, the six modules that install
// the peer machinery at start-up, and a peer's request to be resynchronised.

#include "netpfe/pfe_peer.h"
#include "netpfe/pfe_peer_ifclient.h"

#include "idl/peer_idl.h"
#include "idl/idl_runtime.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "platform/qrv_mcluster.h"
#include "platform/qrv_prodinfo.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/syslog.h"
#include "sys/systm.h"

#include <initializer_list>

// Keeps a table, indexed by peer type number, of an init hook and an attribute record for each
// type, and answers limit and capability questions from it. Module load events run the set-up
// routines that fill the table, and a later start-up record runs the two type routines again to
// refresh their limits. When a peer attaches, peertype_init finds its type's hook, which points
// the peer at a descriptor shared by its type. The rest acts on attached peers: it sends them
// configuration objects and moves them to the resync state on request.
struct peertype_entry peertype_info[PFE_PEER_NUM_TYPES];

namespace {

// The registry stores the addresses of these records, not copies, so they have static storage and
// are rewritten in place when the limits are computed again.
struct peertype_attr fwdd_attr, pfpc_attr;
// Null until the first peer of the type attaches; from then on the peers of that type share the
// one block, and nothing here frees it.
struct peertype_t *fwdd_peertype, *pfpc_peertype;

bool product_is(std::initializer_list<int> types) {
  for (int t : types)
    if (qrv_product_type == t) return true;
  return false;
}

bool multi_pfe_product() { return product_is({34, 47, 50, 51}); }

// Starts from an all-zero descriptor, so a hook not assigned below stays null. The cluster and
// product tests run when the descriptor is filled, not for each peer, so both must be settled
// before the first FWDD peer attaches.
void fill_fwdd(struct peertype_t *pt) {
  *pt = {};
  pt->pt_attr = &fwdd_attr;
  pt->pt_name = "FWDD";
  pt->pt_max_ipc_send = 65271;
  pt->pt_sockbuf = 131072;
  pt->pt_stats_bits = 3;
  pt->pt_filter_families = 253;
  pt->pt_hook_flags = 1;
  pt->pt_msg_hook = fwdd_ifstate_msg_handler;
  if (nmchassis_cluster_is_enabled() &&
      (product_is({24, 25, 26, 27, 28, 31, 32}) || (qrv_product_type >= 52 && qrv_product_type <= 55)))
    pt->pt_slot_mask = fwdd_override_slot_mask;
  if (multi_pfe_product()) pt->pt_split_send_ok = fwdd_peer_split_send_ok;
}

void fill_pfpc(struct peertype_t *pt) {
  *pt = {};
  pt->pt_attr = &pfpc_attr;
  pt->pt_name = "PFPC";
  pt->pt_max_ipc_send = 16376;
  pt->pt_stats_bits = 1;
  pt->pt_filter_families = 253;
}

// Gives the peer its type's shared descriptor, made on first use.
int type_peer_init(struct pfe_peer *peer, struct peertype_t **shared, void (*fill)(struct peertype_t *),
                   const char *fn) {
  // A peer that already has a descriptor gets it rewritten in place and keeps the pointer, so
  // other peers that share that block see the new contents too.
  if (peer->peer_ptype != nullptr) {
    kern_log(LOG_NOTICE, "%s:overriding peertype_module\n", fn);
    fill(const_cast<struct peertype_t *>(peer->peer_ptype));
    return 0;
  }
  if (*shared == nullptr) {
    *shared = static_cast<struct peertype_t *>(malloc(sizeof(struct peertype_t), M_DEVBUF, M_NOWAIT | M_ZERO));
    if (*shared == nullptr) {
      kern_log(LOG_ERR, "%s: Couldn't allocate memory for peertype_t", fn);
      return ENOMEM;
    }
    fill(*shared);
  }
  peer->peer_ptype = *shared;
  return 0;
}

// Load runs the module's data routine; no peer module can be unloaded.
int peer_modevent(int event, void *data, const char *unload_text) {
  switch (event) {
    case MOD_LOAD:
      if (data != nullptr) reinterpret_cast<peer_module_data_t *>(data)(nullptr);
      return 0;
    case MOD_UNLOAD:
      printf("%s", unload_text);
      // The error refuses the unload: the registry and the peers' descriptors keep pointers to
      // functions that must stay loaded.
      return EINVAL;
    default:
      return EOPNOTSUPP;
  }
}

}  // namespace

// ---- the registry ----

void peertype_register(int type, peertype_init_t *init, const struct peertype_attr *attr) {
  if (type < 0 || type >= PFE_PEER_NUM_TYPES) {
    kern_log(LOG_ERR, "%s: Invalid PEERTYPE %d\n", "peertype_register", type);
    return;
  }
  // Overwrites whatever the slot held, which peertype_limits_init relies on when it registers both
  // types a second time. Only the two pointers are stored, so attr must outlive the entry.
  peertype_info[type] = {init, attr};
}

void peertype_unregister(int type) {
  if (type < 0 || type >= PFE_PEER_NUM_TYPES) {
    kern_log(LOG_ERR, "%s: Invalid PEERTYPE %d\n", "peertype_unregister", type);
    return;
  }
  peertype_info[type] = {};
}

int peertype_init(struct pfe_peer *peer) {
  const uint32_t type = peer->peer_type;
  if (type >= PFE_PEER_NUM_TYPES || peertype_info[type].init == nullptr) {
    kern_log(LOG_ERR, "peertype init couldnt find %d\n", type);
    return ENOENT;
  }
  kern_log(LOG_DEBUG, "peertype %d initialized\n", type);
  return peertype_info[type].init(peer);
}

uint32_t pfe_type_max_index(uint32_t type) {
  if (type >= PFE_PEER_NUM_TYPES || peertype_info[type].attr == nullptr) return 0;
  // Only the low eight bits count, so limits must stay below 256: 24 comes back as 24, but 300
  // would come back as 44. An unknown type gives 0.
  return peertype_info[type].attr->pa_max_index & 0xff;
}

uint32_t peertype_is_capab(uint32_t type, uint32_t bit) {
  if (type >= PFE_PEER_NUM_TYPES || peertype_info[type].attr == nullptr) return 0;
  // Gives back the masked bits, not 0 or 1, so callers should test for nonzero: PFPC's 28 asked
  // for 8 gives 8, and FWDD's 18 asked for 8 gives 0.
  return peertype_info[type].attr->pa_capab & 0xff & bit;
}

// ---- the two registered types ----

int fwdd_peer_init(struct pfe_peer *peer) { return type_peer_init(peer, &fwdd_peertype, fill_fwdd, "fwdd_peer_init"); }

int pfpc_peer_init(struct pfe_peer *peer) { return type_peer_init(peer, &pfpc_peertype, fill_pfpc, "pfpc_peer_init"); }

void fwdd_module_init(void *) {
  fwdd_attr = {};
  // With 6 slots of 2 PFEs on a multi-PFE product the limit is 12, and 24 in a cluster; on other
  // products it is 1, or 2 in a cluster.
  uint32_t limit = multi_pfe_product() ? static_cast<uint32_t>(qrv_router_max_fpc_slots * qrv_router_max_pfe_per_fpc)
                                       : 1;
  if (nmchassis_cluster_is_enabled()) limit *= 2;
  fwdd_attr.pa_capab = 18;
  fwdd_attr.pa_max_index = limit;
  peertype_register(PFE_PEER_TYPE_FWDD, fwdd_peer_init, &fwdd_attr);
}

void pfpc_module_init(void *) {
  pfpc_attr = {};
  pfpc_attr.pa_capab = 28;
  pfpc_attr.pa_max_index = static_cast<uint32_t>(qrv_router_max_fpc_slots);
  peertype_register(PFE_PEER_TYPE_PFPC, pfpc_peer_init, &pfpc_attr);
}

// The index limits come from the product's slot counts, which are known
// only after the driver stage that loads the modules: they are filled
// again once the product is identified.
namespace {
void peertype_limits_init(void *) {
  fwdd_module_init(nullptr);
  pfpc_module_init(nullptr);
}
}  // namespace
SYSINIT(peertype_limits, SI_SUB_CONFIGURE, SI_ORDER_ANY, peertype_limits_init, nullptr);

// For the three listed subtypes the mask is built from the cluster's slot mapping for the peer's
// index: local slots 0 to 2 mapped to 8 to 10 give 0x700. Other messages use the mask held in the
// peer's receive table.
uint32_t fwdd_override_slot_mask(int type, int subtype, struct pfe_peer *peer) {
  if (type == 3 && (subtype == 5 || subtype == 53 || subtype == 138)) {
    uint32_t mask = 0;
    for (int s = 0; s < nmchassis_get_max_fpc_slot(); s++) {
      const int g = nmchassis_local_fpc_slot_to_global_fpc_slot(s, static_cast<int>(peer->peer_index));
      // A global slot outside 0 to 31 has no bit in the mask, and shifting by it would be
      // undefined, so it is left out.
      if (g >= 0 && g < 32) mask |= 1u << g;
    }
    return mask;
  }
  uint32_t mask;
  memcpy(&mask, peer->peer_rcv_table + PFE_RCV_SLOT_MASK, sizeof(mask));
  return mask;
}

// Only type 28 with flag set goes to the configuration sender, which answers 0 or 1; the 2 sets
// everything else apart from both answers.
int fwdd_ifstate_msg_handler(struct pfe_peer *peer, int op, void *info, int type, void *owner, int flag) {
  if (flag && type == 28) return dulvo_cfg_fwdd_update(peer, op, info, owner);
  return 2;
}

int fwdd_peer_split_send_ok(struct pfe_peer *, void *) { return 1; }

// The services-card configuration object, as its owner holds it, and the
// summary a deletion leaves.
struct dulvo_cfg_obj {
  uint16_t skip;  // not meant for the forwarding daemon
  uint16_t kind;
  uint32_t key2;
  uint32_t data_len;
  uint8_t data[];
};

// Returns 1 when the message was sent or nothing had to be sent, and 0 when sizing, building or
// sending it failed. Operations 1 and 2 reach the object through owner, a pointer to the object's
// pointer; operation 3 takes the summary from info.
int dulvo_cfg_fwdd_update(struct pfe_peer *peer, int op, void *info, void *owner) {
  if (peer->peer_class != PFE_PEER_CLASS_PFE || peer->peer_type != PFE_PEER_TYPE_FWDD)
    panic("Unsupported peer (class %d, type %d) for dulvo cfg\n", peer->peer_class, peer->peer_type);
  const struct dulvo_cfg_obj *obj;
  switch (op) {
    case 1:
    case 2:
      obj = owner != nullptr ? *static_cast<struct dulvo_cfg_obj *const *>(owner) : nullptr;
      break;
    case 3:
      obj = static_cast<const struct dulvo_cfg_obj *>(info);
      break;
    default:
      panic("%s: Unknown operation\n", "dulvo_cfg_fwdd_update");
  }
  if (obj == nullptr || obj->skip != 0) return 1;
  int len = 0, subtype = 0;
  if (dulvo_cfg_get_msglen_and_subtype(op, obj->kind, &len, &subtype, static_cast<int>(obj->data_len)) != 0) return 0;
  // Asked before the message is built, so nothing is allocated for a peer that does not need it.
  if (!peer_need_send(peer, 22, subtype, PFE_NO_SLOT, 0, 0)) return 1;
  void *msg = peer_build_ipc(peer, 22, subtype, len);
  if (msg == nullptr) return 0;
  dulvo_cfg_fill_msg(op, obj->kind, obj->key2, msg, obj->data, static_cast<int>(obj->data_len),
                     static_cast<int>(obj->data_len), 0, 0);
  return peer_send(peer, msg) == 0;
}

// ---- resynchronisation requests ----

int pfe_resync_msg_handler(struct ipc_msg_hdr *msg, int idl) {
  uint32_t type, index;
  const uint8_t *payload = reinterpret_cast<const uint8_t *>(msg + 1);
  if (idl) {
    struct pfe_msg_resync_cmd_idl rec = {};
    const int tlv = (msg->flags & IPC_MSG_FLAG_TLV) || pfe_master_in_issu_window();
    const int32_t n =
        tlv ? idl_tlv_decode(&idl_desc_pfe_msg_resync_cmd_idl, &rec, nullptr, payload, msg->length, nullptr, nullptr)
            : idl_idr_decode(&idl_desc_pfe_msg_resync_cmd_idl, &rec, payload, msg->length, nullptr, nullptr);
    if (n < 1) {
      kern_log(LOG_WARNING, "%s: PFE_MSG_RESYNC_CMD_IDL decode failed\n", "pfe_resync_msg_handler");
      return EINVAL;
    }
    type = rec.peer_type;
    index = rec.peer_index;
  } else {
    // The plain form is two 32-bit words in network order, type then index, so a shorter payload
    // is refused before it is read.
    if (msg->length < 8) return EINVAL;
    memcpy(&type, payload, 4);
    memcpy(&index, payload + 4, 4);
    type = ntohl(type);
    index = ntohl(index);
  }
  struct pfe_peer *peer = pfe_peer_lookup(type, index);
  if (peer == nullptr) {
    kern_log(LOG_ERR, "PFE: Resync for peer, invalid type(%d) or index(%d)\n", type, index);
    return ENOENT;
  }
  if (peer->peer_listener_index < 0) {
    kern_log(LOG_ERR, "PFE: Resync for peer (type %u, index %u) with no listener\n", type, index);
    return ENOENT;
  }
  // A type without the resync capability is no error: the request ends with 0, and the peer's
  // timer and state stay untouched.
  if (!peertype_is_capab(peer->peer_type, PEERTYPE_CAPAB_RESYNC)) return 0;
  pfe_peer_clear_timeout(peer);
  pfe_peer_update_mgmt_state(peer, PFE_MGMT_STATE_RESYNC);
  if (peer->peer_class == PFE_PEER_CLASS_RE && !pfe_in_issu_window()) {
    (void)re_msg_rts_version_info(peer);
    (void)re_msg_ipc_version_info(peer);
  }
  return 0;
}

// ---- the modules ----

// The client types can be registered only once the interface-state engine
// has made its table, which here starts after the driver stage that loads
// the modules: the start-up record after the engine's start calls this
// again, and each type is registered once.
void peer_init(void *) {
  // At module load the table may not exist yet, and returning quietly leaves the work to the later
  // start-up record. The null test on each slot makes a repeated call harmless.
  if (client_methods == nullptr) return;
  for (uint32_t t : {IFSTATE_CLIENT_PFE_PEER, IFSTATE_CLIENT_RE_PEER, IFSTATE_CLIENT_PIC_PEER})
    if (client_methods[t] == nullptr) rts_ifstate_client_type_register(t, &peer_client_methods);
}

namespace {
void peer_client_types_init(void *) { peer_init(nullptr); }
}  // namespace
SYSINIT(peer_client_types, SI_SUB_RTS_IFSTATE, SI_ORDER_SECOND, peer_client_types_init, nullptr);

int resync_pfe_modevent(struct module *, int event, void *data) {
  return peer_modevent(event, data, "resync_pfe module unload - not possible for this module type\n");
}
int resync_re_modevent(struct module *, int event, void *data) {
  return peer_modevent(event, data, "resync_re module unload - not possible for this module type\n");
}
int peer_pic_modevent(struct module *, int event, void *data) {
  return peer_modevent(event, data, "peer_pic module unload - not possible for this module type\n");
}
int peer_init_modevent(struct module *, int event, void *data) {
  return peer_modevent(event, data, "peer_init module unload - not possible for this module type\n");
}
int fwdd_module_modevent(struct module *, int event, void *data) {
  return peer_modevent(event, data, "fwdd_module module unload - not possible for this module type\n");
}
int pfpc_module_modevent(struct module *, int event, void *data) {
  return peer_modevent(event, data, "pfpc_module module unload - not possible for this module type\n");
}

namespace {
// The third member is the routine peer_modevent calls on load, so it has to have the
// peer_module_data_t signature; the cast hides a mismatch from the compiler.
moduledata_t resync_pfe_mod = {"resync_pfe", resync_pfe_modevent, reinterpret_cast<void *>(resync_class_pfe_init)};
moduledata_t resync_re_mod = {"resync_re", resync_re_modevent, reinterpret_cast<void *>(resync_class_re_init)};
moduledata_t peer_pic_mod = {"peer_pic", peer_pic_modevent, reinterpret_cast<void *>(peer_update_pic_register)};
moduledata_t peer_init_mod = {"peer_init", peer_init_modevent, reinterpret_cast<void *>(peer_init)};
moduledata_t fwdd_mod = {"fwdd_module", fwdd_module_modevent, reinterpret_cast<void *>(fwdd_module_init)};
moduledata_t pfpc_mod = {"pfpc_module", pfpc_module_modevent, reinterpret_cast<void *>(pfpc_module_init)};
}  // namespace

// The six share one stage and order, so none of their routines may depend on another having run
// first.
DECLARE_MODULE(resync_pfe, resync_pfe_mod, SI_SUB_DRIVERS, SI_ORDER_MIDDLE);
DECLARE_MODULE(resync_re, resync_re_mod, SI_SUB_DRIVERS, SI_ORDER_MIDDLE);
DECLARE_MODULE(peer_pic, peer_pic_mod, SI_SUB_DRIVERS, SI_ORDER_MIDDLE);
DECLARE_MODULE(peer_init, peer_init_mod, SI_SUB_DRIVERS, SI_ORDER_MIDDLE);
DECLARE_MODULE(fwdd_module, fwdd_mod, SI_SUB_DRIVERS, SI_ORDER_MIDDLE);
DECLARE_MODULE(pfpc_module, pfpc_mod, SI_SUB_DRIVERS, SI_ORDER_MIDDLE);
