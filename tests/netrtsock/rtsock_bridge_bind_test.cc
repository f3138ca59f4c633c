// Bridge-domain bindings through routing sockets: the unit's VPLS family
// check, requests by op, settings inherited from the family with their
// bits, and the delete a reader gets from the kept key.
#include <cstring>
#include <string>
#include <vector>

#include "svc_idl_fixture.h"
#include "idl/ifmsg_idl.h"
#include "idl/rts_idl.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "netrtsock/qrv_caps.h"
#include "netrtsock/rtsock_async.h"
#include "netrtsock/rtsock_bd.h"
#include "netrtsock/rtsock_ifbd.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "bridge_domains.h"
#include "netvpls/vpls_bd.h"
#include "netvpls/vpls_ifbd.h"
#include "netvpls/vpls_iff.h"
#include "sys/errno.h"
#include "sys/sysctl.h"

namespace rtst {
namespace {

constexpr uint32_t kUnit = 310;
constexpr uint16_t kBd = 12;

struct bind_args {
  int op;
  uint32_t ifl = kUnit;
  uint16_t bd = kBd;
  uint16_t value_select = 0;
  uint16_t default_select = 0;
  uint32_t setting1 = 0, setting2 = 0;
  uint16_t stp = 0;
  uint16_t vlan = 42;
};

class rtsock_bridge_bind : public SvcIdl {
 protected:
  void SetUp() override {
    Rts::SetUp();
    start(RTS_IFS_IFBD, rts_ifbd_ifstate_init);
    rts_ifbd_msg_init(nullptr);
    struct bridge_domain *bd = bdt::domain(kBd);
    ASSERT_NE(bd, nullptr);
    bd->bd_irb = 77;
    struct vpls_iff_aux fam = {};
    fam.ifl = kUnit;
    fam.setting1 = 1000;
    fam.setting2 = 3;
    fam.stp_index = 9;
    ASSERT_EQ(vpls_iff_aux_add(&fam), 0);
  }
  void TearDown() override {
    ifbd_kernel_loglevel_debug = 0;
    ifbd_destroy_all();
    close_all();
    vpls_iff_aux_remove(kUnit);
    bdt::clear();
    Rts::TearDown();
  }
  static bytes msg(const bind_args &a) {
    ifbd_msg m = {};
    m.hdr.version = RTS_IFBD_VERSION;
    m.hdr.type = RTM_IFBD;
    m.hdr.op = static_cast<uint8_t>(a.op);
    m.hdr.seqno = 90;
    m.key.ifl.idx = a.ifl;
    m.key.bd_index = a.bd;
    m.vlan = a.vlan;
    m.opt_select = 0x3;
    m.opts = 0x1;
    m.value_select = a.value_select;
    m.default_select = a.default_select;
    m.max_learn = a.setting1;
    m.learned = a.setting2;
    m.bd_f12 = 0x33;
    m.stp_index = a.stp;
    return encode(RTM_IFBD, &m);
  }
  int req(const bind_args &a) { return put_msg(w_, msg(a)); }
  std::vector<ifbd_msg> got(int fd) {
    std::vector<ifbd_msg> out;
    decode<ifbd_msg>(fd, RTM_IFBD, [&](const ifbd_msg &m) {
      out.push_back(m);
      out.back().hdr.info = nullptr;
    });
    return out;
  }
};

// A unit without the VPLS family is ENOENT, logged only with the debug
// switch; op 8 answers op 4 with the binding as created.
TEST_F(rtsock_bridge_bind, RequestsByOperation) {
  EXPECT_EQ(req({RTM_OP_ADD, 999}), -ENOENT);
  EXPECT_FALSE(logged("Failed to find iff_aux structure"));
  ifbd_kernel_loglevel_debug = 1;
  EXPECT_EQ(req({RTM_OP_GET, 999}), -ENOENT);
  EXPECT_TRUE(logged("rts_ifbdmproc: Failed to find iff_aux structure for IFL 999"));
  ifbd_kernel_loglevel_debug = 0;

  ASSERT_EQ(req({8, kUnit, kBd, IFBD_SEL_SETTING2 | IFBD_SEL_STP, 0, 0, 17, 4}), 0);
  auto r = got(w_);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].hdr.op, RTM_OP_GET);
  EXPECT_EQ(r[0].hdr.version, 97);
  EXPECT_EQ(r[0].hdr.msglen, 88u);
  EXPECT_EQ(r[0].hdr.seqno, 90u);
  EXPECT_EQ(r[0].key.ifl.idx, kUnit);
  EXPECT_EQ(r[0].key.bd_index, kBd);
  EXPECT_EQ(r[0].vlan, 42);
  EXPECT_EQ(r[0].opt_select, 0xFFFF);
  EXPECT_EQ(r[0].opts, 0x1);
  EXPECT_EQ(r[0].value_select, 0x1F);
  EXPECT_EQ(r[0].learned, 17u);
  EXPECT_EQ(r[0].stp_index, 4);
  EXPECT_EQ(r[0].bd_f12, 0x33u);
  EXPECT_EQ(r[0].irb.idx, 77u) << "the domain's routing unit";
  EXPECT_NE(r[0].generation, 0u);

