// The per-table MSS store on listeners made by hand: per-connection
// requests, the reference count of a (table, peer) setting, changes,
// deletes that do not match, table names at the length limit, a request's
// name taken by its length byte from a buffer of exactly its size, the
// drop of a deleted table's settings for every port, and allocation
// failures that leave nothing behind.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kmem_hooks.h"
#include "net/route.h"
#include "netinet/in_pcb.h"
#include "netinet/ip_var.h"
#include "netinet/tcp_var.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "tcp_conn.h"

// Requests are built as raw bytes, handed to tcpmss_set_mssinfo on a hand-made listener and read
// back through tcpmss_get_mss_value. Two other results are watched beside the lookups: the global
// root tcpmss_rtb_aux_root, which exists only while some setting does, and the listener's adv_mss.
// The root is shared by all listeners, so a test has to delete every setting it added. The
// fixture's teardown fails a test that leaves the root or an M_TCPMSS block behind.
MALLOC_DECLARE(M_TCPMSS);

using namespace tcpt;

namespace {

constexpr uint8_t kOther[4] = {10, 84, 1, 10};

// A request of exactly its size: 24 bytes, or 24 + the name's length. The
// byte after the name is what the request's last byte holds, not
// necessarily a terminator.
struct request {
  // The heap block has no slack, so a read past the request's last byte leaves the allocation
  // instead of finding a harmless zero.
  std::unique_ptr<uint8_t[]> bytes;
  size_t size;
  // The pointer borrows from bytes, so the request object must outlive the call that gets it.
  const struct tcpmss_req *get() const { return reinterpret_cast<const struct tcpmss_req *>(bytes.get()); }
};
// The layout is the peer at 0, the MSS at 16, the operation at 18, the scope at 20, the name's
// length at 22 and the name from 23. For "blue" that makes 28 bytes: the length 4 at 22, the name
// at 23 to 26 and `last` at 27.
request make_req(uint16_t op, uint16_t scope, uint16_t mss, const uint8_t peer[4], const std::string &name = "",
                 char last = '\0') {
  // Any other scope, an unknown one too, gives the plain 24 bytes, and `name` and `last` are
  // ignored.
  const bool named = scope == TCPMSS_SCOPE_TABLE;
  size_t size = named ? 24 + name.size() : 24;
  request r{std::make_unique<uint8_t[]>(size), size};
  memset(r.bytes.get(), 0, size);
  memcpy(r.bytes.get(), peer, 4);
  memcpy(r.bytes.get() + 16, &mss, 2);
  memcpy(r.bytes.get() + 18, &op, 2);
  memcpy(r.bytes.get() + 20, &scope, 2);
  if (named) {
    r.bytes[22] = static_cast<uint8_t>(name.size());
    memcpy(r.bytes.get() + 23, name.data(), name.size());
    // This index is 23 plus the name's length, the byte just after the name.
    r.bytes[size - 1] = static_cast<uint8_t>(last);
  }
  return r;
}

// Takes a baseline of the store before each test and compares with it afterwards; the helpers
// default to the table "blue" and the peer kPeer.
class tcp_mss_t : public tcp_test {
 protected:
  void SetUp() override {
    tcp_test::SetUp();
    ASSERT_EQ(tcpmss_rtb_aux_root, nullptr);
    blocks_ = kmem::blocks(M_TCPMSS);
  }
  void TearDown() override {
    // A test that stopped at a failed ASSERT may have left an injected failure pending, so it is
    // cancelled before the teardown runs.
    kmem::fail_from(0);
    tcp_test::TearDown();
    EXPECT_EQ(tcpmss_rtb_aux_root, nullptr) << "the store kept its root";
    EXPECT_EQ(kmem::blocks(M_TCPMSS), blocks_) << "the store leaked";
  }

