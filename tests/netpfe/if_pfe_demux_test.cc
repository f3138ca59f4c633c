// Demultiplexing devices on the forwarding side: the device add and its
// refusals, the units' channels and driver configurations taken from the
// underlying device, the prefix sets kept from the options and sent to
// the engines (the test peer reads them), output through the underlying
// device and the device statistics.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../net/ifnet_fixture.h"
#include "../netrtsock/rts_fixture.h"
#include "kmem_hooks.h"
#include "kernel_names.h"
#include "peer/ifm_decode.h"
#include "peer_ipc_fixture.h"

#include "idl/ifmsg_idl.h"
#include "idl/ifopt_demux_idl.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "net/if_demux.h"
#include "netrtsock/rts_if_ifstate.h"
#include "netrtsock/rtsm.h"
#include "idl/rts_idl.h"
#include "net/if_dev.h"
#include "net/if_stats.h"
#include "net/if_tree.h"
#include "net/if_var_req.h"
#include "net/raw_if.h"
#include "netpfe/if_pfe.h"
#include "netpfe/if_pfe_config.h"
#include "sys/malloc.h"
#include "netpfe/if_pfe_demux.h"
#include "netpfe/if_pfe_tlv.h"
#include "platform/qrv_syscaps.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/syslog.h"

namespace tnpt {
namespace {

// Counts the packets that reached an underlying device. It is shared by the whole program, so
// SetUp zeroes it, and tests compare its running total: a refused packet leaves it as it was.
int outputs;  // packets the underlying device's output took
// Stands in for a real device's output routine. It takes ownership of the packet and frees it, so
// a test must not touch an mbuf it has passed to if_pfe_demux_output.
int underlying_output(ifd_t *, struct mbuf *m) {
  outputs++;
  m_freem(m);
  return 0;
}

// Tracks what each test makes so that TearDown can undo it in order: demux devices made by add()
// go in devs_, and their units in units_. Underlying devices and their units are not listed, as
// they belong to the hierarchy in h_.
class Demux : public PeerIpc {
 protected:
  void SetUp() override {
    PeerIpc::SetUp();
    if_pfe_msg_init();
    rtst::route_clients_init();
    // Registers the interface methods only when none are there, since the registration outlives a
    // single test in the same program.
    if (rts_ifstate_methods_of(RTS_IFSTATE_IFD) == nullptr) rts_if_ifstate_init(nullptr);
    // The capabilities are copied before the replica flag is cleared, so that TearDown can put
    // them back for later tests.
    caps_ = *qrv_cap_p;
    qrv_cap_p->replica = 0;
    h_ = std::make_unique<iftest::hierarchy>();
    outputs = 0;
    // Taken last, so lines logged during the setup cannot satisfy a logged() check.
    log_from_ = kmem::log().size();
  }
  // Units go before the devices they sit on, then the hierarchy, and the peer fixture last.
  void TearDown() override {
    for (ifl_t *l : units_) {
      // A unit has driver state only if its add ran, so units that merely had their options
      // processed skip this step. The channel's result is ignored because a channelised port
      // answers EINVAL, and a test may already have given the channel back.
      if (l->ifl_pfe != nullptr) {
        (void)if_pfe_demux_ifl_return_channel(l);
        (void)if_pfe_iflconfig_delete(l);
      }
      // The kept prefix sets are separate allocations hanging off the unit. They are freed and
      // their pointers cleared while the unit still exists.
      if (l->ifl_demux_inet != nullptr) kern_free(l->ifl_demux_inet, M_IFDEVICE);
      if (l->ifl_demux_inet6 != nullptr) kern_free(l->ifl_demux_inet6, M_IFDEVICE);
      l->ifl_demux_inet = nullptr;
      l->ifl_demux_inet6 = nullptr;
      ifl_remove(l);
    }
    // Deletion goes through the device's own configuration hook, so each test also checks that its
    // demux devices can be deleted.
    for (ifd_t *d : devs_) EXPECT_EQ(d->ifd_ops.ifdconfig(d, IFOP_DELETE, nullptr), 0) << d->ifd_name;
    h_.reset();
    *qrv_cap_p = caps_;
    PeerIpc::TearDown();
  }

