// Spanning-tree index entries through routing sockets: the requests by
// op with their replies, the group deletes, the acknowledgement summary
// of a message, reports to subscribers, and the interface-state records
// that hold an STP index until every client has read the delete.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bridge_domains.h"
#include "svc_idl_fixture.h"
#include "idl/l2_idl.h"
#include "idl/rts_idl.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "netrtsock/qrv_caps.h"
#include "netrtsock/rtsock_async.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "netrtsock/rtsock_stp.h"
#include "net/if_var.h"
#include "net/if_var_req.h"
#include "netvpls/ifd_stp.h"
#include "sys/socket.h"
#include "netvpls/stp_idx.h"
#include "netvpls/vpls_ifbd.h"
#include "platform/qrv_prodinfo.h"
#include "sys/errno.h"
#include "sys/sysctl.h"

namespace rtst {
namespace {

struct stp_args {
  int op;
  const char *name = "ge-0/0/1";
  uint16_t instance = 1;
  uint16_t index = 0;
  bool ifr = true;
  uint8_t state = 2;
  uint8_t action = 0;
  uint8_t epoch = 3;
  uint8_t inclusive = 0;
  uint8_t ack_req = 0;
  uint32_t seq = 0;
  uint8_t from = 0;
  uint32_t fd = 0;
};

class rtsock_stp : public SvcIdl {
 protected:
  void SetUp() override {
    Rts::SetUp();
    start(RTS_IFS_STP, rts_stp_ifstate_init);
    rts_stp_msg_init(nullptr);
    product_ = qrv_product_type;
    simulation_ = qrv_tamwick_simulation;
    qrv_product_type = 34;  // a product that runs spanning tree
    qrv_tamwick_simulation = 0;
    stp_init_idx(nullptr);
  }
  void TearDown() override {
    qrv_cap_p->replica = 0;
    qrv_product_type = 34;
    EXPECT_EQ(stp_destroy(1), 0);
    close_all();
    for (uint16_t i = 0; i < STP_INDEX_MAX; i++) stp_remove_idx(i);
    qrv_product_type = product_;
    qrv_tamwick_simulation = simulation_;
    Rts::TearDown();
  }
  int product_ = 0, simulation_ = 0;
  static bytes msg(const stp_args &a) {
    stp_msg m = {};
    m.hdr.version = RTS_STP_VERSION;
    m.hdr.type = RTM_STP;
    m.hdr.op = static_cast<uint8_t>(a.op);
    m.hdr.seqno = 71;
    m.index = a.index;
    m.state = a.state;
    m.action = a.action;
    m.byte8 = a.epoch;
    m.byte12 = a.inclusive;
    m.byte13 = a.ack_req;
    m.word15 = a.seq;
    m.byte10 = a.from;
    m.word3 = a.fd;
    if (a.ifr) {
      m.inst_size = RTS_STP_IFRLEN;
      strncpy(reinterpret_cast<char *>(m.inst.name), a.name, sizeof m.inst.name);
      m.inst.instance = a.instance;
    }
    return encode(RTM_STP, &m);
  }
  int req(const stp_args &a) { return put_msg(w_, msg(a)); }
  std::vector<stp_msg> got(int fd) {
    std::vector<stp_msg> out;
    decode<stp_msg>(fd, RTM_STP, [&](const stp_msg &m) {
      out.push_back(m);
      out.back().hdr.info = nullptr;
    });
    return out;
  }
  struct stp_entry *entry(const char *name, uint16_t instance) {
    struct stp_ifr k = {};
    strncpy(k.name, name, sizeof k.name);
    k.instance = instance;
    return stp_get_idx(&k);
  }
};

std::string name_of(const stp_msg &m) { return std::string(reinterpret_cast<const char *>(m.inst.name), 16).c_str(); }

// Requests by op: op 8 adds and answers op 8, a second add of the key
// and reads without interface record are EINVAL, unknown indexes ENOENT.
TEST_F(rtsock_stp, RequestsByOperation) {
  ASSERT_EQ(req({8, "ge-0/0/1", 4}), 0);
  auto r = got(w_);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].hdr.op, 8);
  EXPECT_EQ(r[0].hdr.seqno, 71u);
  EXPECT_EQ(r[0].hdr.msglen, 80u);
  EXPECT_EQ(r[0].hdr.reserved9, 80);
  EXPECT_EQ(r[0].inst_size, 20);
  EXPECT_EQ(name_of(r[0]), "ge-0/0/1");
  EXPECT_EQ(r[0].inst.instance, 4);
  EXPECT_EQ(r[0].state, 2);
  EXPECT_EQ(r[0].byte8, 3);
  const uint16_t idx = r[0].index;
  EXPECT_NE(idx, 0);

