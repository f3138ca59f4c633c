// ATM sockets on the socket layer's fixture and a hand-made ATM device:
// the refusals of requests, ILMI messages and loopback requests sent on a
// VC, frames handed up to the sockets, inverse ATMARP answers and their
// counters, the reference-counted map against a std::map, cell header
// words and the rate check.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "atm_test_dev.h"
#include "ifnet_fixture.h"
#include "net/if_atm.h"
#include "net/if_tree.h"
#include "net/if_var.h"
#include "netinet/in_var.h"
#include "socket_core_support.h"
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/socketvar.h"

namespace {

using bytes = std::vector<uint8_t>;

// Holds each frame given to the device's output routine, flattened to one byte vector. SetUp
// empties it, so sizes and indexes count from the start of a test.
std::vector<bytes> out;
// Takes over the mbuf chain: the bytes are copied out over the packet header's length and the
// chain is freed here, so a caller must not touch it afterwards.
int capture(ifd_t *, struct mbuf *m) {
  bytes b(static_cast<size_t>(m->m_pkthdr.len));
  m_copydata(m, 0, m->m_pkthdr.len, b.data());
  out.push_back(b);
  m_freem(m);
  return 0;
}

uint32_t local_addr;  // 0: the unit has no IPv4 address
int usable = 1;
std::vector<bytes> oam_requests;
int vc_usable(ifd_t *, int, struct vpci_node *) { return usable; }
// Reads the first two bytes of the request as its total length in host order and keeps that many
// bytes, so a test can compare the header and payload together.
int oam_request(ifd_t *, const uint8_t *req, struct vpci_node *) {
  uint16_t len;
  memcpy(&len, req, 2);
  oam_requests.emplace_back(req, req + len);
  return 0;
}
// Keeps the pointer and not the bytes behind it, which lets the rate test check that the very same
// array was handed on.
const uint8_t *rates_seen;
int actions[2];
// The 7 is a value the test can recognise when it comes back through atm_check_rates; other
// actions report success.
int vpci_action(ifl_t *, ifd_t *, uint32_t, uint8_t *, const uint8_t *vinfo, struct vpci_node *, int action) {
  if (action == ATM_VPCI_CHECK_RATES) rates_seen = vinfo;
  return action == ATM_VPCI_CHECK_RATES ? 7 : 0;
}
const struct atm_ifd_ops kOps = {.key_from = atmtest::key_from, .vc_usable = vc_usable, .oam_request = oam_request};
// Leaves oam_request and vc_usable null, so it doubles as the device that cannot take loopback
// requests.
const struct atm_ifd_ops kRateOps = {.vpci_action = vpci_action};

}  // namespace

extern "C" {
bool __real_in_ifa_local(const ifa_t *ifa, struct in_addr *o);
// Relies on the linker's --wrap option, which sends calls of in_ifa_local here and leaves the
// original reachable under the __real_ name. The original still runs for a null address or while
// local_addr is 0. The value goes into s_addr as it is, so local_addr must be in network order.
bool __wrap_in_ifa_local(const ifa_t *ifa, struct in_addr *o) {
  if (ifa == nullptr || local_addr == 0) return __real_in_ifa_local(ifa, o);
  o->s_addr = local_addr;
  return true;
}
void __wrap_rts_ifvc_ifstate_attach(struct ifvc *) {}
void __wrap_rts_ifvc_ifstate_detach(struct ifvc *) {}
void __wrap_rts_ifvcreport(int, struct ifvc *, int) {}
}