  // The local port is part of the key that lookup() uses, which is why listeners on 179 and 646
  // have separate settings.
  struct tcpcb *listener(uint16_t port) {
    struct tcpcb *tp = conn(TCPS_LISTEN, port, 0);
    return tp;
  }
  static int set(struct tcpcb *tp, uint16_t op, uint16_t mss, const uint8_t peer[4] = kPeer,
                 const std::string &name = "blue") {
    request r = make_req(op, TCPMSS_SCOPE_TABLE, mss, peer, name);
    return tcpmss_set_mssinfo(tp, r.get());
  }
  // Asks the store itself and not adv_mss, with the listener's own port and router. 0 means that
  // nothing is set.
  static uint16_t lookup(struct tcpcb *tp, const uint8_t peer[4] = kPeer, const std::string &name = "blue") {
    return tcpmss_get_mss_value(AF_INET, name.c_str(), peer, tp->inpcb->local_port, tp->inpcb->socket->so_lrid);
  }

  int64_t blocks_;
};

TEST_F(tcp_mss_t, AConnectionRequestSetsOnlyTheConnection) {
  struct row {
    const char *what;
    // Each row puts its own adv_mss in place first, so no row depends on the one before it.
    uint16_t adv_before, op, scope, mss;
    int error;
    uint16_t adv_after;
  };
  // The delete rows carry 999 while 1300 or nothing is set: a connection's delete ignores the MSS
  // it is given, unlike a table's delete, which has to match. A refused request must leave adv_mss
  // at 1200.
  const row rows[] = {
      {"add", 0, TCPMSS_OP_ADD, TCPMSS_SCOPE_CONN, 1200, 0, 1200},
      {"change", 1200, TCPMSS_OP_CHANGE, TCPMSS_SCOPE_CONN, 1300, 0, 1300},
      {"delete", 1300, TCPMSS_OP_DELETE, TCPMSS_SCOPE_CONN, 999, 0, 0},
      {"delete with nothing set", 0, TCPMSS_OP_DELETE, TCPMSS_SCOPE_CONN, 999, 0, 0},
      {"another operation", 1200, 4, TCPMSS_SCOPE_CONN, 1000, EINVAL, 1200},
      {"operation 0", 1200, 0, TCPMSS_SCOPE_CONN, 1000, EINVAL, 1200},
      {"a table request with another operation", 1200, 4, TCPMSS_SCOPE_TABLE, 1000, EINVAL, 1200},
      {"another scope", 1200, TCPMSS_OP_ADD, 3, 1000, EINVAL, 1200},
  };
  struct tcpcb *tp = listener(179);
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    tp->adv_mss = r.adv_before;
    request q = make_req(r.op, r.scope, r.mss, kPeer, "blue");
    EXPECT_EQ(tcpmss_set_mssinfo(tp, q.get()), r.error);
    EXPECT_EQ(tp->adv_mss, r.adv_after);
    EXPECT_EQ(tcpmss_rtb_aux_root, nullptr) << "the store is untouched";
  }
}

// The two adds bring the count to 2. The first delete takes it to 1 and the lookup still finds
// 1000; the second takes it to 0, which removes the setting, its table and the root, and clears
// adv_mss.
TEST_F(tcp_mss_t, EqualAddsCountAndEachDeleteTakesOne) {
  struct tcpcb *tp = listener(179);
  ASSERT_EQ(set(tp, TCPMSS_OP_ADD, 1000), 0);
  // 0xffff is a marker here and not a segment size; the 1000 is held by the store alone.
  EXPECT_EQ(tp->adv_mss, 0xffff) << "the listener looks the store up on each SYN";
  ASSERT_EQ(set(tp, TCPMSS_OP_ADD, 1000), 0);
  EXPECT_EQ(lookup(tp), 1000);

  ASSERT_EQ(set(tp, TCPMSS_OP_DELETE, 1000), 0);
  EXPECT_EQ(lookup(tp), 1000) << "one add is left";
  EXPECT_EQ(tp->adv_mss, 0xffff);
  ASSERT_EQ(set(tp, TCPMSS_OP_DELETE, 1000), 0);
  EXPECT_EQ(lookup(tp), 0);
  EXPECT_EQ(tcpmss_rtb_aux_root, nullptr);
  EXPECT_EQ(tp->adv_mss, 0);
  EXPECT_EQ(set(tp, TCPMSS_OP_DELETE, 1000), 0) << "a delete of nothing succeeds";
}

