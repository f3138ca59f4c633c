// Channels of the services cards: the allocator's bit strings, the output
// and input alias channels a unit request asks for, their sub-structures
// on the unit's replication record as a connected test peer reads them
// (its own decoder of 97/98 and 129/130), the release of a channel only
// once its deletion was read, a backup's re-announcement, and the dump.

#include "peer_ipc_fixture.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../net/ifnet_fixture.h"
#include "../netrtsock/rts_fixture.h"
#include "kernel_threads.h"
#include "kmem_hooks.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "libkern/itable.h"
#include "net/if_tree.h"
#include "net/if_var_req.h"
#include "netpfe/if_pfe.h"
#include "netpfe/if_pfe_ifmsg.h"
#include "netpfe/if_pfe_services_chan.h"
#include "netpfe/pfe_platform.h"
#include "netrtsock/rts_if_ifstate.h"
#include "netrtsock/rtsock.h"
#include "peer/ifm_decode.h"
#include "platform/qrv_syscaps.h"
#include "sys/errno.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"

namespace tnpt {
namespace {

using tnp_peer::ifm_msg;

// The device index and the unit index stay fixed because the expected messages are computed from
// them; 70 also has no bit in common with the alias bits 0x2000 and 0x8000, so an OR with either
// one simply adds it.
constexpr uint16_t kDev = 12;
constexpr uint32_t kIfl = 70;

// Fixture with one unit, ge-1/2/0.0, and one online peer that reads the unit's changes. A test
// usually runs in three steps: request() or unit_deleted() changes the unit's channels, deliver()
// hands the pending change to the peer and decodes it, and all_read() completes it for every
// client. A channel being withdrawn stays reserved until that third step, so a test that leaves it
// out still finds the channel held.
class services_chan : public PeerIpc {
 protected:
  void SetUp() override {
    PeerIpc::SetUp();
    rtst::route_clients_init();
    // The method table outlives a single test, so the init runs only when nothing has registered
    // the device methods yet.
    if (rts_ifstate_methods_of(RTS_IFSTATE_IFD) == nullptr) rts_if_ifstate_init(nullptr);
    ASSERT_EQ(rts_ifstate_client_open(&client_, IFSTATE_CLIENT_PFE_PEER, ~0ull >> 14, 0, 0, 0, "svc"), 0);
    // These globals belong to the whole test program. They are copied before start() overwrites
    // two of them, and TearDown puts all four back.
    saved_caps_ = *qrv_cap_p;
    saved_max_ = services_max_channels;
    saved_bit_ = services_output_alias_bit;
    saved_ifls_ = services_max_ifls;
    h_ = std::make_unique<iftest::hierarchy>();
    dev_ = h_->device("ge-1/2/0", kDev, IFDF_PRESENT);
    dev_->ifd_media.ifm_fpc_slot = 1;
    dev_->ifd_media.ifm_pic = 2;
    rts_ifd_ifstate_attach(dev_);
    ifl_ = h_->unit(dev_, 0, kIfl);
    rts_ifl_ifstate_attach(dev_, ifl_);
    peer_ = online_peer();
    peer_->peer_slot = 1;
    peer_->peer_ifs_client = client_;
    // The int{} casts give all five elements one type, which the deduced initializer list needs.
    // Each subtype is an offset from PFE_RCV_IFM_CODES in the peer's receive table.
    for (int st : {int{IFM_IFL_ADD}, 97, 98, int{IFM_IFL_ALIAS_ADD}, int{IFM_IFL_ALIAS_DELETE}})
      peer_->peer_rcv_table[PFE_RCV_IFM_CODES + st] = PFE_RCV_ALWAYS;
    start(8192, 0x2000);
  }
  void TearDown() override {
    // The current control block is a member of this fixture, so the pointer to it has to be
    // cleared before the fixture goes away.
    rts_set_current_rtcb(nullptr);
    // Tests may have detached a record already, so each detach is guarded. The unit goes before
    // its device, and both go before the client is closed and the hierarchy that owns them is
    // freed.
    if (ifl_->ifl_ifstate != nullptr) rts_ifl_ifstate_detach(ifl_);
    if (dev_->ifd_ifstate != nullptr) rts_ifd_ifstate_detach(dev_);
    peer_->peer_ifs_client = nullptr;
    rts_ifstate_client_close(client_);
    h_.reset();
    if_pfe_services_fini();
    *qrv_cap_p = saved_caps_;
    // The limits are restored only after the services layer is shut down, so it is torn down under
    // the same sizes it was started with. start() keeps the same order.
    services_max_channels = saved_max_;
    services_output_alias_bit = saved_bit_;
    services_max_ifls = saved_ifls_;
    PeerIpc::TearDown();
  }

