// The SA download to encryption-services cards: the cookie of each
// card-processed SA, slot 23's SA add and delete messages with their keys
// as the test peer reads them byte for byte, the per-peer channels of
// inbound SAs and of outbound SAs over a tunnel (peers on listener slots 5
// and 37), and that no key byte outlives its message or reaches a log:
// neither in the built message nor in the packet buffers the peer layer
// and the transport free. The test peer's card keeps what it downloads and
// ties the packets of an IPsec tunnel unit, led by their rewrites, to the
// outbound SA each names.
//
// SAs come from the SA store the routing socket drives; the IPsec module's
// key operation is this file's.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../net/ifnet_fixture.h"
#include "../netrtsock/rts_fixture.h"
#include "kmem_hooks.h"
#include "mbuf_wipe_watch.h"
#include "peer_ipc_fixture.h"

#include "lib/libifstate/rtsock_ifstate.h"
#include "net/if_dev.h"
#include "net/if_tree.h"
#include "net/if_var_req.h"
#include "ipsec_family_fixture.h"
#include "peer/es_sa_card.h"
#include "netinet/if_ipsec.h"
#include "netinet/if_ipsec_if.h"
#include "netinet/in_var.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/nh_index.h"
#include "sys/mbuf.h"
#include "netkey/ipsec_if.h"
#include "netkey/ipsec_sadb.h"
#include "netpfe/if_pfe.h"
#include "netpfe/if_pfe_config.h"
#include "netpfe/if_pfe_es.h"
#include "netpfe/if_pfe_ifmsg.h"
#include "netpfe/pfe_peer.h"
#include "netrtsock/rts_if_ifstate.h"
#include "netrtsock/rtsock_sadb.h"
#include "platform/qrv_syscaps.h"
#include "sys/errno.h"
#include "sys/syslog.h"

// The table the route-class tests hand out for its family and id.
extern struct rtb *rt_pfe_stats_table;

// The SA messages whose memory went back, as they were then.
namespace sadbt {
std::vector<std::vector<uint8_t>> freed;
bool watching = false;
}  // namespace sadbt
extern "C" void __real_peer_free_ipc(void *payload);
extern "C" void __wrap_peer_free_ipc(void *payload) {
  if (sadbt::watching && payload != nullptr) {
    const struct ipc_msg_hdr *h = peer_ipc_hdr(payload);
    const bool sa = (h->type == 3 && h->subtype == 10) || (ntohs(h->type) == 3 && ntohs(h->subtype) == 10);
    if (sa) {
      const auto *b = static_cast<const uint8_t *>(payload);
      sadbt::freed.emplace_back(b, b + IF_PFE_ES_SA_MSG_LEN);
    }
  }
  __real_peer_free_ipc(payload);
}

namespace tnpt {
namespace {

uint32_t be(const bytes &b, size_t at, int width) {
  uint32_t v = 0;
  for (int i = 0; i < width; i++) v = v << 8 | b.at(at + i);
  return v;
}
struct sub {
  uint16_t type, subtype;
  bytes body;
};
std::vector<sub> subs_in(const bytes &packet) {
  std::vector<sub> out;
  for (size_t off = 8; off + 8 <= packet.size();) {
    const uint32_t len = be(packet, off + 4, 2);
    out.push_back({static_cast<uint16_t>(be(packet, off, 2)), static_cast<uint16_t>(be(packet, off + 2, 2)),
                   bytes(packet.begin() + off + 8, packet.begin() + std::min(packet.size(), off + 8 + len))});
    off += 8 + len;
  }
  return out;
}

// The IPsec module: the key blocks are the key's bytes, each plus one,
// then the bytes from the twentieth on, each turned over.
int test_key_blocks(const struct ipsec_sa_key *enc, uint8_t *first, uint8_t *second) {
  const uint32_t n = enc->bits / 8;
  for (int i = 0; i < IPSEC_KEY_BLOCK_LEN; i++) {
    first[i] = n != 0 ? static_cast<uint8_t>(enc->key[i % n] + 1) : 0;
    second[i] = n != 0 ? static_cast<uint8_t>(~enc->key[(i + 20) % n]) : 0;
  }
  return 0;
}
const struct ipsec_module_ops kModule = {nullptr, nullptr, test_key_blocks};

constexpr uint16_t kDev = 40;
constexpr uint32_t kUnit = 400, kEncapUnit = 500;
constexpr uint8_t kFpc = 1;
const char kEncKey[] = "SECRETKEY-ENCRYPTION-24B";  // 24 bytes
const char kAuthKey[] = "SECRETKEY-AUTH-20B!!";     // 20 bytes

struct sa_spec {
  uint16_t index = 5;
  const char *name = "sa-a";
  uint16_t type = 2, dir = SADB_DIR_IN, mode = 0;
  uint8_t proto = 50;
  uint32_t spi = 0x11223344, aux = 0, seq = 0;
  uint16_t enc_code = 3, auth_code = 2;
  bool enc = true, auth = true;
  uint32_t local = 0x0a000001, remote = 0x0a000002;  // network order on the wire
  uint32_t ifl = kUnit;
  const char *dev = nullptr;  // the unit named by its device and number instead
  uint32_t subunit = 0;
};

class SadbPfe : public PeerIpc {
 protected:
  void SetUp() override {
    PeerIpc::SetUp();
    if_pfe_msg_init();
    rtst::route_clients_init();
    if (rts_ifstate_methods_of(RTS_IFSTATE_IFD) == nullptr) rts_if_ifstate_init(nullptr);
    if (rts_ifstate_methods_of(RTS_IFS_SADB) == nullptr) rts_ipsec_ifstate_init(nullptr);
    caps_ = *qrv_cap_p;
    slots_ = qrv_router_max_fpc_slots;
    qrv_router_max_fpc_slots = 8;
    qrv_cap_p->replica = 0;
    h_ = std::make_unique<iftest::hierarchy>();
    ipsec_module_vector = &kModule;
    sadbt::freed.clear();
    sadbt::watching = true;
    ifmedia_t media = {};
    media.ifm_fpc_slot = kFpc;
    media.ifm_porttype = IF_PFE_ES_PORTTYPE;
    struct ifdconfig_req req = {};
    req.idr_media = &media;
    req.idr_index = kDev;
    ASSERT_EQ(if_pfe_es_ifd_add(nullptr, IFOP_ADD, 8, "es-1/0/0", &req, &dev_), 0);
    unit_ = h_->unit(dev_, 0, kUnit);
    ipsec_fam_ = std::make_unique<ipsectest::family>(unit_);
    fam_ = ipsec_fam_->iff();
    encap_ = h_->unit(dev_, 1, kEncapUnit);
    mark_log();
  }
  void TearDown() override {
    if (vector_set_) peer_update_vector_register(PFE_PEER_CLASS_PFE, saved_vector_);
    sadbt::watching = false;
    ipsec_sadb_flush();
    for (struct pfe_peer *p : cards_) learnt(p);
    for (ifl_t *l = ifl_findnext(dev_, nullptr); l != nullptr; l = ifl_findnext(dev_, nullptr)) ifl_remove(l);
    EXPECT_EQ(dev_->ifd_ops.ifdconfig(dev_, IFOP_DELETE, nullptr), 0);
    ipsec_module_vector = nullptr;
    h_.reset();
    *qrv_cap_p = caps_;
    qrv_router_max_fpc_slots = slots_;
    PeerIpc::TearDown();
  }

