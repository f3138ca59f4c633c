// Key chains through their messages, as a key manager writes them, and
// through the lookups TCP uses.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "kernel_names.h"
#include "kmem_hooks.h"
#include "netkey/keychain.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/malloc.h"

namespace {

// One key as a case writes it. The start time goes into the message in host byte order, and the
// key's size has to fit one length byte, so 255 bytes is the most it can hold.
struct elem_in {
  uint32_t start;
  uint8_t id;
  std::vector<uint8_t> key;
};

// One message on its way to the store and back.
struct msg {
  // Owned by this object. run() passes its address to keychain_parse, so a pointer into the buffer
  // taken before the call must not be used after it; the destructor frees whatever it points to by
  // then.
  struct keychain_msghdr *m = nullptr;
  uint32_t len = 0;
  int result = -1;

  // The buffer starts zeroed, so entries, ids and errorid are 0 unless a case sets them. The
  // length field counts 8-byte units: 80 bytes give 10. A name as long as the field or longer is
  // cut to it and gets no terminating zero.
  msg(uint32_t op, const std::string &name, uint32_t size = sizeof(struct keychain_msghdr)) : len(size) {
    m = static_cast<struct keychain_msghdr *>(kern_malloc(size, M_SECA, M_WAITOK | M_ZERO));
    m->sadb_msg_version = KEYCHAIN_MSG_VERSION;
    m->sadb_msg_keytype = KEYCHAIN_KEYTYPE;
    m->sadb_msg_len = static_cast<uint16_t>(size / 8);
    m->sadb_msg_seq = 77;
    m->op = op;
    memcpy(m->keychain, name.data(), name.size() < KEYCHAIN_NAMEBUF ? name.size() : KEYCHAIN_NAMEBUF);
  }
  ~msg() { kern_free(m, M_SECA); }
  msg(const msg &) = delete;
  msg &operator=(const msg &) = delete;

