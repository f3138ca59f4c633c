// Reply waits and the statistics requests built on them. The waits sleep
// as thread 0 of started kernel threads, whose idle thread turns the
// clock: while the waiter sleeps, the case deletes, replaces or wakes its
// object once, and the clock then runs on to the wait's 100 ticks. The
// requests go to forwarding engines played by the test peer over real
// reliable-datagram connections, which answer, answer late or never.

#include "pfestat_fixture.h"

#include "../net/ifnet_fixture.h"
#include "../support/kernel_threads.h"
#include "../support/kmem_hooks.h"
#include "kernel_names.h"
#include "idl/ifvc_idl.h"
#include "net/if_stats.h"
#include "net/if_tree.h"
#include "net/if_vc.h"
#include "netpfe/if_pfe.h"
#include "netpfe/if_pfe_config.h"
#include "netpfe/if_pfe_qcount.h"
#include "netpfe/if_pfe_tlv.h"
#include "netpfe/if_pfe_wait.h"
#include "netpfe/pfestat.h"
#include "netpfe/if_pfe_objctx.h"
#include "netrtsock/rts_ifvcmsg.h"
#include "netrtsock/rtsock.h"
#include "peer/ifm_stats_answer.h"
#include "sys/callout.h"
#include "sys/errno.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tnpt {
namespace {

// ---- the waits ----

class if_pfe_cfg_wait : public ::testing::Test {
 protected:
  void SetUp() override {
    h_ = std::make_unique<iftest::hierarchy>();
    kmem::log().clear();
  }
  void TearDown() override {
    for (ifd_t *d : devs_)
      if (ifd_find(d->ifd_name, static_cast<unsigned>(strlen(d->ifd_name))) == d) ifd_remove(d);
    h_.reset();
  }
  ifd_t *device(const char *name, uint16_t index, uint32_t gen = 200) {
    ifd_t *d = h_->device(name, index);
    d->ifd_gennum = gen;
    devs_.push_back(d);
    return d;
  }
  ifl_t *unit(ifd_t *d, uint32_t subunit, uint32_t index, uint32_t gen = 300) {
    ifl_t *l = h_->unit(d, subunit, index);
    l->ifl_gennum = gen;
    return l;
  }
  static void unit_gone(ifl_t *l) {
    itable32_remove(iftable[0], &l->ifl_index);
    ifl_remove(l);
  }
  struct ifvc *circuit(ifl_t *l, uint32_t num, uint32_t q922) {
    struct ifvc &vc = vcs_.emplace_back();
    vc.ifvc_vcdlci = q922;
    ifvc_add(l, &vc, num);
    return &vc;
  }

  // What a wait gave, how long it slept and what it logged, when `meanwhile`
  // runs once while it sleeps.
  struct outcome {
    int result;
    int slept;
    std::vector<std::pair<int, std::string>> log;
  };
  static outcome run(const std::function<int()> &wait, const std::function<void()> &meanwhile) {
    bool done = meanwhile == nullptr;
    kernel_threads_on_idle([&] {
      if (!done) {
        done = true;
        meanwhile();
      }
    });
    kmem::log().clear();
    const int t0 = ticks;
    const int r = wait();
    const int slept = ticks - t0;
    kernel_threads_on_idle(nullptr);
    return {r, slept, kmem::log()};
  }

