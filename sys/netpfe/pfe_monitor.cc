// Flow monitoring towards the forwarding engines and PICs: the entries the
// daemons configure (one per output interface and unit, in a patricia tree
// on a 68-byte key), their binding to the units as these come and go, the
// update-vector slot that sends them as IPC major 19, and the state
// queries, which wait in a 32-slot table until the hosting engine answers
// and are then answered on the daemon's routing socket as type 44.

#include "netpfe/pfe_monitor.h"

#include "lib/libifstate/rtsock_ifstate.h"
#include "net/if_tree.h"
#include "net/if_var.h"
#include "netpfe/pfe_query_socket.h"
#include "netpfe/pfe_peer.h"
#include "netrtsock/rts_iflisteners.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_monitor_msg.h"
#include "netrtsock/rtsock_svcobj.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/param.h"
#include "sys/socketvar.h"
#include "sys/syslog.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_MONITORING, "monitoring", "flow-monitoring entries");
MALLOC_DEFINE(M_MONITOR_QUERY, "monitor_query", "flow-monitoring state queries");

namespace {

constexpr int kMajor = 19;
constexpr uint8_t kSecLen[5] = {24, 40, 48, 48, 24};
constexpr uint8_t kSecOff[5] = {16, 40, 80, 128, 176};

struct patroot tree_store;
struct patroot *monitor_out_intf_root;  // NULL until the first use

struct mon_query {
  uint8_t in_use;
  struct pfe_asker asker;  // the daemon's socket, forgotten when it closes
  struct mbuf *chain;      // the request
  uint32_t sections;
  int start;  // ticks
  uint16_t tag;
};
struct mon_query *mon_queries;  // MON_QUERY_SLOTS, allocated on first use
// Per slot, kept across its uses: the allocation count, and the count at
// which a reply was delivered, so that a sleeper knows what woke it.
uint32_t query_gen[MON_QUERY_SLOTS], query_done[MON_QUERY_SLOTS];
int last_slot = MON_QUERY_SLOTS - 1;

uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t *p) { return static_cast<uint32_t>(get16(p)) << 16 | get16(p + 2); }
void put16(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t *p, uint32_t v) {
  put16(p, v >> 16);
  put16(p + 2, v);
}

struct patroot *root() {
  if (monitor_out_intf_root == nullptr)
    monitor_out_intf_root = patricia_root_init(&tree_store, 0, MON_KEY_LEN, 0);
  return monitor_out_intf_root;
}
mon_obj *obj_of(struct patnode *n) {
  return n != nullptr ? reinterpret_cast<mon_obj *>(reinterpret_cast<char *>(n) - offsetof(mon_obj, node)) : nullptr;
}

void make_key(uint8_t *k, const mon_params &p) {
  memset(k, 0, MON_KEY_LEN);
  memcpy(k, p.name, strnlen(p.name, MON_NAME_MAX));
  put16(k + MON_KEY_UNIT, p.unit);
  k[MON_KEY_TYPE] = p.attr22;
  put32(k + MON_KEY_VALUE, p.attr72);
}

uint32_t bytes_of(uint32_t bits) { return roundup2(bits, 32u) / 8; }