  struct {
    const char *what;
    bind_args a;
    int want;
  } cases[] = {
      {"the same key again", {RTM_OP_ADD}, -EEXIST},
      {"a domain that does not exist", {RTM_OP_ADD, kUnit, 13}, -EINVAL},
      {"a change of no binding", {RTM_OP_CHANGE, kUnit, 13}, -ENOENT},
      {"a get of no binding", {RTM_OP_GET, kUnit, 13}, -ENOENT},
      {"next after the last", {RTM_OP_GETNEXT, kUnit, kBd}, -ENOENT},
      {"op 6", {6}, -EOPNOTSUPP},
      {"op 7", {7}, -EOPNOTSUPP},
  };
  for (const auto &c : cases) EXPECT_EQ(req(c.a), c.want) << c.what;
  EXPECT_TRUE(got(w_).empty());

  ASSERT_EQ(req({RTM_OP_GETNEXT, kUnit, 0}), 0);
  r = got(w_);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].hdr.op, RTM_OP_GETNEXT);
  EXPECT_EQ(r[0].key.bd_index, kBd);
  ASSERT_EQ(req({9, kUnit, kBd, IFBD_SEL_SETTING1, 0, 55}), 0);
  r = got(w_);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].hdr.op, RTM_OP_GET);
  EXPECT_EQ(r[0].max_learn, 55u);
}

// Inherited settings show the family's values and their bits; a change of
// the family's value shows in the next read without a change of the
// binding; a default selector returns a setting to the family's.
TEST_F(rtsock_bridge_bind, InheritedSettingsFollowTheFamily) {
  ASSERT_EQ(req({RTM_OP_ADD, kUnit, kBd, IFBD_SEL_SETTING2, 0, 0, 17}), 0);
  ASSERT_EQ(req({RTM_OP_GET}), 0);
  auto r = got(w_);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].max_learn, 1000u);
  EXPECT_EQ(r[0].learned, 17u);
  EXPECT_EQ(r[0].stp_index, 9);
  EXPECT_EQ(r[0].bd_f16, 0);
  EXPECT_EQ(r[0].default_select, RTS_IFBD_INH_SETTING1 | RTS_IFBD_INH_STP | RTS_IFBD_INH_NOSEQ | RTS_IFBD_INH_SETTING4);

  vpls_iff_aux_table(kUnit)->setting1 = 2000;
  ASSERT_EQ(req({RTM_OP_GET}), 0);
  r = got(w_);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].max_learn, 2000u);

  ASSERT_EQ(req({RTM_OP_CHANGE, kUnit, kBd, IFBD_SEL_SEQ, IFBD_SEL_SETTING2}), 0);
  ASSERT_EQ(req({RTM_OP_GET}), 0);
  r = got(w_);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].learned, 3u) << "back to the family's count";
  EXPECT_EQ(r[0].default_select,
            RTS_IFBD_INH_SETTING1 | RTS_IFBD_INH_SETTING2 | RTS_IFBD_INH_STP | RTS_IFBD_INH_SETTING4)
      << "a given sequence number clears bit 0x8";
}