  // The reply takes the request's place: afterwards m and len describe the answer, and cases read
  // the same fields back. The return value has to agree with the error field inside the message.
  int run() {
    result = keychain_parse(&m, &len, nullptr);
    // Another version is refused before anything is read or written.
    if (result != EPROTONOSUPPORT) EXPECT_EQ(m->sadb_msg_errno, result);
    EXPECT_EQ(m->sadb_msg_seq, 77u) << "fields the store does not own come back";
    return result;
  }
  // Computed from m at each call, so it still points at the right buffer after run().
  const uint8_t *data() const { return reinterpret_cast<const uint8_t *>(m) + sizeof *m; }
};

int send(uint32_t op, const std::string &name, uint32_t tolerance = 0) {
  msg q(op, name);
  q.m->tolerance = tolerance;
  return q.run();
}

// An element add of `elems`, declaring `entries` of them (all by default).
int add_elems(const std::string &name, const std::vector<elem_in> &elems, int entries = -1, uint8_t *errorid = nullptr) {
  uint32_t size = sizeof(struct keychain_msghdr);
  // Room per element: 8 bytes plus the key, rounded up to 8. A 3-byte key takes (8 + 3 + 7) / 8 *
  // 8 = 16, a 20-byte key 32, and an empty key is given 16 as well, not 8. The step at the end of
  // the copy loop must use the same formula.
  for (const elem_in &e : elems) size += e.key.empty() ? 16 : (8 + e.key.size() + 7) / 8 * 8;
  msg q(KEYCHAIN_OP_ELEM_ADD, name, size);
  q.m->entries = static_cast<uint16_t>(entries < 0 ? elems.size() : entries);
  auto *at = reinterpret_cast<uint8_t *>(q.m) + sizeof *q.m;
  for (const elem_in &e : elems) {
    memcpy(at, &e.start, 4);
    at[4] = e.id;
    at[5] = static_cast<uint8_t>(e.key.size());
    memcpy(at + 6, e.key.data(), e.key.size());
    at += e.key.empty() ? 16 : (8 + e.key.size() + 7) / 8 * 8;
  }
  int r = q.run();
  if (errorid != nullptr) *errorid = q.m->errorid;
  return r;
}

// The lookups take a byte pointer and a separate length, so callers must pass the length that goes
// with the name.
const uint8_t *name_of(const char *s) { return reinterpret_cast<const uint8_t *>(s); }

// The fixture's name hides the kernel structure of the same name inside the class and its cases,
// which is why that one is spelled struct ::keychain.
class keychain : public ::testing::Test {
 protected:
  // The store is global and outlives a case, so each case starts by emptying it.
  void SetUp() override { (void)keychain_flush(); }
  // References still held are dropped here, because a flush only marks a referenced chain dead,
  // and its name would then answer EBUSY to later cases.
  void TearDown() override {
    for (struct ::keychain *kc : refs_) keychain_deref(kc);
    (void)keychain_flush();
  }
  // keychain_get answers 0 for an unknown name too and leaves null, so the pointer is tested on
  // its own. The reference comes from keychain_ref and is recorded for TearDown.
  struct ::keychain *ref(const char *name) {
    struct ::keychain *kc = nullptr;
    EXPECT_EQ(keychain_get(name_of(name), static_cast<int>(strlen(name)), &kc), 0);
    if (kc != nullptr) refs_.push_back(keychain_ref(kc));
    return kc;
  }
  // kc must have come from ref(), since erase needs an element that is found. The chain may
  // already be freed by the time of the search, which compares the pointer and does not follow it.
  void unref(struct ::keychain *kc) {
    keychain_deref(kc);
    refs_.erase(std::find(refs_.begin(), refs_.end(), kc));
  }
  std::vector<struct ::keychain *> refs_;
};

// Follows a name through its states: live, dead while something refers to the chain, then free to
// be added again.
TEST_F(keychain, AddDeleteAndTheDeadChainsOfReferencedNames) {
  {
    msg q(KEYCHAIN_OP_ADD, "peers");
    q.m->tolerance = 30;
    ASSERT_EQ(q.run(), 0);
    EXPECT_EQ(q.len, 80u);
    EXPECT_EQ(q.m->sadb_msg_len, 10);
  }
  EXPECT_EQ(send(KEYCHAIN_OP_ADD, "peers"), EEXIST);
  EXPECT_EQ(send(KEYCHAIN_OP_UPDATE, "peers", 45), 0);
  EXPECT_EQ(send(KEYCHAIN_OP_UPDATE, "peer", 45), ENOENT) << "a name one character off";
  EXPECT_EQ(send(KEYCHAIN_OP_DELETE, "nobody"), ENOENT);

  struct ::keychain *kc = ref("peers");
  ASSERT_NE(kc, nullptr);
  ASSERT_EQ(add_elems("peers", {{100, 1, {1, 2, 3}}}), 0);
  // The delete reports success although the reference keeps the chain in memory.
  ASSERT_EQ(send(KEYCHAIN_OP_DELETE, "peers"), 0);
  {
    msg q(KEYCHAIN_OP_GET, "peers");
    ASSERT_EQ(q.run(), 0);
    EXPECT_EQ(q.m->state, KEYCHAIN_STATE_DEAD) << "a referenced chain stays, dead, with its keys";
    EXPECT_EQ(q.m->tolerance, 45u);
    EXPECT_EQ(q.m->entries, 1);
  }
  // A dead chain gives EBUSY where a live one gave EEXIST.
  EXPECT_EQ(send(KEYCHAIN_OP_ADD, "peers"), EBUSY);
  unref(kc);
  // Starts non-null, so the null found afterwards must have been written by keychain_get. The old
  // pointer is not followed again.
  struct ::keychain *gone = kc;
  EXPECT_EQ(keychain_get(name_of("peers"), 5, &gone), 0);
  EXPECT_EQ(gone, nullptr) << "the last reference frees a dead chain";
  EXPECT_EQ(send(KEYCHAIN_OP_ADD, "peers"), 0);

  // Flush frees unreferenced chains at once and marks referenced ones.
  ASSERT_EQ(send(KEYCHAIN_OP_ADD, "other"), 0);
  // Only "other" is referenced at the flush, so "peers" can be added again right after it while
  // "other" cannot.
  struct ::keychain *held = ref("other");
  ASSERT_EQ(send(KEYCHAIN_OP_FLUSH, ""), 0);
  EXPECT_EQ(send(KEYCHAIN_OP_ADD, "peers"), 0);
  EXPECT_EQ(send(KEYCHAIN_OP_ADD, "other"), EBUSY);
  EXPECT_EQ(held->state, KEYCHAIN_STATE_DEAD);
}

TEST_F(keychain, MessagesOfOtherVersionsOperationsAndOverlongNamesAreRefused) {
  struct row {
    uint8_t version;
    uint32_t op;
    std::string name;
    int want;
  };
  const std::string n41(41, 'k');
  // The rows share one store and depend on their order: the 41-character name is added by one row
  // and found taken by the next.
  const row rows[] = {
      {1, KEYCHAIN_OP_ADD, "a", EPROTONOSUPPORT}, {2, 0, "a", EOPNOTSUPP},
      {2, 5, "a", EOPNOTSUPP},                    {2, 12, "a", EOPNOTSUPP},
      {2, KEYCHAIN_OP_ADD, std::string(42, 'k'), EINVAL},
      {2, KEYCHAIN_OP_ADD, n41, 0},               {2, KEYCHAIN_OP_ADD, n41, EEXIST},
      {2, KEYCHAIN_OP_ELEM_FLUSH, "missing", 0},
  };
  for (const row &r : rows) {
    msg q(r.op, r.name);
    // Set after construction, which fills in the accepted version.
    q.m->sadb_msg_version = r.version;
    EXPECT_EQ(q.run(), r.want) << "op " << r.op << " name of " << r.name.size();
  }
  // The string has 41 characters and its terminating zero, so a length of 42 stays inside it; the
  // refusal comes from the length alone.
  EXPECT_EQ(keychain_add(n41.c_str(), 42, 0, nullptr), EINVAL) << "a name passed with a length over the bound";
}

TEST_F(keychain, LookupsByTimeAndByIdFollowTheStartTimes) {
  ASSERT_EQ(send(KEYCHAIN_OP_ADD, "t"), 0);
  // The later key is sent first, so the order seen below has to come from the start times and not
  // from the order of arrival.
  ASSERT_EQ(add_elems("t", {{200, 2, {0xbb}}, {100, 1, {0xaa}}}), 0);
  struct row {
    uint32_t now;
    int want;
    int id;
  };
  // A key is valid from its start time inclusive until the next one starts: 99 finds none, 100 and
  // 150 find key 1, and 200 finds key 2. The last key has no end.
  const row rows[] = {{0, -1, 0}, {99, -1, 0}, {100, 0, 1}, {150, 0, 1}, {200, 0, 2}, {0xffffffffu, 0, 2}};
  for (const row &r : rows) {
    struct keychain_elem *e = nullptr;
    struct ::keychain *kc = nullptr;
    // -1 means the chain has no key that has started yet, which an empty chain also gives; an
    // unknown chain gives ENOENT.
    EXPECT_EQ(keychain_elem_get_bytime(name_of("t"), 1, r.now, &e, &kc), r.want) << r.now;
    if (r.want == 0) {
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->id, r.id) << r.now;
      EXPECT_NE(kc, nullptr);
    }
  }
  struct keychain_elem *e1 = nullptr, *e2 = nullptr;
  ASSERT_EQ(keychain_elem_get_byid(name_of("t"), 1, 1, &e1, nullptr), 0);
  ASSERT_EQ(keychain_elem_get_byid(name_of("t"), 1, 2, &e2, nullptr), 0);
  struct ::keychain *kc = nullptr;
  ASSERT_EQ(keychain_get(name_of("t"), 1, &kc), 0);
  EXPECT_EQ(keychain_elem_time_next(kc, e1), e2);
  EXPECT_EQ(keychain_elem_time_next(kc, e2), nullptr);
  EXPECT_EQ(keychain_elem_get_byid(name_of("t"), 1, 3, &e1, nullptr), ENOENT);
  EXPECT_EQ(keychain_elem_get_byid(name_of("u"), 1, 1, &e1, nullptr), ENOENT);
  EXPECT_EQ(keychain_elem_get_bytime(name_of("u"), 1, 150, &e1, nullptr), ENOENT);
  ASSERT_EQ(send(KEYCHAIN_OP_ADD, "empty"), 0);
  EXPECT_EQ(keychain_elem_get_bytime(name_of("empty"), 5, 150, &e1, nullptr), -1);
}

