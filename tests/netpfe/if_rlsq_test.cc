// Redundant link-services bundles: the redundancy machine walked through
// every transition with the lines it logs and what it tells the multilink
// layer, the operator switchover and trigger-link TLVs, device creation,
// unit configuration and the member family, and the counters a bundle
// keeps across switchovers.
//
// The bundle device and unit are made by the driver; its two members are
// link-services ports of the test hierarchy whose health the multilink
// stand-in holds, each with a unit carrying the redundancy family that
// names the bundle unit. The multilink table is the tests' recording one.

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "agg_fixture.h"
#include "idl/ifppp_idl.h"
#include "idl/rts_idl.h"
#include "net/if_dl.h"
#include "net/if_fr.h"
#include "ml_recording_table.h"
#include "net/if_ml_platform.h"
#include "net/if_tree.h"
#include "netpfe/if_pfe.h"
#include "netpfe/if_pfe_media.h"
#include "netpfe/if_pfe_qcount.h"
#include "netpfe/if_rlsq.h"
#include "netrtsock/rtsm.h"
#include "sys/errno.h"
#include "sys/module.h"
#include "sys/syslog.h"

namespace tnpt {
// The binding of a configured bundle's pending members, counted on its way
// in: [0] multilink PPP, [1] multilink frame relay.
int rlsq_links_added[2];
extern "C" {
int __real_mlppp_add_links_to_bundle(ifd_t *ifd, ifl_t *bundle, int op);
int __real_mlfr_add_links_to_bundle(ifd_t *ifd, ifl_t *bundle, int op);
int __wrap_mlppp_add_links_to_bundle(ifd_t *ifd, ifl_t *bundle, int op) {
  rlsq_links_added[0]++;
  return __real_mlppp_add_links_to_bundle(ifd, bundle, op);
}
int __wrap_mlfr_add_links_to_bundle(ifd_t *ifd, ifl_t *bundle, int op) {
  rlsq_links_added[1]++;
  return __real_mlfr_add_links_to_bundle(ifd, bundle, op);
}
}

namespace {

constexpr uint16_t kBundleIndex = 800;

struct ifmedia *media_rec(ifmedia_t *m) { return reinterpret_cast<struct ifmedia *>(m); }

// An add request for a bundle device.
struct add_req {
  ifmedia_t m = {};
  struct ifdconfig_req req = {};
  explicit add_req(uint16_t index, uint16_t port = IFDP_RLSQ, uint8_t nic = IFM_FPC_NONE, uint8_t pic = 0) {
    m.ifm_fpc_slot = nic;
    media_rec(&m)->pic = pic;
    m.ifm_porttype = port;
    req.idr_media = &m;
    req.idr_index = index;
  }
};

// The link-level address of a member family: the bundle record (name,
// name length, primary byte) as its address bytes.
struct member_sdl {
  uint8_t b[12 + 15] = {};
  member_sdl(const char *bundle, uint8_t primary, uint8_t type = 244, uint8_t alen = 15) {
    b[0] = sizeof b;
    b[1] = 18;
    b[8] = type;
    b[SDL_ALEN] = alen;
    const size_t n = strlen(bundle);
    memcpy(b + SDL_DATA, bundle, n);
    b[SDL_DATA + 13] = static_cast<uint8_t>(n);
    b[SDL_DATA + 14] = primary;
  }
  struct sockaddr *sa() { return reinterpret_cast<struct sockaddr *>(b); }
};

class Rlsq : public Agg {
 public:
  // A link-services member: its device, unit and what the multilink layer
  // and the engines count for it.
  struct member_rec {
    ifd_t *dev = nullptr;
    ifl_t *unit = nullptr;
    struct if_pfe_ifd_context ctx = {};
    struct if_pfe_ifl_context uctx = {};
    struct ml_ifl_stats area = {};
    struct ml_mlp_ifd_stats mlp = {};
    struct if_pfe_ifl_qstats qset = {};
    std::vector<uint8_t> egress;
    std::array<uint8_t, IF_PFE_IFSTATS_LEN> unit_stats = {};
    bool joined = false;
    member_sdl sdl{"rlsq0.0", 0};
  };

 protected:

  void SetUp() override {
    devbuf_ = kmem::blocks(M_DEVBUF);
    Agg::SetUp();
    saved_ml_ = if_pfe_drv_ml_get_apis();
    (void)if_pfe_drv_ml_set_apis(&ml_recording_apis);
    ml_recording_reset();
    saved_agg_links_ = agg_max_links;
    b_ = add("rlsq0", kBundleIndex);
    ASSERT_NE(b_, nullptr);
    b_->ifd_pfe->opts.trace_flags = IF_PFE_TRACE_DEBUG | IF_PFE_TRACE_CREATE;
    struct iflconfig_req r = {};
    r.ilr_subunit = 0;
    r.ilr_index = 700;
    ASSERT_EQ(rlsq_mfr_iflconfig(b_, nullptr, IFOP_ADD, &r, &u_), 0);
    ASSERT_NE(u_, nullptr);
    ASSERT_EQ(if_pfe_rlsq_iflconfig(u_, IFOP_ADD, &r), 0);
  }

  void TearDown() override {
    for (auto &m : members_) leave(m);
    if (u_ != nullptr) {
      EXPECT_EQ(if_pfe_rlsq_iflconfig(u_, IFOP_DELETE, nullptr), 0);
      EXPECT_EQ(rlsq_mfr_iflconfig(b_, u_, IFOP_DELETE, nullptr, nullptr), 0);
    }
    for (ifd_t *d : devs_) EXPECT_EQ(rlsq_ifdconfig(d, IFOP_DELETE, nullptr), 0);
    for (auto &m : members_) {
      ml_ifd_forget(m.dev);
      ifd_q_stats_free(&m.ctx);
      m.dev->ifd_pfe = nullptr;
    }
    members_.clear();
    (void)if_pfe_drv_ml_set_apis(saved_ml_);
    ml_recording_reset();
    agg_max_links = saved_agg_links_;
    Agg::TearDown();
    // The bundle unit's next-hop records went with it.
    EXPECT_EQ(kmem::blocks(M_DEVBUF), devbuf_);
  }

  ifd_t *add(const char *name, uint16_t index) {
    add_req r(index);
    ifd_t *d = nullptr;
    EXPECT_EQ(rlsq_ifd_add(nullptr, IFOP_ADD, static_cast<unsigned>(strlen(name)), name, &r.req, &d), 0);
    if (d != nullptr) devs_.push_back(d);
    return d;
  }

