// The key engine's SA store and SA messages through key sockets: ADD and
// UPDATE with their checks, lookups by TCP, lifetimes at the key timer's
// pass, SPI allocation, DELETE, FLUSH, the resumable DUMP, ACQUIREs and
// their proposals.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "crypto/esp_core.h"
#include "dev/random/randomdev.h"
#include "env/console_capture.h"
#include "keysock_fixture.h"
#include "kmem_hooks.h"
#include "mbuf_wipe_watch.h"
#include "netkey/ipsec_sadb.h"
#include "netkey/key_debug.h"
#include "netkey/key_spd.h"
#include "netkey/key_var.h"
#include "netkey/keychain.h"
#include "netkey/keydb.h"
#include "support/pfkey_msg.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/time.h"

namespace {

using pfkey::message;

// IPv4 addresses as four raw bytes in network order. They have no terminating NUL, so they are
// copied with an explicit length of 4. The last byte tells them apart: a head whose saidx.src[7]
// is 3 came from kC.
const char kA[4] = {10, 0, 0, 1};
const char kB[4] = {10, 0, 0, 2};
const char kC[4] = {10, 0, 0, 3};

// Each case talks to the key engine through the socket `so` and then looks into the SA store
// directly to see what the messages did. Store, policies, tunables and pending ACQUIRE records
// live in globals of the engine, so a case that changes them must put them back or leave that to
// TearDown.
class key_sa : public keysock {
 protected:
  struct socket *so = nullptr;

