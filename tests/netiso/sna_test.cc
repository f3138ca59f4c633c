// The SNA domain over hand-made Ethernet units: the super-user's one
// receiving socket and the newest attach taking delivery over (an older
// socket's close leaves it so), sends by the control record's unit with
// each refusal, received frames with their unit record, the units that
// drop them, and the queue's limits and per-run budget.
#include <gtest/gtest.h>

#include <cstring>
#include <algorithm>
#include <deque>
#include <vector>

#include "iso_fixture.h"
#include "libkern/itable.h"
#include "net/if_ethersubr_ext.h"
#include "net/if_ift.h"
#include "net/if_llc2.h"
#include "net/raw_if.h"
#include "net/if_queue.h"
#include "net/if_tree.h"
#include "net/netisr.h"
#include "netinet/inet_sockets.h"
#include "netsna/sna.h"
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/protosw.h"
#include "sys/socketvar.h"

// SetUp empties this before each test, so the entries a test finds in it were added by that test
// alone.
extern std::vector<int> iso_rate_limited;

namespace snat {

using bytes = std::vector<uint8_t>;

// keep() casts the ifd_t pointer it receives back to a dev, so ifd has to stay the first member.
// The two vectors grow together, one entry for each frame sent.
struct dev {
  ifd_t ifd;
  std::vector<bytes> frames;
  std::vector<uint32_t> out_units;  // the output-unit word of each frame
};

// Stands in as the device's output routine. It copies the whole chain, m_pkthdr.len octets, notes
// the unit word and then frees the packet, because the caller has handed it over. Returning 0
// makes each transmission count as a success.
int keep(ifd_t *ifd, struct mbuf *m) {
  bytes b(static_cast<size_t>(m->m_pkthdr.len));
  m_copydata(m, 0, m->m_pkthdr.len, b.data());
  reinterpret_cast<dev *>(ifd)->frames.push_back(b);
  reinterpret_cast<dev *>(ifd)->out_units.push_back(RAW_IF_OUT_IFL(m));
  m_freem(m);
  return 0;
}

// A frame of Ethernet type 0x80D5 with `n` octets of SNA data.
bytes frame(size_t n = 20) {
  // Two six-octet addresses and the type make 14 octets of header, so frame(20) is 34 octets long
  // and frame(1986) is 2000.
  bytes f = {0x02, 0, 0, 0, 0, 1, 0x02, 0, 0, 0, 0, 2, 0x80, 0xd5};
  for (size_t i = 0; i < n; i++) f.push_back(static_cast<uint8_t>(i));
  return f;
}

// Control records: (length, level, type, unit) each, padded to 4.
struct rec {
  uint32_t len, level, type, unit;
};
struct mbuf *control(std::initializer_list<rec> recs) {
  bytes b;
  for (const rec &r : recs) {
    size_t at = b.size();
    // Each record takes its length rounded up to 4, so one of 21 octets occupies 24. The length
    // word keeps the unrounded 21.
    b.resize(at + ((r.len + 3) & ~3u), 0);
    uint32_t w[4] = {r.len, r.level, r.type, r.unit};
    // A record shorter than the four words gets only its leading part: with length 8 it holds the
    // length and level but no type or unit. In a 20-octet record the fifth word stays zero.
    memcpy(b.data() + at, w, std::min<size_t>(sizeof w, r.len));
  }
  struct mbuf *m = m_getone(M_NOWAIT, MT_CONTROL);
  memcpy(mtod(m, uint8_t *), b.data(), b.size());
  m->m_len = static_cast<int>(b.size());
  return m;
}

// Control data that ends n bytes early (a last record's padding left off).
struct mbuf *short_by(struct mbuf *m, int n) {
  // Only m_len shrinks; the record's own length word is untouched. For records of 20 and 21 octets
  // the data is 44 long, and taking 3 off leaves 41: the second record still fits exactly, but its
  // padding does not.
  m->m_len -= n;
  return m;
}

struct mbuf *packet(const bytes &b) { return m_devget(b.data(), static_cast<int>(b.size()), 0, 0, nullptr); }

class sna : public isot::iso_tables {
 protected:
  static void SetUpTestSuite() {
    isot::iso_tables::SetUpTestSuite();
    bool added = false;
    // The domain list outlives a suite, so the domain is added only when it is not already linked
    // in.
    for (struct domain *d = domains; d != nullptr; d = d->dom_next) added |= d == &snadomain;
    if (!added) net_add_domain(&snadomain);
  }
  void SetUp() override {
    isot::iso_tables::SetUp();
    inet_sockets::start();
    memset(&d_.ifd, 0, sizeof d_.ifd);
    snprintf(d_.ifd.ifd_name, IFD_NAMELEN, "ge-0/1/0");
    d_.ifd.ifd_index = 410;
    d_.ifd.ifd_ops.output = keep;
    // The device is registered twice, under its index here and through ifd_add below. TearDown
    // must undo both, since d_ is part of the fixture and goes away with it.
    ASSERT_EQ(ift_insert(&ifdevtable, &d_.ifd, d_.ifd.ifd_index), 0);
    ifd_add(&d_.ifd);
    for (uint32_t i = 0; i < 2; i++) {
      ifl_t &l = units_[i];
      memset(&l, 0, sizeof l);
      l.ifl_subunit = i;
      l.ifl_index = 910 + i;
      l.ifl_dev = &d_.ifd;
      // Only unit 910 gets the flag that lets SNA frames in; 911 is the unit without it.
      l.ifl_status = i == 0 ? IFL_LLC2 : 0;
      ifl_add(&d_.ifd, &l);
      ASSERT_EQ(itable32_insert(iftable[0], &l, &l.ifl_index), 0);
    }
    while (struct mbuf *m = ifq_dequeue(&sna_intrq)) m_freem(m);
    iso_rate_limited.clear();
  }
  void TearDown() override {
    // Sockets go first, while the units and the device are still registered. The units are then
    // removed before the device they point to.
    for (struct socket *so : sockets_) close(so);
    while (struct mbuf *m = ifq_dequeue(&sna_intrq)) m_freem(m);
    for (ifl_t &l : units_) {
      (void)itable32_remove(iftable[0], &l.ifl_index);
      ifl_remove(&l);
    }
    ifd_remove(&d_.ifd);
    ift_remove(&ifdevtable, d_.ifd.ifd_index);
  }
  struct socket *open(uid_t uid = 0, int *error = nullptr) {
    struct socket *so = nullptr;
    // On refusal the pointer stays null, so nothing is recorded for TearDown to close, and the
    // caller reads the reason through the error argument.
    int e = socreate(AF_SNA, &so, SOCK_RAW, 0, inet_sockets::cred(creds_, uid), nullptr);
    if (error != nullptr) *error = e;
    if (so != nullptr) sockets_.push_back(so);
    return so;
  }
  void close(struct socket *so) {
    // A test may close a socket itself; remembering it here keeps TearDown from closing it a
    // second time.
    if (std::find(closed_.begin(), closed_.end(), so) != closed_.end()) return;
    closed_.push_back(so);
    inet_sockets::close(so);
  }
  static int send(struct socket *so, const bytes &f, struct mbuf *c) {
    // Calls the protocol's send entry directly, so the error compared by the tests is the one it
    // returns.
    return so->so_proto->pr_usrreqs->pru_send(so, 0, packet(f), nullptr, c, nullptr);
  }
  // The records queued on a socket: the unit record's words and the frame.
  struct got {
    std::vector<uint32_t> ctl;
    bytes data;
  };
  static std::vector<got> received(struct socket *so) {
    std::vector<got> out;
    // Walks the receive buffer without taking anything out, so results are cumulative: after a
    // second delivery the new frame is at index 1. The outer loop follows records, the inner one
    // the mbufs of a record.
    for (struct mbuf *r = so->so_rcv.sb_mb; r != nullptr; r = r->m_nextpkt) {
      got g;
      for (struct mbuf *m = r; m != nullptr; m = m->m_next) {
        const uint8_t *p = mtod(m, const uint8_t *);
        if (m->m_type == MT_CONTROL) {
          for (int i = 0; i + 4 <= m->m_len; i += 4) {
            uint32_t w;
            memcpy(&w, p + i, 4);
            g.ctl.push_back(w);
          }
        } else {
          g.data.insert(g.data.end(), p, p + m->m_len);
        }
      }
      out.push_back(g);
    }
    return out;
  }
  static void arrive(uint32_t unit, const bytes &f) {
    // Queues the frame without going through sna_recv_input, which lets a test name a unit that
    // does not exist. Nothing is delivered until snaintr runs.
    struct mbuf *m = packet(f);
    m->m_pkthdr.rcvif = unit;
    ASSERT_EQ(ifq_enqueue(&sna_intrq, m), 0);
  }