namespace {

// Writes in host order, and through memcpy because a field's offset need not suit the alignment of
// its type.
void put16(bytes &b, size_t at, uint16_t v) { memcpy(&b[at], &v, 2); }
void put32(bytes &b, size_t at, uint32_t v) { memcpy(&b[at], &v, 4); }

// A request record: command, device name, unit, VPCI, tag and payload.
bytes request(uint8_t cmd, const std::string &dev, uint16_t unit, uint32_t vpci, uint32_t tag,
              const bytes &payload = {}) {
  bytes r(ATM_REQ_PAYLOAD, 0);
  r[ATM_REQ_CMD] = cmd;
  put16(r, ATM_REQ_UNIT, unit);
  put32(r, ATM_REQ_VPCI, vpci);
  put32(r, ATM_REQ_TAG, tag);
  // Nothing checks the size here: the name must fit its field, or it would run into whatever
  // follows. The rest of the field stays zero from the vector's initial fill.
  memcpy(&r[ATM_REQ_NAME], dev.data(), dev.size());
  put16(r, ATM_REQ_NAMELEN, static_cast<uint16_t>(dev.size()));
  put16(r, ATM_REQ_PAYLEN, static_cast<uint16_t>(payload.size()));
  r.insert(r.end(), payload.begin(), payload.end());
  // Written last because the total length covers the payload just appended. Tests that need a
  // wrong length overwrite the field after this function returns.
  put16(r, ATM_REQ_LEN, static_cast<uint16_t>(r.size()));
  return r;
}

std::string str(const bytes &b) { return std::string(b.begin(), b.end()); }

class atmSock : public sockt::SocketTest {
 protected:
  iftest::hierarchy h;
  ifd_t *d = nullptr, *eth = nullptr, *down = nullptr;
  ifl_t *u = nullptr, *nounit = nullptr;
  struct aifd aifd = {};
  std::vector<struct socket *> socks;
  // Each VC that vc_unit added, with its unit, so that TearDown can delete them all.
  std::vector<std::pair<ifl_t *, uint32_t>> vcs;
  // Backing store for the units' ifl_stats pointers. Growing the outer vector moves the inner ones
  // and keeps their heap buffers, so earlier pointers stay valid; resizing an inner vector could
  // break them.
  std::vector<bytes> stats_;

