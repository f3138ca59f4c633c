// Per-route-table segment sizes. A listener asks that connections it
// accepts from a given peer in a given route table advertise a chosen MSS;
// the settings live in two levels of patricia trees, first by (logical
// router, family, local port, table name), then by peer address, and the
// SYN cache reads them when it answers a SYN. Nodes do not refer to
// sockets: a setting outlives its listener and goes with its table.
//
// The store has no lock of its own: its three callers (the socket option,
// the SYN cache and the route-table hooks) all run under Giant.

#include "netinet/tcp_var.h"

#include "libkern/patricia.h"
#include "net/route.h"
#include "netinet/in_pcb.h"
#include "netinet/ip_var.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/socketvar.h"

MALLOC_DEFINE(M_TCPMSS, "tcpmss", "per-table TCP segment sizes");

namespace {

constexpr int kAfInet = 2;
constexpr int kAfInet6 = 28;
constexpr int kKeyHead = 6;        // logical router, family, zero, local port
constexpr int kNameMax = 127;      // characters of a table name
constexpr int kTableKeyMax = kKeyHead + kNameMax + 1;
constexpr int kAddrLen = 16;
constexpr uint16_t kLookupEachSyn = 0xffff;

}  // namespace

// A (logical router, family, local port, table) with its peers' settings.
struct tcpmss_rtb_aux {
  struct patnode node;
  uint8_t key[kTableKeyMax];
  struct patroot peers;
};

// One peer's setting; its key is the request's 16-byte address.
struct tcpmss_info {
  struct patnode node;
  uint8_t addr[kAddrLen];
  uint16_t mss;
  uint8_t refcnt;
};

struct patroot *tcpmss_rtb_aux_root;