  struct pfe_peer *card(uint32_t listener) {
    if (so_ == nullptr) so_ = connect_peer();
    for (; next_ < listener; next_++)
      if (add_peer(10, next_, PFE_PEER_CLASS_PFE, nullptr) == nullptr) return nullptr;
    // An engine that takes SA records: their deletes wait for it.
    struct pfe_peer *p = add_peer(
        {.type = 10, .index = listener, .cls = PFE_PEER_CLASS_PFE, .interests = 1ull << RTS_IFS_SADB, .so = so_});
    if (p == nullptr) return nullptr;
    next_ = listener + 1;
    p->peer_slot = kFpc;
    for (int st : {10, int{IFM_ES_IFL_CHANNEL_ADD}, int{IFM_ES_IFL_CHANNEL_DELETE}})
      p->peer_rcv_table[PFE_RCV_IFM_CODES + st] = PFE_RCV_SLOT_OR_ALL;
    cards_.push_back(p);
    return p;
  }
  static void learnt(struct pfe_peer *p) {
    while (struct rts_ifstate *r = rts_ifstate_get_next(p->peer_ifs_client)) rts_ifstate_dispose(r, p->peer_ifs_client);
  }
  // An SA of the store; a card-processed one takes its cookie in the add.
  // Without `download` it is added as a manual SA and only then marked as
  // the cards', so that the driver's own refusals can be tried on it.
  struct ipsec_sa *sa(const sa_spec &s, bool download = true) {
    std::vector<uint8_t> enc(4 + 24), auth(4 + 20), local(8), remote(8);
    const uint16_t eb = 24 * 8, ab = 20 * 8;
    memcpy(enc.data(), &s.enc_code, 2);
    memcpy(enc.data() + 2, &eb, 2);
    memcpy(enc.data() + 4, kEncKey, 24);
    memcpy(auth.data(), &s.auth_code, 2);
    memcpy(auth.data() + 2, &ab, 2);
    memcpy(auth.data() + 4, kAuthKey, 20);
    local[0] = remote[0] = 8;
    local[1] = remote[1] = 2;
    memcpy(local.data() + 4, &s.local, 4);
    memcpy(remote.data() + 4, &s.remote, 4);
    struct sadb_request q = {};
    q.ifl = s.ifl;
    q.af = IF_AF_INET;
    q.type = download ? s.type : 1;
    q.mode = s.mode;
    q.dir = s.dir;
    q.proto = s.proto;
    q.spi = s.spi;
    q.aux_spi = s.aux;
    q.replay = s.seq;
    q.enc = s.enc ? enc.data() : nullptr;
    q.auth = s.auth ? auth.data() : nullptr;
    q.local = local.data();
    q.remote = remote.data();
    if (s.dev != nullptr) q.dev = s.dev, q.devlen = static_cast<uint32_t>(strlen(s.dev)), q.subunit = s.subunit;
    struct ipsec_sa *out = nullptr;
    EXPECT_EQ(ipsec_sadb_request(1, s.index, static_cast<uint32_t>(strlen(s.name)), s.name, &q, &out), 0);
    EXPECT_EQ(ipsec_sadb_request(4, s.index, 0, "", &q, &out), 0);
    if (out == nullptr) return nullptr;
    EXPECT_NE(out->sa_ifs, nullptr);
    out->sa_type = s.type;
    return out;
  }
  // Slot 23 for one peer; what every card received since the last look.
  int deliver(struct pfe_peer *p, int op, struct rts_ifstate *ifs, void *owner) {
    return sadb_pfe_update(p, op, ifs, owner);
  }
  std::vector<sub> got() {
    for (struct pfe_peer *p : cards_) EXPECT_EQ(peer_flush(p), 0);
    std::vector<bytes> all = received();
    std::vector<sub> out;
    for (size_t i = seen_; i < all.size(); i++)
      for (const sub &s : subs_in(all[i]))
        if (s.type == 3) out.push_back(s);
    seen_ = all.size();
    return out;
  }
  // A peer's queue drained as its proxy drains it, through the engines'
  // own update routines: each record handed to the peer, then the card
  // reads what reached the engine.
  void drain(struct pfe_peer *p, tnp_peer::es_sa_card &c) {
    if (!vector_set_) {
      saved_vector_ = peer_update_vectors[PFE_PEER_CLASS_PFE];
      peer_update_vector_register(PFE_PEER_CLASS_PFE, pfe_peer_update_vector);
      vector_set_ = true;
    }
    struct rts_ifcl *cl = p->peer_ifs_client;
    while (struct rts_ifstate *r = rts_ifstate_get_next(cl)) {
      EXPECT_NE(peer_deliver_msg(p, r), 0);
      rts_ifstate_dispose(r, cl);
    }
    for (const sub &x : got()) c.read(x.type, x.subtype, x.body);
  }
  static struct rts_sadb_ifstate *rec(struct rts_ifstate *ifs) {
    return reinterpret_cast<struct rts_sadb_ifstate *>(ifs);
  }
  // Deletes an SA from the store: its record carries the delete.
  struct rts_ifstate *remove(struct ipsec_sa *s) {
    struct rts_ifstate *ifs = s->sa_ifs;
    const struct sadb_request q = {};
    EXPECT_EQ(ipsec_sadb_request(3, s->sa_index, 0, "", &q, nullptr), 0);
    return ifs;
  }
  bool logged(int pri, const std::string &line) const {
    const auto &log = kmem::log();
    for (size_t i = log_from_; i < log.size(); i++)
      if (log[i].first == pri && log[i].second == line) return true;
    return false;
  }
  bool any_log_has(const std::string &needle) const {
    for (const auto &[pri, line] : kmem::log())
      if (line.find(needle) != std::string::npos) return true;
    return false;
  }
  void mark_log() { log_from_ = kmem::log().size(); }

