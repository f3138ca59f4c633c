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
#include "net/if_stats.h"
#include "net/if_tree.h"
#include "net/if_vc.h"
#include "netpfe/if_pfe.h"
#include "netpfe/if_pfe_qcount.h"
#include "netpfe/if_pfe_wait.h"
#include "netpfe/pfe_stat87b_interim.h"
#include "peer/cfg89a_ifm_stats.h"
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

}  // namespace
}  // namespace tnpt
