// The configuration of forwarding-engine devices: the administrative down
// state over a port's channels and the keepalives it turns on and off,
// the saved keepalive address, the configuration change with its checks,
// the link-layer operations it installs and what it reports, the device
// and unit deletes, and the device predicates.
//
// The link layers behind the installed operations are not built: what
// they are handed is read back from their recorders, and what the
// configuration itself decides is read from the devices, the log and the
// change flags a change-queue client finds on each device's record.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "../net/ifnet_fixture.h"
#include "chan_model.h"
#include "kernel_names.h"
#include "kmem_hooks.h"
#include "peer_ipc_fixture.h"

#include "idl/ifmsg_idl.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "net/if_dev.h"
#include "net/if_fr.h"
#include "net/if_link_dev_calls.h"
#include "net/if_mfr_bl.h"
#include "net/if_link_reply_calls.h"
#include "netpfe/if_pfe_agg.h"
#include "net/if_pic.h"
#include "net/if_tree.h"
#include "net/if_var_req.h"
#include "netccc/ccc_ppp.h"
#include "netpfe/if_pfe_optics.h"
#include "netpfe/if_pfe_subifd.h"
#include "netpfe/if_pfe.h"
#include "netpfe/if_pfe_media_list.h"
#include "netpfe/if_pfe_tdm.h"
#include "netpfe/if_pfe_tlv.h"
#include "netpfe/if_pfe_config.h"
#include "netpfe/if_pfe_qcount.h"
#include "netpfe/if_pfe_wait.h"
#include "netpfe/if_pfe_qstats.h"
#include "hook_calls.h"
#include "netpfe/pfestat.h"
#include "netrtsock/rts_if_ifstate.h"
#include "netrtsock/rtsock_stp.h"
#include "netvpls/stp_idx.h"
#include "../support/stp_table.h"
#include "platform/qrv_prodinfo.h"
#include "platform/qrv_syscaps.h"

// The bundle entry point the configuration calls: recorded, then run.
extern "C" void __real_agg_linkstate_ifd_change(struct ifd *ifd);
extern "C" void __wrap_agg_linkstate_ifd_change(struct ifd *ifd) {
  if_pfe_hook_record("agg_linkstate_ifd_change", ifd, nullptr, 0, nullptr, 0, 0);
  __real_agg_linkstate_ifd_change(ifd);
}

// The ATM layer's part of a device going down: recorded, then run.
extern "C" void __real_if_pfe_atm_ifd_iffdown(ifd_t *ifd);
extern "C" void __wrap_if_pfe_atm_ifd_iffdown(ifd_t *ifd) {
  if_pfe_hook_record("if_pfe_atm_ifd_iffdown", ifd, nullptr, 0, nullptr, 0, 0);
  __real_if_pfe_atm_ifd_iffdown(ifd);
}

// A PPP device's change reaches its first unit: recorded.
extern "C" int __wrap_uppp_ifl_change_callback(struct ifl *ifl, uint32_t change, uint32_t flags, int) {
  if_pfe_hook_record("uppp_ifl_change_callback", ifl->ifl_dev, ifl, change << 16 | flags, nullptr, 0, 0);
  return 0;
}

// The serial keepalive configuration the device configuration installs:
// recorded, then run.
// The frame-relay keepalive set-up as the configuration calls it: recorded
// only, the LMI itself is not what these cases look at.
extern "C" int __wrap_fr_enable_ka_for_ifd(ifd_t *ifd) {
  if_pfe_hook_record("fr_enable_ka_for_ifd", ifd, nullptr, 0, nullptr, 0, 0);
  return 0;
}
extern "C" void __wrap_fr_disable_ka_for_ifd(ifd_t *ifd) {
  if_pfe_hook_record("fr_disable_ka_for_ifd", ifd, nullptr, 0, nullptr, 0, 0);
}
extern "C" void __wrap_fr_ka_config(ifd_t *ifd, ifl_t *ifl, void *ka) {
  if_pfe_hook_record("fr_ka_config", ifd, ifl, ka != nullptr, nullptr, 0, 0);
}
extern "C" void __wrap_fr_ifd_post_change_callback(ifd_t *ifd, uint32_t bits) {
  if_pfe_hook_record("fr_ifd_post_change_callback", ifd, nullptr, bits, nullptr, 0, 0);
}
extern "C" void __real_sppp_ka_config(ifd_t *ifd, ifl_t *ifl, void *ka);
extern "C" void __wrap_sppp_ka_config(ifd_t *ifd, ifl_t *ifl, void *ka) {
  if_pfe_hook_record("sppp_ka_config", ifd, ifl, ka != nullptr, nullptr, 0, 0);
  __real_sppp_ka_config(ifd, ifl, ka);
}

namespace cfgt {
// The scripted answers of the link layers' predicates (if_pfe_cfg_test.cc).
extern std::map<std::string, int> answers;
}  // namespace cfgt

namespace tnpt {
namespace {

using strings = std::vector<std::string>;

// What the link layers and the other forwarding-side parts were handed,
// as "name arg".
strings hooks() {
  strings out;
  for (int i = 0; i < if_pfe_hook_ncalls; i++) out.push_back(if_pfe_hook_calls[i].what);
  return out;
}
uint32_t hook_arg(const char *what) {
  for (int i = 0; i < if_pfe_hook_ncalls; i++)
    if (strcmp(if_pfe_hook_calls[i].what, what) == 0) return if_pfe_hook_calls[i].arg;
  return ~0u;
}

// A keepalive address: link-address header, interface name, then data.
struct ka_addr {
  uint8_t b[64] = {};
  ka_addr(const char *name, std::initializer_list<uint8_t> data) {
    const size_t n = strlen(name);
    b[1] = 18;
    b[9] = static_cast<uint8_t>(n);
    memcpy(b + 12, name, n);
    size_t i = 12 + n;
    for (uint8_t d : data) b[i++] = d;
    b[0] = static_cast<uint8_t>(i);
  }
  const struct sockaddr *sa() const { return reinterpret_cast<const struct sockaddr *>(b); }
};

// The keepalive routine a test hands over: what it was given.
struct ka_seen {
  int calls = 0;
  ifd_t *ifd = nullptr;
  std::vector<uint8_t> data;  // the first two bytes, when there were data
  bool null_data = false;
} seen;
void ka_routine(ifd_t *ifd, ifl_t *, void *data) {
  seen.calls++;
  seen.ifd = ifd;
  seen.null_data = data == nullptr;
  seen.data.clear();
  if (data != nullptr) seen.data.assign(static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + 2);
}

// A keepalive reset operation that records its flags and returns 0x40.
std::vector<uint32_t> resets;
int reset_op(ifd_t *, uint32_t flags) {
  resets.push_back(flags);
  return 0x40;
}

class IfPfeCfg : public PeerIpc {
 protected:
  void SetUp() override {
    PeerIpc::SetUp();
    rtst::route_clients_init();
    if (rts_ifstate_methods_of(RTS_IFSTATE_IFD) == nullptr) rts_if_ifstate_init(nullptr);
    h_ = std::make_unique<iftest::hierarchy>();
    ASSERT_EQ(rts_ifstate_client_open(&client_, IFSTATE_CLIENT_PFE_PEER, ~0ull >> 14, 0, 0, 0, "if_pfe_cfg"), 0);
    resets.clear();
    seen = {};
    if_pfe_hook_ncalls = 0;
    chanm::calls = {};
    cfgt::answers.erase("is_mlfr_lsrha_link");
    product_ = qrv_product_type;
    replica_ = qrv_cap_p->replica;
    master_ = qrv_cap_p->re_master;
    qrv_cap_p->re_master = 1;
  }
  void TearDown() override {
    for (ifl_t *l : units_) (void)if_pfe_iflconfig_delete(l);
    for (ifd_t *d : devs_) {
      if_pfe_ifd_context_free(d);
      (void)if_pfe_set_ka_func(d, nullptr, nullptr, 0);
      fr_free_ifd_state(d);
      if (d->ifd_ifstate != nullptr) rts_ifd_ifstate_detach(d);
    }
    if (client_ != nullptr) rts_ifstate_client_close(client_);
    qrv_product_type = product_;
    qrv_cap_p->replica = replica_;
    qrv_cap_p->re_master = master_;
    h_.reset();
    PeerIpc::TearDown();
  }