// An add with a different MSS overwrites the value without raising the count. After adds of 1000
// and 1100 the count is still 1, the delete of 1000 does not match, the change makes it 900, and a
// single delete of 900 empties the store.
TEST_F(tcp_mss_t, AnAddWithAnotherMssReplacesItAndChangesKeepTheCount) {
  struct tcpcb *tp = listener(179);
  ASSERT_EQ(set(tp, TCPMSS_OP_ADD, 1000), 0);
  ASSERT_EQ(set(tp, TCPMSS_OP_ADD, 1100), 0);
  EXPECT_EQ(lookup(tp), 1100);

  ASSERT_EQ(set(tp, TCPMSS_OP_DELETE, 1000), 0);
  EXPECT_EQ(lookup(tp), 1100) << "a delete of another MSS changes nothing";
  ASSERT_EQ(set(tp, TCPMSS_OP_CHANGE, 900), 0);
  EXPECT_EQ(lookup(tp), 900);
  // A change never creates an entry, neither for a new peer nor for a new table, though it reports
  // success; the lookups that follow show it.
  EXPECT_EQ(set(tp, TCPMSS_OP_CHANGE, 700, kOther), 0) << "a change of nothing succeeds";
  EXPECT_EQ(lookup(tp, kOther), 0);
  EXPECT_EQ(set(tp, TCPMSS_OP_CHANGE, 700, kPeer, "red"), 0);
  EXPECT_EQ(lookup(tp, kPeer, "red"), 0);

  // The reference count stayed 1: one delete of the current MSS ends it.
  ASSERT_EQ(set(tp, TCPMSS_OP_DELETE, 900), 0);
  EXPECT_EQ(lookup(tp), 0);
  EXPECT_EQ(tcpmss_rtb_aux_root, nullptr);
}

TEST_F(tcp_mss_t, SettingsAreKeptApartByPeerTableAndPort) {
  // The four adds below make three tables: "blue" on port 179 with two peers, "red" on port 179
  // and "blue" on port 646. Each has its own MSS, so a lookup that mixed up part of the key would
  // return a recognisably wrong number.
  struct tcpcb *bgp = listener(179), *ldp = listener(646);
  ASSERT_EQ(set(bgp, TCPMSS_OP_ADD, 1000), 0);
  ASSERT_EQ(set(bgp, TCPMSS_OP_ADD, 1100, kOther), 0);
  ASSERT_EQ(set(bgp, TCPMSS_OP_ADD, 1200, kPeer, "red"), 0);
  ASSERT_EQ(set(ldp, TCPMSS_OP_ADD, 1300), 0);
  EXPECT_EQ(lookup(bgp), 1000);
  EXPECT_EQ(lookup(bgp, kOther), 1100);
  EXPECT_EQ(lookup(bgp, kPeer, "red"), 1200);
  EXPECT_EQ(lookup(ldp), 1300);
  EXPECT_EQ(lookup(ldp, kOther), 0);
  EXPECT_EQ(tcpmss_get_mss_value(28, "blue", kPeer, bgp->inpcb->local_port, bgp->inpcb->socket->so_lrid), 0)
      << "another family";
  EXPECT_EQ(tcpmss_get_mss_value(AF_INET, "blue", kPeer, bgp->inpcb->local_port, 3), 0) << "another router";
  EXPECT_EQ(tcpmss_get_mss_value(AF_INET, "blue", kPeer, bgp->inpcb->local_port, 0), 1000)
      << "a socket that names no router works in router 0";

  // The last setting of one table leaves the listener looking while its
  // port has another table, and stops it with the port's last.
  ASSERT_EQ(set(bgp, TCPMSS_OP_DELETE, 1200, kPeer, "red"), 0);
  EXPECT_EQ(bgp->adv_mss, 0xffff);
  ASSERT_EQ(set(bgp, TCPMSS_OP_DELETE, 1000), 0);
  EXPECT_EQ(bgp->adv_mss, 0xffff) << "its table still holds a peer";
  ASSERT_EQ(set(bgp, TCPMSS_OP_DELETE, 1100, kOther), 0);
  EXPECT_EQ(bgp->adv_mss, 0) << "no table of the port is left";
  EXPECT_NE(tcpmss_rtb_aux_root, nullptr) << "the other port's table keeps the root";
  ASSERT_EQ(set(ldp, TCPMSS_OP_DELETE, 1300), 0);
  EXPECT_EQ(ldp->adv_mss, 0);
}