  std::unique_ptr<iftest::hierarchy> h_;
  ifd_t *dev_ = nullptr;
  ifl_t *unit_ = nullptr, *encap_ = nullptr;
  std::unique_ptr<ipsectest::family> ipsec_fam_;  // the unit's IPv4 family
  iff_t *fam_ = nullptr;
  std::vector<struct pfe_peer *> cards_;
  struct socket *so_ = nullptr;
  uint32_t next_ = 0;
  size_t seen_ = 0, log_from_ = 0;
  struct qrv_kernel_caps caps_ = {};
  int slots_ = 0;
  peer_update_fn *const *saved_vector_ = nullptr;
  bool vector_set_ = false;
};

using sadb_pfe = SadbPfe;

// The add message as the card reads it, built here from the SA's values.
bytes expected_add(const sa_spec &s, uint16_t cookie) {
  bytes b(IF_PFE_ES_SA_MSG_LEN, 0);
  auto w32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  };
  w32(0, kDev);
  b[4] = 1;
  w32(8, s.spi);  // the SPIs in network order
  w32(12, s.aux);
  w32(16, s.mode == 0 ? 1 : s.mode == 32 ? 3 : 0);
  b[20] = static_cast<uint8_t>(cookie >> 8);
  b[21] = static_cast<uint8_t>(cookie);
  w32(22, s.dir == SADB_DIR_IN ? s.local : s.remote);  // the address read as a host-order word
  struct ipsec_sa_key k = {};
  k.bits = 24 * 8;
  memcpy(k.key, kEncKey, 24);
  if (s.enc) (void)test_key_blocks(&k, &b[26], &b[46]);
  if (s.auth) memcpy(&b[66], kAuthKey, 20);
  b[90] = s.aux != 0 ? 2 : s.proto == 51 ? 1 : 0;
  b[91] = s.enc ? 24 : 0;
  b[92] = !s.enc ? 0 : s.enc_code == 2 ? 1 : s.enc_code == 3 ? 2 : 0;
  b[93] = s.auth ? 20 : 0;
  b[94] = !s.auth ? 0 : s.auth_code == 2 ? 2 : s.auth_code == 3 ? 1 : 0;
  b[95] = s.dir == SADB_DIR_OUT ? 1 : 0;
  b[97] = b[94] != 0;
  b[98] = 1;
  b[99] = b[92] != 0;
  if (s.dir == SADB_DIR_OUT) w32(100, s.seq);
  return b;
}
bytes expected_delete(const sa_spec &s, uint16_t cookie) {
  bytes b(IF_PFE_ES_SA_MSG_LEN, 0);
  for (int i = 0; i < 4; i++) b[i] = static_cast<uint8_t>(kDev >> (24 - 8 * i));
  b[4] = 2;
  for (int i = 0; i < 4; i++) b[8 + i] = static_cast<uint8_t>(s.spi >> (24 - 8 * i));
  b[12] = static_cast<uint8_t>(cookie >> 8);
  b[13] = static_cast<uint8_t>(cookie);
  const uint32_t a = s.dir == SADB_DIR_IN ? s.local : s.remote;
  for (int i = 0; i < 4; i++) b[14 + i] = static_cast<uint8_t>(a >> (24 - 8 * i));
  b[18] = s.aux != 0 ? 2 : s.proto == 51 ? 1 : 0;
  return b;
}

TEST_F(sadb_pfe, AddAndDeleteMessagesByteForByte) {
  struct pfe_peer *p = card(5);
  ASSERT_NE(p, nullptr);
  struct row {
    const char *what;
    sa_spec s;
  } rows[] = {
      {"inbound, tunnel mode 0, algorithm codes 3 and 2", {.index = 5, .name = "in", .dir = SADB_DIR_IN, .mode = 0}},
      {"outbound, mode 32, codes 2 and 3, its sequence number",
       {.index = 6, .name = "out", .dir = SADB_DIR_OUT, .mode = 32, .seq = 77, .enc_code = 2, .auth_code = 3}},
      {"AH without encryption, another mode", {.index = 7, .name = "ah", .mode = 4, .proto = 51, .enc = false}},
      {"a second word", {.index = 8, .name = "two", .aux = 0x99, .enc_code = 9, .auth_code = 9}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    struct ipsec_sa *s = sa(r.s);
    ASSERT_NE(s, nullptr);
    const uint16_t cookie = s->sa_cookie;
    learnt(p);
    rec(s->sa_ifs)->inbound = 0;  // no channel: the SA message alone
    EXPECT_EQ(deliver(p, 1, s->sa_ifs, &s->sa_ifs), 1);
    std::vector<sub> m = got();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].subtype, 10);
    EXPECT_EQ(m[0].body, expected_add(r.s, cookie));
    EXPECT_EQ(deliver(p, 2, s->sa_ifs, &s->sa_ifs), 1);
    EXPECT_TRUE(got().empty()) << "a change sends no SA message";
    struct rts_ifstate *ifs = remove(s);
    EXPECT_EQ(deliver(p, 3, ifs, nullptr), 1);
    m = got();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].body, expected_delete(r.s, cookie));
    learnt(p);
  }
}

TEST_F(sadb_pfe, InboundChannelsPerPeerAboveAndBelowSlot32) {
  struct pfe_peer *low = card(5), *high = card(37);
  ASSERT_NE(high, nullptr);
  struct ipsec_sa *s = sa({});
  ASSERT_NE(s, nullptr);
  learnt(low);
  learnt(high);
  struct rts_sadb_ifstate *r = rec(s->sa_ifs);
  EXPECT_EQ(r->inbound, 1) << "an inbound SA wants its channel from the start";
  const uint16_t cookie = s->sa_cookie;
  EXPECT_EQ(deliver(high, 1, s->sa_ifs, &s->sa_ifs), 1);
  std::vector<sub> m = got();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].subtype, 10) << "the SA first";
  EXPECT_EQ(m[1].subtype, IFM_ES_IFL_CHANNEL_ADD);
  EXPECT_EQ(be(m[1].body, 0, 4), kUnit);
  EXPECT_EQ(be(m[1].body, 8, 2), cookie);
  EXPECT_EQ(r->mask, 1ull << 37);
  EXPECT_EQ(r->slots[37], cookie);
  EXPECT_EQ(r->slots[5], 0xffff) << "the other peer has none yet";

  // The delete: the peer with a channel loses it, the other hears only of
  // the SA.
  struct rts_ifstate *ifs = remove(s);
  EXPECT_EQ(deliver(high, 3, ifs, nullptr), 1);
  EXPECT_EQ(deliver(low, 3, ifs, nullptr), 1);
  m = got();
  ASSERT_EQ(m.size(), 3u);
  int deletes = 0, channel_deletes = 0;
  for (const sub &x : m) {
    if (x.subtype == 10) {
      EXPECT_EQ(x.body[4], 2);
      deletes++;
    } else {
      EXPECT_EQ(x.subtype, IFM_ES_IFL_CHANNEL_DELETE);
      EXPECT_EQ(be(x.body, 0, 4), kUnit);
      EXPECT_EQ(be(x.body, 8, 2), cookie) << "the recorded channel";
      channel_deletes++;
    }
  }
  EXPECT_EQ(deletes, 2) << "each peer hears of the SA";
  EXPECT_EQ(channel_deletes, 1) << "only the peer that held a channel";
  EXPECT_EQ(r->mask, 0u);
  EXPECT_EQ(r->slots[37], 0xffff);
}