namespace {

struct tcpmss_rtb_aux *table_of(struct patnode *n) { return reinterpret_cast<struct tcpmss_rtb_aux *>(n); }
struct tcpmss_info *peer_of(struct patnode *n) { return reinterpret_cast<struct tcpmss_info *>(n); }

// A socket that names no logical router works in logical router 0, so
// its settings are keyed there: that is the router whose tables it uses,
// and whose table deletes must find them.
void put_key_head(uint8_t *key, int lrid, uint16_t lport, int af) {
  auto lr = static_cast<uint16_t>(lrid == SO_LRID_NONE ? 0 : lrid);
  memcpy(key, &lr, 2);
  key[2] = static_cast<uint8_t>(af);
  key[3] = 0;
  memcpy(key + 4, &lport, 2);
}

// The table name of a request: its length byte says how many characters
// follow; the terminator after them is not relied on.
struct name_ref {
  const char *s;
  size_t len;
};
name_ref request_name(const struct tcpmss_req *req) {
  size_t n = req->namelen < sizeof req->name ? req->namelen : sizeof req->name;
  return {req->name, strnlen(req->name, n)};
}

struct tcpmss_rtb_aux *find_table(int lrid, uint16_t lport, int af, name_ref name) {
  if ((af != kAfInet && af != kAfInet6) || tcpmss_rtb_aux_root == nullptr) return nullptr;
  if (name.len > kNameMax) name.len = kNameMax;
  uint8_t key[kTableKeyMax];
  put_key_head(key, lrid, lport, af);
  memcpy(key + kKeyHead, name.s, name.len);
  key[kKeyHead + name.len] = '\0';
  struct patnode *n = patricia_get(tcpmss_rtb_aux_root, static_cast<uint16_t>(kKeyHead + name.len + 1), key);
  return n != nullptr ? table_of(n) : nullptr;
}

int make_table(struct tcpmss_rtb_aux **out, int lrid, uint16_t lport, int af, name_ref name) {
  if (out == nullptr || name.len > kNameMax) return EINVAL;
  auto *t = static_cast<struct tcpmss_rtb_aux *>(malloc(sizeof(struct tcpmss_rtb_aux), M_TCPMSS, M_NOWAIT | M_ZERO));
  if (t == nullptr) return ENOMEM;
  put_key_head(t->key, lrid, lport, af);
  memcpy(t->key + kKeyHead, name.s, name.len);
  t->key[kKeyHead + name.len] = '\0';
  patricia_node_init_length(&t->node, static_cast<uint16_t>(kKeyHead + name.len + 1));
  (void)patricia_root_init(&t->peers, 0, kAddrLen, 0);
  *out = t;
  return 0;
}

void free_table(struct tcpmss_rtb_aux *t) { free(t, M_TCPMSS); }

// Deletes every peer setting of a table node.
void clear_peers(struct tcpmss_rtb_aux *t) {
  struct patnode *n;
  while ((n = patricia_find_next(&t->peers, nullptr)) != nullptr) (void)tcpmss_delete_mssinfo_node(&t->peers, peer_of(n));
}

void drop_root_if_empty() {
  if (tcpmss_rtb_aux_root == nullptr || tcpmss_rtb_aux_root->pr_top != nullptr) return;
  free(tcpmss_rtb_aux_root, M_TCPMSS);
  tcpmss_rtb_aux_root = nullptr;
}

// A new table node holding the request's peer, added to the root; on any
// failure nothing of it stays.
int add_table(const struct tcpmss_req *req, int lrid, uint16_t lport, int af) {
  struct tcpmss_rtb_aux *t;
  int error = make_table(&t, lrid, lport, af, request_name(req));
  if (error != 0) return error;
  struct tcpmss_info *p;
  if ((error = tcpmss_init_mssinfo_node(&p, req)) != 0) {
    free_table(t);
    return error;
  }
  if (!patricia_add(tcpmss_rtb_aux_root, &t->node)) {
    free(p, M_TCPMSS);
    free_table(t);
    return EINVAL;
  }
  if (!patricia_add(&t->peers, &p->node)) {
    free(p, M_TCPMSS);
    (void)patricia_delete(tcpmss_rtb_aux_root, &t->node);
    free_table(t);
    return EINVAL;
  }
  return 0;
}

int add_setting(struct tcpcb *tp, const struct tcpmss_req *req, int lrid, uint16_t lport, int af) {
  if (tcpmss_rtb_aux_root == nullptr) {
    if (tcpmss_rtb_aux_init() == nullptr) return ENOMEM;
    int error = add_table(req, lrid, lport, af);
    if (error != 0) {
      drop_root_if_empty();
      return error;
    }
  } else if (struct tcpmss_rtb_aux *t = find_table(lrid, lport, af, request_name(req)); t == nullptr) {
    int error = add_table(req, lrid, lport, af);
    if (error != 0) return error;
  } else if (struct tcpmss_info *p = tcpmss_find_mssinfo_node(&t->peers, req->addr); p == nullptr) {
    int error = tcpmss_init_mssinfo_node(&p, req);
    if (error != 0) return error;
    if (!patricia_add(&t->peers, &p->node)) {
      free(p, M_TCPMSS);
      return EINVAL;
    }
  } else if (p->mss == req->mss) {
    p->refcnt++;
  } else {
    p->mss = req->mss;
  }
  tp->adv_mss = kLookupEachSyn;
  return 0;
}

// Whether any table node has the given first six key bytes.
bool port_has_tables(const uint8_t *head) {
  return patricia_subtree_match(tcpmss_rtb_aux_root, kKeyHead * 8, head) != nullptr;
}

void delete_setting(struct tcpcb *tp, struct tcpmss_rtb_aux *t, struct tcpmss_info *p) {
  if (--p->refcnt != 0) return;
  (void)tcpmss_delete_mssinfo_node(&t->peers, p);
  if (t->peers.pr_top != nullptr) return;
  (void)patricia_delete(tcpmss_rtb_aux_root, &t->node);
  if (tcpmss_rtb_aux_root->pr_top == nullptr) {
    drop_root_if_empty();
    tp->adv_mss = 0;
  } else if (!port_has_tables(t->key)) {
    tp->adv_mss = 0;
  }
  free_table(t);
}

int pcb_family(const struct tcpcb *tp) { return (tp->inpcb->version & PCBV_IPV6) ? kAfInet6 : kAfInet; }

}  // namespace

struct patroot *tcpmss_rtb_aux_init(void) {
  auto *root = static_cast<struct patroot *>(malloc(sizeof(struct patroot), M_TCPMSS, M_NOWAIT | M_ZERO));
  if (root == nullptr) return nullptr;
  tcpmss_rtb_aux_root = patricia_root_init(root, 0, kTableKeyMax, 0);
  return tcpmss_rtb_aux_root;
}

int tcpmss_init_rtb_aux_node(struct tcpmss_rtb_aux **out, int lrid, uint16_t lport, int af, const char *name) {
  return make_table(out, lrid, lport, af, {name, strnlen(name, kNameMax + 1)});
}