  // The default NIC, PIC and port type are the accepted ones, so a test overrides just the value
  // it wants refused. Returns the driver's positive errno; on failure *out is null and nothing is
  // added to devs_.
  int add(const char *name, uint16_t index, uint8_t nic = 255, uint16_t pic = 0, uint16_t porttype = 107,
          ifd_t **out = nullptr, ifmedia_t *media_out = nullptr) {
    ifmedia_t media = {};
    media.ifm_fpc_slot = nic;
    media.ifm_pic = pic;
    media.ifm_porttype = porttype;
    struct ifdconfig_req req = {};
    req.idr_media = &media;
    req.idr_index = index;
    ifd_t *d = nullptr;
    // The length leaves out the NUL: "demux0" is passed as 6. The options carry a name length that
    // includes it.
    const int e = if_pfe_demux_ifd_add(nullptr, 0, static_cast<unsigned>(strlen(name)), name, &req, &d);
    if (e == 0) devs_.push_back(d);
    if (out != nullptr) *out = d;
    // Copied back after the call because the driver writes into the request's media record, and a
    // test reads those values.
    if (media_out != nullptr) *media_out = media;
    return e;
  }
  ifd_t *demux(const char *name = "demux0", uint16_t index = 30) {
    ifd_t *d = nullptr;
    // A non-fatal check, because ASSERT cannot be used in a function that returns a value. A
    // failed add therefore yields a null device.
    EXPECT_EQ(add(name, index, 255, 0, 107, &d), 0);
    return d;
  }
  // An underlying device of a port type, with one unit.
  ifl_t *underlying(const char *name, uint16_t index, uint16_t porttype, uint32_t unit, uint32_t ifl_index) {
    ifd_t *d = h_->device(name, index);
    d->ifd_media.ifm_porttype = porttype;
    d->ifd_flags |= IFDF_PRESENT;
    // With the 14-byte link header below, this leaves 1514 - 14 = 1500 for a demux unit, the MTU
    // the channel test expects.
    d->ifd_mtu = 1514;
    d->ifd_l2hdr_len = 14;
    // Without this hook there would be no count of the packets handed on.
    d->ifd_ops.output = underlying_output;
    return h_->unit(d, unit, ifl_index);
  }
  ifl_t *demux_unit(ifd_t *d, uint32_t unit, uint32_t index) {
    ifl_t *l = h_->unit(d, unit, index);
    // Listing the unit here is what gets its channel, driver state and prefix sets released in
    // TearDown.
    units_.push_back(l);
    return l;
  }
  // Options that name the underlying unit, with IPv4 prefixes.
  static struct if_pfe_demux_options options(const char *uname, uint32_t unit,
                                             std::vector<std::pair<uint32_t, uint16_t>> v4 = {}) {
    // The record borrows the caller's name string, which must outlive it.
    struct if_pfe_demux_options o = {};
    o.ifd_name = reinterpret_cast<uint8_t *>(const_cast<char *>(uname));
    // Counts the NUL as well: "ge-0/0/0" gives 9.
    o.ifd_name_len = static_cast<uint32_t>(strlen(uname) + 1);
    o.unit = unit;
    // This is the set's operation, not a count. An operation of 1 reaches the engine as op 1, and
    // the emptying operation 3 arrives as op 2.
    o.inet.flags = 1;
    o.inet.count = static_cast<uint16_t>(v4.size());
    for (size_t i = 0; i < v4.size() && i < 16; i++) {
      // Callers write addresses in host order: 0x0a010200 becomes the bytes 10, 1, 2, 0.
      o.inet.prefixes[i].addr.addr = htonl(v4[i].first);
      o.inet.prefixes[i].plen = v4[i].second;
    }
    return o;
  }
  struct pfe_peer *engine() {
    struct pfe_peer *p = online_peer();
    // Makes the peer's receive table take the prefix-set subtype, which these tests read back.
    p->peer_rcv_table[PFE_RCV_IFM_CODES + IF_PFE_DEMUX_SET_SUBTYPE] = PFE_RCV_SLOT_OR_ALL;
    return p;
  }
  // The prefix messages the test peer read since the last look; its
  // reader checks the length and that no byte outside a field is set.
  std::vector<tnp_peer::ifm_msg> prefix_msgs() {
    // received() gives everything read so far, so seen_ marks where the last look ended. Call
    // peer_flush first, or queued messages may not have arrived.
    std::vector<bytes> all = received();
    std::vector<tnp_peer::ifm_msg> out;
    for (size_t i = seen_; i < all.size(); i++)
      for (tnp_peer::ifm_msg &m : tnp_peer::ifm_decode_packet(all[i]))
        if (m.type == 3 && m.subtype == IF_PFE_DEMUX_SET_SUBTYPE) {
          // The front() call is evaluated only when the check fails, so it never runs on an empty
          // fault list.
          EXPECT_TRUE(m.faults.empty()) << m.faults.front();
          out.push_back(m);
        }
    // Counts packets, not messages, since one packet can decode to several; packets holding no
    // prefix message are passed over too.
    seen_ = all.size();
    return out;
  }
  // Needs the same priority and the whole line, newline included. A match does not move log_from_,
  // so an identical earlier line would satisfy a later check unless the test moves the mark.
  bool logged(int pri, const std::string &line) const {
    const auto &log = kmem::log();
    for (size_t i = log_from_; i < log.size(); i++)
      if (log[i].first == pri && log[i].second == line) return true;
    return false;
  }