TEST_F(sadb_pfe, OutboundChannelFollowsTheTunnelsEncapsulatingUnit) {
  struct pfe_peer *p = card(37);
  ASSERT_NE(p, nullptr);
  struct if_tunnel *tun = ipsec_get_tunnel_from_iff(fam_);
  ASSERT_EQ(tun, ipsec_fam_->tunnel());
  struct ipsec_sa *s = sa({.index = 9, .name = "tun", .dir = SADB_DIR_OUT});
  ASSERT_NE(s, nullptr);
  // Without a bound encrypt next hop the family names no SA.
  mark_log();
  ASSERT_EQ(if_pfe_es_tunnel_set_encap_ifl(tun, encap_, 1), 0);
  EXPECT_TRUE(logged(LOG_DEBUG, "CRYPTO: if_pfe_es_tunnel_set_encap_ifl: No SA configured\n"));
  EXPECT_EQ(if_pfe_es_tunnel_encap_ifl(tun), nullptr);
  // The family's encrypt cookie leads to the SA through its cookie list.
  ipsec_fam_->bind(static_cast<uint16_t>(s->sa_cookie ^ 2), IPSEC_COOKIE_NONE);
  EXPECT_EQ(ipsec_get_sadb_entry_from_iff(fam_, static_cast<uint16_t>(s->sa_cookie ^ 2), 1), nullptr)
      << "a cookie the list does not hold";
  ipsec_fam_->bind(s->sa_cookie, IPSEC_COOKIE_NONE);
  EXPECT_EQ(ipsec_get_sadb_entry_from_iff(fam_, s->sa_cookie, 1), s);
  EXPECT_EQ(ipsec_get_sadb_entry_from_iff(fam_, IPSEC_COOKIE_NONE, 1), nullptr);
  learnt(p);
  struct rts_sadb_ifstate *r = rec(s->sa_ifs);
  EXPECT_EQ(r->inbound, 0);
  EXPECT_EQ(deliver(p, 1, s->sa_ifs, &s->sa_ifs), 1);
  std::vector<sub> m = got();
  ASSERT_EQ(m.size(), 1u) << "no encapsulating unit yet: the SA alone";

  // The tunnel gets its route: the SA is announced changed, and the change
  // gives the peer its channel with the encapsulating unit.
  ASSERT_EQ(if_pfe_es_tunnel_set_encap_ifl(tun, encap_, 2), 0);
  EXPECT_EQ(if_pfe_es_tunnel_encap_ifl(tun), encap_) << "a change without unit counts as a set";
  EXPECT_EQ(r->inbound, 1);
  EXPECT_EQ(deliver(p, 2, s->sa_ifs, &s->sa_ifs), 1);
  m = got();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].subtype, IFM_ES_IFL_CHANNEL_ADD);
  EXPECT_EQ(be(m[0].body, 4, 4), kEncapUnit);
  EXPECT_EQ(be(m[0].body, 10, 2), 1u);

  // The tunnel loses it: the change only takes the channel back.
  ASSERT_EQ(if_pfe_es_tunnel_set_encap_ifl(tun, nullptr, 3), 0);
  EXPECT_EQ(if_pfe_es_tunnel_encap_ifl(tun), nullptr);
  EXPECT_EQ(r->inbound, 0);
  EXPECT_EQ(deliver(p, 2, s->sa_ifs, &s->sa_ifs), 1);
  m = got();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].subtype, IFM_ES_IFL_CHANNEL_DELETE);
  EXPECT_EQ(r->mask, 0u);

  // The card asks to drop a channel: the SA stops wanting it.
  ASSERT_EQ(if_pfe_es_tunnel_set_encap_ifl(tun, encap_, 1), 0);
  EXPECT_EQ(if_pfe_es_remove_channel(unit_, s->sa_cookie, 1), 0);
  EXPECT_EQ(r->inbound, 0);
  mark_log();
  EXPECT_EQ(if_pfe_es_remove_channel(unit_, 999, 1), 0);
  EXPECT_TRUE(
      logged(LOG_DEBUG, "CRYPTO: if_pfe_es_remove_channel: could not locate SA with channel index 999 ifl 400\n"));
}

TEST_F(sadb_pfe, UpdatesThatSendNoSaMessage) {
  struct pfe_peer *p = card(5);
  ASSERT_NE(p, nullptr);
  // An SA the cards do not process: done for every peer, nothing sent.
  struct ipsec_sa *plain = sa({.index = 11, .name = "soft", .type = 1}, false);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(deliver(p, 1, plain->sa_ifs, &plain->sa_ifs), 1);
  EXPECT_TRUE(got().empty());
  // Without the IPsec module no SA message, but the channel.
  struct ipsec_sa *s = sa({.index = 12, .name = "nomod"});
  ASSERT_NE(s, nullptr);
  learnt(p);
  ipsec_module_vector = nullptr;
  EXPECT_EQ(deliver(p, 1, s->sa_ifs, &s->sa_ifs), 1);
  std::vector<sub> m = got();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].subtype, IFM_ES_IFL_CHANNEL_ADD);
  ipsec_module_vector = &kModule;
  // A replaced SA is sent as a delete even when the update says add.
  ASSERT_EQ(rts_sadb_ifstate_change(s, 1), 0);
  EXPECT_EQ(deliver(p, 1, s->sa_ifs, &s->sa_ifs), 1);
  m = got();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].subtype, 10);
  EXPECT_EQ(m[0].body[4], 2) << "a delete";
  EXPECT_EQ(m[1].subtype, IFM_ES_IFL_CHANNEL_DELETE);
}

