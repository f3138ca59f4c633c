// L2TP configuration requests. A daemon describes what the services cards
// terminate as a hierarchy: a global node per PIC id, tunnel groups under
// it, tunnels under a group (known by local address and tunnel id) and
// sessions under a tunnel, each level a patricia tree and each node with
// an opaque blob the kernel copies in and hands on. A child is made only
// under its parent and a parent with children is not deleted. Only get and
// get-next answer with a message; the other operations answer with their
// result alone and no listener hears of them.

#include "netrtsock/rtsock_l2tp_msg.h"

#include <cstddef>

#include "net/if_tree.h"
#include "net/if_var.h"
#include "netrtsock/rts_subs.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_svcobj.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/param.h"
#include "sys/syslog.h"
#include "sys/systm.h"

static_assert(offsetof(l2tp_global_node, pic_id) == offsetof(patnode, pn_key), "the key follows the node");
static_assert(offsetof(tun_group_node, group_idx) == offsetof(patnode, pn_key), "the key follows the node");
static_assert(offsetof(l2tp_tun_node, local_addr) == offsetof(patnode, pn_key), "the key follows the node");
static_assert(offsetof(l2tp_tun_node, key_pad) == offsetof(l2tp_tun_node, local_addr) + 6, "8-byte tunnel key");
static_assert(offsetof(l2tp_ses_node, ses_id) == offsetof(patnode, pn_key), "the key follows the node");
static_assert(offsetof(l2tp_global_node, l2tp_global_node) == 0 && offsetof(tun_group_node, l2tp_tun_group_node) == 0 &&
                  offsetof(l2tp_tun_node, l2tp_tun_node) == 0 && offsetof(l2tp_ses_node, l2tp_ses_node) == 0,
              "every node starts with its tree node");