// The request's parameters. EINVAL for more than eight destinations, a
// prefix length above 128, a text beyond its room or a variable part
// beyond the message's total length; a name is cut to 60 characters.
int parse(const uint8_t *m, uint32_t len, mon_params *p) {
  memset(p, 0, sizeof *p);
  if (len < MON_FIXLEN) return EINVAL;
  const uint32_t total = rts_svc_get<uint32_t>(m, 8);
  if (total < len) len = total;
  p->attr22 = m[22];
  p->unit = static_cast<uint16_t>(rts_svc_get<uint32_t>(m, 28));
  p->attr32 = rts_svc_get<uint16_t>(m, 32);
  p->gi = rts_svc_get<uint16_t>(m, 34);
  p->at = rts_svc_get<uint16_t>(m, 36);
  p->iat = rts_svc_get<uint16_t>(m, 38);
  p->tft = rts_svc_get<uint16_t>(m, 40);
  p->aei = rts_svc_get<uint16_t>(m, 42);
  p->attr45 = m[45];
  p->et = m[46];
  p->eid = m[47];
  for (int i = 0; i < 6; i++) p->params[i] = rts_svc_get<uint32_t>(m, 48 + 4 * i);
  p->attr72 = rts_svc_get<uint32_t>(m, 72);
  p->attr76 = rts_svc_get<uint32_t>(m, 76);
  p->nentries = rts_svc_get<uint32_t>(m, 80);
  const uint16_t namelen = rts_svc_get<uint16_t>(m, 84);
  p->bmbits = rts_svc_get<uint16_t>(m, 272);
  const uint16_t strl = rts_svc_get<uint16_t>(m, 274);
  if (p->nentries > MON_ENTRIES || p->bmbits > 128 || strl > MON_STRING_MAX) return EINVAL;
  uint32_t at = MON_FIXLEN;
  auto take = [&](uint32_t n) -> const uint8_t * {
    if (at + n > len) return nullptr;
    const uint8_t *q = m + at;
    at += n;
    return q;
  };
  const uint8_t *q = take(roundup2(static_cast<uint32_t>(namelen), 4u));
  if (q == nullptr) return EINVAL;
  if (namelen != 0) {
    memcpy(p->name, q, namelen - 1u < MON_NAME_MAX ? namelen - 1u : MON_NAME_MAX);
    p->namelen = static_cast<uint16_t>(strnlen(p->name, MON_NAME_MAX) + 1);
  }
  for (uint32_t i = 0; i < p->nentries; i++) {
    const uint32_t bits = rts_svc_get<uint32_t>(m, 216 + 4 * i);
    p->ewords[i] = rts_svc_get<uint16_t>(m, 248 + 2 * i);
    p->ebytes[i] = m[264 + i];
    if (bits > 8 * MON_ENTRY_LEN || (q = take(bytes_of(bits))) == nullptr) return EINVAL;
    p->ebits[i] = static_cast<uint16_t>(bits);
    memcpy(p->entries[i], q, bytes_of(bits));
  }
  if ((q = take(bytes_of(p->bmbits))) == nullptr) return EINVAL;
  memcpy(p->bitmap, q, bytes_of(p->bmbits));
  if ((q = take(roundup2(static_cast<uint32_t>(strl), 4u))) == nullptr) return EINVAL;
  if (strl != 0) {
    memcpy(p->str, q, strl - 1u);
    p->strlen = static_cast<uint16_t>(strnlen(p->str, MON_STRING_MAX - 1) + 1);
  }
  return 0;
}

void bind(mon_obj *o, ifd_t *ifd, ifl_t *ifl) {
  if (ifd != nullptr && ifl != nullptr) {
    o->p.ifd = ifd->ifd_index;
    o->p.ifl = ifl->ifl_index;
    o->p.nic = ifd->ifd_media.ifm_fpc_slot;
    o->p.pic = ifd->ifd_media.ifm_pic;
    o->valid = 1;
  } else {
    o->p.ifd = MON_IFD_UNBOUND;
    o->p.ifl = MON_IFL_UNBOUND;
    o->p.nic = 0;
    o->p.pic = 0;
    o->valid = 0;
  }
}
bool bound(const mon_params &p) { return p.ifd != MON_IFD_UNBOUND && p.ifl != MON_IFL_UNBOUND; }

bool monitoring_device(const ifd_t *ifd) {
  const uint8_t t = ifd->ifd_media_type;
  return t == 19 || t == 21 || t == 28;
}

uint32_t unit_of(const ifl_t *ifl) { return get32(ifl->ifl_nodekey); }

ifd_t *find_ifd(const mon_params &p) {
  return p.namelen != 0 ? ifd_find(p.name, static_cast<unsigned>(strnlen(p.name, MON_NAME_MAX))) : nullptr;
}

// ---- the 280-byte configuration message ----

int send_cfg(struct pfe_peer *peer, int subtype, const mon_params &p) {
  const uint32_t byte = peer->peer_class == PFE_PEER_CLASS_PIC ? (p.nic << 2) | p.pic : p.nic;
  if (!peer_need_send(peer, kMajor, subtype, static_cast<int>(byte), 0, 1 << peer->peer_class)) return 0;
  auto *b = static_cast<uint8_t *>(peer_build_ipc(peer, kMajor, subtype, MON_CFG_MSG_LEN));
  if (b == nullptr) return ENOMEM;
  memset(b, 0, MON_CFG_MSG_LEN);
  put32(b + 0, p.ifd);
  put32(b + 4, p.ifl);
  put32(b + 8, p.params[0]);
  put32(b + 12, p.params[1]);
  put32(b + 16, p.attr72);
  memcpy(b + 20, p.str, MON_STRING_MAX);
  memcpy(b + 52, p.bitmap, MON_BITMAP_LEN);
  put16(b + 68, p.bmbits);
  put16(b + 70, p.attr32);
  put16(b + 72, p.gi);
  put16(b + 74, p.iat);
  put16(b + 76, p.at);
  put16(b + 78, p.tft);
  put16(b + 80, p.aei);
  b[82] = p.attr45;
  b[83] = p.et;
  b[84] = p.eid;
  b[85] = p.attr22;
  for (int i = 0; i < 4; i++) put32(b + 88 + 4 * i, p.params[2 + i]);
  put32(b + 104, p.attr76);
  const uint32_t n = p.nentries > MON_ENTRIES ? MON_ENTRIES : p.nentries;
  put32(b + 108, n);
  for (uint32_t i = 0; i < n; i++) {
    memcpy(b + 112 + MON_ENTRY_LEN * i, p.entries[i], MON_ENTRY_LEN);
    put16(b + 240 + 2 * i, p.ebits[i]);
    put16(b + 256 + 2 * i, p.ewords[i]);
    b[272 + i] = p.ebytes[i];
  }
  return peer_send(peer, b);
}

