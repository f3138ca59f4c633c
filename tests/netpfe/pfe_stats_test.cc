// Interface statistics from the forwarding engines: the queue-counter
// records and their sums, per-object requests bound to the request
// tracker, the statistics requests on the wire and what their replies do,
// the relays to the master chassis over the replication socket, and the
// dispatcher of interface-management replies. Requests are read back at
// the forwarding-engine test peer over a real reliable-datagram
// connection; replies are built byte for byte by this directory's encoder
// and handed to the receive demultiplexer as from the engines.

#include "pfestat_fixture.h"

#include "../net/ifnet_fixture.h"
#include "../support/kernel_threads.h"
#include "kernel_names.h"
#include "idl/peer_idl.h"
#include "net/if_atm.h"
#include "net/if_fr.h"
#include "net/if_link_reply_calls.h"
#include "net/if_tree.h"
#include "netpfe/if_pfe_optics.h"
#include "netpfe/if_pfe_config.h"
#include "netpfe/if_pfe_qcount.h"
#include "netpfe/if_pfe_qstats.h"
#include "netpfe/if_pfe_stats.h"
#include "netpfe/if_pfe_tlv.h"
#include "netpfe/pfe_platform.h"
#include "hook_calls.h"
#include "netpfe/if_pfe.h"
#include "netpfe/pfestat.h"
#include "netpfe/if_pfe_objctx.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "netrtsock/rts_if_ifstate.h"
#include "netrtsock/rts_ifstats.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "netrtsock/rtsock.h"
#include "nettnp/rdp.h"
#include "platform/qrv_prodinfo.h"
#include "platform/qrv_syscaps.h"
#include "netrtsock/rtsm.h"
#include "sys/errno.h"
#include "sys/reboot.h"
#include "sys/malloc.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

// The Ethernet layer's reaction to a device change is only recorded: these
// tests see which replies ask for it.
extern "C" void __wrap_ether_ifchange(ifd_t *ifd, int what) {
  // The entry keeps the device, the `what` code and the function's name. Tests count calls by that
  // name string or compare the order of names, so the spelling here must match the one they look
  // for.
  if_pfe_hook_record("ether_ifchange", ifd, nullptr, static_cast<uint32_t>(what), nullptr, 0, 0);
}
// So is the FRF.16 links' reaction.
extern "C" void __wrap_mfr_bl_linkstate_ifd_change(ifd_t *ifd) {
  if_pfe_hook_record("mfr_bl_linkstate_ifd_change", ifd, nullptr, 0, nullptr, 0, 0);
}
// The operation is kept as the entry's number; the third argument is left unnamed and is not
// recorded.
extern "C" void __wrap_mfr_bl_ifd_change(ifd_t *ifd, int op, uint32_t) {
  if_pfe_hook_record("mfr_bl_ifd_change", ifd, nullptr, static_cast<uint32_t>(op), nullptr, 0, 0);
}

namespace tnpt {
namespace {

// ---- wire helpers ----

void put_at(bytes &b, size_t at, uint64_t v, int width) {
  // Writes past the end grow the buffer with zeros, so a field placed beyond a reply's nominal
  // length silently makes the reply longer. Bytes go most significant first: 0x1234 with width 2
  // stores 0x12 at `at` and 0x34 after it. Bits above the width are dropped.
  if (b.size() < at + width) b.resize(at + width, 0);
  for (int i = 0; i < width; i++) b[at + i] = static_cast<uint8_t>(v >> (8 * (width - 1 - i)));
}
// The inverse of put_at for big-endian fields. It reads through `at()`, so a packet shorter than
// expected throws and fails the test instead of yielding stray bytes.
uint64_t get_at(const bytes &b, size_t at, int width) {
  uint64_t v = 0;
  for (int i = 0; i < width; i++) v = v << 8 | b.at(at + i);
  return v;
}
// A payload of `len` zero bytes with big-endian fields set.
struct field {
  // Byte offset from the start of the payload, with the sub-message header not counted.
  size_t at;
  uint64_t v;
  // Width in bytes, at most 8 since the value is 64 bits.
  int width;
};
// Fields are applied in list order, so of two that overlap the later one wins.
bytes fixed(size_t len, std::initializer_list<field> fs) {
  bytes b(len, 0);
  for (const field &f : fs) put_at(b, f.at, f.v, f.width);
  return b;
}

// One sub-message taken out of a captured packet. The payload is a copy, so it outlives the packet
// it came from.
struct sub {
  uint16_t type, subtype;
  bytes payload;
};
// Walks the packet by the lengths its sub-messages announce. With a first payload of 12 bytes, its
// header is at 8, its payload at 16 and the next header at 28. A payload that announces more than
// the packet holds is clipped to what is there, and the walk then ends.
std::vector<sub> subs_of(const bytes &packet) {
  std::vector<sub> out;
  // The packet's own 8-byte header comes before the first sub-message.
  size_t off = 8;
  while (off + 8 <= packet.size()) {
    const uint16_t len = static_cast<uint16_t>(get_at(packet, off + 4, 2));
    sub s{static_cast<uint16_t>(get_at(packet, off, 2)), static_cast<uint16_t>(get_at(packet, off + 2, 2)),
          bytes(packet.begin() + off + 8, packet.begin() + std::min(packet.size(), off + 8 + len))};
    out.push_back(s);
    // The announced length leaves out the 8-byte header, so it is added here. That also moves the
    // walk on past a sub-message of length zero.
    off += 8 + len;
  }
  return out;
}

// Reads a published record in host byte order, unlike get_at, which reads wire order. The records
// are plain byte arrays, so the value is copied out rather than reached through a cast pointer
// that might be misaligned.
uint64_t rec64(const void *rec, size_t at) {
  uint64_t v;
  memcpy(&v, static_cast<const uint8_t *>(rec) + at, 8);
  return v;
}
uint32_t rec32(const void *rec, size_t at) {
  uint32_t v;
  memcpy(&v, static_cast<const uint8_t *>(rec) + at, 4);
  return v;
}

// The IFD stats reply: the counters by their reply offsets.
bytes ifd_reply(uint32_t index, uint16_t id, std::initializer_list<field> fs = {}) {
  // The index and the request identifier are written after the caller's fields, so an entry at
  // offset 0 or 296 in `fs` would be overwritten.
  bytes b = fixed(IF_REPLY_IFD_STATS_LEN, fs);
  put_at(b, 0, index, 4);
  put_at(b, 296, id, 2);
  return b;
}

// A queue-statistics reply: header, totals entry and n entries whose
// counter 0 (offset 80 of an entry) carries `base` + queue number.
bytes q_reply(uint32_t ifd, uint16_t id, uint32_t flags, uint32_t child, uint16_t first, uint16_t n, uint64_t base,
              uint32_t ifl = 0) {
  // 32 bytes of header and a 200-byte totals entry precede the queue entries, so entry i starts at
  // 232 + 200 * i. A reply for two queues is 632 bytes.
  bytes b(232 + 200 * n, 0);
  put_at(b, 0, ifd, 4);
  put_at(b, 4, ifl, 4);
  put_at(b, 8, flags, 4);
  put_at(b, 12, id, 2);
  put_at(b, 16, child, 4);
  put_at(b, 20, first, 2);
  put_at(b, 22, n, 2);
  put_at(b, 32 + 80, 1000, 8);  // totals, counter 0
  for (uint16_t i = 0; i < n; i++) {
    // The value follows the absolute queue number, so split replies continue one series: base 10
    // gives 10 and 11 for queues 0 and 1, and a second reply with `first` 2 gives 12 and 13.
    put_at(b, 232 + 200 * i + 80, base + first + i, 8);  // counter 0
    put_at(b, 232 + 200 * i + 16, 7, 4);                 // counter 2, 32 bits
  }
  return b;
}

// ---- the fixture ----

class Stats : public PeerIpc {
 protected:
  // The base fixture comes up first, and the layers are then emptied in case an earlier test left
  // requests or recorded calls in their globals. The product type is saved here for TearDown to
  // restore.
  void SetUp() override {
    PeerIpc::SetUp();
    if_pfe_msg_init();
    reset_layers();
    saved_product_ = qrv_product_type;
    h_ = std::make_unique<iftest::hierarchy>();
    ptype_.pt_stats_bits = 0x03;
    ptype_.pt_max_ipc_send = 16384;
    ptype_.pt_sockbuf = 65536;
  }
  // Notes the current length of the kernel log. Tests call it just before the step whose messages
  // they check.
  void mark_log() { log_start_ = kmem::log().size(); }
  // Takes the test's objects down from the inside out: statistics records, unit configuration,
  // device contexts, names, and at last the hierarchy. units_ and devs_ hold plain pointers
  // obtained from h_, so h_ must outlive every loop over them.
  void TearDown() override {
    for (ifl_t *l : units_)
      for (uint8_t **b : {&l->ifl_stats, &l->ifl_polstats, &l->ifl_stats_base})
        if (*b != nullptr) {
          // Freed under the type the test allocated it with. The loop goes over the addresses of
          // the three members, so the pointer is cleared in the unit itself and cannot be freed a
          // second time.
          kern_free(*b, M_IFSTAT);
          *b = nullptr;
        }
    for (ifd_t *d : devs_)
      if (d->ifd_stats_base != nullptr) {
        kern_free(d->ifd_stats_base, M_IFSTAT);
        d->ifd_stats_base = nullptr;
      }
    for (ifl_t *l : units_) (void)if_pfe_iflconfig_delete(l);
    for (ifd_t *d : devs_) if_pfe_ifd_context_free(d);
    // The device names leave the name tree with the hierarchy.
    for (ifd_t *d : devs_)
      if (ifd_find(d->ifd_name, static_cast<unsigned>(strlen(d->ifd_name))) == d) {
        // Reached only when the name still leads to this very device. The replacement test removes
        // a device itself and adds another under the same name; the old one is then skipped here
        // and the new one is removed on its own turn.
        d->ifd_controller = nullptr;  // the tests link controllers after adding
        ifd_remove(d);
      }
    reset_layers();
    // The current control block is a member of this fixture and points into curmsg_, so it is
    // withdrawn before the message is freed.
    rts_set_current_rtcb(nullptr);
    curmsg_.reset();
    // The relay tests make one of their own connections the replication socket. Clearing the
    // global keeps the next test from sending on a connection that is gone.
    if (replication_sock != nullptr) replication_sock = nullptr;
    qrv_cap_p->lcc_master_mc = 0;
    qrv_product_type = saved_product_;
    h_.reset();
    PeerIpc::TearDown();
  }
  // Brings the global state back to empty. It runs before and after each test and is static
  // because it touches no fixture member.
  static void reset_layers() {
    // The sleeper goes first: tests install one that calls a function object capturing their
    // locals by reference, and those locals are gone once the test body has returned.
    pfestat_sleeper = nullptr;
    for (struct pfestat_req *&r : pfestat_table)
      if (r != nullptr) {
        // A test that stopped half-way can leave a request that is still referenced, so the count
        // is forced to zero before the request is destroyed.
        r->refcnt = 0;
        pfestat_req_destroy(r);
      }
    pfestat_init(nullptr);
    if_pfe_hook_ncalls = 0;
    if_pfe_ifd_stats_reply_callback = nullptr;
    driver_calls().clear();
    driver_result() = 0;
  }