  void SetUp() override {
    keysock::SetUp();
    so = open();
  }
  void TearDown() override {
    // These match the values TheTunablesAreKeyFamilyNodes expects at start. They go back before
    // the FLUSH, so the cleanup runs under the usual settings whatever the case had set.
    key_preferred_oldsa = 1;
    key_spi_minval = 0x100;
    key_spi_maxval = 0x0fffffff;
    key_spi_trycnt = 1000;
    key_blockacq_count = 10;
    (void)write(so, message(SADB_FLUSH, 0).done());
    key_sad_timehandler(time_second);  // the flushed heads go
    keysock::TearDown();
  }
  // Writes a message and returns the writer's reply ("" when none).
  std::string ask(const std::string &m) {
    // A refused request still makes write return 0; its errno comes in the reply. Only one message
    // is taken, so anything else queued on the socket stays there for the next take, and cases
    // drain unwanted replies before they test for silence.
    EXPECT_EQ(write(so, m), 0);
    return take(so);
  }
  // The errno is byte 2 of the 24-byte message header. An absent or short reply gives -1, which
  // can be taken neither for success (0) nor for an errno.
  static int err(const std::string &r) { return r.size() >= 24 ? static_cast<uint8_t>(r[2]) : -1; }
  // The sequence number is at offset 8 of the header. There is no length check here, so the
  // message must hold at least 12 bytes.
  static uint32_t seq(const std::string &r) {
    uint32_t s;
    memcpy(&s, &r[8], 4);
    return s;
  }
  // An ADD of a TCP signature SA from src to kB under an SPI and a name.
  static message tcp_add(uint32_t spi, const std::string &name = "default", const char *src = kA,
                         uint8_t alg = SADB_AALG_TCPMD5, const std::string &key = "sixteen-byte-key") {
    // The SPI goes into the message as given, with no byte swap, and lookup() passes it the same
    // way, so the two agree. An empty key leaves the key extension out altogether, which is not
    // the same request as an extension that holds no key bytes.
    message m(SADB_ADD, SADB_X_SATYPE_TCPSIGNATURE);
    m.sa(spi, alg, 0, 1, name).v4(SADB_EXT_ADDRESS_SRC, src).v4(SADB_EXT_ADDRESS_DST, kB);
    if (!key.empty()) m.key(SADB_EXT_KEY_AUTH, key);
    return m;
  }
  // kA and `to` as the 16-byte IPv4 socket addresses of a selector or an
  // SA index.
  static void v4_ends(uint8_t *src, uint8_t *dst, const char *to = kB) {
    // Byte 0 is the length, byte 1 the family, and the address starts at byte 4, so its last octet
    // is byte 7. The port bytes 2 and 3 are not written; callers pass zeroed structures.
    src[0] = dst[0] = 16;
    src[1] = dst[1] = AF_INET;
    memcpy(src + 4, kA, 4);
    memcpy(dst + 4, to, 4);
  }
  // A hit takes a reference on the SA, so each non-null result needs its own key_freesav. The
  // protocol is fixed at 6 (TCP) and the destination at kB.
  static struct secasvar *lookup(uint32_t spi, const char *name = "default") {
    return key_allocsa(AF_INET, kA, kB, 6, spi, name);
  }
  // The SA records a DUMP sends, numbered by their sequence.
  std::vector<std::string> dump(uint32_t from = 0, int *error = nullptr) {
    // `from` travels as the request's sequence number, and a nonzero one resumes an earlier DUMP.
    // Reading stops at an empty socket or at the first message with an errno; that message goes to
    // *error and is not counted as a record.
    EXPECT_EQ(write(so, message(SADB_DUMP, 0).seq(from).done()), 0);
    std::vector<std::string> out;
    for (std::string r; !(r = take(so)).empty();) {
      if (err(r) != 0) {
        if (error != nullptr) *error = err(r);
        break;
      }
      out.push_back(r);
    }
    return out;
  }
};

// Sends good and bad ADDs, then checks through lookup that the accepted ones are MATURE and that
// the refused ones left nothing in the store.
TEST_F(key_sa, AddChecksAnSaBeforeItIsUsable) {
  struct row {
    const char *what;
    std::string msg;
    int error;
  };
  message bytes = tcp_add(500);
  bytes.lifetime(SADB_EXT_LIFETIME_HARD, 0, 0, 1).lifetime(SADB_EXT_LIFETIME_SOFT, 0);
  // ESP SPIs are given in network order, hence htonl, and 255 is refused. The TCP rows show that
  // no such floor applies there: SPI 1 is accepted.
  message esp255(SADB_ADD, SADB_SATYPE_ESP);
  esp255.sa(htonl(255), 0, 12).v4(SADB_EXT_ADDRESS_SRC, kA).v4(SADB_EXT_ADDRESS_DST, kB);
  esp255.key(SADB_EXT_KEY_ENCRYPT, std::string(16, 'k'));
  message bare = tcp_add(503, "default", kA, SADB_AALG_TCPMD5, "");
  // Four zero bytes after the 4-byte extension header make an 8-byte key extension: a bit count of
  // 0 and no key.
  bare.ext(SADB_EXT_KEY_AUTH, std::string(4, '\0'));
  message overlong = tcp_add(505, "default", kA, SADB_AALG_TCPMD5, "");
  overlong.key(SADB_EXT_KEY_AUTH, "abc");  // the last 16 bytes
  const uint16_t claimed = 8 * 64;          // 64 bytes claimed, 8 held
  // The extension is 16 bytes long: 8 of header, then "abc" padded to 8. The bit count is at
  // offset 4, and writing 512 there claims 64 bytes, which would run past the end of the message.
  memcpy(&overlong.b[overlong.b.size() - 16 + 4], &claimed, 2);
  message one_lifetime = tcp_add(504);
  one_lifetime.lifetime(SADB_EXT_LIFETIME_HARD, 10);
  // Row order matters: SPI 1 is added by the third row, and the later EEXIST row depends on
  // finding it there.
  const row rows[] = {
      {"a byte lifetime", bytes.done(), EINVAL},
      {"an ESP SPI of 255", esp255.done(), EINVAL},
      {"a TCP SPI of 1", tcp_add(1).done(), 0},
      {"TCP with hmac-md5", tcp_add(501, "default", kA, 2).done(), EINVAL},
      {"TCP-MD5 without key", tcp_add(502, "default", kA, SADB_AALG_TCPMD5, "").done(), 0},
      {"a bare 8-byte key", bare.done(), EINVAL},
      {"a bit count beyond the key's bytes", overlong.done(), EINVAL},
      {"a hard lifetime without soft", one_lifetime.done(), EINVAL},
      {"the same SPI, addresses and name again", tcp_add(1).done(), EEXIST},
      {"ADD of SA type 0", message(SADB_ADD, 0).done(), EINVAL},
  };
  for (const row &r : rows) EXPECT_EQ(err(ask(r.msg)), r.error) << r.what;
  // SPI 502 was added without any key and is still MATURE, so a TCP-MD5 SA may have no key.
  for (uint32_t spi : {1u, 502u}) {
    struct secasvar *sav = lookup(spi);
    ASSERT_NE(sav, nullptr) << spi;
    EXPECT_EQ(sav->state, SADB_SASTATE_MATURE);
    key_freesav(sav);
  }
  // A refused ADD must not leave a half-built SA that TCP could find.
  for (uint32_t spi : {500u, 501u, 503u, 504u, 505u}) EXPECT_EQ(lookup(spi), nullptr) << spi;
}

TEST_F(key_sa, TcpFindsTheSaByDestinationSpiAndName) {
  ASSERT_EQ(err(ask(tcp_add(179, "default", kA).done())), 0);
  // Both SAs share SPI, destination and name and differ only in source. lookup() passes kA as
  // source and yet gets the SA from kC, so the source does not take part in the match.
  ASSERT_EQ(err(ask(tcp_add(179, "default", kC).done())), 0);  // another source: its own head
  struct secasvar *newer = lookup(179);
  ASSERT_NE(newer, nullptr);
  EXPECT_EQ(newer->sah->saidx.src[4 + 3], 3) << "the SPI set last is nearer the chain's front";
  EXPECT_EQ(lookup(179, "defaulu"), nullptr) << "a name one character off";
  EXPECT_EQ(lookup(180), nullptr);
  EXPECT_EQ(key_allocsa(AF_INET, kA, kC, 6, 179, "default"), nullptr) << "another destination";
  struct secasvar *older = nullptr;
  // Walks the heads themselves, since lookup() returns only the newer of the two. The case never
  // calls key_freesav for this pointer alone; it treats it as borrowed from the store.
  for (struct secashead *sah = key_sah_first(); sah != nullptr; sah = key_sah_next(sah))
    if (sah->saidx.src[7] == 1) older = key_getsavbyspi(sah, 179);
  ASSERT_NE(older, nullptr);
  // With one SA DYING and the other MATURE the tunable decides: 1 still hands out the older DYING
  // one, 0 the newer.
  key_sa_chgstate(older, SADB_SASTATE_DYING);
  struct row {
    int preferred_oldsa;
    struct secasvar *want;
  };
  for (const row &r : {row{1, older}, row{0, newer}}) {
    key_preferred_oldsa = r.preferred_oldsa;
    struct secasvar *got = lookup(179);
    EXPECT_EQ(got, r.want) << "net.key.preferred_oldsa " << r.preferred_oldsa;
    // Each pass drops the reference its own lookup took. The one held since the first lookup of
    // `newer` is dropped after the loop.
    if (got != nullptr) key_freesav(got);
  }
  key_freesav(newer);
}

// net.key.debug is a mask of console traces: bits 0x40 and 0x01 trace
// every reference taken or dropped on an SA or a policy, 0x40 and 0x02 the
// selectors a policy lookup compares.
TEST_F(key_sa, TracesGoToTheConsoleUnderTheirBits) {
  // One SA and one policy are enough to give each kind of trace something to report.
  ASSERT_EQ(err(ask(tcp_add(190).done())), 0);
  message pol(SADB_X_SPDADD, 0);
  pol.v4(SADB_EXT_ADDRESS_SRC, kA).v4(SADB_EXT_ADDRESS_DST, kB);
  pol.policy(IPSEC_POLICY_NONE, IPSEC_DIR_OUTBOUND, 0);
  ASSERT_EQ(err(ask(pol.done())), 0);
  struct secpolicyindex sel = {};
  v4_ends(sel.src, sel.dst);
  sel.prefs = sel.prefd = 32;
  sel.ul_proto = 255;
  // The debug switch and level are raised so that anything the engine logs is recorded; the check
  // inside `traced` then has a log in which a stray trace would show.
  ipsec_debug = 1;
  ipsec_debug_level = LOG_DEBUG;
  // Sets the mask, makes one SA lookup and one policy lookup, gives both references back and
  // returns what reached the console. Console capture and stderr are joined, so a trace is seen
  // whichever of them it came through.
  auto traced = [&](int bits) {
    EXPECT_EQ(kernel_sysctlbyname(nullptr, "net.key.debug", nullptr, nullptr, &bits, sizeof bits, nullptr, 0), 0);
    testing::internal::CaptureStderr();
    console_capture_begin();
    // Only entries logged from here on are examined; the log may already hold older ones.
    const size_t logged = kmem::log().size();
    if (struct secasvar *sav = lookup(190)) key_freesav(sav);
    if (struct secpolicy *sp = key_allocsp(&sel, IPSEC_DIR_OUTBOUND)) key_freesp(sp);
    std::string out = console_capture_end() + testing::internal::GetCapturedStderr();
    for (size_t i = logged; i < kmem::log().size(); i++)
      EXPECT_EQ(kmem::log()[i].second.find("DP "), std::string::npos) << "not a log line: " << kmem::log()[i].second;
    return out;
  };
  // No single bit turns on a reference trace; it takes 0x40 together with 0x01.
  for (int bits : {0, 0x01, 0x02, 0x40}) EXPECT_EQ(traced(bits).find("DP "), std::string::npos) << bits;
  const std::string refs = traced(0x41);
  // The store itself holds one reference, so a lookup raises the count to 2 and the free brings it
  // back to 1. The policy counts run the same way.
  EXPECT_NE(refs.find("DP allocsa cause refcnt++:2 SA:"), std::string::npos) << refs;
  EXPECT_NE(refs.find("DP freesav cause refcnt--:1 SA:"), std::string::npos) << refs;
  EXPECT_NE(refs.find("DP key_allocsp cause refcnt++:2 SP:"), std::string::npos) << refs;
  EXPECT_NE(refs.find("DP key_freesp cause refcnt--:1 SP:"), std::string::npos) << refs;
  EXPECT_EQ(refs.find("*** objects"), std::string::npos);
  // 0x42 has bit 0x02 but not 0x01, so the compared selectors appear and the reference traces do
  // not.
  const std::string lookups = traced(0x42);
  EXPECT_NE(lookups.find("*** objects\nsecpolicyindex{ prefs=32 prefd=32 ul_proto=255\n"), std::string::npos)
      << lookups;
  EXPECT_NE(lookups.find("*** in SPD\nsecpolicyindex{"), std::string::npos) << lookups;
  EXPECT_EQ(lookups.find("DP "), std::string::npos);
  // The mask goes back to 0 before the flush, so that the cleanup is not traced.
  int off = 0;
  (void)kernel_sysctlbyname(nullptr, "net.key.debug", nullptr, nullptr, &off, sizeof off, nullptr, 0);
  EXPECT_EQ(err(ask(message(SADB_X_SPDFLUSH, 0).done())), 0);
  ipsec_debug = 1;
  ipsec_debug_level = LOG_INFO;
}

// Drives key_sad_timehandler with made-up times counted from an SA's creation, so no case has to
// sleep. The REGISTER reply is taken first, because a later check expects the socket to be empty
// until the EXPIRE comes.
TEST_F(key_sa, SoftAndHardAddTimesAtTheTimersPass) {
  ASSERT_EQ(write(so, message(SADB_REGISTER, SADB_X_SATYPE_TCPSIGNATURE).done()), 0);
  (void)take(so);
  // SPI 600 has a soft time of 5 s and is never used; 601 has soft 5 and hard 8 and gets used; 602
  // has hard 2 and no soft time. At 6 s they are DEAD, DYING and still MATURE in that order.
  message soft_unused = tcp_add(600), soft_used = tcp_add(601), hard_only = tcp_add(602);
  soft_unused.lifetime(SADB_EXT_LIFETIME_HARD, 0).lifetime(SADB_EXT_LIFETIME_SOFT, 5);
  soft_used.lifetime(SADB_EXT_LIFETIME_HARD, 8).lifetime(SADB_EXT_LIFETIME_SOFT, 5);
  hard_only.lifetime(SADB_EXT_LIFETIME_HARD, 2).lifetime(SADB_EXT_LIFETIME_SOFT, 0);
  for (message *m : {&soft_unused, &soft_used, &hard_only}) ASSERT_EQ(err(ask(m->done())), 0);
  // These references keep the three structures readable after the timer has marked them DEAD;
  // without them `unused->state` could be a read of freed memory.
  struct secasvar *used = lookup(601), *unused = lookup(600), *hard = lookup(602);
  ASSERT_NE(used, nullptr);
  struct mbuf *m = m_gethead(M_WAITOK, MT_DATA);
  // Only the packet header's length is set. The transfer is counted from that field, so 100 bytes
  // are recorded with no data in the buffer.
  m->m_pkthdr.len = 100;
  key_sa_recordxfer(used, m);
  m_freem(m);
  EXPECT_EQ(used->lft_c->sadb_lifetime_bytes, 100u);
  const int64_t t0 = used->created;
  key_sad_timehandler(t0 + 5);
  EXPECT_EQ(used->state, SADB_SASTATE_MATURE) << "5 s is not more than 5 s";
  EXPECT_EQ(take(so), "");
  // 6 is more than 5, so the soft time has passed. Use decides what follows: the unused SA dies at
  // once, the used one becomes DYING and is announced with an EXPIRE.
  key_sad_timehandler(t0 + 6);
  EXPECT_EQ(unused->state, SADB_SASTATE_DEAD);
  EXPECT_EQ(used->state, SADB_SASTATE_DYING);
  EXPECT_EQ(hard->state, SADB_SASTATE_MATURE) << "a hard time alone never expires a MATURE SA";
  const std::string expire = take(so);
  // Two 32-byte lifetimes begin at offset 24 + 144 + 16 = 184, the current one first and then the
  // soft one. The byte count is 8 into the first, at 192; the add time is 16 into the second, at
  // 232. Two 24-byte addresses end the message.
  ASSERT_EQ(expire.size(), 24u + 144 + 16 + 64 + 2 * 24);
  EXPECT_EQ(expire[1], SADB_EXPIRE);
  EXPECT_EQ(expire[3], SADB_X_SATYPE_TCPSIGNATURE);
  EXPECT_EQ(seq(expire), 77u) << "the creating message's";
  uint64_t bytes, soft_add;
  memcpy(&bytes, &expire[24 + 144 + 16 + 8], 8);
  memcpy(&soft_add, &expire[24 + 144 + 16 + 32 + 16], 8);
  EXPECT_EQ(bytes, 100u);
  EXPECT_EQ(soft_add, 5u);
  key_sad_timehandler(t0 - 100);  // a clock set back expires nothing
  EXPECT_EQ(used->state, SADB_SASTATE_DYING);
  // 9 is more than the hard time of 8, and this SA is DYING already, so now the hard time takes it
  // to DEAD.
  key_sad_timehandler(t0 + 9);
  EXPECT_EQ(used->state, SADB_SASTATE_DEAD);
  EXPECT_EQ(lookup(601), nullptr) << "a DEAD SA is never handed out";
  // Must come after the last look at any state: for the DEAD ones this may be the reference that
  // frees them.
  for (struct secasvar *sav : {used, unused, hard}) key_freesav(sav);
}

TEST_F(key_sa, TheTunablesAreKeyFamilyNodes) {
  struct row {
    const char *name;
    int value;
  };
  // The expected values are those in force before any case changes them, so this reads them before
  // its own write below.
  const row rows[] = {
      {"net.key.debug", 0},           {"net.key.spi_trycnt", 1000},      {"net.key.spi_minval", 256},
      {"net.key.spi_maxval", 0x0fffffff}, {"net.key.larval_lifetime", 30}, {"net.key.blockacq_count", 10},
      {"net.key.blockacq_lifetime", 20}, {"net.key.esp_auth", 0},        {"net.key.esp_keymin", 256},
      {"net.key.ah_keymin", 128},     {"net.key.preferred_oldsa", 1},
  };
  for (const row &r : rows) {
    // -1 matches no expected value, so a read that leaves the variable untouched cannot pass.
    int v = -1;
    size_t len = sizeof v;
    EXPECT_EQ(kernel_sysctlbyname(nullptr, r.name, &v, &len, nullptr, 0, nullptr, 0), 0) << r.name;
    EXPECT_EQ(v, r.value) << r.name;
  }
  int zero = 0;
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "net.key.preferred_oldsa", nullptr, nullptr, &zero, sizeof zero, nullptr, 0),
            0);
  // Read from the variable and not through sysctl, to show that the node writes what the engine
  // uses. TearDown sets it back to 1.
  EXPECT_EQ(key_preferred_oldsa, 0);
}

