// The SA store as type-41 requests drive it, called directly: names and
// their heads, SPIs, indexes and the reservation a delete leaves, keys,
// replay windows, addresses, the inbound hash, get-next, rights, the
// replication triples of a request, the debug gate and the dump lines.
#include <cstring>
#include <string>
#include <vector>

#include "rts_fixture.h"
#include "../net/ifnet_fixture.h"
#include "kmem_hooks.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "net/if_var.h"
#include "netkey/ipsec_sadb.h"
#include "netrtsock/qrv_caps.h"
#include "netrtsock/rtsock_async.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "netrtsock/rtsock_svcobj.h"
#include "netrtsock/rtsock_sadb.h"
#include "sys/errno.h"
#include "sys/module.h"
#include "sys/syslog.h"

namespace rtst {
namespace {

using u8v = std::vector<uint8_t>;

// What the tunnel layer saw of the request that added an SA.
struct if_idx_obj seen_addi[SADB_ADDI_SLOTS];
int seen_ops;

}  // namespace
}  // namespace rtst

// The pair follows the linker's symbol wrapping: calls to ipsec_handle_sa_db_op arrive at the
// __wrap_ function, and the __real_ name reaches the wrapped one. C linkage keeps both names in
// the form the linker matches.
extern "C" int __real_ipsec_handle_sa_db_op(struct ipsec_sa *sa, int op);
extern "C" int __wrap_ipsec_handle_sa_db_op(struct ipsec_sa *sa, int op) {
  rtst::seen_ops++;
  struct rtcb *rp = rts_current_rtcb();
  // The copy is made during the call because rtcb_addi is set only while a request runs. Tests
  // that call the store without a current socket have no rtcb here, hence the null check.
  if (op == 1 && rp != nullptr && rp->rtcb_addi != nullptr)
    memcpy(rtst::seen_addi, rp->rtcb_addi, sizeof rtst::seen_addi);
  return __real_ipsec_handle_sa_db_op(sa, op);
}

