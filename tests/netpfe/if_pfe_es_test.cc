// Encryption-services cards on the forwarding side: the "es-" devices,
// their cookie pools, the public-key requests the IPsec layer makes
// through them and the card's answers, and the card's IPsec counters.
//
// The cards are the test peer: PIC-class peers on listener slots below and
// above 31 that read what reaches them with this file's own reader and
// answer through the kernel's receive path.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../net/ifnet_fixture.h"
#include "../netrtsock/rts_fixture.h"
#include "kernel_threads.h"
#include "kmem_hooks.h"
#include "peer_ipc_fixture.h"

#include "lib/libifstate/rtsock_ifstate.h"
#include "net/if_dev.h"
#include "net/if_tree.h"
#include "net/if_var_req.h"
#include "netkey/ipsec_if.h"
#include "netkey/ipsec_pkcs.h"
#include "netpfe/if_pfe.h"
#include "netpfe/if_pfe_config.h"
#include "netpfe/if_pfe_es.h"
#include "netpfe/pfe_peer.h"
#include "netpfe/pfestat.h"
#include "net/if_stats.h"
#include "netrtsock/rts_if_ifstate.h"
#include "platform/qrv_prodinfo.h"
#include "platform/qrv_syscaps.h"
#include "sys/errno.h"
#include "sys/module.h"
#include "sys/syslog.h"

// The answers the IPsec layer was handed.
namespace est {
struct pkcs_answer {
  uint32_t type;
  std::vector<uint8_t> body;
};
std::vector<pkcs_answer> answers;
bool recording = false;
}  // namespace est
extern "C" void __real_ipsec_pkcs_reply(uint32_t engine_type, uint8_t *answer);
extern "C" void __wrap_ipsec_pkcs_reply(uint32_t engine_type, uint8_t *answer) {
  if (!est::recording) return __real_ipsec_pkcs_reply(engine_type, answer);
  est::answers.push_back({engine_type, std::vector<uint8_t>(answer, answer + PKCS_ANSWER_LEN)});
}

namespace tnpt {
namespace {

// ---- the test peer's reading of what reaches it ----

uint32_t be(const bytes &b, size_t at, int width) {
  uint32_t v = 0;
  for (int i = 0; i < width; i++) v = v << 8 | b.at(at + i);
  return v;
}
struct sub {
  uint16_t type, subtype, len;
  bytes body;
};
std::vector<sub> subs_in(const bytes &packet) {
  std::vector<sub> out;
  for (size_t off = 8; off + 8 <= packet.size();) {
    const uint16_t len = static_cast<uint16_t>(be(packet, off + 4, 2));
    out.push_back({static_cast<uint16_t>(be(packet, off, 2)), static_cast<uint16_t>(be(packet, off + 2, 2)), len,
                   bytes(packet.begin() + off + 8, packet.begin() + std::min(packet.size(), off + 8 + len))});
    off += 8 + len;
  }
  return out;
}
uint32_t h32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
uint16_t h16(const uint8_t *p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}

constexpr uint16_t kIndex = 40;
constexpr uint8_t kFpc = 1;

class EsCards : public PeerIpc {
 protected:
  void SetUp() override {
    PeerIpc::SetUp();
    if_pfe_msg_init();
    pfestat_init(nullptr);
    rtst::route_clients_init();
    if (rts_ifstate_methods_of(RTS_IFSTATE_IFD) == nullptr) rts_if_ifstate_init(nullptr);
    caps_ = *qrv_cap_p;
    slots_ = qrv_router_max_fpc_slots;
    qrv_router_max_fpc_slots = 8;
    qrv_cap_p->replica = 0;
    h_ = std::make_unique<iftest::hierarchy>();
    ipsec_if_reset();
    est::answers.clear();
    est::recording = true;
    (void)if_pfe_es_modevent(nullptr, MOD_LOAD, nullptr);
    mark_log();
  }
  void TearDown() override {
    est::recording = false;
    for (auto it = devs_.rbegin(); it != devs_.rend(); ++it) {
      ifd_t *d = *it;
      for (ifl_t *l = ifl_findnext(d, nullptr); l != nullptr; l = ifl_findnext(d, nullptr)) {
        (void)if_pfe_iflconfig_delete(l);
        ifl_remove(l);
      }
      EXPECT_EQ(d->ifd_ops.ifdconfig(d, IFOP_DELETE, nullptr), 0) << d->ifd_name;
    }
    for (struct pfestat_req *&r : pfestat_table)
      if (r != nullptr) {
        r->refcnt = 0;
        pfestat_req_destroy(r);
      }
    ifd_add_unregister(&ifd_add_if_pfe_es);
    ipsec_if_reset();
    h_.reset();
    *qrv_cap_p = caps_;
    qrv_router_max_fpc_slots = slots_;
    PeerIpc::TearDown();
  }