  ifd_t *device(const char *name, uint16_t index, uint16_t porttype = 0, uint8_t link = 0) {
    ifd_t *d = h_->device(name, index, IFDF_PRESENT);
    d->ifd_porttype = porttype;
    d->ifd_media.ifd_link = link;
    rts_ifd_ifstate_attach(d);
    devs_.push_back(d);
    return d;
  }
  // The multilink layer calls unit 0 of the device a frame-relay LSRHA
  // link (scripted: no device here is a multilink frame-relay link device).
  void lsrha(ifl_t *) { cfgt::answers["is_mlfr_lsrha_link"] = 1; }
  ifl_t *unit(ifd_t *d, uint32_t subunit, uint32_t index) {
    ifl_t *l = h_->unit(d, subunit, index);
    units_.push_back(l);
    return l;
  }
  struct if_pfe_ifd_context *context(ifd_t *d) {
    d->ifd_pfe = static_cast<struct if_pfe_ifd_context *>(
        kern_malloc(sizeof(struct if_pfe_ifd_context), M_DEVBUF, M_WAITOK | M_ZERO));
    return d->ifd_pfe;
  }
  // A PIC record of a type for a device.
  void on_pic(ifd_t *d, uint16_t type) {
    pics_.push_back({});
    pics_.back().pic_id = type;
    d->ifd_pic = &pics_.back();
  }
  void mark_log() { log_start_ = kmem::log().size(); }
  // The change flags the device's record carries for the client since the
  // last look: a reported change of bits below 64 raises those bits; the
  // configuration's 0x2000 raises 0x40.
  uint32_t reported(ifd_t *d) {
    const uint32_t f = rts_ifstate_flags_get(client_, d->ifd_ifstate);
    rts_ifstate_flags_unset_interesting(client_, d->ifd_ifstate, ~0u);
    return f;
  }