// ---- the state reply ----

// The reply's fields: (offset, width, count).
struct field {
  uint8_t off, width, count;
};
constexpr field kReplyFields[] = {
    {0, 4, 3},   {12, 2, 2},                                   // words, slot and tag
    {16, 8, 2},  {32, 4, 2},                                   // section 1
    {40, 8, 3},  {64, 4, 4},                                   // section 2
    {80, 8, 2},  {96, 4, 8},                                   // section 3
    {128, 8, 4}, {160, 4, 4},                                  // section 4
    {176, 4, 4}, {192, 2, 2},                                  // section 5, then four bytes
};

void swap_reply(uint8_t *b) {
  for (const field &f : kReplyFields)
    for (int i = 0; i < f.count; i++) {
      uint8_t *p = b + f.off + f.width * i;
      for (int lo = 0, hi = f.width - 1; lo < hi; lo++, hi--) {
        const uint8_t t = p[lo];
        p[lo] = p[hi];
        p[hi] = t;
      }
    }
}
// What the forwarding side sent is big-endian; the swap is its own inverse
// on a little-endian host and nothing on a big-endian one.
void reply_order(uint8_t *b) {
  if (htonl(1) != 1) swap_reply(b);
}

mon_state_answer answer_of(const uint8_t *b) {
  mon_state_answer a = {};
  memcpy(&a.echo, b, 4);
  memcpy(&a.ifd_index, b + 4, 4);
  memcpy(&a.id, b + 8, 4);
  a.flags = static_cast<uint8_t>(a.id & 0x1f);
  for (int i = 0; i < 5; i++) memcpy(a.sec[i], b + kSecOff[i], kSecLen[i]);
  return a;
}

void pfe_mon_state_reply(struct rtcb *rp, struct mbuf *chain, const mon_state_answer &a) {
  const uint32_t len = mon_state_msg_len(&a);
  rts_svc_answer_later(rp, chain, MON_STATE_FIXLEN, len, "pfe_mon_state_reply", [&](int op, uint32_t seq, uint8_t *b) {
    memset(b, 0, MON_STATE_FIXLEN);
    rts_svc_hdr(b, 97, RTM_MON_STATE, op, seq, len, MON_STATE_FIXLEN);
    mon_state_set_len(b, &a);
    return rts_mon_state_mput(op, seq, &a, b);
  });
}

// ---- the query table ----

void query_release(int slot, bool free_chain) {
  mon_query &q = mon_queries[slot];
  if (free_chain && q.chain != nullptr) m_freem(q.chain);
  pfe_asker_drop(&q.asker);
  q = {};
}

int mon_pfe_tsleep(int slot, uint32_t index, const ifd_t *ifd) {
  int error = tsleep(&mon_queries[slot], PSOCK, "get-monitoring-stats", MON_QUERY_EXPIRE);
  if (ifd_lookup_index(index) != ifd) return ENOENT;
  return error;
}
void mon_pfe_wakeup(int slot) { wakeup(&mon_queries[slot]); }

// An address of `bits` prefix bits: dotted for up to 32, else eight
// colon-separated 16-bit groups.
void addr_text(const uint8_t *a, uint32_t bits, char *out, size_t room) {
  if (bits <= 32)
    snprintf(out, room, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
  else
    snprintf(out, room, "%x:%x:%x:%x:%x:%x:%x:%x", get16(a), get16(a + 2), get16(a + 4), get16(a + 6), get16(a + 8),
             get16(a + 10), get16(a + 12), get16(a + 14));
}

}  // namespace