  struct {
    const char *what;
    stp_args a;
    int want;
  } cases[] = {
      {"the same key again", {RTM_OP_ADD, "ge-0/0/1", 4}, -EINVAL},
      {"a 16-character device name", {RTM_OP_ADD, "ge-0/0/1.1234567", 4}, -EINVAL},
      {"a get of a 16-character name", {RTM_OP_GET, "ge-0/0/1.1234567", 4}, -EINVAL},
      {"a get-next of one", {RTM_OP_GETNEXT, "ge-0/0/1.1234567", 4}, -EINVAL},
      {"add without interface record", {RTM_OP_ADD, "ge-0/0/2", 4, 0, false}, -EINVAL},
      {"get without interface record", {RTM_OP_GET, "ge-0/0/1", 4, 0, false}, -EINVAL},
      {"get-next without interface record", {RTM_OP_GETNEXT, "ge-0/0/1", 4, 0, false}, -EINVAL},
      {"get of an absent key", {RTM_OP_GET, "ge-0/0/1", 5}, -ENOENT},
      {"change of an unknown index", {RTM_OP_CHANGE, "", 0, 77}, -ENOENT},
      {"delete of an unknown index", {RTM_OP_DELETE, "", 0, 77}, -ENOENT},
      {"op 9", {9, "ge-0/0/3", 4}, -EOPNOTSUPP},
      {"op 6", {6, "ge-0/0/3", 4}, -EOPNOTSUPP},
  };
  for (const auto &c : cases) EXPECT_EQ(req(c.a), c.want) << c.what;
  EXPECT_TRUE(got(w_).empty());
  EXPECT_EQ(entry("ge-0/0/3", 4), nullptr);
  ASSERT_EQ(req({8, "ge-0/0/1.123456", 4}), 0) << "15 characters fit";
  EXPECT_EQ(got(w_).size(), 1u);

  // A change of state 255 keeps the state; a flush takes the master's
  // epoch one on, whatever epoch the request names.
  ASSERT_EQ(req({RTM_OP_CHANGE, "", 0, idx, false, 255, 1, 9}), 0);
  ASSERT_EQ(req({RTM_OP_GET, "ge-0/0/1", 4}), 0);
  r = got(w_);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].hdr.op, RTM_OP_GET);
  EXPECT_EQ(r[0].state, 2);
  EXPECT_EQ(r[0].action, 1);
  EXPECT_EQ(r[0].byte8, 4);
}

// Get-next walks in (name, instance) order; the inclusive flag also
// answers the key's own entry.
TEST_F(rtsock_stp, GetNextInKeyOrder) {
  for (auto [n, i] : std::vector<std::pair<const char *, uint16_t>>{{"ge-0/0/2", 1}, {"ge-0/0/1", 7}, {"ge-0/0/1", 2}})
    ASSERT_EQ(req({RTM_OP_ADD, n, i}), 0);
  struct {
    const char *name;
    uint16_t instance;
    uint8_t inclusive;
    int want;
    const char *next;
    uint16_t next_instance;
  } cases[] = {
      {"", 0, 0, 0, "GLOBAL", 0xffff},      {"ge", 0, 0, 0, "ge-0/0/1", 2},
      {"ge-0/0/1", 2, 0, 0, "ge-0/0/1", 7},
      {"ge-0/0/1", 2, 1, 0, "ge-0/0/1", 2}, {"ge-0/0/1", 7, 0, 0, "ge-0/0/2", 1},
      {"ge-0/0/2", 1, 0, -ENOENT, "", 0},
  };
  for (const auto &c : cases) {
    stp_args a{RTM_OP_GETNEXT, c.name, c.instance};
    a.inclusive = c.inclusive;
    EXPECT_EQ(req(a), c.want) << c.name << "/" << c.instance;
    auto r = got(w_);
    if (c.want != 0) {
      EXPECT_TRUE(r.empty());
      continue;
    }
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].hdr.op, RTM_OP_GETNEXT);
    EXPECT_EQ(name_of(r[0]), c.next);
    EXPECT_EQ(r[0].inst.instance, c.next_instance);
  }
}