// Subscribers hear add, change and delete; a reader's delete carries the
// key and the generation alone, and info and log answer from the kept
// block after the binding is gone.
TEST_F(rtsock_bridge_bind, DeleteFromTheKeptKey) {
  const int listener = sock(1ull << RTS_KIND_IFBD, 4242);
  const int reader = sock(1ull << RTS_KIND_IFBD, 4243, 0, true);
  records(reader);
  ASSERT_EQ(req({RTM_OP_ADD}), 0);
  ifbd_t *b = ifbd_lookup(std::vector<vpls_ifbd_key>{{kUnit, kBd, 0}}.data(), 4);
  ASSERT_NE(b, nullptr);
  const uint32_t gen = b->generation;
  struct rts_ifstate *ifs = b->ifs;
  ASSERT_NE(ifs, nullptr);
  ASSERT_EQ(got(reader).size(), 1u);
  ASSERT_EQ(req({RTM_OP_CHANGE, kUnit, kBd, IFBD_SEL_SETTING1, 0, 5}), 0);
  ASSERT_EQ(req({RTM_OP_DELETE}), 0);
  auto rep = got(listener);
  ASSERT_EQ(rep.size(), 3u);
  EXPECT_EQ(rep[0].hdr.op, 1);
  EXPECT_EQ(rep[1].hdr.op, 2);
  EXPECT_EQ(rep[1].max_learn, 5u);
  EXPECT_EQ(rep[2].hdr.op, 3);

  uint8_t info[RTS_IFBD_INFO_LEN];
  EXPECT_EQ(rts_ifbd_ifstate_info(nullptr, &ifs->rts_ifs_ident, info), RTS_IFBD_INFO_LEN);
  uint32_t v;
  memcpy(&v, info, 4);
  EXPECT_EQ(v, gen);
  memcpy(&v, info + 8, 4);
  EXPECT_EQ(v, kUnit);
  EXPECT_EQ(info[4], kBd);
  EXPECT_EQ(info[12], 42);
  char line[96];
  rts_ifbd_log(ifs, "x", line, sizeof line);
  EXPECT_STREQ(line, "x IfBD: BD idx 12, IFL idx 310\n");

  auto del = got(reader);
  ASSERT_EQ(del.size(), 1u);
  EXPECT_EQ(del[0].hdr.op, RTM_OP_DELETE);
  EXPECT_EQ(del[0].hdr.msglen, 88u);
  EXPECT_EQ(del[0].key.ifl.idx, kUnit);
  EXPECT_EQ(del[0].key.bd_index, kBd);
  EXPECT_EQ(del[0].generation, gen);
  EXPECT_EQ(del[0].vlan, 0);
  EXPECT_EQ(del[0].value_select, 0);
}

// A binding made while memory is short is either refused or gets its
// record: none is made that the readers would never learn of.
TEST_F(rtsock_bridge_bind, RecordTakenWhileMemoryIsShort) {
  const int reader = sock(1ull << RTS_KIND_IFBD, 4243, 0, true);
  records(reader);
  const vpls_ifbd_key key[1] = {{kUnit, kBd, 0}};
  // A first binding brings every table up, so that every add below takes
  // the same allocations.
  ASSERT_EQ(req({RTM_OP_ADD}), 0);
  ASSERT_EQ(req({RTM_OP_DELETE}), 0);
  (void)got(reader);
  const int made = with_each_allocation_failing(8, [&] { return req({RTM_OP_ADD}); }, [&](int nth, int added) {
    ifbd_t *b = ifbd_lookup(key, RTM_OP_GET);
    if (added != 0) {
      EXPECT_EQ(b, nullptr) << "failure " << nth << " left a binding";
      (void)got(reader);
      return;
    }
    ASSERT_NE(b, nullptr) << nth;
    EXPECT_NE(b->ifs, nullptr) << "failure " << nth << ": the binding is never replicated";
    ASSERT_EQ(req({RTM_OP_DELETE}), 0);
    (void)got(reader);
  });
  EXPECT_GT(made, 0);
}

}  // namespace
}  // namespace rtst