TEST_F(sadb_pfe, CookiesOfCardProcessedSasOnly) {
  struct ipsec_sa *s = sa({.index = 13, .name = "c1"});
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->sa_cookie, 1) << "a decrypt cookie";
  EXPECT_EQ(rec(s->sa_ifs)->cookie, 1);
  struct ipsec_sa *o = sa({.index = 14, .name = "c2", .dir = SADB_DIR_OUT});
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->sa_cookie, 0) << "the mate of the family's decrypt cookie";
  struct ipsec_sa *soft = sa({.index = 15, .name = "c3", .type = 1}, false);
  EXPECT_EQ(if_pfe_es_sadb_config(soft, 1), 0);
  EXPECT_EQ(soft->sa_cookie, SADB_INDEX_NONE) << "not the cards'";
  EXPECT_EQ(if_pfe_es_sadb_config(nullptr, 1), EINVAL);
  struct ipsec_sa *lost = sa({.index = 16, .name = "c4", .ifl = 999}, false);
  mark_log();
  EXPECT_EQ(if_pfe_es_sadb_config(lost, 1), ENXIO);
  EXPECT_TRUE(logged(LOG_ERR, "CRYPTO:if_pfe_es_sadb_config: No iff configured, SA index 16.\n"));
  EXPECT_EQ(if_pfe_es_remove_cookie(lost), ENXIO);
  // A family on a device without a pool.
  ifd_t *ge = h_->device("ge-2/0/0", 41, IFDF_PRESENT);
  (void)h_->family(h_->unit(ge, 0, 410), IF_AF_INET);
  struct ipsec_sa *other = sa({.index = 17, .name = "c5", .ifl = 410}, false);
  mark_log();
  EXPECT_EQ(if_pfe_es_sadb_config(other, 1), EINVAL);
  EXPECT_TRUE(logged(LOG_ERR, "CRYPTO: Failed to get config  for ifd ge-2/0/0\n"));
  // Releasing gives the cookie back.
  EXPECT_EQ(if_pfe_es_sadb_config(s, 3), 0);
  uint16_t again = 0;
  iff_t other_family = {};
  ASSERT_EQ(if_pfe_es_cookie_alloc(if_pfe_es_pool_of(dev_), &other_family, 0, &again), 0);
  EXPECT_EQ(again, 3) << "1's mate 0 is still held";
  EXPECT_EQ(if_pfe_es_remove_cookie(o), 0);
  ASSERT_EQ(if_pfe_es_cookie_alloc(if_pfe_es_pool_of(dev_), &other_family, 1, &again), 0);
  EXPECT_EQ(again, 0);
}

TEST_F(sadb_pfe, NoKeyByteOutlivesItsMessageOrReachesALog) {
  struct pfe_peer *p = card(37);
  ASSERT_NE(p, nullptr);
  const int level = rts_ifstate_log_level;
  rts_ifstate_log_level = IFS_LOGLVL_CONSUMER;  // the consumer trace lines too
  struct ipsec_sa *s = sa({});
  ASSERT_NE(s, nullptr);
  learnt(p);
  rec(s->sa_ifs)->inbound = 0;  // the SA message alone
  EXPECT_EQ(deliver(p, 1, s->sa_ifs, &s->sa_ifs), 1);
  EXPECT_EQ(p->peer_sbuf, nullptr) << "the message left the coalescing buffer at once";
  std::vector<sub> m = got();
  ASSERT_GE(m.size(), 1u);
  EXPECT_EQ(bytes(m[0].body.begin() + 66, m[0].body.begin() + 86), bytes(kAuthKey, kAuthKey + 20))
      << "the card got the key";
  struct rts_ifstate *ifs = remove(s);
  EXPECT_EQ(deliver(p, 3, ifs, nullptr), 1);
  (void)got();
  ASSERT_EQ(sadbt::freed.size(), 2u) << "the add and the delete";
  for (const std::vector<uint8_t> &f : sadbt::freed)
    for (int i = IF_PFE_ES_SA_KEYS; i < IF_PFE_ES_SA_KEY_END; i++) ASSERT_EQ(f[i], 0) << "key byte " << i;
  EXPECT_FALSE(any_log_has("SECRETKEY"));
  rts_ifstate_log_level = level;
}

// The add and the delete over the card's connection: the coalescing
// buffer the add joins, the transport's copies for sending and the frames
// on the wire are freed with no key byte in them.
TEST_F(sadb_pfe, NoKeyByteIsLeftInTheFreedPacketBuffers) {
  struct pfe_peer *p = card(37);
  ASSERT_NE(p, nullptr);
  struct ipsec_sa *s = sa({});
  ASSERT_NE(s, nullptr);
  learnt(p);
  const bytes add = expected_add({}, s->sa_cookie);
  const bytes keys(add.begin() + IF_PFE_ES_SA_KEYS, add.begin() + 86);  // the key blocks and the key, no zeroes
  mbt::wipe_watch_start(mbt::wipe_windows(keys, 8));
  ASSERT_EQ(send_msg(p, 9, 1, 40, 7), 0);
  EXPECT_NE(p->peer_sbuf, nullptr) << "the add joins a buffer that holds another message";
  EXPECT_EQ(deliver(p, 1, s->sa_ifs, &s->sa_ifs), 1);
  std::vector<sub> m = got();
  bool keyed = false;
  for (const sub &x : m) keyed |= x.subtype == 10 && x.body == add;
  EXPECT_TRUE(keyed) << "the card got the add with its keys";
  struct rts_ifstate *ifs = remove(s);
  EXPECT_EQ(deliver(p, 3, ifs, nullptr), 1);
  (void)got();
  EXPECT_TRUE(run_until([&] { return so_->so_snd.sb_cc == 0; }, 2000)) << "every record acknowledged and freed";
  const mbt::wipe_report r = mbt::wipe_watch_stop();
  EXPECT_GT(r.marked, 0);
  EXPECT_GT(r.marked_shared, 0) << "the transport's copies carry the mark";
  EXPECT_EQ(r.marked_dirty, 0);
  EXPECT_EQ(r.leaks, 0) << (r.where.empty() ? "" : r.where[0]);
}

