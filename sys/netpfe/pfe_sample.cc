// Packet sampling towards the forwarding engines: parameter records per
// sampling instance, class and protocol, kept in a block of 30 slots per
// instance under a 16-bit index table, and sent to every engine that
// takes them as IPC major 13.

#include "netpfe/pfe_sample.h"

#include "idl/sample_idl.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "libkern/itable.h"
#include "netpfe/pfe_peer.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_sample_msg.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

constexpr int kMajor = 13;
struct itable16 *sample_inst_itable;

int slot_of(int cls, int proto) { return cls * (SAMPLE_PROTO_MAX + 1) + proto; }

struct itable16 *table() {
  if (sample_inst_itable == nullptr) sample_inst_itable = itable16_create(1, 0);
  return sample_inst_itable;
}

sample_block *block_of(uint16_t inst) {
  return sample_inst_itable != nullptr ? static_cast<sample_block *>(itable16_lookup(sample_inst_itable, &inst))
                                       : nullptr;
}

bool block_empty(const sample_block *b) {
  for (const sample_set *s : b->slot)
    if (s != nullptr) return false;
  return true;
}

void release_block(uint16_t inst, sample_block *b) {
  itable16_remove(sample_inst_itable, &inst);
  free(b, M_SAMPLE);
}

void put16(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t *p, uint32_t v) {
  put16(p, v >> 16);
  put16(p + 2, v);
}

int send_params(struct pfe_peer *peer, int subtype, const sample_params &p) {
  if (!peer_need_send(peer, kMajor, subtype, 255, 0, 0)) return 0;
  auto *b = static_cast<uint8_t *>(peer_build_ipc(peer, kMajor, subtype, SAMPLE_IPC_LEN));
  if (b == nullptr) return ENOMEM;
  memset(b, 0, SAMPLE_IPC_LEN);
  put32(b, p.nh_id);
  put32(b + 4, p.clip_size);
  put16(b + 8, p.rate);
  put16(b + 10, p.word5);
  put16(b + 12, p.pps);
  put16(b + 14, p.proto);
  b[16] = static_cast<uint8_t>(p.sample_class);
  b[17] = p.run_len;
  b[18] = p.pkt_cap;
  put16(b + 20, p.inst_id);
  memcpy(b + 22, p.inst_name, SAMPLE_NAME_LEN);
  return peer_send(peer, b);
}

}  // namespace