  // The services layer as its attach leaves it, on a platform of that size.
  void start(uint32_t max, uint32_t alias_bit) {
    // Shutting down first lets a test call start() again for another platform size: each call
    // begins with fresh bit strings, and channels are handed out from the top again.
    if_pfe_services_fini();
    services_max_channels = max;
    services_output_alias_bit = alias_bit;
    if_pfe_services_init();
  }

  // A unit request with services: the wanted output channel and input
  // alias as its additional information carries them (0: none wanted).
  void request(uint32_t och, uint32_t ialias, uint32_t ichan = 0, bool services = true) {
    // Each record sits at the index of its own object type. All three are rewritten on every call,
    // so a value from an earlier request cannot carry over into this one.
    rec_[IFL_ADDI_OCHANNEL] = {RTCB_TYPE_IFL, IFL_ADDI_OCHANNEL, och};
    rec_[IFL_ADDI_ALIAS] = {RTCB_TYPE_IFL, IFL_ADDI_ALIAS, ialias};
    rec_[IFL_ADDI_ICHANNEL] = {RTCB_TYPE_IFL, IFL_ADDI_ICHANNEL, ichan};
    rtcb_ = {};
    rtcb_.rtcb_type = RTCB_TYPE_IFL;
    // The control block and its records are fixture members, not locals, because they stay current
    // after this function returns.
    rtcb_.rtcb_addi = rec_;
    rtcb_.rtcb_addi_valid = 1;
    rts_set_current_rtcb(&rtcb_);
    struct iflconfig_req req = {};
    req.ilr_services = services ? 1 : 0;
    if_pfe_services_update_channels(ifl_, 0, &req);
  }
  // The second argument of 1 marks the deletion. There is no request to read wanted channels from,
  // so both the control block and the request are null.
  void unit_deleted() {
    rts_set_current_rtcb(nullptr);
    if_pfe_services_update_channels(ifl_, 1, nullptr);
  }

  // The unit's change as the peer's proxy hands it to the unit slot; what
  // reached the engine, read by its decoder.
  std::vector<ifm_msg> deliver(int op = IFOP_CHANGE) {
    EXPECT_EQ(ifl_pfe_update(peer_, op, ifl_->ifl_ifstate, &ifl_->ifl_ifstate), 1);
    EXPECT_EQ(peer_flush(peer_), 0);
    std::vector<bytes> all = received();
    // received() returns everything since the start of the test, so the first seen_ messages are
    // skipped: with 3 seen and 5 received, the last 2 are decoded. The min keeps the start
    // iterator within the vector if the list is ever shorter than seen_.
    std::vector<bytes> fresh(all.begin() + static_cast<long>(std::min(seen_, all.size())), all.end());
    seen_ = all.size();
    std::vector<ifm_msg> msgs = tnp_peer::ifm_decode_all(fresh);
    for (const ifm_msg &m : msgs) EXPECT_TRUE(m.faults.empty()) << m.subtype;
    return msgs;
  }
  // Every client has read the unit's change: its sub-structures complete.
  void all_read() {
    // Clearing the pending operations for the full client mask stands in for every client having
    // read the change; the release attempt that follows can then complete what was waiting on
    // them.
    rts_ifstate_selective_clear_ops(ifl_->ifl_ifstate, ifstate_all_clients_mask);
    (void)rts_ifstate_try_release(ifl_->ifl_ifstate);
  }
  // Whether a channel is held: reserving it again is refused.
  static bool held(uint32_t ch) {
    // The probe has to leave the allocator as it found it: if the reservation succeeds the channel
    // was free, so it is given back at once. It asks only the services bit string, not the tunnel
    // one.
    if (if_pfe_services_channel_op(1, &ch) == EEXIST) return true;
    EXPECT_EQ(if_pfe_services_channel_op(3, &ch), 0);
    return false;
  }
  // Moves the start of the search to the present end of the log, so logged() cannot match a line
  // written by an earlier step.
  void mark_log() { log_from_ = kmem::log().size(); }
  bool logged(int pri, const std::string &line) const {
    const auto &log = kmem::log();
    // The match is exact in both priority and text, including the trailing newline.
    for (size_t i = log_from_; i < log.size(); i++)
      if (log[i].first == pri && log[i].second == line) return true;
    return false;
  }