  std::unique_ptr<iftest::hierarchy> h_;
  std::vector<ifd_t *> devs_;
  std::deque<struct ifvc> vcs_;
};

// A point-to-multipoint device whose channel of a circuit is the word the
// circuit keeps in its address.
int chan_of_circuit(ifd_t *, int code, const void *key, uint16_t *chan) {
  if (code != 2) return EINVAL;
  *chan = static_cast<uint16_t>(static_cast<const struct ifvc *>(key)->ifvc_vcdlci);
  return 0;
}
constexpr struct ifd_pfe_ops kChannelOps = {nullptr, chan_of_circuit, nullptr, nullptr, nullptr, nullptr};

TEST_F(if_pfe_cfg_wait, DeviceWaitsCheckIndexAndGeneration) {
  in_started_kernel([&] {
    // Deleted, and its index given to a new device.
    ifd_t *d = device("ge-0/0/1", 7);
    outcome o = run([&] { return if_pfe_ifd_tsleep(d, "ifdwait"); },
                    [&] {
                      ifd_remove(d);
                      ift_remove(&ifdevtable, 7);
                      device("ge-0/0/9", 7);
                    });
    EXPECT_EQ(o.result, ENOENT);
    ASSERT_EQ(o.log.size(), 1u);
    EXPECT_EQ(o.log[0].first, 7);
    EXPECT_EQ(o.log[0].second.rfind("if_pfe_ifd_tsleep: index 7 reused: ifd was ", 0), 0u) << o.log[0].second;
    EXPECT_NE(o.log[0].second.find(" for ge-0/0/9\n"), std::string::npos) << o.log[0].second;

    // The same device re-created under a new generation; its waker ends
    // the sleep early.
    ifd_t *g = device("ge-0/0/2", 8);
    int chan = 0;
    o = run([&] { return if_pfe_ifd_generic_tsleep(g, &chan, "ifdwait"); },
            [&] {
              g->ifd_gennum = 201;
              if_pfe_ifd_generic_wakeup(&chan);
            });
    EXPECT_EQ(o.result, ENOENT);
    EXPECT_LT(o.slept, IF_PFE_WAIT_TICKS);
    ASSERT_EQ(o.log.size(), 1u);
    EXPECT_EQ(o.log[0], (std::pair<int, std::string>{
                            7, "if_pfe_ifd_generic_tsleep: index 8 reused: generation was 200 now 201 for ge-0/0/2\n"}));

    // Nobody wakes it: the timeout, once the device is still there.
    ifd_t *s = device("ge-0/0/3", 9);
    o = run([&] { return if_pfe_ifd_tsleep(s, "ifdwait"); }, nullptr);
    EXPECT_EQ(o.result, EWOULDBLOCK);
    EXPECT_EQ(o.slept, IF_PFE_WAIT_TICKS);
    EXPECT_TRUE(o.log.empty());

    // Woken on its own channel, and on a queue-statistics channel.
    o = run([&] { return if_pfe_ifd_tsleep(s, "ifdwait"); }, [&] { if_pfe_ifd_wakeup(s); });
    EXPECT_EQ(o.result, 0);
    EXPECT_LT(o.slept, IF_PFE_WAIT_TICKS);
    int qs = 0;
    o = run([&] { return if_pfe_ifd_qs_tsleep(&qs, s, "qstat"); }, [&] { if_pfe_ifd_qs_wakeup(&qs); });
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.log.size(), 0u);

    // A queue-statistics wait without a channel does not sleep.
    o = run([&] { return if_pfe_ifd_qs_tsleep(nullptr, s, "qstat"); }, nullptr);
    EXPECT_EQ(o.result, EINVAL);
    EXPECT_EQ(o.slept, 0);

    // Gone with its index free: no line to log.
    o = run([&] { return if_pfe_ifd_qs_tsleep(&qs, s, "qstat"); },
            [&] {
              ifd_remove(s);
              ift_remove(&ifdevtable, 9);
            });
    EXPECT_EQ(o.result, ENOENT);
    EXPECT_TRUE(o.log.empty());
  });
}