  // What the devices' driver was handed: each reply as it came, and the
  // answer it gives.
  struct driver_call {
    // One reply as the driver saw it. The payload is copied because the message buffer does not
    // belong to the driver callback.
    ifd_t *ifd;
    uint16_t subtype;
    bytes payload;
  };
  // Held in a function-local static because the driver table contains plain function pointers,
  // which carry no fixture instance. reset_layers empties it between tests.
  static std::vector<driver_call> &driver_calls() {
    static std::vector<driver_call> calls;
    return calls;
  }
  // What driver_ifdstat returns, 0 unless a test sets an errno through this reference.
  static int &driver_result() {
    static int result;
    return result;
  }
  // The payload starts right behind the 8-byte message header, and `length` is used as it stands
  // because the header is already in host order when a driver is called.
  static int driver_ifdstat(ifd_t *ifd, void *reply, int) {
    const auto *h = static_cast<const struct ipc_msg_hdr *>(reply);
    const auto *b = reinterpret_cast<const uint8_t *>(h + 1);
    driver_calls().push_back({ifd, h->subtype, bytes(b, b + h->length)});
    return driver_result();
  }
  static constexpr struct if_pfe_driver kDriver = {nullptr, driver_ifdstat, nullptr};

  // An engine serving `slot` that takes every interface message.
  struct pfe_peer *engine(uint32_t index, uint32_t slot, struct socket *so) {
    // `so` may be null. Tests that only feed replies need nothing but the peer's listener index,
    // while tests that read requests back need a real connection.
    struct pfe_peer *p = add_peer(10, index, PFE_PEER_CLASS_PFE, so);
    p->peer_slot = slot;
    // The peers share the fixture's type record by pointer, so a test that changes ptype_ after
    // making its engines changes what they are asked for.
    p->peer_ptype = &ptype_;
    for (int st = 0; st <= PFE_RCV_IFM_MAX_SUBTYPE; st++)
      p->peer_rcv_table[PFE_RCV_IFM_CODES + st] = PFE_RCV_SLOT_OR_ALL;
    return p;
  }
  // Two engines of slot 1 over one connection to the test peer.
  void two_engines() {
    // Both engines send over one connection, so sent() returns their requests as a single
    // sequence: engine 0's first, then engine 1's.
    so_ = connect_peer();
    e0_ = engine(0, 1, so_);
    e1_ = engine(1, 1, so_);
  }
  // Adds a device in slot 1, the slot two_engines() serves. Name and index must both be unused;
  // the replacement test removes the old device from both lookups before it calls this again.
  ifd_t *device(const char *name, uint16_t index, uint16_t queues = 0, uint32_t qflags = 0) {
    ifd_t *d = h_->device(name, index);
    d->ifd_media.ifm_fpc_slot = 1;
    d->ifd_flags |= IFDF_PRESENT;
    // A fresh generation number per call is what tells a re-added device from the earlier one with
    // the same name and index.
    d->ifd_gennum = next_gen_++;
    struct if_pfe_ifd_context *c = if_pfe_ifd_context_get(d);
    c->driver = &kDriver;
    // Queue count and flags are stored before ifd_q_stats_alloc runs, since that call is handed
    // only the device and has no other way to learn them.
    c->queues = queues;
    c->qflags = qflags;
    // A driver's device add gives a queued device its blocks.
    if (queues != 0) EXPECT_EQ(ifd_q_stats_alloc(d), 0);
    devs_.push_back(d);
    return d;
  }
  ifl_t *unit(ifd_t *d, uint32_t subunit, uint32_t index) {
    ifl_t *l = h_->unit(d, subunit, index);
    // Units draw from the same counter as devices, so no two objects a test makes this way share a
    // generation.
    l->ifl_gennum = next_gen_++;
    units_.push_back(l);
    return l;
  }

  // What reached the test peer since the last call.
  std::vector<sub> sent() {
    // received() returns the whole history, so seen_ remembers how many packets earlier calls
    // took. A call whose result is thrown away still moves that mark, which is how a test skips
    // requests it does not care about.
    std::vector<bytes> all = received();
    std::vector<sub> out;
    for (size_t i = seen_; i < all.size(); i++)
      for (sub &s : subs_of(all[i])) out.push_back(s);
    seen_ = all.size();
    return out;
  }
  // Wraps the payload in a complete packet and runs it through the receive handler in the caller's
  // thread. Counters can be checked as soon as it returns, and its result is the handler's own.
  int reply(struct pfe_peer *p, uint16_t subtype, const bytes &payload, uint16_t major = 3) {
    return if_pfe_msg_handler(chain_of(packet({submsg(major, subtype, payload)})), p->peer_listener_index);
  }
  // A sub-message exactly as given, its length unpadded.
  int reply_raw(struct pfe_peer *p, uint16_t subtype, const bytes &payload) {
    // Writes the 8-byte header by hand, so the length field is the payload's exact size: a
    // 116-byte payload is announced as 116. The tests for short replies depend on this, as padding
    // could bring a cut payload back to an acceptable length.
    bytes b;
    put16(b, 3);
    put16(b, subtype);
    put16(b, static_cast<uint32_t>(payload.size()));
    b.push_back(0xa1);
    b.push_back(0);
    b.insert(b.end(), payload.begin(), payload.end());
    return if_pfe_msg_handler(chain_of(packet_of(b)), p->peer_listener_index);
  }
  // The wire carries the identifier in two bytes, so it is narrowed here. pfestat_req_lookup takes
  // the full 32-bit value instead.
  static uint16_t id(struct pfestat_req *r) { return static_cast<uint16_t>(pfestat_req_id(r)); }
  // ETIMEDOUT from the lookup by identifier is the sign that a request takes no more replies. The
  // identifier is read from `r`, so this may be asked only while the request still exists.
  static bool finished(struct pfestat_req *r) {
    struct pfestat_req *out;
    return pfestat_req_get(id(r), &out) == ETIMEDOUT;
  }
  // Returns a snapshot: replies handled later do not alter it, so a test that wants newer counters
  // must call again.
  static struct if_pfe_ifstats published(const ifd_t *d) {
    struct if_pfe_ifstats s = {};
    memcpy(&s, d->ifd_stats, IF_PFE_IFSTATS_LEN);
    return s;
  }

  // A routing-socket request this thread serves, with its query state.
  void serve(uint16_t options, uint16_t selector, const bytes &msg = {}) {
    // Starting from a zeroed block means a second call replaces the first entirely. With an empty
    // `msg` the block carries no current message, even if curmsg_ still owns an older one.
    memset(&rtcb_, 0, sizeof rtcb_);
    query_ = {options, selector, 15};
    rtcb_.rtcb_pfestati = &query_;
    if (!msg.empty()) {
      struct mbuf *m = m_gethead(M_NOWAIT, MT_DATA);
      m_addclust(m, M_NOWAIT);
      memcpy(mtod(m, uint8_t *), msg.data(), msg.size());
      m->m_len = m->m_pkthdr.len = static_cast<int>(msg.size());
      // Frees the message of an earlier call. The control block was zeroed above and is pointed at
      // the new message on the next line, so nothing keeps the old address.
      curmsg_.reset(m);
      rtcb_.rtcb_curmsg = m;
    }
    // Publishes a pointer to a fixture member, so it has to be withdrawn before the fixture goes
    // away.
    rts_set_current_rtcb(&rtcb_);
  }
  struct mbuf_del {
    void operator()(struct mbuf *m) const { m_freem(m); }
  };