extern "C" {

// ---- entries ----

struct mon_obj *pfe_monitor_first(void) {
  return monitor_out_intf_root != nullptr ? obj_of(patricia_find_next(monitor_out_intf_root, nullptr)) : nullptr;
}
struct mon_obj *pfe_monitor_next(struct mon_obj *o) {
  return obj_of(patricia_find_next(root(), &o->node));
}

void pfe_monitor_clear(void) {
  while (mon_obj *o = pfe_monitor_first()) {
    patricia_delete(monitor_out_intf_root, &o->node);
    if (o->ifs != nullptr) o->ifs->rts_ifs_ptr = nullptr;
    free(o, M_MONITORING);
  }
  if (mon_queries != nullptr)
    for (int i = 0; i < MON_QUERY_SLOTS; i++)
      if (mon_queries[i].in_use) query_release(i, true);
  last_slot = MON_QUERY_SLOTS - 1;
}

int set_monitoring_params(const uint8_t *msg, uint32_t len, struct mon_obj *o, ifd_t *ifd, ifl_t *ifl, int op) {
  mon_params p;
  if (int e = parse(msg, len, &p); e != 0) return e;
  const mon_params was = o->p;
  o->p = p;
  if (op == RTM_OP_ADD) {
    bind(o, ifd, ifl);
  } else {
    o->p.ifd = was.ifd;
    o->p.ifl = was.ifl;
    o->p.nic = was.nic;
    o->p.pic = was.pic;
  }
  make_key(o->key, o->p);
  return 0;
}

uint32_t get_monitoring_params(uint8_t *buf, const struct mon_obj *obj) { return rts_mon_params_put(buf, &obj->p, 0); }

int pfe_monitor_request(const uint8_t *msg, uint32_t len, struct mon_obj **out) {
  if (msg == nullptr) return EINVAL;
  mon_params p;
  if (int e = parse(msg, len, &p); e != 0) return e;
  uint8_t key[MON_KEY_LEN];
  make_key(key, p);
  struct patroot *r = root();
  mon_obj *o = obj_of(patricia_get(r, MON_KEY_LEN, key));
  const int op = reinterpret_cast<const rts_hdr_legacy *>(msg)->rtm_op;
  ifd_t *ifd = nullptr;
  ifl_t *ifl = nullptr;
  if (op == RTM_OP_ADD || op == RTM_OP_CHANGE || op == RTM_OP_DELETE) {
    if (op != RTM_OP_ADD && o == nullptr) return ENOENT;
    if (op == RTM_OP_ADD && o != nullptr) return EEXIST;
    ifd = find_ifd(p);
    ifl = ifd != nullptr ? ifl_find(ifd, p.unit) : nullptr;
  }
  switch (op) {
    case RTM_OP_ADD: {
      o = static_cast<mon_obj *>(malloc(sizeof *o, M_MONITORING, M_NOWAIT | M_ZERO));
      if (o == nullptr) return ENOMEM;
      (void)set_monitoring_params(msg, len, o, ifd, ifl, op);
      patricia_node_init_length(&o->node, MON_KEY_LEN);
      if (!patricia_add(r, &o->node)) panic("patricia_add(monitor_out_intf_root, &mon_node->intf_patnode)");
      if (ifd != nullptr && ifl != nullptr) (void)rts_mon_report(RTM_OP_ADD, o);
      rts_monitor_ifstate_attach(o);
      break;
    }
    case RTM_OP_CHANGE:
      (void)set_monitoring_params(msg, len, o, ifd, ifl, op);
      if (ifd != nullptr && ifl != nullptr) (void)rts_mon_report(RTM_OP_CHANGE, o);
      rts_monitor_ifstate_change(o);
      break;
    case RTM_OP_DELETE:
      if (ifd != nullptr && ifl != nullptr) (void)rts_mon_report(RTM_OP_DELETE, o);
      rts_monitor_ifstate_detach(o);
      if (!patricia_delete(r, &o->node)) panic("patricia_delete(monitor_out_intf_root, &mon_node->intf_patnode)");
      free(o, M_MONITORING);
      o = nullptr;
      break;
    case RTM_OP_GET:
      if (o == nullptr) return ENOENT;
      break;
    case RTM_OP_GETNEXT:
      o = obj_of(p.namelen == 0 ? patricia_find_next(r, nullptr) : patricia_getnext(r, MON_KEY_LEN, key, false));
      if (o == nullptr) return ENOENT;
      break;
    default:
      return EOPNOTSUPP;
  }
  *out = o;
  return 0;
}

// ---- interface watchers ----

int send_monitor(ifl_t *ifl, int op) {
  ifd_t *ifd = ifl->ifl_dev;
  if (ifd == nullptr) return ENOENT;
  if (monitor_out_intf_root == nullptr) return 0;
  uint8_t prefix[MON_KEY_LEN] = {};
  memcpy(prefix, ifd->ifd_name, strnlen(ifd->ifd_name, MON_NAME_MAX));
  put16(prefix + MON_KEY_UNIT, unit_of(ifl));
  constexpr uint16_t kBits = 8 * (MON_KEY_UNIT + 2);
  for (struct patnode *n = patricia_subtree_match(monitor_out_intf_root, kBits, prefix); n != nullptr;
       n = patricia_subtree_next(monitor_out_intf_root, n, kBits)) {
    mon_obj *o = obj_of(n);
    switch (op) {
      case RTM_OP_ADD:
        bind(o, ifd, ifl);
        break;
      case RTM_OP_CHANGE:
        break;
      case RTM_OP_DELETE:
        o->valid = 0;
        break;
      default:
        return 0;
    }
    rts_monitor_ifstate_change(o);
  }
  return 0;
}

static void pfe_monitor_send_ifl_config(int op, ifl_t *ifl) {
  if (int e = send_monitor(ifl, op); e != 0)
    kern_log(LOG_WARNING, "%s(): Could not send monitoring config msg: %s", "pfe_monitor_send_ifl_config",
             strerror(e));
}

int pfe_monitor_ifl_watcher(void *, int op, void *obj, uint32_t) {
  auto *ifl = static_cast<ifl_t *>(obj);
  if (ifl == nullptr || ifl->ifl_dev == nullptr || !monitoring_device(ifl->ifl_dev) || op == RTM_OP_CHANGE) return 0;
  pfe_monitor_send_ifl_config(op, ifl);
  return 0;
}

int pfe_monitor_ifd_watcher(void *, int op, void *obj, uint32_t flags) {
  auto *ifd = static_cast<ifd_t *>(obj);
  if (ifd == nullptr || !monitoring_device(ifd) || op != RTM_OP_CHANGE || !(flags & 0x2)) return 0;
  if (ifd->ifd_flags & IFDF_DOWNMASK) return 0;
  ifl_walk(
      ifd,
      [](void *, ifl_t *ifl) {
        pfe_monitor_send_ifl_config(RTM_OP_CHANGE, ifl);
        return 0;
      },
      nullptr);
  return 0;
}

void pfe_monitor_init(void) {
  if (!rts_ifdregister(0, pfe_monitor_ifd_watcher, nullptr))
    kern_log(LOG_CRIT, "couldn't register callback for IFD changes");
  if (!rts_iflregister(0, pfe_monitor_ifl_watcher, nullptr))
    kern_log(LOG_CRIT, "couldn't register callback for IFL changes");
  (void)root();
}

// ---- the slot and its senders ----

int send_pfe_monitor_cfg_msg(struct pfe_peer *peer, int subtype, const struct mon_obj *o) {
  return send_cfg(peer, subtype, o->p);
}

int send_pfe_monitor_delete(struct pfe_peer *peer, struct rts_ifstate *ifs) {
  const mon_params *saved = rts_mon_ifstate_saved(ifs);
  return saved != nullptr ? send_cfg(peer, 3, *saved) : 0;
}

int monitor_pfe_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner) {
  const mon_obj *o =
      owner != nullptr ? reinterpret_cast<const mon_obj *>(static_cast<char *>(owner) - offsetof(mon_obj, ifs))
                       : nullptr;
  int error = 0;
  switch (op) {
    case IFS_MSG_ADD:
      if (o != nullptr && o->valid && bound(o->p)) error = send_pfe_monitor_cfg_msg(peer, 1, o);
      break;
    case IFS_MSG_CHG:
      if (o == nullptr) break;
      if (o->valid)
        error = send_pfe_monitor_cfg_msg(peer, 2, o);
      else if (bound(o->p))
        error = send_pfe_monitor_cfg_msg(peer, 3, o);
      break;
    case IFS_MSG_DEL:
      (void)send_pfe_monitor_delete(peer, ifs);
      break;
    default:
      break;
  }
  rts_ifstate_log_consumer(peer_index(peer), &ifs->rts_ifs_ident, "%s: op %d error=%d", "monitor_pfe_update", op,
                           error);
  return error == 0 ? 1 : 0;
}