namespace {

constexpr struct rts_svc_msgtype kType = {"rts_l2tpmproc", RTM_L2TP, RTS_L2TP_VERSION, L2TPM_FIXLEN};
constexpr uint16_t kTunKeyLen = 8;

// The least fixed length a request of an older version may declare.
constexpr uint16_t kOldFixMin = RTS_HDR_LEN;

struct patroot l2tp_global_root;
bool global_root_initialized;

rts_listener_registry<int, const void *, uint32_t> listeners;

template <typename T>
T get(const uint8_t *b, size_t off) {
  return rts_svc_get<T>(b, off);
}
void *uaddr(uint32_t a) { return reinterpret_cast<void *>(static_cast<uintptr_t>(a)); }
uint8_t op_of(const uint8_t *msg) { return reinterpret_cast<const struct rts_hdr_legacy *>(msg)->rtm_op; }
uint16_t fixlen_of(const uint8_t *msg) { return reinterpret_cast<const struct rts_hdr_legacy *>(msg)->rtm_fixlen; }

struct patroot *global_root() {
  if (!global_root_initialized) {
    (void)patricia_root_init(&l2tp_global_root, 0, sizeof(uint16_t), 0);
    global_root_initialized = true;
  }
  return &l2tp_global_root;
}

// A socket address behind the fixed length: port and address in network
// byte order, taken here into host order.
struct sockaddr_in_view {
  uint32_t addr;
  uint16_t port;
};
sockaddr_in_view sa_at(const uint8_t *msg, uint32_t off) {
  const uint8_t *p = msg + off + 2;
  return {static_cast<uint32_t>(p[2]) << 24 | static_cast<uint32_t>(p[3]) << 16 | static_cast<uint32_t>(p[4]) << 8 |
              p[5],
          static_cast<uint16_t>(p[0] << 8 | p[1])};
}
void put_sa(uint8_t *b, uint32_t off, uint32_t addr, uint16_t port) {
  uint8_t *p = b + off;
  memset(p, 0, L2TPM_SA_LEN);
  p[0] = L2TPM_SA_LEN;
  p[1] = L2TP_AF_INET;
  p[2] = static_cast<uint8_t>(port >> 8);
  p[3] = static_cast<uint8_t>(port);
  for (int i = 0; i < 4; i++) p[4 + i] = static_cast<uint8_t>(addr >> (24 - 8 * i));
}

void tun_key(uint8_t *k, uint32_t local_addr, uint16_t tun_id) {
  memset(k, 0, kTunKeyLen);
  memcpy(k, &local_addr, sizeof local_addr);
  memcpy(k + 4, &tun_id, sizeof tun_id);
}

l2tp_global_node *global_of(patnode *n) { return reinterpret_cast<l2tp_global_node *>(n); }
tun_group_node *group_of(patnode *n) { return reinterpret_cast<tun_group_node *>(n); }
l2tp_ses_node *session_of(patnode *n) { return reinterpret_cast<l2tp_ses_node *>(n); }

void free_blob(void *blob) {
  if (blob != nullptr) free(blob, M_L2TP);
}

// A blob copied in from the daemon: nothing for length 0, else a copy made
// waiting (changes) or not (adds). 0, ENOMEM or the copy's error.
int copy_blob(uint32_t len, uint32_t addr, int how, void **out) {
  *out = nullptr;
  if (len == 0) return 0;
  void *b = malloc(len, M_L2TP, how);
  if (b == nullptr) return ENOMEM;
  if (int e = copyin(uaddr(addr), b, len); e != 0) {
    free(b, M_L2TP);
    return e;
  }
  *out = b;
  return 0;
}
int blob_for_add(uint32_t len, uint32_t addr, void **out) { return copy_blob(len, addr, M_NOWAIT, out); }
int blob_for_change(uint32_t len, uint32_t addr, void **out) { return copy_blob(len, addr, M_WAITOK, out); }

// The lengths blobs may announce: every blob at most 512,000 bytes; a
// group's or global node's, and every delete blob, no more than their
// 16-bit lengths hold.
int check_blob(uint32_t len, bool sixteen) {
  if (len > L2TP_BLOB_MAX) return E2BIG;
  if (sixteen && len > L2TP_BLOB16_MAX) return E2BIG;
  return 0;
}

// A broken invariant of the hierarchy: a node the tree does not hold where
// the hierarchy says it is, or a put without buffer or node.
[[noreturn]] void invariant_failed(const char *what, int line) {
  rts_svc_assert_failed(what, "netrtsock/rtsock_l2tp_msg", line);
}

// ---- the four requests ----

// The steps of an add that global nodes, groups and sessions share: the
// blob's limit, the key not yet there, a zeroed node with the key and the
// blob, inserted in its tree (a refusal logged by `refused`, EEXIST).
template <typename N, typename Len, typename Refused>
int insert_new(const uint8_t *msg, struct patroot *root, uint16_t N::*keyfield, uint16_t key, Refused refused,
               N **out) {
  const uint32_t len = get<uint32_t>(msg, L2TPM_BLOB_LEN);
  if (int e = check_blob(len, sizeof(Len) == sizeof(uint16_t)); e != 0) return e;
  if (patricia_get(root, sizeof key, &key) != nullptr) return EEXIST;
  auto *n = static_cast<N *>(malloc(sizeof(N), M_L2TP, M_WAITOK | M_ZERO));
  n->*keyfield = key;
  n->cfg_len = static_cast<Len>(len);
  if (int e = blob_for_add(len, get<uint32_t>(msg, L2TPM_BLOB_ADDR), &n->cfg); e != 0) {
    free(n, M_L2TP);
    return e;
  }
  auto *node = reinterpret_cast<patnode *>(n);
  patricia_node_init_length(node, sizeof key);
  if (!patricia_add(root, node)) {
    refused();
    free_blob(n->cfg);
    free(n, M_L2TP);
    return EEXIST;
  }
  *out = n;
  return 0;
}

int global_add(const uint8_t *msg, l2tp_global_node **out) {
  const uint16_t pic = get<uint16_t>(msg, L2TPM_PIC_ID);
  l2tp_global_node *n = nullptr;
  if (int e = insert_new<l2tp_global_node, uint16_t>(
          msg, global_root(), &l2tp_global_node::pic_id, pic,
          [&] { kern_log(LOG_WARNING, "%s: pat add failed pic %d\n", "l2tp_global_request", pic); }, &n);
      e != 0)
    return e;
  // Without memory for it the node stays without a group tree, and groups
  // under it are refused until it is made again.
  n->tun_group_root = patricia_root_init(nullptr, 0, sizeof(uint16_t), 0);
  n->tun_group_cnt = 0;
  (void)rts_l2tp_global_ifstate_attach(n);
  *out = n;
  return 0;
}

int group_add(const uint8_t *msg, l2tp_global_node *g, tun_group_node **out) {
  const uint16_t idx = get<uint16_t>(msg, L2TPM_GROUP);
  tun_group_node *n = nullptr;
  if (int e = insert_new<tun_group_node, uint16_t>(
          msg, g->tun_group_root, &tun_group_node::group_idx, idx,
          [&] { kern_log(LOG_WARNING, "%s: pat add failed tun grp id %d\n", "l2tp_tunnel_group_request", idx); },
          &n);
      e != 0)
    return e;
  n->pic_id = g->pic_id;
  n->global = g;
  n->tun_root = patricia_root_init(nullptr, 0, kTunKeyLen, 0);
  n->tun_cnt = 0;
  g->tun_group_cnt++;
  (void)rts_l2tp_tun_group_ifstate_attach(n);
  *out = n;
  return 0;
}

// Step 3 of a tunnel request: the add.
int tunnel_add(const uint8_t *msg, uint32_t msglen, tun_group_node *g, sockaddr_in_view local,
               l2tp_tun_node **out) {
  const uint16_t tun_id = get<uint16_t>(msg, L2TPM_TUN_ID);
  const uint32_t len = get<uint32_t>(msg, L2TPM_BLOB_LEN);
  const uint32_t fix = fixlen_of(msg);
  if (int e = check_blob(len, false); e != 0) return e;
  if (msg[L2TPM_NAME_FLAG] == 0) return ENXIO;
  // The remote address and the name are read only within the request,
  // and the name must end there.
  const uint32_t name_at = fix + 2 * L2TPM_SA_LEN;
  if (name_at > msglen) return EMSGSIZE;
  const char *name = reinterpret_cast<const char *>(msg + name_at);
  if (strnlen(name, msglen - name_at) == msglen - name_at) return EMSGSIZE;
  ifl_t *services = nullptr;
  if (int e = l2tp_check_ifl_from_pic(name, &services); e != 0) return e;
  if (l2tp_get_tunnel_node_from_key(g->tun_root, tun_id, &local.addr) != nullptr) return EEXIST;

  auto *n = static_cast<l2tp_tun_node *>(malloc(sizeof(l2tp_tun_node), M_L2TP, M_WAITOK | M_ZERO));
  const sockaddr_in_view remote = sa_at(msg, fix + L2TPM_SA_LEN);
  n->tun_id = tun_id;
  n->local_addr = local.addr;
  n->local_port = local.port;
  n->remote_addr = remote.addr;
  n->remote_port = remote.port;
  n->af = L2TP_AF_INET;
  if (int e = l2tp_tun_add_routes(n, services); e != 0) {
    free(n, M_L2TP);
    return e;
  }
  int e = blob_for_add(len, get<uint32_t>(msg, L2TPM_BLOB_ADDR), &n->cfg);
  if (e == 0) {
    n->cfg_len = len;
    (void)patricia_root_init(&n->l2tp_tun_session_root, 0, sizeof(uint16_t), 0);
    n->ses_cnt = 0;
    patricia_node_init_length(&n->l2tp_tun_node, kTunKeyLen);
    if (!patricia_add(g->tun_root, &n->l2tp_tun_node)) {
      kern_log(LOG_WARNING, "%s: pat add failed\n", "l2tp_tunnel_request");
      e = EEXIST;
    }
  }
  if (e != 0) {
    (void)l2tp_tun_delete_routes(n);
    free_blob(n->cfg);
    free(n, M_L2TP);
    return e;
  }
  n->group = g;
  g->tun_cnt++;
  (void)rts_l2tp_tunnel_ifstate_attach(n);
  *out = n;
  return 0;
}

int session_add(const uint8_t *msg, l2tp_tun_node *t, l2tp_ses_node **out) {
  const uint16_t sid = get<uint16_t>(msg, L2TPM_SES_ID);
  l2tp_ses_node *n = nullptr;
  if (int e = insert_new<l2tp_ses_node, uint32_t>(
          msg, &t->l2tp_tun_session_root, &l2tp_ses_node::ses_id, sid,
          [&] { kern_log(LOG_WARNING, "%s: pat add failed tun-%d, ses-%d", "l2tp_session_request", t->tun_id, sid); },
          &n);
      e != 0)
    return e;
  t->ses_cnt++;
  n->tunnel = t;
  (void)rts_l2tp_session_ifstate_attach(n);
  *out = n;
  return 0;
}

// The steps every level shares: change (the new blob replaces the old one,
// then the record moves), get, and get-next (the node after the one with
// the key, the first when the key is absent). Every node starts with its
// tree node.
template <typename N, typename Len>
int level_step(const uint8_t *msg, struct patroot *root, N *n, void (*announce)(N *), N **out) {
  switch (op_of(msg)) {
    case RTM_OP_CHANGE: {
      const uint32_t len = get<uint32_t>(msg, L2TPM_BLOB_LEN);
      if (int e = check_blob(len, sizeof(Len) == sizeof(uint16_t)); e != 0) return e;
      if (n == nullptr) return ENOENT;
      void *blob = nullptr;
      if (int e = blob_for_change(len, get<uint32_t>(msg, L2TPM_BLOB_ADDR), &blob); e != 0) return e;
      free_blob(n->cfg);
      n->cfg = blob;
      n->cfg_len = static_cast<Len>(len);
      announce(n);
      *out = n;
      return 0;
    }
    case RTM_OP_GET:
      *out = n;
      return n != nullptr ? 0 : ENOENT;
    case RTM_OP_GETNEXT:
      *out = reinterpret_cast<N *>(patricia_find_next(root, reinterpret_cast<patnode *>(n)));
      return *out != nullptr ? 0 : ENOENT;
    default:
      return EOPNOTSUPP;
  }
}

// The last step of every delete: the node out of its tree, its blob and
// itself released.
template <typename N>
void drop_node(struct patroot *root, N *n, const char *assertion, int line) {
  if (!patricia_delete(root, reinterpret_cast<patnode *>(n))) invariant_failed(assertion, line);
  free_blob(n->cfg);
  free(n, M_L2TP);
}

// The delete blob travels in a 16-bit length: refused before anything
// changes when it is longer.
int check_delete(const uint8_t *msg) {
  return get<uint32_t>(msg, L2TPM_BLOB_LEN) > L2TP_BLOB16_MAX ? E2BIG : 0;
}

// ---- the kind handlers' common steps ----

// Steps 3-5 of a get or get-next: room for the blob, the reply in the
// request's buffer, the blob copied out.
template <typename N>
int answer(struct rts_svc_req *r, const char *handler, const N *node, uint32_t (*mlen)(const N *),
           uint32_t (*mput)(int, uint32_t, const N *, uint8_t *)) {
  const uint32_t room = get<uint32_t>(r->data, L2TPM_BLOB_LEN);
  const uint32_t addr = get<uint32_t>(r->data, L2TPM_BLOB_ADDR);
  if (room < node->cfg_len) return E2BIG;
  const uint32_t len = mlen(node);
  const int op = r->op;
  const uint32_t seq = r->seq;
  struct mbuf *req = r->m;
  const int ret = rts_svc_reply(r, len, [&](uint8_t *b) {
    const uint32_t n = mput(op, seq, node, b);
    if (n != len) panic("%s length did not match", handler);
    return n;
  });
  if (ret != -1) return ret;
  if (node->cfg_len != 0)
    if (int e = copyout(node->cfg, uaddr(addr), node->cfg_len); e != 0) {
      // The routing socket releases its own request buffer with the error.
      if (*r->reply != req) m_freem(*r->reply);
      *r->reply = nullptr;
      return e;
    }
  return -1;
}

template <typename N>
int kind_mproc(struct rts_svc_req *r, const char *handler, int (*request)(struct rts_svc_req *, N **),
               uint32_t (*mlen)(const N *), uint32_t (*mput)(int, uint32_t, const N *, uint8_t *)) {
  if (r->op < RTM_OP_ADD || r->op > RTM_OP_GETNEXT) return EOPNOTSUPP;
  N *node = nullptr;
  if (int e = request(r, &node); e != 0) return e;
  if (r->op <= RTM_OP_DELETE) return 0;
  return answer(r, handler, node, mlen, mput);
}

int tunnel_req(struct rts_svc_req *r, l2tp_tun_node **out) { return l2tp_tunnel_request(r->data, r->len, out); }
int session_req(struct rts_svc_req *r, l2tp_ses_node **out) { return l2tp_session_request(r->data, r->len, out); }
int group_req(struct rts_svc_req *r, tun_group_node **out) { return l2tp_tunnel_group_request(r->data, out); }
int global_req(struct rts_svc_req *r, l2tp_global_node **out) { return l2tp_global_request(r->data, out); }

void hdr(uint8_t *b, int op, uint32_t seq, uint32_t len, uint8_t kind) {
  rts_svc_hdr(b, RTS_L2TP_VERSION, RTM_L2TP, op, seq, len, L2TPM_FIXLEN);
  b[L2TPM_KIND] = kind;
}

int kind_reg(int flag, struct rts_list *list) { return rts_l2tp_register(flag, rts_l2tp_reporter, list); }

}  // namespace