// An IPv6 SA is found by the 16 address bytes TCP passes; the family must
// be the one asked.
TEST_F(key_sa, AnIpv6SaIsFoundByItsRawAddress) {
  // The explicit length of 16 is needed: the addresses hold zero bytes, at which a plain C string
  // would end.
  const std::string a6("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x01", 16);
  const std::string b6("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x02", 16);
  message m(SADB_ADD, SADB_X_SATYPE_TCPSIGNATURE);
  m.sa(179, SADB_AALG_TCPMD5, 0, 1, "default").address(SADB_EXT_ADDRESS_SRC, 255, 128, 28, 28, a6);
  m.address(SADB_EXT_ADDRESS_DST, 255, 128, 28, 28, b6).key(SADB_EXT_KEY_AUTH, "v6-key");
  ASSERT_EQ(err(ask(m.done())), 0);
  struct secasvar *sav = key_allocsa(AF_INET6, a6.data(), b6.data(), 6, 179, "default");
  ASSERT_NE(sav, nullptr);
  key_freesav(sav);
  // With the ends swapped the destination is a6, to which no SA leads. A match on the source alone
  // would wrongly succeed here.
  EXPECT_EQ(key_allocsa(AF_INET6, b6.data(), a6.data(), 6, 179, "default"), nullptr) << "the destination counts";
  EXPECT_EQ(key_allocsa(AF_INET, a6.data(), b6.data(), 6, 179, "default"), nullptr) << "another family";
}