  struct rts_ifcl *client_ = nullptr;
  std::unique_ptr<iftest::hierarchy> h_;
  ifd_t *dev_ = nullptr;
  ifl_t *ifl_ = nullptr;
  struct pfe_peer *peer_ = nullptr;
  // seen_ counts the messages already decoded and log_from_ is the first log entry that logged()
  // looks at; both only skip what came before.
  size_t seen_ = 0, log_from_ = 0;
  struct if_idx_obj rec_[IFL_ADDI_OBJS] = {};
  struct rtcb rtcb_ = {};
  struct qrv_kernel_caps saved_caps_ = {};
  uint32_t saved_max_ = 0, saved_bit_ = 0, saved_ifls_ = 0;
};

// Each case runs the same calls on a freshly started allocator. Passing channel 0 asks for any
// free channel, and any other value names the one wanted.
TEST_F(services_chan, AllocatorHandsChannelsOutFromTheTop) {
  struct table {
    const char *what;
    uint32_t max;
    int (*op)(int, uint32_t *);
    // The never column is the maximum less 4096: 8192 gives 4096 and 65534 gives 61438. The other
    // channel that is never handed out, the maximum less 1, is checked in the loop below.
    uint32_t first, second, never;
  } cases[] = {
      {"default platform", 8192, if_pfe_services_channel_op, 8190, 8189, 4096},
      {"large platform", 65534, if_pfe_services_channel_op, 65532, 65531, 65534 - 4096},
      {"tunnel channels keep the fixed maximum", 65534, if_pfe_services_tunnel_channel_op, 8190, 8189, 4096},
  };
  for (const table &c : cases) {
    SCOPED_TRACE(c.what);
    start(c.max, 0x2000);
    // The tunnel bit string ignores the size given to start(), so its bounds are worked out from
    // 8192 even on the large platform.
    const uint32_t max = c.op == if_pfe_services_tunnel_channel_op ? 8192 : c.max;
    uint32_t ch = 0;
    ASSERT_EQ(c.op(1, &ch), 0);
    EXPECT_EQ(ch, c.first) << "bits 0 and 1 are taken at start";
    ch = 0;
    ASSERT_EQ(c.op(1, &ch), 0);
    EXPECT_EQ(ch, c.second);
    uint32_t none = 0;
    EXPECT_EQ(c.op(1, nullptr), EINVAL);
    ch = max;
    EXPECT_EQ(c.op(1, &ch), EINVAL) << "the maximum itself";
    ch = c.second;
    EXPECT_EQ(c.op(1, &ch), EEXIST) << "reserving a taken channel";
    // 100 lies far below the two channels taken so far, so it is certainly free here. The
    // unsupported operation 2 below is tried with the same value.
    ch = 100;
    EXPECT_EQ(c.op(3, &ch), ENOENT) << "releasing a channel never reserved";
    EXPECT_EQ(c.op(3, &none), ENOENT) << "channel 0 is never held";
    EXPECT_EQ(c.op(2, &ch), EOPNOTSUPP);
    ch = 100;
    EXPECT_EQ(c.op(1, &ch), 0) << "a named channel is reserved";
    // Exhaustion: every channel but the two never handed out, and 0.
    uint32_t n = 3, got = 0;
    bool saw_never = false;
    while (true) {
      ch = 0;
      const int e = c.op(1, &ch);
      if (e != 0) {
        EXPECT_EQ(e, ENOSPC);
        break;
      }
      saw_never |= ch == c.never || ch == max - 1;
      got++;
    }
    EXPECT_FALSE(saw_never) << "channels max - 1 and max - 4096 are never handed out";
    // With a maximum of 8192 there are 8191 channels from 1 up, and 8189 once the two reserved
    // ones are left out. Three were taken before the loop (the first, the second and 100), so the
    // loop has to obtain 8186.
    EXPECT_EQ(got + n, max - 3) << "max - 1 channels less the two reserved ones";
    // The bit string is full at this point, so the channel released here is the only one the next
    // request can get.
    ch = c.first;
    EXPECT_EQ(c.op(3, &ch), 0);
    ch = 0;
    EXPECT_EQ(c.op(1, &ch), 0);
    EXPECT_EQ(ch, c.first) << "a released channel is handed out again";
  }
  // The tunnel count follows free channels handed out and released, not
  // named reservations.
  start(8192, 0x2000);
  // Three tunnel channels are taken but the count reaches only 2, because 300 is asked for by
  // name. Releasing the first one brings it down to 1.
  uint32_t a = 0, b = 0, named = 300;
  ASSERT_EQ(if_pfe_services_tunnel_channel_op(1, &a), 0);
  ASSERT_EQ(if_pfe_services_tunnel_channel_op(1, &b), 0);
  ASSERT_EQ(if_pfe_services_tunnel_channel_op(1, &named), 0);
  EXPECT_EQ(services_net_tunnel_channels, 2);
  ASSERT_EQ(if_pfe_services_tunnel_channel_op(3, &a), 0);
  EXPECT_EQ(services_net_tunnel_channels, 1);
  uint32_t c = a;
  EXPECT_EQ(if_pfe_services_channel_op(1, &c), 0) << "the two bit strings are apart";
}

TEST_F(services_chan, OutputChannelAnnouncedAndFreedOnlyAfterItsDeleteWasRead) {
  struct table {
    const char *what;
    uint32_t max, alias_bit, channel;
  } cases[] = {
      {"default platform", 8192, 0x2000, 8190},
      {"large platform", 65534, 0x8000, 65532},
  };
  for (const table &c : cases) {
    SCOPED_TRACE(c.what);
    // Restarting makes the expected channel predictable: the first one handed out is the maximum
    // less 2, so 8190 or 65532.
    start(c.max, c.alias_bit);
    request(1, 0);
    ASSERT_EQ(ifl_->ifl_svc_channel, c.channel);
    EXPECT_EQ(services_ifl_count, 1);
    std::vector<ifm_msg> m = deliver();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].subtype, 97);
    EXPECT_EQ(m[0]["channel"], c.channel);
    EXPECT_EQ(m[0]["ifl"], kIfl);
    // The index is the unit's with the alias bit set: 70 | 0x2000 is 8262, and 70 | 0x8000 is
    // 32838.
    EXPECT_EQ(m[0]["channel_index"], kIfl | c.alias_bit) << "the output alias index";
    EXPECT_EQ(m[0]["unit"], 16383u);
    all_read();
    request(1, 0);
    EXPECT_TRUE(deliver().empty()) << "a wanted channel the unit has is kept";

