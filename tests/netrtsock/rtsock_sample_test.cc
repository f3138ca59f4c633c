// Sampling parameter sets through routing sockets: the class rule, the
// global instance a backup engine fills in, get and get-next replies, the
// reports to subscribers and the delete message an interface-state reader
// gets from the record's saved copy.
#include "rts_fixture.h"
#include "rtsm_alloc_faults.h"

#include <cstring>
#include <string>
#include <vector>

#include "idl/rts_idl.h"
#include "idl/sample_idl.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "netpfe/pfe_sample.h"
#include "netrtsock/qrv_caps.h"
#include "netrtsock/rtsm.h"
#include "netrtsock/rtsock_async.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "netrtsock/rtsock_sample_msg.h"
#include "sys/errno.h"

namespace rtst {
namespace {

struct set_args {
  int op;
  uint16_t cls = 1;
  uint8_t proto = 0;
  uint16_t inst = 3;
  const char *name = "inst-a";
  uint32_t clip = 0;
  uint16_t rate = 0;
};

class rtsock_sample : public Rts {
 protected:
  void SetUp() override {
    Rts::SetUp();
    if (client_methods == nullptr) rts_ifstate_init(RTS_IFSTATE_NUM_TYPES, RTS_IFSTATE_NUM_CLIENT_TYPES);
    if (client_methods[IFSTATE_CLIENT_USER_DAEMON] == nullptr)
      rts_ifstate_client_type_register(IFSTATE_CLIENT_USER_DAEMON, &rtsock_client_methods);
    if (rts_ifstate_methods_of(RTS_IFS_SAMPLE) == nullptr) rts_sample_ifstate_init(nullptr);
    rts_sample_msg_init(nullptr);
    pfe_sample_clear();
    saved_cap_ = qrv_cap_p->replica;
    w_ = rts();
  }
  void TearDown() override {
    qrv_cap_p->replica = saved_cap_;
    pfe_sample_clear();
    for (int fd : fds_) EXPECT_EQ(sc(sys_close, {static_cast<uint32_t>(fd)}), 0);
    EXPECT_EQ(sc(sys_close, {static_cast<uint32_t>(w_)}), 0);
    Rts::TearDown();
  }
  // The request in encoded form; `tlv` with the name's presence mark as given.
  static bytes msg(const set_args &a, bool tlv = false, bool name_marked = true) {
    sample_msg m = {};
    m.hdr.version = RTS_SAMPLE_VERSION;
    m.hdr.type = RTM_SAMPLE;
    m.hdr.op = static_cast<uint8_t>(a.op);
    m.hdr.seqno = 91;
    m.sample_class = a.cls;
    m.proto = a.proto;
    m.inst_id = a.inst;
    m.clip_size = a.clip;
    m.rate = a.rate;
    if (a.name != nullptr) strncpy(reinterpret_cast<char *>(m.inst_name), a.name, sizeof m.inst_name - 1);
    struct rts_msg r = {};
    r.type = RTM_SAMPLE;
    r.u.sample_msg = &m;
    bytes out(1024);
    if (!tlv) {
      out.resize(idr_encode_rts_msg_0(&r, out.data(), 1024));
      return out;
    }
    sample_msg_mask mm;
    memset(&mm, 0xff, sizeof mm);
    mm.m_hdr.m_info = nullptr;
    if (!name_marked) mm.g1[0] &= ~(1u << 11);
    struct rts_msg_mask rm = {};
    rm.u.ptr = &mm;
    out.resize(tlv_encode_rts_msg_0(&r, &rm, out.data(), 1024));
    return out;
  }
  int req(const set_args &a) { return put_msg(w_, msg(a)); }
  int sub(uint64_t kinds, pid_t pid = 0) {
    int fd = rts(true, pid);
    EXPECT_EQ(setopt_v<uint64_t>(fd, 1, kinds), 0);
    fds_.push_back(fd);
    return fd;
  }
  std::vector<sample_msg> samples(int fd) {
    std::vector<sample_msg> out;
    for (const bytes &r : records(fd)) {
      struct rts_msg got = {};
      struct mbuf *mem = nullptr;
      if (idr_decode_rts_msg_0(&got, r.data(), static_cast<uint32_t>(r.size()), rts_idl_alloc, &mem) > 0 &&
          got.type == RTM_SAMPLE && got.u.sample_msg != nullptr)
        out.push_back(*got.u.sample_msg);
      rtsm_mbuf_free(mem);
    }
    return out;
  }

