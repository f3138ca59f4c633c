// Encryption-services cards on the forwarding side: the "es-" devices,
// their cookie pools, the public-key requests the IPsec layer makes
// through them and the card's answers, and the card's IPsec counters.
//
// The cards are the test peer: PIC-class peers on listener slots below and
// above 31 that read what reaches them with this file's own reader and
// answer through the kernel's receive path.

#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/dh.h>
#include <openssl/dsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <deque>
#include <cstdlib>
#include <fstream>
#include <map>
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
#include "ipsec_family_fixture.h"
#include "netkey/ipsec_if.h"
#include "netinet/ipsec_pkcs.h"
#include "netkey/ipsec_debug.h"
#include "netrtsock/rtsock_pkcs_msg.h"
#include "peer/es_pkcs_card.h"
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
// One recorded call: the engine type as passed and a private copy of the answer bytes, so a test
// can look at it after the caller's buffer is gone.
struct pkcs_answer {
  uint32_t type;
  std::vector<uint8_t> body;
};
// Filled by the wrapped ipsec_pkcs_reply while recording is on. Tests clear it before each
// exchange so that a size of 1 means exactly one answer came from that exchange.
std::vector<pkcs_answer> answers;
// Chooses between the two behaviours of the wrappers below: true keeps the arguments here, false
// passes the call on to the real function. SetUp turns it on and TearDown turns it off; the
// test-switch test also turns it off for a while to reach the real listeners.
bool recording = false;
// The SA statistics handed to the IPsec layer.
int sa_info_calls, sa_info_level;
// A copy of the last counts handed over. It is meaningful once sa_info_calls has gone up, since
// SetUp zeroes all three.
struct ipsec_es_sa_counts sa_info;
}  // namespace est
// The __real_ and __wrap_ names are those of the linker's --wrap option: calls to the plain name
// arrive at __wrap_, and __real_ leads to the genuine function. Both declarations must keep the
// genuine signature, because C linkage gives no check of it.
extern "C" void __real_ipsec_update_iff_sa_info(ifl_t *ifl, const struct ipsec_es_sa_counts *c, int kind);
// While recording, null counts are kept as an all-zero record, so a test may read sa_info without
// first asking whether counts were given.
extern "C" void __wrap_ipsec_update_iff_sa_info(ifl_t *ifl, const struct ipsec_es_sa_counts *c, int kind) {
  if (!est::recording) return __real_ipsec_update_iff_sa_info(ifl, c, kind);
  est::sa_info_calls++;
  est::sa_info_level = kind;
  est::sa_info = c != nullptr ? *c : ipsec_es_sa_counts{};
}
extern "C" void __real_ipsec_pkcs_reply(uint32_t engine_type, uint8_t *answer);
// Copies a fixed PKCS_ANSWER_LEN bytes whatever the card sent, so the driver must hand over a
// buffer of at least that size. The test of short answers relies on this to see the zeroes behind
// a brief one.
extern "C" void __wrap_ipsec_pkcs_reply(uint32_t engine_type, uint8_t *answer) {
  if (!est::recording) return __real_ipsec_pkcs_reply(engine_type, answer);
  est::answers.push_back({engine_type, std::vector<uint8_t>(answer, answer + PKCS_ANSWER_LEN)});
}

namespace tnpt {
namespace {

// ---- the test peer's reading of what reaches it ----

uint32_t be(const bytes &b, size_t at, int width) {
  // Reads width bytes with the most significant first, whatever the host's order. The bytes 00 28
  // with width 2 give 0 << 8 | 0x28 = 40. Width must not exceed 4, or the first bytes are shifted
  // out.
  uint32_t v = 0;
  for (int i = 0; i < width; i++) v = v << 8 | b.at(at + i);
  return v;
}
struct sub {
  // len is what the header claims, while body holds what was really in the packet; the two differ
  // when a packet ends early, which is why tests check both.
  uint16_t type, subtype, len;
  bytes body;
};
std::vector<sub> subs_in(const bytes &packet) {
  // Skips the 8 bytes that head the packet, then walks the sub-messages, each an 8-byte head of
  // its own (type, subtype and length as big-endian half-words, then 2 bytes not read here) and
  // its body. With a first body of 12 bytes the head is at 8, the body at 16 and the next head at
  // 28.
  std::vector<sub> out;
  for (size_t off = 8; off + 8 <= packet.size();) {
    const uint16_t len = static_cast<uint16_t>(be(packet, off + 4, 2));
    // The body is clipped to the end of the packet, so a length that claims too much gives a short
    // body and not a read past the buffer.
    out.push_back({static_cast<uint16_t>(be(packet, off, 2)), static_cast<uint16_t>(be(packet, off + 2, 2)), len,
                   bytes(packet.begin() + off + 8, packet.begin() + std::min(packet.size(), off + 8 + len))});
    off += 8 + len;
  }
  return out;
}
uint32_t h32(const uint8_t *p) {
  // Host-order read through memcpy, because the fields read this way lie at arbitrary places in
  // byte buffers and a cast pointer could be misaligned.
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
uint16_t h16(const uint8_t *p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}

// The device's interface index. Requests carry it as their first word, and the replies built here
// repeat it there.
constexpr uint16_t kIndex = 40;
// The FPC slot shared by the device and its cards. The driver sends to the cards of the device's
// slot, so card() must give its peers this same value.
constexpr uint8_t kFpc = 1;

// Fixture for the driver tests. SetUp brings up the messaging, statistics and interface-state
// layers and loads the module; add() makes devices, card() makes peers, got() shows what reached
// them and from_card() sends a reply back. Global kernel settings are saved on entry and put back
// on exit, so tests can change the replica flag freely.
class EsCards : public PeerIpc {
 protected:
  void SetUp() override {
    PeerIpc::SetUp();
    if_pfe_msg_init();
    pfestat_init(nullptr);
    rtst::route_clients_init();
    // Registered only if no earlier test in the process has done so, since TearDown does not take
    // this registration back.
    if (rts_ifstate_methods_of(RTS_IFSTATE_IFD) == nullptr) rts_if_ifstate_init(nullptr);
    // Copied whole, as a struct, so that TearDown restores every capability and not only the one
    // changed here.
    caps_ = *qrv_cap_p;
    slots_ = qrv_router_max_fpc_slots;
    // Eight slots, numbered 0 to 7, make FPC 8 the first value an add must refuse.
    qrv_router_max_fpc_slots = 8;
    // With replica 0 the cookie allocator chooses a cookie itself; with 1 it takes the one the
    // caller names. Tests that set it to 1 put it back afterwards.
    qrv_cap_p->replica = 0;
    h_ = std::make_unique<iftest::hierarchy>();
    ipsec_module_vector = nullptr;
    est::answers.clear();
    est::sa_info_calls = est::sa_info_level = 0;
    est::sa_info = {};
    est::recording = true;
    (void)if_pfe_es_modevent(nullptr, MOD_LOAD, nullptr);
    // Comes last, so that lines logged while the layers were being set up cannot satisfy a test's
    // logged().
    mark_log();
  }
  void TearDown() override {
    // Switched off before the devices go, so whatever the removal calls in the IPsec layer runs
    // for real.
    est::recording = false;
    // Newest device first. Each must lose its units before its own delete, because the driver
    // refuses to delete a device that still has one.
    for (auto it = devs_.rbegin(); it != devs_.rend(); ++it) {
      ifd_t *d = *it;
      // The search starts again from the beginning each time, since the unit just found is removed
      // in the body and cannot serve as the place to go on from.
      for (ifl_t *l = ifl_findnext(d, nullptr); l != nullptr; l = ifl_findnext(d, nullptr)) {
        (void)if_pfe_iflconfig_delete(l);
        ifl_remove(l);
      }
      EXPECT_EQ(d->ifd_ops.ifdconfig(d, IFOP_DELETE, nullptr), 0) << d->ifd_name;
    }
    for (struct pfestat_req *&r : pfestat_table)
      if (r != nullptr) {
        // The tests' requests have no waiter to let go of them, so one may still be in the table
        // with references held. The count is cleared by hand before the destroy.
        r->refcnt = 0;
        pfestat_req_destroy(r);
      }
    // The module refuses MOD_UNLOAD, so its add handler is taken off directly, after the last
    // device is gone and before the next SetUp loads the module again.
    ifd_add_unregister(&ifd_add_if_pfe_es);
    ipsec_module_vector = nullptr;
    // Drops the interface hierarchy while ipsec_ still exists, because the families in it must
    // outlive the units they hang from.
    h_.reset();
    *qrv_cap_p = caps_;
    qrv_router_max_fpc_slots = slots_;
    PeerIpc::TearDown();
  }

  // Makes a device the way the configuration path would, from a media descriptor and a request. A
  // device that was made is remembered for TearDown, so tests need not delete it; out and status
  // are filled on failure too, with whatever the driver left there.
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
    // A refused add must not be remembered, or TearDown would try to delete a device that does not
    // exist.
    if (e == 0) devs_.push_back(d);
    if (out != nullptr) *out = d;
    if (status != nullptr) *status = req.idr_status;
    return e;
  }
  // Makes the standard device and returns it. A failure is recorded as a test failure but does not
  // stop the test, and the result may then be null.
  ifd_t *device(const char *name = "es-1/0/0", uint16_t index = kIndex) {
    ifd_t *d = nullptr;
    EXPECT_EQ(add(name, index, IF_PFE_ES_PORTTYPE, kFpc, 0, &d), 0) << name;
    return d;
  }
  // An encryption-services card of FPC slot kFpc on a listener slot:
  // idle records take the slots below it.
  struct pfe_peer *card(uint32_t listener) {
    // All cards of a test share one socket, so received() shows the packets of every card
    // together: a request sent to two cards appears twice.
    if (so_ == nullptr) so_ = connect_peer();
    // Listener slots are handed out in ascending order, so cards must be asked for in ascending
    // order too. card(5) adds idle peers 0 to 4 and then the card; a later card(37) adds idle
    // peers 6 to 36 first.
    for (; next_ < listener; next_++)
      if (add_peer(10, next_, PFE_PEER_CLASS_PFE, nullptr) == nullptr) return nullptr;
    // The card is reached through its slot's forwarding engine.
    struct pfe_peer *p = add_peer({.type = 10, .index = listener, .cls = PFE_PEER_CLASS_PFE, .so = so_});
    if (p == nullptr) return nullptr;
    // Confirms that the peer really got the slot asked for, as the tests depend on one card lying
    // below slot 31 and one above it.
    EXPECT_EQ(p->peer_listener_index, static_cast<int32_t>(listener));
    next_ = listener + 1;
    p->peer_slot = kFpc;
    // Opens the peer's receive table for the encryption-services messages, both ends of the range
    // included, so that they are delivered by slot.
    for (int st = IF_MSG_ES_DH_PUBLIC; st <= IF_MSG_ES_SA_INFO; st++)
      p->peer_rcv_table[PFE_RCV_IFM_CODES + st] = PFE_RCV_SLOT_OR_ALL;
    return p;
  }
  // Each card's replication client reads what is queued, as its proxy
  // would: the cards have learnt the device and its units.
  void learnt(std::initializer_list<struct pfe_peer *> cards) {
    // Reads each card's client until nothing is queued, giving every record back to the client it
    // came from. Call it after the device and its units are attached and before the request under
    // test.
    for (struct pfe_peer *p : cards)
      while (struct rts_ifstate *r = rts_ifstate_get_next(p->peer_ifs_client))
        rts_ifstate_dispose(r, p->peer_ifs_client);
  }
  // What a reply slot of the driver answers to a card's message.
  static int slot_answer(ifd_t *d, ifl_t *u, uint16_t subtype, const bytes &body) {
    // Builds a message with a host-order head and calls the driver's reply slot directly, past the
    // receive path, so that a test can see the slot's own errno. A unit selects the per-unit slot,
    // a null one the device slot.
    std::vector<uint8_t> m(8 + body.size());
    struct ipc_msg_hdr h = {3, subtype, static_cast<uint16_t>(body.size()), 0xa1, 0};
    memcpy(m.data(), &h, 8);
    memcpy(m.data() + 8, body.data(), body.size());
    return u != nullptr ? if_pfe_es_iflstat_ipc(d, u, m.data(), 0) : if_pfe_es_ifdstat_ipc(d, m.data(), 0);
  }
  // The sub-messages of major 3 that reached the cards since the last look.
  std::vector<sub> got() {
    // received() gives everything since the start, so seen_ marks how many packets were already
    // looked at. Packets with other message types are passed over but still count as seen.
    std::vector<bytes> all = received();
    std::vector<sub> out;
    for (size_t i = seen_; i < all.size(); i++)
      for (const sub &s : subs_in(all[i]))
        if (s.type == 3) out.push_back(s);
    seen_ = all.size();
    return out;
  }
  // Sends a reply through the whole receive path, as if it had come from this card; the peer is
  // named by its listener index. slot_answer() is the shortcut past this path.
  int from_card(struct pfe_peer *p, uint16_t subtype, const bytes &payload) {
    return if_pfe_msg_handler(chain_of(packet({submsg(3, subtype, payload)})), p->peer_listener_index);
  }
  // Looks for the exact line, newline included, at the exact priority, among the lines logged
  // since mark_log().
  bool logged(int pri, const std::string &line) const {
    const auto &log = kmem::log();
    for (size_t i = log_from_; i < log.size(); i++)
      if (log[i].first == pri && log[i].second == line) return true;
    return false;
  }
  void mark_log() { log_from_ = kmem::log().size(); }
  // A request of the statistics tracker that runs on without a waiter.
  struct pfestat_req *stats_request(uint16_t cflags = PFESTAT_CF_NOWAIT) {
    // The callbacks are left empty, so completion is of no interest to the test; what counts is
    // that the request has an id the card can repeat in its reply.
    const struct pfestat_info info = {cflags, 0, 3, 0};
    const struct pfestat_callbacks cb = {};
    struct pfestat_req *r = pfestat_req_create(sizeof(struct pfestat_req), &info, &cb);
    EXPECT_NE(r, nullptr);
    return r;
  }

  std::unique_ptr<iftest::hierarchy> h_;
  // A deque, because adding a family at the end leaves the earlier ones where they are, and tests
  // hold pointers to them.
  std::deque<ipsectest::family> ipsec_;  // outlive the units they hang from
  // In order of creation; TearDown walks it backwards.
  std::vector<ifd_t *> devs_;
  struct socket *so_ = nullptr;
  // The next free listener slot: one above the highest slot handed out so far.
  uint32_t next_ = 0;
  size_t seen_ = 0, log_from_ = 0;
  struct qrv_kernel_caps caps_ = {};
  int slots_ = 0;
};

using if_pfe_es = EsCards;

TEST_F(if_pfe_es, DeviceMadeWithItsValuesAndBadAddsRefused) {
  // Each case breaks one value and leaves the others good, so the logged line shows which check
  // refused it.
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
    // A refused add must leave nothing behind under the name.
    EXPECT_EQ(ifd_find("es-9/0/0", 8), nullptr);
  }
  // An all-zero request has a null media pointer, which the driver must check before it reads slot
  // or port type.
  struct ifdconfig_req bare = {};
  ifd_t *none = nullptr;
  EXPECT_EQ(if_pfe_es_ifd_add(nullptr, IFOP_ADD, 8, "es-9/0/0", &bare, &none), EINVAL) << "no media descriptor";