  void SetUp() override {
    sockt::SocketTest::SetUp();
    // Static because the domain list outlives a single test: the domain is registered once per
    // process, by the first test to run.
    static bool added;
    if (!added) net_add_domain(&atmdomain);
    added = true;
    out.clear();
    oam_requests.clear();
    usable = 1;
    local_addr = 0;
    d = h.device("at-1/0/0", 9);
    d->ifd_media_type = IFD_KIND_ATM;
    d->ifd_atm_ops = &kOps;
    d->ifd_ops.output = capture;
    aifd.aifd_hdrlen = 16;
    d->ifd_kind_words[0] = reinterpret_cast<uintptr_t>(&aifd);
    u = vc_unit(d, 3, 100, 0x00010020);
    eth = h.device("ge-1/0/0", 10);
    down = h.device("at-1/0/1", 11);
    // The same status bit that the refusal test sets on d to disable it.
    down->ifd_status = 0x2;
    down->ifd_media_type = IFD_KIND_ATM;
  }
  void TearDown() override {
    for (auto &[l, vpci] : vcs) atm_vpci_delete(l, vpci);
    for (struct socket *so : socks) EXPECT_EQ(soclose(so), 0);
    sockt::SocketTest::TearDown();
  }
  // Makes a unit with one VC on it. The flags fill the first two bytes of the otherwise zero
  // parameter block, in host order, and the VC is recorded for deletion in TearDown.
  ifl_t *vc_unit(ifd_t *dev, uint32_t subunit, uint32_t index, uint32_t vpci, uint16_t vflags = 0) {
    ifl_t *l = h.unit(dev, subunit, index);
    l->ifl_dev = dev;
    l->ifl_encap = 2;
    stats_.emplace_back(64, 0);
    l->ifl_stats = stats_.back().data();
    uint8_t v[ATM_VC_PARAMS_LEN] = {};
    memcpy(v, &vflags, 2);
    struct ifvc *vc = nullptr;
    uint8_t cookie[4];
    EXPECT_EQ(atm_vpci_add(l, &vc, vpci, cookie, v, sizeof v), 0);
    vcs.emplace_back(l, vpci);
    return l;
  }
  // Looks only on device d. The expectation is not fatal, so a VPCI that is missing yields a null
  // pointer to the caller.
  struct vpci_node *node(uint32_t vpci) {
    struct vpci_node *vn = nullptr;
    EXPECT_NE(atm_vpci_find(d, vpci, nullptr, &vn, 1), nullptr);
    return vn;
  }
  struct socket *open() {
    struct socket *so = nullptr;
    EXPECT_EQ(socreate(AF_ATM, &so, SOCK_RAW, 0, cred_, &main_.td), 0);
    // A failed creation is not recorded, which keeps TearDown from closing a null socket.
    if (so != nullptr) socks.push_back(so);
    return so;
  }
  int send(struct socket *so, const bytes &req) {
    // Calls the protocol's send entry directly, so the value returned is the handler's own error.
    return atm_usrreqs.pru_send(so, 0, sockt::chain(str(req)), nullptr, nullptr, &main_.td);
  }
  // The next record of the socket, "" when none.
  std::string take(struct socket *so) {
    // The byte count is checked first so that recv is never called on an empty buffer.
    if (so->so_rcv.sb_cc == 0) return "";
    std::string data;
    int flags = 0;
    EXPECT_EQ(recv(so, &data, 2048, &flags), 0);
    return data;
  }
};

TEST_F(atmSock, RequestsAreRefusedWithTheirErrors) {
  struct socket *so = open();
  ASSERT_NE(so, nullptr);
  EXPECT_TRUE(so->so_state & SS_ISCONNECTED) << "connected from its creation";
  struct vpci_node *vn = node(0x00010020);
  // It exists on d but has no VC, which separates that refusal from the one for a missing unit.
  ifl_t *other = h.unit(d, 4, 101);  // a unit without VCs
  other->ifl_dev = d;
  struct row {
    const char *what;
    bytes req;
    int error;
  };
  bytes wrong_len = request(ATM_CMD_NOP, "at-1/0/0", 3, 0x00010020, 1);
  put16(wrong_len, ATM_REQ_LEN, 60);
  bytes long_name = request(ATM_CMD_NOP, "at-1/0/0", 3, 0x00010020, 1);
  // Only the length field changes; the name bytes are still those of a real device, so the refusal
  // must come from the claimed length.
  put16(long_name, ATM_REQ_NAMELEN, 21);
  bytes beyond = request(ATM_CMD_ILMI, "at-1/0/0", 3, 0x00010020, 1, bytes(10, 1));
  // Claims 11 payload bytes where 10 follow. The total length still matches the packet, so the
  // payload check is the one being tested.
  put16(beyond, ATM_REQ_PAYLEN, 11);
  const row rows[] = {
      {"a first buffer of 43 bytes", bytes(43, 0), ENOBUFS},
      {"a length field other than the packet's", wrong_len, EINVAL},
      {"an unknown command", request(2, "at-1/0/0", 3, 0x00010020, 1), EINVAL},
      {"a name longer than its field", long_name, EINVAL},
      {"a payload beyond the request", beyond, EINVAL},
      {"no such device", request(ATM_CMD_NOP, "at-9/0/0", 3, 0x00010020, 1), ENOENT},
      {"a device that is not ATM", request(ATM_CMD_NOP, "ge-1/0/0", 0, 0x00010020, 1), ENODEV},
      {"a device that is down", request(ATM_CMD_NOP, "at-1/0/1", 0, 0x00010020, 1), ENOTCONN},
      {"no such unit", request(ATM_CMD_NOP, "at-1/0/0", 9, 0x00010020, 1), ENOTCONN},
      {"no such VC on the unit", request(ATM_CMD_NOP, "at-1/0/0", 4, 0x00010020, 1), ENOTCONN},
      {"the VC of another VPCI", request(ATM_CMD_NOP, "at-1/0/0", 3, 0x00010021, 1), ENOTCONN},
      {"a request without effect", request(ATM_CMD_NOP, "at-1/0/0", 3, 0x00010020, 1), 0},
  };
  // The last row is the plain valid request and must return 0, which shows that the refusals
  // around it come from what each row alters.
  for (const row &r : rows) EXPECT_EQ(send(so, r.req), r.error) << r.what;

  // This check and the two after it send the same valid request and change one condition each.
  // Each condition is undone before the next, otherwise a later ENOTCONN would prove nothing.
  d->ifd_status |= 0x2;
  EXPECT_EQ(send(so, request(ATM_CMD_NOP, "at-1/0/0", 3, 0x00010020, 1)), ENOTCONN) << "the VC's device disabled";
  d->ifd_status &= ~0x2u;
  vn->vn_flags |= ATM_VN_CLOSED;
  EXPECT_EQ(send(so, request(ATM_CMD_NOP, "at-1/0/0", 3, 0x00010020, 1)), ENOTCONN) << "a closed VC";
  vn->vn_flags &= ~ATM_VN_CLOSED;
  usable = 0;
  EXPECT_EQ(send(so, request(ATM_CMD_NOP, "at-1/0/0", 3, 0x00010020, 1)), ENOTCONN) << "a VC the device refuses";
  usable = 1;

  // These operations have no vc_usable either, yet the expected error is EOPNOTSUPP and not
  // ENOTCONN: a device without that hook does not count as refusing the VC.
  d->ifd_atm_ops = &kRateOps;
  EXPECT_EQ(send(so, request(ATM_CMD_LOOPBACK, "at-1/0/0", 3, 0x00010020, 1)), EOPNOTSUPP)
      << "a device without loopback requests";
  d->ifd_atm_ops = &kOps;
  EXPECT_TRUE(out.empty());

  struct mbuf *c = sockt::chain("x", false, MT_CONTROL);
  EXPECT_EQ(atm_usrreqs.pru_send(so, 0, sockt::chain(str(request(ATM_CMD_NOP, "at-1/0/0", 3, 0x00010020, 1))),
                                 nullptr, c, &main_.td),
            EINVAL)
      << "control data";
  EXPECT_EQ(atm_usrreqs.pru_bind(so, nullptr, &main_.td), EOPNOTSUPP);
}

TEST_F(atmSock, OnlyTheSuperuserOpensOne) {
  struct socket *so = nullptr;
  struct ucred *saved = main_.td.td_ucred;
  // The thread's credential decides. open() passes the same cred_ to socreate and succeeds,
  // because there the thread keeps its own.
  main_.td.td_ucred = cred_;  // an ordinary user
  EXPECT_EQ(socreate(AF_ATM, &so, SOCK_RAW, 0, cred_, &main_.td), EPERM);
  main_.td.td_ucred = saved;
  EXPECT_EQ(so, nullptr);
}

TEST_F(atmSock, IlmiMessagesAndLoopbacksGoOutOnTheVc) {
  struct socket *so = open();
  struct vpci_node *vn = node(0x00010020);
  const bytes msg = {0x30, 0x26, 0x02, 0x01, 0x00};
  ASSERT_EQ(send(so, request(ATM_CMD_ILMI, "at-1/0/0", 3, 0x00010020, 77, msg)), 0);
  ASSERT_EQ(out.size(), 1u);
  // The first four bytes are the VPCI 0x00010020 in big-endian order, followed by four zero bytes.
  bytes want = {0x00, 0x01, 0x00, 0x20, 0, 0, 0, 0};  // the channel prefix
  want.insert(want.end(), msg.begin(), msg.end());
  EXPECT_EQ(out[0], want);
  EXPECT_EQ(vn->vn_opackets, 1u);
  // The frame is 8 + 5 = 13 bytes long and the counter is expected to read 12.
  EXPECT_EQ(vn->vn_obytes, want.size() - 1);

  // A message past a header buffer takes a cluster; one past a cluster
  // is refused.
  ASSERT_EQ(send(so, request(ATM_CMD_ILMI, "at-1/0/0", 3, 0x00010020, 77, bytes(1000, 0x5a))), 0);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].size(), 1008u);
  EXPECT_EQ(out[1][1007], 0x5a);
  // With the 8-byte prefix this makes 2049 bytes, one more than a 2048-byte cluster holds.
  EXPECT_EQ(send(so, request(ATM_CMD_ILMI, "at-1/0/0", 3, 0x00010020, 77, bytes(2041, 0x5a))), EINVAL);
  EXPECT_EQ(out.size(), 2u);

  const bytes cell(52, 0x18);
  ASSERT_EQ(send(so, request(ATM_CMD_LOOPBACK, "at-1/0/0", 3, 0x00010020, 9, cell)), 0);
  ASSERT_EQ(oam_requests.size(), 1u);
  EXPECT_EQ(oam_requests[0], request(ATM_CMD_LOOPBACK, "at-1/0/0", 3, 0x00010020, 9, cell));
  // Only one socket is open, so the head of the list is this one. Its tag was 77 after the ILMI
  // requests and is now 9.
  EXPECT_EQ(atmsocb_list->vpci, 0x00010020u);
  EXPECT_EQ(atmsocb_list->tag, 9u) << "the socket keeps its last request's VPCI and tag";
}