  uint32_t saved_cap_ = 0;
  int w_ = -1;
  std::vector<int> fds_;
};

// Classes other than 1, 2 and 5 are refused except in a walk; ops beyond
// get-next are not supported; an add over a set is a change and a change
// of a missing one an add; store errors come through unchanged.
TEST_F(rtsock_sample, ClassRuleOpsAndStoreErrors) {
  struct {
    set_args a;
    int want;
  } cases[] = {
      {{RTM_OP_ADD, 3}, -EINVAL},        {{RTM_OP_ADD, 0}, -EINVAL},     {{RTM_OP_ADD, 1}, 0},
      {{RTM_OP_ADD, 1}, 0},              {{RTM_OP_ADD, 5, 4}, 0},        {{RTM_OP_ADD, 2, 5}, -EINVAL},
      {{RTM_OP_GET, 2}, -ENOENT},        {{RTM_OP_DELETE, 2}, -ENOENT},  {{RTM_OP_CHANGE, 2}, 0},
      {{RTM_OP_GET, 2}, 0},              {{RTM_OP_DELETE, 2}, 0},        {{RTM_OP_GET, 2}, -ENOENT},
      {{6, 1}, -EOPNOTSUPP},             {{RTM_OP_GETNEXT, 3}, 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(req(c.a), c.want) << "op " << c.a.op << " class " << c.a.cls << " proto " << int(c.a.proto);
    if (c.a.op == RTM_OP_GET || c.a.op == RTM_OP_GETNEXT) {
      auto got = samples(w_);
      EXPECT_EQ(got.size(), c.want == 0 ? 1u : 0u) << "a reply only on success";
    }
  }
  records(w_);
}

// Get answers the stored set; get-next walks in (instance, class,
// protocol) order and ends with ENOENT.
TEST_F(rtsock_sample, GetAndGetNextAnswerStoredSets) {
  ASSERT_EQ(req({RTM_OP_ADD, 2, 1, 4, "b", 1500, 100}), 0);
  ASSERT_EQ(req({RTM_OP_ADD, 1, 3, 4, "b", 64, 10}), 0);
  ASSERT_EQ(req({RTM_OP_ADD, 5, 0, 2, "a", 9, 9}), 0);
  ASSERT_EQ(req({RTM_OP_GET, 2, 1, 4, "b"}), 0);
  auto got = samples(w_);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].clip_size, 1500u);
  EXPECT_EQ(got[0].rate, 100);
  EXPECT_EQ(got[0].hdr.seqno, 91u);
  EXPECT_EQ(got[0].hdr.msglen, 120u) << "the i386 length, whatever the host's record";
  EXPECT_EQ(got[0].hdr.reserved9, 120);
  EXPECT_STREQ(reinterpret_cast<const char *>(got[0].inst_name), "b");

  std::vector<std::vector<int>> walk;
  set_args at{RTM_OP_GETNEXT, 0, 0, 0, nullptr};
  while (req(at) == 0) {
    auto g = samples(w_);
    ASSERT_EQ(g.size(), 1u);
    walk.push_back({g[0].inst_id, g[0].sample_class, g[0].proto, static_cast<int>(g[0].clip_size)});
    at.inst = g[0].inst_id;
    at.cls = g[0].sample_class;
    at.proto = g[0].proto;
    ASSERT_LT(walk.size(), 5u);
  }
  EXPECT_EQ(walk, (std::vector<std::vector<int>>{{2, 5, 0, 9}, {4, 1, 3, 64}, {4, 2, 1, 1500}}));
}

// A backup engine with replicated state applies a request that names no
// instance to the global one; a named request keeps its instance.
TEST_F(rtsock_sample, BackupFillsInTheGlobalInstance) {
  qrv_cap_p->replica = 1;
  rtcb_of(w_)->rtcb_slave_perms |= RTS_PERM_READ | RTS_PERM_WRITE;
  ASSERT_EQ(put_msg(w_, msg({RTM_OP_ADD, 1, 0, 9, "ignored"}, true, false)), 0);
  sample_set *s = pfe_sample_find(1, 1, 0);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s->p.inst_name, "&global_instance");
  EXPECT_EQ(pfe_sample_find(9, 1, 0), nullptr);

  ASSERT_EQ(put_msg(w_, msg({RTM_OP_ADD, 1, 0, 9, "named"}, true, true)), 0);
  ASSERT_NE(pfe_sample_find(9, 1, 0), nullptr);
  EXPECT_STREQ(pfe_sample_find(9, 1, 0)->p.inst_name, "named");
}

