// Sockets bound to SAs of the SA database, per peer, and the two packet
// tags the layers hand each other: the socket that sent a packet (42) and
// the SA that authenticated or decrypted a received one (43).
//
// A socket's nodes are keyed by logical unit, route table and address as
// its flags choose. Output finds the outbound SA of a packet by the node's
// SA name (the oldest SA of that name); input checks that a packet was
// protected by the SA bound for its peer, or that clear text is allowed.
// Callers serialise every call; memory is taken without waiting.

#include "netkey/ipsec_sainfo.h"

#include "netinet/in.h"
#include "netinet6/in6_subr.h"
#include "netkey/ipsec_output.h"
#include "netkey/ipsec_sadb.h"
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

// Turns socket option calls into a tree of nodes per socket, each tying a peer key to an SA name,
// and consults that tree for packets in both directions. ipsec_set_sainfo_in_sock and
// ipsec_copy_sainfo fill the tree; find_sa and inbound_valid build a key with
// ipsec_sainfo_build_key and look it up. Keys are compared whole, so a field that is not in use
// has to be zero on both sides. Nodes hold names instead of SA pointers and the name is resolved
// or compared per packet, so a binding does not depend on the life of one SA record. Both packet
// tags go through set_aux and get_aux.
#define SAI_DEBUG(pri, ...)                                                           \
  do {                                                                                \
    if (ipsec_debug != 0 && ipsec_debug_level >= (pri)) kern_log((pri), __VA_ARGS__); \
  } while (0)

// Indexed by the option's operation; slot 0 only fills the gap, since operation 0 is refused
// before the name is used.
const char *const kOpNames[] = {"?", "Add", "Delete", "Delete all"};

constexpr int kProtoTcp = 6;
constexpr const char kInternalSa[] = "__quorval_internal_ipsec_sa__";

// Tag 43's payload: the SA as the database can find it again (a bare
// pointer, holding no reference, would dangle once the SA is deleted).
struct sa_tag {
  uint32_t spi;
  uint16_t index;
  uint8_t proto;
  uint8_t pad;
};

// The cast holds only while sainfo_node is the first member of struct sainfo.
struct sainfo *node_of(struct patnode *n) { return reinterpret_cast<struct sainfo *>(n); }

// Gives 0 when the socket has no protocol or domain; find_sa and inbound_valid refuse that family
// on a socket with IPsec enabled.
int family_of(const struct socket *so) {
  return so->so_proto != nullptr && so->so_proto->pr_domain != nullptr ? so->so_proto->pr_domain->dom_family : 0;
}

// The source may fill its 32 bytes with no terminator, so the scan is bounded by the field as well
// as by the destination, and the result always ends in zero.
void copy_name(char *dst, size_t len, const char *src) {
  size_t n = 0;
  while (n < len - 1 && n < IPSEC_SAINFO_NAMELEN && src[n] != 0) n++;
  memcpy(dst, src, n);
  dst[n] = 0;
}

int ipsec_init_sainfo_node(struct sainfo **out, const uint8_t *value) {
  if (out == nullptr || value == nullptr) {
    SAI_DEBUG(LOG_ERR, "%s(%d): Error in input\n", __func__, __LINE__);
    return EINVAL;
  }
  auto *n = static_cast<struct sainfo *>(malloc(sizeof(struct sainfo), M_SECA, M_NOWAIT | M_ZERO));
  if (n == nullptr) {
    SAI_DEBUG(LOG_ERR, "Unable to allocate memory for sainfo node\n");
    return ENOMEM;
  }
  // The option value is 4 bytes of operation and flags, 24 of key and 32 of name, 60 in total. The
  // reference count stays zero here, and the add operation raises it.
  memcpy(&n->sainfo_key, value + 4, IPSEC_SAINFO_KEYLEN);
  memcpy(n->sainfo_name, value + 4 + IPSEC_SAINFO_KEYLEN, IPSEC_SAINFO_NAMELEN);
  patricia_node_init_length(&n->sainfo_node, IPSEC_SAINFO_KEYLEN);
  *out = n;
  return 0;
}