TEST_F(tcp_mss_t, TableNamesAreTakenByTheirLengthByte) {
  struct row {
    const char *what;
    size_t len;
    // With 'X' here the request has no zero after its name, so the store has to end its copy by
    // the length byte.
    char last;  // the request's last byte, where a terminator would be
    int error;
  };
  const row rows[] = {
      {"127 characters", 127, '\0', 0},
      {"128 characters", 128, '\0', EINVAL},
      {"no terminator", 5, 'X', 0},
      {"one character", 1, 'Q', 0},
  };
  struct tcpcb *tp = listener(179);
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    std::string name(r.len, 'n');
    request q = make_req(TCPMSS_OP_ADD, TCPMSS_SCOPE_TABLE, 1000, kPeer, name, r.last);
    EXPECT_EQ(q.size, 24 + r.len);
    EXPECT_EQ(tcpmss_set_mssinfo(tp, q.get()), r.error);
    EXPECT_EQ(lookup(tp, kPeer, name), r.error == 0 ? 1000 : 0);
    // For the five-character row this looks up "nnnnnX", which would be found if the store had
    // copied one byte too many.
    if (r.last != '\0') EXPECT_EQ(lookup(tp, kPeer, name + r.last), 0) << "the last byte is not part of the name";
    if (r.error != 0) {
      EXPECT_EQ(tcpmss_rtb_aux_root, nullptr) << "a refused first add leaves no root";
      continue;
    }
    // The delete ends in the same last byte as the add, so it too must find the name by its
    // length.
    request d = make_req(TCPMSS_OP_DELETE, TCPMSS_SCOPE_TABLE, 1000, kPeer, name, r.last);
    EXPECT_EQ(tcpmss_set_mssinfo(tp, d.get()), 0);
    EXPECT_EQ(tcpmss_rtb_aux_root, nullptr);
  }
}

