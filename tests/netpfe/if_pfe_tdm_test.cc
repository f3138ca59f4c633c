// TDM (circuit-emulation) devices: timeslots by port and encapsulation,
// the option TLV, the attribute messages the test peer's engine reads in
// order, units in a recording port context, the circuit-emulation
// counters asked of the engine and their TLVs, the link information and
// the rewrite bytes.

#include "pfestat_fixture.h"

#include "../net/ifnet_fixture.h"
#include "peer/tun_tdm_stats.h"

#include "idl/rts_idl.h"
#include "kmem_hooks.h"
#include "net/if_pic.h"
#include "net/if_stats.h"
#include "net/if_var_req.h"
#include "netpfe/if_pfe.h"
#include "netpfe/if_pfe_config.h"
#include "netpfe/if_pfe_stats.h"
#include "netpfe/if_pfe_tdm.h"
#include "netpfe/pfestat.h"
#include "netrtsock/rtsm.h"
#include "sys/errno.h"
#include "sys/syslog.h"

#include <string>
#include <vector>

namespace tnpt {
namespace {

// A port context of the PIC's own code: it records what it is asked and
// answers as the case sets.
struct recording_port {
  struct if_pfe_tdm_port_context ctx;
  std::vector<std::string> calls;
  int cookiedb = 0, add = 0, remove = 0, rewrite = 0;
  uint8_t cookie[4] = {0x5c};
};
recording_port port;

const struct if_pfe_tdm_port_ops kPortOps = {
    [](void *) {
      port.calls.push_back("cookiedb");
      return port.cookiedb;
    },
    [](void *, ifl_t *ifl) {
      port.calls.push_back("add " + std::to_string(ifl->ifl_subunit));
      if (port.add == 0) if_pfe_tdm_ifl_of(ifl)->ce_rec = port.cookie;
      return port.add;
    },
    [](void *, ifl_t *ifl) {
      port.calls.push_back("delete " + std::to_string(ifl->ifl_subunit));
      return port.remove;
    },
    [](void *ctx, const uint8_t *bytes, uint32_t channel) {
      port.calls.push_back("rewrite " + std::to_string(bytes[0]) + " " + std::to_string(channel) +
                           (ctx == nullptr ? " no-context" : ""));
      return port.rewrite;
    },
};

constexpr struct if_pfe_ce_options kOptions = {0x01020304, 1, 7, 0x11, 0x22, 0x33, 0x44};

class if_pfe_tdm : public PfeStat {
 protected:
  void SetUp() override {
    PfeStat::SetUp();
    if_pfe_msg_init();
    peer_type_of(11, PEERTYPE_CAPAB_STATS, 64);
    h_ = std::make_unique<iftest::hierarchy>();
    port = {};
    port.ctx.ops = &kPortOps;
    tnp_peer::tun_tdm_config() = {};
    log_from_ = kmem::log().size();
  }
  void TearDown() override {
    kmem::fail_once(0);
    port.remove = 0;
    for (ifl_t *l : units_) {
      if (if_pfe_tdm_ifl_of(l) != nullptr) (void)if_pfe_tdm_delete_ifl(l);
      if (l->ifl_pfe != nullptr) (void)if_pfe_iflconfig_delete(l);
    }
    for (ifd_t *d : devs_) {
      if_pfe_tdm_dealloc(d);
      if_pfe_ifd_context_free(d);
    }
    h_.reset();
    PfeStat::TearDown();
  }
  // A TDM device on a PIC whose port context serves its port type.
  ifd_t *tdm(const char *name, uint16_t index, uint16_t porttype = IF_PFE_TDM_PORT_E1, uint8_t link = 73,
             bool with_context = true) {
    ifd_t *d = h_->device(name, index, IFDF_PRESENT);
    d->ifd_media.ifm_fpc_slot = 1;
    d->ifd_porttype = porttype;
    d->ifd_media.ifd_link = link;
    d->ifd_media.ifm_class = IF_PFE_TDM_MEDIA_KIND;
    pics_.push_back(std::make_unique<pic_with_context>());
    pic_with_context &p = *pics_.back();
    p.entries[0] = {porttype, with_context ? &port.ctx : nullptr};
    p.pic.pic_port_contexts = p.entries;
    d->ifd_pic = &p.pic;
    EXPECT_EQ(if_pfe_tdm_alloc(d), 0);
    devs_.push_back(d);
    return d;
  }
  ifl_t *unit(ifd_t *d, uint32_t subunit, uint32_t index) {
    ifl_t *l = h_->unit(d, subunit, index);
    units_.push_back(l);
    return l;
  }
  // TDM ports are served by their PIC's own peer: FPC 1, PIC 0 is slot 4.
  engine &tdm_engine() {
    engine &e = add_engine(11, 4, PFE_PEER_CLASS_PIC);
    e.p->peer_slot = 4;
    for (uint16_t st : {IFM_TDM_SET_BOOLEAN, IFM_TDM_SET_U8, IFM_TDM_SET_U32, IFM_TDM_CE_STATS})
      e.p->peer_rcv_table[PFE_RCV_IFM_CODES + st] = PFE_RCV_SLOT_OR_ALL;
    return e;
  }
  // The attribute sets the engine has read, in order.
  static std::vector<tnp_peer::tdm_attr_set> attr_sets(const engine &e) {
    std::vector<tnp_peer::tdm_attr_set> out;
    for (const auto &c : e.s.seen)
      if (c.type == 3 && c.subtype >= IFM_TDM_SET_BOOLEAN && c.subtype <= IFM_TDM_SET_U32) {
        tnp_peer::tdm_attr_set s;
        EXPECT_TRUE(tnp_peer::tdm_attr_decode(c.subtype, c.payload, s)) << "subtype " << c.subtype;
        out.push_back(s);
      }
    return out;
  }
  bool logged(int pri, const std::string &line) const {
    const auto &log = kmem::log();
    for (size_t i = log_from_; i < log.size(); i++)
      if (log[i].first == pri && log[i].second == line) return true;
    return false;
  }
  static bytes tlv16(uint16_t type, size_t value_len, const void *value) {
    bytes b(4 + value_len, 0);
    const uint16_t len = static_cast<uint16_t>(b.size());
    memcpy(b.data(), &type, 2);
    memcpy(b.data() + 2, &len, 2);
    memcpy(b.data() + 4, value, value_len);
    return b;
  }