// An UPDATE that cannot complete its SA removes it; the reply to every
// socket carries no key.
TEST_F(key_sa, UpdateCompletesOrRemovesTheSa) {
  // A second key socket, opened before the requests, to show that the answer to an UPDATE goes out
  // to sockets that did not ask.
  struct socket *other = open();
  // The reply's SA extension follows the 24-byte header, with the SPI 4 bytes into it, at 28. The
  // value stays in the byte order of the message so that it can go straight back in an UPDATE; 0
  // means no usable reply.
  auto getspi = [&] {
    message g(SADB_GETSPI, SADB_X_SATYPE_TCPSIGNATURE);
    const std::string r = ask(g.v4(SADB_EXT_ADDRESS_SRC, kA).v4(SADB_EXT_ADDRESS_DST, kB).done());
    uint32_t spi = 0;
    if (r.size() >= 32) memcpy(&spi, &r[28], 4);
    return spi;
  };
  auto update = [&](uint32_t spi, uint8_t alg) {
    message u(SADB_UPDATE, SADB_X_SATYPE_TCPSIGNATURE);
    u.sa(spi, alg).v4(SADB_EXT_ADDRESS_SRC, kA).v4(SADB_EXT_ADDRESS_DST, kB).key(SADB_EXT_KEY_AUTH, "kept-secret");
    return ask(u.done());
  };
  const uint32_t bad = getspi(), good = getspi();
  ASSERT_NE(bad, 0u);
  EXPECT_EQ(err(update(bad, 2)), EINVAL) << "hmac-md5 is no TCP algorithm";
  // The second try has a valid algorithm and a valid key, so EINVAL can only mean that the LARVAL
  // SA is no longer there.
  EXPECT_EQ(err(update(bad, SADB_AALG_TCPMD5)), EINVAL) << "the SA went with the failed UPDATE";
  (void)take(other);
  const std::string r = update(good, SADB_AALG_TCPMD5);
  EXPECT_EQ(err(r), 0);
  EXPECT_EQ(r.find("kept-secret"), std::string::npos) << "no key in the reply";
  // The first four bytes hold the message type, the errno and the SA type, enough to know the same
  // answer without comparing all of it.
  EXPECT_EQ(take(other).substr(0, 4), r.substr(0, 4)) << "every key socket hears of it";
  // The UPDATE carried no name, so the SA is under the empty one.
  struct secasvar *sav = key_allocsa(AF_INET, kA, kB, 6, good, "");
  ASSERT_NE(sav, nullptr);
  EXPECT_EQ(sav->state, SADB_SASTATE_MATURE);
  key_freesav(sav);
}

TEST_F(key_sa, GetspiAllocatesWithinItsBounds) {
  // `extra` is an already encoded extension, put after the addresses; done() then finishes a
  // message that includes it.
  auto getspi = [&](const std::string &extra = "") {
    message m(SADB_GETSPI, SADB_X_SATYPE_TCPSIGNATURE);
    m.v4(SADB_EXT_ADDRESS_SRC, kA).v4(SADB_EXT_ADDRESS_DST, kB);
    m.b += extra;
    return ask(m.done());
  };
  // Converts to host order, the order of the tunables and ranges that the result is compared with.
  auto spi_of = [](const std::string &r) {
    uint32_t spi = 0;
    if (r.size() >= 32) memcpy(&spi, &r[28], 4);
    return ntohl(spi);
  };
  // Set as an administrator sets them.
  for (const char *name : {"net.key.spi_minval", "net.key.spi_maxval"}) {
    int v = 1000;
    ASSERT_EQ(kernel_sysctlbyname(nullptr, name, nullptr, nullptr, &v, sizeof v, nullptr, 0), 0) << name;
  }
  // With both bounds at 1000 there is nothing to choose, and the second request gets 1000 as well,
  // though nothing deleted the first SA in between.
  for (int i = 0; i < 2; i++) {
    const std::string r = getspi();
    ASSERT_EQ(err(r), 0);
    EXPECT_EQ(spi_of(r), 1000u);
  }
  // Both ends count: any of 2000, 2001, 2002 and 2003 is a valid answer.
  key_spi_minval = 2000;
  key_spi_maxval = 2003;
  const uint32_t got = spi_of(getspi());
  EXPECT_GE(got, 2000u);
  EXPECT_LE(got, 2003u);
  // With no tries allowed, a range of several values yields no SPI and the request fails. The
  // count stays 0 for the single-value range below, which must work without drawing.
  key_spi_trycnt = 0;
  EXPECT_EQ(err(getspi()), EINVAL);
  // This message only serves to encode an extension. Its header is cleared so that `b` holds
  // nothing but the range, ready for getspi's `extra`.
  message range(0, 0);
  range.b.clear();
  std::string body(12, '\0');
  // Range bounds go in host order: 7000 is copied without a swap, while the SPI in the reply needs
  // ntohl to read 7000.
  const uint32_t lo = 7000, hi = 7000;
  memcpy(&body[0], &lo, 4);
  memcpy(&body[4], &hi, 4);
  range.ext(SADB_EXT_SPIRANGE, body);
  EXPECT_EQ(spi_of(getspi(range.b)), 7000u) << "a range of one value needs no tries";
  // The whole 32-bit space, by the request's range or by the tunables: the
  // count of values does not fit in 32 bits.
  key_spi_trycnt = 1000;
  // From 0 to 0xffffffff there are 4294967296 values, which wraps to 0 in a 32-bit count; code
  // that took a remainder by it would divide by zero.
  const uint32_t all_lo = 0, all_hi = 0xffffffffu;
  memcpy(&body[0], &all_lo, 4);
  memcpy(&body[4], &all_hi, 4);
  message whole(0, 0);
  whole.b.clear();
  whole.ext(SADB_EXT_SPIRANGE, body);
  const std::string r = getspi(whole.b);
  ASSERT_EQ(err(r), 0);
  // 0 lies inside the requested range but must not be handed out.
  EXPECT_NE(spi_of(r), 0u);
  key_spi_minval = 0;
  key_spi_maxval = 0xffffffffu;
  EXPECT_EQ(err(getspi()), 0);
}

// The harvester has to be given a reaper along with its read function. These cases use only the
// reading side, so events are dropped.
void reap_nothing(uint64_t, const void *, u_int, u_int, u_int, enum esource) {}

// A source that hands out fewer bytes than asked is asked again: the whole
// buffer comes from it, and nothing is said of the pseudo-random numbers.
uint8_t next_byte;
// At most 5 bytes a call, numbered on from the previous call, so a gap, a repeat or a restart
// shows in the filled buffer.
int read_pieces(void *buf, int count) {
  auto *p = static_cast<uint8_t *>(buf);
  const int n = count < 5 ? count : 5;
  for (int i = 0; i < n; i++) p[i] = next_byte++;
  return n;
}

TEST_F(key_sa, ShortReadsOfTheRandomSourceAreReadOnToTheEnd) {
  random_yarrow_init_harvester(reap_nothing, read_pieces);
  next_byte = 1;
  testing::internal::CaptureStderr();
  console_capture_begin();
  // 23 bytes take five reads: four of 5 and one of 3. The length is no multiple of 5, so the last
  // read is also bounded by what is left.
  uint8_t b[23];
  key_randomfill(b, sizeof b);
  const std::string out = console_capture_end() + testing::internal::GetCapturedStderr();
  random_yarrow_deinit_harvester();
  // The counter began at 1, so byte i must hold i + 1.
  for (size_t i = 0; i < sizeof b; i++) EXPECT_EQ(b[i], i + 1) << "byte " << i;
  EXPECT_EQ(out.find("pseudo-random"), std::string::npos) << out;
}

// The pseudo-random warning comes once, the first time the random source
// leaves bytes unfilled.
int read_nothing(void *, int) { return 0; }

TEST_F(key_sa, PseudoRandomFillIsAnnouncedOnce) {
  random_yarrow_init_harvester(reap_nothing, read_nothing);
  testing::internal::CaptureStderr();
  console_capture_begin();
  uint8_t b[7];
  // Two fills and one key_random all find the source empty, so there are three chances to warn and
  // only the first may be taken.
  key_randomfill(b, sizeof b);
  key_randomfill(b, sizeof b);
  (void)key_random();
  const std::string out = console_capture_end() + testing::internal::GetCapturedStderr();
  random_yarrow_deinit_harvester();
  const std::string line = "WARNING: pseudo-random number generator used for IPsec processing";
  size_t n = 0;
  // Counts every occurrence of the line, since finding it once would not show that it is not
  // repeated.
  for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) n++;
  EXPECT_EQ(n, 1u) << out;  // each case runs in a program of its own
}

