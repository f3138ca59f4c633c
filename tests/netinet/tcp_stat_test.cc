// TCP's management sysctls on hand-made connections (tcp_conn.h): the
// statistics record's layout and export, the connection list with its
// records of live and time-wait connections, the owner query and the
// administrative drop.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <utility>
#include <vector>

#include "netinet/in_pcb.h"
#include "netinet6/in6_pcb.h"
#include "netinet/tcp_timewait.h"
#include "netinet/tcp_var.h"
#include "sys/errno.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/ucred.h"
#include "tcp_conn.h"

namespace {

using tcpt::kOwn;
using tcpt::kPeer;

// The counters in the order of the exported record, four bytes apart.
#define TCPSTAT_ORDER(X)                                                                                           \
  X(conn_attempts) X(conn_accepts) X(conn_established) X(conn_drops) X(embryonic_drops) X(small_segment_drops)     \
  X(conn_closed) X(segs_timed) X(rtt_updates) X(delayed_acks) X(rexmt_drops) X(rexmt_timeouts) X(persist_timeouts) \
  X(keep_timeouts) X(keep_probes) X(keep_drops) X(segs_sent) X(data_segs_sent) X(data_bytes_sent) X(rexmt_segs)    \
  X(rexmt_bytes) X(rexmt_spurious) X(acks_sent) X(window_probes_sent) X(urgent_sent) X(window_updates_sent)         \
  X(control_sent) X(segs_received) X(data_segs_received) X(data_bytes_received) X(bad_checksum) X(bad_offset)      \
  X(reass_overflow_drops) X(short_segments) X(dup_segs) X(dup_bytes) X(partdup_segs) X(partdup_bytes) X(ooo_segs)  \
  X(ooo_bytes) X(after_window_segs) X(after_window_bytes) X(after_close_segs) X(window_probes_received)            \
  X(dup_acks) X(ack_too_much) X(ack_segs) X(acked_bytes) X(window_updates_received) X(paws_drops)                  \
  X(fast_path_acks) X(fast_path_data) X(unused52) X(route_rtt_stored) X(route_rttvar_stored)                       \
  X(route_ssthresh_stored) X(route_rtt_used) X(route_rttvar_used) X(route_ssthresh_used) X(persist_drops)         \
  X(bad_syns) X(mtu_resends) X(listen_queue_drops) X(bad_resets) X(sc_added) X(sc_rexmits) X(sc_dupsyn)            \
  X(sc_send_fail) X(sc_completed) X(sc_bucket_overflow) X(sc_cache_overflow) X(sc_reset) X(sc_stale) X(sc_aborted) \
  X(sc_bad_ack) X(sc_unreach) X(sc_memory_drops) X(unused77) X(sc_cookie_completed) X(unused79) X(unused80)        \
  X(sack_episodes) X(sack_rexmit_segs) X(sack_rexmit_bytes) X(sack_options_received) X(sack_options_sent)         \
  X(sack_hole_limit) X(reset_acks) X(syn_acks) X(resets_sent) X(bad_address_drops) X(ctlinput_no_match)            \
  X(auth_drops) X(auth_no_key) X(filter_rejects)

// A counter's name, used in failure messages, and its byte offset in struct tcpstat.
struct counter {
  const char *name;
  size_t off;
};
// Takes the name and the offset from the same token, so the two cannot disagree, and a listed
// field that struct tcpstat lacks stops the build.
#define TCPSTAT_ROW(n) {#n, offsetof(struct tcpstat, n)},
// The index in this table is the expected position: entry i must lie at byte 4 * i. A new counter
// therefore goes into the list at the place it has in the struct, not simply at the end.
constexpr counter kCounters[] = {TCPSTAT_ORDER(TCPSTAT_ROW)};

// Reads a word in host byte order through memcpy, so the offset needs no alignment. Nothing checks
// the range: off + 4 must not pass the end of b.
uint32_t u32_at(const std::vector<uint8_t> &b, size_t off) {
  uint32_t v;
  memcpy(&v, &b[off], 4);
  return v;
}

// Adds two callers to the connection fixture, a superuser and an ordinary user of uid 1000, for
// the sysctls that look at who asks. The threads point at credentials held in the fixture itself,
// so both live as long as the case.
class tcp_stat : public tcpt::tcp_test {
 protected:
  // root_ needs no uid set here, since its value-initialized cr_uid of 0 already makes it the
  // superuser.
  void SetUp() override {
    tcp_test::SetUp();
    root_.cr_ref = 1;
    root_td_.td_ucred = &root_;
    user_.cr_ref = 1;
    user_.cr_uid = user_.cr_ruid = 1000;
    user_td_.td_ucred = &user_;
  }
  // One sysctl call: the error, the bytes read and the length reported.
  static int call(struct thread *td, const char *name, std::vector<uint8_t> *old, const void *nv, size_t nlen,
                  size_t *reported = nullptr) {
    // With no old buffer both the pointer and the length go in as null, which turns the call into
    // a size query; the answer then comes back through got alone.
    size_t len = old != nullptr ? old->size() : 0, got = 0;
    int error = kernel_sysctlbyname(td, name, old != nullptr ? old->data() : nullptr, old != nullptr ? &len : nullptr,
                                    nv, nlen, &got, 0);
    // Shrinks the buffer to what was returned, but only on success. After an error it keeps its
    // full size, so a case can hand the same vector to its next call.
    if (old != nullptr && error == 0) old->resize(got);
    if (reported != nullptr) *reported = got;
    return error;
  }
  // The drop request {foreign, local} in two 128-byte records.
  static std::vector<uint8_t> drop_req(const sockaddr_in &f, const sockaddr_in &l) {
    // The foreign address comes first, at byte 0, and the local one at 128. The bytes behind each
    // 16-byte sockaddr_in stay zero.
    std::vector<uint8_t> r(256, 0);
    memcpy(r.data(), &f, sizeof f);
    memcpy(r.data() + 128, &l, sizeof l);
    return r;
  }
  // The port is given in host order and stored in network order. sin_len has to be filled in too,
  // as the drop handler refuses a record with a wrong length.
  static sockaddr_in sin(const uint8_t a[4], uint16_t port) {
    sockaddr_in s = {};
    s.sin_len = sizeof s;
    s.sin_family = AF_INET;
    s.sin_port = htons(port);
    memcpy(&s.sin_addr, a, 4);
    return s;
  }
  // Finds the PCB from the peer's address and port to our own, ports in host order. The table lock
  // is dropped on return, so the cases only compare the result with null and do not follow it.
  static struct inpcb *lookup(uint16_t lport, uint16_t fport = 80) {
    mtx_guard g(&tcbinfo.mtx);
    return in_pcblookup_hash(&tcbinfo, tcpt::addr(kPeer), htons(fport), tcpt::addr(kOwn), htons(lport),
                             PCB_ANY_TABLE, 0);
  }
  // Moves a connection to time-wait. The table lock is taken before the PCB lock, and only the
  // table lock is released here: the PCB lock is left to tcp_twstart. Callers do not use tp's
  // contents afterwards.
  static void enter_timewait(struct tcpcb *tp) {
    struct inpcb *inp = tp->inpcb;
    tp->state = TCPS_TIME_WAIT;
    mtx_lock(&tcbinfo.mtx);
    mtx_lock(&inp->mtx);
    tcp_twstart(tp);
    mtx_unlock(&tcbinfo.mtx);
  }

