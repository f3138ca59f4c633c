// Raw interface sockets on the socket layer's fixture and a hand-made
// interface hierarchy: protocol binding, delivery with the input unit in
// control data, the control data of sends with its malformed entries, the
// refusals of sends, the device output with flooding marks, the counters
// and the bridge-domain option.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ifnet_fixture.h"
#include "kernel_names.h"
#include "kmem_hooks.h"
#include "net/if_isdn.h"
#include "net/if_var.h"
#include "net/raw_if.h"
#include "socket_core_support.h"
#include "net/if_stats.h"
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/syslog.h"

namespace {

using bytes = std::vector<uint8_t>;

// Holds the payload of each frame given to record_output, in call order. It outlives a single
// test, so SetUp empties it.
std::vector<std::string> sent;
// The output routine owns the chain it is given: the bytes are copied out first, then the chain is
// freed. Returning 0 makes the send count as done.
int record_output(ifd_t *, struct mbuf *m) {
  sent.push_back(sockt::bytes(m));
  m_freem(m);
  return 0;
}

// One control entry: length, level 0, type, data (padded to 4).
bytes entry(uint32_t type, const bytes &data, uint32_t len = 0, uint32_t level = 0) {
  // A nonzero len is written as given, so a test can state a length that its data does not match.
  // The computed length leaves out the padding: entry(23, u16(7)) states 14 but fills 16 bytes.
  uint32_t n = len != 0 ? len : static_cast<uint32_t>(12 + data.size());
  bytes e(12);
  memcpy(&e[0], &n, 4);
  memcpy(&e[4], &level, 4);
  memcpy(&e[8], &type, 4);
  e.insert(e.end(), data.begin(), data.end());
  while (e.size() % 4) e.push_back(0);
  return e;
}
// Spells the value low byte first, so u32(100) is 64 00 00 00 in hex. The header fields in entry()
// are copied in host order, so the two agree on a little-endian host.
bytes u32(uint32_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)}; }
bytes u16(uint16_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }
// Joins the parts without padding; alignment between entries comes from entry() itself.
bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class rawsockIf : public sockt::SocketTest {
 protected:
  iftest::hierarchy h;
  ifd_t *ge = nullptr, *down = nullptr;
  ifl_t *u = nullptr, *ud = nullptr;
  std::vector<struct socket *> socks;

  void SetUp() override {
    sockt::SocketTest::SetUp();
    // Static, so the domain is registered once per process however many tests run SetUp.
    static bool added;
    if (!added) net_add_domain(&rawifdomain);
    added = true;
    // The counters are global and the tests compare absolute values, so each test has to start
    // from zero.
    memset(raw_if_stats, 0, sizeof raw_if_stats);
    sent.clear();
    kmem::log().clear();
    ge = h.device("ge-0/0/0", 5);
    ge->ifd_ops.output = record_output;
    u = h.unit(ge, 1, 100);
    u->ifl_dev = ge;
    down = h.device("ge-0/0/1", 6, IFDF_DOWN);
    down->ifd_ops.output = record_output;
    ud = h.unit(down, 0, 101);
    ud->ifl_dev = down;
  }
  void TearDown() override {
    // The sockets were opened with the base fixture's credential and thread, so they are closed
    // before the base is torn down.
    for (struct socket *so : socks) EXPECT_EQ(soclose(so), 0);
    sockt::SocketTest::TearDown();
  }
  // A socket of the domain opened by the fixture's thread, the superuser's.
  struct socket *open(int proto, int *error = nullptr) {
    struct socket *so = nullptr;
    int e = socreate(AF_RAWIF, &so, SOCK_RAW, proto, cred_, &main_.td);
    if (error != nullptr) *error = e;
    else EXPECT_EQ(e, 0);
    // Only a socket that was really created is kept for TearDown to close.
    if (e == 0) socks.push_back(so);
    return so;
  }
  // Calls the protocol's send request directly, so the result is that request's own error. Empty
  // control bytes become a null control chain, not an empty mbuf.
  int send(struct socket *so, const std::string &frame, const bytes &control) {
    struct mbuf *c = nullptr;
    if (!control.empty()) c = sockt::chain(std::string(control.begin(), control.end()), false, MT_CONTROL);
    return raw_if_usrreqs.pru_send(so, 0, sockt::chain(frame), nullptr, c, &main_.td);
  }
  // A received frame and the bytes of its control data.
  bool take(struct socket *so, std::string *frame, bytes *control) {
    // Lets a test assert that nothing arrived; frame and control then keep their earlier contents.
    if (so->so_rcv.sb_cc == 0) return false;
    struct sockaddr *from = nullptr;
    struct mbuf *c = nullptr;
    int flags = 0;
    EXPECT_EQ(recv(so, frame, 512, &flags, &from, &c), 0);
    // The source address and the control chain belong to the caller after the receive, so both are
    // freed here. Without control data the control vector ends up empty.
    kern_free(from, M_SONAME);
    std::string cb = c != nullptr ? sockt::bytes(c) : "";
    control->assign(cb.begin(), cb.end());
    m_freem(c);
    return true;
  }
};