TEST_F(if_pfe_cfg_wait, UnitFamilyAndCircuitWaitsFindTheirObjectAgain) {
  in_started_kernel([&] {
    ifd_t *d = device("so-1/0/0", 20);
    struct Case {
      const char *what;
      std::function<int()> wait;
      std::function<void()> meanwhile;
      int result;
    };
    ifl_t *l1 = unit(d, 1, 501), *l2 = unit(d, 2, 502), *l3 = unit(d, 3, 503);
    iff_t *f1 = h_->family(l1, 2), *f2 = h_->family(l2, 2);
    f1->iff_gennum = 40;
    // A frame-relay unit finds its circuit by DLCI: 0x1841 carries DLCI 100.
    ifl_t *fr = unit(d, 4, 504);
    struct ifvc *v1 = circuit(fr, 100, 0x1841), *v2 = circuit(fr, 101, 0x1851);
    // A point-to-multipoint unit finds it by the channel its device gives.
    ifd_t *p2mp = device("at-1/0/0", 21);
    p2mp->ifd_pfe_ops = &kChannelOps;
    ifl_t *mp = unit(p2mp, 0, 505);
    mp->ifl_subtype = 1;
    // Channel 85 (DLCI 5 as an address) names circuit 85; circuit 86's
    // channel is 90, under which nothing is found.
    struct ifvc *v3 = circuit(mp, 85, 85), *v4 = circuit(mp, 86, 90);
    const Case cases[] = {
        {"unit woken", [&] { return if_pfe_ifl_tsleep(l1, "iflwait"); }, [&] { if_pfe_ifl_wakeup(l1); }, 0},
        {"unit not woken", [&] { return if_pfe_ifl_tsleep(l1, "iflwait"); }, nullptr, EWOULDBLOCK},
        {"unit re-created under a new generation", [&] { return if_pfe_ifl_tsleep(l2, "iflwait"); },
         [&] { l2->ifl_gennum++; }, ENOENT},
        {"family woken", [&] { return if_pfe_iff_tsleep(f1, "iffwait"); }, [&] { if_pfe_iff_wakeup(f1); }, 0},
        {"family re-created under a new generation", [&] { return if_pfe_iff_tsleep(f1, "iffwait"); },
         [&] { f1->iff_gennum = 41; }, ENOENT},
        {"family's unit deleted", [&] { return if_pfe_iff_tsleep(f2, "iffwait"); }, [&] { unit_gone(l2); },
         ENOENT},
        {"family deleted", [&] { return if_pfe_iff_tsleep(f1, "iffwait"); }, [&] { iff_remove(f1); }, ENOENT},
        {"circuit found by its DLCI", [&] { return if_pfe_ifvc_tsleep(fr, v1, "vcwait"); },
         [&] { if_pfe_ifvc_wakeup(v1); }, 0},
        {"circuit deleted", [&] { return if_pfe_ifvc_tsleep(fr, v2, "vcwait"); }, [&] { ifvc_remove(v2); },
         ENOENT},
        {"circuit found by its channel", [&] { return if_pfe_ifvc_tsleep(mp, v3, "vcwait"); },
         [&] { if_pfe_ifvc_wakeup(v3); }, 0},
        {"circuit whose channel names nothing", [&] { return if_pfe_ifvc_tsleep(mp, v4, "vcwait"); },
         [&] { if_pfe_ifvc_wakeup(v4); }, ENOENT},
        {"circuit's unit deleted", [&] { return if_pfe_ifvc_tsleep(fr, v1, "vcwait"); }, [&] { unit_gone(fr); },
         ENOENT},
        {"unit deleted", [&] { return if_pfe_ifl_tsleep(l3, "iflwait"); }, [&] { unit_gone(l3); }, ENOENT},
    };
    for (const Case &c : cases) {
      outcome o = run(c.wait, c.meanwhile);
      EXPECT_EQ(o.result, c.result) << c.what;
      if (c.result == 0) EXPECT_LT(o.slept, IF_PFE_WAIT_TICKS) << c.what;
      if (c.result == EWOULDBLOCK) EXPECT_EQ(o.slept, IF_PFE_WAIT_TICKS) << c.what;
      for (const auto &l : o.log) EXPECT_EQ(l.second.find("reused"), std::string::npos) << c.what << ": " << l.second;
    }
  });
}

// ---- statistics requests ----