  std::unique_ptr<iftest::hierarchy> h_;
  std::vector<ifd_t *> devs_;
  std::vector<ifl_t *> units_;
  struct peertype_t ptype_ = {};
  struct socket *so_ = nullptr;
  // Set by two_engines(), or by hand in a test that wants a single engine; otherwise both stay
  // null.
  struct pfe_peer *e0_ = nullptr, *e1_ = nullptr;
  // Number of packets from the test peer that sent() has already handed out.
  size_t seen_ = 0;
  // Next generation number, advanced by device() and unit().
  uint32_t next_gen_ = 200;
  int saved_product_ = 0;
  struct rtcb rtcb_ = {};
  struct rts_pfe_query query_ = {};
  // Owns the message that rtcb_.rtcb_curmsg points to, and releases the whole chain with m_freem.
  std::unique_ptr<struct mbuf, mbuf_del> curmsg_;
};

// ---- queue counters and sums ----

using pfestats_qcounters = ::testing::Test;

// Fills the 14 counters with seed to seed + 13 and the 16 levels with values from seed + 100 to
// seed + 133. All thirty differ, so a sum that reads the wrong member shows up as a wrong value.
struct if_pfe_q_counter_vars distinct_record(uint64_t seed) {
  struct if_pfe_q_counter_vars q;
  for (int c = 0; c < 14; c++) q.qc_counter[c] = seed + c;
  for (int a = 0; a < 4; a++)
    for (int l = 0; l < 4; l++) q.qc_level[a][l] = seed + 100 + 10 * a + l;
  return q;
}

// Swaps the whole record, converts it back and compares with the host copy. Counters 0 to 11 and
// the four level arrays must be restored, while counters 12 and 13 must still be swapped.
TEST(pfestats_qcounters, ConversionLeavesCountersTwelveAndThirteenAsSent) {
  struct if_pfe_q_counter_vars q = distinct_record(0x0102030405060708ull);
  const struct if_pfe_q_counter_vars host = q;
  for (uint64_t &v : q.qc_counter) v = __builtin_bswap64(v);
  for (auto &arr : q.qc_level)
    for (uint64_t &v : arr) v = __builtin_bswap64(v);
  if_pfe_q_counter_vars_ntoh(&q);
  for (int c = 0; c < 12; c++) EXPECT_EQ(q.qc_counter[c], host.qc_counter[c]) << c;
  for (int c = 12; c < 14; c++) EXPECT_EQ(q.qc_counter[c], __builtin_bswap64(host.qc_counter[c])) << c;
  for (int a = 0; a < 4; a++)
    for (int l = 0; l < 4; l++) EXPECT_EQ(q.qc_level[a][l], host.qc_level[a][l]);
}

// Adds the block `a` twice, once as the first operand beside a block of no queues and once as the
// second beside a null pointer, so both kinds of missing operand must count as zero. Queue 1's
// counter 2 starts at 5: with the all flag it ends at 5 + 2 * 1002 = 2009, without it it stays 5.
TEST(pfestats_qcounters, BlockSumsFollowTheirGroups) {
  // Counters summed only when every counter is asked for.
  const bool all_only[14] = {0, 0, 1, 1, 0, 0, 1, 1, 0, 1, 0, 1, 0, 1};
  for (int all : {0, 1}) {
    SCOPED_TRACE(all);
    // The blocks come from the kernel allocator, so the smart pointer's deleter must be kern_free
    // with the statistics type and not `delete`.
    std::unique_ptr<struct if_pfe_q_counter_block, void (*)(void *)> t(if_pfe_q_counter_block_alloc(2),
                                                                        [](void *p) { kern_free(p, M_IFSTAT); });
    std::unique_ptr<struct if_pfe_q_counter_block, void (*)(void *)> a(if_pfe_q_counter_block_alloc(2),
                                                                        [](void *p) { kern_free(p, M_IFSTAT); });
    std::unique_ptr<struct if_pfe_q_counter_block, void (*)(void *)> empty(if_pfe_q_counter_block_alloc(0),
                                                                            [](void *p) { kern_free(p, M_IFSTAT); });
    a->qb_q[0] = distinct_record(10);
    a->qb_q[1] = distinct_record(1000);
    t->qb_q[1].qc_counter[2] = 5;
    if_add_pfe_q_counters_sum(t.get(), a.get(), empty.get(), all);
    if_add_pfe_q_counters_sum(t.get(), nullptr, a.get(), all);
    for (int q = 0; q < 2; q++)
      for (int c = 0; c < 14; c++) {
        const uint64_t before = q == 1 && c == 2 ? 5 : 0;
        const uint64_t want = (all || !all_only[c]) ? before + 2 * a->qb_q[q].qc_counter[c] : before;
        EXPECT_EQ(t->qb_q[q].qc_counter[c], want) << "queue " << q << " counter " << c;
      }
    for (int arr = 0; arr < 4; arr++) {
      // The first two level arrays are summed in either mode, the last two only with the all flag.
      // Array 1, level 3 of queue 0 holds 123 and therefore sums to 246.
      const bool summed = all || arr < 2;
      EXPECT_EQ(t->qb_q[0].qc_level[arr][3], summed ? 2 * a->qb_q[0].qc_level[arr][3] : 0) << "array " << arr;
    }
  }
}

// Gives each field of the entry its own value. The entry's fields are not laid out in counter
// order, so a crossed assignment would put a value under the wrong index.
TEST(pfestats_qcounters, ReplyEntryFeedsEveryCounter) {
  struct if_pfe_q_stats_entry e = {};
  e.qe_c3 = 3;
  e.qe_c7 = 7;
  e.qe_c2 = 0xfffffff2u;  // 32 bits, zero-extended
  e.qe_c6 = 6;
  e.qe_c9 = 9;
  e.qe_c11 = 11;
  e.qe_c13 = 13;
  e.qe_c0 = 100;
  e.qe_c1 = 101;
  e.qe_c4 = 104;
  e.qe_c5 = 105;
  e.qe_c8 = 108;
  e.qe_c10 = 110;
  e.qe_c12 = 112;
  for (int l = 0; l < 4; l++) {
    e.qe_a[l] = 200 + l;
    e.qe_b[l] = 300 + l;
    e.qe_c[l] = 400 + l;
    e.qe_d[l] = 500 + l;
  }
  struct if_pfe_q_counter_vars t = {};
  // The total starts at the 32-bit maximum, so adding 0xfffffff2 must carry into the upper half
  // and give 0x1fffffff1. A sum done in 32 bits, or a sign-extended operand, would give something
  // else.
  t.qc_counter[2] = 0xffffffffull;
  if_add_q_counters(&t, &e);
  const uint64_t want[14] = {100, 101, 0xffffffffull + 0xfffffff2u, 3, 104, 105, 6, 7, 108, 9, 110, 11, 112, 13};
  for (int c = 0; c < 14; c++) EXPECT_EQ(t.qc_counter[c], want[c]) << c;
  for (int l = 0; l < 4; l++) {
    EXPECT_EQ(t.qc_level[IF_PFE_QC_A][l], 200u + l);
    EXPECT_EQ(t.qc_level[IF_PFE_QC_B][l], 300u + l);
    EXPECT_EQ(t.qc_level[IF_PFE_QC_C][l], 400u + l);
    EXPECT_EQ(t.qc_level[IF_PFE_QC_D][l], 500u + l);
  }
}

// Allocates two records and adds a third, all-zero one with null blocks to the larger of them. The
// sum must cope with blocks that exist in one operand only and must create the lsi block in the
// total when it is needed.
TEST(pfestats_qcounters, CounterRecordSumsAndLsiBlock) {
  struct if_pfe_ifd_context ctx = {};
  ASSERT_EQ(if_pfe_ifd_tmp_counter_alloc(&ctx, 2, 0, 0, 0), 0);
  struct if_pfe_counters *total = ctx.tmp_counters;
  EXPECT_EQ(total->pc_ingress, nullptr) << "no ingress queues, no ingress block";
  EXPECT_EQ(total->pc_egress_rem, nullptr);
  ASSERT_EQ(total->pc_egress->qb_count, 2);
  ASSERT_EQ(total->pc_chassis->qb_count, 2);
  EXPECT_EQ(total->pc_lsi, nullptr);
  // The second allocation replaces the context's pointer while `total` stays valid and in use.
  // From here on the test owns both records and frees both at the end.
  ASSERT_EQ(if_pfe_ifd_tmp_counter_alloc(&ctx, 2, 2, 2, 2), 0);
  struct if_pfe_counters *b = ctx.tmp_counters;
  EXPECT_NE(b->pc_ingress, nullptr);
  EXPECT_NE(b->pc_ingress_rem, nullptr);
  struct if_pfe_counters a = {};
  for (int i = 0; i < IF_PFE_TRAFFIC_COUNTERS; i++) {
    a.pc_traffic[i] = 1 + i;
    b->pc_traffic[i] = 100;
  }
  b->pc_egress->qb_q[1].qc_counter[0] = 9;
  b->pc_egress->qb_q[1].qc_counter[3] = 9;  // summed only with the all flag
  ASSERT_EQ(if_pfe_counters_lsi_stats_alloc(b), 0);
  b->pc_lsi->lsi_counter[0] = 40;
  b->pc_lsi->lsi_counter[1] = 41;
  b->pc_lsi->lsi_counter[2] = 42;
  if_add_pfe_counters_sum(total, &a, b);
  for (int i = 0; i < IF_PFE_TRAFFIC_COUNTERS; i++) EXPECT_EQ(total->pc_traffic[i], 101u + i);
  EXPECT_EQ(total->pc_egress->qb_q[1].qc_counter[0], 9u);
  EXPECT_EQ(total->pc_egress->qb_q[1].qc_counter[3], 0u);
  ASSERT_NE(total->pc_lsi, nullptr) << "only the second record has lsi counters";
  EXPECT_EQ(total->pc_lsi->lsi_counter[0], 40u);
  EXPECT_EQ(total->pc_lsi->lsi_counter[1], 41u);
  EXPECT_EQ(total->pc_lsi->lsi_counter[2], 0u) << "the third is not summed";
  if_pfe_counters_free(total);
  if_pfe_counters_free(b);
}

// The update adds `plus` and subtracts `minus`. Passing the same record on both sides must change
// nothing, and a null `plus` counts as zero: 10 - 5 leaves 5 input bytes, and 0 - 1 output
// multicasts gives 2^64 - 1.
TEST(pfestats_qcounters, DifferenceUpdate) {
  struct if_pfe_ifstats total = {}, plus = {}, minus = {};
  total.is_ibytes = 10;
  total.is_s9 = 3;
  total.is_s1 = 77;
  plus.is_ibytes = minus.is_ibytes = 5;
  plus.is_s9 = minus.is_s9 = 2;
  plus.is_s1 = 1000;  // not one of the seven
  if_add_ifstats_diff(&total, &plus, &plus);
  EXPECT_EQ(total.is_ibytes, 10u);
  EXPECT_EQ(total.is_s9, 3u);
  EXPECT_EQ(total.is_s1, 77u);
  minus.is_omcast = 1;
  if_add_ifstats_diff(&total, nullptr, &minus);
  EXPECT_EQ(total.is_ibytes, 5u);
  EXPECT_EQ(total.is_s9, 1u);
  EXPECT_EQ(total.is_omcast, ~uint64_t{0}) << "below the subtrahend it wraps";
}

// ---- per-object requests ----

using pfestats_objreq = Stats;

TEST_F(pfestats_objreq, SizesBelowTheMinimumAreRefused) {
  ifd_t *d = device("ge-1/0/0", 5);
  ifl_t *l = unit(d, 0, 50);
  struct ifvc vc = {};
  vc.ifvc_ifl = l;
  struct ifvp vp = {};
  vp.ifvp_ifd = d;
  // Starts as a non-null pointer that is never followed, so the check below can see that a refused
  // allocation writes null to it.
  struct pfestat_req *r = reinterpret_cast<struct pfestat_req *>(1);
  EXPECT_EQ(ifd_pfestat_req_alloc(&r, 83, 0, nullptr, d), EINVAL);
  EXPECT_EQ(r, nullptr) << "the out request is cleared";
  EXPECT_EQ(ifd_ge_macstat_req_alloc(&r, 83, d), EINVAL);
  EXPECT_EQ(ifl_pfestat_req_alloc(&r, 83, 0, nullptr, l), EINVAL);
  EXPECT_EQ(ifvc_pfestat_req_alloc(&r, 75, 7, &vc), EINVAL);
  EXPECT_EQ(ifvp_pfestat_req_alloc(&r, 75, &vp), EINVAL);
  // 76 is the smallest size accepted for a circuit, as 75 was refused just above.
  ASSERT_EQ(ifvc_pfestat_req_alloc(&r, 76, 7, &vc), 0);
  ifvc_pfestat_req_free(r, &vc);
  // An aggregate request takes one slot per statistics peer of the product.
  const uint32_t saved_peers = nstats_peers;
  // A global read while the aggregate request is allocated, so it is set before the call and put
  // back at the end for later tests.
  nstats_peers = 2;
  ASSERT_EQ(ifd_ae_pfestat_req_alloc(&r, IF_PFESTAT_AE_SIZE, 0, nullptr, nullptr, d), 0);
  EXPECT_EQ(if_pfestat_ext_of(r)->ps_nslots, 2u);
  EXPECT_NE(if_pfestat_ext_of(r)->ps_slots, nullptr);
  ifd_pfestat_req_free(r, d);
  nstats_peers = saved_peers;
}

// Runs two waiters in one thread. The outer wait calls the sleeper instead of sleeping; the
// sleeper finds the pending request and waits on it too; that nested wait calls the sleeper again,
// which delivers the replies. Both waits then return from the same completed round.
TEST_F(pfestats_objreq, ASecondQueryJoinsThePendingRequest) {
  two_engines();
  ifd_t *d = device("ge-1/0/1", 6);
  struct pfestat_req *first;
  ASSERT_FALSE(ifd_pfestat_req_pending(d, &first));
  ASSERT_EQ(ifd_pfestat_req_alloc(&first, IF_PFESTAT_MIN_SIZE, 0, nullptr, d), 0);
  ASSERT_EQ(if_msg_ifd_stats(d, first), 0);
  ASSERT_EQ(sent().size(), 2u) << "one request to each engine";
  int depth = 0, inner = -1;
  // The sleeper is a plain function pointer and cannot capture, so it goes through this static.
  // The function object holds references to the test's locals and is valid only while the test
  // runs.
  static std::function<void(struct pfestat_req *)> during;
  during = [&](struct pfestat_req *r) {
    if (++depth == 1) {
      struct pfestat_req *joined;
      ASSERT_TRUE(ifd_pfestat_req_pending(d, &joined)) << "the first waiter left its request on the device";
      EXPECT_EQ(joined, r);
      EXPECT_TRUE(sent().empty()) << "joining sends nothing";
      inner = ifd_pfestat_req_wait(d, "ifdstat", joined);
    } else {
      // Offset 136 carries the output packets; 21 from each engine makes the 42 checked below.
      for (struct pfe_peer *e : {e0_, e1_}) EXPECT_EQ(reply(e, 5, ifd_reply(6, id(r), {{136, 21, 8}})), 0);
    }
  };
  pfestat_sleeper = [](struct pfestat_req *r, int) {
    during(r);
    return 0;
  };
  // Taken before the wait, because the last waiter releases the request and `first` must not be
  // read afterwards.
  const uint32_t first_id = pfestat_req_id(first);
  EXPECT_EQ(ifd_pfestat_req_wait(d, "ifdstat", first), 0);
  EXPECT_EQ(inner, 0) << "both waiters see the same result";
  EXPECT_EQ(published(d).is_opackets, 42u);
  struct pfestat_req *none;
  EXPECT_FALSE(ifd_pfestat_req_pending(d, &none)) << "the last waiter clears the device's pointer";
  EXPECT_EQ(pfestat_req_lookup(first_id), nullptr) << "and the request is gone";
}

TEST_F(pfestats_objreq, ARelayedQueryNeverJoins) {
  two_engines();
  ifd_t *d = device("ge-1/0/2", 7);
  struct pfestat_req *r;
  ASSERT_EQ(ifd_pfestat_req_alloc(&r, IF_PFESTAT_MIN_SIZE, 0, nullptr, d), 0);
  // Puts the request on the device by hand, as a waiter would. The first lookup proves it can be
  // joined, so the refusal that follows comes from the relay option alone.
  if_pfe_ifd_context_get(d)->stats_req = r;
  struct pfestat_req *joined;
  EXPECT_TRUE(ifd_pfestat_req_pending(d, &joined));
  serve(PFESTAT_CF_RELAY, 0x0405);
  EXPECT_FALSE(ifd_pfestat_req_pending(d, &joined));
  EXPECT_EQ(joined, nullptr);
  // The pointer is taken off before the request is freed, or the context would be left pointing at
  // released memory.
  if_pfe_ifd_context_get(d)->stats_req = nullptr;
  ifd_pfestat_req_free(r, d);
}

// Swaps the device while its request is being waited for. The replies carry the right index and
// identifier, so the generation number is what shows that the device behind index 8 is another
// one.
TEST_F(pfestats_objreq, AReplacedDeviceEndsTheWaitAndIsLeftAlone) {
  two_engines();
  ifd_t *d = device("ge-1/0/3", 8);
  struct pfestat_req *r;
  ASSERT_EQ(ifd_pfestat_req_alloc(&r, IF_PFESTAT_MIN_SIZE, 0, nullptr, d), 0);
  ASSERT_EQ(if_msg_ifd_stats(d, r), 0);
  ifd_t *again = nullptr;
  static std::function<void(struct pfestat_req *)> during;
  during = [&](struct pfestat_req *req) {
    // Both the index table and the name tree must let go of the old device before one with the
    // same index and name can be added. The old structure stays readable, as the generation check
    // further down relies on.
    ift_remove(&ifdevtable, 8);
    ifd_remove(d);
    again = device("ge-1/0/3", 8);
    for (struct pfe_peer *e : {e0_, e1_}) EXPECT_EQ(reply(e, 5, ifd_reply(8, id(req), {{136, 5, 8}})), 0);
  };
  pfestat_sleeper = [](struct pfestat_req *req, int) {
    during(req);
    return 0;
  };
  EXPECT_EQ(ifd_pfestat_req_wait(d, "ifdstat", r), ENOENT);
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again->ifd_gennum, d->ifd_gennum);
  EXPECT_EQ(published(again).is_opackets, 0u) << "the new device's counters are untouched";
  struct pfestat_req *none;
  EXPECT_FALSE(ifd_pfestat_req_pending(again, &none));
}

// With the no-wait option the wait returns EAGAIN at once and the request goes on collecting
// replies. `r` is still read for the second engine's reply, so it must survive the first.
TEST_F(pfestats_objreq, ANoWaitRequestRunsOn) {
  two_engines();
  ifd_t *d = device("ge-1/0/4", 9);
  serve(PFESTAT_CF_NOWAIT, 0);
  struct pfestat_req *r;
  ASSERT_EQ(ifd_pfestat_req_alloc(&r, IF_PFESTAT_MIN_SIZE, 0, nullptr, d), 0);
  ASSERT_EQ(if_msg_ifd_stats(d, r), 0);
  EXPECT_EQ(ifd_pfestat_req_wait(d, "ifdstat", r), EAGAIN);
  struct pfestat_req *none;
  EXPECT_FALSE(ifd_pfestat_req_pending(d, &none)) << "the device's pointer is unchanged";
  // The replies arrive outside the query that asked for them, so the control block is withdrawn
  // before they are delivered.
  rts_set_current_rtcb(nullptr);
  for (struct pfe_peer *e : {e0_, e1_}) EXPECT_EQ(reply(e, 5, ifd_reply(9, id(r), {{136, 4, 8}})), 0);
  EXPECT_EQ(published(d).is_opackets, 8u) << "the replies still reach the device";
}

TEST_F(pfestats_objreq, FamiliesOutsideTheTablesAreNeverFoundAgain) {
  ifd_t *d = device("ge-1/0/5", 10);
  ifl_t *l = unit(d, 0, 60);
  for (uint8_t af : {0, 62}) {
    SCOPED_TRACE(af);
    // A family on the stack that is never linked to the unit. Allocation goes by the structure
    // passed in, while post-processing has to look the family up again, and that is the step that
    // fails.
    iff_t fake = {};
    fake.iff_af = af;
    fake.iff_ifl = l;
    struct pfestat_req *r;
    ASSERT_EQ(iff_pfestat_req_alloc(&r, IF_PFESTAT_MIN_SIZE, 0, nullptr, &fake), 0);
    mark_log();
    iff_pfestat_postprocess(r, nullptr);
    EXPECT_TRUE(logged("Cannot find iff corresponding to req="));
    iff_pfestat_req_free(r, &fake);
  }
}

// ---- requests on the wire and their replies ----

using ifstats_wire = Stats;

// Follows one device request from the wire to the published record. Completion is tracked per
// engine, but the repeated reply's counters are still added: engine 0 counts twice and engine 1
// once, so each expected value is three times the one sent.
TEST_F(ifstats_wire, DeviceStatisticsSplitOverTwoEngines) {
  two_engines();
  ifd_t *d = device("ge-1/1/0", 11);
  struct if_pfe_ifd_context *c = if_pfe_ifd_context_get(d);
  // An attribute bit that must survive into the published flags: 0x183 is this 0x100 together with
  // 0x83.
  c->stat_attr = 0x100;
  ASSERT_NE(c->stats_resid = static_cast<struct if_pfe_ifstats *>(kern_malloc(sizeof(struct if_pfe_ifstats), M_IFSTAT,
                                                                            M_NOWAIT | M_ZERO)),
            nullptr);
  c->stats_resid->is_ipackets = 1000;
  struct pfestat_req *r;
  ASSERT_EQ(ifd_pfestat_req_alloc(&r, IF_PFESTAT_MIN_SIZE, 0, nullptr, d), 0);
  ASSERT_EQ(if_msg_ifd_stats(d, r), 0);
  std::vector<sub> out = sent();
  ASSERT_EQ(out.size(), 2u);
  for (const sub &s : out) {
    EXPECT_EQ(s.type, 3);
    EXPECT_EQ(s.subtype, 5);
    ASSERT_EQ(s.payload.size(), 12u);
    // A request is 12 bytes, with the device index at 0 and the identifier at 4. The engine
    // returns the identifier at a different offset, 296 in this reply.
    EXPECT_EQ(get_at(s.payload, 0, 4), 11u);
    EXPECT_EQ(get_at(s.payload, 4, 2), id(r));
  }
  // Fourteen different values, so a counter read from a neighbouring offset is noticed. The fields
  // at 192 and 196 are 4 bytes wide and the others 8.
  const std::initializer_list<field> counters = {{128, 1, 8}, {136, 2, 8}, {144, 3, 8}, {152, 4, 8},
                                                 {160, 5, 8}, {168, 6, 8}, {176, 7, 8}, {184, 8, 8},
                                                 {192, 9, 4}, {196, 10, 4}, {200, 11, 8}, {208, 12, 8},
                                                 {248, 13, 8}, {256, 14, 8}};
  EXPECT_EQ(reply(e0_, 5, ifd_reply(11, id(r), counters)), 0);
  EXPECT_FALSE(finished(r)) << "one engine still owes its reply";
  EXPECT_EQ(reply(e0_, 5, ifd_reply(11, id(r), counters)), 0);
  EXPECT_FALSE(finished(r)) << "a second reply from the same engine counts nothing";
  EXPECT_EQ(reply(e1_, 5, ifd_reply(11, id(r), counters)), 0);
  EXPECT_TRUE(finished(r));
  const struct if_pfe_ifstats s = published(d);
  // The residual 1000 is the starting value and is added once, not once per reply: 1000 + 3 * 1 =
  // 1003.
  EXPECT_EQ(s.is_ipackets, 1000u + 3 * 1) << "seeded from the residual counters";
  EXPECT_EQ(s.is_opackets, 6u);
  EXPECT_EQ(s.is_ibytes, 9u);
  EXPECT_EQ(s.is_obytes, 12u);
  EXPECT_EQ(s.is_s3, 15u);
  EXPECT_EQ(s.is_s1, 18u);
  EXPECT_EQ(s.is_s4, 21u);
  EXPECT_EQ(s.is_s2, 24u);
  EXPECT_EQ(s.is_s7, 27u);
  EXPECT_EQ(s.is_s8, 30u);
  EXPECT_EQ(s.is_s5, 33u);
  EXPECT_EQ(s.is_s6, 36u);
  EXPECT_EQ(s.is_imcast, 39u);
  EXPECT_EQ(s.is_omcast, 42u);
  EXPECT_EQ(s.is_flags, 0x183u) << "the statistics attribute with the published bits";
  EXPECT_NE(c->stats_stamp, 0u);
  EXPECT_EQ(reply(e1_, 5, ifd_reply(11, id(r), counters)), 0) << "a late reply is dropped quietly";
  EXPECT_EQ(published(d).is_opackets, 6u);
  // Nobody waited on this request, so finishing it did not release it and the test has to.
  pfestat_req_destroy(r);
}

struct correction_case {
  uint8_t media;
  // Sent at offset 264 of engine 1's reply; engine 0 sends zero there.
  uint64_t correction;
  uint64_t want_ipackets;
};

// The ten packets lose the correction only for media types 81 and 99: 10 - 3 = 7 and 10 - 4 = 6. A
// correction of 25 must stop at 0 instead of wrapping, and media type 1 ignores it and keeps 10.
TEST_F(ifstats_wire, CorrectionsClampAtZero) {
  // Two engines report 5 input packets each; the second one's correction
  // applies to the sum.
  const correction_case cases[] = {{81, 3, 7}, {81, 10, 0}, {81, 25, 0}, {99, 4, 6}, {1, 25, 10}};
  two_engines();
  // Advances with each case so that every device has its own index and name.
  uint16_t index = 20;
  for (const correction_case &k : cases) {
    SCOPED_TRACE(::testing::Message() << "media " << int(k.media) << " correction " << k.correction);
    const std::string name = "so-1/2/" + std::to_string(index);
    ifd_t *d = device(name.c_str(), index);
    d->ifd_media_type = k.media;
    struct pfestat_req *r;
    ASSERT_EQ(ifd_pfestat_req_alloc(&r, IF_PFESTAT_MIN_SIZE, 0, nullptr, d), 0);
    ASSERT_EQ(if_msg_ifd_stats(d, r), 0);
    for (struct pfe_peer *e : {e0_, e1_})
      EXPECT_EQ(reply(e, 5, ifd_reply(index, id(r), {{128, 5, 8}, {264, e == e1_ ? k.correction : 0, 8}})), 0);
    EXPECT_EQ(published(d).is_ipackets, k.want_ipackets);
    pfestat_req_destroy(r);
    index++;
  }
}

TEST_F(ifstats_wire, ErrorCountersAndLinkCode22) {
  // A single engine, so one reply completes the request and the expected values are those sent,
  // not doubled.
  so_ = connect_peer();
  e0_ = engine(0, 1, so_);
  ifd_t *d = device("t1-1/3/0", 30);
  d->ifd_media.ifd_link = 22;
  struct pfestat_req *r;
  ASSERT_EQ(ifd_pfestat_req_alloc(&r, IF_PFESTAT_MIN_SIZE, 0, nullptr, d), 0);
  ASSERT_EQ(if_msg_ifd_stats(d, r), 0);
  EXPECT_EQ(reply(e0_, 5,
                  ifd_reply(30, id(r),
                            {{8, 1, 4}, {16, 2, 4}, {24, 3, 4}, {32, 4, 4}, {40, 5, 4}, {48, 6, 4}, {56, 7, 4},
                             {72, 8, 4}, {80, 9, 4}, {88, 10, 4}, {96, 11, 4}, {136, 10, 8}, {152, 999, 8}})),
            0);
  // The first error counter gathers three reply fields, 1 + 5 + 6 = 12, and the last two of them
  // also appear on their own at positions 4 and 5. Nothing in the reply feeds position 6, and the
  // field at offset 56 ends up last.
  const uint32_t want[12] = {1 + 5 + 6, 2, 3, 4, 5, 6, 0, 8, 9, 10, 11, 7};
  for (int i = 0; i < 12; i++) EXPECT_EQ(rec32(d->ifd_stats2, 4 * i), want[i]) << "error counter " << i;
  // For link code 22 the reported output bytes, 999 here, are replaced by a value derived from the
  // packets: 10 * 52 = 520.
  EXPECT_EQ(published(d).is_obytes, 520u) << "52 bytes for each of the 10 output packets";
  pfestat_req_destroy(r);
}

// A request finishes only when every set of queues is complete for each engine. Four queues may
// come as two replies of two, and neither half finishes the set alone, so the last missing ingress
// set of engine 1 is what ends the round.
TEST_F(ifstats_wire, QueueRequestsAndTheirUniquifiers) {
  two_engines();
  ifd_t *d = device("xe-1/0/0", 40, 4, IF_PFE_QF_INGRESS | IF_PFE_QF_REMAINING);
  struct pfestat_req *r;
  ASSERT_EQ(ifd_pfestat_req_alloc(&r, IF_PFESTAT_MIN_SIZE, 0, nullptr, d), 0);
  ASSERT_EQ(if_msg_ifd_stats(d, r), 0);
  ASSERT_EQ(if_msg_ifd_bchip_stats(d, r), 0);
  std::vector<sub> out = sent();
  std::vector<std::pair<int, int>> got;
  // Device and bchip requests are filtered out. For the queue requests the two bytes at offset 6
  // tell the normal set, 0, from the remaining-traffic set, 1.
  for (const sub &s : out)
    if (s.subtype != 5 && s.subtype != 53) got.push_back({s.subtype, static_cast<int>(get_at(s.payload, 6, 2))});
  const std::vector<std::pair<int, int>> one = {{117, 0}, {164, 0}, {117, 1}, {164, 1}};
  std::vector<std::pair<int, int>> want = one;
  want.insert(want.end(), one.begin(), one.end());
  EXPECT_EQ(got, want) << "normal and remaining-traffic sets of both directions, to each engine";
  // Each engine's four complete replies: normal sets with uniquifier 1,
  // remaining sets (flag 0x100) with 2; the bchip reply with 0.
  for (struct pfe_peer *e : {e0_, e1_}) {
    EXPECT_EQ(reply(e, 5, ifd_reply(40, id(r))), 0);
    EXPECT_EQ(reply(e, 53, fixed(IF_REPLY_BCHIP_LEN, {{0, 40, 4}, {116, id(r), 2}, {16, 3, 4}})), 0);
    EXPECT_EQ(reply(e, 117, q_reply(40, id(r), 0, 0xffff, 0, 2, 10)), 0);
    EXPECT_EQ(reply(e, 117, q_reply(40, id(r), 0, 0xffff, 2, 2, 10)), 0);
    EXPECT_EQ(reply(e, 164, q_reply(40, id(r), 0, 0xffff, 0, 4, 20)), 0);
    EXPECT_EQ(reply(e, 117, q_reply(40, id(r), 0x100, 0xffff, 0, 4, 30)), 0);
    EXPECT_FALSE(finished(r));
    EXPECT_EQ(reply(e, 164, q_reply(40, id(r), 0x100, 0xffff, 0, 4, 40)), 0);
  }
  EXPECT_TRUE(finished(r)) << "every expected reply came in";
  const struct if_pfe_counters *done = &d->ifd_pfe->stats;
  ASSERT_NE(done->pc_egress, nullptr) << "post-processing kept the round's counters";
  EXPECT_EQ(done->pc_traffic[0], 6u) << "bchip value at 16 into counter 0, from both engines";
  for (uint16_t q = 0; q < 4; q++) {
    // Both engines send the same series, so each queue holds twice its value: queue 3 has 2 * 13 =
    // 26, put together from the second of the two split replies.
    EXPECT_EQ(done->pc_egress->qb_q[q].qc_counter[0], 2 * (10u + q));
    EXPECT_EQ(done->pc_egress->qb_q[q].qc_counter[2], 14u);
    EXPECT_EQ(done->pc_ingress->qb_q[q].qc_counter[0], 2 * (20u + q));
    EXPECT_EQ(done->pc_egress_rem->qb_q[q].qc_counter[0], 2 * (30u + q));
    EXPECT_EQ(done->pc_ingress_rem->qb_q[q].qc_counter[0], 2 * (40u + q));
  }
  // Each reply carries 1000 in its totals entry, yet the one starting at queue 2 and the ingress
  // ones must not add theirs. That leaves two replies from each of two engines.
  EXPECT_EQ(done->pc_totals.qc_counter[0], 4 * 1000u) << "totals from the egress replies that start at queue 0";
  pfestat_req_destroy(r);
}

TEST_F(ifstats_wire, UnitStatisticsPolicersAndBaseline) {
  two_engines();
  // Replaces the fixture's statistics bits after the engines were made, which works because they
  // point at the same type record.
  ptype_.pt_stats_bits = 0x04 | 0x08;
  ifd_t *d = device("ge-1/4/0", 50);
  ifl_t *l = unit(d, 3, 500);
  struct pfestat_req *r;
  ASSERT_EQ(ifl_pfestat_req_alloc(&r, IF_PFESTAT_MIN_SIZE, 0, nullptr, l), 0);
  ASSERT_EQ(if_msg_ifl_stats(l, r, 0), 0);
  std::vector<sub> out = sent();
  ASSERT_EQ(out.size(), 2u) << "no policer, so only unit statistics";
  EXPECT_EQ(out[0].subtype, 25);
  EXPECT_EQ(get_at(out[0].payload, 0, 4), 500u);
  EXPECT_EQ(get_at(out[0].payload, 6, 2), id(r));
  pfestat_req_destroy(r);

  // Configuring a policer on the unit adds a second request per engine, so four messages go out,
  // the two policer requests ahead of the two statistics requests.
  if_pfe_ifl_context_get(l)->l2pol = 1;
  // Allocated from the kernel allocator because TearDown releases it with kern_free.
  ASSERT_NE(l->ifl_stats_base = static_cast<uint8_t *>(kern_malloc(IF_PFE_IFSTATS_LEN, M_IFSTAT, M_NOWAIT | M_ZERO)),
            nullptr);
  struct if_pfe_ifstats base = {};
  base.is_ipackets = 10;
  base.is_ibytes = 100;
  base.is_opackets = 50;  // above what the engines report: the side restarts at 0
  base.is_obytes = 60;
  memcpy(l->ifl_stats_base, &base, IF_PFE_IFSTATS_LEN);
  ASSERT_EQ(ifl_pfestat_req_alloc(&r, IF_PFESTAT_MIN_SIZE, 0, nullptr, l), 0);
  ASSERT_EQ(if_msg_ifl_stats(l, r, 0), 0);
  out = sent();
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].subtype, 169);
  EXPECT_EQ(out[2].subtype, 25);
  for (struct pfe_peer *e : {e0_, e1_}) {
    EXPECT_EQ(reply(e, 169, fixed(IF_REPLY_L2POL_LEN, {{0, 500, 4}, {8, 11, 8}, {40, 15, 8}, {88, id(r), 2}})), 0);
    EXPECT_EQ(reply(e, 25,
                    fixed(IF_REPLY_IFL_STATS_LEN,
                          {{0, 500, 4}, {8, 20, 8}, {16, 300, 8}, {24, 7, 8}, {32, 70, 8}, {96, id(r), 2}})),
              0);
  }
  EXPECT_TRUE(finished(r));
  ASSERT_NE(l->ifl_stats, nullptr);
  const struct if_pfe_ifstats pub = [&] {
    struct if_pfe_ifstats s = {};
    memcpy(&s, l->ifl_stats, IF_PFE_IFSTATS_LEN);
    return s;
  }();
  // After each reply: packets less the baseline's, bytes less four bytes
  // a packet and the baseline's bytes.
  // Reply 1: ip 20 -> 10, ib 300 -> 300 - 40 - 100 = 160.
  // Reply 2: ip 10 + 20 = 30 -> 20, ib 160 + 300 = 460 -> 460 - 40 - 100 = 320.
  EXPECT_EQ(pub.is_ipackets, 20u);
  EXPECT_EQ(pub.is_ibytes, 320u);
  EXPECT_EQ(pub.is_opackets, 0u);
  EXPECT_EQ(pub.is_obytes, 0u);
  EXPECT_EQ(pub.is_flags & 0x85u, 0x85u);
  ASSERT_NE(l->ifl_polstats, nullptr);
  EXPECT_EQ(rec64(l->ifl_polstats, 0), 11u) << "policer counters are copied, not added";
  EXPECT_EQ(rec64(l->ifl_polstats, 32), 15u);
  struct if_pfe_ifstats b2;
  memcpy(&b2, l->ifl_stats_base, IF_PFE_IFSTATS_LEN);
  EXPECT_EQ(b2.is_opackets, 0u) << "the baseline follows counters that fell below it";
  EXPECT_EQ(b2.is_obytes, 0u);
  EXPECT_EQ(b2.is_ipackets, 10u);
  pfestat_req_destroy(r);
}