// ---- state queries ----

int mon_query_alloc(int *slot) {
  if (mon_queries == nullptr) {
    mon_queries = static_cast<mon_query *>(
        malloc(MON_QUERY_SLOTS * sizeof(mon_query), M_MONITOR_QUERY, M_NOWAIT | M_ZERO));
    if (mon_queries == nullptr) {
      kern_log(LOG_ALERT, "%s(): MALLOC failed.\n", "mon_query_alloc");
      return ENOMEM;
    }
  }
  for (int i = 1; i <= MON_QUERY_SLOTS; i++) {
    const int s = (last_slot + i) % MON_QUERY_SLOTS;
    mon_query &q = mon_queries[s];
    if (q.in_use && ticks - q.start > MON_QUERY_EXPIRE) {
      mon_pfe_wakeup(s);
      query_release(s, true);
    }
    if (!q.in_use) {
      q.in_use = 1;
      q.start = ticks;
      query_gen[s]++;
      last_slot = s;
      *slot = s;
      return 0;
    }
  }
  return ENOMEM;
}

int mon_query_lookup(uint32_t slot, uint16_t tag) {
  return mon_queries != nullptr && slot < MON_QUERY_SLOTS && mon_queries[slot].in_use &&
         mon_queries[slot].tag == tag;
}