TEST_F(atmSock, FramesReachTheSocketsTheyAnswer) {
  struct socket *a = open(), *b = open();
  // A request without effect still records its VPCI and tag on the socket, which is how b becomes
  // the receiver for 0x00010020 and tag 5.
  ASSERT_EQ(send(b, request(ATM_CMD_NOP, "at-1/0/0", 3, 0x00010020, 5)), 0);
  atm_usr_response(d, sockt::chain("ilmi"), ATM_ILMI_VPCI, 0);
  EXPECT_EQ(take(a), "ilmi") << "ILMI frames go to the first socket, whatever it asked";
  EXPECT_EQ(take(b), "");
  atm_usr_response(d, sockt::chain("loop"), 0x00010020, 5);
  EXPECT_EQ(take(a), "");
  EXPECT_EQ(take(b), "loop") << "a loopback answer goes to the socket of that VPCI and tag";
  // This frame and the next each differ from b's request in one value only, so both VPCI and tag
  // have to match.
  atm_usr_response(d, sockt::chain("other tag"), 0x00010020, 6);
  atm_usr_response(d, sockt::chain("other vc"), 0x00010021, 5);
  EXPECT_EQ(take(a) + take(b), "");

  // A full receive buffer drops the frame.
  atm_usr_response(d, sockt::chain(std::string(1000, 'f')), ATM_ILMI_VPCI, 0);
  // The 1000 bytes before it are still unread and leave too little room. The queued record must
  // come out whole, with nothing of this frame behind it.
  atm_usr_response(d, sockt::chain(std::string(100, 'g')), ATM_ILMI_VPCI, 0);
  EXPECT_EQ(take(a), std::string(1000, 'f'));
  EXPECT_EQ(take(a), "");
}