TEST_F(key_sa, GetspiThenUpdateCompletesTheLarvalSa) {
  message g(SADB_GETSPI, SADB_X_SATYPE_TCPSIGNATURE);
  const std::string r = ask(g.v4(SADB_EXT_ADDRESS_SRC, kA).v4(SADB_EXT_ADDRESS_DST, kB).done());
  ASSERT_EQ(err(r), 0);
  uint32_t spi;
  memcpy(&spi, &r[28], 4);
  // The SPI is sent back exactly as GETSPI returned it; only the name varies between calls.
  auto update = [&](const std::string &name) {
    message u(SADB_UPDATE, SADB_X_SATYPE_TCPSIGNATURE);
    u.sa(spi, SADB_AALG_TCPMD5, 0, 1, name).v4(SADB_EXT_ADDRESS_SRC, kA).v4(SADB_EXT_ADDRESS_DST, kB);
    u.key(SADB_EXT_KEY_AUTH, "a-key");
    return err(ask(u.done()));
  };
  // The name is part of what selects a head. No head matches, so this refusal leaves the LARVAL SA
  // alone and the next UPDATE can still complete it.
  EXPECT_EQ(update("default"), ENOENT) << "GETSPI made a head without name";
  EXPECT_EQ(update(""), 0);
  struct secasvar *sav = key_allocsa(AF_INET, kA, kB, 6, spi, "");
  ASSERT_NE(sav, nullptr);
  // "a-key" is 5 bytes, so 40 bits: the length kept is the key's own, without the padding of the
  // extension.
  EXPECT_EQ(sav->key_auth->sadb_key_bits, 40);
  key_freesav(sav);
  message wrong(SADB_UPDATE, SADB_X_SATYPE_TCPSIGNATURE);
  wrong.sa(spi + 1, SADB_AALG_TCPMD5).v4(SADB_EXT_ADDRESS_SRC, kA).v4(SADB_EXT_ADDRESS_DST, kB);
  // Here the head exists but has no such SPI, which gives EINVAL; a missing head gave ENOENT
  // above.
  EXPECT_EQ(err(ask(wrong.done())), EINVAL) << "no SA of that SPI";
}

TEST_F(key_sa, Kind2AddHoldsItsKeyChainUntilTheSaGoes) {
  // Returns the result of write itself and not an errno from a reply, unlike ask(). The reply is
  // drained so that it is not taken for the answer to the next SA message.
  auto chain = [&](uint32_t op) {
    const int e = write(so, pfkey::keychain(op, "peers"));
    (void)take(so);
    return e;
  };
  ASSERT_EQ(chain(KEYCHAIN_OP_ADD), 0);
  // For a kind-2 SA the key extension carries the name of a key chain in place of key bytes, so
  // tcp_add's key argument is "peers" or "nosuch" here.
  auto add = [&](uint32_t spi, const std::string &chain) {
    return err(ask(tcp_add(spi, "default", kA, SADB_AALG_SHA1HMAC, chain).kind(SADB_KIND_KEYCHAIN).done()));
  };
  EXPECT_EQ(add(10, "nosuch"), ENOENT);
  EXPECT_EQ(lookup(10), nullptr) << "no SA left";
  ASSERT_EQ(add(11, "peers"), 0);
  // The chain can be deleted while an SA refers to it, but it stays behind as a dead one: new SAs
  // cannot take it, and its name is not free until the last reference goes.
  ASSERT_EQ(chain(KEYCHAIN_OP_DELETE), 0);
  EXPECT_EQ(add(12, "peers"), ENOENT) << "a dead chain";
  EXPECT_EQ(lookup(12), nullptr);
  EXPECT_EQ(chain(KEYCHAIN_OP_ADD), EBUSY) << "the SA still names it";
  message del(SADB_DELETE, SADB_X_SATYPE_TCPSIGNATURE);
  del.sa(11, 0, 0, 1, "default").v4(SADB_EXT_ADDRESS_SRC, kA).v4(SADB_EXT_ADDRESS_DST, kB);
  // Deleting SA 11 drops the last reference. The lookups above returned null and so hold nothing
  // that could keep the chain alive.
  ASSERT_EQ(err(ask(del.done())), 0);
  EXPECT_EQ(chain(KEYCHAIN_OP_ADD), 0) << "the chain was freed with its last reference";
}

// However a kind-2 SA leaves the store, its chain's reference goes once:
// the deleted chain is freed and its name can be added again. (A DELETE
// without SA extension reaches only heads without name, so these SAs have
// none.)
TEST_F(key_sa, EveryWayOutOfTheStoreReleasesTheChainOnce) {
  auto chain = [&](uint32_t op) {
    const int e = write(so, pfkey::keychain(op, "peers"));
    (void)take(so);
    return e;
  };
  struct row {
    const char *what;
    std::function<void()> remove;
  };
  // Each entry must remove SA 11 by its own route. The loop below does the setup and the checks,
  // which are the same for all of them.
  const row rows[] = {
      {"DELETE",
       [&] {
         message del(SADB_DELETE, SADB_X_SATYPE_TCPSIGNATURE);
         del.sa(11, 0, 0, 1, "").v4(SADB_EXT_ADDRESS_SRC, kA).v4(SADB_EXT_ADDRESS_DST, kB);
         EXPECT_EQ(err(ask(del.done())), 0);
       }},
      {"DELETE of all", [&] {
         message del(SADB_DELETE, SADB_X_SATYPE_TCPSIGNATURE);
         EXPECT_EQ(err(ask(del.v4(SADB_EXT_ADDRESS_SRC, kA).v4(SADB_EXT_ADDRESS_DST, kB).done())), 0);
       }},
      {"FLUSH", [&] { EXPECT_EQ(err(ask(message(SADB_FLUSH, 0).done())), 0); }},
      {"expiry unused", [&] {
         struct secasvar *sav = lookup(11, "");
         ASSERT_NE(sav, nullptr);
         const int64_t t0 = sav->created;
         // The lookup's reference must go before the timer pass, or it would keep the SA, and with
         // it the chain, alive. At 6 s the unused SA is past its soft time of 5 and dies.
         key_freesav(sav);
         key_sad_timehandler(t0 + 6);
       }},
  };
  // A round starts and ends without a chain "peers", which keeps the rows independent of each
  // other.
  for (const row &r : rows) {
    ASSERT_EQ(chain(KEYCHAIN_OP_ADD), 0) << r.what;
    message add = tcp_add(11, "", kA, SADB_AALG_SHA1HMAC, "peers").kind(SADB_KIND_KEYCHAIN);
    add.lifetime(SADB_EXT_LIFETIME_HARD, 0).lifetime(SADB_EXT_LIFETIME_SOFT, 5);
    ASSERT_EQ(err(ask(add.done())), 0) << r.what;
    ASSERT_EQ(chain(KEYCHAIN_OP_DELETE), 0) << r.what;
    // Shows that the SA really holds the chain before it is removed; without this the success
    // after removal would prove nothing.
    EXPECT_EQ(chain(KEYCHAIN_OP_ADD), EBUSY) << r.what;
    r.remove();
    EXPECT_EQ(lookup(11, ""), nullptr) << r.what;
    EXPECT_EQ(chain(KEYCHAIN_OP_ADD), 0) << r.what << ": the chain went with its last reference";
    EXPECT_EQ(chain(KEYCHAIN_OP_DELETE), 0) << r.what << ": and nothing holds the new one";
  }
}