TEST_F(keychain, ElementChangesStopAtTheFailingElementAndNameIt) {
  ASSERT_EQ(send(KEYCHAIN_OP_ADD, "c"), 0);
  ASSERT_EQ(add_elems("c", {{100, 1, {1}}, {200, 2, {2}}}), 0);
  uint8_t errorid = 0;
  // Moving key 2 onto key 1's start time: refused, the old time kept and
  // the new key already held.
  EXPECT_EQ(add_elems("c", {{100, 2, {9, 9}}}, -1, &errorid), EEXIST);
  EXPECT_EQ(errorid, 2);
  struct keychain_elem *e = nullptr;
  ASSERT_EQ(keychain_elem_get_byid(name_of("c"), 1, 2, &e, nullptr), 0);
  // The stored start time is in network byte order, unlike the one in the message.
  EXPECT_EQ(ntohl(e->start), 200u);
  ASSERT_EQ(e->keylen, 2);
  EXPECT_EQ(e->key[0], 9);
  // A new element on a taken start time is not half-inserted.
  EXPECT_EQ(add_elems("c", {{100, 5, {5}}}, -1, &errorid), EEXIST);
  EXPECT_EQ(keychain_elem_get_byid(name_of("c"), 1, 5, &e, nullptr), ENOENT);
  // More entries declared than present: the ones before stay.
  errorid = 0;
  EXPECT_EQ(add_elems("c", {{300, 3, {3}}}, 2, &errorid), EINVAL);
  EXPECT_EQ(errorid, 0) << "the missing element has no id to name";
  EXPECT_EQ(keychain_elem_get_byid(name_of("c"), 1, 3, &e, nullptr), 0);
  EXPECT_EQ(add_elems("nochain", {{1, 1, {1}}}), ENOENT);

  // Deleting ids 3 and 4 where 4 is missing: 3 goes, the reply names 4.
  msg d(KEYCHAIN_OP_ELEM_DELETE, "c", 88);
  d.m->entries = 2;
  d.m->ids[0] = 3;
  d.m->ids[1] = 4;
  EXPECT_EQ(d.run(), ENOENT);
  EXPECT_EQ(d.m->errorid, 4);
  EXPECT_EQ(keychain_elem_get_byid(name_of("c"), 1, 3, &e, nullptr), ENOENT);
  msg shortd(KEYCHAIN_OP_ELEM_DELETE, "c");
  shortd.m->entries = 3;
  EXPECT_EQ(shortd.run(), EINVAL) << "three ids need 83 bytes";
  EXPECT_EQ(keychain_elem_get_byid(name_of("c"), 1, 1, &e, nullptr), 0);

  // Removes the keys but keeps the chain, so the add that follows needs no new chain.
  ASSERT_EQ(send(KEYCHAIN_OP_ELEM_FLUSH, "c"), 0);
  EXPECT_EQ(keychain_elem_get_byid(name_of("c"), 1, 1, &e, nullptr), ENOENT);
  EXPECT_EQ(add_elems("c", {{100, 1, {1}}}), 0) << "a flushed chain takes keys again";
}