// Index 8191 deletes every entry but the global ones; index 0 every one.
TEST_F(rtsock_stp, GroupDeletes) {
  ASSERT_EQ(req({RTM_OP_ADD, "ge-0/0/1", 1}), 0);
  ASSERT_EQ(req({RTM_OP_ADD, "ge-0/0/2", 3}), 0);
  ASSERT_EQ(req({RTM_OP_ADD, "global", STP_INSTANCE_GLOBAL}), 0);
  ASSERT_EQ(req({RTM_OP_ADD, "global2", STP_INSTANCE_GLOBAL}), 0);
  ASSERT_EQ(req({RTM_OP_DELETE, "", 0, STP_INDEX_ALL_BUT_GLOBAL, false}), 0);
  EXPECT_EQ(entry("ge-0/0/1", 1), nullptr);
  EXPECT_EQ(entry("ge-0/0/2", 3), nullptr);
  EXPECT_NE(entry("global", STP_INSTANCE_GLOBAL), nullptr);
  EXPECT_NE(entry("global2", STP_INSTANCE_GLOBAL), nullptr);
  ASSERT_EQ(req({RTM_OP_DELETE, "", 0, STP_INDEX_ALL, false}), 0);
  EXPECT_EQ(entry("global", STP_INSTANCE_GLOBAL), nullptr);
  EXPECT_EQ(entry("global2", STP_INSTANCE_GLOBAL), nullptr);
}

// All acknowledged is 1 with the kept sequence only while no engine owes
// an acknowledgement.
TEST_F(rtsock_stp, AllAcknowledgedOnlyWithNoEngineOwing) {
  stp_args a{RTM_OP_ADD};
  a.ack_req = 1;
  a.seq = 0x1234;
  ASSERT_EQ(req(a), 0);
  struct stp_entry *e = entry("ge-0/0/1", 1);
  ASSERT_NE(e, nullptr);
  for (uint64_t pending : {0ull, 1ull, 1ull << 63}) {
    e->ack_pending = pending;
    ASSERT_EQ(req({RTM_OP_GET}), 0);
    auto r = got(w_);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].byte13, 1);
    EXPECT_EQ(r[0].epoch_clear, pending == 0 ? 1u : 0u) << pending;
    EXPECT_EQ(r[0].word15, pending == 0 ? 0x1234u : 0u) << pending;
  }
}

// Reports reach subscribers with the interface record; a reader of the
// interface-state chain gets add, change and a delete that carries only
// the index, and the index stays taken until that delete was read.
TEST_F(rtsock_stp, IndexHeldUntilTheDeleteIsRead) {
  const int listener = sock(1ull << RTS_KIND_STP, 4242);
  const int reader = sock(1ull << RTS_KIND_STP, 4243, 0, true);
  records(reader);
  ASSERT_EQ(req({RTM_OP_ADD, "ge-0/0/1", 6}), 0);
  struct stp_entry *e = entry("ge-0/0/1", 6);
  ASSERT_NE(e, nullptr);
  const uint16_t idx = e->index;
  struct rts_ifstate *ifs = e->ifs;
  ASSERT_NE(ifs, nullptr);
  uint8_t info[6];
  EXPECT_EQ(rts_stp_ifstate_info(&e->ifs, nullptr, info), 6);
  EXPECT_EQ(info[0] | info[1] << 8, idx);
  EXPECT_EQ(info[2], 2);
  auto seen = got(reader);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].hdr.op, RTM_OP_ADD);
  EXPECT_EQ(seen[0].inst_size, 0) << "interface-state clients get no interface record";

  ASSERT_EQ(req({RTM_OP_DELETE, "", 0, idx, false}), 0);
  EXPECT_EQ(entry("ge-0/0/1", 6), nullptr);
  EXPECT_TRUE(stp_idx_taken(idx));
  char line[128];
  rts_stp_log(ifs, "x", line, sizeof line);
  EXPECT_EQ(std::string(line), "x:  STP index " + std::to_string(idx) + "\n");
  EXPECT_EQ(rts_stp_ifstate_info(nullptr, &ifs->rts_ifs_ident, info), 6);
  EXPECT_EQ(info[0] | info[1] << 8, idx);
  EXPECT_EQ(info[2], 0);
  // A backup inserting the held index is refused.
  qrv_cap_p->replica = 1;
  struct stp_ifr other = {"ge-0/0/9", 1, 0, 0};
  const struct stp_params p = {};
  struct stp_entry *made = nullptr;
  EXPECT_EQ(stp_alloc_idx(&other, 1, 0, &p, idx, &made), EEXIST);

  auto rep = got(listener);
  ASSERT_EQ(rep.size(), 2u);
  EXPECT_EQ(rep[0].hdr.op, RTM_OP_ADD);
  EXPECT_EQ(rep[0].inst_size, 20);
  EXPECT_EQ(rep[1].hdr.op, RTM_OP_DELETE);
  EXPECT_EQ(rep[1].index, idx);

  seen = got(reader);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].hdr.op, RTM_OP_DELETE);
  EXPECT_EQ(seen[0].index, idx);
  EXPECT_EQ(seen[0].hdr.msglen, 80u);
  EXPECT_EQ(seen[0].state, 0);
  EXPECT_FALSE(stp_idx_taken(idx));
  ASSERT_EQ(stp_alloc_idx(&other, 1, 0, &p, idx, &made), 0);
  EXPECT_EQ(made->index, idx);
}