class if_pfe_cfg_wait_stats : public PfeStat {
 protected:
  void SetUp() override {
    PfeStat::SetUp();
    if_pfe_msg_init();
    h_ = std::make_unique<iftest::hierarchy>();
    ptype_.pt_stats_bits = 0x03;
    ptype_.pt_max_ipc_send = 16384;
    ptype_.pt_sockbuf = 65536;
    tnp_peer::ifm_stats_config() = {};
    kmem::log().clear();
  }
  void TearDown() override {
    for (ifl_t *l : units_)
      if (l->ifl_stats != nullptr) {
        kern_free(l->ifl_stats, M_IFSTAT);
        l->ifl_stats = nullptr;
      }
    for (ifd_t *d : devs_) {
      ifl_walk(d, [](void *, ifl_t *l) { return if_pfe_iflconfig_delete(l); }, nullptr);
      if_pfe_ifd_context_free(d);
      if (ifd_find(d->ifd_name, static_cast<unsigned>(strlen(d->ifd_name))) == d) ifd_remove(d);
    }
    for (struct ifvc *vc : vcs_) {
      for (int i : {IFVC_STATS_CUR, IFVC_STATS_BASE})
        if (vc->ifvc_stats[i] != nullptr) kern_free(vc->ifvc_stats[i], M_IFSTAT);
      if_pfe_ifvc_ctx_free(vc);
    }
    h_.reset();
    PfeStat::TearDown();
  }
  // An engine of slot 1 that takes every interface message.
  engine &fpc(uint32_t index) {
    engine &e = add_engine(10, index);
    e.p->peer_slot = 1;
    e.p->peer_ptype = &ptype_;
    for (int st = 0; st <= PFE_RCV_IFM_MAX_SUBTYPE; st++)
      e.p->peer_rcv_table[PFE_RCV_IFM_CODES + st] = PFE_RCV_SLOT_OR_ALL;
    return e;
  }
  ifd_t *device(const char *name, uint16_t index, uint16_t queues = 0, uint32_t qflags = 0) {
    ifd_t *d = h_->device(name, index);
    d->ifd_media.ifm_fpc_slot = 1;
    d->ifd_flags |= IFDF_PRESENT;
    d->ifd_gennum = 200 + index;
    struct if_pfe_ifd_context *c = if_pfe_ifd_context_get(d);
    c->queues = queues;
    c->qflags = qflags;
    c->opts.trace_flags = IF_PFE_TRACE_DEBUG;
    devs_.push_back(d);
    return d;
  }
  // A unit with its context, and the queue-statistics set of `queues`
  // egress and `ingress` ingress queues when asked for.
  ifl_t *unit(ifd_t *d, uint32_t subunit, uint32_t index, int queues = -1, uint16_t ingress = 0) {
    ifl_t *l = h_->unit(d, subunit, index);
    l->ifl_gennum = 300 + index;
    units_.push_back(l);
    EXPECT_EQ(if_pfe_ifl_add(l), 0);
    if (queues >= 0) {
      EXPECT_EQ(if_pfe_ifl_qstats_alloc(l->ifl_pfe, static_cast<uint16_t>(queues), ingress), 0);
      // Room for the word, the four block TLVs' heads and their blocks.
      l->ifl_pfe->tlv_stat_size = 480 * (queues + ingress) + (ingress != 0 ? 56 : 48);
    }
    return l;
  }
  static bool logged(int priority, const std::string &line) {
    for (const auto &l : kmem::log())
      if (l.first == priority && l.second == line) return true;
    return false;
  }
  // The subtypes of interface-management commands an engine received.
  static std::vector<uint16_t> commands(const engine &e) {
    std::vector<uint16_t> out;
    for (const auto &c : e.s.seen)
      if (c.type == 3) out.push_back(c.subtype);
    return out;
  }
  // The TLVs of a reply: type, length and where the value starts.
  struct tlv {
    uint16_t type, len;
    const uint8_t *value;
  };
  static std::vector<tlv> tlvs(const struct ifallstats &r) {
    std::vector<tlv> out;
    for (uint32_t at = 0; at + 4 <= r.ias_tlv_len;) {
      uint16_t head[2];
      memcpy(head, r.ias_tlv + at, sizeof head);
      out.push_back({head[0], head[1], r.ias_tlv + at + 4});
      if (head[1] < 4) break;
      at += head[1];
    }
    return out;
  }