TEST_F(keychain, RepliesCarryTheElementsInTheReplyLayout) {
  ASSERT_EQ(send(KEYCHAIN_OP_ADD, "r", 7), 0);
  std::vector<uint8_t> k20(20);
  // Each byte differs from its neighbours, so a key copied from a shifted offset would not compare
  // equal.
  for (size_t i = 0; i < k20.size(); i++) k20[i] = static_cast<uint8_t>(0xc0 + i);
  ASSERT_EQ(add_elems("r", {{500, 4, k20}, {50, 3, {}}, {60, 6, {1, 2, 3, 4, 5}}}), 0);

  msg g(KEYCHAIN_OP_ELEM_GET, "r", 88);
  g.m->ids[0] = 4;
  ASSERT_EQ(g.run(), 0);
  // 80 for the header and 28 for the element: 8 bytes and the 20 of the key. In 8-byte units that
  // is 13.5, which the length field holds as 13, so len is the exact size.
  EXPECT_EQ(g.len, 108u);
  EXPECT_EQ(g.m->sadb_msg_len, 13);
  EXPECT_EQ(g.m->entries, 1);
  EXPECT_EQ(g.m->errorid, 0);
  EXPECT_EQ(g.m->tolerance, 7u);
  uint32_t start;
  memcpy(&start, g.data(), 4);
  EXPECT_EQ(start, 500u);
  EXPECT_EQ(g.data()[4], 4);
  EXPECT_EQ(g.data()[5], 20);
  EXPECT_EQ(0, memcmp(g.data() + 6, k20.data(), 20));

  msg miss(KEYCHAIN_OP_ELEM_GET, "r", 88);
  miss.m->ids[0] = 9;
  EXPECT_EQ(miss.run(), ENOENT);
  EXPECT_EQ(miss.len, 80u) << "a failed element get answers its header";
  EXPECT_EQ(miss.m->errorid, 9);
  msg bare(KEYCHAIN_OP_ELEM_GET, "r");
  EXPECT_EQ(bare.run(), EINVAL);

  // Get: ascending start time; 12 bytes for the empty key, 16 for five
  // bytes, 28 for twenty: 80 + 56.
  msg all(KEYCHAIN_OP_GET, "r");
  ASSERT_EQ(all.run(), 0);
  EXPECT_EQ(all.len, 136u);
  EXPECT_EQ(all.m->entries, 3);
  const uint8_t *p = all.data();
  EXPECT_EQ(p[4], 3);
  EXPECT_EQ(p[5], 0);
  // The second element starts at 12, after the empty key's, and the third at 12 + 16 = 28.
  EXPECT_EQ(p[12 + 4], 6);
  EXPECT_EQ(0, memcmp(p + 12 + 6, "\1\2\3\4\5\0\0", 7));
  EXPECT_EQ(p[28 + 4], 4);
  EXPECT_EQ(0, memcmp(p + 28 + 6, k20.data(), 20));
  // The key ends at offset 25 of its element; the two bytes after it are padding and have to be
  // zero.
  EXPECT_EQ(p[28 + 26], 0);
  EXPECT_EQ(p[28 + 27], 0);

  msg none(KEYCHAIN_OP_GET, "nobody");
  none.m->tolerance = 1234;
  ASSERT_EQ(none.run(), 0);
  EXPECT_EQ(none.m->tolerance, 1234u) << "an unknown chain's request comes back as it was";
}