TEST_F(rawsockIf, SocketsReceiveTheFramesOfTheirProtocol) {
  struct socket *a = open(5), *b = open(5), *none = open(25);
  struct mbuf *m = sockt::chain("lacpdu");
  m->m_pkthdr.rcvif = 100;
  raw_if_input(m, 5);
  // Deliveries are counted, not frames: one frame for two sockets gives 2.
  EXPECT_EQ(raw_if_stats[5], 2u);
  for (struct socket *so : {a, b}) {
    std::string frame;
    bytes control;
    ASSERT_TRUE(take(so, &frame, &control));
    EXPECT_EQ(frame, "lacpdu");
    // The received entry carries 4 data bytes, 16 in all. A send needs 8 data bytes after the
    // header, so received control data cannot be passed back unchanged.
    EXPECT_EQ(control, entry(20, u32(100))) << "the input unit";
  }
  raw_if_input(sockt::chain("x"), 0);
  EXPECT_EQ(raw_if_stats[RAW_IF_ST_PROTO0_DROP], 1u) << "protocol 25 was bound as 0 and receives nothing";
  std::string frame;
  bytes control;
  EXPECT_FALSE(take(none, &frame, &control));
  // This has to run before the protocol 9 socket is opened below, or the frame would find a
  // receiver.
  raw_if_input(sockt::chain("x"), 9);
  EXPECT_EQ(raw_if_stats[RAW_IF_ST_NOSOCK], 1u);

  // The bridge-domain option adds the frame's domain index.
  struct socket *oam = open(9);
  int32_t on = 1;
  struct sockopt so = {SOPT_SET, 0, RAW_IF_OPT_BDINDEX, &on, sizeof on, nullptr};
  ASSERT_EQ(raw_if_ctloutput(oam, &so), 0);
  int32_t got = 0;
  so = {SOPT_GET, 0, RAW_IF_OPT_BDINDEX, &got, sizeof got, nullptr};
  ASSERT_EQ(raw_if_ctloutput(oam, &so), 0);
  EXPECT_EQ(got, 1);
  so = {SOPT_GET, 0, 24, &got, sizeof got, nullptr};
  EXPECT_EQ(raw_if_ctloutput(oam, &so), EINVAL);
  m = sockt::chain("cfm");
  m->m_pkthdr.rcvif = 101;
  // The tag's two-byte domain index lies directly behind its header, hence the copy to t + 1.
  struct m_tag *t = m_tag_alloc(0, RAW_IF_TAG_BD, 2, M_WAITOK);
  uint16_t bd = 7;
  memcpy(t + 1, &bd, 2);
  m->m_pkthdr.tags = t;
  raw_if_input(m, 9);
  ASSERT_TRUE(take(oam, &frame, &control));
  // The order matters: the unit entry comes first, then the domain entry. With its two padding
  // bytes the second also fills 16, so 32 bytes are compared.
  EXPECT_EQ(control, cat({entry(20, u32(101)), entry(23, u16(7))}));
}

// The ISDN signalling daemon's socket: a D-channel frame reaches it with
// its unit, and what it writes for that unit leaves by the D-channel
// device (protocol 2 has no output routine of its own).
TEST_F(rawsockIf, TheIsdnDaemonReadsDChannelFramesAndWritesOnTheDChannel) {
  // The interrupt queue is global, so the loop after the init frees whatever it holds; a leftover
  // frame could otherwise be read in place of this test's own.
  isdn_sys_init(nullptr);
  while (struct mbuf *m = ifq_dequeue(&isdn_intrq)) m_freem(m);
  ifd_t *dc = h.device("dc-0/0/0", 7);
  dc->ifd_ops.output = record_output;
  ifl_t *l = h.unit(dc, 0, 170);
  l->ifl_dev = dc;
  struct socket *isdn = open(2), *pppoe = open(1);
  ASSERT_EQ(isdn_dc_input(dc, sockt::chain("q931 setup")), 0);
  // The software interrupt is run by hand between the device's input and the read from the socket.
  isdn_softintr(nullptr);
  std::string frame;
  bytes control;
  ASSERT_TRUE(take(isdn, &frame, &control));
  EXPECT_EQ(frame, "q931 setup");
  EXPECT_EQ(control, entry(20, u32(170))) << "the D-channel unit";
  EXPECT_FALSE(take(pppoe, &frame, &control)) << "only protocol 2 hears the D channel";
  EXPECT_EQ(send(isdn, "q931 connect", entry(20, cat({u32(170), u32(0)}))), 0);
  EXPECT_EQ(sent, std::vector<std::string>{"q931 connect"});
  // Send counters are indexed by protocol, starting at RAW_IF_ST_SENT.
  EXPECT_EQ(raw_if_stats[RAW_IF_ST_SENT + 2], 1u);
}