  // A member device with its unit; it joins the bundle unit when asked.
  member_rec &member(const std::string &name, uint16_t index, bool primary, bool join = true) {
    member_rec &m = members_.emplace_back();
    m.dev = h_->device(name, index, IFDF_PRESENT);
    m.dev->ifd_porttype = ML_PORTTYPE_LSQ;
    m.dev->ifd_encap = ML_ENCAP_MLPPP;
    m.ctx.queues = 8;
    m.ctx.drv_state2 = &m.mlp;
    m.dev->ifd_pfe = &m.ctx;
    EXPECT_EQ(ifd_q_stats_alloc(m.dev), 0);
    health(m, 1);
    m.unit = h_->unit(m.dev, 0, 710u + index);
    m.unit->ifl_pfe = &m.uctx;
    m.uctx.further = &m.area;
    m.egress.assign(IF_PFE_QBLOCK_SIZE(8), 0);
    m.qset.egress = reinterpret_cast<struct if_pfe_q_counter_block *>(m.egress.data());
    m.qset.egress->qb_count = 8;
    m.uctx.qstats = &m.qset;
    m.unit->ifl_stats = m.unit_stats.data();
    m.sdl = member_sdl("rlsq0.0", primary ? 1 : 0);
    if (join) this->join(m);
    return m;
  }
  void join(member_rec &m) {
    struct iffconfig_req r = {};
    r.ifr_addr = m.sdl.sa();
    iff_t *out = nullptr;
    ASSERT_EQ(rlsq_iffconfig(m.unit, nullptr, IFOP_ADD, &r, &out, nullptr), 0);
    ASSERT_NE(out, nullptr);
    m.joined = true;
  }
  void leave(member_rec &m) {
    if (!m.joined) return;
    struct iffconfig_req r = {};
    r.ifr_addr = m.sdl.sa();
    EXPECT_EQ(rlsq_iffconfig(m.unit, m.unit->ifl_iffs, IFOP_DELETE, &r, nullptr, nullptr), 0);
    m.joined = false;
  }
  static void health(member_rec &m, uint32_t h, bool has = true) {
    struct ml_member_fields *f = ml_ifd_member_fields(m.dev, ML_ENCAP_MLPPP);
    f->health = h;
    f->has_health = has ? 1 : 0;
  }
  static bool active(const member_rec &m) { return ml_ifd_member_fields(m.dev, ML_ENCAP_MLPPP)->active != 0; }
  uint8_t state() const { return agg_ifd_of(b_)->redundancy_state; }

  // The TLV 138 item of an operator command.
  int command(uint8_t cmd, uint8_t st = 0) {
    struct rts_msg_info it = {};
    it.type = RLSQ_TLV_STATE;
    it.u.if_pfe_redundancy_options.state = st;
    it.u.if_pfe_redundancy_options.command = cmd;
    return if_pfe_rlsq_ifdconfig_tlv(RLSQ_TLV_STATE, b_, nullptr, &it);
  }

  void mark() { from_ = kmem::log().size(); }
  std::vector<std::string> since(int pri) const {
    std::vector<std::string> out;
    for (size_t i = from_; i < kmem::log().size(); i++)
      if (kmem::log()[i].first == pri) out.push_back(kmem::log()[i].second);
    return out;
  }
  bool logged_since(const std::string &line) const {
    for (size_t i = from_; i < kmem::log().size(); i++)
      if (kmem::log()[i].second == line) return true;
    return false;
  }