// An interface-state client that stands for a forwarding engine.
struct engine_client {
  struct rts_ifcl cl = {};
  struct rts_ifcl *owner = &cl;
  explicit engine_client(uint32_t id, uint32_t type = IFSTATE_CLIENT_PFE_PEER) {
    cl.rts_ifcl_id = id;
    cl.rts_ifcl_type = type;
    cl.rts_ifcl_interests = 1ull << RTS_IFS_STP;
  }
  void open() {
    uint64_t wants = cl.rts_ifcl_interests;
    stp_handle_client_open(&owner, &wants);
  }
  void close() { stp_handle_client_close(&owner); }
};

class stp_epochs : public rtsock_stp {
 protected:
  // A socket reading the interface-state chain, with the daemon identity
  // `rtsid` given before its client opens.
  int reader(uint8_t rtsid = 0) {
    const int fd = rts(true, 4300 + rtsid);
    if (rtsid != 0) EXPECT_EQ(setopt_v<uint8_t>(fd, 4, rtsid), 0);
    EXPECT_EQ(setopt_v<uint32_t>(fd, 7, RTS_ASYNC_IFSTATE), 0);
    EXPECT_EQ(setopt_v<uint64_t>(fd, 1, 1ull << RTS_KIND_STP), 0);
    fds_.push_back(fd);
    records(fd);
    return fd;
  }
  uint32_t client_of(int fd) { return rtcb_of(fd)->rtcb_client->rts_ifcl_id; }
  struct stp_entry *add(const char *name, uint8_t state = 2) {
    stp_args a{RTM_OP_ADD, name, 1};
    a.state = state;
    EXPECT_EQ(req(a), 0);
    return entry(name, 1);
  }
  // A master's state change with an action.
  int change(struct stp_entry *e, uint8_t state, uint8_t action, uint32_t seq = 0) {
    stp_args a{RTM_OP_CHANGE, "", 0, e->index, false, state, action, e->epoch};
    a.seq = seq;
    return req(a);
  }
  static void pend(struct stp_entry *e, uint8_t epoch, uint32_t client) {
    e->epoch_bits[(epoch % STP_EPOCH_ROWS) * STP_CLIENT_BYTES + client / 8] |= static_cast<uint8_t>(1u << (client % 8));
  }
};

// Off the spanning-tree products every creation gets the shared zeroed
// entry of index 0, which has no record, and requests do nothing; the
// simulation bit makes a product run spanning tree.
TEST_F(stp_epochs, OffTheStpProductsTheSharedEntry) {
  qrv_product_type = 0;
  struct stp_ifr k = {"ge-0/0/1", 1, 0, 0};
  struct stp_params p = {};
  p.state = 2;
  struct stp_entry *a = nullptr, *b = nullptr;
  ASSERT_EQ(stp_alloc_idx(&k, 1, 0, &p, 0, &a), 0);
  ASSERT_EQ(stp_alloc_idx(&k, 1, 0, &p, 0, &b), 0);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->index, 0);
  EXPECT_EQ(a->state, 0);
  EXPECT_EQ(a->ifs, nullptr);
  EXPECT_EQ(stp_get_idx(&k), nullptr);
  EXPECT_EQ(stp_change_idx(2, &p, nullptr), 0);
  EXPECT_EQ(stp_delete_idx(77), 0);
  qrv_tamwick_simulation = 1;
  ASSERT_EQ(stp_alloc_idx(&k, 1, 0, &p, 0, &a), 0);
  EXPECT_NE(a->index, 0);
  EXPECT_NE(a->ifs, nullptr);
}

// Start-up makes GLOBAL (index 0, forwarding) and GLOBAL-BLOCKING (1,
// discarding); the master then gives the next index after the last one
// given, so a held index is not the next one; a delete of everything
// leaves GLOBAL.
TEST_F(stp_epochs, GlobalEntriesAndIndexOrder) {
  const int r = reader();  // a client that read the add holds a deleted entry's index
  struct {
    uint16_t index;
    const char *name;
    uint8_t state;
  } globals[] = {{0, "GLOBAL", 2}, {1, "GLOBAL-BLOCKING", 0}};
  for (const auto &g : globals) {
    const struct stp_entry *e = stp_lookup_idx(g.index);
    ASSERT_NE(e, nullptr) << g.name;
    EXPECT_STREQ(e->ifr.name, g.name);
    EXPECT_EQ(e->ifr.instance, STP_INSTANCE_GLOBAL);
    EXPECT_EQ(e->state, g.state);
  }
  EXPECT_TRUE(stp_is_state_up(0));
  EXPECT_FALSE(stp_is_state_up(1));
  struct stp_entry *a = add("ge-0/0/1");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->index, 2);
  records(r);
  ASSERT_EQ(stp_delete_idx(2), 0);
  EXPECT_TRUE(stp_idx_taken(2));
  stp_remove_idx(2);
  EXPECT_EQ(add("ge-0/0/2")->index, 3) << "the next after the last given";
  ASSERT_EQ(stp_destroy(1), 0);
  EXPECT_NE(stp_lookup_idx(0), nullptr);
  EXPECT_EQ(stp_lookup_idx(1), nullptr);
  EXPECT_EQ(stp_lookup_idx(3), nullptr);
}