// An InATMARP packet as it reaches atm_arp: the LLC/SNAP header, the
// fixed part and the source addresses.
bytes inarp(uint16_t op = 8, uint16_t hw = 0x0013, uint8_t spl = 4, uint8_t tnum = 0) {
  // The defaults build a valid request of 8 + 12 + 2 + 4 = 26 bytes. Only the low byte of hw is
  // used, and tnum sets a length without adding any target bytes.
  bytes p = {0xaa, 0xaa, 0x03, 0x00, 0x00, 0x00, 0x08, 0x06, 0x00, static_cast<uint8_t>(hw), 0x08, 0x00,
             0x02, 0x00, static_cast<uint8_t>(op >> 8), static_cast<uint8_t>(op), spl, tnum, 0x00, 0x00};
  p.insert(p.end(), {0x47, 0x00});  // source ATM number
  // Gives 192, 168, 144, 120 for the usual four bytes; a smaller spl cuts the address short.
  for (uint8_t i = 0; i < spl; i++) p.push_back(static_cast<uint8_t>(192 - i * 24));
  return p;
}

TEST_F(atmSock, InverseAtmArpIsAnsweredAndCounted) {
  ifl_t *l = vc_unit(d, 5, 105, 0x00000030, ATM_VF_INATMARP);
  struct vpci_node *vn = node(0x00000030);
  ASSERT_TRUE(vn->vn_flags & ATM_VN_INATMARP);
  ifl_t *plain = vc_unit(d, 6, 106, 0x00000031);
  struct vpci_node *off = node(0x00000031);

  auto arp = [](ifl_t *unit, struct vpci_node *n, const bytes &p) {
    (void)atm_arp(sockt::chain(str(p)), unit, n, 0, unit->ifl_index);
  };
  // Has to run before the family is added below, since a unit without IPv4 is what it counts.
  arp(l, vn, inarp());
  EXPECT_EQ(vn->vn_arpstats[ATM_ARPST_NOINET], 1u) << "a unit without IPv4";
  h.family(l, AF_INET);
  h.family(plain, AF_INET);
  arp(plain, off, inarp());
  EXPECT_EQ(off->vn_arpstats[ATM_ARPST_OFF], 1u);

  struct row {
    const char *what;
    bytes p;
    int counter;
  };
  bytes shortp = inarp(), eleven = inarp();
  // One byte off the end leaves 25 of the 26 bytes that the length fields call for.
  shortp.resize(shortp.size() - 1);
  // Keeps the 8-byte LLC/SNAP header and 11 bytes of the 12-byte fixed part.
  eleven.resize(8 + 11);
  const row rows[] = {
      {"eleven bytes", eleven, ATM_ARPST_SHORT},
      {"shorter than its lengths", shortp, ATM_ARPST_SHORT},
      {"another hardware type", inarp(8, 0x0001), ATM_ARPST_BADTYPE},
      {"a reply", inarp(9), ATM_ARPST_BADOP},
      {"a target ATM number", inarp(8, 0x0013, 4, 2), ATM_ARPST_BADOP},
      {"a protocol address of 3 bytes", inarp(8, 0x0013, 3), ATM_ARPST_BADPLEN},
  };
  for (const row &r : rows) {
    // Rows share counters, so each one is checked as an increase over the value just before it.
    const uint32_t before = vn->vn_arpstats[r.counter];
    arp(l, vn, r.p);
    EXPECT_EQ(vn->vn_arpstats[r.counter], before + 1) << r.what;
  }
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(vn->vn_arpstats[ATM_ARPST_ANSWERED], 0u);

  local_addr = htonl(0x0a000001);
  // Gives the family an address entry, so that the wrapped in_ifa_local gets a non-null one and
  // answers with local_addr.
  h.address(iff_find(l, AF_INET), nullptr);
  arp(l, vn, inarp());
  ASSERT_EQ(out.size(), 1u);
  // The request's source number and address return as the target, with their lengths 2 and 4. The
  // reply's own ATM number has length 0 and is left out, for 38 bytes in all.
  const bytes reply = {0x00, 0x00, 0x00, 0x30, 0, 0, 0, 0,                    // channel prefix
                       0xaa, 0xaa, 0x03, 0x00, 0x00, 0x00, 0x08, 0x06,        // LLC/SNAP
                       0x00, 0x13, 0x08, 0x00, 0x00, 0x00, 0x00, 0x09,        // types, source lengths, reply
                       0x04, 0x02, 0x00, 0x04,                                // lengths
                       10, 0, 0, 1,                                           // source protocol address
                       0x47, 0x00, 192, 168, 144, 120};                       // the requester's
  EXPECT_EQ(out[0], reply);
  EXPECT_EQ(vn->vn_arpstats[ATM_ARPST_ANSWERED], 1u);
  EXPECT_EQ(vn->vn_arpstats[ATM_ARPST_REPLIES], 1u);
  EXPECT_EQ(vn->vn_opackets, 1u);

  local_addr = 0;
  ifa_t *ifa = iff_find(l, AF_INET)->iff_addrs;
  // Detached as well as clearing local_addr, since the wrapper then falls back to the real lookup.
  // The request is still answered.
  iff_find(l, AF_INET)->iff_addrs = nullptr;
  arp(l, vn, inarp());
  ASSERT_EQ(out.size(), 2u);
  // Offset 24 is 8 bytes of prefix, 8 of LLC/SNAP and 8 into the fixed part.
  EXPECT_EQ(out[1][24], 0) << "no address: source protocol length 0";
  EXPECT_EQ(out[1].size(), reply.size() - 4);
  iff_find(l, AF_INET)->iff_addrs = ifa;
}