  struct pic_with_context {
    struct pic pic = {};
    struct pic_context_entry entries[2] = {};
  };
  std::unique_ptr<iftest::hierarchy> h_;
  std::vector<std::unique_ptr<pic_with_context>> pics_;
  std::vector<ifd_t *> devs_;
  std::vector<ifl_t *> units_;
  size_t log_from_ = 0;
};

// ---- the device's TDM data ----

TEST_F(if_pfe_tdm, timeslots_by_port_and_encapsulation) {
  struct row {
    uint16_t porttype;
    uint8_t link;
    uint32_t timeslots;
  };
  uint16_t index = 40;
  for (const row r : {row{IF_PFE_TDM_PORT_E1, 73, 32}, row{IF_PFE_TDM_PORT_E1, 74, 31},
                      row{IF_PFE_TDM_PORT_T1, 73, 24}, row{IF_PFE_TDM_PORT_T1, 74, 24}, row{2, 73, 0}}) {
    const std::string name = "ce1-1/0/" + std::to_string(index);
    ifd_t *d = tdm(name.c_str(), index++, r.porttype, r.link);
    ASSERT_NE(if_pfe_tdm_ce_data(d), nullptr);
    EXPECT_EQ(if_pfe_tdm_ce_data(d)->timeslots, r.timeslots) << r.porttype << " " << int{r.link};
    EXPECT_EQ(d->ifd_pfe->driver, &if_pfe_tdm_driver) << "the units' replies reach the driver";
  }
}

TEST_F(if_pfe_tdm, option_tlv) {
  ifd_t *d = tdm("ce1-1/0/1", 41);
  ifd_t *plain = h_->device("ge-1/0/1", 42, IFDF_PRESENT);
  struct row {
    const char *name;
    bool on_tdm;
    uint32_t type;
    size_t value_len;
    bool decoded;  // the 32-bit form
    int want;
    bool stored;
  };
  for (const row r : {row{"whole", true, 213, 24, false, 0, true},
                      row{"longer", true, 213, 28, false, 0, true},
                      row{"short_of_the_block", true, 213, 23, false, EINVAL, false},
                      row{"header_only", true, 213, 0, false, EINVAL, false},
                      row{"another_type_on_tdm", true, 212, 24, false, EOPNOTSUPP, false},
                      row{"another_type_elsewhere", false, 212, 24, false, 0, false},
                      row{"the_type_elsewhere", false, 213, 24, false, 0, false},
                      row{"decoded_low_24_bits", true, 0x05000000u | 213, 24, true, 0, true}}) {
    struct ce_data *cd = if_pfe_tdm_ce_data(d);
    memset(&cd->options, 0xee, sizeof cd->options);
    uint8_t value[32] = {};
    memcpy(value, &kOptions, sizeof kOptions);
    int got;
    if (r.decoded) {
      struct rts_msg_info info = {};
      info.type = r.type;
      info.u.if_pfe_ce_options = kOptions;
      got = if_pfe_tdm_handle_option(r.on_tdm ? d : plain, nullptr, nullptr, &info);
    } else {
      const bytes t = tlv16(static_cast<uint16_t>(r.type), r.value_len, value);
      got = if_pfe_tdm_handle_option(r.on_tdm ? d : plain, nullptr, t.data(), nullptr);
    }
    EXPECT_EQ(got, r.want) << r.name;
    EXPECT_EQ(memcmp(&cd->options, &kOptions, sizeof kOptions) == 0, r.stored) << r.name;
    if (!r.stored) EXPECT_EQ(cd->options.mode, 0xeeeeeeeeu) << r.name << ": nothing changed";
  }
  // A unit names its device.
  ifl_t *l = unit(d, 0, 410);
  const bytes t = tlv16(213, 24, &kOptions);
  memset(&if_pfe_tdm_ce_data(d)->options, 0, sizeof kOptions);
  EXPECT_EQ(if_pfe_tdm_handle_option(nullptr, l, t.data(), nullptr), 0);
  EXPECT_EQ(if_pfe_tdm_ce_data(d)->options.flags, 0x44u);
}

// ---- attribute messages ----

TEST_F(if_pfe_tdm, attribute_messages_in_order) {
  engine &e = tdm_engine();
  ifd_t *d = tdm("ce1-1/0/2", 43);
  if_pfe_tdm_ce_data(d)->options = kOptions;
  const std::vector<std::vector<uint32_t>> order = {{43, 301, 0x01020304}, {43, 101, 1},    {43, 201, 7},
                                                    {43, 302, 0x11},       {43, 303, 0x22}, {43, 304, 0x33},
                                                    {43, 305, 0x44}};
  auto sets = [&] {
    (void)peer_flush(e.p);
    advance(50);
    std::vector<std::vector<uint32_t>> out;
    for (const auto &s : attr_sets(e)) out.push_back({s.ifd, s.attr, s.value});
    e.s.seen.clear();
    return out;
  };
  EXPECT_EQ(if_pfe_tdm_ifdupdate(d, e.p), 0);
  EXPECT_TRUE(sets().empty()) << "without the options bit nothing goes";

  d->ifd_status |= IF_PFE_TDM_OPTIONS_SET;
  EXPECT_EQ(if_pfe_tdm_ifdupdate(d, e.p), 0);
  EXPECT_EQ(sets(), order);

  // The first send that fails ends the run; what went before it stays sent.
  for (size_t n = 1; n <= order.size(); n++) {
    kmem::fail_once(static_cast<int>(n));
    EXPECT_EQ(if_pfe_tdm_ifdupdate(d, e.p), ENOMEM) << n;
    kmem::fail_once(0);
    EXPECT_EQ(sets(), std::vector<std::vector<uint32_t>>(order.begin(), order.begin() + static_cast<long>(n - 1)))
        << n;
  }

  // A device the forwarding side does not have sends nothing and succeeds.
  d->ifd_flags &= static_cast<uint16_t>(~IFDF_PRESENT);
  EXPECT_EQ(if_pfe_tdm_ifdupdate(d, e.p), 0);
  EXPECT_TRUE(sets().empty());
}

// ---- units in the port context ----

TEST_F(if_pfe_tdm, units_live_in_the_port_context) {
  ifd_t *d = tdm("ce1-1/0/3", 44);
  ifd_t *bare = tdm("ce1-1/0/4", 45, IF_PFE_TDM_PORT_E1, 73, false);

  EXPECT_EQ(if_pfe_tdm_initialize_cookiedb(d), 0);
  port.cookiedb = 3;
  EXPECT_EQ(if_pfe_tdm_initialize_cookiedb(d), -1);
  EXPECT_EQ(if_pfe_tdm_initialize_cookiedb(bare), EBADF);

  ifl_t *l = unit(d, 7, 440);
  EXPECT_EQ(if_pfe_tdm_ce_data(d)->add_ifl(l), 0);
  ASSERT_NE(if_pfe_tdm_ifl_of(l), nullptr);
  EXPECT_NE(if_pfe_tdm_ifl_of(l)->ce_tlv_stat, nullptr);
  EXPECT_EQ(if_pfe_tdm_ifl_of(l)->ce_rec, port.cookie);

  // The context's refusal is the add's, and nothing of the unit stays.
  ifl_t *refused = unit(d, 8, 441);
  port.add = EEXIST;
  EXPECT_EQ(if_pfe_tdm_add_ifl(refused), EEXIST);
  EXPECT_EQ(if_pfe_tdm_ifl_of(refused), nullptr);
  port.add = 0;
  // A statistics buffer that cannot be had gives the unit back.
  ifl_t *short_of_memory = unit(d, 9, 442);
  (void)if_pfe_ifl_context_get(short_of_memory);
  kmem::fail_once(2);
  EXPECT_EQ(if_pfe_tdm_add_ifl(short_of_memory), ENOMEM);
  kmem::fail_once(0);
  EXPECT_EQ(if_pfe_tdm_ifl_of(short_of_memory), nullptr);

  ifl_t *lost = unit(bare, 1, 450);
  bare->ifd_pfe->opts.trace_flags = IF_PFE_TRACE_DEBUG;
  EXPECT_EQ(if_pfe_tdm_add_ifl(lost), ENOMEM);
  EXPECT_TRUE(logged(LOG_DEBUG, "if_pfe_tdm_add_ifl: ce1-1/0/4 #45 Ran out of Memory when trying to allocate pic context\n"));
  EXPECT_EQ(if_pfe_tdm_delete_ifl(lost), EINVAL);
  EXPECT_TRUE(logged(LOG_DEBUG, "if_pfe_tdm_delete_ifl: ce1-1/0/4 #45 pic context NULL when it should not be\n"));

  port.remove = EBUSY;
  EXPECT_EQ(if_pfe_tdm_ce_data(d)->delete_ifl(l), EBUSY);
  EXPECT_NE(if_pfe_tdm_ifl_of(l), nullptr) << "a refused delete keeps the unit";
  port.remove = 0;
  EXPECT_EQ(if_pfe_tdm_delete_ifl(l), 0);
  EXPECT_EQ(if_pfe_tdm_ifl_of(l), nullptr);
  EXPECT_EQ(port.calls, (std::vector<std::string>{"cookiedb", "cookiedb", "add 7", "add 8", "add 9", "delete 9",
                                                  "delete 7", "delete 7"}));
}

// ---- counters from the engine ----

TEST_F(if_pfe_tdm, counters_and_their_tlvs) {
  engine &e = tdm_engine();
  ifd_t *d = tdm("ce1-1/0/5", 46);
  ifl_t *l = unit(d, 0, 460);
  ASSERT_EQ(if_pfe_tdm_add_ifl(l), 0);
  struct ifallstats rec = {};
  auto fetch = [&](int level) {
    rec = {};
    return if_pfe_tdm_iflstat(nullptr, level, l, 0, &rec);
  };
  auto tlv = [](const uint8_t *p, uint16_t *type) {
    std::vector<uint32_t> c(IF_PFE_TDM_COUNTERS);
    uint16_t len;
    memcpy(type, p, 2);
    memcpy(&len, p + 2, 2);
    EXPECT_EQ(len, IF_PFE_TDM_STAT_TLV_LEN);
    memcpy(c.data(), p + 4, 4 * c.size());
    return c;
  };
  std::vector<uint32_t> first(IF_PFE_TDM_COUNTERS), zero(IF_PFE_TDM_COUNTERS);
  for (uint32_t i = 0; i < IF_PFE_TDM_COUNTERS; i++) first[i] = 1000 + i;

  ASSERT_EQ(fetch(IFOP_GET), 0);
  std::vector<bytes> cmds;
  for (const auto &c : e.s.seen)
    if (c.type == 3 && c.subtype == IFM_TDM_CE_STATS) cmds.push_back(c.payload);
  ASSERT_EQ(cmds.size(), 1u);
  tnp_peer::ce_stats_cmd cmd;
  ASSERT_TRUE(tnp_peer::ce_stats_decode(cmds[0], cmd));
  EXPECT_EQ(cmd.ifl, 460u);
  EXPECT_EQ(cmds[0].size(), 8u);
  ASSERT_NE(rec.ias_tlv, nullptr);
  EXPECT_EQ(rec.ias_tlv_len, IF_PFE_TDM_STAT_TLV_LEN);
  EXPECT_EQ(rec.ias_tlv2_len, IF_PFE_TDM_STAT_TLV_LEN);
  uint16_t t1, t2;
  EXPECT_EQ(tlv(rec.ias_tlv, &t1), first);
  EXPECT_EQ(tlv(rec.ias_tlv2, &t2), zero);
  EXPECT_EQ(t1, IF_PFE_TDM_STAT_TLV_CUR);
  EXPECT_EQ(t2, IF_PFE_TDM_STAT_TLV_BASE);

  // A clear makes the baseline the current counters: the next read shows
  // the two TLVs equal until new counters arrive.
  EXPECT_EQ(fetch(IFOP_CLEAR), 0);
  tnp_peer::tun_tdm_config().counter_base = 1000;
  ASSERT_EQ(fetch(IFOP_GET), 0);
  EXPECT_EQ(tlv(rec.ias_tlv, &t1), tlv(rec.ias_tlv2, &t2));
  tnp_peer::tun_tdm_config().counter_base = 5000;
  ASSERT_EQ(fetch(IFOP_GET), 0);
  EXPECT_EQ(tlv(rec.ias_tlv, &t1)[12], 5012u);
  EXPECT_EQ(tlv(rec.ias_tlv2, &t2), first);
  // Levels up to 3 read nothing out.
  EXPECT_EQ(fetch(3), 0);
  EXPECT_EQ(rec.ias_tlv, nullptr);
}

// Replies that name no request, that are short of the layout, or that
// answer a relayed request leave the unit's counters as they were.
TEST_F(if_pfe_tdm, replies_that_change_nothing) {
  ifd_t *d = tdm("ce1-1/0/6", 47);
  d->ifd_pfe->opts.trace_flags = IF_PFE_TRACE_DEBUG;
  ifl_t *l = unit(d, 0, 470);
  ASSERT_EQ(if_pfe_tdm_add_ifl(l), 0);
  struct row {
    const char *name;
    uint16_t subtype;
    size_t len;
    uint16_t id_offset;  // from the request's id
    bool relay;
    int want;
    bool stored;
  };
  uint16_t unknown = 0;
  for (const row c : {row{"short_of_the_layout", IFM_TDM_CE_STATS, 71, 0, false, EINVAL, false},
                      row{"no_such_request", IFM_TDM_CE_STATS, 72, 7, false, 0, false},
                      row{"another_subtype", 186, 72, 0, false, 0, false},
                      row{"relayed", IFM_TDM_CE_STATS, 72, 0, true, 0, false},
                      row{"whole", IFM_TDM_CE_STATS, 72, 0, false, 0, true}}) {
    struct pfestat_req *r;
    ASSERT_EQ(ifl_pfestat_req_alloc(&r, IF_PFESTAT_MIN_SIZE, 0, nullptr, l), 0);
    ASSERT_EQ(pfestat_req_expect(r, 3, IFM_TDM_CE_STATS, 470, 1, 0), 0);
    if (c.relay) r->cflags |= PFESTAT_CF_RELAY;
    const uint16_t id = static_cast<uint16_t>(pfestat_req_id(r) + c.id_offset);
    if (c.id_offset != 0) unknown = id;
    memset(if_pfe_tdm_ifl_of(l)->counters, 0xab, sizeof if_pfe_tdm_ifl_of(l)->counters);
    const uint32_t answered = pfestat_stats.expects_answered;
    const bytes body = tnp_peer::ce_stats_reply(470, id);
    std::vector<uint8_t> msg(sizeof(struct ipc_msg_hdr) + 72, 0);
    auto *h = reinterpret_cast<struct ipc_msg_hdr *>(msg.data());
    h->type = 3;
    h->subtype = c.subtype;
    h->length = static_cast<uint16_t>(c.len);
    memcpy(msg.data() + sizeof *h, body.data(), c.len);
    EXPECT_EQ(if_pfe_tdm_get_stats_reply(d, l, h, 0), c.want) << c.name;
    EXPECT_EQ(if_pfe_tdm_ifl_of(l)->counters[0], c.stored ? 1000u : 0xababababu) << c.name;
    EXPECT_EQ(if_pfe_tdm_ifl_of(l)->counters[12], c.stored ? 1012u : 0xababababu) << c.name;
    const bool counted = c.want == 0 && c.id_offset == 0 && c.subtype == IFM_TDM_CE_STATS;
    EXPECT_EQ(pfestat_stats.expects_answered, answered + (counted ? 1 : 0)) << c.name;
    pfestat_req_destroy(r);
  }
  EXPECT_TRUE(logged(LOG_DEBUG, "if_pfe_tdm_get_stats_reply: Could not get req for id=" + std::to_string(unknown) +
                                    " ifdname=ce1-1/0/6 ifd_index=47\n"));
}

// ---- link information and rewrite bytes ----

TEST_F(if_pfe_tdm, link_information_carries_the_tdm_data) {
  ifd_t *d = tdm("ce1-1/0/7", 48);
  if_pfe_tdm_ce_data(d)->options = kOptions;
  ifl_t *l = unit(d, 0, 480);
  const int base = if_pfe_linfo(IFOP_GET, l, nullptr);
  EXPECT_EQ(if_pfe_tdm_linfo(IFOP_GET, l, nullptr), base + IF_PFE_TDM_LINFO_LEN);
  uint8_t buf[256] = {};
  struct ifd_devinfo_buf info = {buf, sizeof buf, 0};
  const int len = if_pfe_tdm_linfo(IFOP_GET, l, &info);
  EXPECT_EQ(len, base + IF_PFE_TDM_LINFO_LEN);
  EXPECT_EQ(info.idb_kind, IFINFO_TLVS) << "kind 0 becomes the TLV form";
  uint16_t head[2];
  memcpy(head, buf + base, 4);
  EXPECT_EQ(head[0], IF_PFE_TDM_OPTION_TLV);
  EXPECT_EQ(head[1], IF_PFE_TDM_LINFO_LEN);
  EXPECT_EQ(memcmp(buf + base + 4, &kOptions, sizeof kOptions), 0);
  uint32_t timeslots;
  memcpy(&timeslots, buf + base + 4 + 28, 4);
  EXPECT_EQ(timeslots, 32u);
  struct ifd_devinfo_buf odd = {buf, sizeof buf, 9};
  d->ifd_pfe->opts.trace_flags = IF_PFE_TRACE_DEBUG;
  EXPECT_EQ(if_pfe_tdm_linfo(IFOP_GET, l, &odd), if_pfe_linfo(IFOP_GET, l, &odd));
  EXPECT_TRUE(logged(LOG_DEBUG, "if_pfe_tdm_linfo: Unknown ifi type 9"));

  EXPECT_EQ(if_pfe_tdm_get_tlv_len(), IF_PFE_TDM_CFG_BLK_LEN);
  EXPECT_EQ(if_pfe_tdm_get_tlv_blk(d, nullptr), EINVAL);
  EXPECT_TRUE(logged(LOG_ERR, "if_pfe_tdm_get_tlv_blk(376): Expected mbuf pointer in ifi_data, got NULL"));
  // The configuration block joins the message being built as its option record.
  struct mbuf *list = nullptr;
  auto *hdr = static_cast<struct rts_hdr *>(rtsm_mbuf_alloc(&list, sizeof(struct rts_hdr), RTSM_F_PKTHDR));
  ASSERT_NE(hdr, nullptr);
  ASSERT_EQ(if_pfe_tdm_get_tlv_blk(d, &list), 0);
  ASSERT_EQ(hdr->info_count, 1u);
  EXPECT_EQ(hdr->info[0]->type, uint32_t{IF_PFE_TDM_OPTION_TLV});
  EXPECT_EQ(memcmp(&hdr->info[0]->u.if_pfe_ce_options, &kOptions, sizeof kOptions), 0);
  rtsm_mbuf_free(list);
}

TEST_F(if_pfe_tdm, rewrite_bytes_checked_by_the_port_context) {
  ifd_t *d = tdm("ce1-1/0/8", 49);
  ifd_t *bare = tdm("ce1-1/0/9", 50, IF_PFE_TDM_PORT_E1, 73, false);
  ifd_t *no_rewrite = tdm("ce1-1/0/10", 51, 78);
  static const uint8_t bytes9[] = {9, 8, 7};
  const struct if_pfe_driver_config dc = {3, bytes9};
  auto unit_with = [&](ifd_t *dev, uint32_t index) {
    ifl_t *l = unit(dev, index, 490 + index);
    if_pfe_ifl_context_get(l)->driver_config = &dc;
    l->ifl_channel = 12;
    return l;
  };
  struct row {
    const char *name;
    ifd_t *dev;
    int answer;
    bool given;
  };
  uint32_t n = 1;
  for (const row r : {row{"accepted", d, 0, true}, row{"refused", d, -1, false}, row{"no_context", bare, 0, false},
                      row{"port_type_78", no_rewrite, 0, false}}) {
    port.rewrite = r.answer;
    ifl_t *l = unit_with(r.dev, n++);
    uint8_t count = 99;
    const uint8_t *got = ce_prepend_rewrite_info(l, &count);
    EXPECT_EQ(got, r.given ? bytes9 : nullptr) << r.name;
    EXPECT_EQ(count, r.given ? 3 : 0) << r.name;
  }
  EXPECT_EQ(port.calls, (std::vector<std::string>{"rewrite 9 12 no-context", "rewrite 9 12 no-context"}));
  uint8_t count = 0;
  EXPECT_EQ(ce_prepend_rewrite_info(nullptr, &count), nullptr);
}

}  // namespace
}  // namespace tnpt