TEST_F(ifstats_wire, CircuitIndexFamiliesAndHealth) {
  two_engines();
  ifd_t *d = device("at-1/5/0", 60);
  ifl_t *l = unit(d, 0, 600);
  struct ifvc vc = {};
  vc.ifvc_ifl = l;
  vc.ifvc_num = 0x5a37;
  struct pfestat_req *r;
  ASSERT_EQ(ifvc_pfestat_req_alloc(&r, IF_PFESTAT_VC_MIN_SIZE, vc.ifvc_num, &vc), 0);
  ASSERT_EQ(if_msg_ifvc_stats(l, &vc, r), 0);
  std::vector<sub> out = sent();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].subtype, 82);
  ASSERT_EQ(out[0].payload.size(), 44u);
  // The circuit number is repacked for the wire. For 0x5a37, the low byte masked with 0xfc is
  // 0x34, shifted left by two it is 0xd0, and the top four bits, 5, fill the low end, giving 0xd5.
  EXPECT_EQ(get_at(out[0].payload, 4, 4), ((0x5a37u & 0xfc) << 2) | ((0x5a37u >> 12) & 0x0f));
  EXPECT_EQ(get_at(out[0].payload, 40, 2), id(r));
  pfestat_req_destroy(r);
  // The circuit lives on this stack frame, so its context has to go before the frame does.
  if_pfe_ifvc_ctx_free(&vc);  // as a circuit's deletion does

  iff_t *inet = h_->family(l, 2);
  ASSERT_EQ(iff_pfestat_req_alloc(&r, IF_PFESTAT_MIN_SIZE, 0, nullptr, inet), 0);
  EXPECT_EQ(if_msg_iff_stats(inet, r, 0), -1) << "only the VPLS family has statistics";
  EXPECT_TRUE(sent().empty());
  pfestat_req_destroy(r);

  d->ifd_media_type = 64;
  if_pfe_ifd_context_get(d)->opts.trace_flags |= IF_PFE_TRACE_DEBUG;
  // Static because the callback is a captureless function pointer and needs somewhere lasting to
  // leave the status it was given.
  static uint32_t health;
  if_pfe_ifd_context_get(d)->health[0] = [](ifd_t *, uint32_t s) { health = s; };
  mark_log();
  EXPECT_EQ(reply(e0_, 154, fixed(8, {{0, 60, 4}, {4, 2, 4}})), 0);
  EXPECT_EQ(health, 2u);
  EXPECT_TRUE(logged("ifd at-1/5/0 #60 HEALTH STATUS DOWN\n"));
  EXPECT_EQ(reply(e0_, 154, fixed(8, {{0, 60, 4}, {4, 1, 4}})), 0);
  EXPECT_TRUE(logged("HEALTH STATUS UP\n"));
}