TEST_F(tcp_mss_t, ADeletedTableTakesItsSettingsForEveryPort) {
  struct tcpcb *bgp = listener(179), *ldp = listener(646);
  ASSERT_EQ(set(bgp, TCPMSS_OP_ADD, 1000), 0);
  ASSERT_EQ(set(bgp, TCPMSS_OP_ADD, 1100, kOther), 0);
  ASSERT_EQ(set(ldp, TCPMSS_OP_ADD, 1200), 0);
  ASSERT_EQ(set(bgp, TCPMSS_OP_ADD, 1300, kPeer, "red"), 0);
  // "blu" is a prefix of "blue", so a comparison that stopped at the shorter name would lose this
  // setting when "blue" is deleted.
  ASSERT_EQ(set(bgp, TCPMSS_OP_ADD, 1400, kPeer, "blu"), 0);

  // Only the fields that identify a table are filled in. make_unique zeroes the rest, and strncpy
  // stops one byte short of the array, so the name stays terminated.
  auto table = [](const char *name, uint8_t af, uint8_t lrid) {
    auto t = std::make_unique<struct rtb>();
    t->rtb_af = af;
    t->rtb_lrid = lrid;
    strncpy(t->rtb_name, name, sizeof t->rtb_name - 1);
    return t;
  };
  // The listeners name no logical router: theirs is router 0.
  ASSERT_EQ(socket_of(bgp)->so_lrid, SO_LRID_NONE);
  const uint8_t lr = 0;
  tcpmss_rtb_aux_delete(table("blue", 28, lr).get());
  tcpmss_rtb_aux_delete(table("blue", AF_INET, 1).get());
  EXPECT_EQ(lookup(bgp), 1000) << "another family's or router's table of that name";

  // One call drops three settings: 1000 and 1100 on port 179 and 1200 on port 646. The table
  // object dies at the end of the statement.
  tcpmss_rtb_aux_delete(table("blue", AF_INET, lr).get());
  EXPECT_EQ(lookup(bgp), 0);
  EXPECT_EQ(lookup(bgp, kOther), 0);
  EXPECT_EQ(lookup(ldp), 0);
  EXPECT_EQ(lookup(bgp, kPeer, "red"), 1300);
  EXPECT_EQ(lookup(bgp, kPeer, "blu"), 1400);
  tcpmss_rtb_aux_delete(table("red", AF_INET, lr).get());
  tcpmss_rtb_aux_delete(table("blu", AF_INET, lr).get());
  EXPECT_EQ(tcpmss_rtb_aux_root, nullptr) << "the last table took the root";
}

TEST_F(tcp_mss_t, AnAllocationFailureLeavesTheStoreAsItWas) {
  struct row {
    const char *what;
    bool root_before;  // another setting made the root first
    // Counted from 1 at the add under test. Without a root the order is root, table node, peer
    // node; with one already there the table node comes first and the peer node second.
    int fail;          // the no-wait allocation that fails
  };
  const row rows[] = {
      {"the root", false, 1},
      {"the first table node", false, 2},
      {"the first peer node", false, 3},
      {"a new table node", true, 1},
      {"its peer node", true, 2},
  };
  struct tcpcb *tp = listener(179);
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    if (r.root_before) ASSERT_EQ(set(tp, TCPMSS_OP_ADD, 800, kPeer, "red"), 0);
    // Taken after the "red" add, so that the blocks of that setting are not mistaken for a leak.
    const int64_t held = kmem::blocks(M_TCPMSS);
    // The "red" add has set the marker 0xffff; clearing it lets the check below show that the
    // failed add did not set it again.
    tp->adv_mss = 0;
    kmem::fail_once(r.fail);
    EXPECT_EQ(set(tp, TCPMSS_OP_ADD, 1000), ENOMEM);
    kmem::fail_from(0);
    EXPECT_EQ(kmem::blocks(M_TCPMSS), held);
    EXPECT_EQ(tp->adv_mss, 0);
    EXPECT_EQ(lookup(tp), 0);
    EXPECT_EQ(tcpmss_rtb_aux_root != nullptr, r.root_before);
    if (r.root_before) {
      EXPECT_EQ(lookup(tp, kPeer, "red"), 800);
      // Deleting "red" frees the root, so the next row starts from an empty store.
      ASSERT_EQ(set(tp, TCPMSS_OP_DELETE, 800, kPeer, "red"), 0);
    }
  }

  // A new peer in an existing table.
  ASSERT_EQ(set(tp, TCPMSS_OP_ADD, 1000), 0);
  // Root and table exist already, so the peer node is the first allocation of this add.
  kmem::fail_once(1);
  EXPECT_EQ(set(tp, TCPMSS_OP_ADD, 1100, kOther), ENOMEM);
  kmem::fail_from(0);
  EXPECT_EQ(lookup(tp, kOther), 0);
  EXPECT_EQ(lookup(tp), 1000);
  ASSERT_EQ(set(tp, TCPMSS_OP_DELETE, 1000), 0);
}

}  // namespace