int ipsec_add_sainfo_node(struct ipsec_sainfo *sai, struct sainfo *n) {
  if (sai == nullptr || n == nullptr) return EINVAL;
  if (ipsec_find_sainfo_node(sai, &n->sainfo_key) != nullptr) return 0;
  // The lookup above has ruled out an equal key, so a refusal here means the tree itself is
  // inconsistent.
  if (!patricia_add(&sai->sai_root, &n->sainfo_node))
    panic("Assertion %s failed!", "patricia_add(root, &sainfo->sainfo_node)");
  sai->sai_count++;
  return 0;
}

// Unlinks the node before freeing it and does not look at the reference count; the delete
// operation checks that first, while deleting the whole tree ignores it.
void ipsec_delete_sainfo_node(struct ipsec_sainfo *sai, struct sainfo *n) {
  if (!patricia_delete(&sai->sai_root, &n->sainfo_node))
    panic("Assertion %s failed!", "patricia_delete(root, &sainfo->sainfo_node)");
  sai->sai_count--;
  free(n, M_SECA);
}

struct sainfo *ipsec_dup_sainfo_node(const struct sainfo *from) {
  auto *n = static_cast<struct sainfo *>(malloc(sizeof(struct sainfo), M_SECA, M_NOWAIT | M_ZERO));
  if (n == nullptr) return nullptr;
  n->sainfo_key = from->sainfo_key;
  memcpy(n->sainfo_name, from->sainfo_name, IPSEC_SAINFO_NAMELEN);
  // The tree links are set up afresh and not copied, because those of the source belong to the
  // listener's tree.
  patricia_node_init_length(&n->sainfo_node, IPSEC_SAINFO_KEYLEN);
  return n;
}