  int add(const char *name, uint16_t index, uint16_t porttype = IF_PFE_ES_PORTTYPE, uint8_t fpc = kFpc,
          uint16_t pic = 0, ifd_t **out = nullptr, uint32_t *status = nullptr) {
    ifmedia_t media = {};
    media.ifm_fpc_slot = fpc;
    media.ifm_pic = pic;
    media.ifm_porttype = porttype;
    struct ifdconfig_req req = {};
    req.idr_media = &media;
    req.idr_index = index;
    req.idr_snmp_index = 600u + index;
    ifd_t *d = nullptr;
    const int e = if_pfe_es_ifd_add(nullptr, IFOP_ADD, static_cast<unsigned>(strlen(name)), name, &req, &d);
    if (e == 0) devs_.push_back(d);
    if (out != nullptr) *out = d;
    if (status != nullptr) *status = req.idr_status;
    return e;
  }
  ifd_t *device(const char *name = "es-1/0/0", uint16_t index = kIndex) {
    ifd_t *d = nullptr;
    EXPECT_EQ(add(name, index, IF_PFE_ES_PORTTYPE, kFpc, 0, &d), 0) << name;
    return d;
  }
  // An encryption-services card of FPC slot kFpc on a listener slot:
  // idle records take the slots below it.
  struct pfe_peer *card(uint32_t listener) {
    if (so_ == nullptr) so_ = connect_peer();
    for (; next_ < listener; next_++)
      if (add_peer(10, next_, PFE_PEER_CLASS_PFE, nullptr) == nullptr) return nullptr;
    // The card is reached through its slot's forwarding engine.
    struct pfe_peer *p = add_peer({.type = 10, .index = listener, .cls = PFE_PEER_CLASS_PFE, .so = so_});
    if (p == nullptr) return nullptr;
    EXPECT_EQ(p->peer_listener_index, static_cast<int32_t>(listener));
    next_ = listener + 1;
    p->peer_slot = kFpc;
    for (int st = IF_MSG_ES_DH_PUBLIC; st <= IF_MSG_ES_SA_INFO; st++)
      p->peer_rcv_table[PFE_RCV_IFM_CODES + st] = PFE_RCV_SLOT_OR_ALL;
    return p;
  }
  // Each card's replication client reads what is queued, as its proxy
  // would: the cards have learnt the device and its units.
  void learnt(std::initializer_list<struct pfe_peer *> cards) {
    for (struct pfe_peer *p : cards)
      while (struct rts_ifstate *r = rts_ifstate_get_next(p->peer_ifs_client))
        rts_ifstate_dispose(r, p->peer_ifs_client);
  }
  // What a reply slot of the driver answers to a card's message.
  static int slot_answer(ifd_t *d, ifl_t *u, uint16_t subtype, const bytes &body) {
    std::vector<uint8_t> m(8 + body.size());
    struct ipc_msg_hdr h = {3, subtype, static_cast<uint16_t>(body.size()), 0xa1, 0};
    memcpy(m.data(), &h, 8);
    memcpy(m.data() + 8, body.data(), body.size());
    return u != nullptr ? if_pfe_es_iflstat_ipc(d, u, m.data(), 0) : if_pfe_es_ifdstat_ipc(d, m.data(), 0);
  }
  // The sub-messages of major 3 that reached the cards since the last look.
  std::vector<sub> got() {
    std::vector<bytes> all = received();
    std::vector<sub> out;
    for (size_t i = seen_; i < all.size(); i++)
      for (const sub &s : subs_in(all[i]))
        if (s.type == 3) out.push_back(s);
    seen_ = all.size();
    return out;
  }
  int from_card(struct pfe_peer *p, uint16_t subtype, const bytes &payload) {
    return if_pfe_msg_handler(chain_of(packet({submsg(3, subtype, payload)})), p->peer_listener_index);
  }
  bool logged(int pri, const std::string &line) const {
    const auto &log = kmem::log();
    for (size_t i = log_from_; i < log.size(); i++)
      if (log[i].first == pri && log[i].second == line) return true;
    return false;
  }
  void mark_log() { log_from_ = kmem::log().size(); }
  // A request of the statistics tracker that runs on without a waiter.
  struct pfestat_req *stats_request(uint16_t cflags = PFESTAT_CF_NOWAIT) {
    const struct pfestat_info info = {cflags, 0, 3, 0};
    const struct pfestat_callbacks cb = {};
    struct pfestat_req *r = pfestat_req_create(sizeof(struct pfestat_req), &info, &cb);
    EXPECT_NE(r, nullptr);
    return r;
  }