TEST_F(keychain, GetNextWalksTheNamesInOrder) {
  for (const char *n : {"beta", "alpha", "gamma"}) ASSERT_EQ(send(KEYCHAIN_OP_ADD, n), 0);
  std::vector<std::string> seen;
  std::string at;
  // Three names and the empty one that ends the walk take four rounds. The bound makes a walk that
  // never ends fail instead of hanging.
  for (int i = 0; i < 5; i++) {
    msg q(KEYCHAIN_OP_GET_NEXT, at);
    ASSERT_EQ(q.run(), 0);
    at = q.m->keychain;
    if (at.empty()) break;
    seen.push_back(at);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"alpha", "beta", "gamma"}));
}

TEST_F(keychain, WithoutMemoryNothingIsHalfMadeAndAFlushGivesEverythingBack) {
  // Taken while no message buffer is alive, as is the comparison at the end, so the difference is
  // the store's own memory.
  const int64_t before = kmem::bytes(M_SECA);
  ASSERT_EQ(send(KEYCHAIN_OP_ADD, "m"), 0);
  ASSERT_EQ(add_elems("m", {{100, 1, {1, 2}}, {200, 2, {3}}}), 0);
  // An element flush that cannot make its new id table keeps the old one
  // and the elements.
  kmem::fail_all(true);
  // Both calls go straight to the store, without a msg whose own buffer would be requested while
  // allocations fail. The results are checked after memory is back.
  const int flushed = keychain_elem_flush("m", 1);
  const int added = keychain_add("n", 1, 0, nullptr);
  kmem::fail_all(false);
  EXPECT_EQ(flushed, ENOMEM);
  EXPECT_EQ(added, ENOMEM);
  struct keychain_elem *e = nullptr;
  EXPECT_EQ(keychain_elem_get_byid(name_of("m"), 1, 2, &e, nullptr), 0);
  struct ::keychain *none = nullptr;
  EXPECT_EQ(keychain_get(name_of("n"), 1, &none), 0);
  EXPECT_EQ(none, nullptr);
  // msg writes to its buffer without a null check, so the failure has to hit an allocation of the
  // store and not the message's own.
  kmem::fail_once(1);
  EXPECT_EQ(add_elems("m", {{300, 3, {4}}}), ENOMEM);
  EXPECT_EQ(keychain_elem_get_byid(name_of("m"), 1, 3, &e, nullptr), ENOENT);
  ASSERT_EQ(send(KEYCHAIN_OP_FLUSH, ""), 0);
  EXPECT_EQ(kmem::bytes(M_SECA), before) << "a flush frees every chain, element and key";
}