  ifd_t *d = nullptr;
  uint32_t status = 0;
  ASSERT_EQ(add("es-1/0/0", kIndex, IF_PFE_ES_PORTTYPE, kFpc, 0, &d, &status), 0);
  EXPECT_EQ(ifd_find("es-1/0/0", 8), d);
  EXPECT_EQ(d->ifd_status & 0x13u, 0x13u) << "down until the card says otherwise";
  // The status handed back through the request must agree with the device's own, since the caller
  // of the add works from the request.
  EXPECT_EQ(status & 0x3u, 0x3u);
  EXPECT_EQ(d->ifd_media_type, 16);
  EXPECT_EQ(d->ifd_media.ifd_link, 23);
  EXPECT_EQ(d->ifd_media.ifm_media_link[0], 13);
  EXPECT_EQ(d->ifd_mtu, 3900u);
  EXPECT_EQ(d->ifd_media.ifm_words[2], 3900u);
  EXPECT_EQ(d->ifd_pfe->tlv_stat_size, 10428u);
  // For FPC 1 the mask is 1 << 1 = 2, kept in network order as the bytes 00 02.
  EXPECT_EQ(d->ifd_pfe->sched_cookie, htons(1u << kFpc)) << "the FPC mask";
  const uint8_t *pool = if_pfe_es_pool_of(d);
  ASSERT_NE(pool, nullptr);
  // An all-zero pool has no cookie taken, which is why the first encrypt cookie in the next test
  // is 0.
  for (int i = 0; i < IF_PFE_ES_POOL_BYTES; i++) ASSERT_EQ(pool[i], 0) << i;
  ASSERT_NE(if_pfe_es_counters_of(d), nullptr);
  EXPECT_EQ(if_pfe_es_cookie_alloc(nullptr, nullptr, 1, nullptr), EINVAL);
  // An add aimed at an existing device is refused, a get succeeds, and an operation the driver
  // does not know gives EOPNOTSUPP and not EINVAL.
  EXPECT_EQ(d->ifd_ops.ifdconfig(d, IFOP_ADD, nullptr), EINVAL);
  EXPECT_EQ(d->ifd_ops.ifdconfig(d, IFOP_GET, nullptr), 0);
  EXPECT_EQ(d->ifd_ops.ifdconfig(d, 9, nullptr), EOPNOTSUPP);
  EXPECT_EQ(if_pfe_es_ifdconfig_tlv(77, d, nullptr, nullptr), 0) << "every configuration kind is taken";

  // A delete refused while a unit remains keeps the pool.
  ifl_t *u = h_->unit(d, 0, 300);
  EXPECT_NE(d->ifd_ops.ifdconfig(d, IFOP_DELETE, nullptr), 0);
  // The same pointer as before: the driver must not free the pool until it is certain that the
  // delete goes through, or the surviving device would lose its cookies.
  EXPECT_EQ(if_pfe_es_pool_of(d), pool);
  uint16_t still = 0;
  EXPECT_EQ(if_pfe_es_cookie_alloc(if_pfe_es_pool_of(d), nullptr, 1, &still), 0) << "and it still hands out cookies";
  // Takes the unit away again; the device itself is left to TearDown, whose delete now has to
  // succeed.
  ifl_remove(u);