extern "C" {

void pfe_sample_init(void) { (void)table(); }

void set_pfe_sample_params(const struct sample_msg *m, struct sample_set *s) {
  sample_params &p = s->p;
  p.nh_id = m->nh_id;
  p.clip_size = m->clip_size;
  p.rate = m->rate;
  p.word5 = m->word5;
  p.pps = m->pps;
  p.proto = m->proto;
  p.sample_class = m->sample_class;
  p.run_len = m->run_len;
  p.pkt_cap = m->pkt_cap;
  p.inst_id = m->inst_id;
  memcpy(p.inst_name, m->inst_name, SAMPLE_NAME_LEN);
  kern_log(LOG_DEBUG,
           "%s: rate %d, pps %d, NH-id %u, class %d, proto %d, run-len %d, clip-size %d, pkt-cap %d, inst_id %d\n",
           "set_pfe_sample_params", p.rate, p.pps, p.nh_id, p.sample_class, p.proto, p.run_len, p.clip_size, p.pkt_cap,
           p.inst_id);
}

void get_pfe_sample_params(struct sample_msg *m, const struct sample_set *s) { get_sample_params_from_ident(m, &s->p); }

struct sample_set *pfe_sample_find(uint16_t inst, uint16_t cls, uint8_t proto) {
  if (cls > SAMPLE_CLASS_MAX || proto > SAMPLE_PROTO_MAX) return nullptr;
  sample_block *b = block_of(inst);
  return b != nullptr ? b->slot[slot_of(cls, proto)] : nullptr;
}

struct sample_set *sample_get_next_parms_block(struct sample_block *b, int cls, int proto) {
  for (int i = cls < 0 ? 0 : slot_of(cls, proto) + 1; i < SAMPLE_SLOTS; i++)
    if (b->slot[i] != nullptr) return b->slot[i];
  return nullptr;
}

int pfe_sample_blocks(void) {
  int n = 0;
  if (sample_inst_itable != nullptr)
    for (uint16_t at = 0; itable16_getnext(sample_inst_itable, n == 0 ? nullptr : &at, &at, ITABLE_WALK_ALL) != nullptr;) n++;
  return n;
}

void pfe_sample_clear(void) {
  if (sample_inst_itable == nullptr) return;
  uint16_t inst;
  while (auto *b = static_cast<sample_block *>(itable16_getnext(sample_inst_itable, nullptr, &inst, ITABLE_WALK_ALL))) {
    for (sample_set *&s : b->slot)
      if (s != nullptr) {
        if (s->ifs != nullptr) s->ifs->rts_ifs_ptr = nullptr;
        free(s, M_SAMPLE);
        s = nullptr;
      }
    release_block(inst, b);
  }
}

int pfe_sample_request(struct sample_msg *m) {
  if (m == nullptr || m->sample_class > SAMPLE_CLASS_MAX || m->proto > SAMPLE_PROTO_MAX) return EINVAL;
  // The table is made by the module's start, or by the first add.
  struct itable16 *t = sample_inst_itable;
  const uint16_t inst = m->inst_id;
  const int at = slot_of(m->sample_class, m->proto);
  sample_block *b = block_of(inst);
  sample_set *s = b != nullptr ? b->slot[at] : nullptr;
  int op = m->hdr.op;
  if (op == RTM_OP_ADD && s != nullptr && s->active) op = RTM_OP_CHANGE;
  else if (op == RTM_OP_CHANGE && (s == nullptr || !s->active)) op = RTM_OP_ADD;
  else if ((op == RTM_OP_DELETE || op == RTM_OP_GET) && s == nullptr) return ENOENT;
  switch (op) {
    case RTM_OP_ADD: {
      if (t == nullptr && (t = table()) == nullptr) return ENOMEM;
      if (b == nullptr) {
        b = static_cast<sample_block *>(malloc(sizeof *b, M_SAMPLE, M_NOWAIT | M_ZERO));
        if (b == nullptr) return ENOMEM;
        if (int e = itable16_insert(t, b, &inst); e != 0) {
          kern_log(LOG_ERR, "%s: Error in itable inserting for instance %d, class %d, proto %d!",
                   "pfe_sample_request", inst, m->sample_class, m->proto);
          free(b, M_SAMPLE);
          return e;
        }
      }
      if (s == nullptr) {
        s = static_cast<sample_set *>(malloc(sizeof *s, M_SAMPLE, M_NOWAIT | M_ZERO));
        if (s == nullptr) {
          if (block_empty(b)) release_block(inst, b);
          return ENOMEM;
        }
        b->slot[at] = s;
      }
      set_pfe_sample_params(m, s);
      s->state = SAMPLE_STATE_ADDED;
      s->active = 1;
      (void)rts_samp_report(RTM_OP_ADD, s);
      if (s->ifs == nullptr) rts_sample_ifstate_attach(s);
      return 0;
    }
    case RTM_OP_CHANGE:
      set_pfe_sample_params(m, s);
      s->state = SAMPLE_STATE_CHANGED;
      s->active = 1;
      (void)rts_samp_report(RTM_OP_CHANGE, s);
      rts_sample_ifstate_change(s);
      return 0;
    case RTM_OP_DELETE:
      set_pfe_sample_params(m, s);
      s->state = SAMPLE_STATE_DELETED;
      s->active = 0;
      (void)rts_samp_report(RTM_OP_DELETE, s);
      rts_sample_ifstate_detach(s);
      free(s, M_SAMPLE);
      b->slot[at] = nullptr;
      if (block_empty(b)) release_block(inst, b);
      return 0;
    case RTM_OP_GET:
      if (!s->active) return ENOENT;
      get_pfe_sample_params(m, s);
      return 0;
    case RTM_OP_GETNEXT: {
      sample_set *n = b != nullptr ? sample_get_next_parms_block(b, m->sample_class, m->proto) : nullptr;
      for (uint16_t prev = inst; n == nullptr && t != nullptr;) {
        auto *nb = static_cast<sample_block *>(itable16_getnext(t, &prev, &prev, ITABLE_WALK_ALL));
        if (nb == nullptr) return ENOENT;
        n = sample_get_next_parms_block(nb, -1, 0);
      }
      if (n == nullptr) return ENOENT;
      get_pfe_sample_params(m, n);
      return 0;
    }
    default:
      return EOPNOTSUPP;
  }
}

void get_sample_params(struct sample_msg *m) {
  if (const sample_set *s = pfe_sample_find(m->inst_id, m->sample_class, m->proto)) get_pfe_sample_params(m, s);
}

void get_sample_params_from_ident(struct sample_msg *m, const struct sample_params *p) {
  m->clip_size = p->clip_size;
  m->rate = p->rate;
  m->word5 = p->word5;
  m->pps = p->pps;
  m->sample_class = p->sample_class;
  m->nh_id = p->nh_id;
  m->proto = p->proto;
  m->run_len = p->run_len;
  m->pkt_cap = p->pkt_cap;
  m->inst_id = p->inst_id;
  memcpy(m->inst_name, p->inst_name, SAMPLE_NAME_LEN);
}

// ---- the slot ----

int send_pfe_sample_parms(int subtype, struct pfe_peer *peer, int cls, int proto, uint16_t inst) {
  if (cls < 0 || cls > SAMPLE_CLASS_MAX || proto < 0 || proto > SAMPLE_PROTO_MAX) return EINVAL;
  sample_block *b = block_of(inst);
  const sample_set *s = b != nullptr ? b->slot[slot_of(cls, proto)] : nullptr;
  if (s == nullptr) return EINVAL;
  return send_params(peer, subtype, s->p);
}

int send_pfe_sample_delete(struct pfe_peer *peer, const struct sample_params *saved) {
  return saved != nullptr ? send_params(peer, 2, *saved) : 0;
}

int sample_pfe_update(struct pfe_peer *peer, int op, struct rts_ifstate *ifs, void *owner) {
  const sample_set *s =
      owner != nullptr ? reinterpret_cast<const sample_set *>(static_cast<char *>(owner) - offsetof(sample_set, ifs))
                       : nullptr;
  int error = 0;
  switch (op) {
    case IFS_MSG_ADD:
    case IFS_MSG_CHG:
      // A record whose parameters are gone finds no slot and is offered
      // again: its delete follows.
      error = s != nullptr
                  ? send_pfe_sample_parms(op == IFS_MSG_ADD ? 1 : 3, peer, s->p.sample_class, s->p.proto, s->p.inst_id)
                  : EINVAL;
      break;
    case IFS_MSG_DEL:
      error = send_pfe_sample_delete(peer, rts_sample_ifstate_saved(ifs));
      break;
    default:
      break;
  }
  rts_ifstate_log_consumer(peer_index(peer), &ifs->rts_ifs_ident, "%s: op %d error=%d", "sample_pfe_update", op,
                           error);
  return error == 0 ? 1 : 0;
}

void sample_pfe_lock(void) { rts_msg_lock(RTM_SAMPLE); }
void sample_pfe_unlock(void) { rts_msg_unlock(RTM_SAMPLE); }

}  // extern "C"