  std::unique_ptr<iftest::hierarchy> h_;
  std::vector<ifd_t *> devs_;
  std::vector<ifl_t *> units_;
  std::vector<struct ifvc *> vcs_;
  std::deque<struct ifvc> vc_store_;
  struct peertype_t ptype_ = {};
};

int no_stat(ifd_t *, int, ifl_t *, int, void *) { return 0; }

TEST_F(if_pfe_cfg_wait_stats, DeviceTrafficFromEveryEngine) {
  engine &e0 = fpc(0), &e1 = fpc(1);
  e1.s.base = 2000;
  ifd_t *d = device("ge-1/0/0", 30);
  struct ifallstats rec = {};
  EXPECT_EQ(ifd_get_traffic_stats(nullptr, 4, &rec, d), EOPNOTSUPP);
  EXPECT_EQ(ifd_get_traffic_stats(nullptr, 3, &rec, nullptr), ENOENT);
  // Without a statistics operation nothing is asked: the kernel's counters.
  EXPECT_EQ(ifd_get_traffic_stats(nullptr, 3, &rec, d), 0);
  EXPECT_TRUE(commands(e0).empty());
  EXPECT_EQ(rec.ias_counters, d->ifd_stats);
  EXPECT_EQ(rec.ias_counters2, d->ifd_stats2);
  // With one, every engine is asked and their counters are summed.
  d->ifd_ops.stat = no_stat;
  rec = {};
  EXPECT_EQ(ifd_get_traffic_stats(nullptr, 3, &rec, d), 0);
  EXPECT_EQ(commands(e0), std::vector<uint16_t>{5});
  EXPECT_EQ(commands(e1), std::vector<uint16_t>{5});
  EXPECT_EQ(rec.ias_counters, d->ifd_stats);
  struct if_pfe_ifstats pub;
  memcpy(&pub, d->ifd_stats, IF_PFE_IFSTATS_LEN);
  EXPECT_EQ(pub.is_ipackets, 3000u) << "counter 0 of both replies";
  EXPECT_EQ(pub.is_obytes, 3006u) << "counter 3 of both replies";
  // A record that already points somewhere keeps it.
  const uint8_t mine[4] = {};
  rec.ias_counters = mine;
  EXPECT_EQ(ifd_get_traffic_stats(nullptr, 3, &rec, d), 0);
  EXPECT_EQ(rec.ias_counters, mine);
  // Engines that never answer: the tracker gives up, the trace says so and
  // the caller gets the counters held.
  e0.s.mode = e1.s.mode = tnp_peer::stats_script::never;
  kmem::log().clear();
  EXPECT_EQ(ifd_get_traffic_stats(nullptr, 3, &rec, d), 0);
  EXPECT_TRUE(logged(7, "if_pfe_pos_ifdstat: timed out\n"));
  // A request that cannot be made is the caller's error, not the counters
  // held: nothing was asked.
  e0.s.mode = e1.s.mode = tnp_peer::stats_script::whole;
  e0.s.seen.clear();
  kmem::fail_nowait(true);
  EXPECT_EQ(ifd_get_traffic_stats(nullptr, 3, &rec, d), ENOMEM);
  kmem::fail_nowait(false);
  EXPECT_TRUE(commands(e0).empty());
  // The device deleted and its index reused while the engines are asked:
  // the record is left alone.
  bool replaced = false;
  pfestat_sleeper = [&](struct pfestat_req *req, int timo) {
    if (!replaced) {
      replaced = true;
      ifd_remove(d);
      ift_remove(&ifdevtable, 30);
      device("ge-1/0/9", 30);
    }
    return sleep_for(req, timo);
  };
  rec = {};
  EXPECT_EQ(ifd_get_traffic_stats(nullptr, 3, &rec, d), ENOENT);
  EXPECT_EQ(rec.ias_counters, nullptr);
}