// A flush marks the interested clients but the L2 control daemon pending
// in the current epoch and moves on; the master ignores a request with the
// current state even when it asks for a flush; when the next epoch's row is
// still held, learning is disabled and the epoch stays, a further flush is
// only logged, and the client's clear re-enables learning and takes the
// postponed step.
TEST_F(stp_epochs, FlushesOpenEpochsUntilARowIsHeld) {
  const int r = reader();
  const int daemon = reader(36);
  const uint32_t c = client_of(r), l2 = client_of(daemon);
  EXPECT_EQ(stp_l2ctl_client_num, static_cast<int>(l2));
  struct stp_entry *e = add("ge-0/0/1");
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(e->epoch, 3);
  records(r);
  ASSERT_EQ(change(e, 2, 1), 0);
  EXPECT_EQ(e->epoch, 3) << "same state";
  EXPECT_TRUE(records(r).empty());

  ASSERT_EQ(change(e, 0, 1), 0);
  EXPECT_EQ(e->epoch, 4);
  EXPECT_EQ(e->action, 1);
  EXPECT_TRUE(stp_epoch_pending(e, 3, c));
  EXPECT_FALSE(stp_epoch_pending(e, 3, l2)) << "the daemon clears nothing";
  for (int i = 0; i < 29; i++) ASSERT_EQ(change(e, i % 2 == 0 ? 2 : 0, 1), 0);
  // The debug lines tell the state before the request from the one asked.
  stp_kernel_debug = 1;
  ASSERT_EQ(change(e, 0, 1), 0);
  EXPECT_TRUE(logged("No peer is using epoch n-1 behind currentepoch. Old state Forwarding New state Discarding\n"))
      << log_text();
  ASSERT_EQ(e->epoch, 34);
  EXPECT_EQ(e->hw_learn_disabled, 0);
  ASSERT_EQ(change(e, 2, 1), 0);
  EXPECT_TRUE(logged("No epoch left. Old state Discarding New state Forwarding\n")) << log_text();
  stp_kernel_debug = 0;
  EXPECT_EQ(e->hw_learn_disabled, 1) << "the row of epoch 35 still holds epoch 3";
  EXPECT_EQ(e->epoch, 34);
  EXPECT_EQ(e->state, 2);
  ASSERT_EQ(change(e, 0, 1), 0);
  EXPECT_EQ(e->epoch, 34);
  EXPECT_EQ(e->state, 0);

  records(r);
  stp_handle_epoch_clear(rtcb_of(r)->rtcb_client, e->index, 3, 34);
  EXPECT_EQ(e->clear_epoch, 33);
  EXPECT_EQ(e->hw_learn_disabled, 0);
  EXPECT_EQ(e->epoch, 35);
  for (uint8_t ep = 3; ep < 34; ep++) EXPECT_FALSE(stp_epoch_pending(e, ep, c)) << int(ep);
  auto seen = got(r);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].byte8, 35);
  EXPECT_EQ(seen[0].hw_learning, 0);
}