TEST_F(atmSock, TheMapKeepsReferencesLikeAStdMap) {
  struct atm_map_node *root = nullptr;
  // An insert returns the number of references held before it: 0 for a new key, then 1. Another
  // value for the same key is refused and adds no reference.
  EXPECT_EQ(atm_map_insert(&root, 5, 1), 0);
  EXPECT_EQ(atm_map_insert(&root, 5, 1), 1);
  EXPECT_EQ(atm_map_insert(&root, 5, 2), EADDRINUSE);
  atm_map_delete(&root, 6);
  EXPECT_EQ(atm_map_find(root, 5), 1u);
  // Two references exist here, so the loop brings the count to 255, its limit; the next insert
  // gets ERANGE and changes nothing, as the 254 deletes that leave one reference show.
  for (int i = 2; i < 255; i++) ASSERT_EQ(atm_map_insert(&root, 5, 1), i);
  EXPECT_EQ(atm_map_insert(&root, 5, 1), ERANGE);
  for (int i = 0; i < 254; i++) atm_map_delete(&root, 5);
  EXPECT_EQ(atm_map_find(root, 5), 1u);
  atm_map_delete(&root, 5);
  EXPECT_EQ(root, nullptr);

  std::map<uint32_t, std::pair<uint32_t, int>> model;
  // A fixed seed keeps the sequence the same in each run, so a failing step number can be
  // reproduced.
  std::mt19937 rng(104);
  for (int step = 0; step < 4000; step++) {
    // Multiplying repeats the small number in all four bytes, 3 becoming 0x03030303, and 64 keys
    // make repeats frequent. Values start at 1 because a lookup returns 0 for a missing key.
    const uint32_t key = rng() % 64 * 0x01010101u, value = 1 + rng() % 2;
    if (rng() % 3 != 0) {
      auto it = model.find(key);
      int want = it == model.end() ? 0 : it->second.first != value ? EADDRINUSE : it->second.second;
      ASSERT_EQ(atm_map_insert(&root, key, value), want) << step;
      if (it == model.end()) model[key] = {value, 1};
      else if (want != EADDRINUSE) it->second.second++;
    } else {
      atm_map_delete(&root, key);
      auto it = model.find(key);
      // Deleting an absent key must leave both sides alone; the entry goes when its last reference
      // does.
      if (it != model.end() && --it->second.second == 0) model.erase(it);
    }
    const uint32_t probe = rng() % 64 * 0x01010101u;
    auto it = model.find(probe);
    ASSERT_EQ(atm_map_find(root, probe), it == model.end() ? 0u : it->second.first) << step;
  }
  // Drops exactly the references the model counted, so a null root afterwards shows that the two
  // counts agreed.
  for (auto &[key, rec] : model)
    for (int i = 0; i < rec.second; i++) atm_map_delete(&root, key);
  EXPECT_EQ(root, nullptr);
}

