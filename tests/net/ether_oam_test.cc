// LLC2 units, layer-2 DHCP and Ethernet OAM over a hand-made hierarchy:
// the LLC2 unit count and the device changes it makes, the option TLV
// comparison with its refusals, the sends of the DHCP relay and OAM
// daemons with their marks, counters and flood keys, and the two OAM
// queues with their per-run limit. Deliveries to daemons, device changes,
// route tables and the VPLS layer's answers are the test's.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ifnet_fixture.h"
#include "kernel_names.h"
#include "kmem_hooks.h"
#include "mbuf/mbuf_zones.h"
#include "net/if_ethoam.h"
#include "net/if_llc2.h"
#include "net/if_queue.h"
#include "net/if_stats.h"
#include "net/if_tree.h"
#include "net/if_var_req.h"
#include "net/netisr.h"
#include "net/raw_if.h"
#include "net/route.h"
#include "netpfe/if_pfe_media.h"
#include "netrtsock/rtsm.h"
#include "bridge_domains.h"
#include "netvpls/vpls_bd.h"
#include "netvpls/vpls_flood.h"
#include "netvpls/vpls_oam.h"
#include "netvpls/vpls_irb.h"
#include "platform/qrv_prodinfo.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/syslog.h"

#include "idl/rts_idl.h"

using bytes = std::vector<uint8_t>;

namespace {

// One packet as handed to the daemons' raw input: protocol, receiving unit and a copy of its
// bytes, since the packet itself is freed at once.
struct delivery {
  int proto;
  uint32_t rcvif;
  bytes data;
};
std::vector<delivery> delivered;
std::vector<std::pair<ifd_t *, uint32_t>> ifd_changes;
std::vector<int> rate_exceeded;

// Copies the whole packet, across buffers if it is chained, and leaves it with the caller, who
// still has to free it.
bytes contents(struct mbuf *m) {
  bytes b(static_cast<size_t>(m->m_pkthdr.len));
  m_copydata(m, 0, m->m_pkthdr.len, b.data());
  return b;
}

// The VPLS layer's answers.
bool vpls_data = false;
// Zero makes the instance lookup succeed; any other value is its error. The two numbers below are
// chosen to be recognisable in flood keys: 0x01020304 shows up as bytes 1, 2, 3, 4 and the flood
// index as 0x0a, 0x0b.
int vpls_instance_error = ENOENT;
struct vpls_flood_instance vpls_instance = {0x01020304, 0x0a0b};
// Notes whether the bridge-domain tag was still on the chain when it arrived, because the sender
// is expected to have used it up by then.
struct vpls_send {
  uint32_t ifl_index;
  int flags, hdrlen;
  bool bd_tag_left;
};
std::vector<vpls_send> vpls_sends;

// A route table for every family and id the default key asks for.
struct rtb test_rtb;
bool have_rtb = true;

}  // namespace

extern "C" {
// The linker's wrap option sends calls of raw_if_input here. This function takes over the packet,
// so it must free it, or the buffer count in TearDown would not come out even.
void __wrap_raw_if_input(struct mbuf *m, int proto) {
  delivered.push_back({proto, m->m_pkthdr.rcvif, contents(m)});
  m_freem(m);
}
void __wrap_ifd_change(ifd_t *ifd, uint32_t bits) { ifd_changes.emplace_back(ifd, bits); }
void __wrap_netisr_rate_exceeded(int num) { rate_exceeded.push_back(num); }
struct rtb *__real_rt_table_get(int af, uint16_t id);
// All families but AF_VPLS share one table whose id is rewritten on each lookup, so a result is
// good until the next one. Bridge domains need their real instances and go on to the real
// function.
struct rtb *__wrap_rt_table_get(int af, uint16_t id) {
  if (af == AF_VPLS) return __real_rt_table_get(af, id);  // the bridge domains' instances
  test_rtb.rtb_id = id;
  return have_rtb ? &test_rtb : nullptr;
}

bool __wrap_vpls_ifl_has_data(const struct ifl *) { return vpls_data; }
// The output is filled in on success alone, so a caller that ignored the error would work with
// whatever it had there before.
int __wrap_vpls_ifl_flood_instance(const struct ifl *, struct vpls_flood_instance *out) {
  if (vpls_instance_error == 0) *out = vpls_instance;
  return vpls_instance_error;
}
// The tag has to be looked for before the chain is freed.
int __wrap_vpls_iff_ve_interface_fwd(uint32_t ifl_index, struct mbuf *chain, int flags, int hdrlen) {
  vpls_sends.push_back({ifl_index, flags, hdrlen, m_tag_locate(chain, 0, RAW_IF_TAG_BD, nullptr) != nullptr});
  m_freem(chain);
  return 0;
}
}