void ipsec_dump_sainfo_node(const struct sainfo *n, int af, bool with_count, char *buf, size_t len) {
  char name[IPSEC_SAINFO_NAMELEN + 1];
  copy_name(name, sizeof name, n->sainfo_name);
  const uint8_t *a = n->sainfo_key.addr;
  size_t off = 0;
  auto put = [&](const char *fmt, auto... args) {
    // snprintf returns the length it wanted, so off can pass len after a cut piece. This test then
    // drops the later pieces and keeps len - off from wrapping.
    if (off >= len) return;
    const int k = snprintf(buf + off, len - off, fmt, args...);
    if (k > 0) off += static_cast<size_t>(k);
  };
  put("sa_name=%s ", name);
  put("ifl=%u", n->sainfo_key.ifl);
  put("rtbl_idx=%d", n->sainfo_key.rtb);
  if (af == AF_INET)
    put("addr=%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
  else
    put("addr=%s", ip6_sprintf(a));
  if (with_count) put("ref_cnt=%u", n->sainfo_refcnt);
  put(")");
}

void ipsec_dump_sainfo_tree(struct ipsec_sainfo *sai, int af) {
  // Syslog priorities grow as severity falls, so the tree is walked only at level 7 or above; at
  // level 4 errors and warnings are logged but no dump is made.
  if (ipsec_debug == 0 || ipsec_debug_level < LOG_DEBUG) return;
  for (struct patnode *p = patricia_find_next(&sai->sai_root, nullptr); p != nullptr;
       p = patricia_find_next(&sai->sai_root, p)) {
    char line[256];
    ipsec_dump_sainfo_node(node_of(p), af, true, line, sizeof line);
    kern_log(LOG_DEBUG, "%s\n", line);
  }
}

bool multicast(int af, const uint8_t *a) { return af == AF_INET ? (a[0] & 0xf0) == 0xe0 : a[0] == 0xff; }
// Matches fe80::/10: the mask keeps the top two bits of the second byte, so fe80 to febf pass and
// fec0 does not.
bool link_local(int af, const uint8_t *a) { return af == AF_INET6 && a[0] == 0xfe && (a[1] & 0xc0) == 0x80; }

struct m_tag *find_tag(struct mbuf *m, int type) { return m_tag_locate(m, 0, type, nullptr); }

// The tag of a type holding `len` bytes at its head, the one there kept.
void *set_aux(struct mbuf *m, int type, const void *value, int len) {
  if (m == nullptr) panic("ipsec_set_aux: NULL mbuf passed");
  struct m_tag *t = find_tag(m, type);
  if (value == nullptr) {
    if (t != nullptr) m_tag_delete(m, t);
    return nullptr;
  }
  // The new value is ignored when a tag of the type is present. To replace one, clear it first by
  // passing a null value.
  if (t != nullptr) return t + 1;
  t = m_tag_alloc(0, type, len, M_NOWAIT);
  if (t == nullptr) {
    SAI_DEBUG(LOG_ERR, "%s(%d): Unable to allocate memory for mbuf\n", "ipsec_set_aux", __LINE__);
    return nullptr;
  }
  memcpy(t + 1, value, static_cast<size_t>(len));
  t->mt_next = m->m_pkthdr.tags;
  m->m_pkthdr.tags = t;
  return t + 1;
}

void *get_aux(struct mbuf *m, int type) {
  if (m == nullptr) panic("No mbuf \n");
  struct m_tag *t = find_tag(m, type);
  return t != nullptr ? t + 1 : nullptr;
}

// The oldest outbound SA of a node's name; ok 0 when there is none.
struct ipsec_sa *outbound_sa(const struct sainfo *n, int *ok) {
  char name[IPSEC_SAINFO_NAMELEN + 1];
  copy_name(name, sizeof name, n->sainfo_name);
  // The search takes the raw 32-byte field; the terminated copy serves the log messages.
  struct sadb_head *h = ipsec_sadb_out_head(n->sainfo_name, IPSEC_SAINFO_NAMELEN);
  if (h == nullptr) {
    SAI_DEBUG(LOG_ERR, "%s(%d): Couldn't dereference the sa name = %s\n", "ipsec_find_sa_in_so", __LINE__, name);
    *ok = 0;
    return nullptr;
  }
  // A name can have a list head with no SA in it. That blocks sending just as an unknown name
  // does.
  if (h->sh_first == nullptr) {
    SAI_DEBUG(LOG_ERR, "%s(%d): Couldn't find the outbound SA in the %s list\n", "ipsec_find_sa_in_so", __LINE__,
              name);
    *ok = 0;
    return nullptr;
  }
  return h->sh_first;
}

// The null result has two meanings, told apart by ok: with ok 1 the packet may go in clear, with
// ok 0 it must not be sent. A socket without a record, or with IPsec not enabled, gives null and
// ok 1.
struct ipsec_sa *find_sa(struct socket *so, int af, const uint8_t *src, const uint8_t *dst, uint32_t ifl,
                         uint16_t rtb, int *ok) {
  *ok = 1;
  if (so == nullptr || so->so_sainfo == nullptr) return nullptr;
  struct ipsec_sainfo *sai = so->so_sainfo;
  if ((sai->sai_flags & IPSEC_SAINFO_F_ENABLED) == 0) return nullptr;
  if (af != AF_INET && af != AF_INET6) {
    SAI_DEBUG(LOG_ERR, "%s(%d): Unknown family number %d\n", "ipsec_find_sa_in_so", __LINE__, af);
    *ok = 0;
    return nullptr;
  }
  struct sainfo_key key;
  // On output the peer is the destination, so dst comes before src here.
  ipsec_sainfo_build_key(so, af, dst, src, ifl, rtb, 1, &key);
  uint32_t first;
  memcpy(&first, key.addr, 4);
  SAI_DEBUG(LOG_DEBUG, "%s(%p): doing SA look up ifl=%d, rtbl_idx=%d, dest=0x%x\n", "ipsec_find_sa_in_so",
            static_cast<void *>(so), static_cast<int>(key.ifl), key.rtb, first);
  struct sainfo *n = ipsec_find_sainfo_node(sai, &key);
  if (n == nullptr) {
    // With no node for the peer, IPSEC_SAINFO_F_CLEAR decides whether the packet may leave
    // unprotected.
    if ((sai->sai_flags & IPSEC_SAINFO_F_CLEAR) == 0) *ok = 0;
    return nullptr;
  }
  return outbound_sa(n, ok);
}

// The peer's address as the log messages name it.
const char *peer_text(int af, const uint8_t *peer, char (&addr)[64]) {
  if (af == AF_INET6) {
    uint8_t a6[16] = {};
    // A null peer is shown as the zero address, so a log line never reads through it.
    if (peer != nullptr) memcpy(a6, peer, 16);
    snprintf(addr, sizeof addr, "%s", ip6_sprintf(a6));
  } else {
    uint8_t a4[4] = {};
    if (peer != nullptr) memcpy(a4, peer, 4);
    snprintf(addr, sizeof addr, "%u.%u.%u.%u", a4[0], a4[1], a4[2], a4[3]);
  }
  return addr;
}

bool inbound_valid(struct mbuf *m, struct socket *so, int af, const uint8_t *peer, const uint8_t *local,
                   uint32_t ifl, uint16_t rtb) {
  static const char fn[] = "ipsec_is_inbound_pkt_valid";
  if (m == nullptr || so == nullptr) return true;
  struct ipsec_sainfo *sai = so->so_sainfo;
  // A socket without a record reads as having no flags, which makes it a socket without IPsec in
  // the tests below.
  const uint16_t flags = sai != nullptr ? sai->sai_flags : 0;
  const bool protected_pkt = get_aux(m, IPSEC_TAG_SA) != nullptr;
  // A socket without IPsec takes every packet that came in the clear.
  if ((flags & IPSEC_SAINFO_F_ENABLED) == 0 && !protected_pkt) return true;
  struct sainfo *n = nullptr;
  struct sainfo_key key = {};
  if ((flags & IPSEC_SAINFO_F_ENABLED) != 0) {
    if (af != AF_INET && af != AF_INET6) {
      SAI_DEBUG(LOG_ERR, "%s(%d): Unknown family number %d\n", fn, __LINE__, af);
      return false;
    }
    // On input the peer is the packet's source and the local address its destination, the reverse
    // of find_sa.
    ipsec_sainfo_build_key(so, af, peer, local, ifl, rtb, 0, &key);
    n = ipsec_find_sainfo_node(sai, &key);
  }
  char addr[64];
  if (protected_pkt) {
    // A packet whose SA is gone since it was processed is refused too.
    struct ipsec_sa *sa = n != nullptr ? ipsec_get_sa_from_mbuf(m) : nullptr;
    // The names are compared, not the SA records, so any SA carrying the bound name satisfies the
    // node. The tag must still resolve to a live SA.
    if (n != nullptr && sa != nullptr &&
        strncmp(n->sainfo_name, sa->sa_name, IPSEC_SAINFO_NAMELEN) == 0)
      return true;
    // A node exists, but the packet's SA is gone or carries another name.
    if (n != nullptr) {
      SAI_DEBUG(LOG_WARNING, "%s(%d): SA passed to a wrong socket\n", fn, __LINE__);
      return false;
    }
    // No node matched. A protected packet sent to a socket without IPsec also ends here and is
    // refused.
    SAI_DEBUG(LOG_ERR, "%s(%d): Socket option not set with the addr=%s, ifl=%d, rtbl_idx=%d, so=%p\n", fn, __LINE__,
              peer_text(af, peer, addr), static_cast<int>(ifl), rtb, static_cast<void *>(so));
    if (sai != nullptr) ipsec_dump_sainfo_tree(sai, af);
    return false;
  }
  // A clear packet gets this far only on a socket with IPsec enabled. Without a node the CLEAR
  // flag decides; with a node the packet is refused below, even if that flag is set.
  if (n == nullptr) return (flags & IPSEC_SAINFO_F_ENABLED) == 0 || (flags & IPSEC_SAINFO_F_CLEAR) != 0;
  if (af == AF_INET6)
    SAI_DEBUG(LOG_ERR,
              "%s(%d): Packets are sent in clear to a socket with ipsec enabled; addr=%s, ifl=%d, rtbl_idx = %d\n", fn,
              __LINE__, peer_text(af, peer, addr), static_cast<int>(ifl), rtb);
  else if (so->so_proto != nullptr && so->so_proto->pr_protocol == kProtoTcp && m->m_len >= 34) {
    const uint8_t *ip = mtod(m, const uint8_t *);
    // The low four bits count 32-bit words: 5 gives 20 bytes, which puts the TCP flags at byte 33
    // and explains the minimum of 34 above. A longer header needs the second check: 15 gives 60,
    // so the flags are read only if more than 73 bytes are present.
    const int hl = (ip[0] & 0x0f) * 4;
    const uint8_t tcp_flags = m->m_len > hl + 13 ? ip[hl + 13] : 0;
    SAI_DEBUG(LOG_ERR,
              "%s(%d): Packets are sent in clear to a socket with ipsec enabled; addr=%s, ifl=%d, rtbl_idx=%d, tcp "
              "flags=0x%02x\n",
              fn, __LINE__, peer_text(af, peer, addr), static_cast<int>(ifl), rtb, tcp_flags);
  } else {
    SAI_DEBUG(LOG_ERR, "%s(%d): Packets are sent in clear to a socket with ipsec enabled; addr=%s, ifl=%d, rtbl_idx=%d\n",
              fn, __LINE__, peer_text(af, peer, addr), static_cast<int>(ifl), rtb);
  }
  return false;
}

}  // namespace