TEST_F(if_pfe_cfg_wait_stats, UnitQueueStatisticsBecomeTlvs) {
  engine &e = fpc(0);
  tnp_peer::ifm_stats_config().queues = 8;
  ifd_t *d = device("xe-1/0/0", 31, 8);
  d->ifd_options = IFD_OPT_PER_UNIT_SCHED;
  // A queued device's unit without its set cannot be reported.
  ifl_t *bare = unit(d, 0, 600);
  struct ifallstats rec = {};
  EXPECT_EQ(if_pfe_iflstat(d, 4, bare, 0, &rec), -1);
  EXPECT_TRUE(commands(e).empty()) << "refused before anything is sent";
  ifl_t *l = unit(d, 1, 601, 8);
  const struct if_pfe_ifl_qstats *q = l->ifl_pfe->qstats;
  EXPECT_EQ(if_pfe_iflstat(d, 4, l, 0, &rec), -1) << "no TLV buffer";
  rec.ias_block = if_pfe_alloc_l_tlv_stat(l);
  ASSERT_NE(rec.ias_block, nullptr);
  e.s.seen.clear();
  ASSERT_EQ(if_pfe_iflstat(d, 4, l, 0, &rec), 0);
  EXPECT_EQ(commands(e), (std::vector<uint16_t>{127, 25})) << "queue set and unit counters";
  EXPECT_EQ(rec.ias_counters, l->ifl_stats);
  EXPECT_EQ(rec.ias_counters2, l->ifl_stats2);
  EXPECT_EQ(rec.ias_tlv, rec.ias_block);
  EXPECT_EQ(rec.ias_tlv_len, 3872) << "8 + (1928 + 4) x 2";
  std::vector<tlv> t = tlvs(rec);
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].type, 179);
  EXPECT_EQ(t[0].len, 8);
  EXPECT_EQ(memcmp(t[0].value, &q->flags, 4), 0);
  EXPECT_EQ(t[1].type, 107);
  EXPECT_EQ(t[1].len, 1932);
  EXPECT_EQ(memcmp(t[1].value, q->egress, 1928), 0) << "the whole block, count header first";
  EXPECT_EQ(q->egress->qb_q[7].qc_counter[0], 1007u) << "the engine's count of queue 7";
  EXPECT_EQ(t[2].type, 108);
  EXPECT_EQ(memcmp(t[2].value, q->egress_saved, 1928), 0);
  // A clear keeps the current blocks as the saved ones.
  EXPECT_EQ(if_pfe_iflstat(d, 6, l, 0, nullptr), 0);
  EXPECT_EQ(memcmp(q->egress_saved, q->egress, 1928), 0);
  // A buffer smaller than the TLVs is not overrun.
  l->ifl_pfe->tlv_stat_size = 3871;
  struct ifallstats small = {};
  small.ias_block = if_pfe_alloc_l_tlv_stat(l);
  EXPECT_EQ(if_pfe_iflstat(d, 4, l, 0, &small), -1);
  EXPECT_EQ(small.ias_tlv_len, 0);
  ifl_release_ifallstats(&small);
  ifl_release_ifallstats(&rec);
}

TEST_F(if_pfe_cfg_wait_stats, IngressBlocksAndPolicersOfAUnit) {
  engine &e = fpc(0);
  tnp_peer::ifm_stats_config().queues = 4;
  ifd_t *d = device("xe-1/1/0", 32, 4, IF_PFE_QF_INGRESS);
  d->ifd_options = IFD_OPT_HIER_SCHED;
  ifl_t *l = unit(d, 0, 610, 4, 4);
  l->ifl_pfe->l2pol = 0x2;
  uint8_t pol[IFL_POLSTATS_SIZE], base[IFL_POLSTATS_SIZE] = {};
  memset(pol, 0x5a, sizeof pol);
  l->ifl_polstats = pol;
  l->ifl_polstats_base = base;
  struct ifallstats rec = {};
  rec.ias_block = if_pfe_alloc_l_tlv_stat(l);
  ASSERT_EQ(if_pfe_iflstat(d, 5, l, 0, &rec), 0);
  std::vector<uint16_t> sent = commands(e);
  EXPECT_NE(std::find(sent.begin(), sent.end(), 165), sent.end()) << "the ingress set is asked for";
  EXPECT_TRUE(logged(7, "Layer policer stats present; in = 0 out = 1\n"));
  std::vector<tlv> t = tlvs(rec);
  ASSERT_EQ(t.size(), 5u);
  const uint16_t types[] = {179, 107, 108, 173, 174};
  for (size_t i = 0; i < 5; i++) EXPECT_EQ(t[i].type, types[i]) << i;
  EXPECT_EQ(t[3].len, 972);
  EXPECT_EQ(rec.ias_tlv_len, 8 + 4 * 972);
  const struct if_pfe_ifl_qstats *q = l->ifl_pfe->qstats;
  EXPECT_EQ(memcmp(t[3].value, q->ingress, 968), 0);
  // Operations other than get, get-next and clear change nothing.
  EXPECT_EQ(if_pfe_iflstat(d, 2, l, 0, nullptr), 0);
  EXPECT_EQ(base[0], 0);
  EXPECT_EQ(if_pfe_iflstat(d, 6, l, 0, nullptr), 0);
  EXPECT_EQ(memcmp(q->ingress_saved, q->ingress, 968), 0);
  EXPECT_EQ(memcmp(base, pol, sizeof pol), 0) << "the policer counters are kept as cleared";
  l->ifl_polstats = l->ifl_polstats_base = nullptr;
  ifl_release_ifallstats(&rec);
}