  // Held by pointer so that it can be built after the peer fixture's SetUp and destroyed before
  // its TearDown.
  std::unique_ptr<iftest::hierarchy> h_;
  std::vector<ifd_t *> devs_;
  std::vector<ifl_t *> units_;
  struct qrv_kernel_caps caps_ = {};
  size_t seen_ = 0, log_from_ = 0;
};

using if_pfe_demux = Demux;

// Each refusal must answer EINVAL, log its reason and leave no device behind; only then is the
// accepted combination added and its fields checked.
TEST_F(if_pfe_demux, AddsOnlyPortType107OnNic255AndPic0) {
  struct row {
    uint8_t nic;
    uint16_t pic, porttype;
    const char *line;
  };
  const row rows[] = {
      {255, 1, 107, "if_pfe_demux: Add attempted with bad pic 1/n"},  // NIC 255 is no excuse
      {3, 0, 107, "if_pfe_demux: Add attempted with bad nic 3/n"},
      {3, 1, 107, "if_pfe_demux: Add attempted with bad nic 3/n"},  // the NIC is checked first
      {255, 0, 53, "if_pfe_demux: Add attempted with unknown port type\n"},
  };
  for (const row &r : rows) {
    // Two rows expect the same bad-NIC line, so the mark moves for each row; otherwise the third
    // would pass on the second's output.
    log_from_ = kmem::log().size();
    EXPECT_EQ(add("demux0", 30, r.nic, r.pic, r.porttype), EINVAL) << r.line;
    EXPECT_TRUE(logged(LOG_CRIT, r.line)) << r.line;
    EXPECT_EQ(ifd_find("demux0", 6), nullptr) << r.line;
  }

  ifd_t *d = nullptr;
  ifmedia_t media = {};
  log_from_ = kmem::log().size();
  const int added = add("demux0", 30, 255, 0, 107, &d, &media);
  // If the add fails, the driver's log lines are reported before the assertion below ends the
  // test.
  for (size_t i = log_from_; added != 0 && i < kmem::log().size(); i++) ADD_FAILURE() << kmem::log()[i].second;
  ASSERT_EQ(added, 0);
  EXPECT_EQ(ifd_find("demux0", 6), d);
  EXPECT_EQ(d->ifd_media.ifd_link, 2);
  EXPECT_EQ(d->ifd_mtu, 1500u);
  EXPECT_EQ(media.ifd_link, 2) << "the request's media record is set for the change that reads it";
  EXPECT_EQ(media.ifm_words[1], 1500u);
  // Both of the low two flag bits must be set.
  EXPECT_EQ(d->ifd_flags & 3, 3);
  EXPECT_EQ(d->ifd_pfe->driver, &if_pfe_demux_driver);
  EXPECT_EQ(d->ifd_pfe->tlv_stat_size, 10428u);
  EXPECT_EQ(d->ifd_pfe->cookie_len, 1);
  // The configuration hook serves a device that already exists, so an add is an invalid argument,
  // while an operation it does not know is unsupported.
  EXPECT_EQ(if_pfe_demux_ifdconfig(d, IFOP_ADD, nullptr), EINVAL);
  EXPECT_EQ(if_pfe_demux_ifdconfig(d, 9, nullptr), EOPNOTSUPP);
  EXPECT_EQ(if_pfe_demux_ifdconfig_tlv(1, d, nullptr, nullptr), EINVAL);
  EXPECT_TRUE(logged(LOG_WARNING, "if_pfe_demux: No TLV to config for Demux ifd (demux0)\n"));
}

// Each row runs options, add, repeated add and return in that order. The options must come first
// because they record the underlying unit from which the add chooses the channel.
TEST_F(if_pfe_demux, UnitsTakeTheirChannelFromTheUnderlyingPortType) {
  struct row {
    const char *uname;
    uint16_t porttype;
    uint32_t channel;  // what the unit gets
    int freed;         // what giving it back answers
  };
  // A channelised port without a channel context hands out the count
  // asked for and cannot take it back.
  const row rows[] = {{"ge-0/0/0", 53, 0, 0}, {"t1-0/0/1", 77, 1, EINVAL}};
  ifd_t *d = demux();
  uint32_t n = 0;
  for (const row &r : rows) {
    // The counter n keeps the indexes apart: the first row uses device 40 and units 400 and 300,
    // the second 41, 401 and 301.
    ifl_t *u = underlying(r.uname, static_cast<uint16_t>(40 + n), r.porttype, 0, 400 + n);
    ifl_t *l = demux_unit(d, n, 300 + n);
    struct if_pfe_demux_options o = options(r.uname, 0);
    ASSERT_EQ(if_pfe_demux_options_proc(d, l, &o), 0) << r.uname;
    // The demux unit keeps the underlying unit's index rather than a pointer to it.
    EXPECT_EQ(l->ifl_demux_uindex, u->ifl_index) << r.uname;
    EXPECT_EQ(l->ifl_demux_mtu, 1500u) << "the underlying MTU less its link header";
    struct iflconfig_req req = {};
    ASSERT_EQ(if_pfe_demux_iflconfig(l, IFOP_ADD, &req), 0) << r.uname;
    EXPECT_EQ(l->ifl_channel, r.channel) << r.uname;
    ASSERT_NE(l->ifl_pfe, nullptr);
    ASSERT_NE(l->ifl_pfe->driver_config, nullptr);
    EXPECT_EQ(l->ifl_pfe->driver_config->len, 0) << "no underlying device has a channel rewrite";
    const uint8_t zero[IF_PFE_DEMUX_CONFIG_LEN] = {};
    // The comparison starts 25 bytes before the held pointer, so the bytes in front of the rewrite
    // area must be zero as well.
    EXPECT_EQ(memcmp(l->ifl_pfe->driver_config->bytes - 25, zero, sizeof zero), 0) << r.uname;
    EXPECT_TRUE(if_pfe_demux_ifl_is_channel_allocated(l));

    EXPECT_EQ(if_pfe_demux_iflconfig(l, IFOP_ADD, &req), EEXIST) << "a second add finds the driver configuration";
    EXPECT_TRUE(logged(LOG_ERR, std::string("if_pfe_demux_ifl_get_channel: (demux0.") + std::to_string(n) +
                                    "), driver_config already exists !!!!\n"));
    // Port type 53 takes its channel back and answers 0; port type 77 answers EINVAL although its
    // add succeeded.
    EXPECT_EQ(if_pfe_demux_ifl_return_channel(l), r.freed) << r.uname;
    n++;
  }
}

TEST_F(if_pfe_demux, OptionsNamingAMissingDeviceOrUnitChangeNothing) {
  ifd_t *d = demux();
  underlying("ge-0/0/0", 40, 53, 0, 400);
  ifl_t *l = demux_unit(d, 1, 301);
  struct row {
    const char *uname;
    uint32_t unit;
    const char *line;
  };
  // The first row fails on the device and the second on the unit of a device that exists. The
  // logged length 9 is the eight characters plus the NUL.
  const row rows[] = {
      {"ge-9/9/9", 0, "if_pfe_demux_options_proc: ge-9/9/9 (len 9), underlying ifd not found\n"},
      {"ge-0/0/0", 7, "if_pfe_demux_options_proc: (ge-0/0/0.7), underlying ifl not found\n"},
  };
  for (const row &r : rows) {
    // A valid prefix is included so that a set stored before the lookup failed would show up in
    // the checks below.
    struct if_pfe_demux_options o = options(r.uname, r.unit, {{0x0a000000, 8}});
    EXPECT_EQ(if_pfe_demux_options_proc(d, l, &o), ENOENT) << r.line;
    EXPECT_TRUE(logged(LOG_ERR, r.line)) << r.line;
    EXPECT_EQ(l->ifl_demux_uindex, 0u);
    EXPECT_EQ(l->ifl_demux_inet, nullptr);
  }
  EXPECT_EQ(if_pfe_demux_options_proc(d, l, nullptr), EINVAL);
  EXPECT_EQ(if_pfe_demux_options_proc(nullptr, l, nullptr), EINVAL);
}

TEST_F(if_pfe_demux, PrefixSetsReachTheEnginesAndAnEmptiedSetGoesWithCountZero) {
  ifd_t *d = demux();
  underlying("ge-0/0/0", 40, 53, 0, 400);
  ifl_t *l = demux_unit(d, 1, 301);
  struct pfe_peer *p = engine();

  struct if_pfe_demux_options o = options("ge-0/0/0", 0, {{0x0a010200, 24}, {0xc0a80001, 32}});
  ASSERT_EQ(if_pfe_demux_options_proc(d, l, &o), 0);
  ASSERT_NE(l->ifl_demux_inet, nullptr);
  EXPECT_EQ(l->ifl_demux_inet6, nullptr) << "an empty set is not copied";
  // The update only hands the message to the peer. The flush and then prefix_msgs() must follow in
  // that order before it can be examined.
  ASSERT_EQ(if_pfe_demux_iflupdate(l, 0, p), 0);
  ASSERT_EQ(peer_flush(p), 0);
  std::vector<tnp_peer::ifm_msg> got = prefix_msgs();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload.size(), 296u);
  EXPECT_EQ(got[0]["ifl"], 301u);
  EXPECT_EQ(got[0]["op"], 1u);
  EXPECT_EQ(got[0]["family"], 2u);
  EXPECT_EQ(got[0]["count"], 2u);
  EXPECT_EQ(got[0]["plen0"], 24u);
  EXPECT_EQ(got[0]["plen1"], 32u);
  EXPECT_EQ(got[0]["plen2"], 0u);
  EXPECT_EQ(got[0].raw["addr0"], (bytes{10, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(got[0].raw["addr1"], (bytes{192, 168, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}))
      << "an IPv4 address fills only the first 4 bytes of its slot";

  // The set emptied with operation 3: still sent, with count 0.
  o.inet.flags = 3;
  // The two old prefixes stay in the array, so the zero prefix length checked below shows that
  // entries beyond the count are not copied to the message.
  o.inet.count = 0;
  ASSERT_EQ(if_pfe_demux_options_proc(d, l, &o), 0);
  ASSERT_EQ(if_pfe_demux_iflupdate(l, 0, p), 0);
  ASSERT_EQ(peer_flush(p), 0);
  got = prefix_msgs();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["op"], 2u);
  EXPECT_EQ(got[0]["count"], 0u);
  EXPECT_EQ(got[0]["plen0"], 0u) << "no prefix length beyond the count";

  // An underlying device not present on the engines: nothing is sent.
  ifd_find("ge-0/0/0", 8)->ifd_flags &= static_cast<uint16_t>(~IFDF_PRESENT);
  // Still answers 0: an absent underlying device is not an error, there is just nothing to send.
  ASSERT_EQ(if_pfe_demux_iflupdate(l, 0, p), 0);
  ASSERT_EQ(peer_flush(p), 0);
  EXPECT_TRUE(prefix_msgs().empty());
}

TEST_F(if_pfe_demux, APrefixSetOfMoreThan16IsRefusedAndNothingIsSent) {
  ifd_t *d = demux();
  underlying("ge-0/0/0", 40, 53, 0, 400);
  ifl_t *l = demux_unit(d, 1, 301);
  struct pfe_peer *p = engine();
  struct if_pfe_demux_options o = options("ge-0/0/0", 0, {{0x0a000000, 8}});
  ASSERT_EQ(if_pfe_demux_options_proc(d, l, &o), 0);
  for (uint16_t count : {17, 255, 0xffff}) {
    // Works on a copy, so the good options stay available and each call has just one bad count.
    struct if_pfe_demux_options big = o;
    big.inet.count = count;
    EXPECT_EQ(if_pfe_demux_options_proc(d, l, &big), EINVAL) << count;
    EXPECT_EQ(l->ifl_demux_inet->count, 1) << "the kept set stays";
    // Restores the valid IPv4 count of 1, leaving the IPv6 count as the sole reason for the
    // refusal.
    big = o;
    big.inet6.count = count;
    EXPECT_EQ(if_pfe_demux_options_proc(d, l, &big), EINVAL) << count;
    EXPECT_EQ(l->ifl_demux_inet6, nullptr);
  }
  // A kept set that somehow holds more is not sent either.
  l->ifl_demux_inet->count = 17;
  // Writing the kept count directly bypassed the check on the options, so this exercises the
  // separate check on the sending side, both through the update and in the message builder.
  EXPECT_EQ(if_pfe_demux_iflupdate(l, 0, p), EINVAL);
  EXPECT_EQ(if_msg_ifl_demux_set_cmd_inet(l, l->ifl_demux_inet, 0, p), EINVAL);
  ASSERT_EQ(peer_flush(p), 0);
  EXPECT_TRUE(prefix_msgs().empty());
  // The largest accepted count, one below the refused 17.
  l->ifl_demux_inet->count = 16;
  EXPECT_EQ(if_pfe_demux_iflupdate(l, 0, p), 0) << "16 fill the message exactly";
  ASSERT_EQ(peer_flush(p), 0);
  EXPECT_EQ(prefix_msgs().size(), 1u);
}

TEST_F(if_pfe_demux, RawOptionsMustHoldTheRecordAndTheirName) {
  ifd_t *d = demux();
  underlying("ge-0/0/0", 40, 53, 0, 400);
  ifl_t *l = demux_unit(d, 1, 301);
  const std::string name = "ge-0/0/0";
  // Builds 8 + 132 + 324 = 464 zero bytes, puts the name length in the first four and appends the
  // tail. With the rest zero, the value names unit 0 and carries empty sets.
  auto raw = [&](uint32_t name_len, const std::string &tail) {
    bytes v(8 + 132 + 324);
    memcpy(v.data(), &name_len, 4);
    for (char c : tail) v.push_back(static_cast<uint8_t>(c));
    return v;
  };
  struct row {
    bytes value;
    int want;
  };
  // Only the last row has a length that matches its tail and a NUL inside it: 464 + 9 = 473 bytes.
  // The row claiming 200 would need 664.
  const row rows[] = {
      {bytes(4), EINVAL},                                        // no room for the record
      {raw(9, ""), EINVAL},                                      // the name is not there
      {raw(9, name), EINVAL},                                    // no NUL at its end
      {raw(0, std::string(name) + '\0'), EINVAL},                // no name
      {raw(200, std::string(name) + '\0'), EINVAL},              // longer than the value
      {raw(9, std::string(name) + '\0'), 0},
  };
  for (const row &r : rows)
    EXPECT_EQ(if_pfe_demux_options_raw(d, l, r.value.data(), static_cast<uint32_t>(r.value.size())), r.want)
        << r.value.size();
  EXPECT_NE(l->ifl_demux_uindex, 0u);
}

TEST_F(if_pfe_demux, OutputGoesThroughTheUnderlyingDeviceUnlessItIsDown) {
  ifd_t *d = demux();
  ifl_t *u = underlying("ge-0/0/0", 40, 53, 0, 400);
  ifl_t *l = demux_unit(d, 1, 301);
  struct if_pfe_demux_options o = options("ge-0/0/0", 0);
  ASSERT_EQ(if_pfe_demux_options_proc(d, l, &o), 0);
  // Each call makes a fresh packet whose receiving unit is the demux unit; the output call
  // consumes it whether it succeeds or not.
  auto packet = [&] {
    struct mbuf *m = m_gethead(M_NOWAIT, MT_DATA);
    m->m_pkthdr.rcvif = l->ifl_index;
    return m;
  };
  EXPECT_EQ(if_pfe_demux_output(d, packet()), 0);
  EXPECT_EQ(outputs, 1);
  // The Ethernet link layer names the unit a packet leaves by in its
  // output-unit word and leaves the receiving unit unset.
  struct mbuf *sent = m_gethead(M_NOWAIT, MT_DATA);
  // Clears the receiving unit, so only the output word can identify the demux unit here.
  sent->m_pkthdr.rcvif = null_ifl_idx;
  RAW_IF_OUT_IFL(sent) = l->ifl_index;
  EXPECT_EQ(if_pfe_demux_output(d, sent), 0);
  EXPECT_EQ(outputs, 2) << "the output unit names the demux unit";
  // An output word naming a unit of another device is not this device's.
  sent = packet();
  // The two fields disagree: the output word names unit 400 on the Ethernet device and the
  // receiving unit names 301. The packet must still find its way by the second.
  RAW_IF_OUT_IFL(sent) = u->ifl_index;
  EXPECT_EQ(if_pfe_demux_output(d, sent), 0);
  EXPECT_EQ(outputs, 3) << "the receiving unit names it";
  u->ifl_dev->ifd_status |= IFF_HARDDOWN;
  EXPECT_EQ(if_pfe_demux_output(d, packet()), ENETDOWN);
  EXPECT_EQ(outputs, 3) << "the packet is dropped";
  // The device is brought up again so that the next ENETDOWN can come only from the missing
  // underlying unit.
  u->ifl_dev->ifd_status &= ~IFF_HARDDOWN;
  l->ifl_demux_uindex = 0;
  EXPECT_EQ(if_pfe_demux_output(d, packet()), ENETDOWN) << "no underlying unit";
  EXPECT_EQ(if_pfe_demux_iflupdate(l, 0, online_peer()), ENETDOWN);
  EXPECT_TRUE(logged(LOG_ERR, "if_pfe_demux_iflupdate: uifd not found, iflindex 301 error 50\n"));
}

TEST_F(if_pfe_demux, DeviceStatisticsWriteTheHeldCountersInTwoGroups) {
  ifd_t *d = demux();
  std::vector<uint8_t> buf(IF_PFE_DEMUX_TLV_STAT_SIZE);
  struct ifallstats rec = {};
  rec.ias_block = buf.data();
  // A refusal here is -1, not an errno.
  EXPECT_EQ(if_pfe_demux_stat(d, 4, nullptr, 1, &rec), -1) << "mode 1";
  EXPECT_EQ(if_pfe_demux_stat(d, 3, nullptr, 0, &rec), 0);
  EXPECT_EQ(rec.ias_tlv, nullptr) << "kinds up to 3 write nothing";
  // A value set by hand, so that the baseline copied by kind 6 can be told from zero.
  d->ifd_pfe->stats.pc_traffic[0] = 77;
  ASSERT_EQ(if_pfe_demux_stat(d, 4, nullptr, 0, &rec), 0);
  ASSERT_NE(rec.ias_tlv, nullptr);
  // Each block begins with two 16-bit words, its type and its length. They are copied out with
  // memcpy because the block may not be aligned.
  uint16_t head[2];
  memcpy(head, rec.ias_tlv, 4);
  EXPECT_EQ(head[0], 6);
  EXPECT_EQ(head[1], 360);
  // The second block starts where the first ends, at offset 360; two such blocks make up the total
  // of 720.
  memcpy(head, rec.ias_tlv + 360, 4);
  EXPECT_EQ(head[0], 7);
  EXPECT_EQ(rec.ias_tlv_len, 720) << "no queue blocks and no encapsulation counters";
  memcpy(head, rec.ias_tlv2, 4);
  EXPECT_EQ(head[0], 5);
  EXPECT_EQ(head[1], 10);
  EXPECT_EQ(if_pfe_demux_stat(d, 6, nullptr, 0, &rec), 0);
  EXPECT_EQ(d->ifd_pfe->saved_stats.pc_traffic[0], 77u) << "kind 6 keeps the baseline";
}

TEST_F(if_pfe_demux, LinkInformationCarriesTheUnderlyingUnitAndTheSets) {
  ifd_t *d = demux();
  underlying("ge-0/0/0", 40, 53, 4, 400);
  ifl_t *l = demux_unit(d, 1, 301);
  uint8_t buf[16];
  struct ifd_devinfo_buf tlvs = {buf, sizeof buf, IFINFO_TLVS};
  // The same unit is asked before and after its options are processed, since the answer depends on
  // the recorded underlying unit.
  EXPECT_EQ(if_pfe_demux_linfo(IFOP_GET, l, &tlvs), EINVAL) << "no underlying unit yet";
  struct if_pfe_demux_options o = options("ge-0/0/0", 4, {{0x0a000000, 8}});
  ASSERT_EQ(if_pfe_demux_options_proc(d, l, &o), 0);

  struct mbuf *list = nullptr;
  auto *hdr = static_cast<struct rts_hdr *>(rtsm_mbuf_alloc(&list, sizeof(struct ifl_msg), RTSM_F_PKTHDR));
  // The list's info count must start at zero, because the driver appends to it and the loop below
  // trusts it.
  memset(hdr, 0, sizeof(struct ifl_msg));
  // In the append form the buffer pointer is the address of the mbuf list, not a byte array as in
  // the other form.
  struct ifd_devinfo_buf append = {&list, 4, IFINFO_APPEND};
  ASSERT_EQ(if_pfe_demux_linfo(IFOP_GET, l, &append), 0);
  const struct if_pfe_demux_options *item = nullptr;
  for (uint32_t i = 0; i < hdr->info_count; i++)
    if (hdr->info[i]->type == IF_PFE_DEMUX_INFO_TYPE) item = hdr->info[i]->u.if_pfe_demux_options;
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->ifd_name_len, 9u) << "the name and its NUL";
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(item->ifd_name)), "ge-0/0/0");
  EXPECT_EQ(item->unit, 4u);
  EXPECT_EQ(memcmp(&item->inet, l->ifl_demux_inet, sizeof item->inet), 0);
  EXPECT_EQ(item->inet6.count, 0) << "no IPv6 set: left zero";
  // Freed only after the last use of hdr and item, which are reached through this list.
  rtsm_mbuf_free(list);

  struct ifd_devinfo_buf other = {buf, sizeof buf, 7};
  EXPECT_EQ(if_pfe_demux_linfo(IFOP_GET, l, &other), EOPNOTSUPP);
}

}  // namespace
}  // namespace tnpt