    unit_deleted();
    // The unit's field and the unit count drop at once, while the channel's bit stays set. A new
    // user therefore cannot be given the number while a client may still tie it to the old unit.
    EXPECT_EQ(ifl_->ifl_svc_channel, 0u);
    EXPECT_EQ(services_ifl_count, 0);
    EXPECT_TRUE(held(c.channel)) << "not free before the delete was read";
    m = deliver();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].subtype, 98);
    EXPECT_EQ(m[0]["channel"], c.channel);
    EXPECT_EQ(m[0]["channel_index"], kIfl | c.alias_bit);
    // Delivery to one peer does not complete the deletion; only the clearing for every client in
    // all_read() frees the channel.
    EXPECT_TRUE(held(c.channel)) << "read by this peer, not yet by every client";
    all_read();
    EXPECT_FALSE(held(c.channel));
  }
}

TEST_F(services_chan, InputAliasChannelAnnouncedWithItsAliasAndWithdrawn) {
  request(0, 1);
  const uint32_t alias = ifl_->ifl_alias_index;
  ASSERT_NE(alias, 0u);
  EXPECT_EQ(input_services_count, 1);
  uint32_t ch = 0, al = 0;
  ASSERT_EQ(if_pfe_services_ifl_channel_get(kIfl, &ch, &al), 1);
  EXPECT_EQ(ch, 8190u);
  EXPECT_EQ(al, alias);
  // A unit without a record yields 0 rather than an error, so callers tell the two cases apart by
  // the return value.
  EXPECT_EQ(if_pfe_services_ifl_channel_get(kIfl + 1, &ch, &al), 0);
  std::vector<ifm_msg> m = deliver();
  ASSERT_EQ(m.size(), 2u);
  // The alias is announced before the channel, because the channel message that follows uses the
  // alias as its index.
  EXPECT_EQ(m[0].subtype, IFM_IFL_ALIAS_ADD);
  EXPECT_EQ(m[0]["old"], kIfl);
  EXPECT_EQ(m[0]["new"], alias);
  EXPECT_EQ(m[1].subtype, 97);
  EXPECT_EQ(m[1]["channel"], 8190u);
  EXPECT_EQ(m[1]["ifl"], kIfl);
  EXPECT_EQ(m[1]["channel_index"], alias);
  all_read();
  // A peer that connects later is given the channel with the unit's add.
  m = deliver(IFOP_ADD);
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].subtype, IFM_IFL_ADD);
  EXPECT_EQ(m[1].subtype, IFM_IFL_ALIAS_ADD);
  EXPECT_EQ(m[2].subtype, 97);
  EXPECT_EQ(m[2]["channel"], 8190u);
  EXPECT_EQ(m[2]["channel_index"], alias);

  request(0, 0);  // input services removed
  EXPECT_EQ(ifl_->ifl_alias_index, 0u);
  EXPECT_EQ(input_services_count, 0);
  EXPECT_EQ(if_pfe_services_ifl_channel_get(kIfl, &ch, &al), 0);
  m = deliver();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].subtype, IFM_IFL_ALIAS_DELETE);
  // The unit's alias field is already 0 here, so the message has to take the alias from what was
  // kept for the pending deletion.
  EXPECT_EQ(m[0]["new"], alias);
  EXPECT_EQ(m[1].subtype, 98);
  EXPECT_EQ(m[1]["channel"], 8190u);
  EXPECT_TRUE(held(8190));
  all_read();
  EXPECT_FALSE(held(8190));
  // The alias leaves the interface table along with the completed deletion, so the index no longer
  // leads to the unit.
  EXPECT_EQ(itable32_lookup(iftable[0], &alias), nullptr);
}