  std::unique_ptr<iftest::hierarchy> h_;
  std::vector<ifd_t *> devs_;
  std::vector<ifl_t *> units_;
  std::deque<struct pic> pics_;
  int product_ = 0;
  int32_t replica_ = 0, master_ = 0;
  struct rts_ifcl *client_ = nullptr;
};

// A configuration request with an optional media record.
struct request {
  struct ifdconfig_req req = {};
  struct ifmedia media = {};
  explicit request(uint32_t status = 0, bool with_media = false) {
    req.idr_status = status;
    if (with_media) req.idr_media = reinterpret_cast<ifmedia_t *>(&media);
  }
  struct ifdconfig_req *operator&() { return &req; }
};

// ---- down state ----

using if_pfe_cfg_down = IfPfeCfg;

TEST_F(if_pfe_cfg_down, ChannelOfAChannelisedPortTakesTheWholePortDown) {
  ifd_t *c0 = device("t1-0/0/0:0", 20), *c1 = device("t1-0/0/0:1", 21), *c2 = device("t1-0/0/0:2", 22);
  ifd_t *other = device("t1-0/0/1:0", 23), *lone = device("t3-0/0/2", 24, 14);
  if_pfe_ifd_iffdown(c0, 0);
  for (ifd_t *d : {c0, c1, c2}) EXPECT_TRUE(d->ifd_status & IFDS_ADMIN_DOWN) << d->ifd_name;
  EXPECT_FALSE(other->ifd_status & IFDS_ADMIN_DOWN);
  EXPECT_EQ(reported(c0), 0u) << "the first channel is its caller's to report";
  EXPECT_EQ(reported(c1), 0x2u);
  EXPECT_EQ(reported(c2), 0x2u);
  EXPECT_EQ(reported(other), 0u);
  EXPECT_EQ(if_pfe_hook_count("agg_linkstate_ifd_change"), 3);

  if_pfe_ifd_iffdown(c0, 1);
  for (ifd_t *d : {c0, c1, c2}) EXPECT_FALSE(d->ifd_status & IFDS_ADMIN_DOWN) << d->ifd_name;

  // A port type of channelised ports whose name names no channel is left
  // alone.
  if_pfe_hook_ncalls = 0;
  if_pfe_ifd_iffdown(lone, 0);
  EXPECT_EQ(lone->ifd_status, 0u);
  EXPECT_EQ(reported(lone), 0u);
  EXPECT_EQ(if_pfe_hook_ncalls, 0);
}

TEST_F(if_pfe_cfg_down, ControllerAndPlainDevices) {
  ifd_t *ctl = device("ct3-0/1/0", 30, 0, IFD_LINK_CONTROLLER);
  if_pfe_ifd_iffdown(ctl, 0);
  EXPECT_EQ(hooks(), strings{"if_pfe_ctlr_ifd_iffdown"}) << "a controller's channels are its own business";
  EXPECT_EQ(ctl->ifd_status, IFDS_ADMIN_DOWN) << "the controller's own handling";
  ctl->ifd_status = 0;

  // The controller's own down state, set by its operations, tells nobody.
  if_pfe_hook_ncalls = 0;
  if_pfe_handle_ifd_iffdown(ctl, 0);
  EXPECT_EQ(ctl->ifd_status, IFDS_ADMIN_DOWN);
  EXPECT_EQ(if_pfe_hook_ncalls, 0);

  // An ATM device goes to the ATM layer and not to keepalives.
  ifd_t *atm = device("at-0/1/1", 31, 0, 10);
  atm->ifd_media.ifm_class = 9;
  atm->ifd_reset_ka = reset_op;
  if_pfe_hook_ncalls = 0;
  if_pfe_ifd_iffdown(atm, 0);
  EXPECT_EQ(hooks(), (strings{"if_pfe_atm_ifd_iffdown", "agg_linkstate_ifd_change"}));
  EXPECT_TRUE(resets.empty());

  // A multilink frame-relay link: the bundle hears the new and old bits.
  ifd_t *mfr = device("lsq-0/1/2", 32, 0, IFD_LINK_MFR);
  if_pfe_hook_ncalls = 0;
  if_pfe_ifd_iffdown(mfr, 0);
  EXPECT_EQ(hooks(), (strings{"mfr_bl_ifd_change", "agg_linkstate_ifd_change"}));
  EXPECT_EQ(hook_arg("mfr_bl_ifd_change"), IFDS_ADMIN_DOWN);
  EXPECT_EQ(reported(mfr), 0u);
}

TEST_F(if_pfe_cfg_down, FrameRelayKeepalivesFollowTheDownState) {
  ifd_t *fr = device("so-0/2/0", 40, 2, 10);
  fr->ifd_reset_ka = reset_op;
  if_pfe_ifd_iffdown(fr, 1);
  EXPECT_EQ(hooks(), (strings{"fr_enable_ka_for_ifd", "fr_ka_config", "agg_linkstate_ifd_change"}));
  EXPECT_EQ(resets, (std::vector<uint32_t>{0})) << "the reset hears the new down flag";
  if_pfe_ifd_iffdown(fr, 0);
  EXPECT_EQ(resets, (std::vector<uint32_t>{0, IFDS_ADMIN_DOWN}));

  // Under APS disable keepalives go off; a multilink frame-relay LSRHA
  // link on unit 0 has its reset told the down bits first.
  fr->ifd_status = IFDS_APS_DISABLE | 0x4;
  lsrha(unit(fr, 0, 400));
  resets.clear();
  if_pfe_hook_ncalls = 0;
  if_pfe_ifd_iffdown(fr, 0);
  EXPECT_EQ(hooks(), (strings{"fr_disable_ka_for_ifd", "agg_linkstate_ifd_change"}));
  EXPECT_EQ(resets, (std::vector<uint32_t>{0x6, IFDS_ADMIN_DOWN}));

  // Link types outside the frame-relay keepalive kinds have no keepalives.
  for (uint8_t link : {uint8_t{4}, uint8_t{65}, uint8_t{39}}) {
    ifd_t d = {};
    d.ifd_media.ifd_link = link;
    EXPECT_EQ(if_pfe_ka_onoff(&d), 0) << int(link);
  }
}

TEST_F(if_pfe_cfg_down, PppDevicesTellTheirFirstUnit) {
  ifd_t *ppp = device("so-0/3/0", 50, 2, 4);
  if_pfe_ifd_iffdown(ppp, 0);
  EXPECT_EQ(if_pfe_hook_count("uppp_ifl_change_callback"), 0) << "no unit, nobody to tell";
  unit(ppp, 3, 503);
  unit(ppp, 1, 501);
  if_pfe_hook_ncalls = 0;
  if_pfe_ifd_iffdown(ppp, 0);
  ASSERT_EQ(if_pfe_hook_count("uppp_ifl_change_callback"), 1);
  EXPECT_EQ(if_pfe_hook_calls[0].ifl->ifl_subunit, 1u);
  EXPECT_EQ(if_pfe_hook_calls[0].arg, (2u << 16) | IFDS_ADMIN_DOWN);

  // Other link types are only traced.
  ifd_t *hdlc = device("so-0/3/1", 51, 2, 6);
  mark_log();
  EXPECT_EQ(if_pfe_ifd_change_callback(hdlc, 2, 2), 0);
  EXPECT_FALSE(logged("Ignoring change"));
  context(hdlc)->opts.trace_flags = IF_PFE_TRACE_DEBUG;
  EXPECT_EQ(if_pfe_ifd_change_callback(hdlc, 2, 2), 0);
  EXPECT_TRUE(logged("if_pfe_ifd_change_callback: Ignoring change for so-0/3/1, ifd_link 6, flags 2\n"));
}

TEST_F(if_pfe_cfg_down, PostChangeCallbackReachesFrameRelayOnly) {
  for (uint8_t link : {5, 10, 18, 28, 39, 48, 49, 50, 65, 66, 67, 4, 6, 9, 17, 0}) {
    ifd_t d = {};
    d.ifd_media.ifd_link = link;
    if_pfe_hook_ncalls = 0;
    if_pfe_ifd_change_post_callback(&d, 2);
    const bool fr = link != 4 && link != 6 && link != 9 && link != 17 && link != 0;
    EXPECT_EQ(if_pfe_hook_count("fr_ifd_post_change_callback"), fr ? 1 : 0) << int(link);
  }
  if_pfe_ifd_change_post_callback(nullptr, 2);
}

TEST_F(if_pfe_cfg_down, SavedKeepaliveAddress) {
  ifd_t *d = device("so-0/4/0", 60, 2, 10);
  const int64_t held = kmem::blocks(M_IFDEVICE);
  ka_addr a("so-0/4/0", {0xa1, 0xb2, 0xc3, 0xd4});
  ASSERT_EQ(if_pfe_set_ka_func(d, a.sa(), ka_routine, 8), 0);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.data, (std::vector<uint8_t>{0xa1, 0xb2})) << "the data follow the name";
  ASSERT_NE(d->ifd_ka_addr, nullptr);
  EXPECT_NE(reinterpret_cast<const void *>(d->ifd_ka_addr), static_cast<const void *>(a.b)) << "a copy";
  EXPECT_EQ(kmem::blocks(M_IFDEVICE), held + 1);
  const struct sockaddr *copy = d->ifd_ka_addr;

  // The same length reuses the copy, another length replaces it.
  ka_addr same("so-0/4/9", {0x11, 0x22, 0x33, 0x44});
  ASSERT_EQ(if_pfe_set_ka_func(d, same.sa(), ka_routine, 8), 0);
  EXPECT_EQ(d->ifd_ka_addr, copy);
  EXPECT_EQ(seen.data, (std::vector<uint8_t>{0x11, 0x22}));
  ka_addr longer("so-0/4/0", {5, 6, 7, 8, 9, 10});
  ASSERT_EQ(if_pfe_set_ka_func(d, longer.sa(), ka_routine, 8), 0);
  EXPECT_EQ(reinterpret_cast<const uint8_t *>(d->ifd_ka_addr)[0], longer.b[0]);
  EXPECT_EQ(kmem::blocks(M_IFDEVICE), held + 1);

  // Too short for the routine's minimum, or for its own name: refused, the
  // saved copy kept and the routine not called.
  uint8_t tiny[3] = {3, 18, 0};
  mark_log();
  seen.calls = 0;
  EXPECT_EQ(if_pfe_set_ka_func(d, reinterpret_cast<const struct sockaddr *>(tiny), ka_routine, 4), EINVAL);
  EXPECT_TRUE(logged("so-0/4/0: sdl_len < sizeof_ka_struct\n"));
  ka_addr bad("so-0/4/0", {1, 2});
  bad.b[9] = 40;  // a name longer than the address
  EXPECT_EQ(if_pfe_set_ka_func(d, bad.sa(), ka_routine, 8), EINVAL);
  EXPECT_EQ(seen.calls, 0);
  EXPECT_EQ(reinterpret_cast<const uint8_t *>(d->ifd_ka_addr)[0], longer.b[0]);

  // No address: the routine hears no data and the copy goes; no routine:
  // only the copy goes.
  ASSERT_EQ(if_pfe_set_ka_func(d, nullptr, ka_routine, 8), 0);
  EXPECT_TRUE(seen.null_data);
  EXPECT_EQ(d->ifd_ka_addr, nullptr);
  EXPECT_EQ(kmem::blocks(M_IFDEVICE), held);
  ASSERT_EQ(if_pfe_set_ka_func(d, a.sa(), ka_routine, 8), 0);
  seen.calls = 0;
  ASSERT_EQ(if_pfe_set_ka_func(d, a.sa(), nullptr, 8), 0);
  EXPECT_EQ(seen.calls, 0);
  EXPECT_EQ(d->ifd_ka_addr, nullptr);