  const struct if_pfe_ml_apis *saved_ml_ = nullptr;
  std::vector<ifd_t *> devs_;
  std::deque<member_rec> members_;
  ifd_t *b_ = nullptr;
  ifl_t *u_ = nullptr;
  size_t from_ = 0;
  int saved_agg_links_ = 8;
  int64_t devbuf_ = 0;
};

// ---- the redundancy machine ----

using if_rlsq_machine = Rlsq;

// One walk through the machine: each step sets the members' health, raises
// one event (or an operator command) and reads back the state, which
// member is active, the state-change line at priority 5, the completion
// line and what the multilink layer was told.
TEST_F(if_rlsq_machine, TransitionsAndTheirLogLines) {
  enum who { P, S, CMD1, CMD2 };
  struct step {
    const char *what;
    who on;
    int event;         // for P and S
    int hp, hs;        // health set first (0: leave as it is)
    uint8_t state;     // after
    bool p_active, s_active;
    const char *change;  // the priority-5 line, or nullptr for none
    const char *done;    // the completion line (nullptr: no event ran)
  };
  const step steps[] = {
      {"secondary healthy while waiting for the primary", S, RLSQ_EV_HSTATUS_UP, 1, 1, RLSQ_STATE_WAIT_FOR_PRIMARY,
       false, false, nullptr, "Event RLSQ_EV_HSTATUS_UP procesing complete for rlsq0, state change is not required\n"},
      {"primary healthy takes the bundle", P, RLSQ_EV_HSTATUS_UP, 1, 1, RLSQ_STATE_PRIMARY_ACTIVE, true, false,
       "RLSQ: Unknown, changed state of interface rlsq0, from \"Wait for primary\" to \"On Primary\"\n",
       "Event RLSQ_EV_HSTATUS_UP procesing complete for rlsq0, state change from WAIT_FOR_PRIMARY to "
       "PRIMARY_ACTIVE\n"},
      {"primary health down hands over to the secondary", P, RLSQ_EV_HSTATUS_DOWN, 2, 0,
       RLSQ_STATE_SECONDARY_ACTIVE, false, true,
       "RLSQ: PIC Reboot or Failure, changed state of interface rlsq0, from \"On Primary\" to \"On Secondary\"\n",
       "Event RLSQ_EV_HSTATUS_DOWN procesing complete for rlsq0, state change from PRIMARY_ACTIVE to "
       "SECONDARY_ACTIVE\n"},
      {"primary back up does not take it back", P, RLSQ_EV_HSTATUS_UP, 1, 0, RLSQ_STATE_SECONDARY_ACTIVE, false, true,
       nullptr, "Event RLSQ_EV_HSTATUS_UP procesing complete for rlsq0, state change is not required\n"},
      {"command 1 while on the secondary does nothing", CMD1, 0, 0, 0, RLSQ_STATE_SECONDARY_ACTIVE, false, true,
       nullptr, nullptr},
      {"command 2 reverts to the primary", CMD2, 0, 0, 0, RLSQ_STATE_PRIMARY_ACTIVE, true, false,
       "RLSQ: CLI Switchover, changed state of interface rlsq0, from \"On Secondary\" to \"On Primary\"\n",
       "Event RLSQ_EV_CLI_SWITCH procesing complete for rlsq0, state change from SECONDARY_ACTIVE to "
       "PRIMARY_ACTIVE\n"},
      {"command 2 while on the primary does nothing", CMD2, 0, 0, 0, RLSQ_STATE_PRIMARY_ACTIVE, true, false, nullptr,
       nullptr},
      {"standby health down changes nothing", S, RLSQ_EV_HSTATUS_DOWN, 0, 2, RLSQ_STATE_PRIMARY_ACTIVE, true, false,
       nullptr, "Event RLSQ_EV_HSTATUS_DOWN procesing complete for rlsq0, state change is not required\n"},
      {"active down with the other down: ready", P, RLSQ_EV_HSTATUS_DOWN, 2, 0, RLSQ_STATE_READY, false, false,
       "RLSQ: PIC Reboot or Failure, changed state of interface rlsq0, from \"On Primary\" to \"Ready\"\n",
       "Event RLSQ_EV_HSTATUS_DOWN procesing complete for rlsq0, state change from PRIMARY_ACTIVE to READY\n"},
      {"a member without a health word counts as down", S, RLSQ_EV_HSTATUS_UP, 0, -1, RLSQ_STATE_READY, false, false,
       nullptr, "Event RLSQ_EV_HSTATUS_UP procesing complete for rlsq0, state change is not required\n"},
      {"from ready the first healthy member takes it, even the secondary", S, RLSQ_EV_HSTATUS_UP, 0, 1,
       RLSQ_STATE_SECONDARY_ACTIVE, false, true,
       "RLSQ: Unknown, changed state of interface rlsq0, from \"Ready\" to \"On Secondary\"\n",
       "Event RLSQ_EV_HSTATUS_UP procesing complete for rlsq0, state change from READY to SECONDARY_ACTIVE\n"},
      {"command 1 on the secondary again", CMD1, 0, 0, 0,
       RLSQ_STATE_SECONDARY_ACTIVE, false, true, nullptr, nullptr},
      {"primary healthy again, then the secondary's device goes away", S, RLSQ_EV_IFD_DELETE, 1, 0,
       RLSQ_STATE_PRIMARY_ACTIVE, true, false,
       "RLSQ: PIC Offline or Configuration change, changed state of interface rlsq0, from \"On Secondary\" to \"On "
       "Primary\"\n",
       "Event RLSQ_EV_IFD_DELETE procesing complete for rlsq0, state change from SECONDARY_ACTIVE to "
       "PRIMARY_ACTIVE\n"},
      {"command 1 on the primary hands over", CMD1, 0, 0, 1, RLSQ_STATE_SECONDARY_ACTIVE, false, true,
       "RLSQ: CLI Switchover, changed state of interface rlsq0, from \"On Primary\" to \"On Secondary\"\n",
       "Event RLSQ_EV_CLI_SWITCH procesing complete for rlsq0, state change from PRIMARY_ACTIVE to "
       "SECONDARY_ACTIVE\n"},
  };

  member_rec &s = member("lsq-1/0/0", 902, false);
  member_rec &p = member("lsq-0/0/0", 901, true, false);
  health(p, 2);
  join(p);  // not healthy yet: waits for its health
  ASSERT_EQ(state(), RLSQ_STATE_WAIT_FOR_PRIMARY);

  for (const step &st : steps) {
    SCOPED_TRACE(st.what);
    if (st.hp > 0) health(p, static_cast<uint32_t>(st.hp));
    if (st.hs > 0) health(s, static_cast<uint32_t>(st.hs));
    if (st.hs < 0) health(s, 1, false);
    const uint8_t before = state();
    ml_recorded_ncalls = 0;
    mark();
    switch (st.on) {
      case P: EXPECT_EQ(if_pfe_rlsq_process_event(p.dev, st.event), 0); break;
      case S: EXPECT_EQ(if_pfe_rlsq_process_event(s.dev, st.event), 0); break;
      case CMD1: EXPECT_EQ(command(1), 0); break;
      case CMD2: EXPECT_EQ(command(2), 0); break;
    }
    EXPECT_EQ(state(), st.state) << rlsq_state_to_str(state());
    EXPECT_EQ(active(p), st.p_active);
    EXPECT_EQ(active(s), st.s_active);
    const auto notices = since(LOG_NOTICE);
    if (st.change != nullptr) {
      ASSERT_EQ(notices.size(), 1u);
      EXPECT_EQ(notices[0], st.change);
    } else {
      EXPECT_TRUE(notices.empty()) << notices[0];
    }
    if (st.done != nullptr)
      EXPECT_TRUE(logged_since(st.done)) << st.done;
    else
      EXPECT_TRUE(since(LOG_INFO).empty());
    // A change tells the multilink layer whether a member carries the
    // bundle, then the 16-byte state message; no change tells it nothing.
    if (st.state != before) {
      ASSERT_EQ(ml_recorded_count(10), 1);
      ASSERT_EQ(ml_recorded_count(7), 1);
      const struct ml_recorded_call *bs = nullptr, *msg = nullptr;
      for (int i = 0; i < ml_recorded_ncalls; i++) {
        if (ml_recorded_calls[i].slot == 10) bs = &ml_recorded_calls[i];
        if (ml_recorded_calls[i].slot == 7) msg = &ml_recorded_calls[i];
      }
      EXPECT_LT(bs - ml_recorded_calls, msg - ml_recorded_calls);
      const bool carried = st.state == RLSQ_STATE_PRIMARY_ACTIVE || st.state == RLSQ_STATE_SECONDARY_ACTIVE;
      EXPECT_EQ(bs->a1, carried ? 0u : 1u);
      EXPECT_EQ(msg->obj, b_);
      EXPECT_EQ(msg->a2, 26u);
      struct rlsq_state_msg m;
      memcpy(&m, msg->msg, sizeof m);
      EXPECT_EQ(m.bundle, kBundleIndex);
      EXPECT_EQ(m.primary, 901u);
      EXPECT_EQ(m.secondary, 902u);
      EXPECT_EQ(m.flags, st.state == RLSQ_STATE_PRIMARY_ACTIVE     ? RLSQ_MSG_PRIMARY_ACTIVE
                         : st.state == RLSQ_STATE_SECONDARY_ACTIVE ? RLSQ_MSG_SECONDARY_ACTIVE
                                                                   : 0);
    } else {
      EXPECT_EQ(ml_recorded_count(10) + ml_recorded_count(7), 0);
    }
  }
}

TEST_F(if_rlsq_machine, EventLinesNameTheMembersAndTheirFields) {
  member_rec &p = member("lsq-0/0/0", 901, true);
  member_rec &s = member("lsq-1/0/0", 902, false);
  ASSERT_EQ(state(), RLSQ_STATE_PRIMARY_ACTIVE);
  mark();
  health(p, 2);
  (void)if_pfe_rlsq_process_event(p.dev, RLSQ_EV_HSTATUS_DOWN);
  EXPECT_TRUE(logged_since("Received event RLSQ_EV_HSTATUS_DOWN for rlsq0 on lsq-0/0/0, status: active, state: "
                           "PRIMARY_ACTIVE\n"));
  char line[256];
  snprintf(line, sizeof line,
           "if_pfe_rlsq_process_event: ifd lsq-0/0/0 (P 1, A 0 H 2), oifd %p\n  event RLSQ_EV_HSTATUS_DOWN, old_state "
           "PRIMARY_ACTIVE, new_state SECONDARY_ACTIVE ifd_flags 0x%x\n",
           static_cast<void *>(s.dev), p.dev->ifd_status);
  EXPECT_TRUE(logged_since(line)) << line;
  EXPECT_TRUE(logged_since("if_pfe_rlsq_process_event: oifd lsq-1/0/0 (A 1 H 1)\n"));
  EXPECT_TRUE(logged_since("interface lsq-0/0/0 about to be deleted, adjusting stats..\n"));
}

TEST_F(if_rlsq_machine, DetachResetsTheBundleAndOnlyMembersCount) {
  member_rec &p = member("lsq-0/0/0", 901, true);
  member_rec &s = member("lsq-1/0/0", 902, false);
  ASSERT_EQ(state(), RLSQ_STATE_PRIMARY_ACTIVE);
  // The bundle counts its active member, and the standby only while the
  // active one is down.
  EXPECT_EQ(if_pfe_rlsq_ignore_link(b_, p.dev), 0);
  EXPECT_EQ(if_pfe_rlsq_ignore_link(b_, s.dev), 1);
  p.dev->ifd_status |= 0x1;
  EXPECT_EQ(if_pfe_rlsq_ignore_link(b_, s.dev), 0);
  p.dev->ifd_status &= ~0x1u;
  s.dev->ifd_status |= 0x1;
  EXPECT_EQ(if_pfe_rlsq_ignore_link(b_, p.dev), 0);
  s.dev->ifd_status &= ~0x1u;
  EXPECT_EQ(if_pfe_rlsq_get_active_child_ifl(u_), p.unit);
  EXPECT_EQ(if_pfe_rlsq_get_parent_ifl(p.unit), u_);
  uint8_t role = 0xff;
  if_pfe_rlsq_setup_link_params(b_, p.dev, &role);
  EXPECT_EQ(role, 5);
  if_pfe_rlsq_setup_link_params(b_, s.dev, &role);
  EXPECT_EQ(role, 2);

  // The active member's family goes: the detach shortcut, straight back
  // to waiting for the primary with no member active.
  mark();
  leave(p);
  EXPECT_EQ(state(), RLSQ_STATE_WAIT_FOR_PRIMARY);
  EXPECT_FALSE(active(p));
  EXPECT_TRUE(since(LOG_NOTICE).empty());
  EXPECT_TRUE(logged_since("if_pfe_rlsq_process_event: ifd: lsq-0/0/0, event RLSQ_EV_IFF_DELETE, agg_ifd state "
                           "PRIMARY_ACTIVE\n"));
  EXPECT_EQ(if_pfe_rlsq_get_active_child_ifl(u_), nullptr);
  EXPECT_EQ(if_pfe_rlsq_ignore_link(b_, s.dev), 1);

  // Events for devices that are not link-services members are ignored.
  ifd_t *other = h_->device("ge-0/0/0", 950, IFDF_PRESENT);
  other->ifd_bundle = b_;
  mark();
  EXPECT_EQ(if_pfe_rlsq_process_event(other, RLSQ_EV_HSTATUS_UP), 0);
  EXPECT_TRUE(kmem::log().size() == from_);
  other->ifd_bundle = nullptr;
}

TEST_F(if_rlsq_machine, BackupTakesTheReplicatedStateAndActivatesMembers) {
  member_rec &p = member("lsq-0/0/0", 901, true, false);
  member_rec &s = member("lsq-1/0/0", 902, false, false);
  health(p, 2);
  health(s, 2);
  join(p);
  join(s);
  qrv_cap_p->replica = 1;
  struct rts_msg_info it = {};
  it.u.if_pfe_redundancy_options.state = RLSQ_STATE_SECONDARY_ACTIVE;
  it.u.if_pfe_redundancy_options.values.value1 = 0x11223344;
  EXPECT_EQ(if_pfe_rlsq_ifdconfig_tlv(RLSQ_TLV_STATE, b_, nullptr, &it), 0);
  EXPECT_EQ(state(), RLSQ_STATE_SECONDARY_ACTIVE);
  EXPECT_FALSE(active(p));
  EXPECT_TRUE(active(s));
  uint32_t opts;
  memcpy(&opts, agg_ifd_of(b_)->redundancy_opts, 4);
  EXPECT_EQ(opts, 0x11223344u);
  // Its own handling accepts the re-assertion of the current state.
  health(s, 1);
  EXPECT_EQ(if_pfe_rlsq_process_event(s.dev, RLSQ_EV_HSTATUS_UP), 0);
  EXPECT_EQ(state(), RLSQ_STATE_SECONDARY_ACTIVE);
  EXPECT_TRUE(active(s));
  qrv_cap_p->replica = 0;
}

// ---- configuration TLVs and device information ----

using if_rlsq_tlv = Rlsq;

// A raw trigger-links TLV: the record's head and `count` entries.
std::vector<uint8_t> trigger_tlv(uint8_t flag, uint16_t count, uint8_t fill, size_t entries) {
  std::vector<uint8_t> t(8 + entries * RLSQ_TRIGGER_ENTRY_LEN, fill);
  const uint16_t type = RLSQ_TLV_TRIGGER_LINKS, len = static_cast<uint16_t>(t.size());
  memcpy(t.data(), &type, 2);
  memcpy(t.data() + 2, &len, 2);
  t[4] = flag;
  t[5] = 0;
  memcpy(t.data() + 6, &count, 2);
  return t;
}

TEST_F(if_rlsq_tlv, TriggerLinks) {
  auto *rec = static_cast<struct rlsq_trigger_links *>(b_->ifd_pfe->drv_state);
  ASSERT_NE(rec, nullptr);
  auto t = trigger_tlv(1, 2, 0x5a, 2);
  EXPECT_EQ(if_pfe_rlsq_ifdconfig_tlv(RLSQ_TLV_TRIGGER_LINKS, b_, t.data(), nullptr), 0);
  EXPECT_EQ(rec->count, 2);
  EXPECT_EQ(rec->no_term_req, 1);
  EXPECT_EQ(rec->links[1][31], 0x5a);
  EXPECT_EQ(rec->links[2][0], 0);
  EXPECT_TRUE(logged("if_pfe_rlsq_ifd_config_trigger_links: (rlsq0 #800) - Trig Links 2 no-term-req 1\n"));

  // Nine links are refused whole: the record stays as it was.
  const struct rlsq_trigger_links before = *rec;
  t = trigger_tlv(0, 9, 0x77, 9);
  EXPECT_EQ(if_pfe_rlsq_ifdconfig_tlv(RLSQ_TLV_TRIGGER_LINKS, b_, t.data(), nullptr), 0);
  EXPECT_EQ(memcmp(rec, &before, sizeof before), 0);
  // A count whose entries lie outside the TLV is refused.
  t = trigger_tlv(0, 3, 0x66, 1);
  EXPECT_EQ(if_pfe_rlsq_ifdconfig_tlv(RLSQ_TLV_TRIGGER_LINKS, b_, t.data(), nullptr), EINVAL);
  EXPECT_EQ(memcmp(rec, &before, sizeof before), 0);
  // No links clear the record.
  t = trigger_tlv(0, 0, 0, 0);
  EXPECT_EQ(if_pfe_rlsq_ifdconfig_tlv(RLSQ_TLV_TRIGGER_LINKS, b_, t.data(), nullptr), 0);
  EXPECT_EQ(rec->count, 0);
  EXPECT_EQ(rec->links[1][31], 0);
  EXPECT_TRUE(logged("if_pfe_rlsq_ifd_config_trigger_links: (rlsq0 #800) - No options\n"));

  // The device information carries the record as one TLV.
  EXPECT_EQ(if_pfe_rlsq_devinfo(b_, nullptr), 264);
  std::array<uint8_t, 264> buf = {};
  struct ifd_devinfo_buf info = {buf.data(), static_cast<uint16_t>(buf.size()), 0};
  EXPECT_EQ(if_pfe_rlsq_devinfo(b_, &info), 0);
  uint16_t type, len;
  memcpy(&type, buf.data(), 2);
  memcpy(&len, buf.data() + 2, 2);
  EXPECT_EQ(type, 146);
  EXPECT_EQ(len, 264);
  info.idb_kind = 7;
  EXPECT_EQ(if_pfe_rlsq_devinfo(b_, &info), EOPNOTSUPP);
}

TEST_F(if_rlsq_tlv, StateTlvAndOtherTypes) {
  mark();
  EXPECT_EQ(if_pfe_rlsq_ifdconfig_tlv(RLSQ_TLV_STATE, b_, nullptr, nullptr), EINVAL);
  EXPECT_EQ(since(LOG_WARNING), std::vector<std::string>{"if_pfe_rlsq_ifdconfig_tlv: info NULL for TLV 138 (rlsq0)\n"});
  // Without a member active a command raises nothing.
  EXPECT_EQ(command(5), 0);
  EXPECT_EQ(state(), RLSQ_STATE_WAIT_FOR_PRIMARY);
  // The aggregate configuration is kept as given.
  struct rts_msg_info it = {};
  it.u.agg_parent_options.speed = 123456789;
  it.u.agg_parent_options.protect = 1;
  EXPECT_EQ(if_pfe_rlsq_ifdconfig_tlv(RLSQ_TLV_AGG_CONFIG, b_, nullptr, &it), 0);
  uint64_t speed;
  memcpy(&speed, agg_ifd_of(b_)->config, 8);
  EXPECT_EQ(speed, 123456789u);
  EXPECT_EQ(agg_ifd_of(b_)->config[9], 1);
  // A multilink frame-relay bundle has no trigger-links record.
  ifd_t *fr = add("rlsq1:0", 801);
  ASSERT_NE(fr, nullptr);
  auto t = trigger_tlv(0, 1, 0, 1);
  EXPECT_EQ(if_pfe_rlsq_ifdconfig_tlv(RLSQ_TLV_TRIGGER_LINKS, fr, t.data(), nullptr), ENODEV);
  EXPECT_EQ(if_pfe_rlsq_ifdconfig_tlv(99, b_, nullptr, &it), 0);
  EXPECT_TRUE(logged("rlsq0: Unknown TLV type 99\n"));
}

TEST_F(if_rlsq_tlv, DeviceInformationRecords) {
  member_rec &p = member("lsq-0/0/0", 901, true);
  ASSERT_EQ(state(), RLSQ_STATE_PRIMARY_ACTIVE);
  memcpy(agg_ifd_of(b_)->redundancy_opts, "\x01\x02\x03\x04\x05\x06\x07\x08", 8);
  agg_ifd_of(b_)->config[9] = 1;
  struct mbuf *list = nullptr;
  auto *hdr = static_cast<struct rts_hdr *>(rtsm_mbuf_alloc(&list, sizeof(struct rts_hdr), RTSM_F_PKTHDR));
  ASSERT_NE(hdr, nullptr);
  struct ifd_devinfo_buf info = {&list, 4, IFINFO_APPEND};
  EXPECT_EQ(if_pfe_rlsq_devinfo(b_, &info), 0);
  ASSERT_EQ(hdr->info_count, 3u);
  EXPECT_EQ(hdr->info[0]->type, 4u);
  EXPECT_EQ(hdr->info[0]->u.if_pfe_options.flags, b_->ifd_pfe->opts.trace_flags);
  EXPECT_EQ(hdr->info[1]->type, 70u);
  EXPECT_EQ(hdr->info[1]->u.agg_parent_options.protect, 1);
  EXPECT_EQ(hdr->info[2]->type, 138u);
  const struct if_pfe_redundancy_options &r = hdr->info[2]->u.if_pfe_redundancy_options;
  EXPECT_EQ(r.state, RLSQ_STATE_PRIMARY_ACTIVE);
  EXPECT_EQ(r.values.value1, 0x04030201u);
  EXPECT_STREQ(reinterpret_cast<const char *>(r.active), p.dev->ifd_name);
  rtsm_mbuf_free(list);
}

// ---- devices, units and the member family ----

using if_rlsq_dev = Rlsq;

TEST_F(if_rlsq_dev, NewBundles) {
  EXPECT_EQ(b_->ifd_porttype, IFDP_RLSQ);
  EXPECT_EQ(b_->ifd_encap, ML_ENCAP_MLPPP);
  EXPECT_EQ(b_->ifd_kind, 244);
  EXPECT_EQ(b_->ifd_mtu, 4474u);
  // Down and waiting, with the request's two low bits merged in.
  EXPECT_EQ(b_->ifd_status, 0x13u);
  EXPECT_EQ(b_->ifd_agg_ops, &rlsq_agg_ifd_ops);
  EXPECT_EQ(b_->ifd_pfe->driver, &if_pfe_rlsq_driver);
  EXPECT_EQ(b_->ifd_pfe->tlv_stat_size, 12512u);
  EXPECT_EQ(agg_ifd_of(b_)->redundancy_state, RLSQ_STATE_WAIT_FOR_PRIMARY);
  EXPECT_EQ(reinterpret_cast<struct ifmedia *>(&b_->ifd_media)->min_links, 1);
  EXPECT_EQ(reinterpret_cast<struct ifmedia *>(&b_->ifd_media)->speed, 622080000u);
  EXPECT_EQ(b_->ifd_ops.iflconfig, reinterpret_cast<decltype(b_->ifd_ops.iflconfig)>(ml_recording_apis.ifd_iflconfig));
  EXPECT_EQ(ml_ifd_bundle_part(b_)->link_stats_hook, if_pfe_rlsq_stats_handle_link_op);
  EXPECT_EQ(ml_ifd_bundle_part(b_)->value1024, 1024);
  EXPECT_STREQ(rlsq_agg_get_agg_num(b_), "0");

  ifd_t *fr = add("rlsq1:0", 801);
  ASSERT_NE(fr, nullptr);
  EXPECT_EQ(fr->ifd_encap, ML_ENCAP_MFR);
  EXPECT_EQ(fr->ifd_kind, 108);
  EXPECT_EQ(fr->ifd_pfe->drv_state, nullptr);
  EXPECT_EQ(ml_ifd_bundle_part(fr)->value1024, 0);
  EXPECT_EQ(ml_recorded_count(16), 1);  // its device change reaches the multilink layer
  ASSERT_NE(fr_ifd_flags(fr), nullptr);
  EXPECT_EQ(*fr_ifd_flags(fr) & 0x2, 0x2u);

  // Members' device adds go to the multilink layer.
  add_req m(802, ML_PORTTYPE_LSQ2);
  ifd_t *d = nullptr;
  ml_recording_slot_result[0] = 61;
  EXPECT_EQ(rlsq_ifd_add(nullptr, IFOP_ADD, 9, "lsq-0/0/0", &m.req, &d), 61);
  EXPECT_EQ(ml_recorded_count(0), 1);
}

TEST_F(if_rlsq_dev, RefusedAddsLeaveNothingAllocated) {
  struct refusal {
    const char *name;
    uint8_t nic, pic;
    uint16_t port;
    bool media;
    const char *line;
  };
  const refusal rows[] = {
      {"rlsq5", 255, 0, 79, false, "rlsq_ifd_mlp_add: Add attempted with no media struct\n"},
      {"rlsq5:1", 255, 0, 79, false, "rlsq_ifd_mlp_add: Add attempted with no media struct\n"},
      {"rlsq5", 3, 0, 79, true, "rlsq_ifd_mlp_add: Add attempted with bad nic 3\n"},
      {"rlsq5:1", 3, 0, 79, true, "rlsq_ifd_mfr_add: Add attempted with bad nic 3\n"},
      {"rlsq5", 255, 4, 79, true, "rlsq_ifd_mlp_add: Add attempted with bad pic 4\n"},
      {"rlsq5:1", 255, 4, 79, true, "rlsq_ifd_mfr_add: Add attempted with bad pic 4\n"},
      {"rlsq5", 255, 0, 30, true, "rlsq_ifd_mlp_add: Add attempted with unknown port type\n"},
  };
  for (const refusal &c : rows) {
    SCOPED_TRACE(c.line);
    add_req r(805, c.port, c.nic, c.pic);
    if (!c.media) r.req.idr_media = nullptr;
    const auto before = kmem::holdings();
    mark();
    ifd_t *d = nullptr;
    EXPECT_EQ(rlsq_ifd_add(nullptr, IFOP_ADD, static_cast<unsigned>(strlen(c.name)), c.name, &r.req, &d), EINVAL);
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(since(LOG_CRIT), std::vector<std::string>{c.line});
    EXPECT_EQ(kmem::holdings(), before);
  }
  // Each allocation failing in turn releases what was made before it.
  for (int nth = 1; nth <= 3; nth++) {
    SCOPED_TRACE(nth);
    add_req r(806);
    const auto before = kmem::holdings();
    kmem::fail_once(nth);
    ifd_t *d = nullptr;
    EXPECT_EQ(rlsq_ifd_add(nullptr, IFOP_ADD, 5, "rlsq6", &r.req, &d), ENOMEM);
    kmem::fail_from(0);
    EXPECT_EQ(kmem::holdings(), before);
  }
}

TEST_F(if_rlsq_dev, WithoutTheMultilinkModuleNothingIsAdded) {
  // The bundles and their members belong to the multilink module: without
  // its table an add is refused and said so, for each kind of request.
  (void)if_pfe_drv_ml_set_apis(nullptr);
  const auto before = kmem::holdings();
  for (uint16_t port : {uint16_t{IFDP_RLSQ}, uint16_t{ML_PORTTYPE_LSQ}, uint16_t{ML_PORTTYPE_LSQ2}})
    for (const char *name : {"rlsq7", "rlsq7:1"}) {
      SCOPED_TRACE(std::string(name) + " port " + std::to_string(port));
      add_req r(807, port);
      ifd_t *d = nullptr;
      mark();
      EXPECT_EQ(rlsq_ifd_add(nullptr, IFOP_ADD, static_cast<unsigned>(strlen(name)), name, &r.req, &d), ENODEV);
      EXPECT_EQ(d, nullptr);
      EXPECT_TRUE(logged_since("rlsq_ifd_add: Multilink(" + std::string(name) + ") driver APIs missing!\n"));
    }
  EXPECT_EQ(kmem::holdings(), before);
  (void)if_pfe_drv_ml_set_apis(&ml_recording_apis);
}

TEST_F(if_rlsq_dev, BrokenCallsAreFatal) {
  EXPECT_DEATH((void)if_pfe_rlsq_ifdupdate(b_, nullptr, 1), "Assertion peer != NULL && ifd != NULL");
  ifd_t *plain = h_->device("ge-0/0/1", 951, IFDF_PRESENT);
  EXPECT_DEATH((void)if_pfe_rlsq_ignore_link(plain, b_), "Assertion pifd->ifd_porttype == IFDP_RLSQ");
  // A member family of another kind cannot be deleted as a redundancy family.
  ifl_t *l = h_->unit(plain, 0, 960);
  (void)h_->family(l, 46);
  member_sdl sdl("rlsq0.0", 0);
  struct iffconfig_req fr = {};
  fr.ifr_addr = sdl.sa();
  EXPECT_DEATH((void)rlsq_iffconfig(l, l->ifl_iffs, IFOP_DELETE, &fr, nullptr, nullptr),
               "link IFL not an aggregated link in family delete");
}

TEST_F(if_rlsq_dev, DeviceChangeMinimumLinks) {
  add_req r(kBundleIndex);
  media_rec(&r.m)->min_links = 3;
  EXPECT_EQ(rlsq_ifdconfig(b_, IFOP_CHANGE, &r.req), EINVAL);
  EXPECT_TRUE(logged("rlsq0: Illegal media change minimum-links (error 22)\n"));
  media_rec(&r.m)->min_links = 2;
  r.req.idr_status = b_->ifd_status;
  EXPECT_EQ(rlsq_ifdconfig(b_, IFOP_CHANGE, &r.req), 0);
  EXPECT_EQ(reinterpret_cast<struct ifmedia *>(&b_->ifd_media)->min_links, 2);
  EXPECT_EQ(rlsq_ifdconfig(b_, IFOP_ADD, &r.req), EINVAL);
  EXPECT_EQ(rlsq_ifdconfig(b_, IFOP_GET, &r.req), 0);
  EXPECT_EQ(rlsq_ifdconfig(b_, 9, &r.req), EOPNOTSUPP);
}

TEST_F(if_rlsq_dev, BundleUnits) {
  struct iflconfig_req r = {};
  r.ilr_subunit = 1;
  r.ilr_index = 701;
  // The second encapsulation byte must be 28 or 29.
  const struct ifl_encap_rec bad = {0, 0, 30};
  r.ilr_encap = &bad;
  const auto before = kmem::holdings();
  ifl_t *l = nullptr;
  EXPECT_EQ(rlsq_mfr_iflconfig(b_, nullptr, IFOP_ADD, &r, &l), EINVAL);
  EXPECT_EQ(l, nullptr);
  EXPECT_EQ(kmem::holdings(), before);
  // A unit the multilink layer refuses is not kept.
  r.ilr_encap = nullptr;
  ml_recording_slot_result[12] = EBUSY;
  EXPECT_EQ(rlsq_mfr_iflconfig(b_, nullptr, IFOP_ADD, &r, &l), EBUSY);
  EXPECT_EQ(kmem::holdings(), before);
  EXPECT_EQ(ifunit("rlsq0.1", 7), nullptr);
  ml_recording_slot_result[12] = 0;
  // Multilink frame relay: links of that kind are attached.
  const struct ifl_encap_rec fr = {0, 0, 29};
  r.ilr_encap = &fr;
  ml_recorded_ncalls = 0;
  rlsq_links_added[0] = rlsq_links_added[1] = 0;
  ASSERT_EQ(rlsq_mfr_iflconfig(b_, nullptr, IFOP_ADD, &r, &l), 0);
  EXPECT_EQ(l->ifl_encap, 16);
  EXPECT_TRUE(l->ifl_status & 0x1);
  EXPECT_EQ(l->ifl_mtu, ML_DEFAULT_MRRU);
  EXPECT_EQ(ml_recorded_count(12), 1);
  EXPECT_EQ(rlsq_links_added[1], 1);
  EXPECT_EQ(rlsq_links_added[0], 0);
  // The unit set up first is multilink PPP.
  EXPECT_EQ(u_->ifl_encap, 15);
  // A unit address of the wrong type is refused.
  uint8_t sdl[48] = {48, 18};
  sdl[8] = 1;
  r.ilr_addr = reinterpret_cast<struct sockaddr *>(sdl);
  EXPECT_EQ(rlsq_mfr_iflconfig(b_, l, IFOP_CHANGE, &r, nullptr), EINVAL);
  EXPECT_TRUE(logged("rlsq0: sdl address length 48 is invalid"));
  r.ilr_addr = nullptr;
  EXPECT_EQ(rlsq_mfr_iflconfig(b_, l, IFOP_DELETE, &r, nullptr), 0);
  EXPECT_EQ(rlsq_mfr_iflconfig(b_, l, 9, &r, nullptr), EOPNOTSUPP);
}

TEST_F(if_rlsq_dev, MemberFamily) {
  member_rec &p = member("lsq-0/0/0", 901, true, false);
  struct iffconfig_req r = {};
  iff_t *out = nullptr;
  // The address must be present, of type 244 and carry the bundle record.
  EXPECT_EQ(rlsq_iffconfig(p.unit, nullptr, IFOP_ADD, &r, &out, nullptr), EINVAL);
  member_sdl wrong_type("rlsq0.0", 1, 155);
  r.ifr_addr = wrong_type.sa();
  EXPECT_EQ(rlsq_iffconfig(p.unit, nullptr, IFOP_ADD, &r, &out, nullptr), EINVAL);
  EXPECT_TRUE(logged("lsq-0/0/0: sdl type 155 is invalid"));
  member_sdl short_rec("rlsq0.0", 1, 244, 14);
  r.ifr_addr = short_rec.sa();
  EXPECT_EQ(rlsq_iffconfig(p.unit, nullptr, IFOP_ADD, &r, &out, nullptr), EINVAL);
  EXPECT_TRUE(logged("lsq-0/0/0: sdl address length 14 is invalid"));
  EXPECT_EQ(p.unit->ifl_iffs, nullptr);

  ml_recorded_ncalls = 0;
  join(p);
  iff_t *f = p.unit->ifl_iffs;
  EXPECT_EQ(f->iff_af, RLSQ_FAMILY);
  EXPECT_EQ(f->iff_agg.bundle, u_);
  EXPECT_EQ(p.dev->ifd_bundle, b_);
  EXPECT_EQ(ml_ifd_member_fields(p.dev, ML_ENCAP_MLPPP)->primary, 1);
  EXPECT_EQ(ml_recorded_count(9), 1);
  EXPECT_EQ(ml_recorded_count(15), 1);
  EXPECT_TRUE(active(p));
  // A second family is refused.
  r.ifr_addr = p.sdl.sa();
  EXPECT_EQ(rlsq_iffconfig(p.unit, nullptr, IFOP_ADD, &r, &out, nullptr), EINVAL);
  EXPECT_TRUE(logged("sa_iffconfig: lsq-0/0/0.0 already has family 52 configured!"));
  // Change is the backup's only.
  EXPECT_EQ(rlsq_iffconfig(p.unit, f, IFOP_CHANGE, &r, nullptr, nullptr), EINVAL);
  leave(p);
  EXPECT_EQ(p.unit->ifl_iffs, nullptr);
  EXPECT_EQ(p.dev->ifd_bundle, nullptr);
  EXPECT_EQ(ml_ifd_member_fields(p.dev, ML_ENCAP_MLPPP)->primary, 0);
}

TEST_F(if_rlsq_dev, BackupTakesTheStoredBundleName) {
  member_rec &p = member("lsq-0/0/0", 901, true, false);
  p.sdl.b[SDL_DATA + 13] = 3;  // a length byte the name does not have
  qrv_cap_p->replica = 1;
  join(p);
  iff_t *f = p.unit->ifl_iffs;
  EXPECT_EQ(f->iff_agg.name_len, 7);
  EXPECT_EQ(f->iff_agg.bundle, u_);
  EXPECT_EQ(static_cast<const uint8_t *>(f->iff_data)[SDL_DATA + 13], 0);
  qrv_cap_p->replica = 0;
}

TEST_F(if_rlsq_dev, MemberUnitStateMovesTheBundleUnitAndItsNextHops) {
  member_rec &p = member("lsq-0/0/0", 901, true);
  ASSERT_TRUE(active(p));
  if_pfe_hook_ncalls = 0;
  agg_linkstate_ifl_change(p.unit);
  EXPECT_TRUE(up(u_));
  EXPECT_EQ(hooks(), (std::vector<std::string>{"rt_pfe_nh_agg_add_ifl", "rt_pfe_nh_agg_report_membership_change"}));
  if_pfe_hook_ncalls = 0;
  p.unit->ifl_status |= 0x1;
  agg_linkstate_ifl_change(p.unit);
  EXPECT_FALSE(up(u_));
  EXPECT_EQ(hooks(),
            (std::vector<std::string>{"rt_pfe_nh_agg_remove_ifl", "rt_pfe_nh_agg_report_membership_change"}));
  // A failing next-hop change is logged and the unit still follows.
  p.unit->ifl_status &= ~0x1u;
  agg_nh_result = 35;
  agg_linkstate_ifl_change(p.unit);
  EXPECT_TRUE(logged("Add of NH for link lsq-0/0/0.0 (bundle rlsq0.0) failed, error = 35\n"));
  EXPECT_TRUE(up(u_));
  agg_nh_result = 0;
}

TEST_F(if_rlsq_dev, OutputGoesToTheActiveMember) {
  struct mbuf *m = m_getone(M_NOWAIT, 1);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(if_pfe_rlsq_ttp_output(b_, m), ENETDOWN);
  member_rec &p = member("lsq-0/0/0", 901, true);
  static ifd_t *seen;
  seen = nullptr;
  p.dev->ifd_ops.output = [](ifd_t *d, struct mbuf *mb) {
    seen = d;
    m_freem(mb);
    return 0;
  };
  m = m_getone(M_NOWAIT, 1);
  EXPECT_EQ(if_pfe_rlsq_ttp_output(b_, m), 0);
  EXPECT_EQ(seen, p.dev);
}

TEST_F(if_rlsq_dev, ModuleCannotBeUnloaded) {
  EXPECT_EQ(if_rlsq_modevent(nullptr, MOD_UNLOAD, nullptr), EINVAL);
  EXPECT_EQ(if_rlsq_modevent(nullptr, 7, nullptr), EOPNOTSUPP);
  uint8_t opts[RLSQ_ML_OPTIONS_LEN];
  memset(opts, 0xee, sizeof opts);
  rlsq_get_default_ml_options(opts);
  EXPECT_EQ(opts[6], 0xff);
  EXPECT_EQ(opts[7], 0xff);
  EXPECT_EQ(opts[8], 1);
  EXPECT_EQ(opts[0], 0);
  EXPECT_EQ(opts[39], 0);
}

// ---- statistics across switchovers ----

using if_rlsq_stats = Rlsq;

// What a member counts, in every kind of counter the bundle sums.
void count(Rlsq::member_rec &m, uint64_t n) {
  m.area.lb.bundle.c[ML_BL_IPKTS] += n;
  m.area.lb.bundle.c[ML_BL_OPKTS] += 2 * n;
  m.area.cls.cls[3][4] += static_cast<uint32_t>(n);
  m.area.cls.errs.frag_drops += static_cast<uint32_t>(n);
  m.area.detail.split[2].w[1] += n;
  m.qset.egress->qb_q[1].qc_counter[0] += 3 * n;
  uint64_t ipkts;
  memcpy(&ipkts, m.unit_stats.data() + offsetof(struct if_pfe_ifstats, is_ipackets), 8);
  ipkts += n;
  memcpy(m.unit_stats.data() + offsetof(struct if_pfe_ifstats, is_ipackets), &ipkts, 8);
  m.ctx.stats.pc_traffic[0] += 5 * n;
  m.mlp.errs[4] += static_cast<uint32_t>(n);
  uint64_t dev_in;
  memcpy(&dev_in, m.dev->ifd_stats + offsetof(struct if_pfe_ifstats, is_ipackets), 8);
  dev_in += 7 * n;
  memcpy(m.dev->ifd_stats + offsetof(struct if_pfe_ifstats, is_ipackets), &dev_in, 8);
}

// The bundle's counters as the multilink layer reads them.
struct totals {
  uint64_t ipkts, opkts, cls, drops, split, queue, unit_in, pfe, errs, dev_in;
  bool operator==(const totals &) const = default;
};
totals read(ifd_t *b, ifl_t *u, Rlsq::member_rec &a, Rlsq::member_rec *i) {
  if_pfe_rlsq_ifd_compute_stats(b, a.dev, i != nullptr ? i->dev : nullptr);
  if_pfe_rlsq_ifl_compute_stats(u, a.unit, i != nullptr ? i->unit : nullptr);
  auto *area = static_cast<struct ml_ifl_stats *>(u->ifl_pfe->further);
  totals t = {};
  t.ipkts = area->lb.bundle.c[ML_BL_IPKTS];
  t.opkts = area->lb.bundle.c[ML_BL_OPKTS];
  t.cls = area->cls.cls[3][4];
  t.drops = area->cls.errs.frag_drops;
  t.split = area->detail.split[2].w[1];
  t.queue = u->ifl_pfe->qstats->egress->qb_q[1].qc_counter[0];
  memcpy(&t.unit_in, u->ifl_stats + offsetof(struct if_pfe_ifstats, is_ipackets), 8);
  t.pfe = b->ifd_pfe->stats.pc_traffic[0];
  t.errs = static_cast<struct ml_mlp_ifd_stats *>(b->ifd_pfe->drv_state2)->errs[4];
  memcpy(&t.dev_in, b->ifd_stats + offsetof(struct if_pfe_ifstats, is_ipackets), 8);
  return t;
}

class RlsqStats : public Rlsq {
 protected:
  void SetUp() override {
    Rlsq::SetUp();
    b_->ifd_options |= IFD_OPT_PER_UNIT_SCHED;
    // The bundle unit keeps the driver's queue blocks and a statistics record.
    ASSERT_EQ(if_pfe_rlsq_iflconfig(u_, IFOP_DELETE, nullptr), 0);
    struct iflconfig_req r = {};
    ASSERT_EQ(if_pfe_rlsq_iflconfig(u_, IFOP_ADD, &r), 0);
    ASSERT_NE(u_->ifl_pfe->qstats, nullptr);
    ASSERT_NE(u_->ifl_pfe->qstats->residual, nullptr);
    EXPECT_EQ(u_->ifl_pfe->tlv_stat_size, 480u * 8 + 32 + 9284);
    u_->ifl_stats = unit_stats_.data();
    p_ = &member("lsq-0/0/0", 901, true);
    s_ = &member("lsq-1/0/0", 902, false);
    ASSERT_EQ(state(), RLSQ_STATE_PRIMARY_ACTIVE);
    count(*p_, 100);
    count(*s_, 10);
  }
  void TearDown() override {
    u_->ifl_stats = nullptr;
    Rlsq::TearDown();
  }
  std::array<uint8_t, IF_PFE_IFSTATS_LEN> unit_stats_ = {};
  member_rec *p_ = nullptr, *s_ = nullptr;
};

using if_rlsq_switchover = RlsqStats;

TEST_F(if_rlsq_switchover, DeletingTheActiveMemberKeepsItsCounters) {
  const totals before = read(b_, u_, *p_, s_);
  EXPECT_EQ(before.ipkts, 110u);
  EXPECT_EQ(before.dev_in, 770u);
  // The engines' counters are summed once a member has gone.
  EXPECT_EQ(before.pfe, 0u);
  // The primary's device goes: the secondary carries on and counts more.
  health(*p_, 2);
  EXPECT_EQ(if_pfe_rlsq_process_event(p_->dev, RLSQ_EV_IFD_DELETE), 0);
  ASSERT_EQ(state(), RLSQ_STATE_SECONDARY_ACTIVE);
  count(*s_, 4);
  const totals after = read(b_, u_, *s_, nullptr);
  totals want = before;
  want.ipkts += 4;
  want.opkts += 8;
  want.cls += 4;
  want.drops += 4;
  want.split += 4;
  want.queue += 12;
  want.unit_in += 4;
  want.errs += 4;
  want.dev_in += 28;
  want.pfe = 500 + 70;
  EXPECT_EQ(after, want);
}

TEST_F(if_rlsq_switchover, HealthDownKeepsQueueCountersAndClassErrorsOnly) {
  const totals before = read(b_, u_, *p_, s_);
  health(*p_, 2);
  EXPECT_EQ(if_pfe_rlsq_process_event(p_->dev, RLSQ_EV_HSTATUS_DOWN), 0);
  ASSERT_EQ(state(), RLSQ_STATE_SECONDARY_ACTIVE);
  const totals after = read(b_, u_, *s_, nullptr);
  // The primary's queue counters, class errors and detail counters are kept...
  EXPECT_EQ(after.queue, before.queue);
  EXPECT_EQ(after.cls, before.cls);
  EXPECT_EQ(after.drops, before.drops);
  EXPECT_EQ(after.split, before.split);
  // ...its link counters and unit statistics are not, nor are the device's.
  EXPECT_EQ(after.ipkts, 10u);
  EXPECT_EQ(after.opkts, 20u);
  EXPECT_EQ(after.unit_in, 10u);
  EXPECT_EQ(after.dev_in, 70u);
  EXPECT_EQ(after.errs, 10u);
}

TEST_F(if_rlsq_switchover, LosingTheLastMemberClearsTheResiduals) {
  health(*p_, 2);
  EXPECT_EQ(if_pfe_rlsq_process_event(p_->dev, RLSQ_EV_IFD_DELETE), 0);
  ASSERT_NE(b_->ifd_pfe->stats_resid, nullptr);
  EXPECT_EQ(b_->ifd_pfe->stats_resid->is_ipackets, 700u);
  EXPECT_EQ(static_cast<struct ml_mlp_ifd_stats *>(b_->ifd_pfe->drv_state2)->resid[4], 100u);
  // The other goes too: no member is active any more, so the residual
  // device counters are cleared.
  health(*s_, 2);
  EXPECT_EQ(if_pfe_rlsq_process_event(s_->dev, RLSQ_EV_IFD_DELETE), 0);
  ASSERT_EQ(state(), RLSQ_STATE_READY);
  EXPECT_EQ(b_->ifd_pfe->stats_resid->is_ipackets, 0u);
  EXPECT_EQ(static_cast<struct ml_mlp_ifd_stats *>(b_->ifd_pfe->drv_state2)->resid[4], 0u);

  // A member's family leaving clears the unit's residual sections and blocks.
  auto *area = static_cast<struct ml_ifl_stats *>(u_->ifl_pfe->further);
  ASSERT_NE(area->resid_cls.cls[3][4], 0u);
  ASSERT_NE(u_->ifl_pfe->qstats->residual->qb_q[1].qc_counter[0], 0u);
  leave(*s_);
  EXPECT_EQ(area->resid_cls.cls[3][4], 0u);
  EXPECT_EQ(u_->ifl_pfe->qstats->residual->qb_q[1].qc_counter[0], 0u);
}

TEST_F(if_rlsq_switchover, TracesOnlyWithTheMultilinkDebugFlag) {
  mark();
  health(*p_, 2);
  (void)if_pfe_rlsq_process_event(p_->dev, RLSQ_EV_IFD_DELETE);
  ASSERT_EQ(state(), RLSQ_STATE_SECONDARY_ACTIVE);
  EXPECT_FALSE(logged_since("if_pfe_rlsq_stats_adjust: saving the pfe_counters of lsq-0/0/0 to rlsq0\n"));
  ml_debug_flags = 256;
  health(*p_, 1);
  mark();
  (void)if_pfe_rlsq_process_event(s_->dev, RLSQ_EV_IFD_DELETE);
  ASSERT_EQ(state(), RLSQ_STATE_PRIMARY_ACTIVE);
  EXPECT_TRUE(logged_since("if_pfe_rlsq_stats_adjust: adjusting the ifd stats for rlsq0 due to event "
                           "RLSQ_EV_IFD_DELETE on lsq-1/0/0\n"));
  EXPECT_TRUE(logged_since("if_pfe_rlsq_stats_adjust: saving the pfe_counters of lsq-1/0/0 to rlsq0\n"));
  EXPECT_TRUE(logged_since("if_pfe_rlsq_stats_adjust: saving the ifd_errs of lsq-1/0/0 to rlsq0\n"));
  EXPECT_TRUE(logged_since("if_pfe_rlsq_ifl_stats_adjust: saving ifl q_counters of lsq-1/0/0 to residual stats of "
                           "rlsq0.0\n"));
}

TEST_F(if_rlsq_switchover, PerLinkRecordsClearedByTheLinkHook) {
  auto *area = static_cast<struct ml_ifl_stats *>(u_->ifl_pfe->further);
  for (auto &arr : area->lb.links)
    for (auto &rec : arr) rec.c[0] = 9;
  if_pfe_rlsq_stats_handle_link_op(u_, 3);
  for (auto &arr : area->lb.links) {
    EXPECT_EQ(arr[3].c[0], 0u);
    EXPECT_EQ(arr[2].c[0], 9u);
  }
  if_pfe_rlsq_stats_handle_link_op(u_, ML_LINKS);  // no such link
}

}  // namespace
}  // namespace tnpt