// A family's or a circuit's statistics context goes with it: the request
// it held and the counters the engines filled are not found again by an
// object made later in its place.
TEST_F(if_pfe_cfg_wait_stats, StatisticsContextsGoWithTheirObjects) {
  ifd_t *d = device("so-1/2/1", 34);
  ifl_t *l = unit(d, 0, 621);
  const int64_t blocks = kmem::blocks(M_IFSTAT);
  iff_t *f = h_->family(l, 2);
  struct if_pfe_iff_ctx *fc = if_pfe_iff_ctx_get(f);
  ASSERT_NE(fc, nullptr);
  EXPECT_EQ(if_pfe_iff_ctx_get(f), fc) << "one context per family";
  fc->xc_published = static_cast<uint8_t *>(kern_malloc(68, M_IFSTAT, M_WAITOK | M_ZERO));
  fc->xc_published[0] = 0x5a;
  struct pfestat_req *held = reinterpret_cast<struct pfestat_req *>(&fc);  // only its presence is read
  fc->xc_stats_req = held;
  iff_remove(f);
  EXPECT_EQ(f->iff_pfe_stats, nullptr);
  EXPECT_EQ(kmem::blocks(M_IFSTAT), blocks) << "the context and its counters are freed";
  iff_add(l, f);  // a family in the same place
  struct pfestat_req *pending = nullptr;
  EXPECT_FALSE(iff_pfestat_req_pending(f, &pending)) << "no request inherited";
  EXPECT_EQ(if_pfe_iff_ctx_get(f)->xc_published, nullptr) << "no counters inherited";
  iff_remove(f);

  struct ifvc &vc = vc_store_.emplace_back();
  ifvc_add(l, &vc, 200);
  vcs_.push_back(&vc);
  const int64_t with_vc = kmem::blocks(M_IFSTAT);
  struct if_pfe_ifvc_ctx *vcc = if_pfe_ifvc_ctx_get(&vc);
  ASSERT_NE(vcc, nullptr);
  vcc->vc_index = 200;
  vcc->vc_published = static_cast<uint8_t *>(kern_malloc(44, M_IFSTAT, M_WAITOK | M_ZERO));
  ifvc_remove(&vc);
  EXPECT_EQ(vc.ifvc_pfe_stats, nullptr);
  EXPECT_EQ(kmem::blocks(M_IFSTAT), with_vc);
  ifvc_add(l, &vc, 200);
  EXPECT_EQ(if_pfe_ifvc_ctx_get(&vc)->vc_index, 0u) << "the engines' index of the circuit that went is not kept";
  ifvc_remove(&vc);
}