  // The copy is made without waiting.
  kmem::fail_nowait(true);
  EXPECT_EQ(if_pfe_set_ka_func(d, a.sa(), ka_routine, 8), ENOMEM);
  kmem::fail_nowait(false);
}

// ---- configuration change ----

using if_pfe_cfg_change = IfPfeCfg;

TEST_F(if_pfe_cfg_change, FlagsMediaAndKeptWordAreReported) {
  ifd_t *d = device("ge-0/0/0", 70, 3);
  request r(IFDS_ADMIN_DOWN | 0x1);  // 0x1 is not the configuration's to set
  r.req.idr_word_b = 77;
  ASSERT_EQ(if_pfe_ifdconfig_change(d, nullptr, &r), 0);
  EXPECT_EQ(d->ifd_status, IFDS_ADMIN_DOWN);
  EXPECT_EQ(d->ifd_config_word, 77u);
  EXPECT_EQ(reported(d), 0x42u);

  // Nothing new: nothing reported. A media record always is.
  ASSERT_EQ(if_pfe_ifdconfig_change(d, nullptr, &r), 0);
  EXPECT_EQ(reported(d), 0u);
  request m(IFDS_ADMIN_DOWN, true);
  ASSERT_EQ(if_pfe_ifdconfig_change(d, nullptr, &m), 0);
  EXPECT_EQ(reported(d), 0x4u);

  // TLVs are parsed, their result is the change's result, and their
  // change bit is not reported.
  static const struct if_pfe_driver driver = {
      [](uint32_t type, ifd_t *, const void *, const void *) { return type == 200 ? 0 : EINVAL; }, nullptr, nullptr};
  context(d)->driver = &driver;
  alignas(4) uint8_t tlv[8] = {};
  const uint16_t head[2] = {201, sizeof tlv};  // a type the driver refuses
  memcpy(tlv, head, sizeof head);
  struct ifd_devinfo_buf raw = {tlv, sizeof tlv, IFINFO_TLVS};
  request t(IFDS_ADMIN_DOWN);
  t.req.idr_info = &raw;
  EXPECT_EQ(if_pfe_ifdconfig_change(d, nullptr, &t), EINVAL);
  EXPECT_EQ(reported(d), 0u);
  tlv[0] = 200;
  EXPECT_EQ(if_pfe_ifdconfig_change(d, nullptr, &t), 0);
  EXPECT_TRUE(d->ifd_status & IFDS_TLV_CONFIGURED);
  EXPECT_EQ(reported(d), 0u);
}

TEST_F(if_pfe_cfg_change, ApsDisableKeepsTheDownFlagOnAMaster) {
  ifd_t *d = device("so-0/5/0", 71, 2, 10);
  d->ifd_status |= IFDS_APS_DISABLE;
  request r(IFDS_ADMIN_DOWN | 0x4);
  ASSERT_EQ(if_pfe_ifdconfig_change(d, nullptr, &r), 0);
  EXPECT_EQ(d->ifd_status & ~IFDS_APS_DISABLE, 0x4u) << "only the other flags change";
  EXPECT_EQ(reported(d), 0x2u);
}

TEST_F(if_pfe_cfg_change, LinkTypeChangeWithUnitsIsRefused) {
  ifd_t *d = device("so-0/6/0", 72, 2, 4);
  unit(d, 0, 720);
  request r(0, true);
  r.media.link_type = 10;
  r.media.mtu = 4470;
  r.media.speed = 155520000;
  EXPECT_EQ(if_pfe_ifdconfig_change(d, nullptr, &r), 56);
  EXPECT_EQ(d->ifd_media.ifd_link, 4);
  const struct ifmedia *dm = reinterpret_cast<const struct ifmedia *>(&d->ifd_media);
  EXPECT_EQ(dm->mtu, 0u);
  EXPECT_EQ(dm->speed, 0u);
  EXPECT_EQ(reported(d), 0u);
}

TEST_F(if_pfe_cfg_change, EncapsulationLegality) {
  ifd_t *d = device("so-0/7/0", 73, 2, 4);
  request r(0, true);
  r.media.link_type = 50;
  mark_log();
  EXPECT_EQ(if_pfe_ifdconfig_change(d, nullptr, &r), EINVAL);
  EXPECT_TRUE(logged("if_pfe_ifdconfig_change: encap Flexible-frame-relay not allowed ifd(so-0/7/0)\n"));
  EXPECT_EQ(d->ifd_media.ifd_link, 4);

  struct row {
    uint8_t link;
    uint16_t port, pic;
    int legal;
  } rows[] = {
      {50, 39, 0, 1},    {50, 122, 0, 1},  {50, 1, 0, 0},     {50, 14, 1537, 0},  // only the port types
      {48, 54, 0, 1},    {49, 14, 1540, 1}, {48, 14, 1543, 0}, {49, 25, 0, 0},
      {48, 124, 0, 0},   {48, 1, 0, 1},     {49, 70, 0, 1},    {48, 7, 0, 0},     // neither listed
      {10, 7, 0, 1},     {4, 14, 0, 1},
  };
  for (const row &x : rows) {
    ifd_t t = {};
    t.ifd_porttype = x.port;
    struct pic p = {};
    p.pic_id = x.pic;
    t.ifd_pic = &p;
    char name[32] = "";
    EXPECT_EQ(if_pfe_check_encap_legal(&t, x.link, name, sizeof name), x.legal)
        << int(x.link) << " port " << x.port << " pic " << x.pic;
    if (!x.legal) EXPECT_STREQ(name, x.link == 50 ? "Flexible-frame-relay" : "Extended FR CCC/TCC");
  }
}

TEST_F(if_pfe_cfg_change, SchedulersAreCheckedBeforeAnyFlag) {
  ifd_t *d = device("ge-0/8/0", 74, 3);
  struct {
    uint16_t flag;
    const char *line;
  } kinds[] = {{0x0010, "ge-0/8/0 (porttype 3) doesn't support per-unit-scheduler\n"},
               {0x0400, "ge-0/8/0 (porttype 3) doesn't support shared-scheduler\n"},
               {0x4000, "ge-0/8/0 (porttype 3) doesn't support hierarchical-scheduler\n"}};
  for (const auto &k : kinds) {
    request r(IFDS_ADMIN_DOWN, true);
    r.media.link_flags = k.flag;
    mark_log();
    EXPECT_EQ(if_pfe_ifdconfig_change(d, nullptr, &r), EINVAL);
    EXPECT_TRUE(logged(k.line)) << k.line;
    EXPECT_EQ(d->ifd_status, 0u);
  }
  EXPECT_EQ(reported(d), 0u);
}

TEST_F(if_pfe_cfg_change, MtuLimitOfMultiStreamPorts) {
  ifd_t *d = device("so-0/9/0", 75, 8);
  qrv_product_type = 6;
  request r(0, true);
  r.media.mtu = 9000;
  mark_log();
  EXPECT_EQ(if_pfe_ifdconfig_change(d, nullptr, &r), EINVAL);
  EXPECT_TRUE(logged("so-0/9/0: requested mtu (9000) exceeds the max (4500) allowed \n"));
  EXPECT_TRUE(logged("so-0/9/0: Previous MTU is retained.\n"));
  EXPECT_EQ(d->ifd_mtu, 0u);
  r.media.mtu = 4500;
  ASSERT_EQ(if_pfe_ifdconfig_change(d, nullptr, &r), 0);
  EXPECT_EQ(d->ifd_mtu, 4500u);

  struct {
    int product;
    uint16_t port, pic;
    uint32_t mtu;
    int invalid;
  } rows[] = {{6, 8, 0, 4501, 1}, {9, 14, 0, 9000, 1}, {9, 9, 518, 9000, 0}, {6, 9, 518, 9000, 1},
              {1, 8, 0, 9192, 0}, {1, 8, 0, 9193, 1},  {6, 2, 0, 9000, 0}};
  for (const auto &x : rows) {
    qrv_product_type = x.product;
    ifd_t t = {};
    t.ifd_porttype = x.port;
    struct pic p = {};
    p.pic_id = x.pic;
    t.ifd_pic = &p;
    EXPECT_EQ(if_pfe_ifd_mtu_invalid(&t, x.mtu), x.invalid) << x.product << " " << x.port << " " << x.mtu;
  }
  EXPECT_EQ(if_pfe_pic_is_multistream(8) + if_pfe_pic_is_multistream(9) + if_pfe_pic_is_multistream(14), 3);
  EXPECT_EQ(if_pfe_pic_is_multistream(10), 0);
}

TEST_F(if_pfe_cfg_change, SpeedRules) {
  struct row {
    const char *name;
    uint16_t port, pic, port_no;
    uint64_t now, requested, after;
    const char *line;  // nullptr: nothing logged
  } rows[] = {
      {"so-1/0/0", 1, 0, 0, 5, 100000000, 5, nullptr},  // PIC 0 ignores it
      {"so-1/0/1", 2, 300, 0, 5, 100000000, 5, "so-1/0/1: speed is not configurable for this pic.\n"},
      {"so-1/0/2", 2, 300, 0, 5, 5, 5, nullptr},
      {"ge-1/0/3", 20, 300, 0, 5, 100000000, 100000000, nullptr},  // the port decides
      {"so-1/1/0", 1, 686, 0, 5, 100000000, 622080000,
       "so-1/1/0: invalid speed setting, reset it to 622080000.\n"},
      {"so-1/1/1", 1, 686, 0, 5, 622080000, 622080000, nullptr},
      {"so-1/1/2", 1, 685, 1, 5, 100000000, 155520000, "so-1/1/2: invalid speed setting. Discard the change.\n"},
      {"so-1/1/3:1", 1, 687, 0, 5, 100000000, 155520000, "invalid speed setting. Discard the change.\n"},
      {"so-1/1/4", 1, 687, 3, 5, 155520000, 155520000, nullptr},
      {"so-1/2/0", 2, 688, 0, 5, 622080000, 155520000, "so-1/2/0: invalid speed setting. Discard the change.\n"},
      {"so-1/2/1", 2, 683, 0, 5, 622080000, 622080000, nullptr},
      {"so-1/2/2", 2, 684, 0, 5, 7, 7, nullptr},
  };
  uint16_t index = 100;
  for (const row &x : rows) {
    ifd_t *d = device(x.name, index++, x.port);
    on_pic(d, x.pic);
    struct ifmedia *dm = reinterpret_cast<struct ifmedia *>(&d->ifd_media);
    dm->speed = x.now;
    dm->med_f16 = x.port_no;
    request r(0, true);
    r.media.speed = x.requested;
    mark_log();
    ASSERT_EQ(if_pfe_ifdconfig_change(d, nullptr, &r), 0) << x.name;
    EXPECT_EQ(dm->speed, x.after) << x.name;
    if (x.line != nullptr)
      EXPECT_TRUE(logged(x.line)) << x.name;
    else
      EXPECT_FALSE(logged("speed")) << x.name;
  }
}

TEST_F(if_pfe_cfg_change, PortTypeCannotChange) {
  ifd_t *d = device("so-2/0/0", 80, 2);
  context(d)->opts.trace_flags = 0x4;
  request r(0, true);
  r.media.port_type = 3;
  r.media.mtu = 1500;
  mark_log();
  EXPECT_EQ(if_pfe_ifdconfig_change(d, nullptr, &r), EINVAL);
  EXPECT_TRUE(logged("if_pfe: so-2/0/0 - Can't change port type from 2 to 3\n"));
  EXPECT_EQ(d->ifd_porttype, 2);
  EXPECT_EQ(d->ifd_mtu, 0u);
}

// The operations each link type installs, row by row.
struct ops_row {
  uint8_t link;
  uint8_t media_kind;
  uint16_t port;
  void (*input)(ifd_t *, struct mbuf *);
  int (*iflconfig)(ifd_t *, ifl_t *, int, struct iflconfig_req *, ifl_t **);
  bool pointchange;  // the forwarding side's ifl and iff point changes
  int (*iffconfig)(ifl_t *, iff_t *, int, struct iffconfig_req *, iff_t **, uint32_t);
  int (*reset)(ifd_t *, uint32_t);
  bool circuits;   // frame-relay circuit slots, multipoint send, circuit kind 2
  const char *ka;  // the keepalive routine set up with the address, or nullptr
  uint8_t kind_after;
};

class if_pfe_cfg_change_ops : public IfPfeCfg, public ::testing::WithParamInterface<ops_row> {};

TEST_P(if_pfe_cfg_change_ops, InstalledOnALinkTypeChange) {
  const ops_row &x = GetParam();
  ifd_t *d = device("so-3/0/0", 90, x.port, 0);
  d->ifd_media.ifm_class = x.media_kind;
  // What was there before stays unless the row replaces it.
  d->ifd_ops.iflpointchange = reinterpret_cast<decltype(d->ifd_ops.iflpointchange)>(0x1);
  d->ifd_ops.iffpointchange = reinterpret_cast<decltype(d->ifd_ops.iffpointchange)>(0x1);
  request r(0, true);
  r.media.link_type = x.link;
  ka_addr a("so-3/0/0", {1, 2, 3, 4});
  r.req.idr_addr3 = const_cast<struct sockaddr *>(a.sa());
  // A TDM device's PIC carries the port context its cookies live in.
  static int cookiedb_calls;
  cookiedb_calls = 0;
  static const struct if_pfe_tdm_port_ops tdm_ops = {[](void *) { return ++cookiedb_calls, 0; }, nullptr, nullptr,
                                                     nullptr};
  static struct if_pfe_tdm_port_context tdm_ctx = {&tdm_ops};
  static const struct pic_context_entry tdm_ctxs[] = {{2, &tdm_ctx}, {0, nullptr}};
  struct pic tdm_pic = {};
  tdm_pic.pic_port_contexts = tdm_ctxs;
  const bool tdm = x.link == 73 || x.link == 74;
  if (tdm) d->ifd_pic = &tdm_pic;
  ASSERT_EQ(if_pfe_ifdconfig_change(d, nullptr, &r), 0);
  EXPECT_EQ(d->ifd_media.ifd_link, x.link);
  EXPECT_EQ(d->ifd_ops.input, x.input);
  EXPECT_EQ(d->ifd_ops.iflconfig, x.iflconfig);
  EXPECT_EQ(d->ifd_ops.iffconfig, x.iffconfig);
  EXPECT_EQ(d->ifd_reset_ka, x.reset);
  if (x.pointchange) {
    EXPECT_EQ(d->ifd_ops.iflpointchange, if_pfe_iflpointchange);
    EXPECT_EQ(d->ifd_ops.iffpointchange, if_pfe_iffpointchange);
  }
  EXPECT_EQ(d->ifd_ops.dlcistats, x.circuits ? if_pfe_fr_dlcistats : nullptr);
  EXPECT_EQ(d->ifd_ops.dlciinfo, x.circuits ? fr_dlciinfo : nullptr);
  EXPECT_EQ(d->ifd_mpt_send, x.circuits ? if_pfe_mpt_send_msg : nullptr);
  const bool dlci_kind = x.circuits || (x.link == 39 && x.port == 108);
  EXPECT_EQ(d->ifd_circuit_kind, dlci_kind ? 2 : 0);
  const bool fr_state = x.circuits || x.link == 39;
  EXPECT_EQ(fr_ifd_encap_stats(d) != nullptr, fr_state);
  EXPECT_EQ(if_pfe_hook_count("sppp_ka_config") + if_pfe_hook_count("fr_ka_config") > 0, x.ka != nullptr);
  if (x.ka != nullptr) {
    EXPECT_GE(if_pfe_hook_count(x.ka), 1);
    EXPECT_NE(d->ifd_ka_addr, nullptr) << "the address is kept";
  }
  EXPECT_EQ(d->ifd_media.ifm_class, x.kind_after);
  if (x.link == 73 || x.link == 74) {
    EXPECT_EQ(r.media.clock_sel, 35) << "the request's media kind too";
    ASSERT_NE(if_pfe_tdm_ce_data(d), nullptr) << "the device's TDM data";
    EXPECT_EQ(if_pfe_tdm_ce_data(d)->add_ifl, if_pfe_tdm_add_ifl);
    EXPECT_EQ(cookiedb_calls, 1) << "the cookie database is set up";
    EXPECT_NE(d->ifd_ops.iflinfo, nullptr);
    if_pfe_tdm_dealloc(d);
  }
  if (tdm) d->ifd_pic = nullptr;
}

INSTANTIATE_TEST_SUITE_P(
    table, if_pfe_cfg_change_ops,
    ::testing::Values(
        ops_row{17, 0, 2, mlppp_bl_input, sppp_iflconfig, true, sppp_iffconfig, sppp_reset_ka, false,
                "sppp_ka_config", 0},
        ops_row{4, 0, 2, sppp_input, sppp_iflconfig, true, sppp_iffconfig, sppp_reset_ka, false, "sppp_ka_config", 0},
        ops_row{27, 27, 2, sppp_input, dialer_iflconfig, true, sppp_iffconfig, nullptr, false, nullptr, 27},
        ops_row{6, 0, 2, ciscohdlc_input, sppp_iflconfig, true, sppp_iffconfig, sppp_reset_ka, false,
                "sppp_ka_config", 0},
        ops_row{29, 27, 2, ciscohdlc_input, dialer_iflconfig, true, sppp_iffconfig, nullptr, false,
                "sppp_ka_config", 27},
        ops_row{10, 0, 2, fr_input_op, fr_iflconfig, true, fr_iffconfig, fr_reset_ka, true, "fr_ka_config", 0},
        ops_row{18, 0, 2, mlfr_bl_input, fr_iflconfig, true, fr_iffconfig, fr_reset_ka, true, "fr_ka_config", 0},
        ops_row{50, 0, 39, fr_input_op, fr_iflconfig, true, fr_iffconfig, fr_reset_ka, true, "fr_ka_config", 0},
        ops_row{67, 0, 2, fr_input_op, fr_iflconfig, true, fr_iffconfig, fr_reset_ka, true, "fr_ka_config", 0},
        ops_row{39, 0, 108, nullptr, nullptr, false, nullptr, fr_reset_ka, false, "fr_ka_config", 0},
        ops_row{39, 0, 2, mfr_bl_input_op, mfr_bl_iflconfig, false, mfr_bl_iffconfig, nullptr, false, nullptr, 0},
        ops_row{15, 0, 2, ccc_ppp_input, ccc_ppp_iflconfig, true, sppp_iffconfig, ccc_reset_ka, false, nullptr, 0},
        ops_row{47, 0, 2, ccc_ppp_input, ccc_ppp_iflconfig, true, sppp_iffconfig, ccc_reset_ka, false, nullptr, 0},
        ops_row{73, 0, 2, tdm_input, tdm_iflconfig, true, tdm_iffconfig, nullptr, false, nullptr, 35},
        ops_row{57, 0, 2, nullptr, subifd_iflconfig, false, nullptr, nullptr, false, nullptr, 0},
        ops_row{3, 0, 3, nullptr, nullptr, false, nullptr, nullptr, false, nullptr, 0}));

TEST_F(if_pfe_cfg_change, KeepaliveFlagsAndTheScheduler) {
  ifd_t *d = device("so-4/0/0", 110, 2, 10);
  d->ifd_reset_ka = reset_op;
  d->ifd_options = IFD_OPT_PER_UNIT_SCHED | IFM_KA_0100;
  chanm::calls.on = true;  // the scheduler change answers 0
  request r(0, true);
  r.media.link_flags = IFM_KA_ON | IFM_KA_0080;
  ka_addr a("so-4/0/0", {9, 9, 9, 9});
  r.req.idr_addr3 = const_cast<struct sockaddr *>(a.sa());
  ASSERT_EQ(if_pfe_ifdconfig_change(d, nullptr, &r), 0);
  // Keepalive on, 0x80 and 0x100 moved; the scheduler goes with its flag.
  EXPECT_EQ(resets, (std::vector<uint32_t>{0x01 | 0x80 | 0x100 | 0x08}));
  EXPECT_EQ(hook_arg("if_pfe_change_scheduler"), uint32_t{IFM_KA_ON | IFM_KA_0080} << 8);
  EXPECT_EQ(d->ifd_options, IFM_KA_ON | IFM_KA_0080);
  EXPECT_EQ(reported(d), 0xcu) << "the reset's own bits are not reported";
  EXPECT_EQ(if_pfe_hook_count("fr_ka_config"), 2) << "set up before and after the flags";

  // A scheduler that cannot be removed fails the change after the reset
  // was spared.
  d->ifd_options = IFD_OPT_PER_UNIT_SCHED;
  chanm::calls.sched_result = ENOSPC;
  resets.clear();
  r.media.link_flags = 0;
  EXPECT_EQ(if_pfe_ifdconfig_change(d, nullptr, &r), ENOSPC);
  EXPECT_TRUE(resets.empty());
  EXPECT_EQ(d->ifd_options, IFD_OPT_PER_UNIT_SCHED);

  // Keepalive flags off and on: 0x10 and 0x01.
  chanm::calls.sched_result = 0;
  d->ifd_options = IFM_KA_ON;
  resets.clear();
  ASSERT_EQ(if_pfe_ifdconfig_change(d, nullptr, &r), 0);
  EXPECT_EQ(resets, (std::vector<uint32_t>{0x10 | 0x08}));

  // Without a reset operation the flags are simply copied.
  d->ifd_reset_ka = nullptr;
  r.media.link_flags = IFM_KA_0100;
  if_pfe_hook_ncalls = 0;
  ASSERT_EQ(if_pfe_ifdconfig_change(d, nullptr, &r), 0);
  EXPECT_EQ(d->ifd_options, IFM_KA_0100);
  EXPECT_EQ(if_pfe_hook_count("if_pfe_change_scheduler"), 0);
}

TEST_F(if_pfe_cfg_change, FlagChangesReachKeepalivesAndTheBundle) {
  // A frame-relay device with keepalives hears the new down bits.
  ifd_t *fr = device("so-5/0/0", 120, 2, 10);
  fr->ifd_reset_ka = reset_op;
  request down(IFDS_ADMIN_DOWN);
  ASSERT_EQ(if_pfe_ifdconfig_change(fr, nullptr, &down), 0);
  EXPECT_EQ(resets, (std::vector<uint32_t>{IFDS_ADMIN_DOWN}));

  // A backup follows the master's APS disable of a frame-relay device.
  qrv_cap_p->replica = 1;
  resets.clear();
  if_pfe_hook_ncalls = 0;
  lsrha(unit(fr, 0, 1200));
  request aps(IFDS_ADMIN_DOWN | IFDS_APS_DISABLE);
  ASSERT_EQ(if_pfe_ifdconfig_change(fr, nullptr, &aps), 0);
  EXPECT_EQ(hooks(), strings{"fr_disable_ka_for_ifd"});
  EXPECT_EQ(resets, (std::vector<uint32_t>{0x2, IFDS_ADMIN_DOWN})) << "the LSRHA link's reset, then the down bits";
  request back(0);
  if_pfe_hook_ncalls = 0;
  ASSERT_EQ(if_pfe_ifdconfig_change(fr, nullptr, &back), 0);
  EXPECT_EQ(hooks(), (strings{"fr_enable_ka_for_ifd", "fr_ka_config"}));
  qrv_cap_p->replica = 0;

  // A container member tells its bundle; a multilink frame-relay link its
  // bundle with the requested and the old flags.
  ifd_t *bundle = device("rlsq0", 121, 108);
  ifd_t *member = device("so-5/0/1", 122, 2);
  member->ifd_bundle = bundle;
  if_pfe_hook_ncalls = 0;
  ASSERT_EQ(if_pfe_ifdconfig_change(member, nullptr, &down), 0);
  EXPECT_EQ(hooks(), strings{"agg_linkstate_ifd_change"});
  ifd_t *mfr = device("lsq-5/0/2", 123, 2, IFD_LINK_MFR);
  if_pfe_hook_ncalls = 0;
  ASSERT_EQ(if_pfe_ifdconfig_change(mfr, nullptr, &down), 0);
  EXPECT_EQ(hook_arg("mfr_bl_ifd_change"), IFDS_ADMIN_DOWN);
}

TEST_F(if_pfe_cfg_change, LinkLayerStateAndApsDisable) {
  // The frame-relay state is allocated without waiting; its failure fails
  // the change after the link type was stored.
  ifd_t *fr = device("so-5/1/0", 125, 2, 4);
  request r(0, true);
  r.media.link_type = 10;
  kmem::fail_nowait(true);
  EXPECT_EQ(if_pfe_ifdconfig_change(fr, nullptr, &r), ENOMEM);
  kmem::fail_nowait(false);
  EXPECT_EQ(fr->ifd_media.ifd_link, 10);
  EXPECT_EQ(fr->ifd_ops.input, nullptr);

  // Under APS disable no state is made; a flag change with a media record
  // turns the keepalives off after the LSRHA link's reset.
  ifd_t *aps = device("so-5/1/1", 126, 2, 4);
  aps->ifd_status = IFDS_APS_DISABLE;
  ASSERT_EQ(if_pfe_ifdconfig_change(aps, nullptr, &r), 0);
  EXPECT_EQ(fr_ifd_encap_stats(aps), nullptr);
  EXPECT_EQ(aps->ifd_ops.input, fr_input_op);
  aps->ifd_reset_ka = reset_op;
  lsrha(unit(aps, 0, 1260));
  request flags(IFDS_APS_DISABLE | IFDS_ADMIN_DOWN | 0x4, true);
  if_pfe_hook_ncalls = 0;
  resets.clear();
  ASSERT_EQ(if_pfe_ifdconfig_change(aps, nullptr, &flags), 0);
  EXPECT_EQ(hooks(), strings{"fr_disable_ka_for_ifd"}) << "no keepalive is set up";
  EXPECT_EQ(resets, (std::vector<uint32_t>{0x6})) << "the requested down bits";

  // Without a media record a multilink frame-relay link outside a
  // container loses its keepalive reset; inside one it keeps it.
  for (uint16_t port : {uint16_t{2}, uint16_t{108}}) {
    ifd_t *mfr = device(port == 2 ? "lsq-5/1/2" : "lsq-5/1/3", port == 2 ? 127 : 128, port, IFD_LINK_MFR);
    mfr->ifd_reset_ka = reset_op;
    request none(0);
    ASSERT_EQ(if_pfe_ifdconfig_change(mfr, nullptr, &none), 0);
    EXPECT_EQ(mfr->ifd_reset_ka != nullptr, port == 108) << port;
  }
}

// ---- delete ----

TEST_F(if_pfe_cfg_change, DeleteReleasesWhatTheDeviceKept) {
  ifd_t *busy = device("so-6/0/0", 130, 2);
  unit(busy, 0, 1300);
  context(busy)->opts.trace_flags = IF_PFE_TRACE_CREATE;
  mark_log();
  EXPECT_EQ(if_pfe_ifdconfig_delete(busy), EBUSY);
  EXPECT_TRUE(logged("if_pfe: Delete of so-6/0/0 with IFLs present\n"));

  const int64_t dev0 = kmem::blocks(M_IFDEVICE), stat0 = kmem::blocks(M_IFSTAT), buf0 = kmem::blocks(M_DEVBUF);
  auto *d = static_cast<ifd_t *>(kern_malloc(sizeof(ifd_t), M_IFDEVICE, M_WAITOK | M_ZERO));
  strcpy(d->ifd_name, "so-6/0/1");
  d->ifd_index = 131;
  d->ifd_flags = IFDF_PRESENT;
  ASSERT_EQ(ifd_attach(d), 0);
  struct if_pfe_ifd_context *c = context(d);
  ASSERT_EQ(if_pfe_queue_counters_alloc(&c->stats.pc_egress, IF_PFE_QBLOCK_SIZE(8), 8), 0);
  ASSERT_EQ(if_pfe_queue_counters_alloc(&c->saved_stats.pc_chassis, IF_PFE_QBLOCK_SIZE(8), 8), 0);
  ASSERT_EQ(if_pfe_counters_lsi_stats_alloc(&c->stats), 0);
  ASSERT_EQ(if_pfe_ifd_tmp_counter_alloc(c, 8, 8, 2, 2), 0);
  ASSERT_EQ(fr_alloc_ifd_state(d), 0);
  ka_addr a("so-6/0/1", {1, 2, 3, 4});
  ASSERT_EQ(if_pfe_set_ka_func(d, a.sa(), ka_routine, 8), 0);
  struct stp_ifr key = {};
  strcpy(key.name, "so-6/0/1");
  struct stp_entry *e = nullptr;
  if (rts_ifstate_methods_of(RTS_IFS_STP) == nullptr) rts_stp_ifstate_init(nullptr);
  // A product that runs spanning tree keeps real indexes, in a table of
  // its own start.
  struct product_guard {
    int saved = qrv_product_type;
    ~product_guard() { qrv_product_type = saved; }
  } product;
  qrv_product_type = 34;
  stpt::fresh_table();
  struct stp_params sp = {};
  ASSERT_EQ(stp_alloc_idx(&key, 1, 0, &sp, 0, &e), 0);
  d->ifd_stp_index = e->index;
  const uint16_t stp = e->index;
  ASSERT_NE(stp, 0) << "an index of the device's own";
  ASSERT_EQ(stp_lookup_idx(stp), e);

  if_pfe_hook_ncalls = 0;
  ASSERT_EQ(if_pfe_ifdconfig_delete(d), 0);
  EXPECT_EQ(ifd_lookup_index(131), nullptr);
  EXPECT_EQ(stp_lookup_idx(stp), nullptr) << "the master gives its spanning-tree index back";
  EXPECT_EQ(if_pfe_hook_count("if_pfe_free_ifc"), 1);
  EXPECT_EQ(kmem::blocks(M_IFDEVICE), dev0);
  EXPECT_EQ(kmem::blocks(M_IFSTAT), stat0);
  EXPECT_EQ(kmem::blocks(M_DEVBUF), buf0);
  stp_remove_idx(stp);
}

TEST_F(if_pfe_cfg_change, UnitDeleteReleasesItsContext) {
  ifd_t *d = device("ge-6/1/0", 140, 3);
  ifl_t *l = unit(d, 0, 1400);
  const int64_t stat0 = kmem::blocks(M_IFSTAT), buf0 = kmem::blocks(M_DEVBUF);
  const int64_t set0 = kmem::blocks(M_IFLOGICAL), blocks0 = kmem::blocks(M_IFL_QSTAT);
  ASSERT_EQ(if_pfe_ifl_add(l), 0);
  ASSERT_EQ(if_pfe_ifl_qstats_alloc(l->ifl_pfe, 8, 2), 0);
  EXPECT_EQ(kmem::blocks(M_IFL_QSTAT), blocks0 + 4);
  EXPECT_EQ(if_pfe_iflconfig_delete(l), 0);
  EXPECT_EQ(l->ifl_pfe, nullptr);
  EXPECT_EQ(kmem::blocks(M_IFLOGICAL), set0);
  EXPECT_EQ(kmem::blocks(M_IFL_QSTAT), blocks0);
  EXPECT_EQ(kmem::blocks(M_IFSTAT), stat0);
  EXPECT_EQ(kmem::blocks(M_DEVBUF), buf0);
  EXPECT_EQ(if_pfe_iflconfig_delete(l), 0) << "a unit without a context has nothing to release";
}

// ---- channel set-up and predicates ----

TEST_F(if_pfe_cfg_change, ChannelSetUp) {
  ifd_t *parent = device("ct3-7/0/0", 150, 40);
  parent->ifd_level = 1;
  reinterpret_cast<struct ifmedia *>(&parent->ifd_media)->pic = 2;
  ifd_t *ch = device("t1-7/0/0:3", 151, 41);
  uint8_t rec[108] = {};
  rec[61] = 0x77;
  chanm::calls.on = true;
  chanm::calls.next_chan = 0x25;
  ASSERT_EQ(if_pfe_ifh_setup(ch, rec, 150), 0);
  EXPECT_EQ(ch->ifd_controller, parent);
  EXPECT_EQ(ch->ifd_level, 2);
  EXPECT_EQ(reinterpret_cast<struct ifmedia *>(&ch->ifd_media)->pic, 2);
  EXPECT_EQ(ch->ifd_chan_id, 0x25);
  EXPECT_EQ(ch->ifd_index_in_ctlr, 0x26);
  EXPECT_EQ(rec[61], 0x77);
  EXPECT_EQ(rec[62], 0x09);
  EXPECT_EQ(rec[63], 0x40);
  EXPECT_EQ(rec[64], 4);
  ch->ifd_controller = nullptr;

  ifd_t *top = device("ct3-7/0/1", 152, 59);
  top->ifd_level = 3;
  ASSERT_EQ(if_pfe_ifh_setup(top, rec, 0), 0);
  EXPECT_EQ(top->ifd_level, 0);
  EXPECT_EQ(if_pfe_ifh_setup(top, rec, 999), EINVAL) << "no such parent";
  chanm::calls.chan_result = ENOSPC;
  EXPECT_EQ(if_pfe_ifh_setup(top, rec, 0), ENOSPC);
  ifd_t *ge = device("ge-7/0/2", 153, 3);
  mark_log();
  EXPECT_EQ(if_pfe_ifh_setup(ge, rec, 0), EINVAL);
  EXPECT_TRUE(logged("if_pfe_ifh_setup: ge-7/0/2: Illegal port-type 3\n"));
}

TEST_F(if_pfe_cfg_change, DevicePredicates) {
  struct {
    const char *name;
    int number;
  } names[] = {{"t1-0/0/0:7", 7}, {"t1-0/0/0", -1}, {"t1-0/0/0:200", -56}, {"ds-0/0/0:1:2", 1}};
  for (const auto &n : names) {
    ifd_t t = {};
    strcpy(t.ifd_name, n.name);
    EXPECT_EQ(if_pfe_ifd_channel_number(&t), n.number) << n.name;
  }
  EXPECT_EQ(if_pfe_ifd_channel_number(nullptr), -1);

  ifd_t root = {}, mid = {}, leaf = {};
  mid.ifd_controller = &root;
  leaf.ifd_controller = &mid;
  EXPECT_EQ(if_pfe_if_hw_present(&leaf), 0);
  root.ifd_flags = IFDF_PRESENT;
  EXPECT_EQ(if_pfe_if_hw_present(&leaf), 1) << "the root's hardware counts";
  EXPECT_EQ(if_pfe_if_hw_present(nullptr), 0);

  for (uint16_t type : {619, 635, 657, 660, 663, 678, 679, 680, 724, 0, 620, 700}) {
    ifd_t t = {};
    struct pic p = {};
    p.pic_id = type;
    t.ifd_pic = &p;
    const bool frag = type != 0 && type != 620 && type != 700;
    EXPECT_EQ(if_pic_can_frag(&t), frag) << type;
  }

  ifd_t *ctl = device("ct3-8/0/0", 160, 40, IFD_LINK_CONTROLLER);
  EXPECT_EQ(ifd_supports_aps_preserve_interface(ctl), 0) << "no media list";
  struct if_pfe_media_list list = {};
  context(ctl)->media = &list;
  EXPECT_EQ(ifd_supports_aps_preserve_interface(ctl), 0) << "a list without media 0";
  list.entries[0].id = 0;
  list.count = 1;
  EXPECT_EQ(ifd_supports_aps_preserve_interface(ctl), 1);
  ctl->ifd_level = 1;
  EXPECT_EQ(ifd_supports_aps_preserve_interface(ctl), 0);
  ctl->ifd_level = 0;
  ctl->ifd_media.ifd_link = 10;
  EXPECT_EQ(ifd_supports_aps_preserve_interface(ctl), 0);
  ctl->ifd_pfe->media = nullptr;
}

}  // namespace
}  // namespace tnpt