TEST_F(services_chan, BackupReannouncesAnotherInputChannelAsDeleteThenAdd) {
  request(0, 1);
  const uint32_t alias = ifl_->ifl_alias_index;
  (void)deliver();
  all_read();
  // Both flags are set on the shared capabilities and are undone when TearDown restores the saved
  // copy.
  qrv_cap_p->replica = 1;
  qrv_cap_p->gres_backup = 1;
  // Unlike a first request, this one passes the alias already in use and names the channel, so
  // only the channel differs from what the unit has.
  request(0, alias, 5000);  // the master's records name channel 5000
  ASSERT_EQ(if_pfe_services_ifl_record_config(1, kIfl, 0, alias, ifl_, 0), 0);
  std::vector<ifm_msg> m = deliver();
  ASSERT_EQ(m.size(), 4u);
  // The withdrawal has to come before the new announcement: both concern the same unit, and in the
  // reverse order the delete would undo the add.
  EXPECT_EQ(m[0].subtype, IFM_IFL_ALIAS_DELETE);
  EXPECT_EQ(m[1].subtype, 98);
  EXPECT_EQ(m[1]["channel"], 8190u);
  EXPECT_EQ(m[2].subtype, IFM_IFL_ALIAS_ADD);
  EXPECT_EQ(m[3].subtype, 97);
  EXPECT_EQ(m[3]["channel"], 5000u);
  EXPECT_EQ(m[3]["channel_index"], alias);
  all_read();
  EXPECT_FALSE(held(8190)) << "the old channel is free once its delete was read";
  EXPECT_TRUE(held(5000));
  EXPECT_EQ(itable32_lookup(iftable[0], &alias), ifl_) << "the alias the unit still uses stays in the table";
}