namespace {

// The forwarding side's Ethernet driver vectors: one LLC2 counter per device.
int32_t llc2_counts[4];
// The counter is picked by device index modulo 4, so ge-0/0/0 with index 1 uses slot 1 and
// so-0/1/0 uses slot 2. Two devices whose indexes differ by 4 would share a count.
int32_t *llc2_count(struct ifd *ifd, int) { return &llc2_counts[ifd->ifd_index % 4]; }
const struct if_pfe_ether_apis ether_vectors = {nullptr, nullptr, nullptr, nullptr, llc2_count};

std::vector<bytes> sent;
int output_result = 0;
// Consumes the packet whatever it returns, also when it reports an error, so the sending code must
// not free the packet a second time after a failure.
int record_output(ifd_t *, struct mbuf *m) {
  sent.push_back(contents(m));
  const bool flood = (m->m_flags & M_FLOOD_KEY) != 0;
  (void)flood;
  m_freem(m);
  return output_result;
}
// What the device saw of the last packet: its flags and tags.
uint32_t last_flags;
std::vector<int> last_tags;
bytes last_key;
// Keeps the flags, the tag types in chain order and the flood key, then passes the packet on to be
// recorded and freed. A tag's data lies directly behind its header. These values describe the last
// packet that reached the device, so after a refused send they still show the one before.
int inspect_output(ifd_t *ifd, struct mbuf *m) {
  last_flags = m->m_flags;
  last_tags.clear();
  last_key.clear();
  for (struct m_tag *t = m->m_pkthdr.tags; t != nullptr; t = t->mt_next) {
    last_tags.push_back(t->mt_type);
    if (t->mt_type == ETHER_TAG_FLOOD_KEY) {
      const auto *k = reinterpret_cast<const uint8_t *>(t + 1);
      last_key.assign(k, k + t->mt_len);
    }
  }
  return record_output(ifd, m);
}

bool logged(const std::string &text) {
  for (const auto &l : kmem::log())
    if (l.second.find(text) != std::string::npos) return true;
  return false;
}

// The lead is the free room in front of the data: 16 bytes let a prefix be written in place, 0
// forces a new buffer. The data has to fit into this one buffer, as nothing is chained.
struct mbuf *packet(const bytes &data, uint32_t out_ifl, bool group = false, size_t lead = 16) {
  struct mbuf *m = m_gethead(M_NOWAIT, MT_DATA);
  m->m_data += lead;
  memcpy(m->m_data, data.data(), data.size());
  m->m_len = m->m_pkthdr.len = static_cast<int32_t>(data.size());
  RAW_IF_OUT_IFL(m) = out_ifl;
  if (group) m->m_flags |= M_RAWIF_FLOOD;
  return m;
}

// Puts the tag at the head of the chain, so the tag added last is found first. The length given to
// the allocation covers the data without the header.
void add_tag(struct mbuf *m, int type, const bytes &data) {
  struct m_tag *t = m_tag_alloc(0, type, static_cast<int>(data.size()), M_NOWAIT);
  memcpy(t + 1, data.data(), data.size());
  t->mt_next = m->m_pkthdr.tags;
  m->m_pkthdr.tags = t;
}
// The daemon's flood request: kind, type (host order) and the 3-byte value.
void flood_request(struct mbuf *m, uint16_t kind, uint16_t type, uint32_t value) {
  // Kind and type are written low byte first, the value high byte first: kind 1, type 7 and
  // 0xABCDEF become 1, 0, 7, 0, 0xAB, 0xCD, 0xEF.
  add_tag(m, RAW_IF_TAG_FLOOD,
          {uint8_t(kind), uint8_t(kind >> 8), uint8_t(type), uint8_t(type >> 8), uint8_t(value >> 16),
           uint8_t(value >> 8), uint8_t(value)});
}
void bd_tag(struct mbuf *m, uint16_t bd) { add_tag(m, RAW_IF_TAG_BD, {uint8_t(bd), uint8_t(bd >> 8)}); }

// Eighteen bytes, a 14-byte Ethernet header and four of payload. The same frame serves the unicast
// and the group tests: what selects flooding is the flag that packet() sets, not the destination
// address.
const bytes kFrame = {1, 0x80, 0xc2, 0, 0, 2, 0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x89, 0x02, 0, 1, 2, 3};

class ether_oam : public ::testing::Test {
 protected:
  iftest::hierarchy h;
  ifd_t *ge = nullptr, *so = nullptr;
  ifl_t *u = nullptr, *local = nullptr;
  uint8_t stats[64] = {};