TEST_F(rawsockIf, OnlyTheSuperuserOpensOne) {
  struct socket *so = nullptr;
  struct ucred *saved = main_.td.td_ucred;
  // Privilege is judged by the thread's credential, not by the one passed to socreate: open()
  // passes the same cred_ and succeeds.
  main_.td.td_ucred = cred_;  // uid 1001
  EXPECT_EQ(socreate(AF_RAWIF, &so, SOCK_RAW, 5, cred_, &main_.td), EPERM);
  main_.td.td_ucred = saved;
  EXPECT_EQ(so, nullptr);
}

TEST_F(rawsockIf, ControlDataEntriesAreCheckedAgainstWhatRemains) {
  // The refused rows break one length rule each. A unit entry needs 12 + 8 = 20 bytes; an entry
  // claiming 40 has 16 left; a stated 8 is below the 12-byte header; flooding announces 20 bytes
  // but carries 4; parameters come to 12 + 40 = 52, short of 56. Unknown types, other levels and a
  // tail too short for a header are passed over without error.
  struct {
    const char *what;
    bytes control;
    int error;
  } const rows[] = {
      {"a unit", entry(20, cat({u32(100), u32(0)})), 0},
      {"a unit entry of 16 bytes", entry(20, u32(100)), EMSGSIZE},
      {"a last entry longer than what remains", cat({entry(20, cat({u32(100), u32(0)})), entry(23, u16(1), 40)}),
       EMSGSIZE},
      {"an entry below its header", entry(20, {}, 8), EMSGSIZE},
      {"flooding shorter than its data", entry(21, cat({u16(1), u16(20), bytes(4, 0)})), EMSGSIZE},
      {"parameters short of 56 bytes", entry(24, bytes(40, 0)), EMSGSIZE},
      {"an unknown type between", cat({entry(99, u32(1)), entry(20, cat({u32(100), u32(0)}))}), 0},
      {"another level", entry(20, {}, 12, 1), 0},
      {"a tail under 12 bytes", cat({entry(22, u16(5)), bytes(8, 0xee)}), 0},
  };
  for (const auto &r : rows) {
    struct raw_if_control c;
    EXPECT_EQ(parse_raw_if_control(r.control.data(), static_cast<uint32_t>(r.control.size()), &c), r.error)
        << r.what;
  }
  // The table above already sent type 99 through the parser, so its message must go before the log
  // is counted.
  kmem::log().clear();
  struct raw_if_control c;
  // The unknown entry stands first, so the unit is found only if the parser steps over its 16
  // bytes and goes on.
  bytes two = cat({entry(99, u32(1)), entry(20, cat({u32(100), u32(0)}))});
  ASSERT_EQ(parse_raw_if_control(two.data(), static_cast<uint32_t>(two.size()), &c), 0);
  EXPECT_TRUE(c.has_ifl);
  EXPECT_EQ(c.ifl_index, 100u);
  ASSERT_EQ(kmem::log().size(), 1u);
  EXPECT_EQ(kmem::log()[0].second, "ERROR : invalid msg type 99 \n");
}