void mon_query_free(int slot, int free_chain) { query_release(slot, free_chain != 0); }

int mon_query_busy(void) {
  int n = 0;
  if (mon_queries != nullptr)
    for (int i = 0; i < MON_QUERY_SLOTS; i++) n += mon_queries[i].in_use;
  return n;
}

// The engine a state query for the device goes to: the PIC of its FPC
// slot and PIC number, else the engine of the slot. ENOENT, with the
// line, for none.
static int state_target(ifd_t *ifd, int subtype, uint64_t *mask, int *target, int *cmask) {
  const uint32_t fpc = ifd->ifd_media.ifm_fpc_slot;
  const uint32_t pic = ifd->ifd_media.ifm_pic;
  *mask = 0;
  *target = static_cast<int>((fpc << 2) | pic);
  *cmask = 1 << PFE_PEER_CLASS_PIC;
  if (int e = peer_get_multi_stats_ifs_mask(kMajor, subtype, *target, *cmask, mask, ifd->ifd_ifstate); e != 0)
    return e;
  if (*mask == 0) {
    *target = static_cast<int>(fpc);
    *cmask = 1 << PFE_PEER_CLASS_PFE;
    if (int e = peer_get_multi_stats_ifs_mask(kMajor, subtype, *target, *cmask, mask, ifd->ifd_ifstate); e != 0)
      return e;
  }
  if (*mask != 0) return 0;
  kern_log(LOG_DEBUG, "%s: no pfe peer found for %s:%d\n", "send_pfe_monitor_state_msg", ifd->ifd_name,
           ifd->ifd_index);
  return ENOENT;
}

static int state_send(const uint8_t *msg, ifd_t *ifd, int subtype, int slot, int tag, uint64_t mask, int target,
                      int cmask) {
  auto *b = static_cast<uint8_t *>(peer_build_ipc_stats_msg(kMajor, subtype, MON_STATE_QUERY_LEN, target, cmask));
  if (b == nullptr) return ENOMEM;
  memset(b, 0, MON_STATE_QUERY_LEN);
  put32(b, rts_svc_get<uint32_t>(msg, 24));
  put32(b + 4, ifd->ifd_index);
  put32(b + 8, rts_svc_get<uint32_t>(msg, 32));
  put16(b + 12, static_cast<uint32_t>(slot));
  put16(b + 14, static_cast<uint32_t>(tag));
  const uint32_t lo = static_cast<uint32_t>(mask), hi = static_cast<uint32_t>(mask >> 32);
  if (int e = peer_send_multi(lo, hi, b); e != 0) return e;
  return peer_flush_multi(lo, hi);
}

int send_pfe_monitor_state_msg(const uint8_t *msg, ifd_t *ifd, int slot, int tag) {
  const int op = reinterpret_cast<const rts_hdr_legacy *>(msg)->rtm_op;
  if (op != RTM_OP_GET && op != 6) return EINVAL;
  if (ifd == nullptr) return ENOENT;
  const int subtype = op == RTM_OP_GET ? 4 : 6;
  uint64_t mask;
  int target, cmask;
  if (int e = state_target(ifd, subtype, &mask, &target, &cmask); e != 0) return e;
  return state_send(msg, ifd, subtype, slot, tag, mask, target, cmask);
}