// An IPsec request finds the SA of its index, or sends an ACQUIRE and
// waits; with net.key.preferred_oldsa 0 the newest SA wins and the older
// is deleted and announced.
TEST_F(key_sa, RequestsTakeTheirSaOrAskForOne) {
  ASSERT_EQ(write(so, message(SADB_REGISTER, SADB_X_SATYPE_TCPSIGNATURE).done()), 0);
  (void)take(so);
  struct ipsecrequest isr = {};
  // A reference to the request's own index, so filling idx fills isr.saidx, and both arguments of
  // key_checkrequest describe the same SA.
  struct secasindex &idx = isr.saidx;
  v4_ends(idx.src, idx.dst);
  idx.proto = 6;
  idx.mode = IPSEC_MODE_TRANSPORT;
  EXPECT_EQ(key_checkrequest(&isr, &idx), ENOENT);
  const std::string acq = take(so);
  ASSERT_GE(acq.size(), 24u);
  EXPECT_EQ(acq[1], SADB_ACQUIRE);
  // GETSPI with the ACQUIRE's number refreshes its pending record.
  message g(SADB_GETSPI, SADB_X_SATYPE_TCPSIGNATURE);
  g.seq(seq(acq)).v4(SADB_EXT_ADDRESS_SRC, kA).v4(SADB_EXT_ADDRESS_DST, kB);
  ASSERT_EQ(err(ask(g.done())), 0);
  // Added without a name, the way key_allocsa is asked for them below.
  for (uint32_t spi : {60u, 61u}) ASSERT_EQ(err(ask(tcp_add(spi, "").done())), 0);
  struct secasvar *older = key_allocsa(AF_INET, kA, kB, 6, 60, ""), *newer = key_allocsa(AF_INET, kA, kB, 6, 61, "");
  ASSERT_NE(older, nullptr);
  ASSERT_NE(newer, nullptr);
  // The two SAs may have been created in the same second. Ten seconds more on one makes the order
  // by age certain.
  newer->lft_c->sadb_lifetime_addtime += 10;
  EXPECT_EQ(key_checkrequest(&isr, &idx), 0);
  EXPECT_EQ(isr.sav, older) << "the older by default";
  key_preferred_oldsa = 0;
  // The request already holds `older` from the call before. This call has to put `newer` in its
  // place, while the case's own reference keeps `older` readable for the state check.
  EXPECT_EQ(key_checkrequest(&isr, &idx), 0);
  EXPECT_EQ(isr.sav, newer);
  EXPECT_EQ(older->state, SADB_SASTATE_DEAD);
  const std::string del = take(so);
  ASSERT_GE(del.size(), 24u);
  EXPECT_EQ(del[1], SADB_DELETE) << "the loser is announced";
  // isr is on the stack and belongs to no policy, so nothing else will give back the reference it
  // took.
  key_freesav(static_cast<struct secasvar *>(isr.sav));
  key_freesav(older);
  key_freesav(newer);
  // 21 s is past net.key.blockacq_lifetime of 20, so the pending ACQUIRE record is removed and
  // does not outlast the case.
  key_acq_timehandler(time_second + 21);
}

// An ESP SA gets its random IV; a policy's request that took it as its SA
// gives the reference back when the policy goes.
TEST_F(key_sa, APolicyReleasesTheSaItsRequestHeld) {
  message add(SADB_ADD, SADB_SATYPE_ESP);
  // The SPI is in network order, as for the other ESP ADD. 1000 is above 255, the SPI refused in
  // AddChecksAnSaBeforeItIsUsable.
  add.sa(htonl(1000), 0, SADB_EALG_3DESCBC).v4(SADB_EXT_ADDRESS_SRC, kA).v4(SADB_EXT_ADDRESS_DST, kB);
  add.key(SADB_EXT_KEY_ENCRYPT, std::string(24, 'k'));
  ASSERT_EQ(err(ask(add.done())), 0);
  struct secasindex idx = {};
  v4_ends(idx.src, idx.dst);
  idx.proto = 50;
  idx.mode = IPSEC_MODE_TRANSPORT;
  struct secasvar *mine = key_allocsa_policy(&idx);
  ASSERT_NE(mine, nullptr);
  // The IV is one 3DES block, 8 bytes.
  EXPECT_EQ(mine->ivlen, 8);
  EXPECT_NE(mine->iv, nullptr);
  // One reference is the store's and one is `mine`; the counts below are measured against this.
  EXPECT_EQ(mine->refcnt, 2);

  message pol(SADB_X_SPDADD, 0);
  pol.v4(SADB_EXT_ADDRESS_SRC, kA).v4(SADB_EXT_ADDRESS_DST, kB);
  pol.policy(IPSEC_POLICY_IPSEC, IPSEC_DIR_OUTBOUND, 0, pfkey::request(50, IPSEC_MODE_TRANSPORT, IPSEC_LEVEL_REQUIRE));
  ASSERT_EQ(err(ask(pol.done())), 0);
  struct secpolicyindex sel = {};
  // The policy lookup compares the same end points as the SA index, copied as whole 16-byte socket
  // addresses with prefixes of 32 bits.
  memcpy(sel.src, idx.src, 16);
  memcpy(sel.dst, idx.dst, 16);
  sel.prefs = sel.prefd = 32;
  sel.ul_proto = 255;
  struct secpolicy *sp = key_allocsp(&sel, IPSEC_DIR_OUTBOUND);
  ASSERT_NE(sp, nullptr);
  ASSERT_NE(sp->req, nullptr);
  sp->req->saidx = idx;  // the end points the packet gives
  EXPECT_EQ(key_checkrequest(sp->req, &sp->req->saidx), 0);
  EXPECT_EQ(sp->req->sav, mine);
  // Store, `mine` and now the policy's request make 3.
  EXPECT_EQ(mine->refcnt, 3);
  // Gives back only the lookup's reference. The policy is still in the SPD and its request still
  // holds the SA.
  key_freesp(sp);
  message del(SADB_X_SPDDELETE, 0);
  del.v4(SADB_EXT_ADDRESS_SRC, kA).v4(SADB_EXT_ADDRESS_DST, kB).policy(IPSEC_POLICY_IPSEC, IPSEC_DIR_OUTBOUND, 0);
  ASSERT_EQ(err(ask(del.done())), 0);
  // The SPDDELETE alone is not relied on to free the policy; the timer's pass comes before the
  // count is checked.
  key_spd_timehandler(time_second);
  EXPECT_EQ(mine->refcnt, 2) << "the request's reference went with the policy";
  key_freesav(mine);
}

TEST_F(key_sa, DeleteFlushAndDump) {
  message g(SADB_GETSPI, SADB_X_SATYPE_TCPSIGNATURE);
  // Leaves a LARVAL SA that has an SPI but no key, next to the MATURE SA 20.
  ASSERT_EQ(err(ask(g.v4(SADB_EXT_ADDRESS_SRC, kA).v4(SADB_EXT_ADDRESS_DST, kB).done())), 0);
  ASSERT_EQ(err(ask(tcp_add(20, "").done())), 0);
  message all(SADB_DELETE, SADB_X_SATYPE_TCPSIGNATURE);
  ASSERT_EQ(err(ask(all.v4(SADB_EXT_ADDRESS_SRC, kA).v4(SADB_EXT_ADDRESS_DST, kB).done())), 0);
  std::vector<std::string> recs = dump();
  ASSERT_EQ(recs.size(), 1u) << "DELETE without SA leaves LARVAL SAs";
  EXPECT_EQ(recs[0][1], SADB_DUMP);
  message none(SADB_DELETE, SADB_X_SATYPE_TCPSIGNATURE);
  none.sa(20, 0, 0, 1, "").v4(SADB_EXT_ADDRESS_SRC, kA).v4(SADB_EXT_ADDRESS_DST, kB);
  // The DELETE above did take SA 20, so naming it now finds nothing.
  EXPECT_EQ(err(ask(none.done())), ENOENT);
  // FLUSH also takes the LARVAL SA that the DELETE spared.
  ASSERT_EQ(err(ask(message(SADB_FLUSH, 0).done())), 0);
  int error = 0;
  // An empty store answers a DUMP with a single error message, so there are no records and the
  // errno is ENOENT.
  EXPECT_TRUE(dump(0, &error).empty());
  EXPECT_EQ(error, ENOENT);
}