  dev d_{};
  ifl_t units_[2];
  std::vector<struct socket *> sockets_, closed_;
  // Adding at the end of a deque does not move the elements already in it, so a pointer to an
  // earlier credential survives later additions.
  std::deque<ucred> creds_;
};

TEST_F(sna, OnlyTheSuperuserAttachesAndTheNewestSocketReceives) {
  int error = 0;
  EXPECT_EQ(open(1000, &error), nullptr);
  EXPECT_EQ(error, EACCES);
  struct socket *a = open(), *b = open();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(snacb_ptr->sp_socket, b);
  arrive(910, frame());
  snaintr(nullptr);
  EXPECT_TRUE(received(a).empty());
  ASSERT_EQ(received(b).size(), 1u);
  // Closing the older socket leaves delivery with the newest.
  close(a);
  EXPECT_EQ(snacb_ptr->sp_socket, b);
  arrive(910, frame());
  snaintr(nullptr);
  EXPECT_EQ(received(b).size(), 2u);
  close(b);
  EXPECT_EQ(snacb_ptr->sp_socket, nullptr);
  arrive(910, frame());
  snaintr(nullptr);
  EXPECT_TRUE(isot::logged("snaintr: socket closed"));
}

TEST_F(sna, SendsGoOutTheNamedUnitOrAreRefused) {
  struct socket *so = open();
  ASSERT_NE(so, nullptr);
  const bytes f = frame(30);
  // With no control data the send reports success yet transmits nothing. A unit is named by a
  // record of level 0 and type 0; type 1 is passed over. In the last row 999 alone would give
  // ENOENT, but the later record replaces it with 911.
  const struct {
    const char *what;
    struct mbuf *ctl;
    uint32_t dev_flags, dev_status;
    int error;
    bool sent;
  } rows[] = {
      {"no control", nullptr, 0, 0, 0, false},
      {"short type-0 record", control({{16, 0, 0, 910}}), 0, 0, EMSGSIZE, false},
      {"record shorter than its header", control({{8, 0, 0, 0}, {20, 0, 0, 910}}), 0, 0, EMSGSIZE, false},
      {"a last record's padding runs past the data", short_by(control({{20, 0, 0, 910}, {21, 7, 3, 0}}), 3), 0, 0,
       EMSGSIZE, false},
      {"fewer than 12 octets name nothing", control({{8, 0, 0, 0}}), 0, 0, EDESTADDRREQ, false},
      {"no unit named", control({{20, 0, 1, 910}}), 0, 0, EDESTADDRREQ, false},
      {"no such unit", control({{20, 0, 0, 999}}), 0, 0, ENOENT, false},
      {"device blocked", control({{20, 0, 0, 910}}), 0x200, 0, ENOBUFS, false},
      {"device down", control({{20, 0, 0, 910}}), 0, 0x1, ENETDOWN, false},
      {"sent, the last record wins", control({{20, 0, 0, 999}, {24, 7, 3, 0}, {20, 0, 0, 911}}), 0, 0, 0, true},
  };
  size_t sent = 0;
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    // Both words are set afresh for each row, so a blocked or down device does not carry over to
    // the next one.
    d_.ifd.ifd_flags = row.dev_flags;
    d_.ifd.ifd_status = row.dev_status;
    EXPECT_EQ(send(so, f, row.ctl), row.error);
    // The running total also catches a row that returns the right error but still puts a frame on
    // the device.
    sent += row.sent;
    ASSERT_EQ(d_.frames.size(), sent);
  }
  EXPECT_EQ(d_.frames.back(), f) << "unchanged";
  // Unit 911 does not have IFL_LLC2, so that flag governs receiving and is not needed to send.
  EXPECT_EQ(d_.out_units.back(), 911u) << "named as the unit it leaves by";
}