// Epoch clears: `from` up to 31 epochs back, `to` not past the current
// epoch, from = to = current clears from the latest clear epoch; what is
// cleared empties its rows and the latest emptied becomes the latest clear
// epoch. The backup ignores them.
TEST_F(stp_epochs, EpochClearWindows) {
  struct stp_entry *e = add("ge-0/0/1");
  ASSERT_NE(e, nullptr);
  engine_client pfe(5);
  struct {
    uint8_t from, to;
    std::vector<uint8_t> cleared;
    uint8_t latest;
  } cases[] = {
      {5, 8, {5, 6, 7}, 7},
      {10, 10, {2, 3, 4, 5, 6, 7, 8, 9}, 9},
      {3, 3, {2}, 2},
      {43, 8, {2, 3, 4, 5, 6, 7}, 7},  // 31 back, wrapping
      {11, 12, {}, 2},                 // ahead of the current epoch
      {42, 8, {}, 2},                  // 32 back
      {5, 11, {}, 2},                  // `to` past the current epoch
  };
  for (const auto &k : cases) {
    for (bool backup : {false, true}) {
      memset(e->epoch_bits, 0, STP_EPOCH_BITSTR_BYTES);
      e->epoch = 10;
      e->clear_epoch = 2;
      for (uint8_t ep = 2; ep < 10; ep++) pend(e, ep, 5);
      qrv_cap_p->replica = backup;
      stp_handle_epoch_clear(&pfe.cl, e->index, k.from, k.to);
      qrv_cap_p->replica = 0;
      for (uint8_t ep = 2; ep < 10; ep++) {
        const bool cleared = !backup && std::find(k.cleared.begin(), k.cleared.end(), ep) != k.cleared.end();
        EXPECT_EQ(stp_epoch_pending(e, ep, 5), !cleared) << int(k.from) << "-" << int(k.to) << " epoch " << int(ep);
      }
      EXPECT_EQ(e->clear_epoch, backup ? 2 : k.latest) << int(k.from) << "-" << int(k.to);
    }
  }
  // Index 0 and unknown indexes are left alone.
  stp_handle_epoch_clear(&pfe.cl, 0, 1, 1);
  stp_handle_epoch_clear(&pfe.cl, 999, 1, 1);
}

// A daemon's epoch clear (action 5) names its routing socket by
// descriptor; a descriptor that is no routing socket clears nothing.
// Either way the request succeeds and changes nothing else.
TEST_F(stp_epochs, DaemonEpochClearByDescriptor) {
  const int r = reader();
  struct stp_entry *e = add("ge-0/0/1");
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(change(e, 0, 1), 0);
  ASSERT_EQ(e->epoch, 4);
  const uint32_t c = client_of(r);
  ASSERT_TRUE(stp_epoch_pending(e, 3, c));
  for (uint32_t fd : {999u, static_cast<uint32_t>(w_), static_cast<uint32_t>(r)}) {
    stp_args a{RTM_OP_CHANGE, "", 0, e->index, false, STP_STATE_NO_CHANGE, STP_ACTION_EPOCH_CLEAR, 4};
    a.from = 3;
    a.fd = fd;
    EXPECT_EQ(req(a), 0);
    EXPECT_EQ(e->state, 0);
    EXPECT_EQ(e->epoch, 4);
    EXPECT_EQ(stp_epoch_pending(e, 3, c), fd != static_cast<uint32_t>(r)) << fd;
  }
  EXPECT_EQ(e->clear_epoch, 3);
}

// A move to Discarding waits for every connected engine's acknowledgement
// of its sequence number: an old one is ignored, and a closing engine that
// was the last one owing completes the cycle; the daemons hear of it.
TEST_F(stp_epochs, AcknowledgementCycle) {
  const int r = reader();
  engine_client a(5), b(6), relay(9, IFSTATE_CLIENT_RE_PEER);
  a.open();
  b.open();
  relay.open();
  EXPECT_EQ(stp_ifs_pfe_client[5], 1);
  EXPECT_EQ(stp_ifs_pfe_client[9], 0) << "only forwarding engines";
  struct stp_entry *e = add("ge-0/0/1");
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(change(e, 0, 0, 7), 0);
  EXPECT_EQ(e->ack_pending, (1ull << 5) | (1ull << 6));
  EXPECT_EQ(e->seq, 7u);
  records(r);
  stp_handle_block_complete_msg(&a.cl, e->index, 6);
  EXPECT_EQ(e->ack_pending, (1ull << 5) | (1ull << 6)) << "an old sequence";
  stp_handle_block_complete_msg(&a.cl, e->index, 7);
  EXPECT_EQ(e->ack_pending, 1ull << 6);
  EXPECT_TRUE(records(r).empty());
  b.close();
  EXPECT_EQ(stp_ifs_pfe_client[6], 0);
  EXPECT_EQ(e->ack_pending, 0u);
  auto seen = got(r);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].epoch_clear, 1u);
  EXPECT_EQ(seen[0].word15, 7u);
  // A move among the other states opens no cycle.
  ASSERT_EQ(change(e, 1, 0, 8), 0);
  EXPECT_EQ(e->seq, 7u);
  a.close();
  relay.close();
}

