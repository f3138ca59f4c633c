// The sampling layer's parameter store as the routing socket drives it.
// interim: the sampling layer does not distribute parameter sets to the
// forwarding engines yet; this store keeps them and tells the routing
// socket of every change.

#include "netpfe/pfe_sample.h"

#include "idl/sample_idl.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_sample_msg.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"

namespace {

// Keeps the parameter sets in one linked list sorted by `key_of`, so a lookup is a linear walk and
// get-next is the first set with a larger key. `pfe_sample_request` finds the set first and lets
// the op decide whether finding it is an error. Add, change and delete each report to the routing
// socket and then update the interface state record. The `get_sample_params` pair copies a set
// back into a message.
struct sample_set *sets;

// Instance sits above bit 24, class above bit 8 and protocol in the low byte, so keys sort by
// instance, then class, then protocol. Instance 2, class 3, protocol 1 gives 0x2000301. Widening
// before the shift keeps the high bits of a large instance id.
uint64_t key_of(uint16_t inst, uint16_t cls, uint8_t proto) {
  return (static_cast<uint64_t>(inst) << 24) | (static_cast<uint64_t>(cls) << 8) | proto;
}
uint64_t key_of(const sample_params &p) { return key_of(p.inst_id, p.sample_class, p.proto); }

void fill(sample_params &p, const sample_msg *m) {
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
  // Forces a terminator, so a name that fills all 64 bytes loses its last one.
  p.inst_name[SAMPLE_NAME_LEN - 1] = '\0';
}

}  // namespace

extern "C" {

struct sample_set *pfe_sample_find(uint16_t inst, uint16_t cls, uint8_t proto) {
  for (sample_set *s = sets; s != nullptr; s = s->next)
    if (key_of(s->p) == key_of(inst, cls, proto)) return s;
  return nullptr;
}

void pfe_sample_clear(void) {
  while (sample_set *s = sets) {
    sets = s->next;
    // The state record may outlive the set, so its back pointer is cleared before the set is
    // freed.
    if (s->ifs != nullptr) s->ifs->rts_ifs_ptr = nullptr;
    free(s, M_TEMP);
  }
}

int pfe_sample_request(struct sample_msg *m) {
  // Checked before any op, so a get-next key must also lie within class 0-5 and protocol 0-4.
  if (m->sample_class > SAMPLE_CLASS_MAX || m->proto > SAMPLE_PROTO_MAX) return EINVAL;
  sample_set *s = pfe_sample_find(m->inst_id, m->sample_class, m->proto);
  switch (m->hdr.op) {
    case RTM_OP_ADD: {
      if (s != nullptr) return EEXIST;
      s = static_cast<sample_set *>(malloc(sizeof *s, M_TEMP, M_NOWAIT | M_ZERO));
      if (s == nullptr) return ENOMEM;
      fill(s->p, m);
      // `at` points at the link rather than the set, so inserting at the head or the tail needs no
      // special case.
      sample_set **at = &sets;
      while (*at != nullptr && key_of((*at)->p) < key_of(s->p)) at = &(*at)->next;
      s->next = *at;
      *at = s;
      (void)rts_samp_report(RTM_OP_ADD, s);
      rts_sample_ifstate_attach(s);
      return 0;
    }
    case RTM_OP_CHANGE:
      if (s == nullptr) return ENOENT;
      // The set was found by the message's own key, so refilling the key fields leaves its place
      // in the order valid.
      fill(s->p, m);
      (void)rts_samp_report(RTM_OP_CHANGE, s);
      rts_sample_ifstate_change(s);
      return 0;
    case RTM_OP_DELETE: {
      if (s == nullptr) return ENOENT;
      (void)rts_samp_report(RTM_OP_DELETE, s);
      // Report and detach both take the set, so they must run before it is unlinked and freed.
      rts_sample_ifstate_detach(s);
      sample_set **at = &sets;
      while (*at != s) at = &(*at)->next;
      *at = s->next;
      free(s, M_TEMP);
      return 0;
    }
    case RTM_OP_GET:
      return s != nullptr ? 0 : ENOENT;
    case RTM_OP_GETNEXT: {
      // The start key need not exist: the walk passes every key up to and including it. Only the
      // key is written back here, not the parameters.
      const uint64_t k = key_of(m->inst_id, m->sample_class, m->proto);
      sample_set *n = sets;
      while (n != nullptr && key_of(n->p) <= k) n = n->next;
      if (n == nullptr) return ENOENT;
      m->inst_id = n->p.inst_id;
      m->sample_class = n->p.sample_class;
      m->proto = n->p.proto;
      return 0;
    }
    default:
      return EOPNOTSUPP;
  }
}

// Leaves the message unchanged when the key is out of range or has no set.
void get_sample_params(struct sample_msg *m) {
  if (m->sample_class > SAMPLE_CLASS_MAX || m->proto > SAMPLE_PROTO_MAX) return;
  if (const sample_set *s = pfe_sample_find(m->inst_id, m->sample_class, m->proto))
    get_sample_params_from_ident(m, &s->p);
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

}  // extern "C"
