// Services-card configuration blobs. A request carries no blob, only its
// length and an address in the requester's memory: add and change copy
// the blob in, get copies it out, a delete may bring delete data for the
// cards. Every add, change and delete is reported to the subscribers and
// replicated; the cards' IPsec messages go to their own subscribers.

#include "netrtsock/rtsock_dulvo_msg.h"

#include <cstddef>

#include "netrtsock/rts_subs.h"
#include "netrtsock/rtsock_svcobj.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/param.h"
#include "sys/systm.h"

namespace {

// From the current version on a longer fixed part is taken, a shorter one refused.
constexpr struct rts_svc_msgtype kCfgType = {"rts_dulvomproc", RTM_DULVO_CFG, 99, DULVO_MSG_LEN, RTS_SVC_FIXLEN_MIN};

// Request fields.
constexpr size_t kLen = 24, kAddr = 28, kSlot = 32, kType = 34, kId = 36, kWord = 38;

static_assert(offsetof(dulvo_node, key) == offsetof(patnode, pn_key), "the key follows the node");

struct patroot dulvo_cfg_patroot_store;
struct patroot *dulvo_cfg_patroot;

rts_listener_registry<int, struct dulvo_node *> cfg_listeners;
rts_listener_registry<int, const void *, uint32_t> ipsec_listeners;

void make_key(uint8_t *k, uint16_t type, uint16_t id) {
  k[0] = static_cast<uint8_t>(type >> 8);
  k[1] = static_cast<uint8_t>(type);
  k[2] = static_cast<uint8_t>(id >> 8);
  k[3] = static_cast<uint8_t>(id);
}

struct patroot *root() {
  if (dulvo_cfg_patroot == nullptr)
    dulvo_cfg_patroot = patricia_root_init(&dulvo_cfg_patroot_store, 0, sizeof(dulvo_node::key), 0);
  return dulvo_cfg_patroot;
}

dulvo_node *lookup(uint16_t type, uint16_t id) {
  uint8_t k[4];
  make_key(k, type, id);
  return patnode_to_dulvonode(patricia_get(root(), sizeof k, k));
}

void *uaddr(uint32_t a) { return reinterpret_cast<void *>(static_cast<uintptr_t>(a)); }

void release(dulvo_node *e) {
  if (e->blob != nullptr) free(e->blob, M_DULVO);
  free(e, M_DULVO);
}

int do_add(const uint8_t *msg, dulvo_node **out) {
  const uint32_t len = rts_svc_get<uint32_t>(msg, kLen);
  const uint16_t type = rts_svc_get<uint16_t>(msg, kType), id = rts_svc_get<uint16_t>(msg, kId);
  if (len > DULVO_BLOB_MAX) return E2BIG;
  if (lookup(type, id) != nullptr) return EEXIST;
  auto *e = static_cast<dulvo_node *>(malloc(sizeof(dulvo_node), M_DULVO, M_WAITOK | M_ZERO));
  if (len != 0) {
    e->blob = malloc(len, M_DULVO, M_NOWAIT);
    if (e->blob == nullptr) {
      free(e, M_DULVO);
      return ENOMEM;
    }
    if (int err = copyin(uaddr(rts_svc_get<uint32_t>(msg, kAddr)), e->blob, len); err != 0) {
      release(e);
      return err;
    }
  }
  make_key(e->key, type, id);
  e->len = len;
  e->slot = rts_svc_get<uint16_t>(msg, kSlot);
  e->type = type;
  e->id = id;
  e->word = rts_svc_get<uint16_t>(msg, kWord);
  patricia_node_init_length(&e->dulvo_patnode, sizeof e->key);
  if (!patricia_add(root(), &e->dulvo_patnode))
    rts_svc_assert_failed("patricia_add(dulvo_cfg_patroot, &dulvo_node->dulvo_patnode)", "netrtsock/rtsock_dulvo_msg",
                          __LINE__);
  rts_dulvo_cfgreport(RTM_OP_ADD, e);
  rts_dulvo_ifstate_attach(e);
  *out = e;
  return 0;
}

int do_change(const uint8_t *msg, dulvo_node **out) {
  const uint32_t len = rts_svc_get<uint32_t>(msg, kLen);
  if (len > DULVO_BLOB_MAX) return E2BIG;
  dulvo_node *e = lookup(rts_svc_get<uint16_t>(msg, kType), rts_svc_get<uint16_t>(msg, kId));
  if (e == nullptr) return ENOENT;
  void *blob = nullptr;
  if (len != 0) {
    blob = malloc(len, M_DULVO, M_WAITOK);
    if (int err = copyin(uaddr(rts_svc_get<uint32_t>(msg, kAddr)), blob, len); err != 0) {
      free(blob, M_DULVO);
      return err;
    }
  }
  if (e->blob != nullptr) free(e->blob, M_DULVO);
  e->len = len;
  e->blob = blob;
  e->slot = rts_svc_get<uint16_t>(msg, kSlot);
  rts_dulvo_cfgreport(RTM_OP_CHANGE, e);
  rts_dulvo_ifstate_change(e);
  *out = e;
  return 0;
}

int do_delete(const uint8_t *msg) {
  const uint32_t len = rts_svc_get<uint32_t>(msg, kLen);
  dulvo_node *e = lookup(rts_svc_get<uint16_t>(msg, kType), rts_svc_get<uint16_t>(msg, kId));
  if (e == nullptr) return ENOENT;
  // The delete data travel with the record as a 16-bit length.
  if (len > 0xffff) return E2BIG;
  // Copied before anyone hears of the delete: a failed copy leaves the
  // entry, and no listener was told it went.
  void *data = nullptr;
  if (len != 0) {
    data = malloc(len, M_DULVO, M_WAITOK);
    if (int err = copyin(uaddr(rts_svc_get<uint32_t>(msg, kAddr)), data, len); err != 0) {
      free(data, M_DULVO);
      return err;
    }
  }
  rts_dulvo_cfgreport(RTM_OP_DELETE, e);
  rts_dulvo_ifstate_detach(e, data, static_cast<uint16_t>(len));
  if (!patricia_delete(root(), &e->dulvo_patnode))
    rts_svc_assert_failed("patricia_delete(dulvo_cfg_patroot, &dulvo_node->dulvo_patnode)",
                          "netrtsock/rtsock_dulvo_msg", __LINE__);
  release(e);
  return 0;
}

int cfg_get(struct rts_svc_req *r) {
  dulvo_node *e = nullptr;
  if (int err = dulvo_request(r->data, &e); err != 0) return err;
  const uint32_t room = rts_svc_get<uint32_t>(r->data, kLen);
  const uint32_t addr = rts_svc_get<uint32_t>(r->data, kAddr);
  if (room < e->len) return E2BIG;
  const uint32_t seq = r->seq;
  const int op = r->op;
  struct mbuf *req = r->m;
  const int ret = rts_svc_reply(r, DULVO_MSG_LEN, [&](uint8_t *b) { return rts_dulvomput(op, seq, e, b); });
  if (ret != -1) return ret;
  if (e->len != 0)
    if (int err = copyout(e->blob, uaddr(addr), e->len); err != 0) {
      // The routing socket releases its request buffer with the failure.
      if (*r->reply != req) m_freem(*r->reply);
      *r->reply = nullptr;
      return err;
    }
  return -1;
}

int cfg_step(struct rts_svc_req *r) {
  dulvo_node *e = nullptr;
  return dulvo_request(r->data, &e);
}

constexpr struct rts_svc_ops kCfgOps = {nullptr, cfg_step, cfg_step, cfg_step, cfg_get};

int cfg_kind_reg(int flag, struct rts_list *list) {
  return rts_dulvo_cfgregister(flag, rts_dulvo_cfgreporter, list);
}
int ipsec_kind_reg(int flag, struct rts_list *list) {
  return rts_dulvo_ipsecregister(flag, rts_dulvo_ipsecreporter, list);
}

}  // namespace