// An engine that takes SA records gets the add and the delete, and the
// SA's index stays held until it has read the delete.
TEST_F(sadb_pfe, TheIndexWaitsForTheEngineToReadTheDelete) {
  struct pfe_peer *p = card(6);
  ASSERT_NE(p, nullptr);
  struct ipsec_sa *s = sa({.index = 21, .name = "held"});
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(deliver(p, 1, s->sa_ifs, &s->sa_ifs), 1);
  (void)got();
  learnt(p);
  struct rts_ifstate *ifs = remove(s);
  ASSERT_NE(ifs, nullptr);
  EXPECT_TRUE(sadb_iftable_reserved(21));
  struct sadb_request q = {};
  q.type = 1;
  q.mode = 1;
  q.dir = SADB_DIR_IN;
  q.proto = 50;
  q.spi = 0x77;
  q.af = IF_AF_INET;
  EXPECT_EQ(ipsec_sadb_request(1, 21, 5, "again", &q, nullptr), ENOMEM) << "the index is still held";
  EXPECT_EQ(deliver(p, 3, ifs, nullptr), 1);
  std::vector<sub> m = got();
  ASSERT_FALSE(m.empty());
  EXPECT_EQ(m[0].body[4], 2) << "the card got the delete";
  learnt(p);
  EXPECT_FALSE(sadb_iftable_reserved(21)) << "released once the engine read it";
  EXPECT_EQ(ipsec_sadb_request(1, 21, 5, "again", &q, nullptr), 0);
}

TEST_F(sadb_pfe, TheCardsTableFollowsTheQueueAndADeletesIndexWaitsForTheLastEngine) {
  struct pfe_peer *a = card(5), *b = card(37);
  ASSERT_NE(b, nullptr);
  tnp_peer::es_sa_card ca, cb;
  auto run = [&](struct pfe_peer *p, tnp_peer::es_sa_card &c) { drain(p, c); };
  struct ipsec_sa *in = sa({.index = 20, .name = "in-a", .dir = SADB_DIR_IN, .spi = 0x01020304});
  struct ipsec_sa *out = sa({.index = 21, .name = "out-a", .dir = SADB_DIR_OUT, .spi = 0x0a0b0c0d, .seq = 5});
  ASSERT_NE(in, nullptr);
  ASSERT_NE(out, nullptr);
  run(a, ca);
  run(b, cb);
  for (tnp_peer::es_sa_card *c : {&ca, &cb}) {
    EXPECT_TRUE(c->faults().empty());
    ASSERT_EQ(c->sas().size(), 2u);
    const tnp_peer::es_sa &i = c->sas().at(in->sa_cookie);
    EXPECT_EQ(i.spi, 0x01020304u);
    EXPECT_FALSE(i.outbound);
    EXPECT_EQ(i.ifd, kDev);
    const tnp_peer::es_sa &o = c->sas().at(out->sa_cookie);
    EXPECT_EQ(o.spi, 0x0a0b0c0du);
    EXPECT_TRUE(o.outbound);
    EXPECT_EQ(o.auth_key, bytes(kAuthKey, kAuthKey + 20));
    EXPECT_EQ(o.key_blocks.size(), 40u);
    EXPECT_EQ(c->channels().count({kUnit, in->sa_cookie}), 1u) << "the inbound SA's channel";
  }

  // The delete: the index stays reserved until every engine has read it.
  const uint16_t index = in->sa_index, cookie = in->sa_cookie;
  (void)remove(in);
  EXPECT_EQ(sadb_iftable_reserved(index), 1);
  run(a, ca);
  EXPECT_EQ(ca.sas().count(cookie), 0u);
  EXPECT_EQ(ca.channels().count({kUnit, cookie}), 0u) << "its channel went with it";
  EXPECT_EQ(sadb_iftable_reserved(index), 1) << "one engine has yet to read the delete";
  EXPECT_EQ(cb.sas().count(cookie), 1u);
  run(b, cb);
  EXPECT_EQ(cb.sas().count(cookie), 0u);
  EXPECT_EQ(sadb_iftable_reserved(index), 0) << "the last reader releases it";
  EXPECT_TRUE(ca.faults().empty());
  EXPECT_TRUE(cb.faults().empty());
}

// What a tunnel family sends reaches the card led by the rewrite of its
// outbound SA: the card ties it to the SA it downloaded by cookie, SPI and
// destination, and refuses a rewrite that names an inbound SA, another SPI
// or an SA it has been told is gone.
TEST_F(sadb_pfe, TheCardTiesEachRewrittenPacketToTheSaItDownloaded) {
  struct pfe_peer *p = card(5);
  ASSERT_NE(p, nullptr);
  tnp_peer::es_sa_card c;
  auto run = [&] { drain(p, c); };
  struct ipsec_sa *out = sa({.index = 30, .name = "out", .dir = SADB_DIR_OUT, .spi = 0x0a0b0c0d});
  struct ipsec_sa *in = sa({.index = 31, .name = "in", .dir = SADB_DIR_IN, .spi = 0x01020304});
  struct ipsec_sa *bundle =
      sa({.index = 32, .name = "ah-esp", .dir = SADB_DIR_OUT, .proto = 51, .spi = 0x0b0c0d0e, .aux = 0x0c0d0e0f});
  ASSERT_NE(out, nullptr);
  ASSERT_NE(in, nullptr);
  ASSERT_NE(bundle, nullptr);
  run();

  bytes dgram(48, 0);
  dgram[0] = 0x45;
  dgram[3] = 48;
  for (size_t i = 20; i < dgram.size(); i++) dgram[i] = static_cast<uint8_t>(i);
  auto packet = [&](const struct ipsec_sa *s, uint16_t cookie) {
    uint8_t rw[IPSEC_RW_BUNDLE_LEN] = {};
    const uint32_t n = ipsec_encrypt_rewrite(s, cookie, rw);
    bytes b(rw, rw + n);
    b.insert(b.end(), dgram.begin(), dgram.end());
    return b;
  };
  const bytes whole = packet(out, out->sa_cookie);
  struct ipsec_sa other = *out;
  other.sa_spi = htonl(0x0a0b0c0e);
  const struct {
    const char *what;
    bytes p;
    bool taken;
    uint8_t code;
    uint32_t aux;
  } rows[] = {
      {"the outbound SA", whole, true, 4, 0},
      {"the bundle with its second SPI", packet(bundle, bundle->sa_cookie), true, 5, 0x0c0d0e0f},
      {"an inbound SA's cookie", packet(out, in->sa_cookie), false, 0, 0},
      {"another SPI", packet(&other, out->sa_cookie), false, 0, 0},
      {"a cut rewrite", bytes(whole.begin(), whole.begin() + 20), false, 0, 0},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    const size_t faults = c.faults().size(), taken = c.packets().size();
    EXPECT_EQ(c.packet(row.p), row.taken);
    EXPECT_EQ(c.faults().size() - faults, row.taken ? 0u : 1u);
    if (!row.taken) continue;
    ASSERT_EQ(c.packets().size(), taken + 1);
    const tnp_peer::es_packet &k = c.packets().back();
    EXPECT_EQ(k.code, row.code);
    EXPECT_EQ(k.aux_spi, row.aux);
    EXPECT_EQ(k.ttl, 64) << "the SA's TTL 0 goes as 64";
    EXPECT_EQ(k.datagram, dgram);
  }
  (void)remove(out);
  run();
  EXPECT_FALSE(c.packet(whole)) << "the card has read the delete";
}