TEST_F(sna, FramesReachTheSocketWithTheirUnitUnlessTheUnitRefusesSna) {
  struct socket *so = open();
  ASSERT_NE(so, nullptr);
  arrive(910, frame(10));  // enabled
  arrive(911, frame(11));  // no SNA flag: dropped
  arrive(999, frame(12));  // the unit is gone: delivered
  // The unit goes down after its frame was queued and the frame is still dropped, so the state
  // that counts is the one at the time of the run.
  units_[0].ifl_status |= 0x1;
  snaintr(nullptr);
  auto g = received(so);
  ASSERT_EQ(g.size(), 1u) << "a down unit and one without the flag drop theirs";
  // The words are length 20, level 0, type 1, the unit and a zero. Because the type is 1, handing
  // this record back unchanged to a send names no unit.
  EXPECT_EQ(g[0].ctl, (std::vector<uint32_t>{20, 0, 1, 999, 0}));
  EXPECT_EQ(g[0].data, frame(12));
  units_[0].ifl_status &= ~0x1u;
  arrive(910, frame(10));
  snaintr(nullptr);
  g = received(so);
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[1].ctl, (std::vector<uint32_t>{20, 0, 1, 910, 0}));
  EXPECT_EQ(g[1].data, frame(10));
}

TEST_F(sna, TheQueueHoldsTwoHundredAndARunTakesFiftyOne) {
  struct socket *so = open();
  ASSERT_NE(so, nullptr);
  // One frame more than the limit is offered, and the last is dropped, not queued.
  for (int i = 0; i < 201; i++) sna_recv_input(&units_[0], packet(frame()));
  EXPECT_EQ(sna_intrq.ifq_npkts, 200u);
  snaintr(nullptr);
  // 200 queued less the 51 taken by one run.
  EXPECT_EQ(sna_intrq.ifq_npkts, 149u);
  ASSERT_EQ(iso_rate_limited.size(), 1u);
  EXPECT_EQ(iso_rate_limited[0], NETISR_SNA);
  while (struct mbuf *m = ifq_dequeue(&sna_intrq)) m_freem(m);
  // The byte limit: 200,000 octets.
  for (int i = 0; i < 200; i++) sna_recv_input(&units_[0], packet(frame(1986)));
  // Each frame is 14 + 1986 = 2000 octets, so 100 of them reach 200,000 and the rest are dropped,
  // well before the limit of 200 packets.
  EXPECT_EQ(sna_intrq.ifq_npkts, 100u);
}

}  // namespace snat