namespace rtst {
namespace {

// A reader gets a binding's bridge domain before the binding, also when
// the domain's record moved behind the binding's on the chain.
TEST_F(rtsock_bridge_bind, TheDomainComesFirst) {
  if (rts_ifstate_methods_of(RTS_IFS_BD) == nullptr) rts_bd_ifstate_init(nullptr);
  const int reader = sock((1ull << RTS_KIND_IFBD) | (1ull << RTS_KIND_BD), 4250, 0, true);
  records(reader);
  struct bd_params p = {};
  snprintf(p.bp_descr, sizeof p.bp_descr, "twenty");
  ASSERT_NE(bdt::domain(20, 7, "bd-20", true, &p), nullptr);
  ASSERT_EQ(req({RTM_OP_ADD, kUnit, 20}), 0);
  ASSERT_EQ(bd_tlv_pointchange(20, nullptr, 0), 0);  // moves the domain's record behind the binding's
  std::vector<int> types;
  for (const bytes &r : records(reader)) {
    struct rts_msg g = {};
    struct mbuf *mem = nullptr;
    if (idr_decode_rts_msg_0(&g, r.data(), static_cast<uint32_t>(r.size()), rts_idl_alloc, &mem) > 0)
      types.push_back(static_cast<int>(g.type));
    rtsm_mbuf_free(mem);
  }
  EXPECT_EQ(types, (std::vector<int>{RTM_BD, RTM_IFBD}));
  ifbd_destroy_all();
  EXPECT_EQ(bd_delete_index(20), 0);
  records(reader);
}

}  // namespace
}  // namespace rtst

