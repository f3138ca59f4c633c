// The VLAN auto-configuration queue and the input and unit requests of
// demultiplexing units, over started mbuf zones and "tst" devices. What
// reaches the raw-interface sockets, IPv4 and IPv6 input is recorded (ld
// --wrap), as is a pass that runs out of its share.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "if_tst.h"
#include "kmem_hooks.h"
#include "mbuf/mbuf_zones.h"
#include "net/if_autoconf.h"
#include "net/if_demux.h"
#include "net/if_stats.h"
#include "net/if_vlan.h"
#include "net/netisr.h"
#include "netpfe/pic_attrib.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"

namespace {

// One entry per frame that reached a wrapped input. The fields are copied out before the mbuf is
// freed, so a test can compare them without owning any mbuf.
struct delivery {
  int proto;  // raw-interface protocol, or 4 and 6 for IPv4 and IPv6 input
  int len;
  bool tagged;
  uint8_t first;  // the first byte handed on
  uint32_t rcvif;
};
std::vector<delivery> delivered;
int rate_exceeded;
int scheduled;  // passes of the queue asked for

// Takes ownership of the mbuf, as the inputs it stands in for do, and so needs at least one byte
// in its first buffer to read.
void record(int proto, struct mbuf *m) {
  // Either mark counts, so a frame shows as untagged only when both searches fail. The search has
  // to come before the free below.
  const bool tagged = m_tag_locate(m, 0, MTAG_AUTOCONF_1, nullptr) != nullptr ||
                      m_tag_locate(m, 0, MTAG_AUTOCONF_2, nullptr) != nullptr;
  delivered.push_back({proto, m->m_pkthdr.len, tagged, mtod(m, uint8_t *)[0], m->m_pkthdr.rcvif});
  m_freem(m);
}

}  // namespace

// None of these wrappers calls the real function, so a frame's journey ends in `delivered`.
extern "C" void __wrap_raw_if_input(struct mbuf *m, int proto) { record(proto, m); }
extern "C" void __wrap_ip_recv_input(struct mbuf *m) { record(4, m); }
extern "C" void __wrap_ip6_recv_input(struct mbuf *m) { record(6, m); }
// Asking for a pass only counts it. Nothing runs until a test calls autoconfintr itself, which
// lets the queue fill up first.
extern "C" void __wrap_netisr_schedule(int num) {
  if (num == NETISR_AUTOCONF) scheduled++;
}
extern "C" void __wrap_netisr_rate_exceeded(int num) {
  if (num == NETISR_AUTOCONF) rate_exceeded++;
}