TEST_F(services_chan, RefusalsLeaveRecordsAndCountsAlone) {
  dev_->ifd_media.ifm_porttype = 53;  // a services port that keeps a control unit
  ifl_t *ctl = h_->unit(dev_, 16383, 71);
  ASSERT_EQ(if_pfe_services_ifl_record_config(1, 71, 16383, 0, ctl, 36), 0);
  ASSERT_NE(if_pfe_services_control_lookup(71), nullptr);
  // The record takes its slot from the device's media data, which SetUp set to 1.
  EXPECT_EQ(if_pfe_services_control_lookup(71)->scr_fpc, 1);
  // Gives the unit one output channel, so that the table below can check after every refusal that
  // the count is still 1.
  request(1, 0);
  ASSERT_NE(ifl_->ifl_svc_channel, 0u);
  struct table {
    const char *what;
    std::function<int()> call;
    int error;
    std::string log;
  } cases[] = {
      {"control unit with an alias", [&] { return if_pfe_services_ifl_record_config(1, 71, 16383, 9, ctl, 36); },
       EINVAL, ""},
      {"control op 2", [&] { return if_pfe_services_control_ifl_update(2, 71, ctl); }, EINVAL, ""},
      {"user op 2", [&] { return if_pfe_services_user_ifl_update(2, kIfl, 0, ifl_, 0); }, EINVAL, ""},
      {"removing a user record never made", [&] { return if_pfe_services_user_ifl_update(3, 99, 0, ifl_, 0); }, ENOENT,
       ""},
      {"invalidating a unit without record", [&] { return if_pfe_services_ifl_invalidate(99, 0); }, ENOENT, ""},
      {"marking the unit twice", [&] { return if_pfe_services_oalias_channel_request(1, ifl_); }, EEXIST,
       "if_pfe_services_oalias_channel_request:ge-1/2/0.0 ifl index already marked as used: 70\n"},
  };
  for (const table &c : cases) {
    SCOPED_TRACE(c.what);
    mark_log();
    EXPECT_EQ(c.call(), c.error);
    // An empty text means that only the error code is checked, not that nothing was logged.
    if (!c.log.empty()) EXPECT_TRUE(logged(LOG_CRIT, c.log));
    EXPECT_EQ(services_ifl_count, 1);
    EXPECT_EQ(input_services_count, 0);
  }
  // Units that never take an output channel: down, the control unit.
  ifl_t *down = h_->unit(dev_, 5, 75);
  // The bit is added to the status, leaving the others as they were. Both requests below return 0,
  // so skipping such a unit counts as success and only the channel field shows that nothing was
  // given.
  down->ifl_status |= 0x1;
  EXPECT_EQ(if_pfe_services_oalias_channel_request(1, down), 0);
  EXPECT_EQ(if_pfe_services_oalias_channel_request(1, ctl), 0);
  EXPECT_EQ(down->ifl_svc_channel | ctl->ifl_svc_channel, 0u);
  ifl_t *other = h_->unit(dev_, 6, 76);
  mark_log();
  EXPECT_EQ(if_pfe_services_oalias_channel_request(3, other), ENOENT);
  EXPECT_TRUE(
      logged(LOG_CRIT, "if_pfe_services_oalias_channel_request:ge-1/2/0.6 ifl index is NOT marked as used: 76\n"));
  // Too many units with services.
  services_max_ifls = 2;
  // The limit has just been set to 2, and the message names 1: the number reported is one less
  // than the setting.
  mark_log();
  EXPECT_EQ(if_pfe_services_user_ifl_update(1, 76, 5, other, 0), ENOSPC);
  EXPECT_TRUE(logged(LOG_CRIT,
                     "if_pfe_services_user_ifl_update: Cannot accomodate input service on ifl 76, (ge-1/2/0) Max ifls "
                     "allowed in the system with input services are 1\n"));
  EXPECT_EQ(if_pfe_services_user_lookup(76), nullptr);
  // Invalidation keeps the record until the unit's replication record goes.
  EXPECT_EQ(if_pfe_services_ifl_invalidate(71, 16383), 0);
  // Invalidation clears only the record's pointer to the unit. The record can still be found by
  // index, which is why the removal below works with a null unit, and a second removal finds
  // nothing.
  EXPECT_EQ(if_pfe_services_control_lookup(71)->scr_ifl, nullptr);
  EXPECT_EQ(if_pfe_services_ifl_record_config(3, 71, 16383, 0, nullptr, 36), 0);
  EXPECT_EQ(if_pfe_services_control_lookup(71), nullptr);
  EXPECT_EQ(if_pfe_services_ifl_record_config(3, 71, 16383, 0, nullptr, 36), ENOENT);
}