extern "C" {

void ipsec_init_sainfo_tree(struct ipsec_sainfo *sai) {
  // Initialising the root again would lose the nodes it links, so a record that has some is
  // skipped.
  if (sai == nullptr || sai->sai_count != 0) return;
  (void)patricia_root_init(&sai->sai_root, 0, IPSEC_SAINFO_KEYLEN, 0);
}

// Takes the first node afresh on each turn, because the node just handled has been freed and
// cannot serve to find the next.
void ipsec_delete_sainfo_tree(struct ipsec_sainfo *sai) {
  if (sai == nullptr) return;
  while (struct patnode *p = patricia_find_next(&sai->sai_root, nullptr)) ipsec_delete_sainfo_node(sai, node_of(p));
}

struct sainfo *ipsec_find_sainfo_node(struct ipsec_sainfo *sai, const struct sainfo_key *key) {
  // An empty tree is answered from the count, without touching the root.
  if (sai == nullptr || sai->sai_count == 0) return nullptr;
  struct patnode *p = patricia_get(&sai->sai_root, IPSEC_SAINFO_KEYLEN, key);
  return p != nullptr ? node_of(p) : nullptr;
}

void ipsec_sainfo_build_key(const struct socket *so, int af, const uint8_t *peer, const uint8_t *local, uint32_t ifl,
                            uint16_t rtb, int output, struct sainfo_key *key) {
  *key = {};
  const uint16_t flags = so->so_sainfo != nullptr ? so->so_sainfo->sai_flags : 0;
  const size_t alen = af == AF_INET6 ? 16 : 4;
  // The full mask has to match. With all three flags set, the packet's addresses decide which
  // fields go into the key, instead of all three being filled.
  if ((flags & IPSEC_SAINFO_F_ALL) == IPSEC_SAINFO_F_ALL) {
    // On output the group is the destination and the link-local address
    // the source; on input both are the packet's destination.
    const uint8_t *group = output ? peer : local;
    const bool by_unit = (group != nullptr && multicast(af, group)) || (local != nullptr && link_local(af, local));
    if (by_unit) {
      key->ifl = ifl;
    } else {
      key->rtb = rtb;
      if (peer != nullptr) memcpy(key->addr, peer, alen);
    }
    return;
  }
  // With fewer than three flags each field stands by itself: flags 0x05 fill the address and the
  // unit and leave rtb zero.
  if ((flags & IPSEC_SAINFO_F_ADDR) != 0 && peer != nullptr) memcpy(key->addr, peer, alen);
  if ((flags & IPSEC_SAINFO_F_IFL) != 0) key->ifl = ifl;
  if ((flags & IPSEC_SAINFO_F_RTB) != 0) key->rtb = rtb;
}

int ipsec_set_sainfo_in_sock(struct socket *so, const void *value) {
  static const char fn[] = "ipsec_set_sainfo_in_sock";
  if (so == nullptr || so->so_sainfo == nullptr || value == nullptr) return EINVAL;
  struct ipsec_sainfo *sai = so->so_sainfo;
  uint8_t v[IPSEC_SAINFO_LEN];
  // Copies the full 60 bytes whatever the operation, so the caller must supply that many even for
  // a delete of all nodes.
  memcpy(v, value, sizeof v);
  uint16_t op, flags;
  memcpy(&op, v, 2);
  memcpy(&flags, v + 2, 2);
  // The flags are replaced before the operation is checked, so a call that is refused below has
  // still changed them and enabled IPsec on the socket.
  sai->sai_flags = static_cast<uint16_t>(flags | IPSEC_SAINFO_F_ENABLED);
  memset(v + 2, 0, 2);
  if (op == 0 || op > IPSEC_SAINFO_DELETE_ALL) {
    SAI_DEBUG(LOG_ERR, "%s(%d): Unknown operational type = %d\n", fn, __LINE__, op);
    return EINVAL;
  }
  const int af = family_of(so);
  const char *name = reinterpret_cast<const char *>(v + 4 + IPSEC_SAINFO_KEYLEN);
  char shown[IPSEC_SAINFO_NAMELEN + 1];
  copy_name(shown, sizeof shown, name);
  struct sainfo *n = nullptr;
  if (op != IPSEC_SAINFO_DELETE_ALL) {
    // A delete has to carry a name too, although the node is then found by its key alone.
    if (name[0] == 0) {
      SAI_DEBUG(LOG_ERR, "%s(%d): No SA name in the input\n", fn, __LINE__);
      return EINVAL;
    }
    // Only the existence of the list head is tested, so a name whose list is empty passes here and
    // is caught by outbound_sa when a packet is sent.
    if ((sai->sai_flags & IPSEC_SAINFO_F_NEED_SA) != 0 && ipsec_sadb_out_head(name, IPSEC_SAINFO_NAMELEN) == nullptr) {
      // A missing SA of this one name is logged at debug priority instead of as an error; the call
      // fails either way.
      const int pri = strcmp(shown, kInternalSa) == 0 ? LOG_DEBUG : LOG_ERR;
      SAI_DEBUG(pri, "%s(%d): SA name %s is not found\n", fn, __LINE__, shown);
      return EINVAL;
    }
    struct sainfo_key key;
    memcpy(&key, v + 4, sizeof key);
    n = ipsec_find_sainfo_node(sai, &key);
  }
  if (ipsec_debug != 0 && ipsec_debug_level >= LOG_DEBUG) {
    char line[256] = "";
    if (n != nullptr) ipsec_dump_sainfo_node(n, af, true, line, sizeof line);
    kern_log(LOG_DEBUG, "%s(%p) --> %s\n", kOpNames[op], static_cast<void *>(so), line);
  }
  switch (op) {
    case IPSEC_SAINFO_ADD:
      // Adding a key that is present only raises its count, and the node keeps the name from the
      // first add.
      if (n == nullptr) {
        if (ipsec_init_sainfo_node(&n, v) != 0) {
          SAI_DEBUG(LOG_ERR, "%s(%d): ipsec_init_sainfo_node failed\n", fn, __LINE__);
          return ENOMEM;
        }
        if (ipsec_add_sainfo_node(sai, n) != 0) {
          SAI_DEBUG(LOG_ERR, "%s(%d): ipsec_add_sainfo_node failed\n", fn, __LINE__);
          // The node never entered the tree, so it is freed directly and the count is left alone.
          free(n, M_SECA);
          return EINVAL;
        }
      }
      n->sainfo_refcnt++;
      break;
    case IPSEC_SAINFO_DELETE:
      // A node goes when its count reaches zero: after two adds the first delete leaves it and the
      // second frees it. Deleting an unknown key is not an error.
      if (n != nullptr && --n->sainfo_refcnt == 0) ipsec_delete_sainfo_node(sai, n);
      break;
    default:
      // Only "delete all" gets here, since other values were refused above. Nodes go whatever
      // their counts.
      ipsec_delete_sainfo_tree(sai);
      break;
  }
  ipsec_dump_sainfo_tree(sai, af);
  return 0;
}

void ipsec_copy_sainfo(struct socket *head, struct socket *so, const struct ipsec_sa_selector *sel) {
  static const char fn[] = "ipsec_copy_sainfo";
  if (head == nullptr || so == nullptr || sel == nullptr || head->so_sainfo == nullptr || so->so_sainfo == nullptr)
    return;
  // The selector's unit and table are used as they come, so the caller has to zero the ones the
  // listener does not select on, or the lookup finds nothing. ipsec_sainfo_selflags tells which
  // ones count.
  struct sainfo_key key = {};
  key.ifl = sel->ifl;
  key.rtb = sel->rtb_id;
  // The selector keeps an IPv4 address in its last four bytes and the key in its first four, hence
  // the offset of 12.
  if (family_of(head) == AF_INET6)
    memcpy(key.addr, sel->src, 16);
  else
    memcpy(key.addr, sel->src + 12, 4);
  struct sainfo *from = ipsec_find_sainfo_node(head->so_sainfo, &key);
  if (from == nullptr) return;
  struct sainfo *n = ipsec_dup_sainfo_node(from);
  if (n == nullptr) {
    SAI_DEBUG(LOG_WARNING, "%s(%d): ipsec_dup_sainfo_node failed\n", fn, __LINE__);
    return;
  }
  if (ipsec_add_sainfo_node(so->so_sainfo, n) != 0) {
    SAI_DEBUG(LOG_ERR, "%s(%d): Couldn't add sainfo\n", fn, __LINE__);
    free(n, M_SECA);
    return;
  }
  // Reached only once a binding was found for the peer; on the earlier returns the new socket
  // keeps its own flags.
  so->so_sainfo->sai_flags = head->so_sainfo->sai_flags;
}

int ipsec_sainfo_selflags(const struct socket *so) {
  if (so == nullptr || so->so_sainfo == nullptr) return 0;
  // The three low flag bits have the same values as IPSEC_SEL_IFL, IPSEC_SEL_RTB and
  // IPSEC_SEL_SRC, so the mask needs no translation.
  return so->so_sainfo->sai_flags & IPSEC_SAINFO_F_ALL;
}

struct ipsec_sa *ipsec_find_sa_in_so(struct socket *so, struct in_addr src, struct in_addr dst, uint32_t out_ifl,
                                     uint16_t rtb_id, int *may_send) {
  // The addresses are in network byte order in memory, so their bytes can be used directly as the
  // key's. A null socket gets family 0, which does no harm because find_sa returns before it looks
  // at the family.
  return find_sa(so, so != nullptr ? family_of(so) : 0, reinterpret_cast<const uint8_t *>(&src),
                 reinterpret_cast<const uint8_t *>(&dst), out_ifl, rtb_id, may_send);
}

struct ipsec_sa *ipsec6_find_sa_in_so(struct socket *so, const uint8_t *src, const uint8_t *dst, uint32_t out_ifl,
                                      uint16_t rtb_id, int *may_send) {
  return find_sa(so, so != nullptr ? family_of(so) : 0, src, dst, out_ifl, rtb_id, may_send);
}

bool ipsec_is_inbound_pkt_valid(struct mbuf *m, struct socket *so, struct in_addr src, struct in_addr dst,
                                uint32_t rcv_ifl, uint16_t rtb_index) {
  // The source goes in as the peer and the destination as the local address, the order
  // inbound_valid expects.
  return inbound_valid(m, so, so != nullptr ? family_of(so) : 0, reinterpret_cast<const uint8_t *>(&src),
                       reinterpret_cast<const uint8_t *>(&dst), rcv_ifl, rtb_index);
}

bool ipsec6_is_inbound_pkt_valid(struct mbuf *m, struct socket *so, const uint8_t *src, const uint8_t *dst,
                                 uint32_t rcv_ifl, uint16_t rtb_index) {
  return inbound_valid(m, so, so != nullptr ? family_of(so) : 0, src, dst, rcv_ifl, rtb_index);
}

int ipsec_set_so_in_mbuf(struct mbuf *m, struct socket *so) {
  if (so == nullptr) {
    (void)set_aux(m, IPSEC_TAG_SOCKET, nullptr, 0);
    return 0;
  }
  // A socket with no nodes is not recorded, and the packet is left as it was.
  if (so->so_sainfo == nullptr || so->so_sainfo->sai_count == 0) return 0;
  // The tag stores the pointer's own bytes, hence &so; ipsec_peek_so_in_mbuf copies them back out.
  return set_aux(m, IPSEC_TAG_SOCKET, &so, sizeof so) != nullptr ? 0 : ENOMEM;
}

struct socket *ipsec_peek_so_in_mbuf(struct mbuf *m) {
  void *p = get_aux(m, IPSEC_TAG_SOCKET);
  struct socket *so = nullptr;
  if (p != nullptr) memcpy(&so, p, sizeof so);
  return so;
}

// Reads the tag and removes it, so a second call on the same packet returns null.
struct socket *ipsec_get_so_from_mbuf(struct mbuf *m) {
  struct socket *so = ipsec_peek_so_in_mbuf(m);
  if (so != nullptr) (void)set_aux(m, IPSEC_TAG_SOCKET, nullptr, 0);
  return so;
}

int ipsec_set_sa_in_mbuf(struct mbuf *m, const struct ipsec_sa *sa) {
  if (sa == nullptr) {
    (void)set_aux(m, IPSEC_TAG_SA, nullptr, 0);
    return 0;
  }
  // Copies the identifying fields while the SA is at hand, so the tag never has to follow the
  // pointer later.
  const struct sa_tag t = {sa->sa_spi, sa->sa_index, sa->sa_proto, 0};
  return set_aux(m, IPSEC_TAG_SA, &t, sizeof t) != nullptr ? 0 : ENOMEM;
}

struct ipsec_sa *ipsec_get_sa_from_mbuf(struct mbuf *m) {
  const void *p = get_aux(m, IPSEC_TAG_SA);
  if (p == nullptr) return nullptr;
  struct sa_tag t;
  memcpy(&t, p, sizeof t);
  struct ipsec_sa *sa = ipsec_sadb_lookup_index(t.index);
  // An index can be given to another SA after a delete, so the SPI and protocol have to agree as
  // well. If index 5 had SPI 0x100 when the tag was set and now has 0x200, the result is null and
  // inbound_valid refuses the packet.
  return sa != nullptr && sa->sa_spi == t.spi && sa->sa_proto == t.proto ? sa : nullptr;
}

}  // extern "C"