// ---- the reply dispatcher ----

using ifm_reply = Stats;

// A subtype that cannot be dispatched is logged and answered with 0, whether it is past the table
// or an empty slot in it. A known subtype for an index that has no device is an error instead.
TEST_F(ifm_reply, UnknownSubtypes) {
  struct pfe_peer *p = engine(0, 1, nullptr);
  mark_log();
  EXPECT_EQ(reply(p, 204, bytes(4, 0)), 0);
  EXPECT_TRUE(logged("if_pfe_msg: msg subtype out of bounds (204)\n"));
  EXPECT_EQ(reply(p, 40, bytes(4, 0)), 0);
  EXPECT_TRUE(logged("if_pfe_msg: Nothing registered for msg subtype (40)\n"));
  EXPECT_EQ(reply(p, 5, ifd_reply(99, 1)), EINVAL) << "a reply for a missing device";
}

// Every fixed layout one word short, and the lists that announce more
// than they carry: refused before anything is converted or counted.
struct short_case {
  const char *name;
  uint16_t subtype;
  bytes payload;
};

// Each case goes out through reply_raw with its exact length and must come back as EINVAL. The
// checks after the loop then look at the places a half-processed reply would have touched,
// including the request, which must still be waiting.
TEST_F(ifm_reply, ShortAndOverAnnouncingRepliesAreRefused) {
  two_engines();
  ifd_t *d = device("ge-1/6/0", 70, 4);
  ifl_t *l = unit(d, 0, 700);
  struct pfestat_req *r;
  ASSERT_EQ(ifd_pfestat_req_alloc(&r, IF_PFESTAT_MIN_SIZE, 0, nullptr, d), 0);
  // Sending this request sets up the device's temporary counters, which must exist for the checks
  // at the end to read them.
  ASSERT_EQ(if_msg_ifd_bchip_stats(d, r), 0);
  (void)sent();
  const uint16_t i = id(r);
  auto cut = [](bytes b, size_t n) {
    b.resize(b.size() - n);
    return b;
  };
  // The queue case announces two entries and carries one, since one entry is 200 bytes. The
  // negotiated-media case announces three 12-byte entries and carries two.
  const short_case cases[] = {
      {"ifd stats", 5, cut(ifd_reply(70, i, {{136, 1, 8}}), 4)},
      {"ifl stats", 25, fixed(96, {{0, 700, 4}, {8, 1, 8}})},
      {"bchip", 53, fixed(116, {{0, 70, 4}, {16, 1, 4}})},
      {"circuit", 82, fixed(40, {{0, 700, 4}})},
      {"path", 116, fixed(72, {{0, 70, 4}})},
      {"family", 139, fixed(80, {{0, 700, 4}})},
      {"health", 154, fixed(4, {{0, 70, 4}})},
      {"policer", 169, fixed(88, {{0, 700, 4}})},
      {"queue head", 117, cut(q_reply(70, i, 0, 0xffff, 0, 0, 0), 4)},
      {"queue entries", 117, cut(q_reply(70, i, 0, 0xffff, 0, 2, 5), 200)},
      {"negotiated head", 183, fixed(4, {{0, 1, 4}})},
      {"negotiated entries", 183, fixed(8 + 12 * 2, {{0, 3, 4}, {8, 70, 4}})},
  };
  for (const short_case &k : cases) {
    SCOPED_TRACE(k.name);
    const bytes before(d->ifd_stats2, d->ifd_stats2 + IFD_STATS2_SIZE);
    EXPECT_EQ(reply_raw(e0_, k.subtype, k.payload), EINVAL);
    EXPECT_EQ(bytes(d->ifd_stats2, d->ifd_stats2 + IFD_STATS2_SIZE), before);
  }
  const struct if_pfe_counters *t = if_pfe_ifd_context_get(d)->tmp_counters;
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->pc_traffic[0], 0u) << "no counter changed";
  EXPECT_EQ(t->pc_egress->qb_q[0].qc_counter[0], 0u);
  EXPECT_EQ(if_pfe_ifd_context_get(d)->negotiated_media, 0u);
  EXPECT_EQ(l->ifl_polstats, nullptr);
  EXPECT_FALSE(finished(r));
  pfestat_req_destroy(r);
}