TEST_F(atmSock, CellHeaderWordsAndTheRateCheck) {
  ifl_t l = {};
  uint8_t v[ATM_VC_PARAMS_LEN] = {};
  const uint16_t first = 40, last = 50;
  memcpy(v + 148, &first, 2);
  memcpy(v + 150, &last, 2);
  // The VCI 0x10045 is cut to its low 16 bits, 0x0045, and the word comes to 0x12300455.
  EXPECT_EQ(atm_get_hdr(&l, v, 0x123, 0x10045, 2, 1), 0x123u << 20 | 0x45u << 4 | 2u << 1 | 1u);
  l.ifl_atm_kind = ATM_KIND_TRUNK04;
  // For both trunk kinds only the low 16 bits of the first number remain; the 7 leaves no trace in
  // the word.
  EXPECT_EQ(atm_get_hdr(&l, v, 0x12345, 7, 0, 0), 0x2345u);
  l.ifl_atm_kind = ATM_KIND_TRUNK10;
  EXPECT_EQ(atm_get_hdr(&l, v, 0x12345, 7, 0, 0), 0x2345u);
  l.ifl_atm_kind = ATM_KIND_VLANVCI;
  l.ifl_encap = 72;
  // The word comes from the parameter block alone, last in the upper half and first in the lower:
  // 0x00320028.
  EXPECT_EQ(atm_get_hdr(&l, v, 1, 7, 0, 0), 50u << 16 | 40u);

  const uint8_t rates[20] = {1};
  d->ifd_atm_ops = &kRateOps;
  EXPECT_EQ(atm_check_rates(d, rates), 7);
  EXPECT_EQ(rates_seen, rates);
  // Put back so that TearDown deletes the VC under the operations it was added with.
  d->ifd_atm_ops = &kOps;
}

}  // namespace