  struct ucred root_ = {}, user_ = {};
  struct thread root_td_ = {}, user_td_ = {};
};

TEST_F(tcp_stat, TheRecordHoldsEveryCounterAtItsPlaceAndIsExportedWhole) {
  static_assert(sizeof(struct tcpstat) == 380);
  static_assert(std::size(kCounters) == 95);
  // Checked at run time and by name, so that a misplaced counter is reported itself, along with
  // those shifted behind it.
  for (size_t i = 0; i < std::size(kCounters); i++) EXPECT_EQ(kCounters[i].off, 4 * i) << kCounters[i].name;
  // The value equals the counter's index, and 4 * 93 = 372 is the offset read back below. With
  // conn_attempts at 0 this probes both ends of the record.
  tcpstat.auth_no_key = 93;
  tcpstat.conn_attempts = 1;
  // Larger than the record on purpose: the length of 380 then comes from the kernel and not from
  // the buffer.
  std::vector<uint8_t> b(400);
  ASSERT_EQ(call(nullptr, "net.inet.tcp.stats", &b, nullptr, 0), 0);
  ASSERT_EQ(b.size(), 380u);
  EXPECT_EQ(u32_at(b, 372), 93u);
  EXPECT_EQ(u32_at(b, 0), 1u);
  struct tcpstat zero = {};
  ASSERT_EQ(call(nullptr, "net.inet.tcp.stats", nullptr, &zero, sizeof zero), 0);
  EXPECT_EQ(tcpstat.auth_no_key, 0u) << "written whole";
}

TEST_F(tcp_stat, TheListSizesItselfAndShowsEachConnection) {
  std::vector<struct tcpcb *> conns;
  // Fills the table up to 16 PCBs on consecutive ports, so conns[0] has local port 6000 and
  // conns[1] 6001, the two ports looked for in the list below.
  for (uint16_t port = 6000; tcbinfo.count < 16; port++) conns.push_back(conn(TCPS_ESTABLISHED, port));
  size_t want = 0;
  ASSERT_EQ(call(nullptr, "net.inet.tcp.pcblist", nullptr, nullptr, 0, &want), 0);
  // 18 * 688 + 2 * 24 = 12432. The estimate leaves room for two records more than the 16
  // connections present, while the real read returns exactly one per connection.
  EXPECT_EQ(want, 12432u) << "18 records and two headers";
  std::vector<uint8_t> nv(4);
  std::vector<uint8_t> tiny(8);
  // The list is read-only: passing a new value is refused.
  EXPECT_EQ(call(nullptr, "net.inet.tcp.pcblist", &tiny, nv.data(), nv.size()), EPERM);

  struct tcpcb *live = conns[0];
  live->snd_una = 0xabcdef;
  enter_timewait(conns[1]);
  // The fixture's sockets lie in the host's heap, which no i386 handle can
  // name: the list is read with the PCBs' sockets put aside, so that each
  // record shows what it shows for a PCB without one.
  std::vector<std::pair<struct inpcb *, struct socket *>> aside;
  // The time-wait connection is told apart by its pointer alone, so its tcpcb is not read after
  // tcp_twstart.
  for (struct tcpcb *tp : conns)
    if (!(tp == conns[1])) aside.push_back({tp->inpcb, std::exchange(tp->inpcb->socket, nullptr)});
  std::vector<uint8_t> b(want);
  ASSERT_EQ(call(nullptr, "net.inet.tcp.pcblist", &b, nullptr, 0), 0);
  for (auto &[inp, so] : aside) inp->socket = so;
  const uint32_t n = tcbinfo.count;
  // A 24-byte header, n records of 688 bytes, and a closing header of 24 bytes. Each header and
  // record starts with its own length, which is how a reader steps through the list.
  ASSERT_EQ(b.size(), 48u + n * 688u);
  EXPECT_EQ(u32_at(b, 0), 24u);
  EXPECT_EQ(u32_at(b, 4), n);
  EXPECT_EQ(u32_at(b, b.size() - 24), 24u);
  int live_seen = 0, tw_seen = 0;
  for (uint32_t i = 0; i < n; i++) {
    const size_t r = 24 + i * 688u;
    EXPECT_EQ(u32_at(b, r), 688u);
    uint16_t lport;
    // The local port lies 38 bytes into the record, in network order.
    memcpy(&lport, &b[r + 4 + 34], 2);
    // The 344 bytes of TCP state at 228 to 572 of the record; the socket summary follows at 572.
    // Within this slice the connection state is at 36 and snd_una at 44.
    const std::vector<uint8_t> tcb(b.begin() + static_cast<long>(r) + 228, b.begin() + static_cast<long>(r) + 572);
    if (ntohs(lport) == 6000) {
      live_seen++;
      EXPECT_EQ(u32_at(tcb, 36), static_cast<uint32_t>(TCPS_ESTABLISHED));
      EXPECT_EQ(u32_at(tcb, 44), 0xabcdefu) << "snd_una";
      EXPECT_EQ(u32_at(b, r + 572 + 20), 6u) << "the socket summary of a PCB without socket";
    } else if (ntohs(lport) == 6001) {
      tw_seen++;
      // Compared byte by byte so that stale memory in the export would show. The state is a
      // little-endian word whose value fits its first byte, hence only byte 36 is nonzero.
      for (size_t j = 0; j < tcb.size(); j++) EXPECT_EQ(tcb[j], j == 36 ? TCPS_TIME_WAIT : 0) << "offset " << j;
      std::vector<uint8_t> xso(b.begin() + static_cast<long>(r) + 572, b.begin() + static_cast<long>(r) + 680);
      for (size_t j = 0; j < xso.size(); j++) EXPECT_EQ(xso[j], j == 20 ? 6 : 0) << "summary offset " << j;
    }
  }
  // Exactly one of each, so neither connection is missing or listed twice.
  EXPECT_EQ(live_seen, 1);
  EXPECT_EQ(tw_seen, 1);
}

TEST_F(tcp_stat, TheOwnerOfAConnectionForTheSuperuserOnly) {
  struct tcpcb *tp = conn(TCPS_ESTABLISHED, 5000, 80);
  socket_of(tp)->so_cred->cr_uid = 4242;
  // Here the local end comes first and the foreign end second, the reverse of a drop request.
  const sockaddr_in pair[2] = {sin(kOwn, 5000), sin(kPeer, 80)};
  std::vector<uint8_t> b(80);
  ASSERT_EQ(call(&root_td_, "net.inet.tcp.getcred", &b, pair, sizeof pair), 0);
  ASSERT_EQ(b.size(), 80u);
  EXPECT_EQ(u32_at(b, 4), 4242u);
  b.assign(80, 0);
  // The same pair that just succeeded, so the refusal can only come from the caller's credentials.
  // The next call reverses this: the right caller with a port nobody uses.
  EXPECT_EQ(call(&user_td_, "net.inet.tcp.getcred", &b, pair, sizeof pair), EPERM);
  const sockaddr_in other[2] = {sin(kOwn, 5001), sin(kPeer, 80)};
  EXPECT_EQ(call(&root_td_, "net.inet.tcp.getcred", &b, other, sizeof other), ENOENT);
}

// A native IPv6 connection is found by its addresses and ports for its
// owner and for a drop.
TEST_F(tcp_stat, ANativeIpv6ConnectionIsFoundForItsOwnerAndForADrop) {
  const uint8_t own6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0x84, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const uint8_t peer6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0x84, 0, 1, 0, 0, 0, 0, 0, 0, 0, 9};
  struct tcpcb *tp = conn(TCPS_ESTABLISHED, 5000, 80);
  struct inpcb *inp = tp->inpcb;
  {
    // Turns the IPv4 connection into an IPv6 one in place. The addresses must be written before
    // in_pcbrehash, which files the PCB under its new key; without the rehash it would stay on the
    // chain of its old addresses and the lookups would miss it. The table lock covers the whole
    // change.
    mtx_guard g(&tcbinfo.mtx);
    inp->version = static_cast<uint8_t>((inp->version & ~PCBV_IPV4) | PCBV_IPV6);
    memcpy(in6p_laddr(inp), own6, 16);
    memcpy(in6p_faddr(inp), peer6, 16);
    in_pcbrehash(inp);
  }
  struct socket *so = socket_of(tp);
  so->so_cred->cr_uid = 4343;
  // A 28-byte IPv6 socket address built by hand: length and family, which are both 28, then the
  // port in network order at 2 and the address at 8. Port 5000 becomes 0x13, 0x88.
  auto sin6 = [](const uint8_t a[16], uint16_t port) {
    std::vector<uint8_t> r(28, 0);
    r[0] = 28;
    r[1] = 28;
    r[2] = uint8_t(port >> 8);
    r[3] = uint8_t(port);
    memcpy(&r[8], a, 16);
    return r;
  };
  // Local end first, then foreign, 56 bytes together. The vector returned is a temporary, which
  // lives until the end of the full call expression, long enough for its data() to be read.
  auto pair = [&](uint16_t lport) {
    std::vector<uint8_t> p = sin6(own6, lport), f = sin6(peer6, 80);
    p.insert(p.end(), f.begin(), f.end());
    return p;
  };
  std::vector<uint8_t> b(80);
  ASSERT_EQ(call(&root_td_, "net.inet6.tcp6.getcred", &b, pair(5000).data(), 56), 0);
  ASSERT_EQ(b.size(), 80u);
  EXPECT_EQ(u32_at(b, 4), 4343u);
  EXPECT_EQ(call(&root_td_, "net.inet6.tcp6.getcred", &b, pair(5001).data(), 56), ENOENT);
  EXPECT_EQ(call(&user_td_, "net.inet6.tcp6.getcred", &b, pair(5000).data(), 56), EPERM);