// A reply whose queues start at 6 and number 4 would reach 10 on a device of 8, so it is refused
// and none of its counters are added. It must also leave the engine's progress alone: queues 0 to
// 5 and then 6 and 7 still complete the set.
TEST_F(ifm_reply, InconsistentQueueCountsAreRefusedWithTheirWarning) {
  two_engines();
  ifd_t *d = device("ge-1/6/1", 71, 8);
  struct pfestat_req *r;
  ASSERT_EQ(ifd_pfestat_req_alloc(&r, IF_PFESTAT_MIN_SIZE, 0, nullptr, d), 0);
  ASSERT_EQ(if_msg_ifd_bchip_stats(d, r), 0);
  mark_log();
  EXPECT_EQ(reply(e0_, 117, q_reply(71, id(r), 0, 0xffff, 6, 4, 1)), EINVAL);
  EXPECT_TRUE(logged("ge-1/6/1: inconsistent number of egress aggregate queues in IFD queue statistics, "
                     "device 8, message 4, accumulated 10\n"));
  EXPECT_EQ(if_pfe_ifd_context_get(d)->tmp_counters->pc_egress->qb_q[6].qc_counter[0], 0u);
  // The reply that brings the count to the device's is the one accounted.
  EXPECT_EQ(reply(e0_, 117, q_reply(71, id(r), 0, 0xffff, 0, 6, 1)), 0);
  EXPECT_EQ(reply(e0_, 53, fixed(IF_REPLY_BCHIP_LEN, {{0, 71, 4}, {116, id(r), 2}})), 0);
  EXPECT_EQ(reply(e1_, 53, fixed(IF_REPLY_BCHIP_LEN, {{0, 71, 4}, {116, id(r), 2}})), 0);
  // Progress is kept per engine. Engine 1 finishes with one reply of eight queues while engine 0
  // is still short of two.
  EXPECT_EQ(reply(e1_, 117, q_reply(71, id(r), 0, 0xffff, 0, 8, 1)), 0);
  EXPECT_FALSE(finished(r)) << "engine 0 has sent six of its eight queues";
  EXPECT_EQ(reply(e0_, 117, q_reply(71, id(r), 0, 0xffff, 6, 2, 1)), 0);
  EXPECT_TRUE(finished(r));
  pfestat_req_destroy(r);
}

TEST_F(ifm_reply, PathReplyByteSevenIsTheUniquifier) {
  two_engines();
  ifd_t *d = device("at-1/7/0", 72);
  // Static because the device keeps this address and is taken down after the test body has
  // returned.
  static struct aifd aifd;
  aifd = {};
  d->ifd_kind_words[0] = reinterpret_cast<uintptr_t>(&aifd);
  // The path queues its replication record.
  if (rts_ifstate_registry == nullptr) rts_ifstate_kern_init(nullptr);
  if (rts_ifstate_methods_of(RTS_IFSTATE_IFD) == nullptr) rts_if_ifstate_init(nullptr);
  struct atmvp_req vreq = {};
  vreq.vpi = 9;
  struct atmvp *avp = nullptr;
  ASSERT_EQ(atm_vpconfig(d, IFOP_ADD, &vreq, &avp), 0);
  struct ifvp &vp = avp->avp_ifvp;
  struct pfestat_req *r;
  ASSERT_EQ(ifvp_pfestat_req_alloc(&r, IF_PFESTAT_VC_MIN_SIZE, &vp), 0);
  // The expectation is entered by hand instead of sending a request: one reply of subtype 116 with
  // uniquifier 1, from engine 0 only.
  ASSERT_EQ(pfestat_req_expect(r, 3, 116, 1, 1u << e0_->peer_listener_index, 0), 0);
  const bytes p0 = fixed(IF_REPLY_IFVP_LEN, {{0, 72, 4}, {6, 9, 1}, {7, 0, 1}, {16, 33, 8}, {72, id(r), 2}});
  EXPECT_EQ(reply(e0_, 116, p0), 0);
  EXPECT_FALSE(finished(r)) << "uniquifier 0 was not expected";
  bytes p1 = p0;
  // Any mismatch with byte 7 would leave the request open. The value 0xff satisfies the
  // expectation registered with uniquifier 1, which the zero byte did not.
  p1[7] = 0xff;
  // The traced device names the path's post-processing.
  if_pfe_ifd_context_get(d)->opts.trace_flags |= IF_PFE_TRACE_DEBUG;
  mark_log();
  EXPECT_EQ(reply(e0_, 116, p1), 0);
  EXPECT_TRUE(finished(r));
  EXPECT_TRUE(logged("ifvp_pfestat_postprocess: Post process req id=" + std::to_string(id(r)) +
                     " relay id=0 cflags = " + std::to_string(r->cflags) + "\n"));
  if_pfe_ifd_context_get(d)->opts.trace_flags &= ~IF_PFE_TRACE_DEBUG;
  const uint8_t *pub = if_pfe_ifvp_ctx_get(&vp)->vp_published;
  ASSERT_NE(pub, nullptr);
  // Both replies carried 33, so a sum would have shown 66.
  EXPECT_EQ(rec64(pub, 0), 33u) << "set, not added";
  EXPECT_EQ(rec32(pub, 32) & 0x5u, 0x5u);
  bytes other = p1;
  // Byte 6 names the path by its identifier. The device has only path 9, so 10 finds nothing.
  other[6] = 10;
  ASSERT_EQ(ifvp_pfestat_req_alloc(&r, IF_PFESTAT_VC_MIN_SIZE, &vp), 0);
  put_at(other, 72, id(r), 2);
  ASSERT_EQ(pfestat_req_expect(r, 3, 116, 1, 1u << e0_->peer_listener_index, 0), 0);
  EXPECT_EQ(reply(e0_, 116, other), EINVAL) << "no path with that identifier";
  pfestat_req_destroy(r);
  // The path goes as a daemon's delete takes it: its record leaves the
  // change queue's live entries before the device is freed.
  EXPECT_EQ(atm_vpconfig(d, IFOP_DELETE, &vreq, nullptr), 0);
}

