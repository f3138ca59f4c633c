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
#include "netrtsock/rtsock_async.h"
#include "netrtsock/rtsock_bd.h"
#include "netrtsock/rtsock_ifbd.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "bridge_domains.h"
#include "netvpls/vpls_bd.h"
#include "netvpls/vpls_ifbd.h"
#include "sys/errno.h"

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
      {"a domain that does not exist", {RTM_OP_ADD, kUnit, 13}, -ENOENT},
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