TEST_F(rawsockIf, SendsGoOutOfTheNamedUnit) {
  struct socket *raw0 = open(0), *lacp = open(5);
  const bytes unit = entry(20, cat({u32(100), u32(0)}));
  // Note the malformed row: the parser's EMSGSIZE does not reach the sender, who sees ENETDOWN as
  // if no unit had been named. Domain 0xffff means none and passes, while 7 is looked up and
  // fails. The same unit entry goes to the device for protocol 0 but to the protocol's own routine
  // for 5.
  struct {
    const char *what;
    struct socket *so;
    bytes control;
    int error;
    // Frames that reached record_output in this row alone, since the loop clears the list each
    // time.
    size_t sent;
  } const rows[] = {
      {"no control data", raw0, {}, ENETDOWN, 0},
      {"a bridge domain alone", raw0, entry(23, u16(3)), ENETDOWN, 0},
      {"an unknown unit", raw0, entry(20, cat({u32(999), u32(0)})), ENETDOWN, 0},
      {"a down device", raw0, entry(20, cat({u32(101), u32(0)})), ENETDOWN, 0},
      {"a malformed entry", raw0, cat({unit, entry(23, u16(1), 99)}), ENETDOWN, 0},
      {"the device's output", raw0, unit, 0, 1},
      {"the protocol's routine, for a unit in no bundle", lacp, unit, ENOENT, 0},
      {"a bridge domain that does not exist", raw0, cat({unit, entry(23, u16(7))}), EINVAL, 0},
      {"no bridge domain", raw0, cat({unit, entry(23, u16(0xffff))}), 0, 1},
      {"a flood kind out of range", raw0, cat({unit, entry(21, cat({u16(5), u16(0)}))}), EINVAL, 0},
      {"a device index for a protocol without routine", raw0, entry(22, u16(5)), ENETDOWN, 0},
  };
  for (const auto &r : rows) {
    sent.clear();
    EXPECT_EQ(send(r.so, "frame", r.control), r.error) << r.what;
    EXPECT_EQ(sent.size(), r.sent) << r.what;
    if (!sent.empty()) EXPECT_EQ(sent[0], "frame");
  }
  EXPECT_EQ(raw_if_stats[RAW_IF_ST_SENT + 0], 2u);
  EXPECT_EQ(raw_if_stats[RAW_IF_ST_SENT + 5], 0u);
  // Of the eleven rows two succeed, both on protocol 0, and the other nine count as errors.
  EXPECT_EQ(raw_if_stats[RAW_IF_ST_SENDERR], 9u);
  EXPECT_EQ(down->ifd_output_drops, 1u) << "the down device counts the refused frame";

  // A down device with flag 0x200 answers that buffers are short.
  down->ifd_flags |= 0x200;
  EXPECT_EQ(send(raw0, "frame", entry(20, cat({u32(101), u32(0)}))), ENOBUFS);
  // The drop is counted whichever error is returned, so the count goes from 1 to 2.
  EXPECT_EQ(down->ifd_output_drops, 2u);
}

TEST_F(rawsockIf, FramesTheDeviceSendsCountOnTheUnit) {
  struct socket *raw0 = open(0);
  // A plain byte area stands in for the unit's counters. It has no 8-byte alignment guarantee, so
  // values are read with memcpy.
  uint8_t counters[140] = {};
  u->ifl_stats = counters;
  ASSERT_EQ(send(raw0, "frame", entry(20, cat({u32(100), u32(0)}))), 0);
  ASSERT_EQ(send(raw0, "frames", entry(20, cat({u32(100), u32(0)}))), 0);
  uint64_t bytes, packets;
  memcpy(&bytes, counters + IFSTAT_OBYTES, 8);
  memcpy(&packets, counters + IFSTAT_OPACKETS, 8);
  // Payload only: 5 bytes of "frame" plus 6 of "frames", with no control data counted.
  EXPECT_EQ(bytes, 11u);
  EXPECT_EQ(packets, 2u);
  // A refused frame counts nothing on the unit.
  ge->ifd_ops.output = [](ifd_t *, struct mbuf *m) {
    // The routine frees the chain even when it reports an error, so the sender must not free it
    // again.
    m_freem(m);
    return ENOBUFS;
  };
  EXPECT_EQ(send(raw0, "frame", entry(20, cat({u32(100), u32(0)}))), ENOBUFS);
  memcpy(&packets, counters + IFSTAT_OPACKETS, 8);
  EXPECT_EQ(packets, 2u);
  // The counters live on this test's stack while the unit belongs to the fixture, so the pointer
  // is cleared before they go.
  u->ifl_stats = nullptr;
}

TEST_F(rawsockIf, FloodingIsTaggedAndMarked) {
  struct socket *raw0 = open(0);
  struct mbuf *seen = nullptr;
  // The checks sit inside the output routine because the mbuf and its tags are gone once it is
  // freed there.
  ge->ifd_ops.output = [](ifd_t *, struct mbuf *m) {
    struct m_tag *t = m_tag_locate(m, 0, RAW_IF_TAG_FLOOD, nullptr);
    EXPECT_NE(t, nullptr);
    if (t != nullptr) {
      // The tag holds kind, length and data, 2 + 2 + 3 = 7 bytes, without the byte that pads the
      // control entry.
      EXPECT_EQ(t->mt_len, 4 + 3);
      const auto *p = reinterpret_cast<const uint8_t *>(t + 1);
      EXPECT_EQ(bytes(p, p + 7), (bytes{2, 0, 3, 0, 'a', 'b', 'c'}));
    }
    EXPECT_TRUE(m->m_flags & M_RAWIF_FLOOD);
    EXPECT_EQ(RAW_IF_OUT_IFL(m), 100u);
    m_freem(m);
    return 0;
  };
  (void)seen;
  // Kind 2 with 3 data bytes: the entry states 12 + 4 + 3 = 19 and is padded to 20.
  bytes flood = entry(21, cat({u16(2), u16(3), {'a', 'b', 'c'}}));
  EXPECT_EQ(send(raw0, "frame", cat({entry(20, cat({u32(100), u32(0)})), flood})), 0);
}

}  // namespace