// A frame-relay unit on a device that keeps a channel table names its
// circuit by the engines' channel; any other unit by the circuit's
// identifier.
TEST_F(ifm_reply, CircuitRepliesNameTheCircuitByChannelOrIdentifier) {
  // The circuit has channel 77 and identifier 16, two different numbers, so the one that finds it
  // shows which lookup was used.
  struct pfe_peer *p = engine(0, 1, nullptr);
  ifd_t *d = device("t1-1/8/0:1", 73);
  ifl_t *l = unit(d, 0, 730);
  static struct dlci_node n;
  n = {};
  n.dn_chan_index = 77;
  struct ifvc &vc = n.dn_ifvc;
  ifvc_add(l, &vc, 16);
  // Makes a request that expects a single circuit reply from this engine. An answered request is
  // finished, so each accepted answer needs a new one.
  auto ask = [&] {
    struct pfestat_req *r = nullptr;
    EXPECT_EQ(ifvc_pfestat_req_alloc(&r, IF_PFESTAT_VC_MIN_SIZE, vc.ifvc_num, &vc), 0);
    EXPECT_EQ(pfestat_req_expect(r, 3, 82, 0, 1u << p->peer_listener_index, 0), 0);
    return r;
  };
  auto answer = [&](struct pfestat_req *r, uint32_t circuit) {
    return reply(p, 82, fixed(IF_REPLY_IFVC_LEN, {{0, 730, 4}, {4, circuit, 4}, {8, 5, 8}, {40, id(r), 2}}));
  };
  // Reads counter 2, at offset 16, of the record still being built up, or 0 when no record exists
  // yet.
  auto counter2 = [&] {
    const uint8_t *rec = if_pfe_ifvc_ctx_get(&vc)->vc_inprog;
    return rec != nullptr ? rec64(rec, 16) : 0;
  };
  l->ifl_encap = 2;
  static uint64_t channels[8];  // the device's channel context, not read here
  d->ifc = reinterpret_cast<struct ifc *>(channels);
  struct pfestat_req *r = ask();
  EXPECT_EQ(answer(r, 16), EINVAL) << "the identifier is not the channel";
  pfestat_req_destroy(r);
  r = ask();
  // The traced device names the circuit's post-processing.
  if_pfe_ifd_context_get(d)->opts.trace_flags |= IF_PFE_TRACE_DEBUG;
  mark_log();
  EXPECT_EQ(answer(r, 77), 0);
  EXPECT_TRUE(finished(r));
  EXPECT_TRUE(logged("ifvc_pfestat_postprocess: Post process req id=" + std::to_string(id(r)) +
                     " relay id=0 cflags = " + std::to_string(r->cflags) + "\n"));
  if_pfe_ifd_context_get(d)->opts.trace_flags &= ~IF_PFE_TRACE_DEBUG;
  EXPECT_EQ(counter2(), 5u) << "found by its channel";
  // Without a channel table the same unit is looked up by identifier, so 16, refused before, is
  // now accepted. Its 5 is added to the earlier 5.
  d->ifc = nullptr;
  r = ask();
  EXPECT_EQ(answer(r, 16), 0) << "without a channel table: by identifier";
  EXPECT_TRUE(finished(r));
  EXPECT_EQ(counter2(), 10u);
  for (int i : {0, 1})  // the cleared-statistics pair the add may have made
    if (vc.ifvc_stats[i] != nullptr) {
      kern_free(vc.ifvc_stats[i], M_IFSTAT);
      vc.ifvc_stats[i] = nullptr;
    }
  ifvc_remove(&vc);
}

// A unit's queue reply replaces the queues it carries; its block word
// goes to the head of the egress block even when the reply is for the
// ingress queues.
TEST_F(ifm_reply, UnitQueueRepliesReplaceTheirQueues) {
  struct pfe_peer *p = engine(0, 1, nullptr);
  ifd_t *d = device("ge-1/9/0", 74, 4, IF_PFE_QF_INGRESS);
  d->ifd_options |= IFD_OPT_SHARED_SCHED;
  ifl_t *l = unit(d, 0, 740);
  ASSERT_EQ(if_pfe_ifl_qstats_alloc(if_pfe_ifl_context_get(l), 4, 4), 0);
  struct if_pfe_ifl_qstats *q = l->ifl_pfe->qstats;
  // Leftovers in two counters tell replacing from adding: the reply sets counter 0 of queue 1 to
  // 50 + 1 = 51, and counter 5, which it sends as zero, must lose its 999.
  q->ingress->qb_q[1].qc_counter[0] = 999;  // what an earlier round left
  q->ingress->qb_q[1].qc_counter[5] = 999;
  struct pfestat_req *r;
  ASSERT_EQ(ifl_pfestat_req_alloc(&r, IF_PFESTAT_MIN_SIZE, 0, nullptr, l), 0);
  // For unit queue replies the uniquifier is the unit's index, 740, so replies for different units
  // cannot complete each other.
  ASSERT_EQ(pfestat_req_expect(r, 3, 165, 740, 1u << p->peer_listener_index, 0), 0);
  bytes b = q_reply(74, id(r), 0x31, 0, 0, 4, 50, 740);
  put_at(b, 24, 0x0a0b0c0d, 4);  // the block word
  EXPECT_EQ(reply(p, 165, b), 0);
  EXPECT_TRUE(finished(r)) << "the reply that carries every queue is accounted with the unit";
  EXPECT_EQ(q->flags, 0x31u);
  EXPECT_EQ(q->ingress->qb_q[1].qc_counter[0], 51u);
  EXPECT_EQ(q->ingress->qb_q[1].qc_counter[5], 0u) << "replaced, not added";
  uint32_t word;
  memcpy(&word, q->egress->qb_pad + 2, 4);
  EXPECT_EQ(word, 0x0a0b0c0du) << "the egress block's head";
  memcpy(&word, q->ingress->qb_pad + 2, 4);
  EXPECT_EQ(word, 0u);
  // The word is stored in the block's head, so the queue counts are read again to show they were
  // not overwritten.
  EXPECT_EQ(q->egress->qb_count, 4);
  EXPECT_EQ(q->ingress->qb_count, 4);
}

// Entry i names device 100 + i. Entry 127, the last one handled, is index 227, and entry 128 is
// index 228. Only 227 exists among the first 128, so a single controller notification is expected,
// and the entries without a device must not stop the walk.
TEST_F(ifm_reply, BulkMediaHandlesTheFirst128Entries) {
  struct pfe_peer *p = engine(0, 1, nullptr);
  ifd_t *last = device("ge-2/0/0", 227);
  ifd_t *beyond = device("ge-2/0/1", 228);
  struct if_msg_ifd_mup_down devs[200] = {};
  for (uint32_t i = 0; i < 200; i++) {
    devs[i].ifd_index = 100 + i;
    devs[i].flags = 0x2;
  }
  struct if_msg_ifd_bulk_mup_down rec = {devs, 200};
  // Two hundred entries are more than the receive buffer holds: the list
  // goes to the dispatcher as a sub-message of its own.
  bytes b(8 + 8192);
  const uint32_t n = idr_encode_if_msg_ifd_bulk_mup_down_0(&rec, b.data() + 8, 8192);
  ASSERT_GT(n, 0u);
  b.resize(8 + n);
  // The header is given in host order, since this call enters behind the demultiplexer that would
  // normally convert it.
  const struct ipc_msg_hdr h = {3, 90, static_cast<uint16_t>(n), 0xa1, 0};
  memcpy(b.data(), &h, sizeof h);
  mark_log();
  EXPECT_EQ(if_pfe_msg_if_reply(reinterpret_cast<struct ipc_msg_hdr *>(b.data()), p->peer_listener_index), 0);
  EXPECT_TRUE(last->ifd_status & 0x1);
  EXPECT_TRUE(last->ifd_flags & IFDF_HARDDOWN);
  EXPECT_FALSE(beyond->ifd_status & 0x1) << "entry 128 is past the limit";
  EXPECT_EQ(if_pfe_hook_count("if_pfe_ctlr_mdown"), 1);
  EXPECT_TRUE(logged("IFD[126] idx 226 is NULL"));
  EXPECT_FALSE(logged("IFD[128]"));
  EXPECT_EQ(reply(p, 90, fixed(4, {{0, 5, 4}})), EINVAL) << "a list that announces more than it carries";
}

// A list of 40 alarms is cut off at 32, and each one reaches the driver as a single alarm message.
// alarm32[0] carries the entry's number, so a lost, repeated or reordered entry shows up in the
// payload.
TEST_F(ifm_reply, BulkAlarmsReachTheDriversOneByOne) {
  struct pfe_peer *p = engine(0, 1, nullptr);
  device("so-2/1/0", 80);
  struct if_msg_ifd_alarm_cmd devs[40] = {};
  for (uint32_t i = 0; i < 40; i++) {
    devs[i].ifd_index = 80;
    devs[i].alarm32[0] = i;
  }
  struct if_msg_ifd_bulk_alarm_cmd rec = {devs, 40};
  bytes b(8192);
  const uint32_t n = idr_encode_if_msg_ifd_bulk_alarm_cmd_0(&rec, b.data(), static_cast<uint32_t>(b.size()));
  ASSERT_GT(n, 0u);
  b.resize(n);
  EXPECT_EQ(reply(p, 91, b), 0);
  ASSERT_EQ(driver_calls().size(), 32u);
  for (uint32_t i = 0; i < 32; i++) {
    const driver_call &c = driver_calls()[i];
    EXPECT_EQ(c.subtype, IF_MSG_IFD_ALARM_ASSERT);
    EXPECT_EQ(get_at(c.payload, 0, 4), 80u);
    EXPECT_EQ(get_at(c.payload, 12, 4), i);
  }
}

// Media up and down for a channel device under a controller. While the controller is down, an up
// event must not raise the channel; it only clears the hold bit and calls no hook. With the
// controller up, the same message clears the down state and runs the three reactions in a fixed
// order.
TEST_F(ifm_reply, MediaEventsReachTheDeviceRecords) {
  struct pfe_peer *p = engine(0, 1, nullptr);
  ifd_t *ctl = device("ct3-2/2/0", 90);
  ctl->ifd_media.ifm_class = 38;
  ifd_t *ch = device("t1-2/2/0:1", 91);
  ch->ifd_controller = ctl;
  ch->ifd_media.ifd_link = 3;  // an Ethernet link
  ch->ifd_status = 0x1;
  ch->ifd_flags = IFDF_HARDDOWN | 0x4000;
  ctl->ifd_status = 0x1;
  EXPECT_EQ(reply(p, 8, fixed(4, {{0, 91, 4}})), 0);
  EXPECT_EQ(ch->ifd_flags, IFDF_HARDDOWN) << "a down controller parent: only the hold bit goes";
  EXPECT_TRUE(ch->ifd_status & 0x1);
  EXPECT_EQ(if_pfe_hook_ncalls, 0);
  ctl->ifd_status = 0;
  // The media-change time the trace shows is the wall clock's: uptime
  // plus the boot time.
  const struct timeval saved_boot = boottime;
  // A boot time far from zero separates the two clocks: a stamp taken from uptime alone would be
  // much smaller than 1700000000.
  boottime = {1700000000, 0};
  if_pfe_ifd_context_get(ch)->opts.trace_flags |= IF_PFE_TRACE_DEBUG;
  const size_t from = kmem::log().size();
  EXPECT_EQ(reply(p, 8, fixed(4, {{0, 91, 4}})), 0);
  boottime = saved_boot;
  if_pfe_ifd_context_get(ch)->opts.trace_flags &= ~IF_PFE_TRACE_DEBUG;
  const std::string marked = "ifd t1-2/2/0:1 #91 MARKED UP (not HARDDOWN) TIME ";
  unsigned long stamped = 0;
  // Looks for the trace line by its prefix and parses the number behind it. If the line is
  // missing, `stamped` stays 0 and the lower bound fails.
  for (size_t i = from; i < kmem::log().size(); i++)
    if (kmem::log()[i].second.rfind(marked, 0) == 0) stamped = std::stoul(kmem::log()[i].second.substr(marked.size()));
  EXPECT_GE(stamped, 1700000000ul) << "uptime alone";
  EXPECT_LT(stamped, 1700000000ul + 86400);
  EXPECT_FALSE(ch->ifd_status & 0x1);
  EXPECT_FALSE(ch->ifd_flags & IFDF_HARDDOWN);
  std::vector<std::string> calls;
  for (int i = 0; i < if_pfe_hook_ncalls; i++) calls.push_back(if_pfe_hook_calls[i].what);
  // The order matters as well as the names; the comparison is of the whole sequence.
  const std::vector<std::string> up = {"mfr_bl_linkstate_ifd_change", "if_pfe_ctlr_mup", "ether_ifchange"};
  EXPECT_EQ(calls, up);
  if_pfe_hook_ncalls = 0;
  EXPECT_EQ(reply(p, 9, fixed(4, {{0, 91, 4}})), 0);
  EXPECT_TRUE((ch->ifd_status & 0x1) && (ch->ifd_flags & IFDF_HARDDOWN));
  EXPECT_EQ(if_pfe_hook_count("ether_ifchange"), 0) << "a single media down does not call it";
  EXPECT_EQ(if_pfe_hook_count("if_pfe_ctlr_mdown"), 1);

  // The Ethernet reaction follows the link type, not the device class byte.
  ch->ifd_media.ifd_link = 0;
  ch->ifd_media.ifm_class = 3;
  if_pfe_hook_ncalls = 0;
  EXPECT_EQ(reply(p, 8, fixed(4, {{0, 91, 4}})), 0);
  EXPECT_EQ(if_pfe_hook_count("if_pfe_ctlr_mup"), 1);
  EXPECT_EQ(if_pfe_hook_count("ether_ifchange"), 0) << "not an Ethernet link";
  ch->ifd_media.ifm_class = 0;

  ifl_t *a = unit(ch, 0, 910), *b = unit(ch, 1, 911);
  EXPECT_EQ(reply(p, 132, fixed(4, {{0, 91, 4}})), 0);
  EXPECT_TRUE(ch->ifd_status & 0x20000);
  EXPECT_TRUE((a->ifl_status & 0x1) && (b->ifl_status & 0x1)) << "every data unit goes down";
  EXPECT_EQ(reply(p, 131, fixed(4, {{0, 91, 4}})), 0);
  EXPECT_FALSE(ch->ifd_status & 0x20000);
  EXPECT_FALSE((a->ifl_status & 0x1) || (b->ifl_status & 0x1));

  // Two entries of 12 bytes. The second names a device that does not exist and must be passed over
  // without failing the reply. The first value needs more than 32 bits, so a truncated store would
  // be seen.
  EXPECT_EQ(reply(p, 183, fixed(8 + 24, {{0, 2, 4}, {8, 91, 4}, {12, 0x1122334455ull, 8}, {20, 4242, 4}})), 0);
  EXPECT_EQ(if_pfe_ifd_context_get(ch)->negotiated_media, 0x1122334455ull);
}