  // Done once for the suite, as the zones and the OAM queues with their limits are shared by all
  // its tests.
  static void SetUpTestSuite() {
    mbuf_zones_start();
    ethoam_init(nullptr);
  }
  void SetUp() override {
    ge = h.device("ge-0/0/0", 1);
    ge->ifd_media.ifm_class = 3;
    ge->ifd_ops.output = inspect_output;
    so = h.device("so-0/1/0", 2);
    so->ifd_media.ifm_class = 9;
    u = h.unit(ge, 5, 100);
    u->ifl_dev = ge;
    // The unit counts into this plain byte array, which stat64 reads back by offset.
    u->ifl_stats = stats;
    // The local unit has number 7, the same as the table id given to the family of u below. A
    // default flood key is built by going from family to table to this unit, whose index 777 is
    // 0x0309 in the key.
    local = h.unit(&ifd_local, 7, 777);
    local->ifl_dev = &ifd_local;
    (void)h.family(u, 2, 7);
    (void)if_pfe_drv_ether_set_apis(&ether_vectors);
    memset(llc2_counts, 0, sizeof llc2_counts);
    memset(&ethoamstat, 0, sizeof ethoamstat);
    memset(&dhcpl2_stats, 0, sizeof dhcpl2_stats);
    delivered.clear();
    ifd_changes.clear();
    rate_exceeded.clear();
    sent.clear();
    vpls_sends.clear();
    kmem::log().clear();
    output_result = 0;
    vpls_data = false;
    vpls_instance_error = ENOENT;
    have_rtb = true;
    qrv_product_type = 0;
    qrv_tamwick_simulation = 0;
    // The baselines are taken last, once the hierarchy is set up, so that what TearDown compares
    // is the test's own use of buffers and tags.
    mbufs_ = uma_zone_in_use(zone_mbuf);
    tags_ = kmem::blocks(M_PACKET_TAGS);
  }
  // The queues are emptied before counting, because packets still waiting there would look like
  // leaked ones.
  void TearDown() override {
    (void)if_pfe_drv_ether_set_apis(nullptr);
    while (struct mbuf *m = ifq_dequeue(&ethoam_lfm_intrq)) m_freem(m);
    while (struct mbuf *m = ifq_dequeue(&ethoam_cfm_intrq)) m_freem(m);
    // Every path consumed its packet, once.
    EXPECT_EQ(uma_zone_in_use(zone_mbuf), mbufs_);
    EXPECT_EQ(kmem::blocks(M_PACKET_TAGS), tags_);
  }
  int64_t mbufs_ = 0, tags_ = 0;
  uint64_t stat64(int off) const {
    // Copied out byte by byte, as the array is not guaranteed to be aligned for a 64-bit read.
    uint64_t v;
    memcpy(&v, stats + off, sizeof v);
    return v;
  }
};

// ---- LLC2 units ----

TEST_F(ether_oam, LlcUnitsCountOnTheDeviceAndTheFirstAndLastChangeIt) {
  // Creating a unit raises the device's counter, and the step from 0 to 1 also posts device change
  // 2. The second unit raises the counter to 2 without a change.
  ifl_t *a = create_llc2_ifl(ge);
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(is_llc2_ifl(a));
  EXPECT_EQ(ifd_changes, (std::vector<std::pair<ifd_t *, uint32_t>>{{ge, 2}}));
  ifl_t *b = create_llc2_ifl(ge);
  EXPECT_EQ(ifd_changes.size(), 1u) << "only the first LLC2 unit changes the device";
  EXPECT_EQ(llc2_counts[1], 2);
  EXPECT_TRUE(check_llc2_ifd(ge));
  EXPECT_FALSE(check_llc2_ifd(so));

  // Options start zeroed and are replaced whole.
  struct if_llc2_options *o = if_get_llc2_options(a);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->groups[9].o8, 0u);
  static struct if_llc2_options next;
  next.groups[9].o8 = 0x99;
  EXPECT_EQ(if_llc2_ifl_options_update(ge, a, &next), 0);
  EXPECT_EQ(if_get_llc2_options(a)->groups[9].o8, 0x99u);
  EXPECT_EQ(if_llc2_ifl_options_update(ge, u, &next), EINVAL) << "an ordinary unit takes no LLC2 options";

  // The answer tells whether this call removed the last unit: 2 to 1 is false, 1 to 0 is true, and
  // at 0 it is false again, with the counter not going negative.
  EXPECT_FALSE(decr_llc2_ifl_count(ge));
  EXPECT_TRUE(decr_llc2_ifl_count(ge)) << "the last LLC2 unit";
  EXPECT_FALSE(decr_llc2_ifl_count(ge)) << "a zero count stays zero";
  EXPECT_EQ(llc2_counts[1], 0);
  EXPECT_FALSE(check_llc2_ifd(ge));
  // The units came from create_llc2_ifl and not from the fixture's hierarchy, so the test has to
  // free them itself.
  kern_free(a, M_IFLOGICAL);
  kern_free(b, M_IFLOGICAL);
}

TEST_F(ether_oam, AnOrdinaryUnitHasNoOptions) {
  // Not even when a request sets its LLC2 flag: it has no block to read.
  u->ifl_status |= IFL_LLC2;
  EXPECT_FALSE(is_llc2_ifl(u));
  EXPECT_EQ(if_get_llc2_options(u), nullptr);
  u->ifl_status &= ~IFL_LLC2;
  EXPECT_EQ(if_get_llc2_options(u), nullptr);
  EXPECT_TRUE(logged("if_get_llc2_options: ifl "));
  EXPECT_TRUE(logged(" is null or inappropriate type"));
  kmem::log().clear();
  // A null unit is answered like one of the wrong type and is logged with index 0.
  EXPECT_EQ(if_get_llc2_options(nullptr), nullptr);
  EXPECT_TRUE(logged("if_get_llc2_options: ifl 0 is null or inappropriate type"));
}

TEST_F(ether_oam, WithoutDriverVectorsNoDeviceHasLlcUnits) {
  (void)if_pfe_drv_ether_set_apis(nullptr);
  EXPECT_FALSE(check_llc2_ifd(ge));
}