// What the encryption-services device was handed to send to its card.
std::vector<bytes> g_to_card;
int to_card(ifd_t *, struct mbuf *m) {
  bytes b(static_cast<size_t>(m->m_pkthdr.len));
  m_copydata(m, 0, m->m_pkthdr.len, b.data());
  g_to_card.push_back(b);
  m_freem(m);
  return 0;
}

// The whole way: an IPsec unit of the device with its IPv4 family and a
// /32 peer, tunnel-mode SAs added to the store on that unit; the card
// learns them from the queue, and a packet routed to the peer reaches the
// card led by the rewrite of the downloaded outbound SA, until that SA is
// deleted. Removing the family takes its SAs off the card and frees their
// cookies, which a later SA's download may take again without an old SA's
// delete touching it.
TEST_F(sadb_pfe, TunnelTrafficReachesTheCardAndARemovedFamilyTakesItsSasOff) {
  struct pfe_peer *p = card(5);
  ASSERT_NE(p, nullptr);
  // The IPv4 table 0 and the .local. unit of that table with its family.
  static struct rtb table;
  memset(&table, 0, sizeof table);
  table.rtb_af = 2;
  table.rtb_id = 0;
  ASSERT_EQ(rn_init(&table, 0, rt_alloc(0, "", RTT_PERMANENT, 0, 0, nullptr, nullptr)), 0);
  rt_pfe_stats_table = &table;
  struct restore {
    ~restore() { rt_pfe_stats_table = nullptr; }
  } restore_table;
  if (rnhtable == nullptr) nhid_init(0, 0);
  ifl_t *local = h_->unit(&ifd_local, 0, 990);
  (void)h_->family(local, IF_AF_INET);
  tnp_peer::es_sa_card c;
  auto run = [&] { drain(p, c); };

  // The unit: a tunnel record whose block holds the two endpoints.
  bytes tunrec(12 + 20 + 4, 0);
  tunrec[0] = static_cast<uint8_t>(tunrec.size());
  tunrec[1] = 18;
  tunrec[2] = 1;
  tunrec[8] = 131;
  tunrec[10] = 20;
  tunrec[12] = 0x45;
  const uint8_t first[4] = {192, 0, 2, 1}, second[4] = {192, 0, 2, 2};
  memcpy(&tunrec[24], first, 4);
  memcpy(&tunrec[28], second, 4);
  struct iflconfig_req lr{};
  lr.ilr_addr = reinterpret_cast<sockaddr *>(tunrec.data());
  lr.ilr_index = 900;
  lr.ilr_subunit = 9;
  ifl_t *tu = nullptr;
  ASSERT_EQ(ipsec_iflconfig(dev_, nullptr, IFOP_ADD, &lr, &tu), 0);
  struct iffconfig_req fr{};
  fr.ifr_af = IF_AF_INET;
  iff_t *f = nullptr;
  ASSERT_EQ(in_ipsec_iffconfig(tu, nullptr, IFOP_ADD, &fr, &f, nullptr), 0);
  uint8_t own[4] = {10, 9, 9, 1}, peer[4] = {10, 9, 9, 2};
  ifa_t *a = nullptr;
  ASSERT_EQ(f->iff_procs->ifarequest(f, IFOP_ADD, 32, peer, 32, own, 0, nullptr, 0, nullptr, 0, nullptr, 32, 0, &a),
            0);
  auto *nh = static_cast<rnh_t *>(a->ifa_nh[IFA_NH_DEST]);
  ASSERT_NE(nh, nullptr);
  EXPECT_EQ(nh->rnh_type, 0) << "down while no encrypt SA is bound";

  struct ipsec_sa *out = sa({.index = 30, .name = "tun-out", .dir = SADB_DIR_OUT, .mode = SADB_MODE_TUNNEL,
                             .spi = 0x0a0b0c0d, .ifl = 900});
  struct ipsec_sa *in = sa({.index = 31, .name = "tun-in", .dir = SADB_DIR_IN, .mode = SADB_MODE_TUNNEL,
                            .spi = 0x01020304, .ifl = 900});
  ASSERT_NE(out, nullptr);
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(out->sa_cookie % 2, 0) << "an encrypt cookie is even";
  EXPECT_EQ(in->sa_cookie, out->sa_cookie + 1) << "its mate decrypts";
  EXPECT_EQ(ipsec_get_sa_index_from_iff(f, SADB_DIR_OUT), out->sa_cookie);
  EXPECT_EQ(ipsec_get_sa_index_from_iff(f, SADB_DIR_IN), in->sa_cookie);
  EXPECT_EQ(nh->rnh_type, RNH_UNICAST) << "the encrypt binding brings the address next hop up";
  run();
  EXPECT_EQ(c.sas().count(out->sa_cookie), 1u);
  EXPECT_EQ(c.sas().count(in->sa_cookie), 1u);

  // The tunnel comes up, the device's link too.
  ipsec_rtchange(ipsec_get_tunnel_from_iff(f), 1500, 0);
  EXPECT_EQ(tu->ifl_status & (IPSEC_IFL_DOWN | IPSEC_IFL_LOOPED), 0u);
  const struct ifd_ops saved_ops = dev_->ifd_ops;
  const uint32_t saved_status = dev_->ifd_status;
  const auto saved_flags = dev_->ifd_flags;
  dev_->ifd_status &= ~IFS_DOWNMASK;
  dev_->ifd_flags &= ~IFDF_DOWNMASK;
  dev_->ifd_ops.output = to_card;
  g_to_card.clear();
  bytes dgram(60, 0);
  dgram[0] = 0x45;
  dgram[3] = 60;
  dgram[8] = 64;
  dgram[9] = 17;
  memcpy(&dgram[12], own, 4);
  memcpy(&dgram[16], peer, 4);
  EXPECT_EQ(nh->rnh_output(nh, m_devget(dgram.data(), 60, 0, 0, nullptr), 0), 0);
  ASSERT_EQ(g_to_card.size(), 1u);
  EXPECT_TRUE(c.packet(g_to_card[0])) << (c.faults().empty() ? "" : c.faults().back());
  if (!c.packets().empty()) {
    const tnp_peer::es_packet &k = c.packets()[0];
    EXPECT_EQ(k.cookie, out->sa_cookie);
    EXPECT_EQ(k.spi, 0x0a0b0c0du);
    EXPECT_EQ(k.code, 4) << "ESP with usable authentication and encryption";
    EXPECT_EQ(k.datagram, dgram);
  }

  // The outbound SA deleted: the next hop goes down and sends nothing, and
  // the card forgets the SA once it has read the delete.
  (void)remove(out);
  EXPECT_EQ(nh->rnh_type, 0);
  g_to_card.clear();
  EXPECT_NE(nh->rnh_output(nh, m_devget(dgram.data(), 60, 0, 0, nullptr), 0), 0);
  EXPECT_TRUE(g_to_card.empty());
  dev_->ifd_ops = saved_ops;
  dev_->ifd_status = saved_status;
  dev_->ifd_flags = saved_flags;
  run();
  EXPECT_EQ(c.sas().size(), 1u) << "the inbound SA stays";

  // A newer inbound SA takes the first decrypt slot; the older one's
  // channel is still found by its cookie.
  struct ipsec_sa *in2 = sa({.index = 32, .name = "tun-in2", .dir = SADB_DIR_IN, .mode = SADB_MODE_TUNNEL,
                             .spi = 0x01020305, .ifl = 900});
  ASSERT_NE(in2, nullptr);
  EXPECT_EQ(ipsec_get_sa_index_from_iff(f, SADB_DIR_IN), in2->sa_cookie);
  run();
  EXPECT_EQ(c.sas().size(), 2u);
  EXPECT_EQ(rec(in->sa_ifs)->inbound, 1);
  EXPECT_EQ(if_pfe_es_remove_channel(tu, in->sa_cookie, 0), 0);
  EXPECT_EQ(rec(in->sa_ifs)->inbound, 0) << "the older SA's channel is no longer wanted";
  EXPECT_EQ(rec(in2->sa_ifs)->inbound, 1);
  run();

  // The family removed while both are bound: each SA lets go of it, its
  // card cookie goes back to the device's pool and its channel is no
  // longer wanted; the engine, told of the loss, takes it off the card.
  auto pooled = [&](uint16_t k) { return (if_pfe_es_pool_of(dev_)[k >> 3] >> (k & 7)) & 1; };
  const uint16_t cookies[] = {in->sa_cookie, in2->sa_cookie};
  for (uint16_t k : cookies) EXPECT_EQ(pooled(k), 1) << k;
  ASSERT_EQ(
      f->iff_procs->ifarequest(f, IFOP_DELETE, 32, peer, 32, own, 0, nullptr, 0, nullptr, 0, nullptr, 32, 0, &a), 0);
  if (f->iff_own_nh != nullptr) ipsec_nhfree(f->iff_own_nh);
  iff_t *gone = nullptr;
  EXPECT_EQ(in_ipsec_iffconfig(tu, f, IFOP_DELETE, nullptr, &gone, nullptr), 0);
  for (uint16_t k : cookies) EXPECT_EQ(pooled(k), 0) << k << ": the cookie is free again";
  for (struct ipsec_sa *s : {in, in2}) {
    EXPECT_EQ(rec(s->sa_ifs)->inbound, 0) << "no channel wanted";
    EXPECT_EQ(s->sa_iff, nullptr);
  }
  run();
  EXPECT_TRUE(c.sas().empty()) << "the SAs left the card with their family";
  EXPECT_TRUE(c.faults().empty());

  // A new family's SA takes a freed cookie. The old SAs' own deletes
  // repeat their card deletes, naming their SPIs: the card keeps the SA
  // that holds the cookie now.
  ASSERT_EQ(in_ipsec_iffconfig(tu, nullptr, IFOP_ADD, &fr, &f, nullptr), 0);
  struct ipsec_sa *in3 = sa({.index = 33, .name = "tun-in3", .dir = SADB_DIR_IN, .mode = SADB_MODE_TUNNEL,
                             .spi = 0x01020306, .ifl = 900});
  ASSERT_NE(in3, nullptr);
  EXPECT_EQ(in3->sa_cookie, cookies[0]) << "the lowest free decrypt cookie";
  run();
  (void)remove(in);
  (void)remove(in2);
  run();
  EXPECT_EQ(c.faults(), (std::vector<std::string>{"delete of cookie " + std::to_string(cookies[0]) + " for another SPI",
                                                  "delete of cookie " + std::to_string(cookies[1]) + " not held"}));
  ASSERT_EQ(c.sas().count(in3->sa_cookie), 1u);
  EXPECT_EQ(c.sas().at(in3->sa_cookie).spi, 0x01020306u);
  (void)remove(in3);
  run();
  EXPECT_TRUE(c.sas().empty());
  // A unit named by its device and number, without its index, is bound
  // and downloaded the same way.
  struct ipsec_sa *by_name = sa({.index = 34, .name = "tun-by-name", .dir = SADB_DIR_IN, .mode = SADB_MODE_TUNNEL,
                                 .spi = 0x01020307, .ifl = 0, .dev = "es-1/0/0", .subunit = 9});
  ASSERT_NE(by_name, nullptr);
  EXPECT_EQ(by_name->sa_iff, f);
  EXPECT_NE(by_name->sa_cookie, SADB_INDEX_NONE) << "downloaded to the card";
  EXPECT_EQ(ipsec_get_sa_index_from_iff(f, SADB_DIR_IN), by_name->sa_cookie) << "its decrypt next hop is bound";
  run();
  EXPECT_EQ(c.sas().count(by_name->sa_cookie), 1u);
  (void)remove(by_name);
  run();
  EXPECT_TRUE(c.sas().empty());
  EXPECT_EQ(in_ipsec_iffconfig(tu, f, IFOP_DELETE, nullptr, &gone, nullptr), 0);
  ifl_t *gone_unit = nullptr;
  EXPECT_EQ(ipsec_iflconfig(dev_, tu, IFOP_DELETE, nullptr, &gone_unit), 0);
  ifl_remove(local);
  rn_free(&table, [](void *, rtentry_t *rt) {
    rt_free(rt);
    return 0;
  }, nullptr);
}
}  // namespace
}  // namespace tnpt