TEST_F(key_sa, DumpResumesWhereTheReceiverRanOutOfRoom) {
  // Same name, same ends and no key, so the three records come out alike in size and the room can
  // be reckoned in records.
  for (uint32_t spi : {30u, 31u, 32u}) ASSERT_EQ(err(ask(tcp_add(spi, "t", kA, SADB_AALG_TCPMD5, "").done())), 0);
  std::vector<std::string> first = dump();
  ASSERT_EQ(first.size(), 3u);
  for (size_t i = 0; i < first.size(); i++) EXPECT_EQ(seq(first[i]), i + 1);
  const u_int rec = static_cast<u_int>(first[0].size());
  // The mbuf limit is raised out of the way, so that sb_hiwat alone decides how much fits.
  so->so_rcv.sb_mbmax = 1 << 20;
  // The half record and the 40 spare bytes leave slack for two records without making room for a
  // third.
  so->so_rcv.sb_hiwat = 2 * rec + 40 + rec / 2;  // room for two records
  int error = 0;
  std::vector<std::string> part = dump(0, &error);
  ASSERT_EQ(part.size(), 2u);
  EXPECT_EQ(seq(part[0]), 1u);
  EXPECT_EQ(seq(part[1]), 2u);
  // The records that fit are still delivered; the error message after them tells the receiver to
  // resume.
  EXPECT_EQ(error, ENOSPC);
  // 2 is the sequence number of the last record received. The resumed record is numbered 4, not 3,
  // so the SA is identified by its SPI at bytes 28 to 31.
  std::vector<std::string> rest = dump(2);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(seq(rest[0]), 4u);
  EXPECT_EQ(rest[0].substr(28, 4), first[2].substr(28, 4)) << "the third SA";
}

TEST_F(key_sa, GetRepliesWithTheDumpRecord) {
  ASSERT_EQ(err(ask(tcp_add(40).done())), 0);
  message get(SADB_GET, SADB_X_SATYPE_TCPSIGNATURE);
  get.sa(40, 0, 0, 1, "default").v4(SADB_EXT_ADDRESS_SRC, kA).v4(SADB_EXT_ADDRESS_DST, kB);
  const std::string r = ask(get.done());
  ASSERT_EQ(err(r), 0);
  EXPECT_EQ(r[1], SADB_GET);
  EXPECT_NE(r.find("sixteen-byte-key"), std::string::npos) << "GET returns the key to its requester";
  message other(SADB_GET, SADB_X_SATYPE_TCPSIGNATURE);
  other.sa(40, 0, 0, 1, "else").v4(SADB_EXT_ADDRESS_SRC, kA).v4(SADB_EXT_ADDRESS_DST, kB);
  // SPI and addresses match SA 40; the name alone makes the difference.
  EXPECT_EQ(err(ask(other.done())), ENOENT);
}

TEST_F(key_sa, AcquiresAreSuppressedAndProposeAhAlgorithms) {
  ASSERT_EQ(write(so, message(SADB_REGISTER, SADB_SATYPE_AH).done()), 0);
  (void)take(so);
  struct secasindex idx = {};
  // kC as destination: no SA leads there, and no other request has left a pending record for it.
  v4_ends(idx.src, idx.dst, kC);
  idx.proto = 51;
  idx.mode = 1;
  std::vector<int> sent;
  std::string msg;
  // Call 0 sends and creates the pending record, calls 1 to 11 are suppressed, call 12 sends again
  // and call 13 is suppressed. The limit behind this is net.key.blockacq_count, 10.
  for (int i = 0; i < 14; i++) {
    ASSERT_EQ(key_acquire(&idx, nullptr), 0);
    std::string r = take(so);
    if (!r.empty()) {
      sent.push_back(i);
      msg = r;
    }
  }
  EXPECT_EQ(sent, (std::vector<int>{0, 12})) << "one, 11 suppressed, another";
  ASSERT_FALSE(msg.empty());
  EXPECT_EQ(msg[1], SADB_ACQUIRE);
  // The proposal ends the message: an 8-byte header and two 72-byte combinations, so its start is
  // found by counting back from the end.
  const size_t prop = msg.size() - 8 - 2 * 72;
  uint16_t type;
  memcpy(&type, &msg[prop + 2], 2);
  ASSERT_EQ(type, SADB_EXT_PROPOSAL);
  EXPECT_EQ(msg[prop + 8], SADB_AALG_SHA1HMAC) << "hmac-sha1 first";
  EXPECT_EQ(msg[prop + 8 + 72], SADB_AALG_MD5HMAC);
  uint64_t t[4];
  // Four 64-bit times start 40 bytes into a combination: soft and hard add time, then soft and
  // hard use time. The soft ones are four fifths of the hard ones: 69120 of 86400 and 23040 of
  // 28800.
  memcpy(t, &msg[prop + 8 + 40], sizeof t);
  EXPECT_EQ(t[0], 69120u);
  EXPECT_EQ(t[1], 86400u);
  EXPECT_EQ(t[2], 23040u);
  EXPECT_EQ(t[3], 28800u);
  // ESP without authentication: one combination per cipher whose largest
  // key reaches net.key.esp_keymin, in ascending order.
  ASSERT_EQ(write(so, message(SADB_REGISTER, SADB_SATYPE_ESP).done()), 0);
  (void)take(so);
  idx.proto = 50;
  ASSERT_EQ(key_acquire(&idx, nullptr), 0);
  const std::string esp = take(so);
  // The message header and two 24-byte addresses come before the proposal.
  const size_t head = 24 + 2 * 24;
  ASSERT_GT(esp.size(), head + 8);
  // The number of combinations depends on the ciphers available, so it is worked out from the size
  // and only required not to be 0.
  const size_t n = (esp.size() - head - 8) / 72;
  EXPECT_GT(n, 0u);
  for (size_t i = 0; i < n; i++) {
    const char *c = &esp[head + 8 + 72 * i];
    uint16_t minbits, maxbits;
    memcpy(&minbits, c + 8, 2);
    memcpy(&maxbits, c + 10, 2);
    EXPECT_EQ(c[0], 0) << "no authentication while net.key.esp_auth is 0";
    EXPECT_GE(minbits, 256) << i;
    EXPECT_GE(maxbits, minbits) << i;
    // Byte 1 is the cipher, and c[1 - 72] is the same byte of the combination before. Strictly
    // greater also means that no cipher is proposed twice.
    if (i > 0) EXPECT_GT(static_cast<uint8_t>(c[1]), static_cast<uint8_t>(c[1 - 72])) << i;
  }
  idx.proto = 51;
  message exists(SADB_ACQUIRE, SADB_X_SATYPE_TCPSIGNATURE);
  ASSERT_EQ(err(ask(tcp_add(50, "").done())), 0);
  exists.v4(SADB_EXT_ADDRESS_SRC, kA).v4(SADB_EXT_ADDRESS_DST, kB).ext(SADB_EXT_PROPOSAL, std::string(4, '\0'));
  // An ACQUIRE written by a process for end points that already have an SA is refused, since there
  // is nothing to negotiate.
  EXPECT_EQ(err(ask(exists.done())), EEXIST);
  key_acq_timehandler(time_second + 21);
  EXPECT_EQ(key_acquire(&idx, nullptr), 0);
  EXPECT_NE(take(so), "") << "a pending record lives 20 s, then a new one goes out";
  key_acq_timehandler(time_second + 22);
}

// The blocks of "mkey" freed while a case watches, and whether one still
// held the watched key's bytes.
std::string g_watched;
int g_freed, g_with_key;
// Runs for each block about to be freed, while its bytes can still be read. The whole block is
// searched, so a key embedded anywhere in it is found.
void watch_free(const void *addr, size_t len) {
  g_freed++;
  const std::string block(static_cast<const char *>(addr), len);
  if (block.find(g_watched) != std::string::npos) g_with_key++;
}