struct tcpmss_rtb_aux *tcpmss_find_rtb_aux_node(int lrid, uint16_t lport, int af, const char *name) {
  return find_table(lrid, lport, af, {name, strnlen(name, kNameMax)});
}

int tcpmss_init_mssinfo_node(struct tcpmss_info **out, const struct tcpmss_req *req) {
  if (out == nullptr) return EINVAL;
  auto *p = static_cast<struct tcpmss_info *>(malloc(sizeof(struct tcpmss_info), M_TCPMSS, M_NOWAIT | M_ZERO));
  if (p == nullptr) return ENOMEM;
  memcpy(p->addr, req->addr, kAddrLen);
  p->mss = req->mss;
  p->refcnt = 1;
  patricia_node_init_length(&p->node, kAddrLen);
  *out = p;
  return 0;
}

struct tcpmss_info *tcpmss_find_mssinfo_node(struct patroot *tree, const uint8_t *addr) {
  struct patnode *n = patricia_get(tree, kAddrLen, addr);
  return n != nullptr ? peer_of(n) : nullptr;
}

int tcpmss_delete_mssinfo_node(struct patroot *tree, struct tcpmss_info *p) {
  if (tree == nullptr || p == nullptr) return EINVAL;
  if (patricia_get(tree, kAddrLen, p->addr) == &p->node) (void)patricia_delete(tree, &p->node);
  free(p, M_TCPMSS);
  return 0;
}

int tcpmss_set_mssinfo(struct tcpcb *tp, const struct tcpmss_req *req) {
  if (req->scope == TCPMSS_SCOPE_CONN) {
    switch (req->op) {
      case TCPMSS_OP_ADD:
      case TCPMSS_OP_CHANGE:
        tp->adv_mss = req->mss;
        return 0;
      case TCPMSS_OP_DELETE:
        tp->adv_mss = 0;
        return 0;
      default:
        return EINVAL;
    }
  }
  if (req->scope != TCPMSS_SCOPE_TABLE) return EINVAL;

  struct inpcb *inp = tp->inpcb;
  int lrid = inp->socket != nullptr ? inp->socket->so_lrid : SO_LRID_NONE;
  int af = pcb_family(tp);
  if (req->op == TCPMSS_OP_ADD) return add_setting(tp, req, lrid, inp->local_port, af);
  if (req->op != TCPMSS_OP_DELETE && req->op != TCPMSS_OP_CHANGE) return EINVAL;

  struct tcpmss_rtb_aux *t = find_table(lrid, inp->local_port, af, request_name(req));
  struct tcpmss_info *p = t != nullptr ? tcpmss_find_mssinfo_node(&t->peers, req->addr) : nullptr;
  if (p == nullptr) return 0;
  if (req->op == TCPMSS_OP_CHANGE)
    p->mss = req->mss;
  else if (p->mss == req->mss)
    delete_setting(tp, t, p);
  return 0;
}

uint16_t tcpmss_get_mss_value(int af, const char *rtbname, const void *addr, uint16_t port, int lrid) {
  struct tcpmss_rtb_aux *t = tcpmss_find_rtb_aux_node(lrid, port, af, rtbname);
  if (t == nullptr) return 0;
  uint8_t key[kAddrLen] = {};
  memcpy(key, addr, af == kAfInet ? 4 : kAddrLen);
  struct tcpmss_info *p = tcpmss_find_mssinfo_node(&t->peers, key);
  return p != nullptr ? p->mss : 0;
}

void tcpmss_rtb_aux_delete(struct rtb *rtb) {
  if ((rtb->rtb_af != kAfInet && rtb->rtb_af != kAfInet6) || tcpmss_rtb_aux_root == nullptr) return;
  uint8_t head[kKeyHead];
  put_key_head(head, rtb->rtb_lrid, 0, rtb->rtb_af);
  constexpr uint16_t kPrefixBits = 4 * 8;  // every local port of the table's router and family
  struct patnode *n = patricia_subtree_match(tcpmss_rtb_aux_root, kPrefixBits, head);
  while (n != nullptr) {
    struct patnode *next = patricia_subtree_next(tcpmss_rtb_aux_root, n, kPrefixBits);
    struct tcpmss_rtb_aux *t = table_of(n);
    if (strcmp(reinterpret_cast<const char *>(t->key + kKeyHead), rtb->rtb_name) == 0) {
      clear_peers(t);
      (void)patricia_delete(tcpmss_rtb_aux_root, &t->node);
      free_table(t);
    }
    n = next;
  }
  drop_root_if_empty();
}