TEST_F(ether_oam, WithoutDriverVectorsNoLlcUnitIsMadeOrCounted) {
  // The counts live in the Ethernet module: without it no LLC2 unit is
  // made and none is counted down, and each refusal is logged.
  (void)if_pfe_drv_ether_set_apis(nullptr);
  // Comparing the number of allocated blocks shows that the refused creation leaves no unit
  // behind, not just that it returns null.
  const int64_t units = kmem::blocks(M_IFLOGICAL);
  EXPECT_EQ(create_llc2_ifl(ge), nullptr);
  EXPECT_EQ(kmem::blocks(M_IFLOGICAL), units);
  EXPECT_TRUE(logged("create_llc2_ifl: Ethernet(" + std::string(ge->ifd_name) + ") driver APIs missing!\n"));
  EXPECT_FALSE(decr_llc2_ifl_count(ge));
  EXPECT_TRUE(logged("decr_llc2_ifl_count: Ethernet(" + std::string(ge->ifd_name) + ") driver APIs missing!\n"));
}

// A TLV buffer: type, total length (host order), value, padded to 4.
bytes tlv(uint16_t type, const bytes &value, int len = -1) {
  // A given length overrides the real one, so a test can make the header lie: four value bytes
  // with length 64 yield an 8-byte buffer that claims 64.
  const uint16_t total = len >= 0 ? static_cast<uint16_t>(len) : static_cast<uint16_t>(4 + value.size());
  bytes b = {uint8_t(type), uint8_t(type >> 8), uint8_t(total), uint8_t(total >> 8)};
  b.insert(b.end(), value.begin(), value.end());
  while (b.size() % 4) b.push_back(0);
  return b;
}
bytes operator+(bytes a, const bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(ether_oam, OptionTlvsAreComparedWithTheUnitsOptions) {
  ifl_t *llc = create_llc2_ifl(ge);
  // Static, so that all of it starts as zero.
  static struct if_llc2_options mine;
  mine.o1 = 7;
  ASSERT_EQ(if_llc2_ifl_options_update(ge, llc, &mine), 0);
  const auto *raw = reinterpret_cast<const uint8_t *>(&mine);
  const bytes same(raw, raw + LLC2_OPTIONS_LEN);
  bytes other = same;
  // The difference is one bit in the very last byte, which a comparison that stopped short would
  // miss.
  other[LLC2_OPTIONS_LEN - 1] ^= 1;
  const bytes other_tlv = tlv(3, {1, 2, 3, 4});

  struct row {
    const char *what;
    ifd_t *dev;
    ifl_t *unit;
    bytes buf;
    uint8_t kind;
    int result;
    int changed;
    const char *log;
  };
  // The full block is 2880 bytes, so a proper TLV is 2884 with its header; the one cut by 4 comes
  // to 2880 and is refused. Malformed input gives EINVAL, while the wrong kind of device is merely
  // logged and reported as unchanged.
  const row rows[] = {
      {"the same block", ge, llc, tlv(145, same), LLC2_SRC_TLVS, 0, 0, nullptr},
      {"a changed block after another TLV", ge, llc, other_tlv + tlv(145, other), LLC2_SRC_TLVS, 0, 1, nullptr},
      {"no LLC2 TLV", ge, llc, other_tlv, LLC2_SRC_TLVS, 0, 0, nullptr},
      {"an ordinary unit: options missing on one side", ge, u, tlv(145, same), LLC2_SRC_TLVS, 0, 1,
       "is null or inappropriate type"},
      {"a TLV of 2880 bytes in all", ge, llc, tlv(145, bytes(same.begin(), same.end() - 4)), LLC2_SRC_TLVS,
       EINVAL, 0, "if_llc2_diff_iflconfig_tlv: (ge-0/0/0.0): tlv type 145: invalid len"},
      {"a zero-length TLV", ge, llc, tlv(145, {}, 0), LLC2_SRC_TLVS, EINVAL, 0,
       "if_llc2_diff_iflconfig_tlv: Zero length TLV (ge-0/0/0.0)\n"},
      {"a TLV longer than the buffer", ge, llc, tlv(145, {1, 2, 3, 4}, 64), LLC2_SRC_TLVS, EINVAL, 0,
       "Giant length TLV (ge-0/0/0.0): tlv_len 64 length 8\n"},
      {"a device that is no Ethernet", so, llc, tlv(145, other), LLC2_SRC_TLVS, 0, 0,
       "if_llc2_diff_iflconfig_tlv: so-0/1/0.0: llc2 options configurable only on an ethernet ifl\n"},
      {"an unknown source kind", ge, llc, tlv(145, other), 2, EINVAL, 0,
       "if_llc2_diff_iflconfig_tlv: ifl-tlv: bad ifi type 2"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    kmem::log().clear();
    struct ifd_devinfo_buf src = {const_cast<uint8_t *>(r.buf.data()), static_cast<uint16_t>(r.buf.size()), r.kind};
    // A value the function does not use, so the rows that expect 0 prove that the flag is written
    // even when the input is refused.
    int changed = 99;
    EXPECT_EQ(if_llc2_diff_iflconfig_tlv(r.dev, r.unit, &src, &changed), r.result);
    EXPECT_EQ(changed, r.changed);
    if (r.log != nullptr) EXPECT_TRUE(logged(r.log)) << r.log;
  }
  // The comparison only reads the unit; applying options is the work of
  // if_llc2_ifl_options_update.
  EXPECT_EQ(if_get_llc2_options(llc)->o1, 7u) << "a refused TLV leaves the unit unchanged";
  int changed = 99;
  EXPECT_EQ(if_llc2_diff_iflconfig_tlv(ge, llc, nullptr, &changed), EINVAL);
  EXPECT_EQ(changed, 0);
  kern_free(llc, M_IFLOGICAL);
}

TEST_F(ether_oam, OptionItemsAreComparedLikeTlvs) {
  ifl_t *llc = create_llc2_ifl(ge);
  // Both start as zero, and so do the options of a new unit. One therefore equals the unit's
  // block, and the other differs from it by the single byte set next.
  static struct if_llc2_options same, other;
  other.groups[3].macs[4].second[5] = 1;
  struct rts_msg_info a = {}, b = {}, c = {};
  a.type = 145 | 0x3000000;  // the high byte carries flags
  a.u.if_llc2_options = &other;
  b.type = 20;
  c.type = 145;
  c.u.if_llc2_options = &same;
  struct rts_msg_info *items1[] = {&b, &a};
  struct llc2_item_list l1 = {2, items1};
  struct ifd_devinfo_buf src = {&l1, 0, LLC2_SRC_ITEMS};
  int changed = 0;
  EXPECT_EQ(if_llc2_diff_iflconfig_tlv(ge, llc, &src, &changed), 0);
  EXPECT_EQ(changed, 1);
  // The last LLC2 item decides.
  struct rts_msg_info *items2[] = {&a, &c};
  struct llc2_item_list l2 = {2, items2};
  src.idb_data = &l2;
  EXPECT_EQ(if_llc2_diff_iflconfig_tlv(ge, llc, &src, &changed), 0);
  EXPECT_EQ(changed, 0);
  kern_free(llc, M_IFLOGICAL);
}

TEST_F(ether_oam, OptionsTravelAsAnItemOfTheUnitMessage) {
  ifl_t *llc = create_llc2_ifl(ge);
  static struct if_llc2_options mine;
  // Set in the last group, so that the comparison below would notice a copy that was cut short.
  mine.groups[9].macs[4].second[5] = 0x5a;
  ASSERT_EQ(if_llc2_ifl_options_update(ge, llc, &mine), 0);
  struct mbuf *list = nullptr;
  // The message starts with its header, in which each appended item is counted and pointed to. The
  // append buffer gets the address of the list pointer.
  auto *hdr = static_cast<struct rts_hdr *>(rtsm_mbuf_alloc(&list, sizeof(struct rts_hdr), RTSM_F_PKTHDR));
  ASSERT_NE(hdr, nullptr);
  struct ifd_devinfo_buf append{&list, 0, IFINFO_APPEND};
  EXPECT_EQ(if_llc2_options_info(u, &append), 0) << "an ordinary unit adds nothing";
  EXPECT_EQ(hdr->info_count, 0u);
  ASSERT_EQ(if_llc2_options_info(llc, &append), 0);
  ASSERT_EQ(hdr->info_count, 1u);
  EXPECT_EQ(hdr->info[0]->type, 145u);
  const struct if_llc2_options *copy = hdr->info[0]->u.if_llc2_options;
  EXPECT_NE(copy, if_get_llc2_options(llc)) << "the block is copied into the message";
  EXPECT_EQ(memcmp(copy, &mine, LLC2_OPTIONS_LEN), 0);
  // Frees the message along with the option copy it carries; the unit's own block is freed with
  // the unit.
  rtsm_mbuf_free(list);
  kern_free(llc, M_IFLOGICAL);
}

// ---- layer-2 DHCP ----

TEST_F(ether_oam, DhcpSendsCountAndMarkTheirFrames) {
  // A null packet is refused before it is counted, which is why the total at the end is 5 for six
  // calls.
  EXPECT_EQ(dhcpl2_proto_output(nullptr, nullptr), ENOBUFS);
  EXPECT_EQ(dhcpl2_proto_output(packet(kFrame, 999), nullptr), ENOENT) << "no unit";
  EXPECT_EQ(dhcpl2_proto_output(packet(kFrame, 100), nullptr), 0);
  EXPECT_TRUE(last_flags & M_LINKCTL);
  EXPECT_EQ(sent.back(), kFrame);
  EXPECT_EQ(stat64(IFSTAT_OBYTES), kFrame.size());
  EXPECT_EQ(stat64(IFSTAT_OPACKETS), 1u);
  output_result = ENOBUFS;
  EXPECT_EQ(dhcpl2_proto_output(packet(kFrame, 100), nullptr), ENOBUFS) << "the device's answer";
  // The device refused this frame, so the unit's packet counter stays where the first send left
  // it.
  EXPECT_EQ(stat64(IFSTAT_OPACKETS), 1u);
  // A unit without a statistics block still counts its sends as sent.
  output_result = 0;
  u->ifl_stats = nullptr;
  EXPECT_EQ(dhcpl2_proto_output(packet(kFrame, 100), nullptr), 0);
  ge->ifd_ops.output = nullptr;
  EXPECT_EQ(dhcpl2_proto_output(packet(kFrame, 100), nullptr), ENETDOWN);
  EXPECT_EQ(dhcpl2_stats.dhcpl2_tx_pkt_total, 5u);
  // Sent are the first good frame and the one from the unit without statistics. Dropped are the
  // unknown unit, the device's ENOBUFS and the device without an output routine.
  EXPECT_EQ(dhcpl2_stats.dhcpl2_tx_pkt_sent, 2u);
  EXPECT_EQ(dhcpl2_stats.dhcpl2_tx_pkt_drop, 3u);
}

TEST_F(ether_oam, DhcpFloodKeys) {
  struct row {
    const char *what;
    int product;
    bool request;
    uint16_t kind, type;
    uint32_t value;
    int bd;  // -1: no bridge-domain tag
    int result;
    bytes key;
    const char *log;
  };
  // A key has 12 bytes, with the bridge domain in bytes 9 and 10 and 0xffff when no domain is
  // tagged. Default keys open with the local unit, 777 as 0x0309. For kind 1, 0x01020304 comes
  // first, then the identifier: of 0xABCDEF, bits 20 to 5 give 0x5e 0x6f, and the top three bits,
  // 101, give 0xa0.
  const row rows[] = {
      // Kind 3: the local unit of the family's table (index 777), no flood
      // index, on any product.
      {"default key of kind 3", 0, true, 3, 0, 0, 0x0123, 0,
       {0, 0, 0x03, 0x09, 0, 0, 0, 0, 0, 0x01, 0x23, 0}, "ERROR : invalid flood type 3 \n"},
      {"default key of kind 2 carries the flood index", 0, true, 2, 0, 0, -1, 0,
       {0, 0, 0x03, 0x09, 0x0a, 0x0b, 0, 0, 0, 0xff, 0xff, 0}, nullptr},
      {"kind 1 by identifier", 21, true, 1, 7, 0xABCDEF, 0x0042, 0,
       {1, 2, 3, 4, 0x5e, 0x6f, 0xa0, 0, 0, 0x00, 0x42, 0}, nullptr},
      {"kind 1 on a product that does not flood by identifier", 22, true, 1, 7, 0xABCDEF, 0, EOPNOTSUPP, {}, nullptr},
      {"kind 1 of another type", 21, true, 1, 6, 0xABCDEF, 0, EOPNOTSUPP, {}, nullptr},
      {"an unknown kind", 21, true, 9, 7, 0, 0, EOPNOTSUPP, {}, "ERROR : invalid flood dtype 9 \n"},
      {"no flood request", 21, false, 0, 0, 0, 0, EOPNOTSUPP, {}, "ERROR : Prep Flood Req Flood Tag is NULL \n"},
  };
  // The instance lookup succeeds for the whole table, so a refusal here comes from the product,
  // the type, the kind or the missing request.
  vpls_instance_error = 0;
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    kmem::log().clear();
    memset(&dhcpl2_stats, 0, sizeof dhcpl2_stats);
    // A refused frame never reaches the device, so without this the key of the row before would
    // still be there.
    last_key.clear();
    qrv_product_type = r.product;
    struct mbuf *m = packet(kFrame, 100, true);
    if (r.request) flood_request(m, r.kind, r.type, r.value);
    if (r.bd >= 0) bd_tag(m, static_cast<uint16_t>(r.bd));
    EXPECT_EQ(dhcpl2_proto_output(m, nullptr), r.result);
    EXPECT_EQ(dhcpl2_stats.dhcpl2_pkt_flood_sent, r.result == 0 ? 1u : 0u);
    EXPECT_EQ(dhcpl2_stats.dhcpl2_pkt_flood_drop, r.result == 0 ? 0u : 1u);
    if (r.result == 0) {
      EXPECT_EQ(last_key, r.key);
      EXPECT_TRUE(last_flags & M_FLOOD_KEY);
      for (int t : last_tags) EXPECT_NE(t, RAW_IF_TAG_FLOOD) << "the request goes";
    }
    if (r.log != nullptr) EXPECT_TRUE(logged(r.log)) << r.log;
  }
}

// The three lookups fail one after another, each with its own log line: first no route table, then
// a unit without a family, then a table without a local unit.
TEST_F(ether_oam, DhcpDefaultKeyNeedsFamilyTableAndLocalUnit) {
  uint8_t key[ETHER_FLOOD_KEY_LEN];
  have_rtb = false;
  EXPECT_EQ(dhcpl2_build_default_flood_key(u, 3, 0, key), ENOENT);
  EXPECT_TRUE(logged("ERROR : No RTB for ifl_index  100 \n"));
  have_rtb = true;
  ifl_t *bare = h.unit(ge, 6, 101);
  EXPECT_EQ(dhcpl2_build_default_flood_key(bare, 3, 0, key), ENOENT);
  EXPECT_TRUE(logged("ERROR : No address family for ifl_index  101 \n"));
  (void)h.family(bare, 2, 8);
  // The family now exists, but its table is 8, while the fixture's local unit has number 7.
  EXPECT_EQ(dhcpl2_build_default_flood_key(bare, 3, 0, key), ENOENT);
  EXPECT_TRUE(logged("ERROR : No local IFL \n"));
}

// ---- OAM receive ----

TEST_F(ether_oam, CfmInputPrefixInPlaceOrInANewBuffer) {
  // With 16 bytes of room the 4-byte prefix goes into the same buffer; with none, another one has
  // to be put in front. The caller must see the same bytes and the same total length either way.
  for (size_t lead : {size_t{16}, size_t{0}}) {
    SCOPED_TRACE(lead);
    struct mbuf *m = packet(kFrame, 0, false, lead);
    // Passed by address, because prepending may give the packet a new first buffer.
    ASSERT_EQ(ethoam_cfm_recv_input(&m, 18), 0);
    // The header length takes four bytes, low byte first, so 18 becomes 18, 0, 0, 0.
    bytes want = {18, 0, 0, 0};
    want.insert(want.end(), kFrame.begin(), kFrame.end());
    EXPECT_EQ(contents(m), want);
    EXPECT_EQ(m->m_pkthdr.len, static_cast<int32_t>(want.size()));
    m_freem(m);
  }
  // No room in front and no buffer to prepend: the packet is gone.
  struct mbuf *m = packet(kFrame, 0, false, 0);
  // Makes the next buffer allocation fail. The function must then free the packet itself and clear
  // the caller's pointer; TearDown's count would show a packet that was dropped without being
  // freed.
  mbuf_zones_fail_nth(1);
  EXPECT_EQ(ethoam_cfm_recv_input(&m, 14), ENOBUFS);
  EXPECT_EQ(m, nullptr);
  mbuf_zones_fail_nth(0);
}

TEST_F(ether_oam, QueuesAreDrainedAtMostTheLimitPlusOneARun) {
  struct row {
    struct ifqueue *q;
    void (*intr)(struct mbuf *);
    int num, proto;
    const uint32_t *rcvd, *deliv, *drops;
  };
  // The rows hold the addresses of the counters, so they are read after each run and not when the
  // table is built.
  const row rows[] = {
      {&ethoam_lfm_intrq, ethoam_lfm_softintr, NETISR_ETHOAMLFM, ETHOAM_LFM_PROTO, &ethoamstat.lfm_rcvd,
       &ethoamstat.lfm_delivered, &ethoamstat.lfm_drops},
      {&ethoam_cfm_intrq, ethoam_cfm_softintr, NETISR_ETHOAMCFM, ETHOAM_CFM_PROTO, &ethoamstat.cfm_rcvd,
       &ethoamstat.cfm_delivered, &ethoamstat.cfm_drops},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.num);
    delivered.clear();
    rate_exceeded.clear();
    for (int i = 0; i < 60; i++) {
      struct mbuf *m = packet(kFrame, 0);
      // Every tenth PDU's unit is gone by the time it is served.
      m->m_pkthdr.rcvif = i % 10 == 9 ? 555 : 100;
      ASSERT_EQ(ifq_enqueue(r.q, m), 0);
    }
    r.intr(nullptr);
    // Packets 0 to 50 are served in the first run. Of these, 9, 19, 29, 39 and 49 name a unit that
    // does not exist, so 5 are dropped and 46 delivered.
    EXPECT_EQ(*r.rcvd, 51u);
    EXPECT_EQ(*r.drops, 5u);
    EXPECT_EQ(*r.deliv, 46u);
    // A run that stops at its limit reports so once, with its own number; the rest of the queue
    // waits for the next run.
    EXPECT_EQ(rate_exceeded, std::vector<int>{r.num});
    EXPECT_EQ(r.q->ifq_npkts, 9u);
    r.intr(nullptr);
    EXPECT_EQ(*r.rcvd, 60u);
    // The 9 left over are 51 to 59, and the unit of 59 is missing: 8 more delivered make 54.
    EXPECT_EQ(*r.deliv, 54u);
    EXPECT_EQ(rate_exceeded.size(), 1u) << "a short run ends without handing over";
    ASSERT_FALSE(delivered.empty());
    EXPECT_EQ(delivered[0].proto, r.proto);
    EXPECT_EQ(delivered[0].rcvif, 100u);
    EXPECT_EQ(delivered[0].data, kFrame);
  }
  EXPECT_EQ(ethoam_lfm_intrq.ifq_maxpkts, 500u);
  EXPECT_EQ(ethoam_cfm_intrq.ifq_maxlen, 65000u);
}