int pfe_monitor_state_request(const uint8_t *msg, struct rtcb *rp, struct mbuf *req) {
  if (msg == nullptr || req == nullptr) return EINVAL;
  const auto *h = reinterpret_cast<const rts_hdr_legacy *>(msg);
  ifd_t *ifd;
  // A device name may follow the fixed part.
  const uint32_t have = static_cast<uint32_t>(req->m_len) < h->rtm_len ? static_cast<uint32_t>(req->m_len) : h->rtm_len;
  if (have > MON_STATE_FIXLEN && msg[MON_STATE_FIXLEN] != 0) {
    const auto *name = reinterpret_cast<const char *>(msg + MON_STATE_FIXLEN);
    const uint32_t room = have - MON_STATE_FIXLEN;
    ifd = ifd_find(name, static_cast<unsigned>(strnlen(name, room < MON_NAME_MAX ? room : MON_NAME_MAX)));
  } else {
    const uint32_t index = rts_svc_get<uint32_t>(msg, 28);
    if (index == 0) return EINVAL;
    ifd = index <= 0xffff ? ifd_lookup_index(index) : nullptr;
  }
  if (ifd == nullptr) return ENOENT;
  if (h->rtm_op == 6) return send_pfe_monitor_state_msg(msg, ifd, MON_QUERY_SLOTS, 0);
  if (h->rtm_op != RTM_OP_GET) return EOPNOTSUPP;
  int slot;
  if (int e = mon_query_alloc(&slot); e != 0) return e;
  mon_query &q = mon_queries[slot];
  q.chain = m_dup(req, M_NOWAIT);
  if (q.chain == nullptr) {
    query_release(slot, true);
    return ENOMEM;
  }
  pfe_asker_hold(&q.asker, rp);
  q.sections = rts_svc_get<uint32_t>(msg, 32);
  q.tag = static_cast<uint16_t>(h->rtm_seq);
  q.start = ticks;
  const uint32_t gen = query_gen[slot];
  const uint32_t index = ifd->ifd_index;
  if (send_pfe_monitor_state_msg(msg, ifd, slot, q.tag) != 0) {
    if (mon_queries[slot].in_use && query_gen[slot] == gen) query_release(slot, true);
    return ENOENT;
  }
  struct socket *so = rp != nullptr ? rp->rtcb_socket : nullptr;
  if (so == nullptr || (so->so_state & SS_NBIO)) return 0;
  int error = mon_pfe_tsleep(slot, index, ifd);
  if (query_done[slot] == gen) return 0;  // the reply came and released the slot
  if (error == 0) error = ETIMEDOUT;        // woken by the slot's expiry
  if (error != ENOENT) kern_log(LOG_DEBUG, "%s(): timed out, err %s\n", "pfe_monitor_state_request", strerror(error));
  if (error == EWOULDBLOCK) error = ETIMEDOUT;
  if (mon_queries[slot].in_use && query_gen[slot] == gen) query_release(slot, true);
  return error;
}

uint32_t rts_mon_state_mput(int, uint32_t, const struct mon_state_answer *a, uint8_t *b) {
  rts_svc_set<uint32_t>(b, 24, a->echo);
  rts_svc_set<uint32_t>(b, 28, a->ifd_index);
  rts_svc_set<uint32_t>(b, 32, a->id);
  uint32_t at = MON_STATE_FIXLEN;
  for (int i = 0; i < 5; i++)
    if (a->flags & (1u << i)) {
      memcpy(b + at, a->sec[i], kSecLen[i]);
      at += kSecLen[i];
    }
  return at;
}

// ---- the receive handler ----

void monitor_msg_state_reply_ntoh(uint8_t *body) { reply_order(body); }
void monitor_msg_state_reply_hton(uint8_t *body) { reply_order(body); }

const char *monitor_ipc_get_subtype_string(int subtype) {
  switch (subtype) {
    case 1: return "Add monitor config";
    case 2: return "Change monitor config";
    case 3: return "Delete monitor config";
    case 4: return "Query monitor state";
    case 5: return "Reply to monitor state query";
    case 6: return "Clear monitor state";
    case 19: return "IIF Collector map update";
    default: return "Unknown";
  }
}
int mon_is_config_message(int subtype) { return subtype >= 1 && subtype <= 3; }