TEST_F(services_chan, ServicesPicUnitRecordKeepsItsChannelUntilItsRecordIsReleased) {
  ifl_t *sp = h_->unit(dev_, 1, 72);
  sp->ifl_subtype = 36;
  ASSERT_EQ(if_pfe_services_ifl_record_config(1, 72, 1, 0, sp, 36), 0);
  EXPECT_EQ(input_services_count, 0) << "no input alias for a services-PIC unit";
  ASSERT_NE(if_pfe_services_user_lookup(72), nullptr);
  // The number is copied now, since the record that holds it is gone by the end of the test.
  const uint32_t ch = if_pfe_services_user_lookup(72)->sur_channel;
  EXPECT_EQ(ch, 8190u);
  // Resynchronised to a peer with its own index as alias.
  ASSERT_EQ(if_pfe_services_ialias_channel_pfe_update_pfe(72, 36, peer_, 1), 0);
  EXPECT_EQ(peer_flush(peer_), 0);
  std::vector<bytes> all = received();
  std::vector<ifm_msg> m =
      tnp_peer::ifm_decode_all(std::vector<bytes>(all.begin() + static_cast<long>(seen_), all.end()));
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0]["channel_index"], 72u);
  EXPECT_EQ(if_pfe_services_ifl_record_config(3, 72, 1, 0, sp, 36), 0);
  EXPECT_TRUE(held(ch)) << "the unit still exists";
  // The unit's replication record goes (no client had read it): so do the
  // unit's channel record and its channel.
  rts_ifl_ifstate_attach(dev_, sp);
  // No client has read the add, so there is no one to tell about the deletion and the detach
  // releases the record at once. The next test covers the case where the add has been read.
  rts_ifl_ifstate_detach(sp);
  EXPECT_FALSE(held(ch));
  EXPECT_EQ(if_pfe_services_user_lookup(72), nullptr);
  EXPECT_EQ(if_pfe_services_ifl_record_config(3, 72, 1, 0, nullptr, 36), ENOENT);
}