extern "C" {

struct dulvo_node *patnode_to_dulvonode(struct patnode *node) { return reinterpret_cast<dulvo_node *>(node); }

struct dulvo_node *dulvo_first(void) {
  return patnode_to_dulvonode(patricia_find_next(root(), nullptr));
}
struct dulvo_node *dulvo_next(struct dulvo_node *e) {
  return patnode_to_dulvonode(patricia_find_next(root(), &e->dulvo_patnode));
}

void dulvo_clear(void) {
  while (dulvo_node *e = dulvo_first()) {
    (void)patricia_delete(root(), &e->dulvo_patnode);
    if (e->ifs != nullptr) e->ifs->rts_ifs_ptr = nullptr;
    release(e);
  }
}

int rts_dulvomproc(struct mbuf *m, struct mbuf **reply, struct rtcb *rp) {
  return rts_svc_mproc(&kCfgType, &kCfgOps, m, reply, rp);
}

int dulvo_request(const uint8_t *msg, struct dulvo_node **out) {
  if (msg == nullptr || out == nullptr) return EINVAL;
  const uint16_t type = rts_svc_get<uint16_t>(msg, kType), id = rts_svc_get<uint16_t>(msg, kId);
  switch (reinterpret_cast<const struct rts_hdr_legacy *>(msg)->rtm_op) {
    case RTM_OP_ADD:
      return do_add(msg, out);
    case RTM_OP_CHANGE:
      return do_change(msg, out);
    case RTM_OP_DELETE:
      return do_delete(msg);
    case RTM_OP_GET:
      *out = lookup(type, id);
      return *out != nullptr ? 0 : ENOENT;
    case RTM_OP_GETNEXT: {
      dulvo_node *e = lookup(type, id);
      if (e != nullptr)
        e = dulvo_next(e);
      else if (type == 0)
        e = dulvo_first();
      *out = e;
      return e != nullptr ? 0 : ENOENT;
    }
    default:
      return EOPNOTSUPP;
  }
}

uint32_t rts_dulvomlen(void) { return DULVO_MSG_LEN; }

uint32_t rts_dulvomput(int op, uint32_t seq, const struct dulvo_node *e, uint8_t *b) {
  memset(b, 0, DULVO_MSG_LEN);
  rts_svc_hdr(b, 99, RTM_DULVO_CFG, op, seq, DULVO_MSG_LEN, DULVO_MSG_LEN);
  rts_svc_set<uint32_t>(b, kLen, e->len);
  rts_svc_set<uint16_t>(b, kSlot, e->slot);
  rts_svc_set<uint16_t>(b, kType, e->type);
  rts_svc_set<uint16_t>(b, kId, e->id);
  rts_svc_set<uint16_t>(b, kWord, e->word);
  return DULVO_MSG_LEN;
}

int rts_dulvo_cfgregister(int flag, rts_dulvo_cfg_reporter_t fn, void *arg) {
  return cfg_listeners.reg(flag, fn, arg);
}
int rts_dulvo_cfgreport(int op, struct dulvo_node *e) {
  if (op < RTM_OP_ADD || op > RTM_OP_DELETE) return EINVAL;
  return cfg_listeners.report(op, e);
}
int rts_dulvo_cfgreporter(void *list, int op, struct dulvo_node *e) {
  // Subscribers may filter the entries by their own kind's program.
  return rts_svc_report_filtered(list, RTM_DULVO_CFG, DULVO_MSG_LEN, "rts_dulvo_cfgreporter", RTS_KIND_DULVO_CFG, e,
                                 [&](uint8_t *b) { return rts_dulvomput(op, 0, e, b); });
}

int rts_dulvo_ipsecregister(int flag, rts_dulvo_ipsec_reporter_t fn, void *arg) {
  return ipsec_listeners.reg(flag, fn, arg);
}
int rts_dulvo_ipsecreport(int op, const void *data, uint32_t len) {
  if (op != RTM_OP_ADD) return EINVAL;
  return ipsec_listeners.report(op, data, len);
}
uint32_t rts_dulvo_ipsecmlen(int, uint32_t len) { return DULVO_IPSEC_FIXLEN + roundup2(len, 4u); }
uint32_t rts_dulvo_ipsecmput(int op, uint32_t seq, const void *data, uint32_t len, uint8_t *b) {
  const uint32_t total = rts_dulvo_ipsecmlen(op, len);
  memset(b, 0, DULVO_IPSEC_FIXLEN);
  rts_svc_hdr(b, 97, RTM_DULVO_IPSEC, op, seq, total, DULVO_IPSEC_FIXLEN);
  rts_svc_set<uint16_t>(b, 24, static_cast<uint16_t>(len));
  if (total > DULVO_IPSEC_FIXLEN) memset(b + total - 4, 0, 4);
  if (len != 0) memcpy(b + DULVO_IPSEC_FIXLEN, data, len);
  return total;
}
int rts_dulvo_ipsecreporter(void *list, int op, const void *data, uint32_t len) {
  return rts_svc_report(list, RTM_DULVO_IPSEC, rts_dulvo_ipsecmlen(op, len), "rts_dulvo_ipsecreporter",
                        [&](uint8_t *b) { return rts_dulvo_ipsecmput(op, 0, data, len, b); });
}

void rts_dulvo_msg_init(void *) {
  cfg_listeners = {};
  ipsec_listeners = {};
  rts_kind_reg_set(RTS_KIND_DULVO_CFG, cfg_kind_reg);
  rts_kind_reg_set(RTS_KIND_DULVO_IPSEC, ipsec_kind_reg);
}

}  // extern "C"

SYSINIT(rts_dulvo_msg, SI_SUB_RTS_IFSTATE, SI_ORDER_SECOND, rts_dulvo_msg_init, nullptr);