namespace rtst {
namespace {

// Builds a key record: algorithm, length in bits, then the key bytes, all equal to `fill`. key(3,
// 24, 0xe1) is 28 bytes long and states 192 bits. The uniform fill lets a test recognise key bytes
// in memory.
u8v key(uint16_t alg, int bytes, uint8_t fill) {
  u8v k(4 + static_cast<size_t>(bytes), fill);
  const uint16_t bits = static_cast<uint16_t>(bytes * 8);
  memcpy(k.data(), &alg, 2);
  memcpy(k.data() + 2, &bits, 2);
  return k;
}

// A compact IPv4 socket address: length 8, family 2, port, address.
u8v in4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t len = 8) {
  // The buffer has at least 8 bytes even when `len` says less, so a length of 7 gives a wrong
  // length byte without making the address bytes unreadable.
  u8v s(len < 8 ? 8 : len, 0);
  s[0] = len;
  s[1] = 2;
  s[4] = a, s[5] = b, s[6] = c, s[7] = d;
  return s;
}

// An IPv6 socket address of `len` bytes (28 its own size).
u8v in6(uint8_t last, uint8_t len = 28) {
  // As in in4(), a false length changes the length byte while the buffer stays large enough. The
  // address starts at byte 8 and is fe80::`last`, so `last` ends up in byte 23.
  u8v s(len < 28 ? 28 : len, 0);
  s[0] = len;
  s[1] = 28;
  s[8] = 0xfe, s[9] = 0x80, s[23] = last;
  return s;
}

// The defaults describe an SA that the store accepts. A test copies them and changes just the
// fields it is about, so a refusal can be traced to those fields.
struct sa_spec {
  uint16_t index = 5;
  std::string name = "tun-a";
  uint16_t type = SADB_TYPE_MANUAL, mode = SADB_MODE_TRANSPORT, dir = SADB_DIR_IN;
  uint8_t proto = SADB_PROTO_ESP, af = 2;
  // Interface index 310 is the unit that SetUp() creates with an IPv4 family; a tunnel SA needs
  // that family to be found.
  uint32_t spi = 0x11223344, aux = 0, replay = 0, ifl = 310;
  int enc = 24, auth = 20;  // key bytes, 0 for none
  u8v local = in4(10, 0, 0, 1), remote = in4(10, 0, 0, 2);
  u8v rep;
  std::string dev, bdev;  // device names, empty for none
  uint32_t subunit = 0;
};

// Drives ipsec_sadb_request() without going through a socket. op() turns a sa_spec into a request
// with build(), and add() and get() are shorthands over op(). The store and its index table are
// global, so TearDown() has to empty them for the next test.
class sadb_store : public Rts {
 protected:
  void SetUp() override {
    Rts::SetUp();
    // The registrations are global and outlast a test, so each is made only if an earlier test in
    // the process has not made it.
    if (client_methods == nullptr) rts_ifstate_init(RTS_IFSTATE_NUM_TYPES, RTS_IFSTATE_NUM_CLIENT_TYPES);
    if (client_methods[IFSTATE_CLIENT_USER_DAEMON] == nullptr)
      rts_ifstate_client_type_register(IFSTATE_CLIENT_USER_DAEMON, &rtsock_client_methods);
    if (rts_ifstate_methods_of(RTS_IFS_SADB) == nullptr) rts_ipsec_ifstate_init(nullptr);
    rts_sadb_msg_init(nullptr);
    dev_ = h_.device("sp-1/0/0", 21);
    unit_ = h_.unit(dev_, 0, 310);
    iff_ = h_.family(unit_, 2);
    // Tests change both debug settings freely; TearDown() puts the saved values back, also after a
    // failed assertion.
    debug_ = ipsec_debug, level_ = ipsec_debug_level;
    seen_ops = 0;
    memset(seen_addi, 0, sizeof seen_addi);
  }
  void TearDown() override {
    // The flush comes before the index table is cleared, because deleting an SA can leave its
    // index reserved for a reader.
    ipsec_sadb_flush();
    for (uint32_t i = 1; i < SADB_INDEX_MAX; i++) sadb_iftable_remove(static_cast<uint16_t>(i));
    ipsec_debug = debug_, ipsec_debug_level = level_;
    kmem::on_free(nullptr, nullptr);
    Rts::TearDown();
  }
  // Fills a request whose pointers lead into the fixture's own vectors and strings, not into `s`.
  // It is valid until the next build(), so a get() or add() in between invalidates an earlier
  // request. Absent keys, addresses and device names become null pointers.
  struct sadb_request build(const sa_spec &s) {
    auth_ = s.auth != 0 ? key(2, s.auth, 0xa1) : u8v{};
    enc_ = s.enc != 0 ? key(3, s.enc, 0xe1) : u8v{};
    local_ = s.local, remote_ = s.remote, rep_ = s.rep;
    struct sadb_request q = {};
    q.index = s.index;
    q.ifl = s.ifl;
    q.af = s.af;
    q.type = s.type;
    q.mode = s.mode;
    q.dir = s.dir;
    q.proto = s.proto;
    q.spi = s.spi;
    q.aux_spi = s.aux;
    q.replay = s.replay;
    q.auth = auth_.empty() ? nullptr : auth_.data();
    q.enc = enc_.empty() ? nullptr : enc_.data();
    q.local = local_.empty() ? nullptr : local_.data();
    q.remote = remote_.empty() ? nullptr : remote_.data();
    if (!rep_.empty()) {
      q.rep = rep_.data();
      q.replen = static_cast<uint32_t>(rep_.size());
    }
    dev_name_ = s.dev, bdev_name_ = s.bdev;
    // Device names go with an explicit length, which allows one that fills its field to the last
    // byte.
    if (!dev_name_.empty()) q.dev = dev_name_.data(), q.devlen = static_cast<uint16_t>(dev_name_.size());
    if (!bdev_name_.empty()) q.bdev = bdev_name_.data(), q.bdevlen = static_cast<uint16_t>(bdev_name_.size());
    q.subunit = s.subunit;
    return q;
  }
  // With `by_name` the index argument is 0, so the store has to find the SA by name and SPI. `out`
  // is written on failure too, and is then null unless the request stored something.
  int op(int o, const sa_spec &s, struct ipsec_sa **out = nullptr, bool by_name = false) {
    const struct sadb_request q = build(s);
    struct ipsec_sa *got = nullptr;
    const int e = ipsec_sadb_request(o, by_name ? 0 : s.index, static_cast<uint32_t>(s.name.size()), s.name.data(), &q,
                                     &got);
    if (out != nullptr) *out = got;
    return e;
  }
  int add(const sa_spec &s) { return op(SADB_OP_ADD, s); }
  // Null stands for any error of the get, not just for a missing SA. Expressions such as
  // get(a)->sa_spi rely on an earlier assertion that the SA was added.
  struct ipsec_sa *get(const sa_spec &s, bool by_name = false) {
    struct ipsec_sa *sa = nullptr;
    return op(SADB_OP_GET, s, &sa, by_name) == 0 ? sa : nullptr;
  }
  // Looks for the exact priority and the exact text, newline included, anywhere in the collected
  // log.
  bool logged_at(int pri, const std::string &line) const {
    for (const auto &[p, l] : kmem::log())
      if (p == pri && l == line) return true;
    return false;
  }