TEST_F(rtsock_sample, MasterKeepsAnUnnamedRequestsInstance) {
  ASSERT_EQ(put_msg(w_, msg({RTM_OP_ADD, 2, 0, 7, nullptr}, true, false)), 0);
  EXPECT_NE(pfe_sample_find(7, 2, 0), nullptr);
  EXPECT_EQ(pfe_sample_find(1, 2, 0), nullptr);
}

// Subscribers hear every change; the interface-state reader's delete
// message carries the set's last parameters from the saved copy, and the
// info method answers from it once the set is gone.
TEST_F(rtsock_sample, ReportsAndDeleteFromTheSavedCopy) {
  const int listener = sub(1ull << RTS_KIND_SAMPLE, 4242);
  const int reader = sub(1ull << RTS_KIND_SAMPLE);
  ASSERT_EQ(setopt_v<uint32_t>(reader, 7, RTS_ASYNC_IFSTATE), 0);
  records(reader);

  ASSERT_EQ(req({RTM_OP_ADD, 5, 2, 6, "x", 128, 7}), 0);
  ASSERT_EQ(samples(reader).size(), 1u);
  ASSERT_EQ(req({RTM_OP_CHANGE, 5, 2, 6, "x", 256, 8}), 0);
  struct rts_ifstate *ifs = pfe_sample_find(6, 5, 2)->ifs;
  ASSERT_NE(ifs, nullptr);
  // A delete takes the request's parameters in before the copy is saved.
  ASSERT_EQ(req({RTM_OP_DELETE, 5, 2, 6, "x", 512, 9}), 0);

  auto rep = samples(listener);
  ASSERT_EQ(rep.size(), 3u);
  EXPECT_EQ(rep[0].hdr.op, RTM_OP_ADD);
  EXPECT_EQ(rep[1].clip_size, 256u);
  EXPECT_EQ(rep[2].hdr.op, RTM_OP_DELETE);
  for (const auto &r : rep) EXPECT_EQ(r.hdr.msglen, 120u);

  sample_params info = {};
  EXPECT_EQ(rts_sample_methods.ifstate_info(nullptr, &ifs->rts_ifs_ident, &info), SAMPLE_PARAMS_LEN);
  EXPECT_EQ(info.clip_size, 512u);
  EXPECT_EQ(info.inst_id, 6);
  EXPECT_EQ(rts_sample_methods.ifstate_info(nullptr, &ifs->rts_ifs_ident, nullptr), SAMPLE_PARAMS_LEN);

  auto seen = samples(reader);
  ASSERT_FALSE(seen.empty());
  const sample_msg &d = seen.back();
  EXPECT_EQ(d.hdr.op, RTM_OP_DELETE);
  EXPECT_EQ(d.hdr.msglen, 120u);
  EXPECT_EQ(d.hdr.reserved9, 120);
  EXPECT_EQ(d.clip_size, 512u);
  EXPECT_EQ(d.rate, 9);
  EXPECT_EQ(d.sample_class, 5);
  EXPECT_EQ(d.proto, 2);
  EXPECT_EQ(d.inst_id, 6);
  EXPECT_STREQ(reinterpret_cast<const char *>(d.inst_name), "x");
}

// A report that finds no message memory leaves a gap in the listeners'
// sequence, so they know one was lost.
TEST_F(rtsock_sample, AReportWithoutMemoryBumpsTheSequence) {
  const int listener = sub(1ull << RTS_KIND_SAMPLE, 4242);
  ASSERT_EQ(req({RTM_OP_ADD, 1, 0, 3, "a"}), 0);
  sample_set *s = pfe_sample_find(3, 1, 0);
  ASSERT_NE(s, nullptr);
  rtsm_alloc_failures = 1;
  (void)rts_samp_report(RTM_OP_CHANGE, s);
  EXPECT_EQ(rtsm_alloc_failures, 0);
  (void)rts_samp_report(RTM_OP_CHANGE, s);
  auto rep = samples(listener);
  ASSERT_EQ(rep.size(), 2u);
  EXPECT_EQ(rep[0].hdr.op, RTM_OP_ADD);
  EXPECT_EQ(rep[1].hdr.seqno, rep[0].hdr.seqno + 2) << "the lost report took a sequence number";
}

}  // namespace
}  // namespace rtst