namespace {

// Reads a 64-bit counter at a byte offset. The memcpy avoids any demand on the alignment of `stats
// + off`.
uint64_t counter(const uint8_t *stats, unsigned off) {
  uint64_t v;
  memcpy(&v, stats + off, sizeof v);
  return v;
}

// A frame of `len` bytes whose bytes count up from `first`, with the
// Ethernet types (big-endian) written at the given offsets.
struct mbuf *frame(int len, std::vector<std::pair<int, uint16_t>> types = {}, uint8_t first = 0,
                   uint32_t rcvif = 0) {
  std::vector<uint8_t> b(static_cast<size_t>(len));
  // With `first` 0 each byte holds its own offset, so the first byte of a stripped frame tells how
  // much was removed: 14 means a 14-byte header. Values wrap after 255.
  for (int i = 0; i < len; i++) b[static_cast<size_t>(i)] = static_cast<uint8_t>(first + i);
  // Written after the counting bytes, which they replace. Each offset needs two bytes inside
  // `len`.
  for (auto [off, type] : types) {
    b[static_cast<size_t>(off)] = static_cast<uint8_t>(type >> 8);
    b[static_cast<size_t>(off) + 1] = static_cast<uint8_t>(type);
  }
  return m_devget(b.data(), len, 0, rcvif, nullptr);
}

// Pushes the tag on the head of the packet's list. A failed assertion returns from this helper
// only, and the calling test goes on.
void tag(struct mbuf *m, int type) {
  struct m_tag *t = m_tag_alloc(0, type, 0, M_NOWAIT);
  ASSERT_NE(t, nullptr);
  t->mt_next = m->m_pkthdr.tags;
  m->m_pkthdr.tags = t;
}

class vlan_input : public ::testing::Test {
 protected:
  void SetUp() override {
    tst::start();
    // Function-static, so the queue is initialised once per process although each test gets a new
    // fixture object.
    static bool started;
    if (!started) {
      autoconf_init(nullptr);
      started = true;
    }
    // These are globals and would otherwise carry results over from the previous test.
    delivered.clear();
    rate_exceeded = 0;
    scheduled = 0;
    // The store keeps the caller's bytes.
    static uint8_t attr[48];
    attr[44] = 0x90;
    ASSERT_EQ(attrib_pic_store(0, ATTRIB_PIC_ETHER, sizeof attr, attr), 0);
  }
  void TearDown() override {
    while (struct mbuf *m = ifq_dequeue(&autoconf_intrq)) m_freem(m);
    // The queue is global too. Its drop count must start at zero because a test expects exactly
    // one drop.
    autoconf_intrq.ifq_drops = 0;
    for (ifd_t *d : devs_) tst::remove_device(d);
    (void)attrib_pic_delete(0, ATTRIB_PIC_ETHER);
  }
  // With `ether` false the unit operation stays as add_device left it, and the caller installs its
  // own.
  ifd_t *device(const std::string &name, bool ether) {
    ifd_t *d = tst::add_device(name);
    if (ether) d->ifd_ops.iflconfig = ether_iflconfig;
    d->ifd_mtu = 1514;
    devs_.push_back(d);
    return d;
  }
  std::vector<ifd_t *> devs_;
};

// Fills the queue to its limit, then runs passes by hand and checks order, marks and what is left
// over.
TEST_F(vlan_input, MarkedFramesWaitForTheDaemon) {
  ifd_t *d = device("tstaconf", true);
  ifl_t *u = nullptr;
  tst::unit_request r(d->ifd_name, 0);
  ASSERT_EQ(r.run(IFOP_ADD, &u), 0);

  u->ifl_status |= 0x2;
  // The result is 0 although the frame is neither queued nor counted, so the two checks below are
  // what tell this case from a success.
  EXPECT_EQ(autoconf_input(d, u, frame(60)), 0) << "an administratively down unit";
  EXPECT_EQ(autoconf_intrq.ifq_npkts, 0u);
  EXPECT_EQ(counter(u->ifl_stats, IFSTAT_IPACKETS), 0u) << "and not counted";
  u->ifl_status &= ~0x2u;

  for (int i = 0; i < AUTOCONF_QMAXLEN; i++) {
    // The first byte carries the frame's number, at most 199 and so unique in a byte. Together
    // with the alternating marks it lets the delivery order be checked later.
    struct mbuf *m = frame(60, {}, static_cast<uint8_t>(i));
    tag(m, i % 2 == 0 ? MTAG_AUTOCONF_1 : MTAG_AUTOCONF_2);
    ASSERT_EQ(autoconf_input(d, u, m), 0) << i;
  }
  // A refused frame adds a drop but no packet or byte count: the unit stays at 200 packets and
  // 12000 bytes.
  EXPECT_EQ(autoconf_input(d, u, frame(60)), ENOBUFS) << "the 201st frame";
  EXPECT_EQ(autoconf_intrq.ifq_drops, 1u);
  EXPECT_EQ(counter(u->ifl_stats, IFSTAT_IPACKETS), 200u);
  EXPECT_EQ(counter(u->ifl_stats, IFSTAT_IBYTES), 200u * 60);
  EXPECT_EQ(scheduled, 200) << "each queued frame asks for a pass";

  // One pass hands on its share plus one, then asks for another pass.
  autoconfintr(nullptr);
  ASSERT_EQ(delivered.size(), static_cast<size_t>(autoconf_max_intr_pkts + 1));
  EXPECT_EQ(rate_exceeded, 1);
  EXPECT_EQ(autoconf_intrq.ifq_npkts, static_cast<uint32_t>(AUTOCONF_QMAXLEN - autoconf_max_intr_pkts - 1));
  for (size_t i = 0; i < delivered.size(); i++) {
    // Even frames carried the first mark and odd ones the second, so parity picks the protocol. A
    // reordered queue would fail here or on the first byte.
    EXPECT_EQ(delivered[i].proto, i % 2 == 0 ? RAW_IF_AUTOCONF_1 : RAW_IF_AUTOCONF_2) << i;
    EXPECT_FALSE(delivered[i].tagged) << "the mark is taken off";
    EXPECT_EQ(delivered[i].first, static_cast<uint8_t>(i));
  }
  // A frame without a mark is dropped.
  while (struct mbuf *m = ifq_dequeue(&autoconf_intrq)) m_freem(m);
  // Queued directly, past autoconf_input. The queue was emptied just before, so the next pass sees
  // this frame alone.
  ASSERT_EQ(ifq_enqueue(&autoconf_intrq, frame(30)), 0);
  delivered.clear();
  autoconfintr(nullptr);
  EXPECT_TRUE(delivered.empty());
  EXPECT_EQ(autoconf_intrq.ifq_npkts, 0u);
}

// A demultiplexing unit over a unit of an Ethernet "tst" device.
struct demux_pair {
  // `uifl` is a unit of `under`, and `difl` a unit of `dev` that points at `uifl` by index and
  // generation.
  ifd_t *under, *dev;
  ifl_t *uifl, *difl;
};

class vlan_demux : public vlan_input {
 protected:
  // Builds the underlying unit first, since the demultiplexing unit needs its index and
  // generation. Failures are reported with EXPECT because ASSERT cannot be used in a function that
  // returns a value.
  demux_pair make(const char *uname, const char *dname, int tags) {
    demux_pair p{};
    p.under = device(uname, true);
    p.dev = device(dname, false);
    p.dev->ifd_ops.iflconfig = demux_iflconfig;
    p.dev->ifd_ops.input = demux_input;
    uint8_t addr[ETHER_VLAN_ADDR_MINLEN] = {};
    addr[0] = sizeof addr;
    // The fields are 16-bit big-endian: outer id at 0, inner id at 2, tag count at 14. Two tags
    // give 10 and 20 here.
    addr[ETHER_VLAN_SPEC_OFF + 1] = 10;  // VLAN 10
    addr[ETHER_VLAN_SPEC_OFF + 2] = 0x00;
    addr[ETHER_VLAN_SPEC_OFF + 3] = tags == 2 ? 20 : 0;
    // A single tag takes 0x0fff, 4095, as its inner id in place of a real one.
    if (tags == 1) addr[ETHER_VLAN_SPEC_OFF + 2] = 0x0f, addr[ETHER_VLAN_SPEC_OFF + 3] = 0xff;
    addr[ETHER_VLAN_SPEC_OFF + 15] = static_cast<uint8_t>(tags);
    // An untagged unit is made as unit 0 and gets no address. A tagged one is unit 1.
    tst::unit_request u(uname, tags != 0 ? 1 : 0);
    if (tags != 0) u.req.ilr_addr = reinterpret_cast<struct sockaddr *>(addr);
    EXPECT_EQ(u.run(IFOP_ADD, &p.uifl), 0);
    p.uifl->ifl_encap = 15;
    tst::unit_request r(dname, 3);
    EXPECT_EQ(r.run(IFOP_ADD, &p.difl), 0);
    // The index alone could name a later unit that reuses it, so the generation is stored beside
    // it.
    p.difl->ifl_demux_uindex = p.uifl->ifl_index;
    p.difl->ifl_demux_ugen = p.uifl->ifl_gennum;
    return p;
  }
};

TEST_F(vlan_demux, FramesAreParsedByTheUnderlyingUnitsTags) {
  struct {
    // The header is 14 bytes plus 4 for each tag.
    int tags, hlen;
  } cases[] = {{0, 14}, {1, 18}, {2, 22}};
  int n = 0;
  for (const auto &c : cases) {
    // The second name is built after the first, so both use the same number before it steps on.
    const std::string un = "tstdxu" + std::to_string(n), dn = "tstdxd" + std::to_string(n++);
    demux_pair p = make(un.c_str(), dn.c_str(), c.tags);
    tst::add_family(p.difl, IF_AF_INET);
    delivered.clear();
    // Only the last type field is written, at offset 12, 16 or 20. In the tagged cases bytes 12
    // and 13 keep their counting values, so the header length can come only from the underlying
    // unit's tag count. The receiving unit is named by rcvif.
    demux_input(p.dev, frame(100, {{c.hlen - 2, 0x0800}}, 0, p.difl->ifl_index));
    ASSERT_EQ(delivered.size(), 1u) << c.tags;
    EXPECT_EQ(delivered[0].proto, 4);
    EXPECT_EQ(delivered[0].len, 100 - c.hlen) << c.tags << " tags";
    EXPECT_EQ(delivered[0].first, static_cast<uint8_t>(c.hlen)) << "the header stripped";
    EXPECT_EQ(delivered[0].rcvif, p.difl->ifl_index);
    EXPECT_EQ(counter(p.difl->ifl_stats, IFSTAT_IPACKETS), 1u);
    // The byte count includes the header: 100 even where 78 bytes are handed on.
    EXPECT_EQ(counter(p.difl->ifl_stats, IFSTAT_IBYTES), 100u);
  }
}

TEST_F(vlan_demux, FramesTheUnitCannotTake) {
  demux_pair p = make("tstdyu", "tstdyd", 0);
  tst::add_family(p.difl, IF_AF_INET);
  // IPv6 without family 28, and an unknown type, are counted on the device.
  EXPECT_EQ(demux_ether_input(p.under, p.uifl, p.difl, p.dev, frame(80, {{12, 0x86DD}})), 0);
  EXPECT_EQ(demux_ether_input(p.under, p.uifl, p.difl, p.dev, frame(80, {{12, 0x88B5}})), 0);
  EXPECT_TRUE(delivered.empty());
  // Both calls returned 0, so this device counter is the only trace of the two frames.
  EXPECT_EQ(counter(p.dev->ifd_stats, 32), 2u);
  // Down units and devices.
  p.uifl->ifl_status |= 0x1;
  EXPECT_EQ(demux_ether_input(p.under, p.uifl, p.difl, p.dev, frame(80, {{12, 0x0800}})), ENETDOWN);
  // Each status bit is cleared again before the next one is set, so every refusal has a single
  // cause.
  p.uifl->ifl_status &= ~0x1u;
  p.dev->ifd_status |= 0x2;
  EXPECT_EQ(demux_ether_input(p.under, p.uifl, p.difl, p.dev, frame(80, {{12, 0x0800}})), ENETDOWN);
  p.dev->ifd_status &= ~0x2u;
  EXPECT_TRUE(delivered.empty());
  // An underlying unit made again under the same index is not the old one.
  p.difl->ifl_demux_ugen++;
  ifd_t *uifd = nullptr;
  ifl_t *uifl = nullptr;
  demux_uintf_find(p.difl, &uifd, &uifl);
  EXPECT_EQ(uifl, nullptr);
  EXPECT_EQ(uifd, nullptr);
  demux_input(p.dev, frame(80, {{12, 0x0800}}, 0, p.difl->ifl_index));
  EXPECT_TRUE(delivered.empty());
  // Cleared so that the last log line can only come from the call below.
  kmem::log().clear();
  EXPECT_EQ(demux_iffconfig(p.difl, nullptr, IFOP_ADD, nullptr, nullptr, 0), ENOENT);
  ASSERT_FALSE(kmem::log().empty());
  EXPECT_EQ(kmem::log().back().second, "demux_iffconfig: uintf not found\n");
  // The link is made whole again before TearDown removes the devices.
  p.difl->ifl_demux_ugen--;
}

TEST_F(vlan_demux, UnitRequests) {
  demux_pair p = make("tstdzu", "tstdzd", 2);
  EXPECT_EQ(p.difl->ifl_mtu, 1514u) << "the device's when the request gives none";
  EXPECT_EQ(ether_demux_underlying(p.difl), p.uifl);
  tst::add_family(p.difl, IF_AF_INET);
  tst::unit_request del("tstdzd", 3, p.difl->ifl_index);
  // The unit still has the family added above, and the delete is refused with it in place.
  EXPECT_EQ(demux_iflconfig(p.dev, p.difl, IFOP_DELETE, &del.req, nullptr), EISCONN);
  tst::unit_request chg("tstdzd", 3, p.difl->ifl_index);
  chg.req.ilr_word_h = 0x1234;
  EXPECT_EQ(demux_iflconfig(p.dev, p.difl, IFOP_CHANGE, &chg.req, nullptr), 0);
  EXPECT_EQ(p.difl->ifl_attr_a, 0x1234u);
  // Operation 9 is none that the function handles.
  EXPECT_EQ(demux_iflconfig(p.dev, p.difl, 9, &chg.req, nullptr), EOPNOTSUPP);
}

}  // namespace