  std::vector<uint8_t> req(256, 0);
  // Foreign end at 0 and local end at 128, as in drop_req. The shared buffer is cleared first so
  // that nothing of the previous request remains.
  auto drop_of = [&](uint16_t lport) {
    std::vector<uint8_t> f = sin6(peer6, 80), l = sin6(own6, lport);
    std::fill(req.begin(), req.end(), 0);
    memcpy(req.data(), f.data(), f.size());
    memcpy(req.data() + 128, l.data(), l.size());
    return call(nullptr, "net.inet.tcp.drop", nullptr, req.data(), 256);
  };
  // The miss comes first: it must leave the connection in place for the drop that follows.
  EXPECT_EQ(drop_of(5001), ESRCH);
  EXPECT_EQ(drop_of(5000), 0);
  EXPECT_EQ(so->so_error, ECONNABORTED);
}

TEST_F(tcp_stat, ADropEndsAConnectionAndLeavesAListener) {
  struct tcpcb *est = conn(TCPS_ESTABLISHED, 5000, 80);
  struct tcpcb *lst = conn(TCPS_LISTEN, 5001, 80);
  socket_of(lst)->so_options |= SO_ACCEPTCONN;
  struct tcpcb *tw = conn(TCPS_ESTABLISHED, 5002, 80);
  enter_timewait(tw);
  // Fetched before the drop, since est is not to be used once its connection has ended, while the
  // error is read from the socket afterwards.
  struct socket *est_so = socket_of(est);

  // A listener that matches is spared without an error; ESRCH is kept for a pair that matches
  // nothing, as port 5003 shows below.
  EXPECT_EQ(call(nullptr, "net.inet.tcp.drop", nullptr, drop_req(sin(kPeer, 80), sin(kOwn, 5001)).data(), 256), 0);
  EXPECT_NE(lookup(5001), nullptr) << "the listener stays";
  EXPECT_EQ(call(nullptr, "net.inet.tcp.drop", nullptr, drop_req(sin(kPeer, 80), sin(kOwn, 5000)).data(), 256), 0);
  EXPECT_EQ(lookup(5000), nullptr);
  EXPECT_EQ(est_so->so_error, ECONNABORTED);
  EXPECT_EQ(call(nullptr, "net.inet.tcp.drop", nullptr, drop_req(sin(kPeer, 80), sin(kOwn, 5002)).data(), 256), 0);
  EXPECT_EQ(lookup(5002), nullptr) << "time-wait ended";
  EXPECT_EQ(call(nullptr, "net.inet.tcp.drop", nullptr, drop_req(sin(kPeer, 80), sin(kOwn, 5003)).data(), 256),
            ESRCH);

  // Malformed requests.
  std::vector<uint8_t> req = drop_req(sin(kPeer, 80), sin(kOwn, 5001));
  // One byte short of the two 128-byte records. Each malformed request starts from a valid one and
  // changes a single thing, so the error belongs to that change.
  EXPECT_EQ(call(nullptr, "net.inet.tcp.drop", nullptr, req.data(), 255), ENOMEM);
  std::vector<uint8_t> old(4);
  EXPECT_EQ(call(nullptr, "net.inet.tcp.drop", &old, req.data(), 256), EINVAL);
  std::vector<uint8_t> bad = req;
  // One less than the 16 bytes of a sockaddr_in.
  bad[0] = 15;
  EXPECT_EQ(call(nullptr, "net.inet.tcp.drop", nullptr, bad.data(), 256), EINVAL);
  bad = req;
  bad[1] = 7;
  EXPECT_EQ(call(nullptr, "net.inet.tcp.drop", nullptr, bad.data(), 256), EINVAL);
  // IPv6: one IPv4-mapped address beside a native one.
  std::vector<uint8_t> six(256, 0);
  for (int rec : {0, 128}) {
    six[rec] = 28;
    six[rec + 1] = 28;
  }
  // Bytes 10 and 11 of the address set to 0xff, with the IPv4 address in the last four, make the
  // mapped form ::ffff:a.b.c.d. The local record gets an address starting 2001: instead, so the
  // two ends are of different kinds.
  six[8 + 10] = six[8 + 11] = 0xff;
  memcpy(&six[8 + 12], kPeer, 4);
  six[128 + 8] = 0x20;
  six[128 + 9] = 0x01;
  EXPECT_EQ(call(nullptr, "net.inet.tcp.drop", nullptr, six.data(), 256), EINVAL);
  // Both mapped: the IPv4 connection.
  six.assign(256, 0);
  for (int rec : {0, 128}) {
    six[rec] = 28;
    six[rec + 1] = 28;
    six[rec + 8 + 10] = six[rec + 8 + 11] = 0xff;
  }
  // Foreign port 80 and local port 5001, which is 0x13, 0x89 in network order: the listener again.
  // The result 0 shows that the mapped addresses were matched to the IPv4 PCB, as an unmatched
  // pair gives ESRCH.
  six[2] = 0, six[3] = 80;
  memcpy(&six[8 + 12], kPeer, 4);
  six[128 + 2] = 5001 >> 8, six[128 + 3] = 5001 & 0xff;
  memcpy(&six[128 + 8 + 12], kOwn, 4);
  EXPECT_EQ(call(nullptr, "net.inet.tcp.drop", nullptr, six.data(), 256), 0);
  EXPECT_NE(lookup(5001), nullptr);
}

}  // namespace