int mon_pfe_msg_handler(struct ipc_msg_hdr *msg, int) {
  const uint8_t *body = reinterpret_cast<const uint8_t *>(msg + 1);
  if (msg->error != 0) {
    kern_log(LOG_ALERT, "MONITOR: op %u (%s) failed; err %u (%s)\n", msg->subtype,
             monitor_ipc_get_subtype_string(msg->subtype), msg->error, pfe_ipc_get_error_string(msg->error));
    if (mon_is_config_message(msg->subtype) && msg->length >= 8)
      kern_log(LOG_ALERT, "MONITOR: failing ifd-index %u, ifl-index %u\n", get32(body), get32(body + 4));
    return 0;
  }
  if (msg->type != kMajor) {
    kern_log(LOG_ALERT, "MONITOR: Got unexpected message type %u\n", msg->type);
    return 0;
  }
  if (msg->subtype != 5 && msg->subtype != 8) return EOPNOTSUPP;
  if (msg->length < MON_STATE_REPLY_LEN) {
    kern_log(LOG_ERR, "MONITOR: short message %u (%s): %u bytes, %u expected\n", msg->subtype,
             monitor_ipc_get_subtype_string(msg->subtype), msg->length, MON_STATE_REPLY_LEN);
    return EINVAL;
  }
  uint8_t reply[MON_STATE_REPLY_LEN];
  memcpy(reply, body, sizeof reply);
  monitor_msg_state_reply_ntoh(reply);
  const mon_state_answer a = answer_of(reply);
  if (msg->subtype == 8) {
    (void)rts_mon_state_report(1, &a);
    return 0;
  }
  uint16_t slot, tag;
  memcpy(&slot, reply + 12, 2);
  memcpy(&tag, reply + 14, 2);
  if (!mon_query_lookup(slot, tag)) {
    kern_log(LOG_INFO, "MONITOR: state reply id (%u) out of range\n", slot);
    return ENOENT;
  }
  mon_query &q = mon_queries[slot];
  if (q.asker.rp == nullptr) {
    kern_log(LOG_INFO, "MONITOR: socket invalid at state reply id (%u)\n", slot);
    return ENOENT;
  }
  if (q.sections != a.id) {
    kern_log(LOG_INFO, "MONITOR: mismatch in flags at state reply id (%u); sent 0x%x, received 0x%x\n", slot,
             q.sections, a.id);
    return ENOENT;
  }
  struct rtcb *rp = q.asker.rp;
  struct mbuf *chain = q.chain;
  q.chain = nullptr;
  query_done[slot] = query_gen[slot];
  mon_query_free(slot, 0);
  pfe_mon_state_reply(rp, chain, a);
  mon_pfe_wakeup(slot);
  return 0;
}

// ---- locks and the dump ----

void monitor_pfe_lock(void) {
  rts_msg_lock(RTM_MON);
  rts_msg_lock(RTM_MON_STATE);
}
void monitor_pfe_unlock(void) {
  rts_msg_unlock(RTM_MON);
  rts_msg_unlock(RTM_MON_STATE);
}

static void dump_mon_node(const mon_obj *o) {
  const mon_params &p = o->p;
  kern_log(LOG_DEBUG, "Node at %p for %.60s.%d, namelen %d, eng-type %d, eng-id %d\n", static_cast<const void *>(o), p.name, p.unit,
         p.namelen, p.et, p.eid);
  kern_log(LOG_DEBUG, "  iif_index %u\n", p.params[0]);
  kern_log(LOG_DEBUG, "  oif_index %u\n", p.params[1]);
  kern_log(LOG_DEBUG, "  proto %d, group-idx %d, aggregate export interval %d\n", p.attr45, p.gi, p.aei);
  kern_log(LOG_DEBUG, "  active timeout %u, inactive_timeout %u tcp fin timeout %u\n", p.at, p.iat, p.tft);
  kern_log(LOG_DEBUG, "  collector select %u\n", p.attr76);
  char text[64];
  for (uint32_t i = 0; i < p.nentries && i < MON_ENTRIES; i++) {
    addr_text(p.entries[i], p.ebits[i], text, sizeof text);
    kern_log(LOG_DEBUG, " count %u dst %s, dplen %d, dport %d format %u\n", i, text, p.ebits[i], p.ewords[i], p.ebytes[i]);
  }
  addr_text(p.bitmap, p.bmbits, text, sizeof text);
  kern_log(LOG_DEBUG, "  src %s, splen %d, sport %d\n", text, p.bmbits, p.attr32);
  kern_log(LOG_DEBUG, "  AS Type 0x%x\n", p.params[2]);
  kern_log(LOG_DEBUG, "  Aggr types 0x%x\n", p.params[3]);
  kern_log(LOG_DEBUG, "  Caida compliant %u\n", p.params[4]);
  kern_log(LOG_DEBUG, "  Sample rate %u\n", p.params[5]);
  kern_log(LOG_DEBUG, "  Monitor type %u\n", p.attr22);
}

void dump_mon_pat_tree(void) {
  if (monitor_out_intf_root == nullptr) {
    kern_log(LOG_DEBUG, "Monitoring tree is uninitialized\n");
    return;
  }
  mon_obj *o = pfe_monitor_first();
  if (o == nullptr) {
    kern_log(LOG_DEBUG, "Monitoring tree is empty\n");
    return;
  }
  for (; o != nullptr; o = pfe_monitor_next(o)) dump_mon_node(o);
}

}  // extern "C"