extern "C" {

// ---- dispatch ----

int rts_l2tpmproc(struct mbuf *m, struct mbuf **reply, struct rtcb *rp) {
  struct rts_svc_req r = {};
  r.mt = &kType;
  r.m = m;
  r.reply = reply;
  r.rp = rp;
  r.hdr = mtod(m, struct rts_hdr_legacy *);
  r.data = mtod(m, uint8_t *);
  r.len = r.hdr->rtm_len;
  r.current = r.hdr->rtm_version >= RTS_L2TP_VERSION;
  r.op = r.hdr->rtm_op;
  r.seq = r.hdr->rtm_seq;
  const uint16_t fix = r.hdr->rtm_fixlen;
  if ((r.current && r.len < L2TPM_FIXLEN) || r.len < fix) return EMSGSIZE;
  // Every kind reads the body up to the fixed length of the type, whatever
  // version the request has.
  if (r.len < L2TPM_FIXLEN || static_cast<uint32_t>(m->m_len) < r.len) return EMSGSIZE;
  if ((r.current && fix < L2TPM_FIXLEN) || fix < kOldFixMin) return EINVAL;
  const uint8_t kind = r.data[L2TPM_KIND];
  if (kind < L2TP_KIND_TUNNEL || kind > L2TP_KIND_GLOBAL) return EINVAL;
  if (r.data[L2TPM_AF] != L2TP_AF_INET) return EINVAL;

  struct rtcb *saved = rtcb_enter(rp, RTM_L2TP, r.op);
  int error = 0;
  switch (kind) {
    case L2TP_KIND_TUNNEL: error = rts_l2tp_tunnelmproc(&r); break;
    case L2TP_KIND_SESSION: error = rts_l2tp_sessionmproc(&r); break;
    case L2TP_KIND_TUN_GROUP: error = rts_l2tp_tunnel_groupmproc(&r); break;
    default: error = rts_l2tp_globalmproc(&r); break;
  }
  rtcb_leave(rp, saved);
  return error;
}

int rts_l2tp_tunnelmproc(struct rts_svc_req *r) {
  return kind_mproc<l2tp_tun_node>(r, "rts_l2tp_tunnelmproc", tunnel_req, l2tp_tunnel_mlen, rts_l2tp_tunnelmput);
}
int rts_l2tp_sessionmproc(struct rts_svc_req *r) {
  return kind_mproc<l2tp_ses_node>(r, "rts_l2tp_sessionmproc", session_req, l2tp_session_mlen,
                                   rts_l2tp_sessionmput);
}
int rts_l2tp_tunnel_groupmproc(struct rts_svc_req *r) {
  return kind_mproc<tun_group_node>(r, "rts_l2tp_tunnel_groupmproc", group_req, l2tp_tunnel_group_mlen,
                                    rts_l2tp_tunnel_groupmput);
}
int rts_l2tp_globalmproc(struct rts_svc_req *r) {
  return kind_mproc<l2tp_global_node>(r, "rts_l2tp_globalmproc", global_req, l2tp_global_mlen,
                                      rts_l2tp_globalmput);
}

// ---- requests ----

int l2tp_global_request(const uint8_t *msg, struct l2tp_global_node **out) {
  const uint16_t pic = get<uint16_t>(msg, L2TPM_PIC_ID);
  l2tp_global_node *n = l2tp_get_global_node_from_idx(pic);
  switch (op_of(msg)) {
    case RTM_OP_ADD:
      return global_add(msg, out);
    case RTM_OP_DELETE:
      if (n == nullptr) return ENOENT;
      if (n->tun_group_cnt != 0) return ENOTEMPTY;
      if (int e = check_delete(msg); e != 0) return e;
      (void)rts_l2tp_global_ifstate_detach(n, get<uint32_t>(msg, L2TPM_BLOB_LEN),
                                           get<uint32_t>(msg, L2TPM_BLOB_ADDR));
      patricia_root_delete(n->tun_group_root);
      drop_node(global_root(), n, "patricia_delete(&l2tp_global_root, &node->l2tp_global_node)", __LINE__);
      return 0;
    default:
      return level_step<l2tp_global_node, uint16_t>(msg, global_root(), n, rts_l2tp_global_ifstate_change,
                                                    out);
  }
}

int l2tp_tunnel_group_request(const uint8_t *msg, struct tun_group_node **out) {
  l2tp_global_node *g = l2tp_get_global_node_from_idx(get<uint16_t>(msg, L2TPM_PIC_ID));
  if (g == nullptr || g->tun_group_root == nullptr) return ENXIO;
  const uint16_t idx = get<uint16_t>(msg, L2TPM_GROUP);
  tun_group_node *n = group_of(patricia_get(g->tun_group_root, sizeof idx, &idx));
  switch (op_of(msg)) {
    case RTM_OP_ADD:
      return group_add(msg, g, out);
    case RTM_OP_DELETE:
      if (n == nullptr) return ENOENT;
      if (n->tun_cnt != 0) return ENOTEMPTY;
      if (int e = check_delete(msg); e != 0) return e;
      (void)rts_l2tp_tun_group_ifstate_detach(n, get<uint32_t>(msg, L2TPM_BLOB_LEN),
                                              get<uint32_t>(msg, L2TPM_BLOB_ADDR));
      g->tun_group_cnt--;
      patricia_root_delete(n->tun_root);
      drop_node(g->tun_group_root, n,
                "patricia_delete(l2tp_global_tun_group_cfg_root, &tun_group_node->l2tp_tun_group_node)", __LINE__);
      return 0;
    default:
      return level_step<tun_group_node, uint16_t>(msg, g->tun_group_root, n, rts_l2tp_tun_group_ifstate_change,
                                                  out);
  }
}

int l2tp_tunnel_request(const uint8_t *msg, uint32_t msglen, struct l2tp_tun_node **out) {
  const uint32_t fix = fixlen_of(msg);
  // The local socket address names the tunnel; an add also reads the
  // remote one. Both must lie within the request.
  const uint32_t need = fix + (op_of(msg) == RTM_OP_ADD ? 2 : 1) * L2TPM_SA_LEN;
  if (need > msglen) return EMSGSIZE;
  tun_group_node *g =
      l2tp_get_tunnel_group_node_from_idx(get<uint16_t>(msg, L2TPM_PIC_ID), get<uint16_t>(msg, L2TPM_GROUP));
  if (g == nullptr || g->tun_root == nullptr) return ENXIO;
  const sockaddr_in_view local = sa_at(msg, fix);
  l2tp_tun_node *n = l2tp_get_tunnel_node_from_key(g->tun_root, get<uint16_t>(msg, L2TPM_TUN_ID), &local.addr);
  switch (op_of(msg)) {
    case RTM_OP_ADD:
      return tunnel_add(msg, msglen, g, local, out);
    case RTM_OP_DELETE:
      if (n == nullptr) return ENOENT;
      if (n->ses_cnt != 0) return ENOTEMPTY;
      if (int e = check_delete(msg); e != 0) return e;
      if (int e = l2tp_tun_delete_routes(n); e != 0) return e;
      (void)rts_l2tp_tunnel_ifstate_detach(n, get<uint32_t>(msg, L2TPM_BLOB_LEN),
                                           get<uint32_t>(msg, L2TPM_BLOB_ADDR));
      g->tun_cnt--;
      drop_node(g->tun_root, n, "patricia_delete(l2tp_tun_cfg_root, &l2tp_tun_node->l2tp_tun_node)", __LINE__);
      return 0;
    default:
      return level_step<l2tp_tun_node, uint32_t>(msg, g->tun_root, n, rts_l2tp_tunnel_ifstate_change, out);
  }
}

int l2tp_session_request(const uint8_t *msg, uint32_t msglen, struct l2tp_ses_node **out) {
  const uint32_t fix = fixlen_of(msg);
  if (fix + L2TPM_SA_LEN > msglen) return EMSGSIZE;
  tun_group_node *g =
      l2tp_get_tunnel_group_node_from_idx(get<uint16_t>(msg, L2TPM_PIC_ID), get<uint16_t>(msg, L2TPM_GROUP));
  if (g == nullptr || g->tun_root == nullptr) return ENXIO;
  const sockaddr_in_view local = sa_at(msg, fix);
  l2tp_tun_node *t = l2tp_get_tunnel_node_from_key(g->tun_root, get<uint16_t>(msg, L2TPM_TUN_ID), &local.addr);
  if (t == nullptr) return ENXIO;
  const uint16_t sid = get<uint16_t>(msg, L2TPM_SES_ID);
  l2tp_ses_node *n = session_of(patricia_get(&t->l2tp_tun_session_root, sizeof sid, &sid));
  switch (op_of(msg)) {
    case RTM_OP_ADD:
      return session_add(msg, t, out);
    case RTM_OP_DELETE:
      if (n == nullptr) return ENOENT;
      if (int e = check_delete(msg); e != 0) return e;
      (void)rts_l2tp_session_ifstate_detach(n, get<uint32_t>(msg, L2TPM_BLOB_LEN),
                                            get<uint32_t>(msg, L2TPM_BLOB_ADDR));
      drop_node(&t->l2tp_tun_session_root, n,
                "patricia_delete(&l2tp_tun_node->l2tp_tun_session_root, &l2tp_ses_node->l2tp_ses_node)", __LINE__);
      t->ses_cnt--;
      return 0;
    default:
      return level_step<l2tp_ses_node, uint32_t>(msg, &t->l2tp_tun_session_root, n,
                                                 rts_l2tp_session_ifstate_change, out);
  }
}

// ---- lengths and puts ----

uint32_t l2tp_global_mlen(const struct l2tp_global_node *) { return L2TPM_GLOBAL_LEN; }
uint32_t l2tp_tunnel_group_mlen(const struct tun_group_node *) { return L2TPM_TUN_GROUP_LEN; }
uint32_t l2tp_tunnel_mlen(const struct l2tp_tun_node *) { return L2TPM_TUNNEL_LEN; }
uint32_t l2tp_session_mlen(const struct l2tp_ses_node *node) {
  if (node != nullptr && node->tunnel == nullptr) panic("session cfg hanging in the air\n");
  return L2TPM_SESSION_LEN;
}

uint32_t rts_l2tp_globalmput(int op, uint32_t seq, const struct l2tp_global_node *node, uint8_t *b) {
  if (b == nullptr) invariant_failed("l2tpm", __LINE__);
  if (node == nullptr) invariant_failed("node", __LINE__);
  hdr(b, op, seq, L2TPM_GLOBAL_LEN, L2TP_KIND_GLOBAL);
  rts_svc_set<uint16_t>(b, L2TPM_PIC_ID, node->pic_id);
  rts_svc_set<uint32_t>(b, L2TPM_BLOB_LEN, node->cfg_len);
  return L2TPM_GLOBAL_LEN;
}

uint32_t rts_l2tp_tunnel_groupmput(int op, uint32_t seq, const struct tun_group_node *node, uint8_t *b) {
  if (b == nullptr) invariant_failed("l2tpm", __LINE__);
  if (node == nullptr) invariant_failed("tunnode", __LINE__);
  hdr(b, op, seq, L2TPM_TUN_GROUP_LEN, L2TP_KIND_TUN_GROUP);
  rts_svc_set<uint16_t>(b, L2TPM_GROUP, node->group_idx);
  rts_svc_set<uint16_t>(b, L2TPM_PIC_ID, node->pic_id);
  rts_svc_set<uint32_t>(b, L2TPM_BLOB_LEN, node->cfg_len);
  return L2TPM_TUN_GROUP_LEN;
}

uint32_t rts_l2tp_tunnelmput(int op, uint32_t seq, const struct l2tp_tun_node *node, uint8_t *b) {
  if (b == nullptr) invariant_failed("l2tpm", __LINE__);
  if (node == nullptr) invariant_failed("tunnode", __LINE__);
  hdr(b, op, seq, L2TPM_TUNNEL_LEN, L2TP_KIND_TUNNEL);
  b[L2TPM_AF] = node->af;
  rts_svc_set<uint16_t>(b, L2TPM_GROUP, node->group != nullptr ? node->group->group_idx : 0);
  rts_svc_set<uint16_t>(b, L2TPM_TUN_ID, node->tun_id);
  rts_svc_set<uint32_t>(b, L2TPM_BLOB_LEN, node->cfg_len);
  put_sa(b, L2TPM_FIXLEN, node->local_addr, node->local_port);
  put_sa(b, L2TPM_FIXLEN + L2TPM_SA_LEN, node->remote_addr, node->remote_port);
  return L2TPM_TUNNEL_LEN;
}

uint32_t rts_l2tp_sessionmput(int op, uint32_t seq, const struct l2tp_ses_node *node, uint8_t *b) {
  if (b == nullptr) invariant_failed("l2tpm", __LINE__);
  if (node == nullptr) invariant_failed("tunnode", __LINE__);
  const l2tp_tun_node *t = node->tunnel;
  if (t == nullptr) panic("session cfg hanging in the air\n");
  hdr(b, op, seq, L2TPM_SESSION_LEN, L2TP_KIND_SESSION);
  b[L2TPM_AF] = t->af;
  rts_svc_set<uint16_t>(b, L2TPM_GROUP, t->group != nullptr ? t->group->group_idx : 0);
  rts_svc_set<uint16_t>(b, L2TPM_TUN_ID, t->tun_id);
  rts_svc_set<uint16_t>(b, L2TPM_SES_ID, node->ses_id);
  rts_svc_set<uint32_t>(b, L2TPM_BLOB_LEN, node->cfg_len);
  put_sa(b, L2TPM_FIXLEN, t->local_addr, t->local_port);
  return L2TPM_SESSION_LEN;
}

// ---- lookups ----

struct l2tp_global_node *l2tp_get_global_node_from_idx(uint16_t pic_id) {
  if (!global_root_initialized) return nullptr;
  return global_of(patricia_get(&l2tp_global_root, sizeof pic_id, &pic_id));
}

struct tun_group_node *l2tp_get_tunnel_group_node_from_idx(uint16_t pic_id, uint16_t group_idx) {
  l2tp_global_node *g = l2tp_get_global_node_from_idx(pic_id);
  if (g == nullptr || g->tun_group_root == nullptr) return nullptr;
  return group_of(patricia_get(g->tun_group_root, sizeof group_idx, &group_idx));
}

struct l2tp_tun_node *l2tp_get_tunnel_node_from_key(struct patroot *root, uint16_t tun_id, const void *local_addr) {
  if (root == nullptr) return nullptr;
  uint32_t a;
  memcpy(&a, local_addr, sizeof a);
  uint8_t k[kTunKeyLen];
  tun_key(k, a, tun_id);
  return patnode_to_l2tp_tun_node(patricia_get(root, kTunKeyLen, k));
}

struct l2tp_tun_node *patnode_to_l2tp_tun_node(struct patnode *node) {
  return reinterpret_cast<l2tp_tun_node *>(node);
}

int l2tp_check_ifl_from_pic(const char *name, struct ifl **out) {
  if (out == nullptr) return EINVAL;
  ifd_t *ifd = ifd_find(name, static_cast<unsigned>(strlen(name)));
  if (ifd == nullptr) return ENOENT;
  ifl_t *ifl = ifl_find(ifd, 0);
  if (ifl == nullptr) return ENOENT;
  *out = ifl;
  return 0;
}

void l2tp_cfg_clear(void) {
  if (!global_root_initialized) return;
  // A record that outlives its node reads nothing of it any more.
  auto orphan = [](struct rts_ifstate *ifs) {
    if (ifs != nullptr) ifs->rts_ifs_ptr = nullptr;
  };
  while (l2tp_global_node *g = global_of(patricia_find_next(&l2tp_global_root, nullptr))) {
    while (tun_group_node *grp = g->tun_group_root != nullptr
                                     ? group_of(patricia_find_next(g->tun_group_root, nullptr))
                                     : nullptr) {
      while (l2tp_tun_node *t = grp->tun_root != nullptr
                                    ? patnode_to_l2tp_tun_node(patricia_find_next(grp->tun_root, nullptr))
                                    : nullptr) {
        while (l2tp_ses_node *s = session_of(patricia_find_next(&t->l2tp_tun_session_root, nullptr))) {
          (void)patricia_delete(&t->l2tp_tun_session_root, &s->l2tp_ses_node);
          orphan(s->ifs);
          free_blob(s->cfg);
          free(s, M_L2TP);
        }
        if (t->route != nullptr) (void)l2tp_tun_delete_routes(t);
        (void)patricia_delete(grp->tun_root, &t->l2tp_tun_node);
        orphan(t->ifs);
        free_blob(t->cfg);
        free(t, M_L2TP);
      }
      (void)patricia_delete(g->tun_group_root, &grp->l2tp_tun_group_node);
      orphan(grp->ifs);
      free_blob(grp->cfg);
      patricia_root_delete(grp->tun_root);
      free(grp, M_L2TP);
    }
    (void)patricia_delete(&l2tp_global_root, &g->l2tp_global_node);
    orphan(g->ifs);
    free_blob(g->cfg);
    patricia_root_delete(g->tun_group_root);
    free(g, M_L2TP);
  }
}

// ---- console dumps ----

void dump_session_cfg_tree(uint16_t pic_id, uint16_t group_idx, uint16_t tun_id, uint32_t local_addr,
                           const char *prefix) {
  tun_group_node *g = l2tp_get_tunnel_group_node_from_idx(pic_id, group_idx);
  if (g == nullptr) {
    printf("Tunnel group tree is empty\n");
    return;
  }
  if (g->tun_root == nullptr || patricia_find_next(g->tun_root, nullptr) == nullptr) {
    printf("%sThe tunnel cfg root is empty\n", prefix);
    return;
  }
  l2tp_tun_node *t = l2tp_get_tunnel_node_from_key(g->tun_root, tun_id, &local_addr);
  if (t == nullptr) {
    printf("%sTunnel ID not found\n", prefix);
    return;
  }
  patnode *p = patricia_find_next(&t->l2tp_tun_session_root, nullptr);
  if (p == nullptr) {
    printf("%sSession CFG tree empty\n", prefix);
    return;
  }
  printf("%s  Session Config tree:\n", prefix);
  for (; p != nullptr; p = patricia_find_next(&t->l2tp_tun_session_root, p)) {
    const l2tp_ses_node *s = session_of(p);
    printf("%s%s  SID %d, cfg Len %d\n", prefix, prefix, s->ses_id, static_cast<int>(s->cfg_len));
  }
}

void dump_tunnel_cfg_tree(uint16_t pic_id, uint16_t group_idx, int descend, const char *prefix) {
  tun_group_node *g = l2tp_get_tunnel_group_node_from_idx(pic_id, group_idx);
  if (g == nullptr) {
    printf("Tunnel group tree is empty\n");
    return;
  }
  patnode *p = g->tun_root != nullptr ? patricia_find_next(g->tun_root, nullptr) : nullptr;
  if (p == nullptr) {
    printf("%sThe tunnel cfg root is empty\n", prefix);
    return;
  }
  printf("%sTunnel Config tree:\n", prefix);
  for (; p != nullptr; p = patricia_find_next(g->tun_root, p)) {
    const l2tp_tun_node *t = patnode_to_l2tp_tun_node(p);
    printf("%s%sId %d, la 0x%x, ra 0x%x lp %d, rp %d\n", prefix, prefix, t->tun_id, t->local_addr, t->remote_addr,
           t->local_port, t->remote_port);
    printf("%s%sAF %d, cfg Len %d, ses cnt %d\n", prefix, prefix, t->af, static_cast<int>(t->cfg_len), t->ses_cnt);
    if (descend) dump_session_cfg_tree(pic_id, group_idx, t->tun_id, t->local_addr, "    ");
  }
}

void dump_tunnel_group_cfg_tree(uint16_t pic_id, int descend, const char *prefix) {
  l2tp_global_node *gl = l2tp_get_global_node_from_idx(pic_id);
  if (gl == nullptr) {
    printf("Global tree empty\n");
    return;
  }
  patnode *p = gl->tun_group_root != nullptr ? patricia_find_next(gl->tun_group_root, nullptr) : nullptr;
  if (p == nullptr) {
    printf("%sThe tunnel group cfg root is empty\n", prefix);
    return;
  }
  printf("%sTunnel group config tree:\n", prefix);
  for (; p != nullptr; p = patricia_find_next(gl->tun_group_root, p)) {
    const tun_group_node *g = group_of(p);
    printf("Tun grp Idx %d, PIC 0x%02x, tun cnt %d, cfg len %d\n", g->group_idx, g->pic_id, g->tun_cnt, g->cfg_len);
    if (descend) dump_tunnel_cfg_tree(pic_id, g->group_idx, descend, prefix);
  }
}

void dump_global_cfg_tree(int descend) {
  patnode *p = global_root_initialized ? patricia_find_next(&l2tp_global_root, nullptr) : nullptr;
  if (p == nullptr) {
    printf("Global tree empty\n");
    return;
  }
  for (; p != nullptr; p = patricia_find_next(&l2tp_global_root, p)) {
    const l2tp_global_node *g = global_of(p);
    printf("Global PIC 0x%02x, tun group cnt %d, cfg len %d\n", g->pic_id, g->tun_group_cnt, g->cfg_len);
    if (descend) dump_tunnel_group_cfg_tree(g->pic_id, descend, "  ");
  }
}

// ---- the cards' asynchronous messages ----

int rts_l2tp_register(int flag, rts_l2tp_reporter_t fn, void *arg) { return listeners.reg(flag, fn, arg); }

int rts_l2tp_report(int op, const void *data, uint32_t len) {
  if (op != RTM_OP_ADD) return 0;
  // Every listener hears it, whatever an earlier one answered.
  return listeners.report(op, data, len);
}

uint32_t rts_l2tp_async_mlen(int, uint32_t len) { return L2TP_ASYNC_FIXLEN + roundup2(len, 4u); }

uint32_t rts_l2tp_async_mput(int op, uint32_t seq, const void *data, uint32_t len, uint8_t *b) {
  const uint32_t total = rts_l2tp_async_mlen(op, len);
  rts_svc_hdr(b, RTS_L2TP_ASYNC_VERSION, RTM_L2TP_ASYNC, op, seq, total, L2TP_ASYNC_FIXLEN);
  b[23] = 0;  // nothing of the kernel's memory goes out
  rts_svc_set<uint32_t>(b, 24, static_cast<uint16_t>(len));
  if (len != 0) {
    memset(b + total - 4, 0, 4);
    memcpy(b + L2TP_ASYNC_FIXLEN, data, len);
  }
  return total;
}

int rts_l2tp_reporter(void *list, int op, const void *data, uint32_t len) {
  return rts_svc_report(list, RTM_L2TP_ASYNC, rts_l2tp_async_mlen(op, len), "rts_l2tp_reporter",
                        [&](uint8_t *b) { return rts_l2tp_async_mput(op, 0, data, len, b); });
}

void rts_l2tp_msg_init(void *) {
  listeners = {};
  rts_kind_reg_set(RTS_KIND_L2TP, kind_reg);
}

}  // extern "C"

SYSINIT(rts_l2tp_msg, SI_SUB_RTS_IFSTATE, SI_ORDER_SECOND, rts_l2tp_msg_init, nullptr);