  iftest::hierarchy h_;
  ifd_t *dev_ = nullptr;
  ifl_t *unit_ = nullptr;
  iff_t *iff_ = nullptr;
  u8v auth_, enc_, local_, remote_, rep_;
  std::string dev_name_, bdev_name_;
  int debug_ = 0, level_ = 0;
};

TEST_F(sadb_store, NamesAndSpisUnderTheirHeads) {
  // 32 bytes is the longest name accepted; the 33-byte name below is refused.
  const std::string full(32, 'n');
  sa_spec s32;
  s32.index = 20;
  s32.name = full;
  s32.dir = SADB_DIR_OUT;
  ASSERT_EQ(add(s32), 0);
  struct sadb_head *h = ipsec_sadb_out_head(full.data(), 32);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(memcmp(h->sh_name, full.data(), 32), 0) << "all 32 bytes are the name, no terminator";
  EXPECT_EQ(get(s32, true), get(s32)) << "found by name and SPI as by index";
  sa_spec s33 = s32;
  s33.name = std::string(33, 'n');
  s33.index = 21;
  EXPECT_EQ(add(s33), EINVAL);

  // The rows are adds that run in order on one store, and later rows depend on earlier ones:
  // "first" fills index 5 and "same SPI under another name" fills index 7, which the fifth row
  // then runs into.
  struct row {
    const char *what;
    sa_spec s;
    int err;
  };
  sa_spec a;  // "tun-a", SPI 0x11223344, index 5
  // Index 0 asks for any free index, so this add can collide only by name and SPI and not by index
  // 5.
  sa_spec twice = a;
  twice.index = 0;
  sa_spec other_name = a;
  other_name.index = 7;
  other_name.name = "tun-b";
  sa_spec second_spi = a;
  second_spi.index = 8;
  second_spi.spi = 0x55;
  // A name and an SPI not used so far, which leaves the occupied index 7 as the sole reason for
  // EEXIST.
  sa_spec held = other_name;
  held.name = "tun-c";
  held.spi = 0x66;
  sa_spec bad_index = held;
  bad_index.index = SADB_INDEX_NONE;
  sa_spec nameless = held;
  nameless.index = 9;
  nameless.name = "";
  const row rows[] = {
      {"first", a, 0},
      {"same name and SPI", twice, EEXIST},
      {"same SPI under another name", other_name, 0},
      {"another SPI under the name", second_spi, 0},
      {"index 7 holds an SA", held, EEXIST},
      {"index 0xffff", bad_index, EINVAL},
      {"no name", nameless, EINVAL},
  };
  for (const row &r : rows) EXPECT_EQ(add(r.s), r.err) << r.what;
  EXPECT_EQ(get(a)->sa_head, get(second_spi)->sa_head) << "one head for both SPIs";
  EXPECT_EQ(get(a)->sa_head->sh_first, get(a)) << "oldest first";
  // A name shorter than 32 bytes is followed by a zero: "tun-a" has its terminator at position 5.
  EXPECT_EQ(get(a)->sa_name[5], 0);

  // An index of 0 takes a free one.
  sa_spec any = held;
  // The name and SPI of `held` are still unused, since its own add was refused. The SA has to be
  // fetched by name, because the chosen index is not known beforehand.
  any.index = 0;
  ASSERT_EQ(add(any), 0);
  struct ipsec_sa *got = get(any, true);
  ASSERT_NE(got, nullptr);
  EXPECT_NE(got->sa_index, 0);
  EXPECT_NE(got->sa_index, SADB_INDEX_NONE);
}

TEST_F(sadb_store, CheckedFieldsLogAndChangeNothing) {
  struct row {
    const char *what;
    sa_spec s;
    const char *line;  // logged at priority 3 without any debug setting
  };
  // Each spec below departs from an accepted one so that a single check refuses it. The direction
  // matters for the addresses: the source length is checked on an inbound SA and the destination
  // length on an outbound one.
  sa_spec zero;
  zero.spi = 0;
  sa_spec enc25;
  enc25.enc = 25;
  sa_spec src7;
  src7.local = in4(10, 0, 0, 1, 7);
  // 16 bytes would fit the IPv4 slot, yet the outbound length check refuses them. It is a separate
  // check from the slot limit that `long_v4` reaches with 17.
  sa_spec dst16;
  dst16.dir = SADB_DIR_OUT;
  dst16.remote = in4(10, 0, 0, 2, 16);
  sa_spec unspecified;
  unspecified.mode = SADB_MODE_TUNNEL;
  unspecified.af = 0;
  // No unit with index 999 is set up, so there is no family to bind the tunnel to.
  sa_spec no_family;
  no_family.mode = SADB_MODE_TUNNEL;
  no_family.ifl = 999;
  sa_spec long_v4;  // outbound: the source's length is checked only by its slot
  long_v4.dir = SADB_DIR_OUT;
  long_v4.local = in4(10, 0, 0, 1, 17);
  sa_spec long_v6;
  long_v6.dir = SADB_DIR_OUT;
  long_v6.remote = in6(1, 29);
  sa_spec long_auth;
  long_auth.auth = SADB_KEY_MAX + 1;
  // With the switch off, the expected lines show that these messages do not depend on it.
  ipsec_debug = 0;
  const row rows[] = {
      {"SPI 0", zero, "CRYPTO:ipsec_sadb_add_entry: SPI is zero.\n"},
      {"25-byte encryption key", enc25, "CRYPTO:ipsec_sadb_add_entry: Invalid Encr len.\n"},
      {"inbound source of length 7", src7, "CRYPTO:ipsec_sadb_add_entry: Invalid Src addr len.\n"},
      {"outbound destination of length 16", dst16, "CRYPTO:ipsec_sadb_add_entry: Invalid dest addr len.\n"},
      {"tunnel without family", unspecified, "CRYPTO:ipsec_sadb_add_entry: af in unspecified.\n"},
      {"tunnel over a unit without the family", no_family,
       "CRYPTO: No iff configured: af 2 ifl index 999 ifd (null).0.\n"},
      {"IPv4 address past its 16-byte slot", long_v4, nullptr},
      {"IPv6 address past its 28-byte slot", long_v6, nullptr},
      {"authentication key past its slot", long_auth, nullptr},
  };
  // Taken once before the loop: what one refused add left allocated would still show after the
  // last row.
  const auto before = kmem::holdings();
  for (const row &r : rows) {
    EXPECT_EQ(add(r.s), EINVAL) << r.what;
    if (r.line != nullptr) EXPECT_TRUE(logged_at(LOG_ERR, r.line)) << r.what;
    EXPECT_EQ(get(r.s), nullptr) << r.what;
    // All rows use index 5, so a refused add that kept the index would also disturb the rows after
    // it. The 24-byte add below takes that same index.
    EXPECT_FALSE(sadb_iftable_reserved(r.s.index)) << r.what;
  }
  EXPECT_EQ(kmem::holdings(), before) << "nothing kept of a refused add";

  // The edges that are taken.
  sa_spec enc24;
  enc24.enc = 24;
  EXPECT_EQ(add(enc24), 0);
  // Device names fill their 60-byte fields; a key record is kept whole,
  // an HMAC key longer than the hash's block included.
  sa_spec named;
  named.index = 10;
  named.name = "named";
  named.dev = std::string(60, 'd');
  named.bdev = std::string(60, 'b');
  ASSERT_EQ(add(named), 0);
  struct ipsec_sa *ns = get(named);
  ASSERT_NE(ns, nullptr);
  // A 60-byte name leaves no room for a terminator, so the read has to be bounded by the field's
  // size.
  EXPECT_EQ(std::string(ns->sa_dev, strnlen(ns->sa_dev, sizeof ns->sa_dev)), named.dev);
  EXPECT_EQ(std::string(ns->sa_bdev, strnlen(ns->sa_bdev, sizeof ns->sa_bdev)), named.bdev);
  sa_spec named61 = named;
  named61.index = 12;
  named61.name = "named61";
  // Only the first device name grows to 61 bytes; the second stays at the accepted 60, so the
  // refusal comes from the first.
  named61.dev = std::string(61, 'd');
  EXPECT_EQ(add(named61), EINVAL) << "beyond the 60-byte field";
  sa_spec auth65;
  auth65.index = 11;
  auth65.name = "auth65";
  auth65.auth = 65;
  ASSERT_EQ(add(auth65), 0);
  ASSERT_NE(get(auth65), nullptr);
  // 65 bytes are stored as 520 bits, and position 64 holds the last key byte, so a copy cut off at
  // 64 bytes would be noticed.
  EXPECT_EQ(get(auth65)->sa_auth.bits, 65 * 8);
  EXPECT_EQ(get(auth65)->sa_auth.key[64], 0xa1);
  sa_spec v6;
  v6.index = 6;
  v6.name = "six";
  // The spec's `af` stays at its default of 2 although both addresses are IPv6. The slot is thus
  // chosen by the address itself, which the two checks on the destination confirm.
  v6.dir = SADB_DIR_OUT;
  v6.local = in6(1);
  v6.remote = in6(2);
  ASSERT_EQ(add(v6), 0);
  struct ipsec_sa *s6 = get(v6);
  ASSERT_NE(s6, nullptr);
  EXPECT_EQ(s6->sa_dst6[23], 2);
  EXPECT_EQ(s6->sa_remote[0], 0) << "the IPv4 slot stays empty";
  sa_spec tunnel;
  tunnel.index = 7;
  tunnel.name = "tu";
  tunnel.mode = SADB_MODE_TUNNEL;
  ASSERT_EQ(add(tunnel), 0);
  EXPECT_EQ(get(tunnel)->sa_iff, iff_) << "bound to the unit's family";

  // Memory: each allocation of an add refused in turn leaves nothing.
  sa_spec m;
  m.index = 9;
  m.name = "mem";
  // A replay window makes the add need three pieces of memory: the SA, the bitmap and the head for
  // a new name. The loop refuses the first, second and third in turn, so without the window or the
  // new name there would be fewer steps to cover.
  m.replay = 32;
  for (int nth = 1; nth <= 3; nth++) {
    const auto held = kmem::holdings();
    kmem::fail_once(nth);
    EXPECT_EQ(add(m), ENOMEM) << "allocation " << nth;
    kmem::fail_from(0);
    EXPECT_EQ(kmem::holdings(), held) << "allocation " << nth;
  }
  // The same spec is finally accepted, so none of the three failures left the name, the SPI or
  // index 9 taken.
  EXPECT_EQ(add(m), 0);
}

TEST_F(sadb_store, KeysWindowsAndVectors) {
  sa_spec w0;
  ASSERT_EQ(add(w0), 0);
  EXPECT_EQ(get(w0)->sa_rpl.bitmap, nullptr) << "window 0: no bitmap";
  // Measured after the first SA, so the difference below belongs to the second one alone.
  const int64_t before = kmem::bytes(M_SECA);
  sa_spec w64;
  w64.index = 6;
  w64.name = "w";
  w64.replay = 64;
  ASSERT_EQ(add(w64), 0);
  struct ipsec_sa *s = get(w64);
  ASSERT_NE(s->sa_rpl.bitmap, nullptr);
  // The amount is the SA itself, 64 bytes of bitmap for a window of 64, and a head, because "w" is
  // a name not seen before.
  EXPECT_EQ(kmem::bytes(M_SECA) - before, static_cast<int64_t>(sizeof(struct ipsec_sa) + 64 + sizeof(sadb_head)));
  EXPECT_EQ(s->sa_enc.bits, 24 * 8);
  EXPECT_EQ(s->sa_auth.key[19], 0xa1);
  // The starting vector is 8 random bytes: two SAs do not share it.
  EXPECT_EQ(s->sa_ivlen, 8u);
  EXPECT_NE(memcmp(s->sa_iv, get(w0)->sa_iv, 8), 0);
  sa_spec clear = w0;
  clear.index = 7;
  clear.name = "auth-only";
  clear.enc = 0;
  ASSERT_EQ(add(clear), 0);
  EXPECT_EQ(get(clear)->sa_has_iv, 0) << "no encryption, no vector";

  // Freed SAs carry no key byte.
  static int keyed;
  // A lambda without captures can reach only static variables, so the counter is static and has to
  // be reset by hand on a repeated run.
  keyed = 0;
  kmem::on_free(M_SECA, [](const void *p, size_t n) {
    const auto *b = static_cast<const uint8_t *>(p);
    // Looks for four equal bytes in a row of either key's fill value. One such byte could occur by
    // chance, for example in the random vector, while a key left in place gives a long run.
    for (size_t i = 0; i + 4 <= n; i++)
      if ((b[i] == 0xe1 || b[i] == 0xa1) && b[i + 1] == b[i] && b[i + 2] == b[i] && b[i + 3] == b[i]) keyed++;
  });
  EXPECT_EQ(op(SADB_OP_DELETE, w64), 0);
  EXPECT_EQ(op(SADB_OP_DELETE, w0), 0);
  // Removed before anything else is freed, so that the count covers just these two deletes.
  kmem::on_free(nullptr, nullptr);
  EXPECT_EQ(keyed, 0);
}

// Whether `depth` bytes of stack below the caller's frame hold the secret:
// what the calls the caller made before left there.
__attribute__((noinline, no_sanitize_address)) bool left_on_stack(const u8v &secret, size_t depth) {
  // The address of this local marks where the function's own frame lies, and the search covers the
  // `depth` bytes below it. The function must not be inlined, or the mark would sit in the
  // caller's frame, and the address sanitizer is switched off because the reads leave the object.
  // Volatile reads keep the compiler from dropping them.
  volatile uint8_t mark = 0;
  const volatile uint8_t *low = &mark - depth;
  const uint8_t *want = secret.data();
  const size_t n = secret.size();
  // Tries each start at which the whole secret still fits: for 20 bytes in 32768 the last one is
  // 32748.
  for (size_t i = 0; i + n <= depth; i++) {
    size_t j = 0;
    while (j < n && low[i + j] == want[j]) j++;
    if (j == n) return true;
  }
  return false;
}

// The keys of a request reach the SA and nowhere else: neither an add
// nor one refused after its keys were taken leaves a copy on the stack.
TEST_F(sadb_store, KeysLeaveNoCopyOnTheStack) {
  sa_spec kept;
  sa_spec refused;  // outbound, its source too long for its slot: refused once the keys are read
  refused.index = 6;
  refused.name = "late";
  refused.dir = SADB_DIR_OUT;
  refused.local = in4(10, 0, 0, 1, 17);
  for (const sa_spec *s : {&kept, &refused}) {
    SCOPED_TRACE(s->name);
    // The request is built here rather than through add(), because op() would build it again and
    // bring back the uniform keys that the next lines replace.
    const struct sadb_request q = build(*s);
    // The request points at auth_ and enc_, so these changes reach it. Starting at 4 keeps the
    // algorithm and the bit length. The bytes differ from one another, starting with 0x3b + 28 =
    // 0x57, so that a match on the stack is the key and not some repeated filler.
    for (size_t i = 4; i < auth_.size(); i++) auth_[i] = static_cast<uint8_t>(0x3b + 7 * i);
    for (size_t i = 4; i < enc_.size(); i++) enc_[i] = static_cast<uint8_t>(0xc5 ^ (11 * i));
    // The reference copies keep their bytes on the heap, so the search cannot find the test's own
    // copy on the stack.
    const u8v auth_key(auth_.begin() + 4, auth_.end()), enc_key(enc_.begin() + 4, enc_.end());
    struct ipsec_sa *got = nullptr;
    EXPECT_EQ(ipsec_sadb_request(SADB_OP_ADD, s->index, static_cast<uint32_t>(s->name.size()), s->name.data(), &q,
                                 &got),
              s == &kept ? 0 : EINVAL);
    EXPECT_FALSE(left_on_stack(auth_key, 32 * 1024)) << "the authentication key";
    EXPECT_FALSE(left_on_stack(enc_key, 32 * 1024)) << "the encryption key";
  }
  // A further request may reuse the stack, so the SA is fetched after both searches are done.
  struct ipsec_sa *sa = get(kept);
  ASSERT_NE(sa, nullptr);
  EXPECT_EQ(sa->sa_auth.key[0], 0x3b + 7 * 4) << "the SA holds its own";
}

TEST_F(sadb_store, HeadsGoWithTheirLastChildAndIndexesWithTheirReader) {
  // Both have the name "tun-a" and so share a head; they differ in index and SPI.
  sa_spec a, b;
  b.index = 6;
  b.spi = 0x99;
  ASSERT_EQ(add(a), 0);
  ASSERT_EQ(add(b), 0);
  EXPECT_EQ(op(SADB_OP_DELETE, a, nullptr, true), 0) << "by name and SPI";
  EXPECT_EQ(get(a), nullptr);
  ASSERT_NE(get(b, true), nullptr) << "the head stays with a child";
  EXPECT_EQ(get(b, true)->sa_head->sh_first, get(b));
  EXPECT_EQ(op(SADB_OP_DELETE, b), 0);
  EXPECT_EQ(get(b, true), nullptr) << "the last child took its head";
  // Deleting twice is an error of its own and not silently accepted.
  EXPECT_EQ(op(SADB_OP_DELETE, b), ENOENT);

  // With a reader of the change queue the delete holds the index.
  int reader = rts(true, 4250);
  ASSERT_EQ(setopt_v<uint32_t>(reader, 7, RTS_ASYNC_IFSTATE), 0);
  ASSERT_EQ(setopt_v<uint64_t>(reader, 1, 1ull << RTS_KIND_SADB), 0);
  (void)records(reader);
  // Added after the subscription, so the SA gets an interface-state record that the reader has to
  // consume.
  ASSERT_EQ(add(a), 0);
  ASSERT_NE(get(a)->sa_ifs, nullptr);
  EXPECT_EQ(records(reader).size(), 1u) << "the add";
  ASSERT_EQ(op(SADB_OP_DELETE, a), 0);
  EXPECT_TRUE(sadb_iftable_reserved(5));
  // A held index gives ENOMEM, unlike an index in use by an SA, which gives EEXIST.
  EXPECT_EQ(add(a), ENOMEM) << "the index waits for the reader";
  sa_spec elsewhere = a;
  // Index 0 lets the store pick another index, so the reservation of 5 does not stand in the way.
  elsewhere.index = 0;
  EXPECT_EQ(add(elsewhere), 0) << "the name and SPI are free again";
  (void)records(reader);
  EXPECT_FALSE(sadb_iftable_reserved(5));
  // This descriptor is not tracked by the fixture, so the test closes it itself.
  EXPECT_EQ(sc(sys_close, {static_cast<uint32_t>(reader)}), 0);
}

TEST_F(sadb_store, InboundLookupAndItsChains) {
  // Same SPI and protocol as `in` but outbound. It is added first, so a lookup that ignored the
  // direction could come upon it.
  sa_spec out;
  out.dir = SADB_DIR_OUT;
  out.name = "o";
  sa_spec in;
  in.index = 6;
  in.name = "i";
  // Shares the SPI with `in` and differs in protocol, which means a lookup has to compare both.
  sa_spec ah = in;
  ah.index = 7;
  ah.name = "i-ah";
  ah.proto = SADB_PROTO_AH;
  sa_spec neighbour = in;  // the same chain: the same low 12 bits read little-endian
  neighbour.index = 8;
  neighbour.name = "n";
  // On the wire the two SPIs begin 11 22 and 11 f2. Read little-endian they end in 0x2211 and
  // 0xf211, and the low 12 bits of both are 0x211.
  neighbour.spi = 0x11f29999;
  ASSERT_EQ(add(out), 0);
  ASSERT_EQ(add(in), 0);
  ASSERT_EQ(add(ah), 0);
  ASSERT_EQ(add(neighbour), 0);
  const uint32_t wire = __builtin_bswap32(0x11223344);  // the SPI as read from a packet
  // Asserted first, since the checks on walking and unlinking a chain mean nothing unless both SAs
  // are on the same one.
  ASSERT_EQ(ipsec_sadb_spi_chain(wire), ipsec_sadb_spi_chain(__builtin_bswap32(0x11f29999)));
  EXPECT_EQ(ipsec_sadb_inbound_lookup(wire, SADB_PROTO_ESP, nullptr), get(in)) << "never the outbound one";
  EXPECT_EQ(ipsec_sadb_inbound_lookup(wire, SADB_PROTO_AH, nullptr), get(ah));
  EXPECT_EQ(ipsec6_sadb_inbound_lookup(__builtin_bswap32(0x11f29999), SADB_PROTO_ESP), get(neighbour));
  // This SPI differs in its last wire byte only, so it falls on the same chain and must be
  // rejected by comparison there.
  EXPECT_EQ(ipsec_sadb_inbound_lookup(__builtin_bswap32(0x11223345), SADB_PROTO_ESP, nullptr), nullptr);
  EXPECT_EQ(op(SADB_OP_DELETE, in), 0);
  EXPECT_EQ(ipsec_sadb_inbound_lookup(wire, SADB_PROTO_ESP, nullptr), nullptr);
  // The neighbour must remain reachable once an entry of its chain has been unlinked.
  EXPECT_EQ(ipsec_sadb_inbound_lookup(__builtin_bswap32(0x11f29999), SADB_PROTO_ESP, nullptr), get(neighbour));

  struct chain_row {
    uint8_t b0, b1, b2, b3;  // the SPI's bytes on the wire
    unsigned chain;
  };
  // The chain is the first wire byte plus the low four bits of the second, shifted up by eight: 12
  // 34 gives 0x12 + 0x400 = 0x412. The third row shows that the high half of the second byte does
  // not count, as 00 10 gives 0.
  const chain_row chains[] = {
      {0x12, 0x34, 0x56, 0x78, 0x412}, {0xff, 0xff, 0x00, 0x00, 0xfff}, {0x00, 0x10, 0xff, 0xff, 0x000},
      {0x01, 0x00, 0x00, 0x00, 0x001}};
  for (const chain_row &c : chains) {
    const uint8_t b[4] = {c.b0, c.b1, c.b2, c.b3};
    uint32_t spi;
    memcpy(&spi, b, 4);
    EXPECT_EQ(ipsec_sadb_spi_chain(spi), c.chain) << std::hex << spi;
  }
}

TEST_F(sadb_store, GetNextChangeAndTheModule) {
  // By index the order is a (5), c (7), b (9), while by name it is a, b, c. A get-next that
  // followed the wrong order would therefore return the wrong SA.
  sa_spec a, b, c;
  b.index = 9;
  b.name = "tun-b";
  c.index = 7;
  c.name = "tun-c";
  c.spi = 0x77;
  for (const sa_spec *s : {&a, &b, &c}) ASSERT_EQ(add(*s), 0);
  struct ipsec_sa *n = nullptr;
  sa_spec from = a;
  // Index 0 with an empty name starts a walk; an add with an empty name is refused, but get-next
  // takes it.
  from.index = 0;
  from.name = "";
  ASSERT_EQ(op(SADB_OP_GETNEXT, from, &n), 0);
  EXPECT_EQ(n->sa_index, 5);
  ASSERT_EQ(op(SADB_OP_GETNEXT, a, &n), 0);
  EXPECT_EQ(n->sa_index, 7) << "the next used index";
  EXPECT_EQ(op(SADB_OP_GETNEXT, b, &n), ENOENT) << "past the last index";
  // By name: the next name's child with the request's SPI.
  ASSERT_EQ(op(SADB_OP_GETNEXT, a, &n, true), 0);
  EXPECT_STREQ(n->sa_name, "tun-b");
  // The walk by name looks at the next name alone: tun-c follows tun-b, but its SPI is 0x77 and
  // the request carries 0x11223344.
  EXPECT_EQ(op(SADB_OP_GETNEXT, b, &n, true), ENOENT) << "tun-c's SPI differs";
  EXPECT_EQ(op(SADB_OP_GETNEXT, c, &n, true), ENOENT) << "past the last name";

  // Copied out before the request, so that the later comparison is against the old value.
  const uint32_t spi = get(a)->sa_spi;
  sa_spec change = a;
  change.spi = 0x1234;
  EXPECT_EQ(op(SADB_OP_CHANGE, change), EINVAL);
  EXPECT_EQ(get(a)->sa_spi, spi) << "untouched";
  EXPECT_EQ(op(SADB_OP_CLEAR, a), EINVAL);
  EXPECT_EQ(op(9, a), EINVAL);
  // Index 5 holds an SA, so the error comes from the null request and not from a failed search.
  EXPECT_EQ(ipsec_sadb_request(SADB_OP_GET, 5, 0, "", nullptr, &n), ENOENT) << "no request record";

  EXPECT_EQ(ipsec_sadb_modevent(nullptr, MOD_UNLOAD, nullptr), EINVAL);
  EXPECT_TRUE(logged_at(LOG_ERR, "ipsec_sadb module unload - not possible for this module type\n"));
  // The refusal is a debug message: without the IPsec debug switch it is silent.
  ipsec_debug = 0;
  // Comparing the log's size catches any message at all, whatever its text; the earlier line is
  // still in the log and would satisfy a search.
  const size_t before = kmem::log().size();
  EXPECT_EQ(ipsec_sadb_modevent(nullptr, MOD_UNLOAD, nullptr), EINVAL);
  EXPECT_EQ(kmem::log().size(), before);
  ipsec_debug = 1;
  EXPECT_EQ(ipsec_sadb_modevent(nullptr, MOD_SHUTDOWN, nullptr), EOPNOTSUPP);
  // A second load over a filled store has to succeed without emptying it, which the last check
  // confirms.
  EXPECT_EQ(ipsec_sadb_modevent(nullptr, MOD_LOAD, reinterpret_cast<void *>(ipsec_sadb_init)), 0);
  EXPECT_NE(get(a), nullptr) << "every SA kept";
}

TEST_F(sadb_store, RightsAndReplicationTriples) {
  int fd = rts();
  struct rtcb *rp = rtcb_of(fd);
  // With both permission sets empty the socket has no rights, whichever of the two would be
  // consulted.
  rp->rtcb_slave_perms = rp->rtcb_master_perms = 0;
  // Makes this socket the current one, as during a real request, so that the direct calls below
  // are checked against its rights. The previous one is kept for rtcb_leave().
  struct rtcb *saved = rtcb_enter(rp, RTM_SADB, SADB_OP_ADD);
  sa_spec a;
  EXPECT_EQ(add(a), ENOENT) << "no right to add";
  // Same index, name and SPI as the refused SA: its success also shows that the refusal left
  // nothing behind.
  sa_spec priv = a;
  priv.type = SADB_TYPE_PRIVATE;
  EXPECT_EQ(add(priv), 0) << "private SAs are not checked";
  EXPECT_NE(get(priv), nullptr);
  rp->rtcb_slave_perms = rp->rtcb_master_perms = 0xf;
  // Three triples of a TLV of type 104 reach the tunnel layer in the
  // request's additional information, each at its slot.
  sa_spec r;
  r.index = 6;
  r.name = "rep";
  // The TLV is a 4-byte head followed by three triples of three 32-bit numbers, 3 * 12 = 36 bytes.
  // Its length field counts the head too, hence 40.
  u8v tlv(4 + 36, 0);
  const uint16_t t = 104, l = 40;
  memcpy(tlv.data(), &t, 2);
  memcpy(tlv.data() + 2, &l, 2);
  // Each triple is a kind, a slot and a value. The slots 0, 2 and 4 leave gaps, so a copy that
  // packed the entries one after another would fail the checks at 2 and 4.
  const uint32_t triples[3][3] = {{41, 0, 700}, {41, 2, 701}, {41, 4, 702}};
  memcpy(tlv.data() + 4, triples, sizeof triples);
  r.rep = tlv;
  ASSERT_EQ(add(r), 0);
  EXPECT_EQ(seen_addi[0].io_value, 700u);
  EXPECT_EQ(seen_addi[2].io_value, 701u);
  EXPECT_EQ(seen_addi[4].io_kind, 41u);
  EXPECT_EQ(seen_addi[4].io_value, 702u);
  EXPECT_EQ(rp->rtcb_addi, nullptr) << "only for the request";
  // The current socket is restored before the descriptor is closed, so that it does not go on
  // naming a closed socket.
  rtcb_leave(rp, saved);
  EXPECT_EQ(sc(sys_close, {static_cast<uint32_t>(fd)}), 0);
}

TEST_F(sadb_store, DebugGateAndDumpLines) {
  sa_spec a;
  ipsec_debug = 1;
  ipsec_debug_level = 6;
  // The log is cumulative, so the search starts at the entries that this add produces.
  size_t from = kmem::log().size();
  ASSERT_EQ(add(a), 0);
  for (size_t i = from; i < kmem::log().size(); i++)
    EXPECT_EQ(kmem::log()[i].second.find("Dumping"), std::string::npos) << "level 6 dumps nothing";
  sa_spec dup = a;
  // Index 0 makes this a collision by name and SPI. The expected message still says index 5, which
  // is the index of the SA already there.
  dup.index = 0;
  ASSERT_EQ(add(dup), EEXIST);
  EXPECT_EQ(log_count("Duplicate SA found for ADD operation sa_name tun-a index 5\n"), 1) << "priority 3 at level 6";
  // The switch outranks the level: the same refusal that was logged at level 6 is now silent.
  ipsec_debug = 0;
  from = kmem::log().size();
  ASSERT_EQ(add(dup), EEXIST);
  EXPECT_EQ(kmem::log().size(), from) << "nothing without ipsec_debug";

  ipsec_debug = 1;
  // The dump lines have priority LOG_DEBUG, which is 7, so this is the lowest level that lets them
  // through.
  ipsec_debug_level = 7;
  sa_spec b;
  b.index = 6;
  b.name = "tun-b";
  b.dir = SADB_DIR_OUT;
  b.type = SADB_TYPE_PRIVATE;
  b.replay = 16;
  ASSERT_EQ(add(b), 0);
  EXPECT_TRUE(logged_at(LOG_DEBUG, "Dumping contents of tun-b entry\n"));
  // The SPI is printed in decimal: 0x11223344 is 287454020. The second pair of addresses is the
  // IPv6 one, which is empty for this SA and prints as "::".
  EXPECT_TRUE(logged_at(LOG_DEBUG,
                        " satype=prv mode=tr dir=out index=6 \n ifd_name= ifl=310 subunit=0 af=2 ttl=0\n"
                        " spi=287454020 aux_spi=0 proto=esp\n auth_key=yes, auth_keylen=20 enc_key=yes, "
                        "enc_keylen=24\n src=10.0.0.1 dst=10.0.0.2 src=:: dst=::\n"))
      << log_text();
  EXPECT_TRUE(logged_at(LOG_DEBUG, "Replay window size=16\n"));
  EXPECT_TRUE(logged_at(LOG_DEBUG, "ipsec_sadb_request: tun-b added\n"));

  // The type, mode, direction and protocol are values without a printed name, so each must come
  // out as "?" in the line.
  sa_spec q;
  q.type = 3;
  q.mode = 7;
  q.dir = 4;
  q.proto = 6;
  // Without a key the line says "no" and leaves out the key length.
  q.auth = 0;
  const struct sadb_request r = build(q);
  // Only prints, without touching the store. The null name appears as "?", and so does the device
  // name, which the request does not carry.
  ipsec_sadb_dump_sa_request(&r, nullptr);
  EXPECT_TRUE(logged_at(LOG_DEBUG, "Dumping contents of ? request\n"));
  EXPECT_TRUE(logged_at(LOG_DEBUG,
                        " satype=? mode=? dir=? index=5 \n ifd_name=? ifl=310 subunit=0 af=2 ttl=0\n"
                        " spi=287454020 aux_spi=0 proto=?\n auth_key=no enc_key=yes, enc_keylen=24\n"
                        " src=10.0.0.1 dst=10.0.0.2\n"))
      << log_text();
}

}  // namespace
}  // namespace rtst