  std::unique_ptr<iftest::hierarchy> h_;
  std::vector<ifd_t *> devs_;
  struct socket *so_ = nullptr;
  uint32_t next_ = 0;
  size_t seen_ = 0, log_from_ = 0;
  struct qrv_kernel_caps caps_ = {};
  int slots_ = 0;
};

using if_pfe_es = EsCards;

TEST_F(if_pfe_es, DeviceMadeWithItsValuesAndBadAddsRefused) {
  struct refusal {
    const char *what;
    uint16_t porttype;
    uint8_t fpc;
    uint16_t pic;
    const char *log;
  } cases[] = {
      {"an FPC equal to the slot count", IF_PFE_ES_PORTTYPE, 8, 0, "if_pfe_es: Add attempted with bad nic 8/n"},
      {"PIC 4", IF_PFE_ES_PORTTYPE, 1, 4, "if_pfe_es: Add attempted with bad pic 4/n"},
      {"a services port type", 53, 1, 0, "if_pfe_es: Add attempted with unknown port type\n"},
  };
  for (const refusal &c : cases) {
    SCOPED_TRACE(c.what);
    mark_log();
    EXPECT_EQ(add("es-9/0/0", 90, c.porttype, c.fpc, c.pic), EINVAL);
    EXPECT_TRUE(logged(LOG_CRIT, c.log));
    EXPECT_EQ(ifd_find("es-9/0/0", 8), nullptr);
  }
  struct ifdconfig_req bare = {};
  ifd_t *none = nullptr;
  EXPECT_EQ(if_pfe_es_ifd_add(nullptr, IFOP_ADD, 8, "es-9/0/0", &bare, &none), EINVAL) << "no media descriptor";

  ifd_t *d = nullptr;
  uint32_t status = 0;
  ASSERT_EQ(add("es-1/0/0", kIndex, IF_PFE_ES_PORTTYPE, kFpc, 0, &d, &status), 0);
  EXPECT_EQ(ifd_find("es-1/0/0", 8), d);
  EXPECT_EQ(d->ifd_status & 0x13u, 0x13u) << "down until the card says otherwise";
  EXPECT_EQ(status & 0x3u, 0x3u);
  EXPECT_EQ(d->ifd_media_type, 16);
  EXPECT_EQ(d->ifd_media.ifd_link, 23);
  EXPECT_EQ(d->ifd_media.ifm_media_link[0], 13);
  EXPECT_EQ(d->ifd_mtu, 3900u);
  EXPECT_EQ(d->ifd_media.ifm_words[2], 3900u);
  EXPECT_EQ(d->ifd_pfe->tlv_stat_size, 10428u);
  EXPECT_EQ(d->ifd_pfe->sched_cookie, htons(1u << kFpc)) << "the FPC mask";
  const uint8_t *pool = if_pfe_es_pool_of(d);
  ASSERT_NE(pool, nullptr);
  for (int i = 0; i < IF_PFE_ES_POOL_BYTES; i++) ASSERT_EQ(pool[i], 0) << i;
  ASSERT_NE(if_pfe_es_counters_of(d), nullptr);
  EXPECT_EQ(if_pfe_es_cookie_alloc(nullptr, nullptr, 1, nullptr), EINVAL);
  EXPECT_EQ(d->ifd_ops.ifdconfig(d, IFOP_ADD, nullptr), EINVAL);
  EXPECT_EQ(d->ifd_ops.ifdconfig(d, IFOP_GET, nullptr), 0);
  EXPECT_EQ(d->ifd_ops.ifdconfig(d, 9, nullptr), EOPNOTSUPP);
  EXPECT_EQ(if_pfe_es_ifdconfig_tlv(77, d, nullptr, nullptr), 0) << "every configuration kind is taken";

  // A delete refused while a unit remains keeps the pool.
  ifl_t *u = h_->unit(d, 0, 300);
  EXPECT_NE(d->ifd_ops.ifdconfig(d, IFOP_DELETE, nullptr), 0);
  EXPECT_EQ(if_pfe_es_pool_of(d), pool);
  uint16_t still = 0;
  EXPECT_EQ(if_pfe_es_cookie_alloc(if_pfe_es_pool_of(d), nullptr, 1, &still), 0) << "and it still hands out cookies";
  ifl_remove(u);

  // No module of the card drivers can be unloaded.
  (void)take_kout();
  EXPECT_EQ(if_pfe_es_modevent(nullptr, MOD_UNLOAD, nullptr), EINVAL);
  EXPECT_EQ(take_kout(), "if_pfe_es module unload - not possible for this module type\n");
  EXPECT_EQ(if_pfe_es_modevent(nullptr, 7, nullptr), EOPNOTSUPP);
}

TEST_F(if_pfe_es, CookiePoolHandsOutMatesAndRefusesWhatCannotBeHad) {
  ifd_t *d = device();
  uint8_t *pool = if_pfe_es_pool_of(d);
  iff_t fam_a = {}, fam_b = {};
  uint16_t c = 0;
  ASSERT_EQ(if_pfe_es_cookie_alloc(pool, &fam_a, 1, &c), 0);
  EXPECT_EQ(c, 0) << "first encrypt cookie";
  ASSERT_EQ(if_pfe_es_cookie_alloc(pool, &fam_b, 0, &c), 0);
  EXPECT_EQ(c, 3) << "a decrypt cookie whose mate is free: 1's mate 0 is taken";
  EXPECT_EQ(if_pfe_es_cookie_remove(pool, 3), 0);
  EXPECT_EQ(if_pfe_es_cookie_remove(pool, 0), 0);
  uint16_t first_decrypt = 0;
  ASSERT_EQ(if_pfe_es_cookie_alloc(pool, &fam_b, 0, &first_decrypt), 0);
  EXPECT_EQ(first_decrypt, 1) << "in a fresh pool";
  EXPECT_EQ(if_pfe_es_cookie_remove(pool, 1), 0);

  // The family's encrypt SA holds cookie 0: its decrypt SA gets the mate.
  struct ipsec_sa enc = {}, dec = {};
  enc.sa_cookie = 0;
  ASSERT_EQ(if_pfe_es_cookie_alloc(pool, &fam_a, 1, &c), 0);
  ipsec_if_set_sadb_cookie(ipsec_if_of_iff(&fam_a), &enc, 1);
  ASSERT_EQ(if_pfe_es_cookie_alloc(pool, &fam_a, 0, &c), 0);
  EXPECT_EQ(c, 1);
  dec.sa_cookie = c;
  // With the mate taken the decrypt SA of the family cannot have one.
  mark_log();
  EXPECT_EQ(if_pfe_es_cookie_alloc(pool, &fam_a, 0, &c), EINVAL);
  EXPECT_EQ(c, IF_PFE_ES_COOKIE_NONE);
  EXPECT_TRUE(logged(LOG_ERR, "if_pfe_es_cookie_alloc: mate cannot be allocated: cookie 1 is_encrypt 0 bit_test 1\n"));

  // A backup takes the master's cookie when it fits.
  qrv_cap_p->replica = 1;
  struct replayed {
    uint16_t cookie;
    int encrypt, error;
  } rows[] = {{6, 1, 0}, {6, 1, EINVAL}, {7, 1, EINVAL}, {2048, 0, EINVAL}, {9, 0, 0}};
  for (const replayed &r : rows) {
    c = r.cookie;
    EXPECT_EQ(if_pfe_es_cookie_alloc(pool, &fam_b, r.encrypt, &c), r.error) << r.cookie;
    EXPECT_EQ(c, r.error == 0 ? r.cookie : IF_PFE_ES_COOKIE_NONE) << r.cookie;
  }
  qrv_cap_p->replica = 0;

  // Every pair partly used: nothing more for either direction.
  for (uint16_t k = 0; k < IF_PFE_ES_COOKIES; k += 2) {
    uint16_t x = k;
    qrv_cap_p->replica = 1;
    (void)if_pfe_es_cookie_alloc(pool, &fam_b, 1, &x);
    qrv_cap_p->replica = 0;
  }
  for (int encrypt : {1, 0}) {
    mark_log();
    EXPECT_EQ(if_pfe_es_cookie_alloc(pool, &fam_b, encrypt, &c), EINVAL);
    EXPECT_EQ(c, IF_PFE_ES_COOKIE_NONE);
    EXPECT_TRUE(logged(LOG_ERR,
                       "if_pfe_es_cookie_alloc: cookie space exhausted: is_encrypt " + std::to_string(encrypt) + "\n"));
  }
}

// The header fields of each request as the IPsec layer fills them (host
// order), and where they sit.
struct pkcs_case {
  int subtype;
  uint32_t len;
  std::vector<int> words;   // word indexes after word 0
  std::vector<int> halves;  // half-word offsets
  std::vector<int> answer_words, answer_halves;
};
const pkcs_case kPkcs[] = {
    {99, 400, {1}, {8, 10, 12, 14}, {0, 1, 2}, {12, 14}}, {100, 396, {1}, {8, 10}, {0, 1, 2}, {12}},
    {101, 912, {1, 2}, {12, 14}, {0, 1, 2, 3}, {}},       {102, 1044, {1, 2, 3}, {16, 18}, {0, 1, 2, 3}, {}},
    {103, 572, {1, 2}, {12, 14, 16}, {0, 1, 2}, {}},      {104, 588, {1, 2}, {12, 14}, {0, 1, 2, 3}, {}},
};

TEST_F(if_pfe_es, PublicKeyRequestsReachEveryCardOfTheSlotInNetworkOrder) {
  ifd_t *d = device();
  ASSERT_NE(d->ifd_ifstate, nullptr);
  struct pfe_peer *low = card(5), *high = card(37);
  ASSERT_NE(low, nullptr);
  ASSERT_NE(high, nullptr);
  learnt({low, high});
  for (const pkcs_case &c : kPkcs) {
    SCOPED_TRACE(c.subtype);
    EXPECT_EQ(if_pfe_es_pkcs_len(c.subtype), c.len);
    std::vector<uint8_t> body(c.len);
    for (size_t i = 0; i < body.size(); i++) body[i] = static_cast<uint8_t>(i * 13 + c.subtype);
    const std::vector<uint8_t> before = body;
    ASSERT_EQ(if_pfe_es_pkcs_op(body.data(), "es-1/0/0", c.subtype), 0);
    EXPECT_EQ(peer_flush(low), 0);  // as the peers' flush timers would
    EXPECT_EQ(peer_flush(high), 0);
    std::vector<sub> m = got();
    ASSERT_EQ(m.size(), 2u) << "once to each card of the slot";
    for (const sub &s : m) {
      EXPECT_EQ(s.subtype, c.subtype);
      EXPECT_EQ(s.len, c.len);
      ASSERT_EQ(s.body.size(), c.len);
      EXPECT_EQ(be(s.body, 0, 4), kIndex) << "the device index over the first word";
      std::vector<bool> named(c.len, false);
      named[0] = named[1] = named[2] = named[3] = true;
      for (int w : c.words) {
        EXPECT_EQ(be(s.body, 4 * w, 4), h32(before.data() + 4 * w)) << "word " << w;
        for (int k = 0; k < 4; k++) named[4 * w + k] = true;
      }
      for (int o : c.halves) {
        EXPECT_EQ(be(s.body, o, 2), h16(before.data() + o)) << "half-word at " << o;
        named[o] = named[o + 1] = true;
      }
      for (size_t i = 0; i < c.len; i++)
        if (!named[i]) ASSERT_EQ(s.body[i], before[i]) << "the rest as the IPsec layer built it, at " << i;
    }
  }
  // Refusals.
  uint8_t buf[1044] = {};
  mark_log();
  EXPECT_EQ(if_pfe_es_pkcs_op(nullptr, "es-1/0/0", 99), EINVAL);
  EXPECT_TRUE(logged(LOG_ERR, "CRYPTO:if_pfe_es_pkcs_op: data is null.\n"));
  EXPECT_EQ(if_pfe_es_pkcs_op(buf, "es-7/0/0", 99), EINVAL);
  EXPECT_TRUE(logged(LOG_ERR, "CRYPTO:if_pfe_es_pkcs_op: Invalid ifd (es-7/0/0).\n"));
  EXPECT_EQ(if_pfe_es_pkcs_op(buf, "es-1/0/0", 105), EINVAL);
  d->ifd_flags &= ~IFDF_PRESENT;
  EXPECT_EQ(if_pfe_es_pkcs_op(buf, "es-1/0/0", 99), 0) << "an absent device drops the request";
  d->ifd_flags |= IFDF_PRESENT;
  EXPECT_TRUE(got().empty());
}

TEST_F(if_pfe_es, AnswersGoToTheIpsecLayerInHostOrderShortOnesNot) {
  device();
  struct pfe_peer *p = card(37);
  ASSERT_NE(p, nullptr);
  for (const pkcs_case &c : kPkcs) {
    SCOPED_TRACE(c.subtype);
    uint32_t reach = 0;
    for (int w : c.answer_words) reach = std::max<uint32_t>(reach, 4u * w + 4);
    for (int o : c.answer_halves) reach = std::max<uint32_t>(reach, o + 2u);
    bytes full(PKCS_ANSWER_LEN);
    for (size_t i = 0; i < full.size(); i++) full[i] = static_cast<uint8_t>(i * 7 + 1);
    full[0] = full[1] = full[2] = 0;
    full[3] = kIndex;
    est::answers.clear();
    ASSERT_EQ(from_card(p, static_cast<uint16_t>(c.subtype), full), 0);
    ASSERT_EQ(est::answers.size(), 1u);
    EXPECT_EQ(est::answers[0].type, static_cast<uint32_t>(c.subtype));
    const std::vector<uint8_t> &a = est::answers[0].body;
    std::vector<bool> named(PKCS_ANSWER_LEN, false);
    for (int w : c.answer_words) {
      EXPECT_EQ(h32(a.data() + 4 * w), be(full, 4 * w, 4)) << "word " << w;
      for (int k = 0; k < 4; k++) named[4 * w + k] = true;
    }
    for (int o : c.answer_halves) {
      EXPECT_EQ(h16(a.data() + o), be(full, o, 2)) << "half-word at " << o;
      named[o] = named[o + 1] = true;
    }
    for (size_t i = 0; i < a.size(); i++)
      if (!named[i]) ASSERT_EQ(a[i], full[i]) << i;

    // An answer shorter than the fields read: refused, nothing handed on.
    // (Bodies travel in whole words.)
    est::answers.clear();
    const uint32_t shorter = (reach - 1) & ~3u, whole = (reach + 3) & ~3u;
    bytes shortone(full.begin(), full.begin() + shorter);
    EXPECT_EQ(slot_answer(devs_[0], nullptr, static_cast<uint16_t>(c.subtype), shortone), EINVAL);
    (void)from_card(p, static_cast<uint16_t>(c.subtype), shortone);
    EXPECT_TRUE(est::answers.empty());
    // A short answer is widened with zeroes, not read beyond its end.
    bytes brief(full.begin(), full.begin() + whole);
    ASSERT_EQ(from_card(p, static_cast<uint16_t>(c.subtype), brief), 0);
    ASSERT_EQ(est::answers.size(), 1u);
    for (size_t i = whole; i < PKCS_ANSWER_LEN; i++) ASSERT_EQ(est::answers[0].body[i], 0) << i;
  }
}

TEST_F(if_pfe_es, DeviceInformationRepliesSetTheCountersUnlessRelayed) {
  ifd_t *d = device();
  struct pfe_peer *p = card(37);
  ASSERT_NE(p, nullptr);
  learnt({p});
  struct if_pfe_es_counters *es = if_pfe_es_counters_of(d);
  struct row {
    const char *what;
    uint16_t cflags;
    uint32_t re, auth;
    bool stored;
  } rows[] = {
      {"a request of this engine", PFESTAT_CF_NOWAIT, 7, 9, true},
      {"a relayed request", PFESTAT_CF_NOWAIT | PFESTAT_CF_RELAY, 70, 90, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    *es = {1, 2, 0, 0};
    struct pfestat_req *req = stats_request(r.cflags);
    ASSERT_EQ(if_pfe_es_get_info(d, req), 0);
    std::vector<sub> m = got();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].subtype, IF_MSG_ES_IFD_INFO);
    ASSERT_EQ(m[0].body.size(), 12u);
    EXPECT_EQ(be(m[0].body, 0, 4), kIndex);
    const uint32_t id = be(m[0].body, 4, 2);
    EXPECT_EQ(id, pfestat_req_id(req));
    EXPECT_EQ(be(m[0].body, 6, 4) | be(m[0].body, 10, 2), 0u);
    EXPECT_EQ(from_card(p, IF_MSG_ES_IFD_INFO, be_words({kIndex, r.re, r.auth, id << 16})), 0);
    EXPECT_EQ(es->replay_err, r.stored ? r.re : 1u);
    EXPECT_EQ(es->auth_fail, r.stored ? r.auth : 2u);
  }
  // A reply nobody waits for changes nothing.
  *es = {1, 2, 0, 0};
  EXPECT_EQ(from_card(p, IF_MSG_ES_IFD_INFO, be_words({kIndex, 5, 5, 999u << 16})), 0);
  EXPECT_EQ(es->replay_err, 1u);
  EXPECT_EQ(slot_answer(d, nullptr, IF_MSG_ES_IFD_INFO, be_words({kIndex, 5, 5})), EINVAL)
      << "shorter than its request id";
  (void)from_card(p, IF_MSG_ES_IFD_INFO, be_words({kIndex, 5, 5}));
  EXPECT_EQ(es->replay_err, 1u);
  // The clear of the device keeps the counters as they stand.
  *es = {11, 12, 0, 0};
  d->ifd_pfe->stats_stamp = 0x7fffffff;  // fresh: nothing is asked of the cards
  EXPECT_EQ(d->ifd_ops.stat(d, IFOP_CLEAR, nullptr, 0, nullptr), 0);
  EXPECT_EQ(es->saved_replay_err, 11u);
  EXPECT_EQ(es->saved_auth_fail, 12u);
  EXPECT_EQ(if_pfe_es_get_info(nullptr, nullptr), EINVAL);
}

// The TLVs of a reply buffer: {u16 kind, u16 length with the head}.
std::vector<std::pair<uint16_t, std::vector<uint8_t>>> tlvs_of(const void *p, uint32_t len) {
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> out;
  const auto *b = static_cast<const uint8_t *>(p);
  for (uint32_t off = 0; off + 4 <= len;) {
    const uint16_t kind = h16(b + off), l = h16(b + off + 2);
    if (l < 4 || off + l > len) break;
    out.push_back({kind, std::vector<uint8_t>(b + off + 4, b + off + l)});
    off += l;
  }
  return out;
}

TEST_F(if_pfe_es, DeviceStatisticsCarryTheCardsCountersAfterTheDevicesOwn) {
  ifd_t *d = device();
  d->ifd_pfe->stats_stamp = 0x7fffffff;  // fresh: nothing is asked of the cards
  struct if_pfe_es_counters *es = if_pfe_es_counters_of(d);
  *es = {7, 9, 1, 2};
  auto report = [&](std::vector<uint16_t> *kinds2) {
    std::vector<uint8_t> buf(IF_PFE_ES_TLV_STAT_SIZE);
    struct ifallstats rec = {};
    rec.ias_block = buf.data();
    EXPECT_EQ(d->ifd_ops.stat(d, IFOP_GET, nullptr, 0, &rec), 0);
    if (kinds2 != nullptr)
      for (const auto &t : tlvs_of(rec.ias_tlv2, rec.ias_tlv2_len)) kinds2->push_back(t.first);
    return tlvs_of(rec.ias_tlv, rec.ias_tlv_len);
  };
  std::vector<uint16_t> second;
  auto first = report(&second);
  std::vector<uint16_t> kinds;
  for (const auto &t : first) kinds.push_back(t.first);
  ASSERT_EQ(kinds, (std::vector<uint16_t>{6, 89, 7, 90}));
  EXPECT_EQ(second, std::vector<uint16_t>{5}) << "no card status";
  auto pair_of = [](const std::vector<uint8_t> &v) {
    EXPECT_EQ(v.size(), 8u);
    return std::pair<uint32_t, uint32_t>{h32(v.data()), h32(v.data() + 4)};
  };
  EXPECT_EQ(pair_of(first[1].second), (std::pair<uint32_t, uint32_t>{7, 9}));
  EXPECT_EQ(pair_of(first[3].second), (std::pair<uint32_t, uint32_t>{1, 2}));
  // Level 6 keeps the card's counters as the saved ones.
  EXPECT_EQ(d->ifd_ops.stat(d, IFOP_CLEAR, nullptr, 0, nullptr), 0);
  first = report(nullptr);
  ASSERT_EQ(first.size(), 4u);
  EXPECT_EQ(first[3].second, first[1].second) << "90 equals 89";
}

TEST_F(if_pfe_es, SaStatisticsOfAUnitGoToItsIpsecFamily) {
  ifd_t *d = device();
  ifl_t *u = h_->unit(d, 0, 400);
  rts_ifl_ifstate_attach(d, u);
  struct pfe_peer *p = card(37);
  ASSERT_NE(p, nullptr);
  learnt({p});
  struct pfestat_req *req = stats_request();
  EXPECT_EQ(if_msg_es_get_sa_info(d, u, req), 0);
  EXPECT_TRUE(got().empty()) << "a unit without IPv4 family";
  iff_t *fam = h_->family(u, IF_AF_INET);
  struct ipsec_sa enc = {}, dec = {};
  enc.sa_cookie = 4;
  dec.sa_cookie = 5;
  ipsec_if_set_sadb_cookie(ipsec_if_of_iff(fam), &enc, 1);
  ipsec_if_set_sadb_cookie(ipsec_if_of_iff(fam), &dec, 0);
  ASSERT_EQ(if_msg_es_get_sa_info(d, u, req), 0);
  std::vector<sub> m = got();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].subtype, IF_MSG_ES_SA_INFO);
  ASSERT_EQ(m[0].body.size(), 16u);
  EXPECT_EQ(be(m[0].body, 0, 4), kIndex);
  EXPECT_EQ(be(m[0].body, 4, 4), 400u);
  const uint32_t id = be(m[0].body, 8, 2);
  EXPECT_EQ(be(m[0].body, 10, 2), 4u) << "encrypt cookie";
  EXPECT_EQ(be(m[0].body, 12, 2), 5u) << "decrypt cookie";
  EXPECT_EQ(be(m[0].body, 14, 2), 0u);

  bytes reply = be_words({kIndex, 400, 3, 1000, 2000, 4u << 16 | 5u, id << 16});
  const bytes shortone(reply.begin(), reply.begin() + 24);
  EXPECT_EQ(slot_answer(d, u, IF_MSG_ES_SA_INFO, shortone), EINVAL) << "shorter than its request id";
  (void)from_card(p, IF_MSG_ES_SA_INFO, shortone);
  EXPECT_EQ(ipsec_if_recorded.sa_info_calls, 0);
  EXPECT_EQ(from_card(p, IF_MSG_ES_SA_INFO, reply), 0);
  ASSERT_EQ(ipsec_if_recorded.sa_info_calls, 1);
  EXPECT_EQ(ipsec_if_recorded.sa_info_level, 4);
  EXPECT_EQ(ipsec_if_recorded.sa_info.fail_cnt, 3u);
  EXPECT_EQ(ipsec_if_recorded.sa_info.rcv_num, 1000u);
  EXPECT_EQ(ipsec_if_recorded.sa_info.xmt_num, 2000u);
  EXPECT_EQ(ipsec_if_recorded.sa_info.encrypt_cookie, 4);
  EXPECT_EQ(ipsec_if_recorded.sa_info.decrypt_cookie, 5);
  EXPECT_EQ(if_pfe_es_iflstat_ipc(d, u, nullptr, 0), EINVAL);
  rts_ifl_ifstate_detach(u);
}

}  // namespace
}  // namespace tnpt