TEST_F(ifm_reply, OtherSubtypesGoToTheDrivers) {
  struct pfe_peer *p = engine(0, 1, nullptr);
  ifd_t *d = device("ge-2/3/0", 95);
  unit(d, 0, 950);
  // An error chosen so that the result can only have come from the driver, as the dispatcher's own
  // refusals in these tests are EINVAL.
  driver_result() = EIO;
  EXPECT_EQ(reply(p, 11, fixed(8, {{0, 95, 4}, {4, 7, 4}})), EIO) << "the driver's answer is the reply's";
  const std::vector<driver_call> &calls = driver_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].ifd, d);
  EXPECT_EQ(calls[0].subtype, 11);
  EXPECT_EQ(get_at(calls[0].payload, 4, 4), 7u) << "handed over as sent";
  EXPECT_EQ(reply(p, 39, fixed(8, {{0, 1, 8}})), 0) << "restart: converted, nothing else";
  EXPECT_EQ(calls.size(), 1u);
  d->ifd_pfe->driver = nullptr;
  EXPECT_EQ(reply(p, 11, fixed(8, {{0, 95, 4}, {4, 7, 4}})), EINVAL) << "a device without a driver";
}

// ---- relays ----

using pfestats_relay = Stats;

// The engine here has no socket, so a frame that arrives must have gone over the replication
// connection. A frame is an 8-byte outer header, the original 8-byte header and the payload: 100
// bytes of payload make 116.
TEST_F(pfestats_relay, FramesToTheMasterOverTheReplicationSocket) {
  so_ = connect_peer();
  ASSERT_EQ(set_int_opt(so_, 0, RDP_OPT_REPLICATION, 1), 0);
  struct pfe_peer *p = engine(0, 1, nullptr);
  for (size_t len : {size_t{100}, size_t{3000}}) {
    SCOPED_TRACE(len);
    bytes whole = submsg(3, 8, pattern(len, 3));
    std::vector<uint8_t> msg(whole.begin(), whole.end());
    auto *h = reinterpret_cast<uint16_t *>(msg.data());
    // Type, subtype and length are turned to host order first. The relay has to turn them back,
    // which the comparison with the untouched header bytes checks.
    for (int i = 0; i < 3; i++) h[i] = ntohs(h[i]);  // as the demultiplexer leaves it
    ASSERT_EQ(if_pfe_message_forward_to_master(p, reinterpret_cast<struct ipc_msg_hdr *>(msg.data())), 0);
    std::vector<bytes> got = received();
    ASSERT_FALSE(got.empty());
    const bytes &f = got.back();
    ASSERT_EQ(f.size(), len + 16);
    EXPECT_EQ(get_at(f, 0, 2), 1u);
    EXPECT_EQ(get_at(f, 4, 2), len + 16) << "the length counts the 16 header bytes";
    EXPECT_EQ(bytes(f.begin() + 8, f.begin() + 16), bytes(whole.begin(), whole.begin() + 8));
    EXPECT_EQ(bytes(f.begin() + 16, f.end()), pattern(len, 3)) << "the payload whole, across clusters";
  }
  // With no replication socket the relay fails with EINVAL and counts the failure on the peer.
  replication_sock = nullptr;
  bytes whole = submsg(3, 8, pattern(8, 1));
  EXPECT_EQ(if_pfe_message_forward_to_master(p, reinterpret_cast<struct ipc_msg_hdr *>(whole.data())), EINVAL);
  EXPECT_EQ(p->peer_work[PFE_WORK_FWD_MASTER_FAIL], 1u);
  // The failure shows with the peer's other counters where queries read them.
  std::vector<uint8_t> rec(PFE_PEER_INFO_REC_LEN);
  pfe_peer_fill_counters(p, rec.data());
  uint32_t failures;
  memcpy(&failures, rec.data() + 67612 + 5 * 4, sizeof failures);
  EXPECT_EQ(failures, 1u);
}

// A backup engine in the middle of an upgrade passes the alarm list on instead of handling it,
// re-encoded from its wire layout to TLV. The test decodes the frame and looks for the one marked
// alarm word in the second entry.
TEST_F(pfestats_relay, DuringAnUpgradeBulkAlarmsGoInTlvForm) {
  so_ = connect_peer();
  ASSERT_EQ(set_int_opt(so_, 0, RDP_OPT_REPLICATION, 1), 0);
  struct pfe_peer *p = engine(0, 1, nullptr);
  p->peer_issu = 1;
  ifd_t *d = device("so-3/0/0", 110);
  const int32_t saved_master = qrv_cap_p->re_master;
  qrv_cap_p->re_master = 0;  // a backup engine
  const int saved = issu_state;
  issu_state = 100;
  struct if_msg_ifd_alarm_cmd devs[2] = {};
  devs[0].ifd_index = 110;
  devs[1].ifd_index = 110;
  devs[1].alarm32[6] = 0xabcd;
  struct if_msg_ifd_bulk_alarm_cmd rec = {devs, 2};
  bytes b(512);
  b.resize(idr_encode_if_msg_ifd_bulk_alarm_cmd_0(&rec, b.data(), static_cast<uint32_t>(b.size())));
  // received() keeps the whole history, so the count is taken first and exactly one more packet is
  // expected.
  const size_t before = received().size();
  EXPECT_EQ(reply(p, 91, b), 0);
  EXPECT_TRUE(driver_calls().empty()) << "forwarded, not handled";
  std::vector<bytes> got = received();
  ASSERT_EQ(got.size(), before + 1);
  const bytes &f = got.back();
  // The relayed header starts at byte 8 of the frame, which puts its subtype at 10, its length at
  // 12 and the payload at 16.
  EXPECT_EQ(get_at(f, 10, 2), 91u);
  const uint16_t tlv_len = static_cast<uint16_t>(get_at(f, 12, 2));
  EXPECT_EQ(f.size(), 16u + tlv_len);
  struct if_msg_ifd_bulk_alarm_cmd back = {};
  ASSERT_GT(tlv_decode_if_msg_ifd_bulk_alarm_cmd_0(&back, nullptr, f.data() + 16, tlv_len, kernel_idl_alloc, nullptr),
            0);
  ASSERT_EQ(back.devs_count, 2u);
  EXPECT_EQ(back.devs[1].alarm32[6], 0xabcdu);
  // Decoding allocated the device list through kernel_idl_alloc, so it is released with the
  // matching routine.
  tlv_release_if_msg_ifd_bulk_alarm_cmd_0(&back, nullptr, kernel_idl_free, nullptr);
  // A configuration reply is not propagated: it is handled here.
  EXPECT_EQ(reply(p, 11, fixed(4, {{0, 110, 4}})), 0);
  EXPECT_EQ(driver_calls().size(), 1u);
  EXPECT_EQ(received().size(), before + 1);
  issu_state = saved;
  qrv_cap_p->re_master = saved_master;
  (void)d;
}

// The relay copies the query's own message from the control block, so serve() must run before
// either call. The first message is refused for its operation and sends nothing, so the same
// request can be used again for the second.
TEST_F(pfestats_relay, LineCardChassisRelays) {
  so_ = connect_peer();
  struct pfe_peer *lcc = add_peer(12, 0, PFE_PEER_CLASS_RE, so_);
  lcc->peer_ptype = &ptype_;
  for (int st = 0; st <= PFE_RCV_IFM_MAX_SUBTYPE; st++) lcc->peer_rcv_table[PFE_RCV_IFM_CODES + st] = PFE_RCV_ALWAYS;
  ifd_t *d = device("ge-4/0/0", 120);
  ifl_t *l = unit(d, 2, 1200);
  bytes rq(64, 0);
  rq[5] = 20;  // the alarm request
  rq[6] = 6;
  serve(0, 0, rq);
  struct pfestat_req *r;
  ASSERT_EQ(ifd_pfestat_req_alloc(&r, IF_PFESTAT_MIN_SIZE, 0, nullptr, d), 0);
  EXPECT_EQ(if_msg_ifd_lcc_stats(d, r), EINVAL) << "an alarm request of operation 6 is not relayed";
  EXPECT_TRUE(sent().empty());
  rq[5] = 16;
  // Serving again replaces the message and frees the earlier one. Operation 6 is unchanged; only
  // byte 5 differs, which is enough for the relay to go ahead.
  serve(0, 0, rq);
  ASSERT_EQ(if_msg_ifl_lcc_stats(l, r), 0);
  std::vector<sub> out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].subtype, 137);
  // A routing-engine peer gets the fragment shim before the copy.
  ASSERT_EQ(out[0].payload.size(), 16u + 64u);
  const uint8_t *copy = out[0].payload.data() + 16;
  EXPECT_EQ(bytes(copy, copy + 6), bytes(rq.begin(), rq.begin() + 6));
  EXPECT_EQ(copy[6], 4) << "operation 6 becomes 4 in the copy";
  uint16_t idv, three;
  // These two fields of the copy are in host byte order, so they are copied out directly instead
  // of being read with get_at.
  memcpy(&idv, copy + 56, 2);
  memcpy(&three, copy + 58, 2);
  EXPECT_EQ(idv, id(r));
  EXPECT_EQ(three, 3);
  // Nothing is read from the chassis in this test; the closing message is built here and given
  // straight to the request as coming from the chassis' listener index.
  struct ipc_msg_hdr close = {20, 7, 0, 0, 0};
  EXPECT_FALSE(finished(r));
  EXPECT_EQ(pfestat_req_receive(r, 0, &close, static_cast<uint32_t>(lcc->peer_listener_index)), 0)
      << "the relay waits for the chassis' close";
  EXPECT_TRUE(finished(r));
  pfestat_req_destroy(r);
}

}  // namespace
}  // namespace tnpt