// ---- OAM sends ----

TEST_F(ether_oam, LfmSendsCarryTheirMark) {
  EXPECT_EQ(ethoam_lfm_proto_output(nullptr, nullptr), ENOBUFS);
  EXPECT_EQ(ethoam_lfm_proto_output(packet(kFrame, 999), nullptr), ENOENT);
  EXPECT_EQ(ethoam_lfm_proto_output(packet(kFrame, 100), nullptr), 0);
  EXPECT_TRUE(last_flags & M_LINKCTL);
  EXPECT_EQ(last_tags, std::vector<int>{ETHOAM_TAG_LFM_OUT});
  EXPECT_EQ(stat64(IFSTAT_OPACKETS), 1u);
  ge->ifd_ops.output = nullptr;
  EXPECT_EQ(ethoam_lfm_proto_output(packet(kFrame, 100), nullptr), ENETDOWN);
  // As with DHCP, the null packet is not counted. Three requests remain: one sent, one for an
  // unknown unit and one for a device without an output routine.
  EXPECT_EQ(ethoamstat.lfm_out_req, 3u);
  EXPECT_EQ(ethoamstat.lfm_sent, 1u);
  EXPECT_EQ(ethoamstat.lfm_out_err, 2u);
}

TEST_F(ether_oam, CfmUnicastIsMarkedAndGroupFramesFlooded) {
  // A unicast PDU: tag 38, no key.
  EXPECT_EQ(ethoam_cfm_proto_output(packet(kFrame, 100), nullptr), 0);
  EXPECT_EQ(last_tags, std::vector<int>{ETHOAM_TAG_CFM_OUT});
  EXPECT_FALSE(last_flags & M_FLOOD_KEY);
  // Without memory for the mark the PDU is not sent, and the daemon hears so.
  struct mbuf *unmarked = packet(kFrame, 100);
  // Armed after the packet was built, so that the allocation which fails is the one for the mark.
  kmem::fail_once(1);
  EXPECT_EQ(ethoam_cfm_proto_output(unmarked, nullptr), ENOBUFS);
  kmem::fail_once(0);
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_EQ(ethoamstat.cfm_out_err, 1u);
  // The counters are put back as if this send had not happened, so the totals at the end cover the
  // other sends alone.
  ethoamstat.cfm_out_err = 0;
  ethoamstat.cfm_out_req--;

  // A group PDU on a product outside the list.
  vpls_instance_error = 0;
  qrv_product_type = 22;
  struct mbuf *m = packet(kFrame, 100, true);
  flood_request(m, 1, 7, 0xFFFFFF);
  EXPECT_EQ(ethoam_cfm_proto_output(m, nullptr), EOPNOTSUPP);
  EXPECT_EQ(ethoamstat.cfm_flood_err, 1u);

  // The simulation flag stands for the product; the identifier's top
  // three bits go to byte 6.
  qrv_tamwick_simulation = 1;
  m = packet(kFrame, 100, true);
  flood_request(m, 1, 7, 0xFFFFFF);
  EXPECT_EQ(ethoam_cfm_proto_output(m, nullptr), 0);
  // All identifier bits set give ff ff e0: sixteen bits in bytes 4 and 5, and the three top ones
  // at the upper end of byte 6. There is no bridge-domain tag, hence ff ff at bytes 9 and 10.
  EXPECT_EQ(last_key, (bytes{1, 2, 3, 4, 0xff, 0xff, 0xe0, 0, 0, 0xff, 0xff, 0}));
  // A flooded frame carries the key in place of the unicast mark, not both.
  EXPECT_EQ(last_tags, std::vector<int>{ETHER_TAG_FLOOD_KEY});
  EXPECT_TRUE(last_flags & M_FLOOD_KEY);

  // A flood request of another kind, and a unit without a routing instance.
  m = packet(kFrame, 100, true);
  flood_request(m, 2, 7, 0);
  EXPECT_EQ(ethoam_cfm_proto_output(m, nullptr), EOPNOTSUPP);
  // The lookup's own error is handed to the daemon, unlike the refusals above, which answer
  // EOPNOTSUPP.
  vpls_instance_error = ENOENT;
  m = packet(kFrame, 100, true);
  flood_request(m, 1, 7, 1);
  EXPECT_EQ(ethoam_cfm_proto_output(m, nullptr), ENOENT);
  // Five requests count: one unicast and four group frames. Of the group frames one is flooded and
  // three are refused, for the product, the kind and the instance.
  EXPECT_EQ(ethoamstat.cfm_out_req, 5u);
  EXPECT_EQ(ethoamstat.cfm_flood, 1u);
  EXPECT_EQ(ethoamstat.cfm_flood_err, 3u);
  EXPECT_EQ(ethoamstat.cfm_sent, 2u);
}