TEST_F(services_chan, DeletedServicesPicUnitWithdrawsItsChannelFromThePeer) {
  ifl_t *sp = h_->unit(dev_, 1, 72);
  sp->ifl_subtype = 36;
  ASSERT_EQ(if_pfe_services_ifl_record_config(1, 72, 1, 0, sp, 36), 0);
  const uint32_t ch = if_pfe_services_user_lookup(72)->sur_channel;
  rts_ifl_ifstate_attach(dev_, sp);
  // The replication record is remembered separately because the unit is detached from it below,
  // while its deletion still has to be delivered and released.
  struct rts_ifstate *ifs = sp->ifl_ifstate;
  rts_ifstate_selective_clear_ops(ifs, ifstate_all_clients_mask);  // every client saw the add
  rts_ifl_ifstate_detach(sp);
  // The unit's delete as the peer's proxy hands it on: the unit's type,
  // kept with the delete, sends the services path's channel delete.
  EXPECT_EQ(ifl_pfe_update(peer_, IFOP_DELETE, ifs, nullptr), 1);
  EXPECT_EQ(peer_flush(peer_), 0);
  std::vector<bytes> all = received();
  std::vector<ifm_msg> m =
      tnp_peer::ifm_decode_all(std::vector<bytes>(all.begin() + static_cast<long>(seen_), all.end()));
  seen_ = all.size();
  bool withdrawn = false;
  // The list is searched rather than indexed, as the unit's own deletion may arrive in the same
  // batch.
  for (const ifm_msg &x : m)
    if (x.subtype == 98) {
      withdrawn = true;
      EXPECT_EQ(x["channel"], ch);
      EXPECT_EQ(x["channel_index"], 72u) << "a services-PIC unit names itself";
    }
  EXPECT_TRUE(withdrawn);
  rts_ifstate_selective_clear_ops(ifs, ifstate_all_clients_mask);
  (void)rts_ifstate_try_release(ifs);
  EXPECT_EQ(if_pfe_services_user_lookup(72), nullptr) << "the record goes with the replication record";
}

TEST_F(services_chan, DumpChannelsPrintsTheTreesAndFlipsDebugOnTwo) {
  ifl_t *ctl = h_->unit(dev_, 16383, 71);
  ASSERT_EQ(if_pfe_services_ifl_record_config(1, 71, 16383, 0, ctl, 36), 0);
  // Asking for both kinds in one request shows their order: the output channel is taken first and
  // gets 8190, and the input channel gets 8189.
  request(1, 1);
  (void)take_kout();
  auto write = [](int v) {
    return kernel_sysctlbyname(nullptr, "net.dump_channels", nullptr, nullptr, &v, sizeof v, nullptr, 0);
  };
  const int before = services_debug;
  ASSERT_EQ(write(2), 0);
  EXPECT_EQ(services_debug, !before);
  ASSERT_EQ(write(2), 0);
  EXPECT_EQ(services_debug, before) << "flipped twice";
  // The output of both writes is collected together. One of the two flips sets the flag to 1, so
  // the first text is found whichever state the flag started in.
  std::string out = take_kout();
  EXPECT_NE(out.find("if_pfe_services_dump_channels, flipped the service debug to 1"), std::string::npos) << out;
  EXPECT_NE(out.find("Control tree:\nControl IFL 71 has ifd "), std::string::npos) << out;
  EXPECT_NE(out.find(", nic 1\n\nUser tree:\nUser IFL 70 has ifl "), std::string::npos) << out;
  EXPECT_NE(out.find("bindex = 8189, ochannel = 8190\n"), std::string::npos) << out;
  EXPECT_NE(out.find("services_ifl_count=1, ochannel_count=1"), std::string::npos) << out;
  EXPECT_EQ(out.find("IFL ge-1/2/0.0 has ochannel"), std::string::npos) << "only for 1";
  ASSERT_EQ(write(1), 0);
  out = take_kout();
  EXPECT_NE(out.find("IFL ge-1/2/0.0 has ochannel = 8190\n"), std::string::npos) << out;
  // Starting from -1 shows that the read really stores a value: the setting reads back as 0, not
  // as the last number written.
  int v = -1;
  size_t len = sizeof v;
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "net.dump_channels", &v, &len, nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(v, 0);
  if_pfe_services_fini();
  if_pfe_services_init();
  ASSERT_EQ(write(0), 0);
  out = take_kout();
  EXPECT_NE(out.find("Control tree is empty\n"), std::string::npos);
  EXPECT_NE(out.find("User tree is empty\n"), std::string::npos);
  // The restart discarded the records behind these two numbers, so they are cleared by hand before
  // TearDown detaches the unit.
  ifl_->ifl_svc_channel = 0;
  ifl_->ifl_alias_index = 0;
}

}  // namespace
}  // namespace tnpt