  // No module of the card drivers can be unloaded.
  (void)take_kout();
  EXPECT_EQ(if_pfe_es_modevent(nullptr, MOD_UNLOAD, nullptr), EINVAL);
  EXPECT_EQ(take_kout(), "if_pfe_es module unload - not possible for this module type\n");
  EXPECT_EQ(if_pfe_es_modevent(nullptr, 7, nullptr), EOPNOTSUPP);
}

TEST_F(if_pfe_es, CookiePoolHandsOutMatesAndRefusesWhatCannotBeHad) {
  // Cookies come in pairs: an even one for encrypt and the odd one after it, its mate, for
  // decrypt. An SA whose partner already has a cookie must get that cookie's mate; one without a
  // partner starts on a pair that is wholly free.
  ifd_t *d = device();
  uint8_t *pool = if_pfe_es_pool_of(d);
  iff_t *fam_a = ipsec_.emplace_back(h_->unit(d, 0, 310)).iff();
  // A family with no SA recorded, so an allocation for it has no partner's cookie to match.
  iff_t fam_b = {};
  uint16_t c = 0;
  ASSERT_EQ(if_pfe_es_cookie_alloc(pool, fam_a, 1, &c), 0);
  EXPECT_EQ(c, 0) << "first encrypt cookie";
  // Cookie 1 is free in itself but 0 is taken, so it is kept for the owner of 0. The pair 2 and 3
  // is the first wholly free one, and its decrypt half is 3.
  ASSERT_EQ(if_pfe_es_cookie_alloc(pool, &fam_b, 0, &c), 0);
  EXPECT_EQ(c, 3) << "a decrypt cookie whose mate is free: 1's mate 0 is taken";
  // Both cookies are given back, so the next allocation meets an empty pool and gets 1, the lowest
  // decrypt cookie.
  EXPECT_EQ(if_pfe_es_cookie_remove(pool, 3), 0);
  EXPECT_EQ(if_pfe_es_cookie_remove(pool, 0), 0);
  uint16_t first_decrypt = 0;
  ASSERT_EQ(if_pfe_es_cookie_alloc(pool, &fam_b, 0, &first_decrypt), 0);
  EXPECT_EQ(first_decrypt, 1) << "in a fresh pool";
  EXPECT_EQ(if_pfe_es_cookie_remove(pool, 1), 0);

  // The family's encrypt SA holds cookie 0: its decrypt SA gets the mate.
  struct ipsec_sa enc = {}, dec = {};
  enc.sa_cookie = 0;
  // The pool is empty again, so this hands out 0, which is the value already written into enc.
  ASSERT_EQ(if_pfe_es_cookie_alloc(pool, fam_a, 1, &c), 0);
  // Records the encrypt SA in the family. The allocator finds the partner's cookie there: 0 here,
  // which leads the decrypt request below to 1.
  ASSERT_EQ(ipsec_if_set_sadb_cookie(fam_a, &enc, 1), 0);
  ASSERT_EQ(if_pfe_es_cookie_alloc(pool, fam_a, 0, &c), 0);
  EXPECT_EQ(c, 1);
  dec.sa_cookie = c;
  // With the mate taken the decrypt SA of the family cannot have one.
  mark_log();
  // Cookie 1 is still taken. The allocator must fail here and not fall back to another pair,
  // because the family's two cookies have to be mates.
  EXPECT_EQ(if_pfe_es_cookie_alloc(pool, fam_a, 0, &c), EINVAL);
  // On failure the output is overwritten with the none value, so a caller that ignores the error
  // does not go on with a stale cookie.
  EXPECT_EQ(c, IF_PFE_ES_COOKIE_NONE);
  EXPECT_TRUE(logged(LOG_ERR, "if_pfe_es_cookie_alloc: mate cannot be allocated: cookie 1 is_encrypt 0 bit_test 1\n"));

  // A backup takes the master's cookie when it fits.
  qrv_cap_p->replica = 1;
  // The rows run in order on one pool. 6 is even and free, so encrypt takes it; a second 6 is
  // refused as taken; 7 is odd and cannot serve encrypt; 2048 is even and cannot serve decrypt; 9
  // is odd and free.
  struct replayed {
    uint16_t cookie;
    int encrypt, error;
  } rows[] = {{6, 1, 0}, {6, 1, EINVAL}, {7, 1, EINVAL}, {2048, 0, EINVAL}, {9, 0, 0}};
  for (const replayed &r : rows) {
    // In replica mode the variable is input as well as output: it names the cookie wanted.
    c = r.cookie;
    EXPECT_EQ(if_pfe_es_cookie_alloc(pool, &fam_b, r.encrypt, &c), r.error) << r.cookie;
    EXPECT_EQ(c, r.error == 0 ? r.cookie : IF_PFE_ES_COOKIE_NONE) << r.cookie;
  }
  // Back to choosing freely, as the checks below need the allocator's own search.
  qrv_cap_p->replica = 0;

  // Every pair partly used: nothing more for either direction.
  for (uint16_t k = 0; k < IF_PFE_ES_COOKIES; k += 2) {
    // A copy, because a failed allocation overwrites its argument with the none value and would
    // spoil the loop counter.
    uint16_t x = k;
    qrv_cap_p->replica = 1;
    (void)if_pfe_es_cookie_alloc(pool, &fam_b, 1, &x);
    qrv_cap_p->replica = 0;
  }
  // With no wholly free pair left, both directions must report exhaustion, which has a log line of
  // its own, distinct from the one for a mate that is taken.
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
  // The message code, which is also the subtype on the wire.
  int subtype;
  uint32_t len;
  std::vector<int> words;   // word indexes after word 0
  // These are byte offsets, unlike the word lists, which hold indexes to be multiplied by 4.
  std::vector<int> halves;  // half-word offsets
  // The converted fields of the card's answer, in the same units. Here word 0 is listed, since the
  // answer's device index is turned into host order along with the rest.
  std::vector<int> answer_words, answer_halves;
};
// Code 99, for example, is 400 bytes long, with word 1 at bytes 4 to 7 and half-words at 8, 10, 12
// and 14 to convert; everything else is operand data and must pass unchanged.
const pkcs_case kPkcs[] = {
    {99, 400, {1}, {8, 10, 12, 14}, {0, 1, 2}, {12, 14}}, {100, 396, {1}, {8, 10}, {0, 1, 2}, {12}},
    {101, 912, {1, 2}, {12, 14}, {0, 1, 2, 3}, {}},       {102, 1044, {1, 2, 3}, {16, 18}, {0, 1, 2, 3}, {}},
    {103, 572, {1, 2}, {12, 14, 16}, {0, 1, 2}, {}},      {104, 588, {1, 2}, {12, 14}, {0, 1, 2, 3}, {}},
};

TEST_F(if_pfe_es, PublicKeyRequestsReachEveryCardOfTheSlotInNetworkOrder) {
  ifd_t *d = device();
  ASSERT_NE(d->ifd_ifstate, nullptr);
  // One card on either side of listener slot 31, so that a set of peers kept in a single 32-bit
  // word would miss the second.
  struct pfe_peer *low = card(5), *high = card(37);
  ASSERT_NE(low, nullptr);
  ASSERT_NE(high, nullptr);
  learnt({low, high});
  for (const pkcs_case &c : kPkcs) {
    SCOPED_TRACE(c.subtype);
    EXPECT_EQ(if_pfe_es_pkcs_len(c.subtype), c.len);
    std::vector<uint8_t> body(c.len);
    // Neighbouring bytes differ by 13, so no word or half-word reads the same in both byte orders
    // and a field left unconverted shows up.
    for (size_t i = 0; i < body.size(); i++) body[i] = static_cast<uint8_t>(i * 13 + c.subtype);
    // The request is passed by a writable pointer, so the comparison uses a copy taken before the
    // call.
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
      // Marks the bytes accounted for by a converted field. All the others are compared with the
      // original afterwards, which catches a conversion that touches too much.
      std::vector<bool> named(c.len, false);
      named[0] = named[1] = named[2] = named[3] = true;
      for (int w : c.words) {
        // The wire value read as big-endian must equal the value the IPsec layer stored in host
        // order.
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
  // 105 is the first code past the six requests, 99 to 104.
  EXPECT_EQ(if_pfe_es_pkcs_op(buf, "es-1/0/0", 105), EINVAL);
  // The flag is cleared for one call and then set again. The request is dropped without an error,
  // so the caller cannot tell it from one that was sent.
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
    // The end of the furthest field the driver reads. For code 99 words 0 to 2 end at 12 and the
    // half-word at 14 ends at 16, so reach is 16; for code 100 the half-word at 12 gives 14.
    uint32_t reach = 0;
    for (int w : c.answer_words) reach = std::max<uint32_t>(reach, 4u * w + 4);
    for (int o : c.answer_halves) reach = std::max<uint32_t>(reach, o + 2u);
    bytes full(PKCS_ANSWER_LEN);
    for (size_t i = 0; i < full.size(); i++) full[i] = static_cast<uint8_t>(i * 7 + 1);
    // The first word becomes the device index, 40, in network order, over the pattern written
    // before.
    full[0] = full[1] = full[2] = 0;
    full[3] = kIndex;
    est::answers.clear();
    ASSERT_EQ(from_card(p, static_cast<uint16_t>(c.subtype), full), 0);
    ASSERT_EQ(est::answers.size(), 1u);
    EXPECT_EQ(est::answers[0].type, static_cast<uint32_t>(c.subtype));
    const std::vector<uint8_t> &a = est::answers[0].body;
    std::vector<bool> named(PKCS_ANSWER_LEN, false);
    for (int w : c.answer_words) {
      // The reverse of the request direction: big-endian in what the card sent, host order in what
      // the IPsec layer receives.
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
    // The largest whole-word length that cuts off a field, and the smallest that holds them all. A
    // reach of 16 gives 12 and 16; a reach of 14 gives 12 and 16 as well; a reach of 12 gives 8
    // and 12.
    const uint32_t shorter = (reach - 1) & ~3u, whole = (reach + 3) & ~3u;
    bytes shortone(full.begin(), full.begin() + shorter);
    // Called directly to see the errno; the line after it sends the same body through the receive
    // path to show that nothing gets handed on that way either.
    EXPECT_EQ(slot_answer(devs_[0], nullptr, static_cast<uint16_t>(c.subtype), shortone), EINVAL);
    (void)from_card(p, static_cast<uint16_t>(c.subtype), shortone);
    EXPECT_TRUE(est::answers.empty());
    // A short answer is widened with zeroes, not read beyond its end.
    bytes brief(full.begin(), full.begin() + whole);
    // Long enough for every field, so it is accepted although it is far shorter than a full
    // answer.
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
  // The two rows differ in the relay flag. The stored row expects the card's numbers; the other
  // expects the 1 and 2 put there beforehand to remain.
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
    // Twelve bytes: the device index, the 16-bit request id at 4, and zeroes from 6 to 11, which
    // the check further down covers with one 4-byte and one 2-byte read.
    ASSERT_EQ(m[0].body.size(), 12u);
    EXPECT_EQ(be(m[0].body, 0, 4), kIndex);
    const uint32_t id = be(m[0].body, 4, 2);
    EXPECT_EQ(id, pfestat_req_id(req));
    EXPECT_EQ(be(m[0].body, 6, 4) | be(m[0].body, 10, 2), 0u);
    // The reply's id is the upper half of its fourth word, bytes 12 and 13; id 5 travels as 00 05
    // 00 00. It has to match a pending request, or the counters are not taken.
    EXPECT_EQ(from_card(p, IF_MSG_ES_IFD_INFO, be_words({kIndex, r.re, r.auth, id << 16})), 0);
    EXPECT_EQ(es->replay_err, r.stored ? r.re : 1u);
    EXPECT_EQ(es->auth_fail, r.stored ? r.auth : 2u);
  }
  // A reply nobody waits for changes nothing.
  *es = {1, 2, 0, 0};
  // The layout is right, but no pending request has the id 999.
  EXPECT_EQ(from_card(p, IF_MSG_ES_IFD_INFO, be_words({kIndex, 5, 5, 999u << 16})), 0);
  EXPECT_EQ(es->replay_err, 1u);
  // Three words end at byte 12, exactly where the id would begin. Without the length check the
  // driver would read an id from beyond the message.
  EXPECT_EQ(slot_answer(d, nullptr, IF_MSG_ES_IFD_INFO, be_words({kIndex, 5, 5})), EINVAL)
      << "shorter than its request id";
  (void)from_card(p, IF_MSG_ES_IFD_INFO, be_words({kIndex, 5, 5}));
  EXPECT_EQ(es->replay_err, 1u);
  // The clear of the device keeps the counters as they stand.
  *es = {11, 12, 0, 0};
  d->ifd_pfe->stats_stamp = 0x7fffffff;  // fresh: nothing is asked of the cards
  // A clear does not reset the card's counters; it copies the live values to the saved ones, so
  // that readers can work out the change since the clear.
  EXPECT_EQ(d->ifd_ops.stat(d, IFOP_CLEAR, nullptr, 0, nullptr), 0);
  EXPECT_EQ(es->saved_replay_err, 11u);
  EXPECT_EQ(es->saved_auth_fail, 12u);
  EXPECT_EQ(if_pfe_es_get_info(nullptr, nullptr), EINVAL);
}

// The TLVs of a reply buffer: {u16 kind, u16 length with the head}.
std::vector<std::pair<uint16_t, std::vector<uint8_t>>> tlvs_of(const void *p, uint32_t len) {
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> out;
  const auto *b = static_cast<const uint8_t *>(p);
  // Each entry's length includes its 4-byte head: an entry with two words has length 12, of which
  // 8 are body, and the next one starts 12 bytes on. Kind and length are in host order.
  for (uint32_t off = 0; off + 4 <= len;) {
    const uint16_t kind = h16(b + off), l = h16(b + off + 2);
    // A length under 4 would stop the walk from moving forward, and one past the end would read
    // outside the buffer; either ends the list with what was found so far.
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
  // Reads the device's statistics once and returns the entries of the first block; the kinds of
  // the second block are added to kinds2 when the caller wants them. The entries are copies, so
  // they stay valid after the local buffer is gone.
  auto report = [&](std::vector<uint16_t> *kinds2) {
    std::vector<uint8_t> buf(IF_PFE_ES_TLV_STAT_SIZE);
    struct ifallstats rec = {};
    // The caller supplies the memory, and the driver's stat call sets the two block pointers and
    // lengths that are read below.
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
  // The order is part of the contract: the card's live counters, 89, follow the device's 6, and
  // its saved ones, 90, follow 7. The values checked below show which is which.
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
  // Read anew after the clear: the live pair 7 and 9 must now appear in 90 too, in place of 1 and
  // 2.
  first = report(nullptr);
  ASSERT_EQ(first.size(), 4u);
  EXPECT_EQ(first[3].second, first[1].second) << "90 equals 89";
}

TEST_F(if_pfe_es, SaStatisticsOfAUnitGoToItsIpsecFamily) {
  ifd_t *d = device();
  ifl_t *u = h_->unit(d, 0, 400);
  // The unit must be attached before learnt() runs, so that the card's client reads its record
  // too. The matching detach stands at the end of the test, before TearDown removes the unit.
  rts_ifl_ifstate_attach(d, u);
  struct pfe_peer *p = card(37);
  ASSERT_NE(p, nullptr);
  learnt({p});
  struct pfestat_req *req = stats_request();
  // With no family there are no cookies to ask about, so the call succeeds without sending
  // anything.
  EXPECT_EQ(if_msg_es_get_sa_info(d, u, req), 0);
  EXPECT_TRUE(got().empty()) << "a unit without IPv4 family";
  // Gives the unit's family an encrypt SA with cookie 4 and a decrypt SA with cookie 5, the two
  // values expected in the message.
  ipsec_.emplace_back(u).bind(4, 5);
  ASSERT_EQ(if_msg_es_get_sa_info(d, u, req), 0);
  std::vector<sub> m = got();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].subtype, IF_MSG_ES_SA_INFO);
  // Sixteen bytes: device index, unit index, then four half-words for the request id, the two
  // cookies and a zero.
  ASSERT_EQ(m[0].body.size(), 16u);
  EXPECT_EQ(be(m[0].body, 0, 4), kIndex);
  EXPECT_EQ(be(m[0].body, 4, 4), 400u);
  const uint32_t id = be(m[0].body, 8, 2);
  EXPECT_EQ(be(m[0].body, 10, 2), 4u) << "encrypt cookie";
  EXPECT_EQ(be(m[0].body, 12, 2), 5u) << "decrypt cookie";
  EXPECT_EQ(be(m[0].body, 14, 2), 0u);

  // Seven words: device, unit, failures, received, sent, the cookies packed as 4 << 16 | 5 =
  // 0x00040005, and the request id in the upper half of the last.
  bytes reply = be_words({kIndex, 400, 3, 1000, 2000, 4u << 16 | 5u, id << 16});
  // Cut at 24 bytes, which keeps six words and loses the seventh with the id.
  const bytes shortone(reply.begin(), reply.begin() + 24);
  EXPECT_EQ(slot_answer(d, u, IF_MSG_ES_SA_INFO, shortone), EINVAL) << "shorter than its request id";
  (void)from_card(p, IF_MSG_ES_SA_INFO, shortone);
  // Neither the direct call nor the one through the receive path may reach the IPsec layer with a
  // short reply.
  EXPECT_EQ(est::sa_info_calls, 0);
  EXPECT_EQ(from_card(p, IF_MSG_ES_SA_INFO, reply), 0);
  ASSERT_EQ(est::sa_info_calls, 1);
  EXPECT_EQ(est::sa_info_level, 4);
  EXPECT_EQ(est::sa_info.fail_cnt, 3u);
  EXPECT_EQ(est::sa_info.rcv_num, 1000u);
  EXPECT_EQ(est::sa_info.xmt_num, 2000u);
  EXPECT_EQ(est::sa_info.encrypt_cookie, 4);
  EXPECT_EQ(est::sa_info.decrypt_cookie, 5);
  EXPECT_EQ(if_pfe_es_iflstat_ipc(d, u, nullptr, 0), EINVAL);
  rts_ifl_ifstate_detach(u);
}


// ---- public-key requests of the IPsec layer ----

// A daemon's request: the operands by slot, padded to words behind the
// 68-byte fixed part.
bytes pkcs_msg(uint32_t type, const std::map<int, bytes> &ops, uint32_t id = 0x5150) {
  // The id goes to offset 24, the type to 28, and a table of 16-bit operand lengths starts at 40,
  // one entry for each slot. The operands follow from 68 in slot order, whatever order the map was
  // written in. A slot not in the map keeps length 0 and takes no space.
  bytes m(68, 0);
  m[20] = 68;
  memcpy(m.data() + 24, &id, 4);
  memcpy(m.data() + 28, &type, 4);
  for (int i = 0; i < PKCS_OPERANDS; i++) {
    auto it = ops.find(i);
    if (it == ops.end()) continue;
    const uint16_t n = static_cast<uint16_t>(it->second.size());
    // The table holds the true length, without padding: a 3-byte exponent is entered as 3 and
    // occupies 4 bytes.
    memcpy(m.data() + 40 + 2 * i, &n, 2);
    m.insert(m.end(), it->second.begin(), it->second.end());
    m.resize((m.size() + 3) & ~size_t{3}, 0);
  }
  return m;
}
bytes pattern(size_t n, uint8_t seed) {
  // Byte i is seed + 3 * i + 1, modulo 256, so pattern(3, 1) is 2, 5, 8. Neighbours differ, which
  // makes a reversed or shifted copy visible, and different seeds tell operands apart.
  bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(seed + 3 * i + 1);
  return b;
}
// The name without its terminating zero: 8 bytes for the standard device.
bytes name_op(const char *name = "es-1/0/0") { return bytes(name, name + strlen(name)); }

// Fixture for requests that enter at the IPsec layer. It adds one device and one card, and turns
// the layer's error lines on. A test calls request(), then records() to see what the card got, or
// through_card() to have it answered as well.
class PkcsCards : public EsCards {
 protected:
  void SetUp() override {
    EsCards::SetUp();
    d_ = device();
    card_ = card(37);
    ASSERT_NE(card_, nullptr);
    learnt({card_});
    // Off, so that requests travel to the card instead of being answered in the kernel.
    pkcs_testing = 0;
    ipsec_debug = 1;
    // The error lines appear from level 3 up; the byte dumps are left to the test that raises the
    // level to 7.
    ipsec_debug_level = 3;
  }
  void TearDown() override {
    // These switches are globals, so they are put back for the tests that follow.
    pkcs_testing = 0;
    ipsec_debug = 0;
    ipsec_debug_level = 0;
    EsCards::TearDown();
  }
  // The chain is freed here after the call, whether the request succeeded or not: it stays the
  // caller's property throughout.
  int request(const bytes &msg) {
    struct mbuf *m = chain_of(msg, 100);
    const int e = ipsec_pkcs_request(m);
    m_freem(m);
    return e;
  }
  // What the card got since the last look (one record, or none).
  std::vector<sub> records() {
    // Small messages may wait in the peer's buffer, so it is flushed first. Without this an empty
    // result would not prove that nothing was sent.
    EXPECT_EQ(peer_flush(card_), 0);
    return got();
  }
  // For lines with a changing part in the middle. The rfind with position 0 tests that the line
  // starts with head; part may then stand anywhere in it, and an empty part matches every such
  // line.
  bool logged_prefix(int pri, const std::string &head, const std::string &part) const {
    const auto &log = kmem::log();
    for (size_t i = log_from_; i < log.size(); i++)
      if (log[i].first == pri && log[i].second.rfind(head, 0) == 0 && log[i].second.find(part) != std::string::npos)
        return true;
    return false;
  }
  // The card answers the record it got; the daemon's view of the answer
  // as the routing socket builds it.
  pkcs_reply_desc through_card(uint16_t code) {
    // Takes the one record from the card's side, lets the card model compute the answer, sends
    // that back through the receive path and turns what the IPsec layer was handed into the reply
    // descriptor a daemon would get.
    std::vector<sub> m = records();
    EXPECT_EQ(m.size(), 1u);
    pkcs_reply_desc d = {};
    // An empty descriptor is returned on a wrong count, because the lines below index the first
    // element.
    if (m.size() != 1) return d;
    EXPECT_EQ(m[0].subtype, code);
    const bytes answer = tnp_peer::es_pkcs_answer(code, m[0].body);
    EXPECT_FALSE(answer.empty());
    est::answers.clear();
    EXPECT_EQ(from_card(card_, code, answer), 0);
    EXPECT_EQ(est::answers.size(), 1u);
    if (est::answers.size() != 1) return d;
    // Kept in the fixture because the descriptor's blocks are read through pointers after this
    // function has returned. The next call replaces it, so copy blocks out with block() before
    // that.
    answer_ = est::answers[0].body;
    // The card's code has to be translated back to the daemon's request type first, 99 to 9 for
    // instance.
    EXPECT_GT(rts_pkcsreplymlen(ipsec_pkcs_pfe2ker_type(code), answer_.data(), &d), 0u);
    return d;
  }
  static bytes block(const pkcs_reply_desc &d, int i) { return bytes(d.blk[i].ptr, d.blk[i].ptr + d.blk[i].len); }

  ifd_t *d_ = nullptr;
  struct pfe_peer *card_ = nullptr;
  std::vector<uint8_t> answer_;
};

using ipsec_pkcs = PkcsCards;

// Each operation's record: its length, the bit lengths and constants in
// network order, every operand reversed into its field with the rest of
// the field zero, and nothing else set.
TEST_F(ipsec_pkcs, RecordsCarryOperandsReversedWithTheirBitLengths) {
  struct fld {
    int operand;
    uint32_t at, size;
    // Used where one operand is spread over two fields, as with the two halves of a DSA signature.
    uint32_t from = 0, len = 0;  // part of the operand (len 0: all of it)
  };
  struct hdr {
    uint32_t at, width, value;
  };
  struct row {
    uint32_t type, code, len;
    // Operand lengths in bytes. They are often smaller than the field, to show that the rest of it
    // is cleared.
    std::map<int, uint32_t> lens;
    std::vector<fld> fields;
    std::vector<hdr> header;
  };
  // Bit lengths are bytes times 8: an RSA input of 255 bytes gives 2040, a q of 127 gives 1016, an
  // exponent of 3 gives 24. In the DSA verify row the 40-byte signature fills two 20-byte fields,
  // at 440 and 460, each reversed by itself.
  const row rows[] = {
      {PKCS_DH_GENERATE, 99, 400, {{PKCS_OP_N, 128}, {PKCS_OP_G, 1}},
       {{PKCS_OP_G, 16, 128}, {PKCS_OP_N, 144, 128}},
       {{8, 2, 32}, {10, 2, 1}, {12, 2, 1024}, {14, 2, 8}}},
      {PKCS_DH_COMPUTE, 100, 396, {{PKCS_OP_N, 96}, {PKCS_OP_Y, 96}, {PKCS_OP_X, 32}},
       {{PKCS_OP_Y, 12, 128}, {PKCS_OP_X, 140, 128}, {PKCS_OP_N, 268, 128}},
       {{8, 2, 768}, {10, 2, 256}}},
      {PKCS_RSA_SIGN, 101, 912,
       {{PKCS_OP_P, 128}, {PKCS_OP_Q, 127}, {PKCS_OP_DP, 128}, {PKCS_OP_DQ, 127}, {PKCS_OP_PINV, 127},
        {PKCS_OP_INPUT, 255}},
       {{PKCS_OP_P, 16, 128}, {PKCS_OP_Q, 144, 128}, {PKCS_OP_DP, 272, 128}, {PKCS_OP_DQ, 400, 128},
        {PKCS_OP_PINV, 528, 128}, {PKCS_OP_INPUT, 656, 256}},
       {{8, 4, 2040}, {12, 2, 1024}, {14, 2, 1016}}},
      {PKCS_RSA_VERIFY, 102, 1044,
       {{PKCS_OP_N, 256}, {PKCS_OP_E, 3}, {PKCS_OP_INPUT, 256}, {PKCS_OP_OUTPUT, 200}},
       {{PKCS_OP_N, 20, 256}, {PKCS_OP_E, 276, 256}, {PKCS_OP_INPUT, 532, 256}, {PKCS_OP_OUTPUT, 788, 256}},
       {{8, 4, 2048}, {12, 4, 1600}, {16, 2, 2048}, {18, 2, 24}}},
      {PKCS_DSA_SIGN, 103, 572,
       {{PKCS_OP_P, 128}, {PKCS_OP_Q, 20}, {PKCS_OP_G, 128}, {PKCS_OP_X, 20}, {PKCS_OP_INPUT, 20}},
       {{PKCS_OP_Q, 20, 20}, {PKCS_OP_P, 40, 128}, {PKCS_OP_G, 168, 128}, {PKCS_OP_X, 296, 20},
        {PKCS_OP_INPUT, 316, 20}},
       {{8, 4, 160}, {12, 2, 1}, {14, 2, 1024}, {16, 2, 1}}},
      {PKCS_DSA_VERIFY, 104, 588,
       {{PKCS_OP_P, 64}, {PKCS_OP_Q, 20}, {PKCS_OP_G, 64}, {PKCS_OP_Y, 64}, {PKCS_OP_INPUT, 20},
        {PKCS_OP_OUTPUT, 40}},
       {{PKCS_OP_Q, 16, 20}, {PKCS_OP_P, 36, 128}, {PKCS_OP_G, 164, 128}, {PKCS_OP_Y, 292, 128},
        {PKCS_OP_INPUT, 420, 20}, {PKCS_OP_OUTPUT, 440, 20, 0, 20}, {PKCS_OP_OUTPUT, 460, 20, 20, 20}},
       {{8, 4, 160}, {12, 2, 1}, {14, 2, 512}}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.code);
    std::map<int, bytes> ops;
    // A different seed for each operand, so one copied into another's field is noticed.
    for (const auto &[op, n] : r.lens) ops[op] = pattern(n, static_cast<uint8_t>(op * 17));
    ops[PKCS_OP_IFDNAME] = name_op();
    ops[PKCS_OP_OTHER] = pattern(6, 0xe0);  // carried by no record
    ASSERT_EQ(request(pkcs_msg(r.type, ops, 0xab00 + r.code)), 0);
    std::vector<sub> m = records();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].subtype, r.code);
    ASSERT_EQ(m[0].body.size(), r.len);
    const bytes &b = m[0].body;
    // Every byte claimed by a field or header entry is marked, padding included, so that the last
    // loop can demand zero in all the rest.
    std::vector<bool> named(r.len, false);
    EXPECT_EQ(be(b, 0, 4), kIndex);
    EXPECT_EQ(be(b, 4, 4), 0xab00 + r.code) << "async id";
    for (int i = 0; i < 8; i++) named[i] = true;
    for (const hdr &h : r.header) {
      EXPECT_EQ(be(b, h.at, static_cast<int>(h.width)), h.value) << "header field at " << h.at;
      for (uint32_t k = 0; k < h.width; k++) named[h.at + k] = true;
    }
    for (const fld &f : r.fields) {
      const bytes &src = ops[f.operand];
      const uint32_t n = f.len != 0 ? f.len : static_cast<uint32_t>(src.size());
      for (uint32_t k = 0; k < f.size; k++) {
        // The first byte of the field is the last byte of the operand, and what lies past its
        // length is zero. For the second half of a DSA signature, from 20 and length 20, byte 0
        // comes from src[39] and byte 19 from src[20].
        const uint8_t want = k < n ? src[f.from + n - 1 - k] : 0;
        ASSERT_EQ(b[f.at + k], want) << "operand " << f.operand << " field at " << f.at << " byte " << k;
        named[f.at + k] = true;
      }
    }
    for (uint32_t i = 0; i < r.len; i++)
      if (!named[i]) ASSERT_EQ(b[i], 0) << "unnamed byte " << i;
  }
}

// Private operands are never dumped by their bytes; public ones are.
TEST_F(ipsec_pkcs, DebugDumpShowsPublicBytesOnly) {
  // High enough for the dump of the request and its bytes, which the fixture's level 3 leaves out.
  ipsec_debug_level = 7;
  mark_log();
  std::map<int, bytes> ops = {{PKCS_OP_P, pattern(128, 1)},  {PKCS_OP_Q, pattern(128, 2)},
                              {PKCS_OP_DP, pattern(128, 3)}, {PKCS_OP_DQ, pattern(128, 4)},
                              {PKCS_OP_PINV, pattern(128, 5)}, {PKCS_OP_INPUT, pattern(256, 6)},
                              {PKCS_OP_IFDNAME, name_op()}};
  ASSERT_EQ(request(pkcs_msg(PKCS_RSA_SIGN, ops, 77)), 0);
  EXPECT_TRUE(logged(LOG_DEBUG, "Dumping PKCS request\n"));
  EXPECT_TRUE(logged(LOG_DEBUG,
                     "Async id = 77; Crypt Op = 2; p len = 128; q len = 128; dp len = 128; dq len = 128; "
                     "pinv len = 128; input len = 256; ifdname len = 8; \n"));
  EXPECT_TRUE(logged(LOG_DEBUG, "Ifd Name is es-1/0/0\n"));
  for (const char *label : {"p(128):\n", "q(128):\n", "dp(128):\n", "dq(128):\n", "pinv(128):\n", "msg(256):\n"})
    EXPECT_TRUE(logged(LOG_DEBUG, label)) << label;
  int hex_lines = 0;
  const auto &log = kmem::log();
  // A full dump line is sixteen groups of two digits and a space, plus the newline: 49 characters.
  for (size_t i = log_from_; i < log.size(); i++)
    if (log[i].second.size() == 16 * 3 + 1 && log[i].second[2] == ' ') hex_lines++;
  // 256 / 16 = 16 lines. Each of the five key operands would add 128 / 16 = 8 lines more if its
  // bytes were dumped; their labels with the lengths do appear.
  EXPECT_EQ(hex_lines, 16) << "the 256 message bytes, 16 a line, and nothing of the key";
  // The message's last byte leads its reversed field.
  char first[8];
  // The dump shows the field as the card gets it, reversed. Here the last message byte is (6 + 765
  // + 1) mod 256 = 4, so a line must start with "04 ".
  snprintf(first, sizeof first, "%02x ", ops[PKCS_OP_INPUT][255]);
  EXPECT_TRUE(logged_prefix(LOG_DEBUG, first, " "));
  (void)records();
}

// Length relations, field bounds and refused types: the errno, the
// operation's line, and nothing sent.
TEST_F(ipsec_pkcs, RefusalsGiveTheirErrnoAndLineAndSendNothing) {
  // Takes lengths alone, as these checks do not look at the operands' contents.
  auto rsa_sign = [](uint32_t p, uint32_t q, uint32_t dp, uint32_t dq, uint32_t pinv, uint32_t in) {
    return std::map<int, bytes>{{PKCS_OP_P, pattern(p, 1)},     {PKCS_OP_Q, pattern(q, 2)},
                                {PKCS_OP_DP, pattern(dp, 3)},   {PKCS_OP_DQ, pattern(dq, 4)},
                                {PKCS_OP_PINV, pattern(pinv, 5)}, {PKCS_OP_INPUT, pattern(in, 6)},
                                {PKCS_OP_IFDNAME, name_op()}};
  };
  // Serves both directions: signing passes the private operand slot and sig 0, which leaves the
  // signature out; verifying passes the public slot and a signature length.
  auto dsa = [](uint32_t p, uint32_t q, uint32_t g, uint32_t xy, int xy_op, uint32_t in, uint32_t sig) {
    std::map<int, bytes> m{{PKCS_OP_P, pattern(p, 1)},      {PKCS_OP_Q, pattern(q, 2)}, {PKCS_OP_G, pattern(g, 3)},
                           {xy_op, pattern(xy, 4)},         {PKCS_OP_INPUT, pattern(in, 5)},
                           {PKCS_OP_IFDNAME, name_op()}};
    if (sig != 0) m[PKCS_OP_OUTPUT] = pattern(sig, 6);
    return m;
  };
  struct row {
    // Two kinds of refusal are covered. A broken relation between lengths gives an "Error in" line
    // listing them all. An operand too long for its field gives a line with the function's name,
    // and such rows keep the relations intact to get that far: the 129-byte DSA p comes with a
    // 129-byte g.
    const char *what;
    uint32_t type;
    std::map<int, bytes> ops;
    int err;
    std::string head, part;  // the line's start and a piece of it
  };
  const std::map<int, bytes> dh_gen3 = {{PKCS_OP_N, pattern(3, 1)}, {PKCS_OP_G, pattern(1, 2)}, {PKCS_OP_IFDNAME, name_op()}};
  const row rows[] = {
      {"DH generate with a 3-byte n", PKCS_DH_GENERATE, dh_gen3, EMSGSIZE,
       "Error in dh_gen lengths => glen=1, nlen=3\n", ""},
      {"DH generate with g longer than n", PKCS_DH_GENERATE,
       {{PKCS_OP_N, pattern(8, 1)}, {PKCS_OP_G, pattern(9, 2)}, {PKCS_OP_IFDNAME, name_op()}}, EMSGSIZE,
       "Error in dh_gen lengths => glen=9, nlen=8\n", ""},
      {"DH generate with a 129-byte n", PKCS_DH_GENERATE,
       {{PKCS_OP_N, pattern(129, 1)}, {PKCS_OP_G, pattern(1, 2)}, {PKCS_OP_IFDNAME, name_op()}}, EMSGSIZE,
       "ipsec_do_pkcs_dh_gen(", "): Error ==> src="},
      {"DH compute with y 128 and n 127", PKCS_DH_COMPUTE,
       {{PKCS_OP_N, pattern(127, 1)}, {PKCS_OP_Y, pattern(128, 2)}, {PKCS_OP_X, pattern(20, 3)},
        {PKCS_OP_IFDNAME, name_op()}},
       EMSGSIZE, "Error in dh_comp lengths => nlen=127, ylen=128, xlen=20\n", ""},
      {"DH compute with x longer than y", PKCS_DH_COMPUTE,
       {{PKCS_OP_N, pattern(20, 1)}, {PKCS_OP_Y, pattern(20, 2)}, {PKCS_OP_X, pattern(21, 3)},
        {PKCS_OP_IFDNAME, name_op()}},
       EMSGSIZE, "Error in dh_comp lengths => nlen=20, ylen=20, xlen=21\n", ""},
      {"RSA sign with dp shorter than p", PKCS_RSA_SIGN, rsa_sign(128, 128, 127, 128, 128, 256), EMSGSIZE,
       "Error in rsa_sign lengths => plen=128, qlen=128, dplen=127, dqlen=128, pinvlen=128\n", ""},
      {"RSA sign with pinv shorter than q", PKCS_RSA_SIGN, rsa_sign(128, 128, 128, 127, 127, 256), EMSGSIZE,
       "Error in rsa_sign lengths => plen=128, qlen=128, dplen=128, dqlen=127, pinvlen=127\n", ""},
      {"RSA sign without input", PKCS_RSA_SIGN, rsa_sign(64, 64, 64, 64, 64, 0), EMSGSIZE,
       "ipsec_do_pkcs_rsa_sign(", "len=0, max=256\n"},
      {"RSA sign with a 257-byte input", PKCS_RSA_SIGN, rsa_sign(64, 64, 64, 64, 64, 257), EMSGSIZE,
       "ipsec_do_pkcs_rsa_sign(", "len=257, max=256\n"},
      {"RSA verify with a 257-byte n", PKCS_RSA_VERIFY,
       {{PKCS_OP_N, pattern(257, 1)}, {PKCS_OP_E, pattern(3, 2)}, {PKCS_OP_INPUT, pattern(8, 3)},
        {PKCS_OP_OUTPUT, pattern(8, 4)}, {PKCS_OP_IFDNAME, name_op()}},
       EMSGSIZE, "ipsec_do_pkcs_rsa_verf(", "len=257, max=256\n"},
      {"DSA sign with a 21-byte input", PKCS_DSA_SIGN, dsa(128, 20, 128, 20, PKCS_OP_X, 21, 0), EMSGSIZE,
       "Error in dsa_sign lengths => plen=128, qlen=20, glen=128, xlen=20, inplen=21\n", ""},
      {"DSA sign with g shorter than p", PKCS_DSA_SIGN, dsa(128, 20, 127, 20, PKCS_OP_X, 20, 0), EMSGSIZE,
       "Error in dsa_sign lengths => plen=128, qlen=20, glen=127, xlen=20, inplen=20\n", ""},
      {"DSA sign with a 129-byte p", PKCS_DSA_SIGN, dsa(129, 20, 129, 20, PKCS_OP_X, 20, 0), EMSGSIZE,
       "ipsec_do_pkcs_dsa_sign(", "len=129, max=128\n"},
      {"DSA verify with a 39-byte signature", PKCS_DSA_VERIFY, dsa(128, 20, 128, 128, PKCS_OP_Y, 20, 39), EMSGSIZE,
       "Error in dsa_verf lengths => plen=128, qlen=20, glen=128, ylen=128, inplen=20, siglen=39 \n", ""},
      {"DSA verify with y shorter than g", PKCS_DSA_VERIFY, dsa(128, 20, 128, 127, PKCS_OP_Y, 20, 40), EMSGSIZE,
       "Error in dsa_verf lengths => plen=128, qlen=20, glen=128, ylen=127, inplen=20, siglen=40 \n", ""},
      {"RSA encrypt", PKCS_RSA_ENCRYPT, {}, EINVAL, "RSA Encryption not supported\n", ""},
      {"RSA decrypt", PKCS_RSA_DECRYPT, {}, EINVAL, "RSA Decryption not supported\n", ""},
      {"type 6", 6, {}, EINVAL, "ipsec_pkcs_request(", "): Unknown cryto type - 6\n"},
      {"type 0", 0, {}, EINVAL, "ipsec_pkcs_request(", "): Unknown cryto type - 0\n"},
      {"type 1", 1, {}, EINVAL, "ipsec_pkcs_request(", "): Unknown cryto type - 1\n"},
      {"type 11", 11, {}, EINVAL, "ipsec_pkcs_request(", "): Unknown cryto type - 11\n"},
      {"no device name", PKCS_DH_GENERATE, {{PKCS_OP_N, pattern(8, 1)}, {PKCS_OP_G, pattern(1, 2)}}, EINVAL,
       "ipsec_do_pkcs_dh_gen(", "): DH Generation failed with error "},
      {"a name of no device", PKCS_DSA_SIGN,
       [&] {
         auto m = dsa(128, 20, 128, 20, PKCS_OP_X, 20, 0);
         m[PKCS_OP_IFDNAME] = name_op("es-7/0/0");
         return m;
       }(),
       EINVAL, "ipsec_do_pkcs_dsa_sign(", "): DSA Sign failed with error "},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    mark_log();
    EXPECT_EQ(request(pkcs_msg(r.type, r.ops)), r.err);
    // An empty part means the line is known in full and compared whole; otherwise its start and a
    // piece of it are matched.
    if (r.part.empty())
      EXPECT_TRUE(logged(LOG_ERR, r.head));
    else
      EXPECT_TRUE(logged_prefix(LOG_ERR, r.head, r.part));
    // Also empties the card's view, so that a record sent by mistake is charged to the row that
    // caused it.
    EXPECT_TRUE(records().empty());
  }
  // The lines wait for the debug switch and a level above 2; the refusal
  // does not.
  for (auto [sw, level] : {std::pair{0, 7}, std::pair{1, 2}}) {
    ipsec_debug = sw;
    ipsec_debug_level = level;
    mark_log();
    EXPECT_EQ(request(pkcs_msg(PKCS_DH_GENERATE, dh_gen3)), EMSGSIZE);
    EXPECT_FALSE(logged(LOG_ERR, "Error in dh_gen lengths => glen=1, nlen=3\n"));
  }
  // A message whose operands reach past its end.
  bytes cut = pkcs_msg(PKCS_DH_GENERATE, {{PKCS_OP_N, pattern(8, 1)}, {PKCS_OP_G, pattern(1, 2)}});
  // n fills bytes 68 to 75 and g, one byte padded to a word, starts at 76. Without the last 4
  // bytes the message ends at 76, while the table still promises g.
  cut.resize(cut.size() - 4);
  EXPECT_EQ(request(cut), EMSGSIZE);
  // The largest fields are taken.
  EXPECT_EQ(request(pkcs_msg(PKCS_RSA_VERIFY, {{PKCS_OP_N, pattern(256, 1)}, {PKCS_OP_E, pattern(256, 2)},
                                               {PKCS_OP_INPUT, pattern(256, 3)}, {PKCS_OP_OUTPUT, pattern(256, 4)},
                                               {PKCS_OP_IFDNAME, name_op()}})),
            0);
  // Every operand is at the full 256 bytes here, so the limit itself is allowed and 257 is the
  // first length refused.
  EXPECT_EQ(records().size(), 1u);
}

// The test switch answers in the kernel: filler bytes i = i, its bit
// lengths, the async id, and the listeners get the request's type.
TEST_F(ipsec_pkcs, TestSwitchAnswersWithFillerAndTheCardSeesNothing) {
  pkcs_testing = 1;
  struct row {
    uint32_t type, code;
    std::map<int, bytes> ops;
    // Expected half-words and words of the answer, in host order, since it does not travel over
    // the wire.
    std::vector<std::pair<uint32_t, uint32_t>> u16s, u32s;  // (offset, value)
    std::vector<std::pair<uint32_t, uint32_t>> filler;      // (offset, length)
  };
  // The filler lengths are not taken from the operands: RSA sign reports 2048 bits and 256 bytes
  // for an input of 128 bytes. The verify answers have no filler, and their result word at 12 is
  // 0, which means a good signature.
  const std::vector<row> rows = {
      {PKCS_DH_GENERATE, 99, {{PKCS_OP_N, pattern(128, 1)}, {PKCS_OP_G, pattern(1, 2)}},
       {{12, 1024}, {14, 1024}}, {}, {{16, 128}, {144, 128}}},
      {PKCS_DH_COMPUTE, 100, {{PKCS_OP_N, pattern(128, 1)}, {PKCS_OP_Y, pattern(128, 2)}, {PKCS_OP_X, pattern(20, 3)}},
       {{12, 1024}}, {}, {{16, 128}}},
      {PKCS_RSA_SIGN, 101,
       {{PKCS_OP_P, pattern(64, 1)}, {PKCS_OP_Q, pattern(64, 2)}, {PKCS_OP_DP, pattern(64, 3)},
        {PKCS_OP_DQ, pattern(64, 4)}, {PKCS_OP_PINV, pattern(64, 5)}, {PKCS_OP_INPUT, pattern(128, 6)}},
       {}, {{12, 2048}}, {{16, 256}}},
      {PKCS_RSA_VERIFY, 102,
       {{PKCS_OP_N, pattern(128, 1)}, {PKCS_OP_E, pattern(3, 2)}, {PKCS_OP_INPUT, pattern(128, 3)},
        {PKCS_OP_OUTPUT, pattern(128, 4)}},
       {}, {{12, 0}}, {}},
      {PKCS_DSA_SIGN, 103,
       {{PKCS_OP_P, pattern(128, 1)}, {PKCS_OP_Q, pattern(20, 2)}, {PKCS_OP_G, pattern(128, 3)},
        {PKCS_OP_X, pattern(20, 4)}, {PKCS_OP_INPUT, pattern(20, 5)}},
       {}, {}, {{12, 40}}},
      {PKCS_DSA_VERIFY, 104,
       {{PKCS_OP_P, pattern(128, 1)}, {PKCS_OP_Q, pattern(20, 2)}, {PKCS_OP_G, pattern(128, 3)},
        {PKCS_OP_Y, pattern(128, 4)}, {PKCS_OP_INPUT, pattern(20, 5)}, {PKCS_OP_OUTPUT, pattern(40, 6)}},
       {}, {{12, 0}}, {}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.code);
    est::answers.clear();
    // None of the rows names a device, so this would fail if the switch were looked at after the
    // device lookup.
    ASSERT_EQ(request(pkcs_msg(r.type, r.ops, 900 + r.code)), 0) << "no device is needed";
    ASSERT_EQ(est::answers.size(), 1u) << "answered at once";
    EXPECT_EQ(est::answers[0].type, r.code);
    const std::vector<uint8_t> &a = est::answers[0].body;
    EXPECT_EQ(h32(a.data() + 4), 900 + r.code);
    EXPECT_EQ(h32(a.data() + 8), 0u) << "status";
    for (auto [at, v] : r.u16s) EXPECT_EQ(h16(a.data() + at), v) << at;
    for (auto [at, v] : r.u32s) EXPECT_EQ(h32(a.data() + at), v) << at;
    for (auto [at, n] : r.filler)
      for (uint32_t i = 0; i < n; i++) ASSERT_EQ(a[at + i], static_cast<uint8_t>(i)) << at << "+" << i;
  }
  EXPECT_TRUE(records().empty());

  // Through the real reply path: the listeners get the request's type.
  est::recording = false;
  // Static so that the listener can reach it without a capture; a lambda that captures cannot be
  // passed as a plain function pointer.
  static std::vector<std::pair<int, uint32_t>> heard;
  // The static outlives the test, so a repeated run in one process would otherwise start with the
  // old entries.
  heard.clear();
  auto listener = [](void *, int op, uint32_t type, uint8_t *answer) -> int {
    heard.push_back({op, type});
    EXPECT_NE(answer, nullptr);
    return 0;
  };
  ASSERT_EQ(rts_pkcsreplyregister(0, listener, nullptr), 1);
  for (const row &r : rows) ASSERT_EQ(request(pkcs_msg(r.type, r.ops)), 0);
  EXPECT_EQ(rts_pkcsreplyregister(1, listener, nullptr), 1);
  // One call for each row in order, with the daemon's types: 99 comes back as 9, 100 as 10, 101 as
  // 2, 102 as 3, 103 as 7 and 104 as 8.
  const std::vector<std::pair<int, uint32_t>> want = {{1, 9}, {1, 10}, {1, 2}, {1, 3}, {1, 7}, {1, 8}};
  EXPECT_EQ(heard, want);
  est::recording = true;
  // Codes outside 99 to 104 give 0, which is no request type; 98 and 105 test the two edges.
  for (auto [code, type] : std::vector<std::pair<uint32_t, uint32_t>>{
           {99, 9}, {100, 10}, {101, 2}, {102, 3}, {103, 7}, {104, 8}, {98, 0}, {105, 0}, {0, 0}})
    EXPECT_EQ(ipsec_pkcs_pfe2ker_type(code), type) << code;
}

// The card model: DH generate and compute through the card agree with a
// second party made with libcrypto.
TEST_F(ipsec_pkcs, DiffieHellmanThroughTheCardAgreesWithASecondParty) {
  // The 1024-bit prime of RFC 2409, used with the generator 2. It fills the 128-byte field
  // exactly.
  BIGNUM *p = BN_get_rfc2409_prime_1024(nullptr);
  ASSERT_NE(p, nullptr);
  bytes n(128);
  ASSERT_EQ(BN_bn2binpad(p, n.data(), 128), 128);

  ASSERT_EQ(request(pkcs_msg(PKCS_DH_GENERATE, {{PKCS_OP_N, n}, {PKCS_OP_G, {2}}, {PKCS_OP_IFDNAME, name_op()}}, 41)),
            0);
  pkcs_reply_desc gen = through_card(99);
  EXPECT_EQ(gen.id, 41u);
  EXPECT_EQ(gen.status, 0u);
  // Copied now, because the next through_card() replaces the answer these blocks point into.
  const bytes ours_pub = block(gen, 8), ours_priv = block(gen, 9);
  ASSERT_EQ(ours_pub.size(), 128u);
  // The private value comes back as 32 bytes and is passed in again below as the x operand; the
  // kernel does not remember it between the two requests.
  ASSERT_EQ(ours_priv.size(), 32u);

  // The second party.
  DH *other = DH_new();
  BIGNUM *g = BN_new();
  ASSERT_EQ(BN_set_word(g, 2), 1);
  // On success the DH object owns the numbers given to it. Hence p goes in as a duplicate, since
  // the test frees its own copy, and g is not freed separately.
  ASSERT_EQ(DH_set0_pqg(other, BN_dup(p), nullptr, g), 1);
  ASSERT_EQ(DH_generate_key(other), 1);
  const BIGNUM *other_pub = nullptr;
  // A borrowed pointer into the DH object, valid until DH_free and not to be freed here.
  DH_get0_key(other, &other_pub, nullptr);
  bytes y(128);
  ASSERT_EQ(BN_bn2binpad(other_pub, y.data(), 128), 128);
  BIGNUM *ours = BN_bin2bn(ours_pub.data(), 128, nullptr);
  bytes want(128);
  // The padded form keeps leading zero bytes. The plain one drops them, and the comparison with
  // the card's 128 bytes would then fail for about one secret in 256.
  ASSERT_EQ(DH_compute_key_padded(want.data(), ours, other), 128);

  // The card combines the second party's public value with its own private one, while the second
  // party did the opposite above; both must arrive at the same secret.
  ASSERT_EQ(request(pkcs_msg(PKCS_DH_COMPUTE,
                             {{PKCS_OP_N, n}, {PKCS_OP_Y, y}, {PKCS_OP_X, ours_priv}, {PKCS_OP_IFDNAME, name_op()}}, 42)),
            0);
  pkcs_reply_desc comp = through_card(100);
  EXPECT_EQ(comp.id, 42u);
  EXPECT_EQ(comp.status, 0u);
  EXPECT_EQ(block(comp, 11), want) << "the same shared secret on both sides";
  BN_free(ours);
  DH_free(other);
  BN_free(p);
}

// RSA and DSA signatures made through the card verify with the openssl
// program, and the card's verify answers tell good from bad.
TEST_F(ipsec_pkcs, RsaAndDsaSignaturesThroughTheCardVerifyWithOpenssl) {
  if (std::system("openssl version > /dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl program to verify with";
  // A writable array, since mkdtemp puts the chosen name into it in place of the X characters.
  char dir_tmpl[] = "/tmp/pkcs_card_XXXXXX";
  ASSERT_NE(mkdtemp(dir_tmpl), nullptr);
  const std::string dir = dir_tmpl;
  auto write = [&](const std::string &file, const bytes &b) {
    // The stream is a temporary and closes at the end of this statement, so the file is complete
    // before the openssl program reads it.
    std::ofstream(dir + "/" + file, std::ios::binary).write(reinterpret_cast<const char *>(b.data()),
                                                            static_cast<std::streamsize>(b.size()));
  };
  auto write_pem = [&](const std::string &file, EVP_PKEY *k) {
    BIO *bio = BIO_new_file((dir + "/" + file).c_str(), "w");
    ASSERT_NE(bio, nullptr);
    ASSERT_EQ(PEM_write_bio_PUBKEY(bio, k), 1);
    BIO_free(bio);
  };
  // The program's exit status is the verdict: 0 when the signature verifies. A missing or
  // malformed file also counts as not verified.
  auto verified = [&](const char *key, const char *in, const char *sig) {
    const std::string cmd = "openssl pkeyutl -verify -pubin -inkey " + dir + "/" + key + " -in " + dir + "/" + in +
                            " -sigfile " + dir + "/" + sig + " > /dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
  };
  // Big-endian with zeroes in front up to len, because the length relations are checked in bytes
  // and a factor with a small leading part must not come out shorter. A number too large for len
  // gives -1 and fails the check.
  auto be_bytes = [](const BIGNUM *v, int len) {
    bytes b(static_cast<size_t>(len));
    EXPECT_EQ(BN_bn2binpad(v, b.data(), len), len);
    return b;
  };
  bytes digest(32);
  for (size_t i = 0; i < digest.size(); i++) digest[i] = static_cast<uint8_t>(0x40 + 7 * i);
  write("digest", digest);

  {  // RSA, 2048 bits, signing with the factors.
    RSA *rsa = RSA_new();
    BIGNUM *e = BN_new();
    // 65537, which needs 3 bytes; the verify request below passes it with that length.
    ASSERT_EQ(BN_set_word(e, RSA_F4), 1);
    ASSERT_EQ(RSA_generate_key_ex(rsa, 2048, e, nullptr), 1);
    const BIGNUM *n, *pub_e, *p, *q, *dp, *dq, *iqmp;
    // These three calls give borrowed pointers into the RSA object, so it has to live until the
    // last request that uses them.
    RSA_get0_key(rsa, &n, &pub_e, nullptr);
    RSA_get0_factors(rsa, &p, &q);
    RSA_get0_crt_params(rsa, &dp, &dq, &iqmp);
    BN_CTX *ctx = BN_CTX_new();
    // The request takes the inverse of p modulo q. The RSA object holds the other one, q modulo p,
    // so this one has to be computed.
    BIGNUM *pinv = BN_mod_inverse(nullptr, p, q, ctx);
    ASSERT_NE(pinv, nullptr);
    bytes em(256);
    // The card does the bare private-key operation, so the padding is made here: 00 01, then 256 -
    // 3 - 32 = 221 bytes of FF, a 00 and the 32 digest bytes.
    ASSERT_EQ(RSA_padding_add_PKCS1_type_1(em.data(), 256, digest.data(), 32), 1);
    ASSERT_EQ(request(pkcs_msg(PKCS_RSA_SIGN,
                               {{PKCS_OP_P, be_bytes(p, 128)}, {PKCS_OP_Q, be_bytes(q, 128)},
                                {PKCS_OP_DP, be_bytes(dp, 128)}, {PKCS_OP_DQ, be_bytes(dq, 128)},
                                {PKCS_OP_PINV, be_bytes(pinv, 128)}, {PKCS_OP_INPUT, em}, {PKCS_OP_IFDNAME, name_op()}},
                               51)),
              0);
    pkcs_reply_desc sign = through_card(101);
    EXPECT_EQ(sign.status, 0u);
    const bytes sig = block(sign, 11);
    ASSERT_EQ(sig.size(), 256u);
    EVP_PKEY *k = EVP_PKEY_new();
    // The set1 call takes a reference of its own, so both the key wrapper and the RSA object are
    // freed at the end.
    ASSERT_EQ(EVP_PKEY_set1_RSA(k, rsa), 1);
    write_pem("rsa.pem", k);
    write("rsa.sig", sig);
    EXPECT_TRUE(verified("rsa.pem", "digest", "rsa.sig"));

    for (bool good : {true, false}) {
      bytes s = sig;
      // One changed bit is enough to make the recovered block differ from em.
      if (!good) s[100] ^= 1;
      ASSERT_EQ(request(pkcs_msg(PKCS_RSA_VERIFY,
                                 {{PKCS_OP_N, be_bytes(n, 256)}, {PKCS_OP_E, be_bytes(pub_e, 3)}, {PKCS_OP_INPUT, em},
                                  {PKCS_OP_OUTPUT, s}, {PKCS_OP_IFDNAME, name_op()}})),
                0);
      pkcs_reply_desc v = through_card(102);
      // Status 0 in both rounds: it says that the operation ran. The verdict is in result, 0 for a
      // match and 1 for a mismatch, so a caller must look at both.
      EXPECT_EQ(v.status, 0u);
      EXPECT_EQ(v.result, good ? 0u : 1u) << good;
    }
    EVP_PKEY_free(k);
    BN_free(pinv);
    BN_CTX_free(ctx);
    BN_free(e);
    RSA_free(rsa);
  }
  {  // DSA over 1024-bit p and 160-bit q.
    DSA *dsa = DSA_new();
    ASSERT_EQ(DSA_generate_parameters_ex(dsa, 1024, nullptr, 0, nullptr, nullptr, nullptr), 1);
    ASSERT_EQ(DSA_generate_key(dsa), 1);
    const BIGNUM *p, *q, *g, *pub, *priv;
    DSA_get0_pqg(dsa, &p, &q, &g);
    DSA_get0_key(dsa, &pub, &priv);
    // The record's fields for q, the private value and the hash are 20 bytes each, so the
    // generated q must have exactly that size.
    ASSERT_EQ(BN_num_bytes(q), 20);
    // Cut to 20 bytes because the DSA requests take an input as long as q.
    const bytes hash(digest.begin(), digest.begin() + 20);
    write("hash", hash);
    ASSERT_EQ(request(pkcs_msg(PKCS_DSA_SIGN,
                               {{PKCS_OP_P, be_bytes(p, 128)}, {PKCS_OP_Q, be_bytes(q, 20)}, {PKCS_OP_G, be_bytes(g, 128)},
                                {PKCS_OP_X, be_bytes(priv, 20)}, {PKCS_OP_INPUT, hash}, {PKCS_OP_IFDNAME, name_op()}},
                               61)),
              0);
    pkcs_reply_desc sign = through_card(103);
    EXPECT_EQ(sign.status, 0u);
    const bytes rs = block(sign, 11);
    ASSERT_EQ(rs.size(), 40u);
    DSA_SIG *sig = DSA_SIG_new();
    // DSA_SIG_set0 takes over both numbers, so DSA_SIG_free releases them too. The card returns r
    // and s as two plain 20-byte values, one behind the other.
    ASSERT_EQ(DSA_SIG_set0(sig, BN_bin2bn(rs.data(), 20, nullptr), BN_bin2bn(rs.data() + 20, 20, nullptr)), 1);
    unsigned char *der = nullptr;
    // With a null pointer given, the encoder allocates the buffer itself, and it is released with
    // OPENSSL_free. The openssl program expects this DER form and not the card's 40 plain bytes.
    const int der_len = i2d_DSA_SIG(sig, &der);
    ASSERT_GT(der_len, 0);
    write("dsa.sig", bytes(der, der + der_len));
    OPENSSL_free(der);
    DSA_SIG_free(sig);
    EVP_PKEY *k = EVP_PKEY_new();
    ASSERT_EQ(EVP_PKEY_set1_DSA(k, dsa), 1);
    write_pem("dsa.pem", k);
    EXPECT_TRUE(verified("dsa.pem", "hash", "dsa.sig"));

    for (bool good : {true, false}) {
      bytes s = rs;
      // Byte 30 lies in the second half, so r stays intact and s is the value that is wrong.
      if (!good) s[30] ^= 1;
      ASSERT_EQ(request(pkcs_msg(PKCS_DSA_VERIFY,
                                 {{PKCS_OP_P, be_bytes(p, 128)}, {PKCS_OP_Q, be_bytes(q, 20)},
                                  {PKCS_OP_G, be_bytes(g, 128)}, {PKCS_OP_Y, be_bytes(pub, 128)},
                                  {PKCS_OP_INPUT, hash}, {PKCS_OP_OUTPUT, s}, {PKCS_OP_IFDNAME, name_op()}})),
                0);
      pkcs_reply_desc v = through_card(104);
      EXPECT_EQ(v.status, 0u);
      EXPECT_EQ(v.result, good ? 0u : 1u) << good;
    }
    EVP_PKEY_free(k);
    DSA_free(dsa);
  }
  (void)std::system(("rm -rf " + dir).c_str());
}

}  // namespace
}  // namespace tnpt