// An engine opening on the backup owes every epoch from the latest clear
// one to the current one of every entry; a backup copies the master's
// epochs and rebuilds the pending rows for the engines it has.
TEST_F(stp_epochs, BackupMarksEnginesPending) {
  struct stp_entry *e = add("ge-0/0/1");
  ASSERT_NE(e, nullptr);
  e->epoch = 5;
  e->clear_epoch = 2;
  qrv_cap_p->replica = 1;
  engine_client pfe(7);
  pfe.open();
  for (uint8_t ep = 0; ep < 8; ep++) EXPECT_EQ(stp_epoch_pending(e, ep, 7), ep >= 2 && ep < 5) << int(ep);
  struct stp_params p = {};
  p.state = 2;
  p.epoch = 9;
  ASSERT_EQ(stp_change_idx(e->index, &p, nullptr), 0);
  EXPECT_EQ(e->epoch, 9);
  EXPECT_EQ(e->clear_epoch, 0);
  for (uint8_t ep = 0; ep < 12; ep++) EXPECT_EQ(stp_epoch_pending(e, ep, 7), ep < 9) << int(ep);
  // A move into Discarding is copied: the acknowledgement cycle is the
  // master's, not the backup's.
  const uint32_t seq = e->seq;
  p.state = STP_STATE_DISCARDING;
  p.seq = seq + 5;
  ASSERT_EQ(stp_change_idx(e->index, &p, nullptr), 0);
  EXPECT_EQ(e->state, STP_STATE_DISCARDING);
  EXPECT_EQ(e->ack_pending, 0u);
  EXPECT_EQ(e->seq, seq);
  pfe.close();
  qrv_cap_p->replica = 0;
}

// debug.stp.toggle_state swaps Discarding and Forwarding on the master and
// leaves Learning, and everything on the backup, alone.
TEST_F(stp_epochs, ToggleState) {
  struct stp_entry *e = add("ge-0/0/1");
  ASSERT_NE(e, nullptr);
  auto toggle = [&](int index) {
    return kernel_sysctlbyname(nullptr, "debug.stp.toggle_state", nullptr, nullptr, &index, sizeof index, nullptr, 0);
  };
  struct {
    uint8_t state;
    bool backup;
    uint8_t want;
  } cases[] = {{2, false, 0}, {0, false, 2}, {1, false, 1}, {2, true, 2}, {0, true, 0}};
  for (const auto &c : cases) {
    e->state = c.state;
    qrv_cap_p->replica = c.backup;
    ASSERT_EQ(toggle(e->index), 0);
    qrv_cap_p->replica = 0;
    EXPECT_EQ(e->state, c.want) << int(c.state) << (c.backup ? " backup" : "");
  }
  int on = 1, off = 0;
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "net.link.ether.stp_kernel_debug", nullptr, nullptr, &on, sizeof on, nullptr, 0),
            0);
  EXPECT_EQ(stp_kernel_debug, 1);
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "net.link.ether.stp_kernel_debug", nullptr, nullptr, &off, sizeof off, nullptr,
                                0),
            0);
  EXPECT_EQ(stp_kernel_debug, 0);
}

// A device's STP TLV (181) and its statistics TLVs: 200 the counters at
// the last clear, 199 those at the end of the last cycle.
TEST_F(stp_epochs, DeviceTlvAndStatistics) {
  struct stp_entry *e = add("ge-0/0/1");
  ASSERT_NE(e, nullptr);
  auto d = std::make_unique<ifd_t>();
  EXPECT_EQ(ifd_stp_info(d.get(), nullptr), 0) << "no STP index";
  EXPECT_EQ(ifd_get_stp_forw_state(d.get()), nullptr);
  EXPECT_EQ(ifd_get_stp_ifstate(d.get()), nullptr);
  d->ifd_stp_index = e->index;
  EXPECT_EQ(ifd_get_stp_forw_state(d.get()), e);
  ASSERT_NE(e->ifs, nullptr);
  EXPECT_EQ(ifd_get_stp_ifstate(d.get()), e->ifs) << "the device's replication waits for its entry's";
  EXPECT_EQ(ifd_stp_info(d.get(), nullptr), 8);
  uint16_t tlv[4] = {};
  struct ifd_devinfo_buf buf = {tlv, sizeof tlv, 0};
  EXPECT_EQ(ifd_stp_info(d.get(), &buf), 0);
  EXPECT_EQ(buf.idb_kind, IFINFO_TLVS);
  EXPECT_EQ(tlv[0], 181);
  EXPECT_EQ(tlv[1], 6);
  EXPECT_EQ(tlv[2], e->index);
  buf.idb_kind = IFINFO_APPEND;
  EXPECT_EQ(ifd_stp_info(d.get(), &buf), EOPNOTSUPP);

  auto stats = [&] {
    uint8_t out[80] = {};
    uint32_t len = 4;
    get_stp_traffic_stats(d.get(), out, &len);
    EXPECT_EQ(len, 4u + 72u);
    std::vector<uint64_t> v;
    for (int t = 0; t < 2; t++) {
      uint16_t tl[2];
      memcpy(tl, out + 36 * t, 4);
      EXPECT_EQ(tl[0], t == 0 ? 200 : 199);
      EXPECT_EQ(tl[1], 36);
      for (int i = 0; i < 4; i++) {
        uint64_t x;
        memcpy(&x, out + 36 * t + 4 + 8 * i, 8);
        v.push_back(x);
      }
    }
    return v;
  };
  EXPECT_EQ(stats(), std::vector<uint64_t>(8, 0));
  const uint64_t c[4] = {1, 2, 3, 4};
  ASSERT_EQ(stp_traffic_stats_update(d.get(), c, 1), 0);
  ASSERT_EQ(stp_traffic_stats_update(d.get(), c, 1), 0);
  EXPECT_EQ(stats(), std::vector<uint64_t>(8, 0)) << "the cycle has not ended";
  ASSERT_EQ(stp_traffic_stats_update(d.get(), c, 0), 0);
  EXPECT_EQ(stats(), (std::vector<uint64_t>{0, 0, 0, 0, 2, 4, 6, 8}));
  ASSERT_EQ(stp_traffic_stats_update(d.get(), c, 2), 0);
  ASSERT_EQ(stp_traffic_stats_update(d.get(), c, 1), 0);
  ASSERT_EQ(stp_traffic_stats_update(d.get(), c, 0), 0);
  EXPECT_EQ(stats(), (std::vector<uint64_t>{2, 4, 6, 8, 1, 2, 3, 4}));
  qrv_product_type = 0;
  EXPECT_EQ(ifd_stp_info(d.get(), nullptr), 0) << "off the STP products";
}