TEST_F(ether_oam, CfmOnVirtualEthernetGoesThroughVpls) {
  // On link types 20 and 31 the frame is given to the VPLS layer, and the device's output routine
  // is not used.
  ge->ifd_media.ifd_link = 20;
  EXPECT_EQ(ethoam_cfm_proto_output(packet(kFrame, 100), nullptr), ENOENT) << "no VPLS data";
  EXPECT_TRUE(vpls_sends.empty());
  vpls_data = true;
  struct mbuf *m = packet(kFrame, 100);
  bd_tag(m, 77);  // no such domain: untagged
  EXPECT_EQ(ethoam_cfm_proto_output(m, nullptr), 0);
  // A domain of two tags.
  struct bd_params two = {};
  // Two VLAN tags of 4 bytes each behind the 14-byte Ethernet header make the header length 22
  // seen below; the unknown domain 77 gives the bare 14.
  two.bp_vtag = {100, 200, {0, 0}};
  ASSERT_NE(bdt::domain(78, 1, nullptr, false, &two), nullptr);
  ge->ifd_media.ifd_link = 31;
  m = packet(kFrame, 100);
  bd_tag(m, 78);
  EXPECT_EQ(ethoam_cfm_proto_output(m, nullptr), 0);
  // Removed before the assertion that follows, as a failing one would leave the function with the
  // domain still in place.
  bdt::clear();
  ASSERT_EQ(vpls_sends.size(), 2u);
  EXPECT_EQ(vpls_sends[0].ifl_index, 100u);
  EXPECT_EQ(vpls_sends[0].flags, 2);
  EXPECT_EQ(vpls_sends[0].hdrlen, 14);
  EXPECT_FALSE(vpls_sends[0].bd_tag_left);
  EXPECT_EQ(vpls_sends[1].hdrlen, 22);
  EXPECT_FALSE(vpls_sends[1].bd_tag_left);
  EXPECT_TRUE(sent.empty()) << "nothing goes through the device itself";
  EXPECT_EQ(ethoamstat.cfm_sent, 2u);
  EXPECT_EQ(ethoamstat.cfm_out_err, 1u);
}

}  // namespace