namespace rtst {
namespace {

// The counters as the kernel starts them, read before any test runs.
const uint32_t initial_explicit_generation = ifbd_generation;
const uint32_t initial_implicit_generation = priv_ifbd_generation;

constexpr uint32_t kSingle = 311;

class ifbd_nodes : public rtsock_bridge_bind {
 protected:
  void TearDown() override {
    vpls_iff_aux_remove(kSingle);
    qrv_cap_p->replica = 0;
    rtsock_bridge_bind::TearDown();
  }
  // Gives kSingle a family of the one domain `bd`.
  int single(uint16_t bd, uint16_t vlan = 4095) {
    struct vpls_iff_aux fam = {};
    fam.ifl = kSingle;
    fam.stp_index = 6;
    fam.viff_single_bd = 1;
    fam.viff_def_bd_index = bd;
    fam.viff_vlan_id = vlan;
    return vpls_iff_aux_add(&fam);
  }
  static ifbd_params params(uint16_t bd) {
    ifbd_params p;
    ifbdparms_set_default_values(&p, sizeof p);
    ifbd_default_key_create(&p.key, kUnit, bd);
    return p;
  }
  static int config(int op, const ifbd_params &p, ifbd_t **out = nullptr) {
    ifbd_t *b = nullptr;
    return vpls_ifbd_config(vpls_iff_aux_table(p.key.ifl), op, &p, out != nullptr ? out : &b);
  }
  static std::string dump(const char *index) {
    if (kernel_sysctlbyname(nullptr, "debug.ifbd.dump_bd", nullptr, nullptr, index, strlen(index), nullptr, 0) != 0)
      return "write failed";
    char buf[2048] = {};
    size_t len = sizeof buf;
    if (kernel_sysctlbyname(nullptr, "debug.ifbd.dump_bd", buf, &len, nullptr, 0, nullptr, 0) != 0) return "read failed";
    return std::string(buf, strnlen(buf, len));
  }
};

// A unit of one domain has one implicit node, found by an exact lookup
// whatever the key and never by a next; it numbers from 1 apart from the
// explicit nodes, which number from 129; nothing is announced for it.
TEST_F(ifbd_nodes, SingleDomainUnitAndGenerations) {
  EXPECT_EQ(initial_explicit_generation, 129u);
  EXPECT_EQ(initial_implicit_generation, 1u);
  const int listener = sock(1ull << RTS_KIND_IFBD, 4260);
  EXPECT_EQ(single(4000), EINVAL) << "no such domain";
  EXPECT_EQ(vpls_iff_aux_table(kSingle), nullptr);
  const uint32_t implicit_gen = priv_ifbd_generation, explicit_gen = ifbd_generation;
  ASSERT_EQ(single(kBd), 0);
  struct vpls_ifbd_key k = {kSingle, kBd, 0};
  ifbd_t *b = ifbd_lookup(&k, 4);
  ASSERT_NE(b, nullptr);
  EXPECT_FALSE(b->explicit_);
  EXPECT_EQ(b->generation, implicit_gen);
  EXPECT_EQ(priv_ifbd_generation, implicit_gen + 1);
  EXPECT_EQ(b->vlan, 4095) << "an untagged unit";
  EXPECT_EQ(b->ifs, nullptr) << "implicit nodes are not replicated";
  for (uint16_t any : {uint16_t{0}, uint16_t{7}, uint16_t{0xffff}}) {
    k.bd_index = any;
    EXPECT_EQ(ifbd_lookup(&k, 4), b) << any;
    EXPECT_EQ(ifbd_lookup(&k, 5), nullptr) << any;
  }
  EXPECT_EQ(ifbd_lookup(&k, 6), nullptr) << "no such operation";
  EXPECT_EQ(bd_lookup_index(kBd)->bd_members, b);

  ASSERT_EQ(config(RTM_OP_ADD, params(kBd)), 0);
  k = {kUnit, kBd, 0};
  EXPECT_EQ(ifbd_lookup(&k, 4)->generation, explicit_gen);
  EXPECT_EQ(ifbd_generation, explicit_gen + 1);
  EXPECT_EQ(got(listener).size(), 1u) << "only the explicit node is announced";

  // A backup takes the master's generation and keeps its counter above it.
  ASSERT_NE(bdt::domain(20), nullptr);
  qrv_cap_p->replica = 1;
  ifbd_params p = params(20);
  p.generation = explicit_gen + 50;
  ASSERT_EQ(config(RTM_OP_ADD, p), 0);
  k.bd_index = 20;
  EXPECT_EQ(ifbd_lookup(&k, 4)->generation, explicit_gen + 50);
  EXPECT_EQ(ifbd_generation, explicit_gen + 50);

  // Removing the unit's family takes its implicit node out of the domain.
  vpls_iff_aux_remove(kSingle);
  for (const ifbd_t *m = bd_lookup_index(kBd)->bd_members; m != nullptr; m = m->ifbd_bd_next)
    EXPECT_NE(m->key.ifl, kSingle);
}

// A trunk's nodes in key order: next from 0xffff is the first, next from a
// key the one after it; a missing domain is EINVAL, a delete of no node
// succeeds, a change of none ENOENT; the walk may delete as it goes.
TEST_F(ifbd_nodes, TrunkTree) {
  for (uint16_t bd : {uint16_t{300}, uint16_t{20}, uint16_t{4000}}) {
    ASSERT_NE(bdt::domain(bd), nullptr);
    ASSERT_EQ(config(RTM_OP_ADD, params(bd)), 0);
  }
  struct {
    uint16_t from;
    int op;
    int want;  // bridge-domain index found, -1 for none
  } cases[] = {
      {0xffff, 5, 20}, {0, 5, 20}, {20, 5, 300}, {300, 5, 4000}, {4000, 5, -1},
      {300, 4, 300},   {21, 4, -1}, {21, 5, 300}, {20, 9, -1},
  };
  for (const auto &c : cases) {
    struct vpls_ifbd_key k = {kUnit, c.from, 0};
    const ifbd_t *b = ifbd_lookup(&k, c.op);
    EXPECT_EQ(b != nullptr ? b->key.bd_index : -1, c.want) << "from " << c.from << " op " << c.op;
  }
  ifbd_t *dup = nullptr;
  EXPECT_EQ(config(RTM_OP_ADD, params(20), &dup), EEXIST);
  EXPECT_EQ(config(RTM_OP_ADD, params(13)), EINVAL) << "no domain 13";
  EXPECT_EQ(config(RTM_OP_CHANGE, params(13)), ENOENT);
  ifbd_t *gone = reinterpret_cast<ifbd_t *>(1);
  EXPECT_EQ(config(RTM_OP_DELETE, params(13), &gone), 0) << "an absent node";
  EXPECT_EQ(gone, nullptr);
  EXPECT_EQ(config(7, params(20)), EINVAL);
  EXPECT_EQ(vpls_ifbd_auxtree_walk(vpls_iff_aux_table(kUnit), nullptr, nullptr), EINVAL);
  EXPECT_EQ(vpls_ifbd_auxtree_walk(nullptr, [](ifbd_t *, void *) { return 0; }, nullptr), ENOENT);

  std::vector<uint16_t> seen;
  EXPECT_EQ(vpls_ifbd_auxtree_walk(
                vpls_iff_aux_table(kUnit),
                [](ifbd_t *b, void *arg) {
                  static_cast<std::vector<uint16_t> *>(arg)->push_back(b->key.bd_index);
                  return ifbd_delete_node(b, 0);
                },
                &seen),
            0);
  EXPECT_EQ(seen, (std::vector<uint16_t>{20, 300, 4000}));
  struct vpls_ifbd_key k = {kUnit, 0xffff, 0};
  EXPECT_EQ(ifbd_lookup(&k, 5), nullptr);
  EXPECT_EQ(bd_lookup_index(300)->bd_members, nullptr);
  EXPECT_EQ(vpls_ifbd_bd_list_walk(13, [](ifbd_t *, void *) { return 0; }, nullptr), EINVAL);
  EXPECT_EQ(vpls_ifbd_bd_list_walk(300, nullptr, nullptr), EINVAL);
}

// The common delete of a one-domain unit deletes its node as a request
// would, announcing an explicit one; without a node it only says so when
// tracing.
TEST_F(ifbd_nodes, TheCommonDeleteOfAOneDomainUnitAnnouncesItsNode) {
  const int listener = sock(1ull << RTS_KIND_IFBD, 4270);
  ASSERT_EQ(single(kBd), 0);
  struct vpls_iff_aux *rec = vpls_iff_aux_table(kSingle);
  ifl_t unit = {};
  unit.ifl_index = kSingle;
  iff_t fam = {};
  fam.iff_ifl = &unit;
  fam.iff_af = AF_VPLS;
  fam.iff_rtb_id = 1;
  rec->viff_iff = &fam;
  ifbd_params p = params(kBd);
  p.key.ifl = kSingle;
  ASSERT_EQ(config(RTM_OP_DELETE, p), 0);  // the implicit node, unannounced
  ifbd_kernel_loglevel_debug = 1;
  vpls_iff_aux_delete_common_data(&fam);
  EXPECT_TRUE(logged("ifbd_flush_tree: Spurios Delete of IFBD"));
  ASSERT_EQ(config(RTM_OP_ADD, p), 0);  // an explicit node in its place
  EXPECT_EQ(got(listener).size(), 1u);
  vpls_iff_aux_delete_common_data(&fam);
  const auto rep = got(listener);
  ASSERT_EQ(rep.size(), 1u);
  EXPECT_EQ(rep[0].hdr.op, RTM_OP_DELETE);
  EXPECT_EQ(rep[0].key.ifl.idx, kSingle);
  EXPECT_EQ(rec->viff_ifbd, nullptr);
  rec->viff_iff = nullptr;
}

// Set and clear masks: a cleared value returns to 0 (the STP index to
// 0xffff) and the dump marks an inherited STP index and names the domain
// by its display name; the sequence number adds up on the master.
TEST_F(ifbd_nodes, OptionalValuesAndTheDump) {
  ifbd_params p = params(kBd);
  p.value_select = IFBD_SEL_STP | IFBD_SEL_SEQ | IFBD_SEL_SETTING1;
  p.stp_index = 4;
  p.seq = 3;
  p.setting1 = 77;
  p.opt_select = 0x5;
  p.opts = 0x4;
  ifbd_t *b = nullptr;
  ASSERT_EQ(config(RTM_OP_ADD, p, &b), 0);
  EXPECT_EQ(ifbd_effective_stp_index(b), 4);
  EXPECT_EQ(b->flags, 0x4);
  ASSERT_EQ(config(RTM_OP_CHANGE, p, &b), 0);
  EXPECT_EQ(b->seq, 6) << "the master adds the sequence number";
  struct bridge_domain *bd = bd_lookup_index(kBd);
  snprintf(bd->bd_descr, sizeof bd->bd_descr, "the twelfth");
  std::string text = dump("12");
  EXPECT_NE(text.find("IFBD BD Name: the twelfth\n"), std::string::npos) << "its display name: " << text;
  EXPECT_NE(text.find("IFBD Type: Explicit\n"), std::string::npos) << text;
  EXPECT_NE(text.find("IFBD STP Index: 4.\n"), std::string::npos) << text;
  EXPECT_EQ(text.rfind("IFL does not exist for index: 310\nIFBD BD Name: ", 0), 0u) << text;

  ifbd_params clear = params(kBd);
  clear.default_select = IFBD_SEL_STP | IFBD_SEL_SETTING1;
  clear.value_select = IFBD_SEL_SETTING1;  // the clear mask wins
  clear.setting1 = 5;
  ASSERT_EQ(config(RTM_OP_CHANGE, clear, &b), 0);
  EXPECT_EQ(b->stp_index, IFBD_STP_NONE);
  EXPECT_EQ(b->setting1, 0u);
  EXPECT_FALSE(b->bflags & (IFBD_F_STP | IFBD_F_SETTING1));
  EXPECT_EQ(ifbd_effective_stp_index(b), 9) << "the family's";
  text = dump("12");
  EXPECT_NE(text.find("IFBD STP Index: 9.[INHERITED]\n"), std::string::npos) << text;
  EXPECT_NE(text.find("IFBD Sequence Number: 6\n"), std::string::npos) << text;
  EXPECT_EQ(dump("13"), "") << "no domain 13";
  EXPECT_EQ(dump("x"), "write failed");

  // The name selections: a malformed summary name is the write's error, a
  // name of no unit or device the read's.
  struct {
    const char *oid, *name;
    int write, read;
  } names[] = {
      {"debug.ifbd.dump_ifl", "ge-9/9/9.5", 0, ENOENT},
      {"debug.ifbd.dump_ifl_summary", "ge-9/9/9", 0, ENOENT},
      {"debug.ifbd.dump_ifl_summary", "ge-9/9/9.5", 0, ENOENT},
      {"debug.ifbd.dump_ifl_summary", "ge-9/9/9.x", EINVAL, 0},
  };
  for (const auto &c : names) {
    EXPECT_EQ(kernel_sysctlbyname(nullptr, c.oid, nullptr, nullptr, c.name, strlen(c.name), nullptr, 0), c.write)
        << c.oid << " " << c.name;
    char buf[256] = {};
    size_t len = sizeof buf;
    EXPECT_EQ(kernel_sysctlbyname(nullptr, c.oid, buf, &len, nullptr, 0, nullptr, 0), c.read) << c.oid << " " << c.name;
    len = sizeof buf;
    EXPECT_EQ(kernel_sysctlbyname(nullptr, c.oid, buf, &len, nullptr, 0, nullptr, 0), 0) << "the selection was cleared";
  }
}

// A domain marked deleted while it has explicit members goes with the last.
TEST_F(ifbd_nodes, LastMemberCompletesTheDeletion) {
  ASSERT_NE(bdt::domain(20), nullptr);
  ASSERT_EQ(config(RTM_OP_ADD, params(20)), 0);
  ifbd_params other = params(20);
  other.key.ifl = kSingle;
  struct vpls_iff_aux fam = {};
  fam.ifl = kSingle;
  ASSERT_EQ(vpls_iff_aux_add(&fam), 0);
  ASSERT_EQ(config(RTM_OP_ADD, other), 0);
  ASSERT_EQ(bd_delete_index(20), 0);
  ASSERT_NE(bd_lookup_index(20), nullptr) << "held by its members";
  ASSERT_EQ(config(RTM_OP_DELETE, params(20)), 0);
  ASSERT_NE(bd_lookup_index(20), nullptr) << "one member left";
  ASSERT_EQ(config(RTM_OP_DELETE, other), 0);
  EXPECT_EQ(bd_lookup_index(20), nullptr);
}

}  // namespace
}  // namespace rtst