// A unit's implicit node joins the entry of the unit's STP index and is
// dumped with it; a change of the unit's index moves it; deleting an entry
// of a real instance moves its nodes to their device's entry (none here),
// leaving the unit without an index; the node's delete leaves no list.
TEST_F(stp_epochs, NodesFollowTheirEntry) {
  struct stp_entry *a = add("ge-0/0/1"), *b = add("ge-0/0/2");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  struct bridge_domain *bd = bdt::domain(6);
  ASSERT_NE(bd, nullptr);
  struct vpls_iff_aux fam = {};
  fam.ifl = 4711;
  fam.viff_single_bd = 1;
  fam.viff_def_bd_index = 6;
  fam.viff_vlan_id = 12;
  fam.stp_index = a->index;
  ASSERT_EQ(vpls_iff_aux_add(&fam), 0);
  struct vpls_iff_aux *rec = vpls_iff_aux_table(4711);
  ASSERT_NE(rec, nullptr);
  ASSERT_NE(rec->viff_ifbd, nullptr);
  EXPECT_EQ(a->ifbds, rec->viff_ifbd);
  ifl_t unit = {};
  unit.ifl_index = 4711;
  iff_t family = {};
  family.iff_ifl = &unit;
  family.iff_af = AF_VPLS;
  EXPECT_EQ(iff_get_stp_ifstate(&family), a->ifs) << "the family's replication waits for its entry's";

  auto dump = [](uint16_t index) {
    int i = index;
    if (kernel_sysctlbyname(nullptr, "debug.stp.dump.stpidx", nullptr, nullptr, &i, sizeof i, nullptr, 0) != 0)
      return std::string("write failed");
    char buf[1024] = {};
    size_t len = sizeof buf;
    if (kernel_sysctlbyname(nullptr, "debug.stp.dump.stpidx", buf, &len, nullptr, 0, nullptr, 0) != 0)
      return std::string("read failed");
    return std::string(buf, strnlen(buf, len));
  };
  const std::string text = dump(a->index);
  EXPECT_NE(text.find("STP index: " + std::to_string(a->index) + "\n  ifd: ge-0/0/1, instance: 1, state: Forwarding"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  IFBD List:\n    ifl: Unknown.0, vlan-id: 12, bd-index: 6\n"), std::string::npos) << text;

  const uint16_t old = rec->stp_index;
  rec->stp_index = b->index;
  ASSERT_EQ(vpls_ifbd_stp_update(rec->viff_ifbd, old), 0);
  EXPECT_EQ(iff_get_stp_ifstate(&family), b->ifs);
  EXPECT_EQ(a->ifbds, nullptr);
  EXPECT_EQ(b->ifbds, rec->viff_ifbd);

  ASSERT_EQ(stp_delete_idx(b->index), 0);
  EXPECT_EQ(rec->stp_index, 0) << "no device entry to move to";
  EXPECT_EQ(iff_get_stp_ifstate(&family), nullptr);
  EXPECT_EQ(rec->viff_ifbd->ifbd_stp_linked, 0);
  vpls_iff_aux_remove(4711);
  bdt::clear();
}

}  // namespace
}  // namespace rtst