TEST_F(keychain, ADumpOf65536BytesOrMoreIsRefusedNotWrapped) {
  ASSERT_EQ(send(KEYCHAIN_OP_ADD, "big"), 0);
  struct ::keychain *kc = nullptr;
  ASSERT_EQ(keychain_get(name_of("big"), 3, &kc), 0);
  const std::vector<uint8_t> key(255, 7);
  // 248 elements of 264 reply bytes each: 80 + 65472 bytes.
  for (uint16_t id = 1; id <= 248; id++)
    ASSERT_EQ(keychain_elem_add_single(kc, id, id * 10u, key.data(), 255, nullptr), 0);
  msg get(KEYCHAIN_OP_GET, "big");
  // 80 + 248 * 264 = 65552, which a 16-bit length would hold as 16. One element fewer gives 65288,
  // which fits.
  EXPECT_EQ(get.run(), ENOBUFS);
  EXPECT_EQ(get.len, 80u) << "the request comes back";
  ASSERT_EQ(keychain_elem_delete_single(kc, 248), 0);
  msg fits(KEYCHAIN_OP_GET, "big");
  ASSERT_EQ(fits.run(), 0);
  EXPECT_EQ(fits.len, 80u + 247u * 264u);
  EXPECT_EQ(fits.m->entries, 247);
}

TEST_F(keychain, DigestLengthsByAlgorithm) {
  // Called here so that the table is set up even when this case runs alone. The table is indexed
  // by algorithm number.
  keychain_init();
  EXPECT_EQ(key_digestlen[252], 16u);
  EXPECT_EQ(key_digestlen[3], 12u);
  EXPECT_EQ(key_digestlen[9], 12u);
  EXPECT_EQ(key_digestlen[2], 0u);
}

}  // namespace