TEST_F(if_pfe_cfg_wait_stats, CircuitStatisticsAndTheirClear) {
  engine &e = fpc(0);
  // The daemon's circuit request being served, which the relay to the
  // line-card chassis passes on.
  struct ifvc_msg asked = {};
  asked.hdr.version = RTS_IFVC_VERSION;
  asked.hdr.type = RTM_IFVC;
  asked.hdr.msglen = sizeof asked;
  struct rtcb rp = {};
  rp.rtcb_idlhdr = &asked.hdr;
  rts_set_current_rtcb(&rp);
  struct served {
    ~served() { rts_set_current_rtcb(nullptr); }
  } served_until_the_end;
  // A forwarding engine takes no relayed circuit request.
  e.p->peer_rcv_table[PFE_RCV_IFM_CODES + 140] = PFE_RCV_NO;
  ifd_t *d = device("so-1/2/0", 33);
  ifl_t *l = unit(d, 0, 620);
  struct ifvc &vc = vc_store_.emplace_back();
  vc.ifvc_vcdlci = 0x1841;  // DLCI 100
  ifvc_add(l, &vc, 100);
  vcs_.push_back(&vc);
  // The engines know the circuit by its number.
  if_pfe_ifvc_ctx_get(&vc)->vc_index = 100;
  struct Case {
    const char *what;
    int flag;
    uint32_t status;
    bool deleted;
  } skipped[] = {{"asked not to", 1, 0, false}, {"a unit without circuit counters", 0, 0x10, false},
                 {"a deleted circuit", 0, 0, true}};
  for (const Case &c : skipped) {
    l->ifl_status = c.status;
    ifl_t *owner = vc.ifvc_ifl;
    if (c.deleted) vc.ifvc_ifl = nullptr;
    EXPECT_EQ(if_pfe_fr_dlcistats(l, 4, &vc, c.flag), 0) << c.what;
    vc.ifvc_ifl = owner;
    EXPECT_TRUE(commands(e).empty()) << c.what;
  }
  l->ifl_status = 0;
  vc.ifvc_stats[IFVC_STATS_CUR] = static_cast<uint8_t *>(kern_malloc(IFVC_STATS_SIZE, M_IFSTAT, M_WAITOK | M_ZERO));
  ASSERT_EQ(if_pfe_fr_dlcistats(l, 4, &vc, 0), 0);
  ASSERT_EQ(e.s.seen.size(), 1u);
  EXPECT_EQ(e.s.seen[0].subtype, 82);
  const bytes &cmd = e.s.seen[0].payload;
  EXPECT_EQ((cmd[0] << 24 | cmd[1] << 16 | cmd[2] << 8 | cmd[3]), 620) << "the unit";
  EXPECT_EQ((cmd[4] << 24 | cmd[5] << 16 | cmd[6] << 8 | cmd[7]), 100) << "the circuit";
  EXPECT_EQ(vc.ifvc_stats[IFVC_STATS_BASE], nullptr) << "a get saves nothing";
  memset(vc.ifvc_stats[IFVC_STATS_CUR], 0x33, IFVC_STATS_SIZE);
  ASSERT_EQ(if_pfe_fr_dlcistats(l, 6, &vc, 0), 0);
  ASSERT_NE(vc.ifvc_stats[IFVC_STATS_BASE], nullptr) << "the saved record is made on the first clear";
  EXPECT_EQ(memcmp(vc.ifvc_stats[IFVC_STATS_BASE], vc.ifvc_stats[IFVC_STATS_CUR], IFVC_STATS_SIZE), 0);
  // No memory for the saved record.
  kern_free(vc.ifvc_stats[IFVC_STATS_BASE], M_IFSTAT);
  vc.ifvc_stats[IFVC_STATS_BASE] = nullptr;
  e.s.mode = tnp_peer::stats_script::never;
  // Memory runs out while the engines are waited for.
  pfestat_sleeper = [&](struct pfestat_req *req, int timo) {
    const int r = sleep_for(req, timo);
    kmem::fail_from(1);
    return r;
  };
  EXPECT_EQ(if_pfe_fr_dlcistats(l, 6, &vc, 0), ENOMEM);
  kmem::fail_from(0);
  EXPECT_EQ(vc.ifvc_stats[IFVC_STATS_BASE], nullptr);
}

}  // namespace
}  // namespace tnpt