TEST_F(key_sa, KeysAreWipedBeforeTheirMemoryGoes) {
  // The bytes in use before the first ADD; the end of the case must come back to this figure.
  const int64_t before = kmem::bytes(M_SECA);
  g_watched = "wipe-me-key-bytes-1234";
  ASSERT_EQ(err(ask(tcp_add(80, "default", kA, SADB_AALG_TCPMD5, g_watched).done())), 0);
  struct secasvar *held = lookup(80);  // TCP's reference outlives the DELETE
  ASSERT_NE(held, nullptr);
  g_freed = g_with_key = 0;
  // Installed after the ADD, so only blocks freed by the DELETE and the last key_freesav are
  // counted.
  kmem::on_free(M_SECA, watch_free);
  message del(SADB_DELETE, SADB_X_SATYPE_TCPSIGNATURE);
  del.sa(80, 0, 0, 1, "default").v4(SADB_EXT_ADDRESS_SRC, kA).v4(SADB_EXT_ADDRESS_DST, kB);
  EXPECT_EQ(err(ask(del.done())), 0);
  EXPECT_EQ(g_freed, 0) << "the SA lives while TCP holds it";
  EXPECT_EQ(held->state, SADB_SASTATE_DEAD);
  // The last reference: only now are the key and the SA freed, and the watch must still be in
  // place to see it.
  key_freesav(held);
  kmem::on_free(M_SECA, nullptr);
  EXPECT_GE(g_freed, 2) << "the key and the SA";
  EXPECT_EQ(g_with_key, 0) << "a key went back to the heap unwiped";

  // Without memory an ADD leaves nothing behind.
  int refused = 0;
  // Makes the nth allocation of an ADD fail, for n from 1 to 6. Each round has its own SPI, 91 to
  // 96, so a round that succeeds cannot make a later one fail with EEXIST.
  for (int nth = 1; nth <= 6; nth++) {
    kmem::fail_once(nth);
    message add = tcp_add(90 + static_cast<uint32_t>(nth));
    add.lifetime(SADB_EXT_LIFETIME_HARD, 100).lifetime(SADB_EXT_LIFETIME_SOFT, 50);
    const int e = err(ask(add.done()));
    kmem::fail_from(0);
    // Success means that the failure did not hit anything the ADD needs, so such a round says
    // nothing about cleaning up.
    if (e == 0) continue;
    refused++;
    EXPECT_EQ(e, ENOBUFS) << nth;
    EXPECT_EQ(lookup(90 + static_cast<uint32_t>(nth)), nullptr) << nth;
  }
  EXPECT_GE(refused, 4) << "the head, the SA, its key and its lifetimes each refused once";
  (void)write(so, message(SADB_FLUSH, 0).done());
  (void)take(so);
  // The flushed heads are freed by the timer's pass, so the byte count is compared only after it.
  key_sad_timehandler(time_second);
  EXPECT_EQ(kmem::bytes(M_SECA), before);
}

// The buffers a key request came in, its error reply, a reply that reads a
// key back and every copy a promiscuous socket took go back to their zones
// with no byte of the keys left: an SA added, one refused, one read by GET,
// and a key chain's element added and read back.
TEST_F(key_sa, RequestBuffersGoBackWithTheirKeysWiped) {
  // The promiscuous socket gets copies of the traffic, which makes more buffers that hold key
  // bytes and have to be wiped.
  struct socket *watch = open();
  ASSERT_EQ(write(watch, message(SADB_X_PROMISC, 1).done()), 0);
  (void)take(watch);
  const std::string key = "request-key-bytes-0042";
  const std::vector<uint8_t> secret(key.begin(), key.end());
  message refused = tcp_add(61, "default", kA, 2, key);  // hmac-md5 is not for TCP
  std::string chain = pfkey::keychain(KEYCHAIN_OP_ADD, "wiped", 80, 30);
  // An element message is 80 bytes followed by a 32-byte element. The start time is at 80, the
  // element's number 5 at 84, the key length 22 at 85 and the key from 86 to 107.
  std::string elem = pfkey::keychain(KEYCHAIN_OP_ELEM_ADD, "wiped", 80 + 32);
  elem[30] = 1;  // entries
  const uint32_t start = 100;
  memcpy(&elem[80], &start, 4);
  elem[84] = 5;
  elem[85] = static_cast<char>(key.size());
  memcpy(&elem[86], key.data(), key.size());
  std::string get = pfkey::keychain(KEYCHAIN_OP_ELEM_GET, "wiped", 88);
  // Asks for element 5, the one the message above adds.
  get[78] = 5;
  message get_sa(SADB_GET, SADB_X_SATYPE_TCPSIGNATURE);
  get_sa.sa(60, 0, 0, 1, "default").v4(SADB_EXT_ADDRESS_SRC, kA).v4(SADB_EXT_ADDRESS_DST, kB);
  // key_in_a_reply says whether either socket should see the key. The rows build on each other:
  // the third reads back SPI 60, which the first one added.
  struct row {
    const char *what;
    std::vector<std::string> msgs;
    bool key_in_a_reply;
  } rows[] = {
      {"an SA added", {tcp_add(60, "default", kA, SADB_AALG_TCPMD5, key).done()}, false},
      {"an SA refused", {refused.done()}, true},
      {"an SA read back", {get_sa.done()}, true},
      {"a key chain's element added and read", {chain, elem, get}, true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    mbt::wipe_watch_start(mbt::wipe_windows(secret, 8));
    bool seen = false;
    for (const std::string &m : r.msgs) {
      ASSERT_EQ(write(so, m), 0);
      // Both sockets are emptied while the watch is still on, because the buffers go back to their
      // zones only once they have been read.
      for (struct socket *s : {so, watch})
        for (std::string got; !(got = take(s)).empty();) seen |= got.find(key) != std::string::npos;
    }
    const mbt::wipe_report rep = mbt::wipe_watch_stop();
    EXPECT_EQ(seen, r.key_in_a_reply);
    EXPECT_EQ(rep.leaks, 0) << (rep.where.empty() ? "" : rep.where[0]);
    // Without this the check for leaks could pass with no key buffer ever having been seen.
    EXPECT_GT(rep.marked, 0);
    EXPECT_EQ(rep.marked_dirty, 0);
  }
  struct secasvar *sav = lookup(60);
  ASSERT_NE(sav, nullptr) << "the wipe takes nothing from the SA's own key";
  // The key bytes follow the sadb_key header directly, hence key_auth + 1.
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(sav->key_auth + 1), key.size()), key);
  key_freesav(sav);
}

TEST_F(key_sa, AnSaDumpPrintsNoKeyByte) {
  // No byte of this key is zero and its hex form is easy to spot, so any part of it printed would
  // stand out.
  const std::string key("\xde\xad\xbe\xef\xca\xfe\xf0\x0d\xde\xad\xbe\xef\xca\xfe\xf0\x0d", 16);
  ASSERT_EQ(err(ask(tcp_add(70, "default", kA, SADB_AALG_TCPMD5, key).done())), 0);
  struct secasvar *sav = lookup(70);
  ASSERT_NE(sav, nullptr);
  testing::internal::CaptureStderr();  // this program's console
  console_capture_begin();
  kdebug_secasv(sav);
  // Carriage returns are dropped from the stderr part, because the expected strings end their
  // lines with a bare newline.
  std::string out = console_capture_end();
  for (char c : testing::internal::GetCapturedStderr())
    if (c != '\r') out += c;
  key_freesav(sav);
  EXPECT_NE(out.find("secas{secasindex{ mode=0 proto=6\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  spi=1174405120 flags=1\n"), std::string::npos) << out;  // 70 read as a network-order word
  EXPECT_NE(out.find("sadb_key{ bits=128 reserved=0\n  key= }\n"), std::string::npos) << out;
  EXPECT_NE(out.find("sadb_lifetime{ alloc=0, bytes=0\n"), std::string::npos) << out;
  // Pieces from inside the key, each tried with and without a space between the bytes, so a dump
  // in either form is caught even if it shows only part of the key.
  for (const char *b : {"adbe", "ad be", "fef0", "fe f0"}) EXPECT_EQ(out.find(b), std::string::npos) << b << out;
}

}  // namespace
