// TCP's option walk, round-trip estimator, segment-size set-up and
// time-wait answers, then the SYN cache: SYNs handed to a listening
// socket of the TCP registry answer with SYN-ACKs that leave through
// ip_output to a recording next hop, on a virtual clock that drives the
// cache's timer queues; ACKs make connections through sonewconn, from an
// entry or from a SYN cookie. What time-wait input asks of the time-wait
// layer is recorded by wraps.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstring>
#include <deque>
#include <string>
#include <unistd.h>
#include <vector>

#include "inet_start.h"
#include "ip_bytes.h"
#include "net/if_var.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_nexthop.h"
#include "netinet/in.h"
#include "netinet/in_pcb.h"
#include "netinet/in_proto.h"
#include "netinet/in_rmx.h"
#include "netinet/in_rtb.h"
#include "netinet/ip.h"
#include "netinet/ip_icmp.h"
#include "netinet/ip_var.h"
#include "netinet/tcp.h"
#include "netinet/tcp_syncache.h"
#include "netinet/tcp_timewait.h"
#include "netinet/tcp_var.h"
#include "netkey/keydb.h"
#include "support/key_sa_fill.h"
#include "support/keychain_fill.h"
#include "sys/callout.h"
#include "sys/domain.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/mbuf.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/ucred.h"
#include "sys/resourcevar.h"
#include "vm/uma.h"

// The start-up test at the end points this at its own environment string before it calls
// syncache_init, which reads the hash size from there.
extern char *kern_envp;

namespace {

using bytes = std::vector<uint8_t>;

// ---- what the time-wait layer is asked -------------------------------------------------

struct tw_call {
  // Names the wrapped routine that was reached: "respond", "2msl" or "close".
  std::string what;
  // What the routine was given: header flags for "respond", the timeout in ticks for "2msl", the
  // reuse argument for "close".
  int arg;
};
// Kept in call order, because the time-wait test compares the whole sequence: a restarted wait
// must come before its answer.
std::vector<tw_call> tw_calls;
// Only the time-wait input cases record; the time-wait layer's own cases
// in this program reach the real routines.
bool tw_recording;

}  // namespace

extern "C" {
// These names follow the linker's --wrap convention: a call to tcp_twrespond lands in
// __wrap_tcp_twrespond, and __real_tcp_twrespond reaches the real routine. C linkage keeps the
// symbols exactly as the linker option spells them.
int __real_tcp_twrespond(struct tcptw *tw, int flags);
void __real_tcp_timer_2msl_reset(struct tcptw *tw, int timeo);
struct tcptw *__real_tcp_twclose(struct tcptw *tw, int reuse);
int __wrap_tcp_twrespond(struct tcptw *tw, int flags) {
  if (!tw_recording) return __real_tcp_twrespond(tw, flags);
  tw_calls.push_back({"respond", flags});
  return 0;
}
// The recorded path leaves the record's timer alone, so a tcptw that lives on a test's stack is
// never queued.
void __wrap_tcp_timer_2msl_reset(struct tcptw *tw, int timeo) {
  if (!tw_recording) return __real_tcp_timer_2msl_reset(tw, timeo);
  tw_calls.push_back({"2msl", timeo});
}
// Besides recording, this must give up the connection's lock when it stands in for the real
// routine: tcp_timewait returns with that lock released on every path, and the test checks it with
// mtx_owned after each row.
struct tcptw *__wrap_tcp_twclose(struct tcptw *tw, int reuse) {
  if (!tw_recording) return __real_tcp_twclose(tw, reuse);
  tw_calls.push_back({"close", reuse});
  if (tw->tw_inpcb != nullptr) mtx_unlock(&tw->tw_inpcb->mtx);
  return nullptr;
}
}

namespace {

// Takes the octets in written order; the result is in network order, so tests can copy s_addr
// straight into packet bytes and keys.
in_addr ip4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  uint8_t k[4] = {a, b, c, d};
  return in_addr{in_addr_from_bytes(k)};
}

// ---- the option walk ---------------------------------------------------------------

struct opt_row {
  const char *what;
  // The raw option bytes, without the TCP header before them.
  bytes opts;
  // Whether the walk is told that the segment is a SYN; some kinds count only there.
  bool syn;
  // The exact TOF_ set expected, so an option wrongly accepted fails the row just as a missing one
  // does.
  uint32_t flags;
  uint16_t mss;
  uint8_t scale;
  uint8_t nsacks;
  // In host order, after the walk has converted them.
  uint32_t tsval, tsecr;
};

// Each row feeds one option area to tcp_dooptions and compares the whole record, including the
// fields that must stay zero.
TEST(tcp_opt, TheWalkTakesWhatEachKindAllows) {
  // Both are globals that the rest of the program uses, so they are saved here and put back at the
  // end.
  int saved_ticks = ticks, saved_sack = tcp_do_sack;
  // The walk judges a timestamp echo against the clock. With ticks at 5000, the echo 0x1388 (5000)
  // is kept, while 0x1770 (6000) lies in the future and is recorded as 0.
  ticks = 5000;
  tcp_do_sack = 1;
  // The columns after the bytes are SYN, flags, MSS, scale, SACK blocks, timestamp and echo. In
  // the bad-length row the MSS option gives 0x0200 = 512, then kind 3 with length 1 stops the
  // walk, so the timestamp bytes behind it leave no trace.
  const opt_row rows[] = {
      {"MSS on a SYN", {2, 4, 0x05, 0xb4}, true, TOF_MSS, 1460, 0, 0, 0, 0},
      {"a shift of 20 is taken as 14", {3, 3, 20, 0}, true, TOF_SCALE, 0, 14, 0, 0, 0},
      {"SYN-only kinds are ignored elsewhere", {2, 4, 5, 0xb4, 3, 3, 7, 4, 2, 0}, false, 0, 0, 0, 0, 0, 0},
      {"SACK permitted on a SYN", {1, 1, 4, 2}, true, TOF_SACKPERM, 0, 0, 0, 0, 0},
      {"one SACK block, on any segment", {1, 1, 5, 10, 0, 0, 0, 1, 0, 0, 0, 2}, false, 0, 0, 0, 1, 0, 0},
      {"a SACK option of 9 bytes is ignored", {5, 9, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}, false, 0, 0, 0, 0, 0, 0},
      {"timestamps on any segment",
       {1, 1, 8, 10, 0, 0, 0x10, 0, 0, 0, 0x13, 0x88}, false, TOF_TS, 0, 0, 0, 0x1000, 5000},
      {"an echo 1000 ticks ahead is 0",
       {1, 1, 8, 10, 0, 0, 0, 7, 0, 0, 0x17, 0x70}, false, TOF_TS, 0, 0, 0, 7, 0},
      {"a bad length ends the walk, keeping what came before",
       {2, 4, 2, 0, 3, 1, 9, 8, 10, 0, 0, 0, 1, 0, 0, 0, 1}, true, TOF_MSS, 512, 0, 0, 0, 0},
      {"a length past the end ends the walk", {1, 3, 4, 7}, true, 0, 0, 0, 0, 0, 0},
      {"end of options stops", {0, 2, 4, 0x05, 0xb4}, true, 0, 0, 0, 0, 0, 0},
      {"an MSS option of 3 bytes is ignored", {2, 3, 5, 3, 3, 2}, true, TOF_SCALE, 0, 2, 0, 0, 0},
  };
  for (const opt_row &r : rows) {
    // A writable copy, because the walk takes a mutable buffer and can write to it, as it does for
    // the authentication option.
    bytes b = r.opts;
    tcpopt to{};
    tcp_dooptions(&to, b.data(), static_cast<int>(b.size()), r.syn);
    EXPECT_EQ(to.to_flags, r.flags) << r.what;
    EXPECT_EQ(to.to_mss, r.mss) << r.what;
    EXPECT_EQ(to.to_requested_s_scale, r.scale) << r.what;
    EXPECT_EQ(to.to_nsacks, r.nsacks) << r.what;
    // The record points into the segment instead of copying the blocks: two NOPs, the kind and the
    // length put the first block at offset 4. The pointer is therefore good only as long as the
    // buffer.
    if (r.nsacks != 0) EXPECT_EQ(to.to_sacks, b.data() + 4) << r.what;
    EXPECT_EQ(to.to_tsval, r.tsval) << r.what;
    EXPECT_EQ(to.to_tsecr, r.tsecr) << r.what;
  }
  // Without SACK enabled, the permission is not recorded.
  tcp_do_sack = 0;
  bytes b = {4, 2};
  tcpopt to{};
  tcp_dooptions(&to, b.data(), 2, 1);
  EXPECT_EQ(to.to_flags, 0u);
  ticks = saved_ticks;
  tcp_do_sack = saved_sack;
}

// Digest options differ in what they do to the segment: the MD5 digest stays in place, while the
// authentication digest is blanked once it has been copied.
TEST(tcp_opt, SignatureDigestsAreCopiedAndAnOversizedOneReadsNothing) {
  // MD5: 18 bytes, the digest copied and left in the segment.
  bytes md5 = {19, 18};
  for (int i = 0; i < 16; i++) md5.push_back(static_cast<uint8_t>(0xa0 + i));
  tcpopt to{};
  tcp_dooptions(&to, md5.data(), static_cast<int>(md5.size()), 0);
  EXPECT_EQ(to.to_flags, uint32_t{TOF_SIGNATURE});
  EXPECT_EQ(memcmp(to.to_digest, md5.data() + 2, 16), 0);

  // The authentication option: key id and digest taken, the digest zeroed
  // in the segment so that it can be recomputed.
  bytes auth = {101, 15, 7};
  for (int i = 0; i < 12; i++) auth.push_back(static_cast<uint8_t>(0x10 + i));
  // Taken before the walk, since afterwards the digest bytes in auth are zero and could no longer
  // be compared.
  bytes sent = auth;
  to = {};
  tcp_dooptions(&to, auth.data(), static_cast<int>(auth.size()), 0);
  EXPECT_EQ(to.to_flags, uint32_t{TOF_AUTH});
  EXPECT_EQ(to.to_keyid, 7);
  EXPECT_EQ(to.to_digest_len, 12);
  // The digest starts after kind, length and key id, and 15 - 3 leaves its 12 bytes.
  EXPECT_EQ(memcmp(to.to_digest, sent.data() + 3, 12), 0);
  EXPECT_EQ(auth, (bytes{101, 15, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

  // Too short or too long for the record: present, with no digest, so no
  // check can pass; neither the segment nor the record is touched.
  struct bad {
    const char *what;
    bytes opt;
  } bads[] = {{"length 2", {101, 2, 1, 1, 1, 1}}, {"29 digest bytes", bytes{101, 32, 9}}};
  // Length 32 less the 3 leading bytes claims 29 digest bytes. Padding to 40 makes all of them
  // present in the buffer, so the refusal comes from the record's size and not from the end of the
  // options.
  bads[1].opt.resize(40, 0xee);
  for (const bad &c : bads) {
    bytes seg = c.opt;
    tcpopt rec{};
    // A pattern other than zero, so that even a digest of zeroes written to the record would show.
    memset(rec.to_digest, 0x5c, sizeof rec.to_digest);
    // The first case passes just 2 bytes although four more follow in the buffer; a key id read
    // past the option would come out as 1 instead of 0.
    tcp_dooptions(&rec, seg.data(), c.what[0] == 'l' ? 2 : 40, 0);
    EXPECT_EQ(rec.to_flags, uint32_t{TOF_AUTH}) << c.what;
    EXPECT_EQ(rec.to_digest_len, 0) << c.what;
    EXPECT_EQ(rec.to_keyid, 0) << c.what;
    for (uint8_t d : rec.to_digest) EXPECT_EQ(d, 0x5c) << c.what;
    EXPECT_EQ(seg, c.opt) << c.what;
  }
  // Such an option fails the digest check of a connection without a key.
  bytes seg = {101, 2};
  tcpopt rec{};
  tcp_dooptions(&rec, seg.data(), 2, 0);
  tcphdr th{};
  // A zero result is a refusal. The record carries TOF_AUTH with no digest, so the check must fail
  // without needing a key.
  EXPECT_EQ(tcp_auth_ok(nullptr, nullptr, &th, &rec, 20, 40, 0, rec.to_flags, nullptr), 0);
}

// ---- a TCP registry with a route table ------------------------------------------------

struct mtx uid_mtx;
// Shared by the credentials of all tests; SetUpTestSuite gives it a reference and its mutex before
// any socket is made.
struct uidinfo uid_info;

// Whole IP packets in the order they left, each starting with its IP header; SetUp empties it, and
// tests clear it again when they want to count from some point.
std::vector<bytes> sent;
// The output routine of the test's next hop. It owns the chain it is given, so it flattens the
// data into one vector and then frees the mbufs; the return of 0 tells ip_output that the packet
// went out.
int record_output(rnh_t *, struct mbuf *m, int) {
  bytes b;
  // Walks every buffer, since the headers and options need not lie in a single mbuf.
  for (struct mbuf *x = m; x != nullptr; x = x->m_next)
    b.insert(b.end(), mtod(x, uint8_t *), mtod(x, uint8_t *) + x->m_len);
  sent.push_back(b);
  m_freem(m);
  return 0;
}

// Replaces TCP's own attach, both for listeners and in the protocol switch that new connections
// use. It builds an IPv4 pcb with its TCP control block, and nothing more.
int test_attach(struct socket *so, int, struct thread *) {
  if (in_pcballoc(so, &tcbinfo, "tcpinp") != 0) return ENOBUFS;
  auto *inp = static_cast<struct inpcb *>(so->so_pcb);
  inp->version |= PCBV_IPV4;
  inp->ttl = static_cast<uint8_t>(ip_defttl);
  if (tcp_newtcpcb(inp) == nullptr) {
    // Without a control block the pcb is of no use, so it is taken off the socket again and the
    // caller sees a plain failure.
    in_pcbdetach(inp);
    return ENOBUFS;
  }
  return 0;
}
// TearDown reaches this through soabort for accepted sockets. A socket may have lost its pcb or
// control block by then, and that counts as success.
int test_abort(struct socket *so) {
  auto *inp = static_cast<struct inpcb *>(so->so_pcb);
  if (inp != nullptr && intotcpcb(inp) != nullptr) (void)tcp_close(intotcpcb(inp));
  return 0;
}
struct pr_usrreqs test_usrreqs;
domain test_inet;
protosw test_tcp;

// Moves the virtual clock by a single tick and runs what is due. Stepping one by one lets a
// callout that arms itself again fire at its own tick, which the retransmission times depend on.
void tick_once() {
  ticks++;
  softclock(nullptr);
}
// At 100 Hz, 3 seconds are 300 ticks and as many softclock runs.
void advance_seconds(int s) {
  for (int i = 0; i < s * hz; i++) tick_once();
}

const in_addr kOwn = ip4(10, 0, 0, 1);
// Lies inside 10.7/16, the route whose next hop is record_output; a peer outside it would have its
// SYN-ACKs go elsewhere and not into sent.
const in_addr kPeer = ip4(10, 7, 0, 9);

// The fixture of the connection tests. The kernel state is built once per program and kept; each
// test then gets fresh recorders and its own sockets, which TearDown removes again. Counters in
// tcpstat are never reset, so tests compare them with a value read beforehand.
class tcp_base : public ::testing::Test {
 protected:
  // Several suites are aliases of this class, and gtest calls this for each of them, so the static
  // flag makes the set-up happen once.
  static void SetUpTestSuite() {
    static bool started;
    if (started) return;
    started = true;
    // Only a clock rate that is still unset is changed; the times in the tests are written in
    // terms of hz.
    if (hz == 0) hz = 100;
    inet_start();
    // Other tests in the same program may have set up the zone and mutexes already, so each is
    // created only when it is missing.
    if (socket_zone == nullptr)
      socket_zone = uma_zcreate("socket", sizeof(struct socket), nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR, 0);
    if (maxsockets < 4096) maxsockets = 4096;
    if (!mtx_initialized(&accept_mtx)) mtx_init(&accept_mtx, "accept", nullptr, MTX_DEF);
    if (!mtx_initialized(&so_global_mtx)) mtx_init(&so_global_mtx, "so_glabel", nullptr, MTX_DEF);
    if (!mtx_initialized(&uid_mtx)) mtx_init(&uid_mtx, "uid", nullptr, MTX_DEF);
    uid_info.ui_ref = 1;
    uid_info.ui_mtxp = &uid_mtx;
    // Starts from TCP's full table and changes two entries, so everything else on the test sockets
    // runs the real code.
    test_usrreqs = tcp_usrreqs;
    test_usrreqs.pru_attach = test_attach;
    test_usrreqs.pru_abort = test_abort;
    test_inet.dom_family = AF_INET;
    test_tcp.pr_protocol = 6;
    test_tcp.pr_type = SOCK_STREAM;
    test_tcp.pr_domain = &test_inet;
    test_tcp.pr_usrreqs = &test_usrreqs;
    // Family 2 is AF_INET, and table 0 is the one keys use unless a test names another.
    rtb *t = rt_table_get(2, 0);
    // A next hop without an interface. Its output routine records packets, and having no interface
    // also means that the advertised MSS is the default of 512.
    rnh_t *rec = rnh_alloc2(sizeof(struct rnh), 0, 0);
    rec->rnh_type = RNH_UNICAST;
    rec->rnh_output = record_output;
    in_addr net = ip4(10, 7, 0, 0);
    ASSERT_NE(rt_add(t, 16, &net.s_addr, 0, RTT_USER, 0, 0, rec, nullptr), nullptr);
  }
  void SetUp() override {
    sent.clear();
    tw_calls.clear();
    tw_recording = false;
    // The fixture's own reference. Sockets take theirs with crhold, so giving those back leaves
    // the count above zero and cred_, which was never allocated, is not freed.
    cred_.cr_ref = 1;
    cred_.cr_mtxp = &uid_mtx;
    cred_.cr_ngroups = 1;
    cred_.cr_uidinfo = &uid_info;
  }
  // Accepted connections go first, then listeners, then whatever the cache still holds.
  void TearDown() override {
    for (struct socket *so : accepted_) (void)soabort(so);
    for (struct socket *so : listeners_) {
      auto *inp = static_cast<struct inpcb *>(so->so_pcb);
      if (inp != nullptr) (void)tcp_close(intotcpcb(inp));
    }
    // Entries left behind go with their timers.
    mtx_guard g(&tcbinfo.mtx);
    // Visits every bucket, so that an entry left by one test cannot affect the limits or counts of
    // the next, nor have its timer fire during it.
    for (uint32_t i = 0; i < tcp_syncache.hashsize; i++) {
      struct syncache_head *sch = &tcp_syncache.hashbase[i];
      while (struct syncache *sc = syncache_bucket_list::of(sch->sch_bucket).first()) {
        // Copied first, because syncache_badack drops the very entry that holds the key. Each call
        // must remove an entry, or the loop would not end; it also raises sc_bad_ack.
        struct tcp_connkey k = sc->sc_key;
        syncache_badack(&k);
      }
    }
  }
  // Builds a listening socket by hand: queues, buffers, pcb, address, hash entry and finally the
  // LISTEN state. tflags adds control block flags such as TCB_NOOPT.
  struct socket *listener(uint16_t port, uint32_t tflags = 0) {
    struct socket *so = soalloc(M_WAITOK);
    so->so_type = SOCK_STREAM;
    so->so_proto = &test_tcp;
    so->so_cred = crhold(&cred_);
    so->so_lrid = SO_LRID_NONE;
    // Marks the socket as accepting; its two queues must be initialised before the first
    // connection is made from it.
    so->so_options = SO_ACCEPTCONN;
    so->so_qlimit = 64;
    so->so_count = 1;
    soqueue::of(so->so_incomp).init();
    soqueue::of(so->so_comp).init();
    // 32768 bytes to send and 65536 to receive. The receive size sets the window shift that the
    // SYN-ACK offers: 65535 does not cover it, 65535 << 1 does, so the shift is 1.
    EXPECT_EQ(soreserve(so, 32768, 65536), 0);
    EXPECT_EQ(test_attach(so, 0, nullptr), 0);
    auto *inp = static_cast<struct inpcb *>(so->so_pcb);
    // Address and port must be in place before in_pcbinshash, since the pcb is hashed by them.
    inp->local_addr.ipa_v4 = kOwn;
    inp->local_port = htons(port);
    EXPECT_EQ(in_pcbinshash(inp), 0);
    struct tcpcb *tp = intotcpcb(inp);
    tp->state = TCPS_LISTEN;
    tp->flags |= tflags;
    // Closed by TearDown. A test that closes the listener itself has to take it out of this list.
    listeners_.push_back(so);
    return so;
  }
  // Makes the key as input would for a segment from the peer: ports and addresses in network
  // order, each IPv4 address in the last 4 of its 16 bytes, the other 12 zero.
  static tcp_connkey key(uint16_t lport, uint16_t fport, in_addr faddr = kPeer, uint16_t table = 0) {
    tcp_connkey k{};
    k.lport = htons(lport);
    k.fport = htons(fport);
    memcpy(k.faddr + 12, &faddr.s_addr, 4);
    memcpy(k.laddr + 12, &kOwn.s_addr, 4);
    k.rtb_id = table;
    return k;
  }
  // A blank IP and TCP header, 20 bytes each, with no receiving interface. The caller owns it
  // until a TCP routine takes it.
  static struct mbuf *segment() {
    struct mbuf *m = m_gethead(M_WAITOK, MT_DATA);
    m->m_len = m->m_pkthdr.len = 40;
    memset(mtod(m, void *), 0, 40);
    m->m_pkthdr.rcvif = null_ifl_idx;
    return m;
  }
  // A SYN with MSS 1460, window scale 3 and a timestamp, unless told otherwise.
  int syn(struct socket *so, tcp_connkey k, uint32_t seq, uint32_t opt_flags = TOF_MSS | TOF_SCALE | TOF_TS) {
    tcpopt to{};
    // The values below are always filled in, but each counts only if its flag is set here.
    to.to_flags = opt_flags;
    to.to_mss = 1460;
    to.to_requested_s_scale = 3;
    to.to_tsval = 777;
    tcphdr th{};
    th.th_sport = k.fport;
    th.th_dport = k.lport;
    // Host order, as the segment looks once TCP input has converted its header.
    th.th_seq = seq;
    th.th_flags = TH_SYN;
    // A copy, because syncache_add clears the pointer it is given, whether it takes the SYN or
    // refuses it.
    struct socket *sop = so;
    // The registry lock is held across the call, as it is in ack and signed_syn.
    mtx_guard g(&tcbinfo.mtx);
    struct mbuf *m = segment();
    int r = syncache_add(&k, &to, &th, &sop, m, 20, 40);
    EXPECT_EQ(sop, nullptr);
    // With a result of 1 the cache has taken the segment, and freeing it here would free it twice.
    if (r == 0) m_freem(m);  // as input drops a refused SYN
    return r;
  }
  // The handshake's ACK: 1 with the new socket in *made.
  int ack(struct socket *so, tcp_connkey k, uint32_t seq, uint32_t ackno, struct socket **made) {
    tcphdr th{};
    th.th_seq = seq;
    th.th_ack = ackno;
    th.th_flags = TH_ACK;
    struct socket *sop = so;
    // Taken before the lookup, so that finding the entry and turning it into a connection happen
    // under one lock.
    mtx_guard g(&tcbinfo.mtx);
    int r = syncache_expand(&k, &th, &sop, segment());
    *made = r ? sop : nullptr;
    // TearDown aborts every socket listed here before it closes the listeners.
    if (*made != nullptr) accepted_.push_back(*made);
    return r;
  }
  // Null when the key has no entry. The pointer must not be used once the entry may have been
  // dropped, for example after time has advanced.
  static struct syncache *entry(tcp_connkey k) {
    struct syncache_head *sch;
    return syncache_lookup(&k, &sch);
  }
  // Offset 24 is the 20-byte IP header plus 4; these readers assume an IP header without options.
  static uint32_t seq_of(const bytes &b) { return (b[24] << 24) | (b[25] << 16) | (b[26] << 8) | b[27]; }
  static uint32_t ack_of(const bytes &b) { return (b[28] << 24) | (b[29] << 16) | (b[30] << 8) | b[31]; }
  // Bit 0x40 of byte 6 is the don't-fragment flag of the IPv4 header.
  static bool dont_fragment(const bytes &b) { return (b[6] & 0x40) != 0; }
  // The data offset counts 32-bit words from byte 20. An offset of 10 ends the header at 20 + 40 =
  // 60, which leaves the 20 option bytes from 40 on.
  static bytes options_of(const bytes &b) { return bytes(b.begin() + 40, b.begin() + 20 + (b[32] >> 4) * 4); }
  // The ones' complement sum of the segment with its pseudo-header: 0xffff
  // when its checksum is right.
  static uint32_t segment_sum(const bytes &b) {
    const size_t tcplen = b.size() - 20;
    // Starts with the protocol, 6, and the TCP length; the first loop adds the two addresses,
    // which completes the pseudo-header.
    uint32_t s = 6 + static_cast<uint32_t>(tcplen);
    for (size_t i = 12; i < 20; i += 2) s += static_cast<uint32_t>(b[i] << 8 | b[i + 1]);
    // A last odd byte counts as the high half of a word whose low half is zero.
    for (size_t i = 20; i < b.size(); i += 2) s += static_cast<uint32_t>(b[i] << 8 | (i + 1 < b.size() ? b[i + 1] : 0));
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    return s;
  }

  // Keys of one port that share a bucket, over foreign ports from `from`.
  static std::vector<tcp_connkey> same_bucket(uint16_t lport, int n, uint16_t from = 20000) {
    // The first port tried fixes the bucket and later ports are kept if they hash there too. With
    // 512 buckets, the 45536 ports from 20000 up give about 89 per bucket. If ports run out the
    // result is shorter than asked, so its size is worth checking.
    std::vector<tcp_connkey> out;
    struct syncache_head *want = nullptr;
    for (uint32_t p = from; out.size() < static_cast<size_t>(n) && p < 65536; p++) {
      tcp_connkey k = key(lport, static_cast<uint16_t>(p));
      // The lookup reports the bucket even when no entry exists, so nothing has to be added to
      // find collisions.
      struct syncache_head *sch;
      (void)syncache_lookup(&k, &sch);
      if (want == nullptr) want = sch;
      if (sch == want) out.push_back(k);
    }
    return out;
  }

  // Lives as long as the fixture object, which gtest makes anew for every test.
  ucred cred_{};
  std::vector<struct socket *> listeners_, accepted_;
};

// ---- round-trip timing, segment size, time-wait ---------------------------------------------

using tcp_opt_conn = tcp_base;

TEST_F(tcp_opt_conn, TheFirstSampleSeedsTheEstimatorAndLaterOnesSmooth) {
  struct socket *so = listener(7001);
  struct tcpcb *tp = intotcpcb(static_cast<struct inpcb *>(so->so_pcb));
  // Both are set to something non-zero so that the sample can be seen to clear them.
  tp->rxtshift = 4;
  tp->softerror = EHOSTUNREACH;
  uint32_t updates = tcpstat.rtt_updates;
  // The first sample is stored scaled: srtt in 1/32 ticks gives 5 x 32 = 160, and the variance
  // starts at half the sample in 1/16 ticks, 5 x 8 = 40. Their sum, 200, becomes rttbest.
  tcp_xmit_timer(tp, 5);
  EXPECT_EQ(tp->srtt, 160);
  EXPECT_EQ(tp->rttvar, 40);
  EXPECT_EQ(tp->rttbest, 200);
  EXPECT_EQ(tp->rxtshift, 0);
  EXPECT_EQ(tp->softerror, 0);
  EXPECT_EQ(tcpstat.rtt_updates, updates + 1);
  EXPECT_EQ(tp->rttupdated, 1u);
  // (20 + 40) >> 2 = 15 is below rttmin (1 s): 100 + the slop of 20.
  EXPECT_EQ(tp->rxtcur, hz + hz / 5);
  // A second sample of 9: delta = 8 * 4 - 20 = 12, srtt 172, rttvar 40 + 12 - 10 = 42.
  tcp_xmit_timer(tp, 9);
  EXPECT_EQ(tp->srtt, 172);
  EXPECT_EQ(tp->rttvar, 42);
  EXPECT_EQ(tp->rttbest, 200) << "214 is not better";
  // A huge sample is capped at 64 seconds.
  tp->rttmin = 1;
  tcp_xmit_timer(tp, 100000);
  // At 100 Hz this is 6400 ticks, far less than the sample itself.
  EXPECT_EQ(tp->rxtcur, 64 * hz);
}

// The windows follow RFC 3390, min(4 x MSS, max(2 x MSS, 4380)): for 1460 that is min(5840, 4380)
// = 4380, for 536 min(2144, 4380) = 2144, and for 8960 min(35840, 17920) = 17920.
TEST_F(tcp_opt_conn, TheInitialWindowAndTheRoutesMemory) {
  struct row {
    int offer;
    uint32_t cwnd;
  } rows[] = {{1460, 4380}, {536, 2144}, {8960, 17920}};
  for (const row &r : rows) {
    // The remainder only serves to give each row a port of its own: 7105, 7151 and 7136.
    struct socket *so = listener(static_cast<uint16_t>(7100 + r.offer % 97));
    auto *inp = static_cast<struct inpcb *>(so->so_pcb);
    struct tcpcb *tp = intotcpcb(inp);
    in_addr dst = ip4(10, 1, 0, 77);
    inp->foreign_addr.ipa_v4 = dst;
    inp->route = in_rtlookup(inp, &dst, rt_table_get(2, 0), nullptr);
    ASSERT_NE(inp->route, nullptr);
    struct rmx *m = rt_rmx(inp->route);
    ASSERT_NE(m, nullptr);
    // Less 40 bytes of headers this leaves 9000, more than the largest offer of 8960, so in each
    // row the peer's offer decides the segment size.
    m->rmx_mtu = 9040;
    m->rmx_rtt = 300000;  // 300 ms
    m->rmx_rttvar = 0;
    // Below two segments even in the smallest row, where 2 x 536 = 1072.
    m->rmx_ssthresh = 1000;
    tcp_mss(tp, r.offer);
    EXPECT_EQ(tp->snd_cwnd, r.cwnd) << r.offer;
    EXPECT_EQ(tp->peer_mss, static_cast<uint32_t>(r.offer));
    EXPECT_EQ(m->rmx_mss, r.offer) << "the offer is remembered by the route";
    // 300 ms at 100 Hz is 30 ticks, x 32; the variance half of it.
    EXPECT_EQ(tp->srtt, 300000 / (1000000 / (hz * 32)));
    EXPECT_EQ(tp->rttvar, tp->srtt / 2);
    EXPECT_EQ(tp->snd_ssthresh, 2 * tp->maxseg) << "a small cached threshold is raised to two segments";
    EXPECT_EQ(so->so_snd.sb_hiwat % tp->maxseg, 0u) << "the send buffer holds whole segments";
  }
  // Without RFC 3390, the flight size in segments.
  tcp_do_rfc3390 = 0;
  struct socket *so = listener(7200);
  auto *inp = static_cast<struct inpcb *>(so->so_pcb);
  in_addr dst = ip4(10, 1, 0, 78);
  inp->foreign_addr.ipa_v4 = dst;
  inp->route = in_rtlookup(inp, &dst, rt_table_get(2, 0), nullptr);
  ASSERT_NE(inp->route, nullptr);
  // An ordinary MTU, so that 1460 fits and the window is simply maxseg times ss_fltsz.
  rt_rmx(inp->route)->rmx_mtu = 1500;
  struct tcpcb *tp = intotcpcb(inp);
  tcp_mss(tp, 1460);
  EXPECT_EQ(tp->snd_cwnd, tp->maxseg * static_cast<uint32_t>(ss_fltsz));
  // Put back at once, because the setting is global.
  tcp_do_rfc3390 = 1;
  // Without a route: the family default, nothing else.
  struct socket *bare = listener(7201);
  tp = intotcpcb(static_cast<struct inpcb *>(bare->so_pcb));
  // Set to a value that is neither the default nor the offer, so the 512 below must come from
  // tcp_mss.
  tp->maxseg = 1000;
  tcp_mss(tp, 1460);
  EXPECT_EQ(tp->maxseg, 512u);
  EXPECT_EQ(tp->maxopd, 512u);
  // A tiny offer is raised to the minimum.
  struct socket *small = listener(7202);
  inp = static_cast<struct inpcb *>(small->so_pcb);
  dst = ip4(10, 1, 0, 79);
  inp->foreign_addr.ipa_v4 = dst;
  inp->route = in_rtlookup(inp, &dst, rt_table_get(2, 0), nullptr);
  ASSERT_NE(inp->route, nullptr);
  // An offer of 30 would make segments that are nearly all header; tcp_minmss is the floor that
  // peer_mss must show.
  tcp_mss(intotcpcb(inp), 30);
  EXPECT_EQ(intotcpcb(inp)->peer_mss, static_cast<uint32_t>(tcp_minmss));
}

TEST_F(tcp_opt_conn, ATimeWaitRecordAnswersAllButABareAck) {
  struct socket *so = listener(7300);
  auto *inp = static_cast<struct inpcb *>(so->so_pcb);
  // Lives on the stack, which works only because recording keeps the real time-wait routines from
  // queueing or freeing it.
  tcptw tw{};
  tw.tw_inpcb = inp;
  // A bare ACK passes unanswered only when its sequence equals this and its acknowledgement equals
  // tw_snd_nxt; the rows move away from these two values one at a time.
  tw.tw_rcv_nxt = 1000;
  tw.tw_snd_nxt = 5000;
  tw_recording = true;
  struct row {
    const char *what;
    uint8_t flags;
    uint32_t seq, ack;
    int tlen;
    // 1 means that the record was closed for a new SYN and the caller still has the segment to
    // look up again; 0 means that the segment is used up.
    int result;
    // The exact calls in order. For the retransmitted FIN, sequence 999 plus the FIN ends at 1000,
    // the next expected number, so the wait restarts before the answer goes out.
    std::vector<std::string> calls;
  } rows[] = {
      {"a bare ACK at both edges", TH_ACK, 1000, 5000, 0, 0, {}},
      {"an ACK with data", TH_ACK, 1000, 5000, 10, 0, {"respond"}},
      {"an ACK elsewhere", TH_ACK, 900, 5000, 0, 0, {"respond"}},
      {"a stale acknowledgement", TH_ACK, 1000, 4000, 0, 0, {"respond"}},
      {"a retransmitted FIN restarts the wait", TH_ACK | TH_FIN, 999, 5000, 0, 0, {"2msl", "respond"}},
      {"a RST", TH_RST | TH_ACK, 1000, 5000, 0, 0, {}},
      {"no ACK", TH_FIN, 999, 0, 0, 0, {}},
      {"an old SYN is answered", TH_SYN | TH_ACK, 1000, 5000, 0, 0, {"respond"}},
      {"a new SYN closes the record", TH_SYN, 2000, 0, 0, 1, {"close"}},
  };
  for (const row &r : rows) {
    tw_calls.clear();
    tcphdr th{};
    th.th_flags = r.flags;
    th.th_seq = r.seq;
    th.th_ack = r.ack;
    // The offset sits in the upper four bits of the byte: five words, so a header without options.
    th.th_off = 5 << 4;
    tcpopt to{};
    struct mbuf *m = segment();
    m->m_len = m->m_pkthdr.len = 40 + r.tlen;
    // tcp_timewait is entered with the pcb locked and has to release it whatever it decides, so
    // the lock is taken again for each row.
    mtx_lock(&inp->mtx);
    EXPECT_EQ(tcp_timewait(&tw, &to, &th, m, r.tlen), r.result) << r.what;
    EXPECT_FALSE(mtx_owned(&inp->mtx)) << r.what;
    std::vector<std::string> got;
    for (const tw_call &c : tw_calls) got.push_back(c.what);
    EXPECT_EQ(got, r.calls) << r.what;
    for (const tw_call &c : tw_calls) {
      if (c.what == "2msl") EXPECT_EQ(c.arg, 2 * tcp_msl) << r.what;
      if (c.what == "respond") EXPECT_EQ(c.arg, TH_ACK) << r.what;
    }
    if (r.result == 1) m_freem(m);  // the caller looks it up again
  }
  // A segment with a signature the record cannot check is dropped unanswered.
  tw_calls.clear();
  tcphdr th{};
  th.th_flags = TH_ACK;
  // With this sequence number an unsigned ACK would be answered, as the row "an ACK elsewhere"
  // shows, so the silence below is due to the signature.
  th.th_seq = 900;
  th.th_off = 5 << 4;
  tcpopt to{};
  to.to_flags = TOF_SIGNATURE;
  uint32_t drops = tcpstat.auth_drops;
  mtx_lock(&inp->mtx);
  EXPECT_EQ(tcp_timewait(&tw, &to, &th, segment(), 0), 0);
  EXPECT_TRUE(tw_calls.empty());
  EXPECT_EQ(tcpstat.auth_drops, drops + 1);
  // Turned off before TearDown closes the listener, so that the real routines are reached again.
  tw_recording = false;
}

TEST_F(tcp_opt_conn, APartialAckSendsFromItAndDeflatesTheWindow) {
  struct socket *so = listener(7400);
  struct tcpcb *tp = intotcpcb(static_cast<struct inpcb *>(so->so_pcb));
  tp->maxseg = 1000;
  tp->snd_una = 10000;
  tp->snd_nxt = tp->snd_max = 20000;
  tp->snd_cwnd = 8000;
  // A timing in progress, which must stop: the retransmission makes its result ambiguous.
  tp->rtttime = 55;
  tcphdr th{};
  th.th_ack = 13000;  // three segments of the ten outstanding
  tcp_newreno_partial_ack(tp, &th);
  // 3000 bytes were acknowledged, 13000 - 10000, and one segment is added back: 8000 - 3000 + 1000
  // = 6000.
  EXPECT_EQ(tp->snd_cwnd, 8000u - 3000 + 1000);
  EXPECT_EQ(tp->snd_nxt, 20000u) << "the send point comes back to where it was";
  EXPECT_EQ(tp->rtttime, 0u);
  // A window smaller than what was acknowledged deflates to one segment.
  tp->snd_una = 13000;
  tp->snd_cwnd = 2000;
  th.th_ack = 18000;
  tcp_newreno_partial_ack(tp, &th);
  // 5000 bytes acknowledged exceed the window of 2000, so it falls to zero instead of wrapping
  // below it, and then gains one segment.
  EXPECT_EQ(tp->snd_cwnd, 1000u);
}

// With pointer 3 the byte is "c" in the first buffer, and both that buffer and the packet length
// shrink by one. With pointer 6, 2 + 5 = 7 passes the first buffer's 6 bytes and lands at offset 1
// of the second, "f"; just that buffer shrinks and the packet length stays 10.
TEST_F(tcp_opt_conn, TheUrgentByteLeavesTheDataWhereverItLies) {
  struct socket *so = listener(7401);
  struct tcpcb *tp = intotcpcb(static_cast<struct inpcb *>(so->so_pcb));
  struct row {
    uint16_t urp;  // the urgent pointer, one past the urgent byte
    int first_len, second_len;
    const char *left;
    int pktlen;  // only the first buffer carries the packet's length
  } rows[] = {{3, 4, 4, "abdefgh", 9}, {6, 4, 4, "abcdegh", 10}, {1, 4, 4, "bcdefgh", 9}};
  for (const row &r : rows) {
    struct mbuf *m = m_gethead(M_WAITOK, MT_DATA);
    struct mbuf *n = m_getone(M_WAITOK, MT_DATA);
    memcpy(mtod(m, char *), "xxabcd", 6);  // two header bytes, then data
    memcpy(mtod(n, char *), "efgh", 4);
    m->m_len = 2 + r.first_len;
    n->m_len = r.second_len;
    m->m_next = n;
    m->m_pkthdr.len = m->m_len + n->m_len;
    tcphdr th{};
    th.th_urp = r.urp;
    tp->oobflags = 0;
    // The last argument is the number of header bytes in front of the data, which the urgent
    // pointer does not count.
    tcp_pulloutofband(so, &th, m, 2);
    EXPECT_EQ(tp->iobc, static_cast<uint8_t>("abcdefgh"[r.urp - 1])) << r.urp;
    // The low bit tells that an urgent byte is waiting in iobc.
    EXPECT_EQ(tp->oobflags & 1, 1) << r.urp;
    std::string left(mtod(m, char *) + 2, static_cast<size_t>(m->m_len - 2));
    left.append(mtod(n, char *), static_cast<size_t>(n->m_len));
    EXPECT_EQ(left, r.left) << r.urp;
    EXPECT_EQ(m->m_pkthdr.len, r.pktlen) << r.urp;
    m_freem(m);
  }
}

using tcp_opt_conn_death = tcp_base;

TEST_F(tcp_opt_conn_death, AnUrgentByteBeyondTheChainStops) {
  // The chain holds 4 bytes and pointer 5 names the byte at offset 4, one past the end. The
  // statement runs in a child process, so the listener made in it is not in this process's list
  // for TearDown.
  EXPECT_DEATH(
      {
        struct socket *so = listener(7402);
        struct mbuf *m = m_gethead(M_WAITOK, MT_DATA);
        m->m_len = m->m_pkthdr.len = 4;
        tcphdr th{};
        th.th_urp = 5;
        tcp_pulloutofband(so, &th, m, 0);
      },
      "panic: tcp_pulloutofband");
}

// ---- the SYN cache ---------------------------------------------------------------------

using tcp_syncache_t = tcp_base;

// Follows one handshake from SYN to socket: the SYN-ACK's bytes, a retransmitted SYN, an ACK with
// a wrong number, then the right one and the state that the new connection inherits from the
// entry.
TEST_F(tcp_syncache_t, ASynIsAnsweredAndItsAckMakesTheConnection) {
  struct socket *so = listener(8001);
  tcp_connkey k = key(8001, 40001);
  uint32_t added = tcpstat.sc_added, count = tcp_syncache.cache_count;
  ASSERT_EQ(syn(so, k, 100), 1);
  EXPECT_EQ(tcp_syncache.cache_count, count + 1);
  EXPECT_EQ(tcpstat.sc_added, added + 1);
  uint32_t shown = 0;
  size_t len = sizeof shown;
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "net.inet.tcp.syncache.count", &shown, &len, nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(shown, count + 1);
  uint32_t size = 1024;
  EXPECT_NE(kernel_sysctlbyname(nullptr, "net.inet.tcp.syncache.hashsize", nullptr, nullptr, &size, sizeof size,
                                nullptr, 0),
            0)
      << "the hash size is fixed at start-up";
  EXPECT_EQ(tcp_syncache.hashsize, 512u);
  ASSERT_EQ(sent.size(), 1u);
  // A copy, since the retransmission below appends to sent and can move its elements.
  const bytes b = sent[0];
  ASSERT_GE(b.size(), 40u);
  EXPECT_EQ(b[0], 0x45);
  EXPECT_TRUE(dont_fragment(b));
  EXPECT_EQ(b[9], 6);
  EXPECT_EQ(b[33], TH_SYN | TH_ACK);
  EXPECT_EQ(ack_of(b), 101u);
  EXPECT_EQ(segment_sum(b), 0xffffu) << "the checksum counts the pseudo-header once";
  EXPECT_EQ(((b[20] << 8) | b[21]), 8001);
  EXPECT_EQ(((b[22] << 8) | b[23]), 40001);
  // Its checksum holds over the pseudo-header and the segment, worked out
  // the plain way.
  bytes pseudo(b.begin() + 12, b.begin() + 20);
  // Zero, the protocol 6 and the TCP length in two bytes, behind the two addresses already taken
  // from the IP header.
  pseudo.insert(pseudo.end(), {0, 6, static_cast<uint8_t>((b.size() - 20) >> 8), static_cast<uint8_t>(b.size() - 20)});
  pseudo.insert(pseudo.end(), b.begin() + 20, b.end());
  // Summing a segment that already contains its right checksum gives zero.
  EXPECT_EQ(ipt::cksum(pseudo.data(), pseudo.size()), 0);
  // MSS of the 10.7/16 route's interface-less next hop: the default; the
  // shift that covers a 64 KiB buffer is 1; our timestamp, then the peer's.
  bytes opts = options_of(b);
  ASSERT_EQ(opts.size(), 20u);
  // MSS 0x0200 = 512, then a NOP and the window scale option with shift 1.
  EXPECT_EQ(bytes(opts.begin(), opts.begin() + 8), (bytes{2, 4, 0x02, 0x00, 1, 3, 3, 1}));
  EXPECT_EQ(bytes(opts.begin() + 8, opts.begin() + 12), (bytes{1, 1, 8, 10}));
  // Two NOPs, kind and length take offsets 8 to 11 and our own timestamp 12 to 15, so the echo of
  // the peer's 777 starts at 16.
  EXPECT_EQ((opts[16] << 24) | (opts[17] << 16) | (opts[18] << 8) | opts[19], 777);
  // A retransmitted SYN resends the same SYN-ACK.
  uint32_t dups = tcpstat.sc_dupsyn;
  ASSERT_EQ(syn(so, k, 100), 1);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(tcpstat.sc_dupsyn, dups + 1);
  EXPECT_EQ(seq_of(sent[1]), seq_of(b));
  EXPECT_EQ(tcp_syncache.cache_count, count + 1);

  uint32_t iss = seq_of(b);
  struct socket *made = nullptr;
  // The right number is iss + 1. A wrong one is refused without dropping the entry, so a stray ACK
  // cannot end a handshake that is still under way.
  EXPECT_EQ(ack(so, k, 101, iss + 7, &made), 0) << "a wrong acknowledgement";
  ASSERT_NE(entry(k), nullptr) << "keeps the entry";
  uint32_t completed = tcpstat.sc_completed, accepts = tcpstat.conn_accepts;
  ASSERT_EQ(ack(so, k, 101, iss + 1, &made), 1);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(entry(k), nullptr);
  EXPECT_EQ(tcp_syncache.cache_count, count);
  EXPECT_EQ(tcpstat.sc_completed, completed + 1);
  EXPECT_EQ(tcpstat.conn_accepts, accepts + 1);
  auto *inp = static_cast<struct inpcb *>(made->so_pcb);
  struct tcpcb *tp = intotcpcb(inp);
  // The ACK has created the connection but has not been applied to it yet, which is also why
  // snd_una is still iss.
  EXPECT_EQ(tp->state, TCPS_SYN_RECEIVED);
  EXPECT_EQ(tp->iss, iss);
  EXPECT_EQ(tp->snd_una, iss);
  EXPECT_EQ(tp->irs, 100u);
  EXPECT_EQ(tp->rcv_nxt, 101u);
  EXPECT_EQ(tp->rcv_adv, 101u + tp->rcv_wnd);
  // Both the request and the receipt are recorded for each option, since the entry offered them
  // and the SYN carried them.
  EXPECT_EQ(tp->flags & (TCB_REQ_SCALE | TCB_RCVD_SCALE | TCB_REQ_TSTMP | TCB_RCVD_TSTMP),
            uint32_t{TCB_REQ_SCALE | TCB_RCVD_SCALE | TCB_REQ_TSTMP | TCB_RCVD_TSTMP});
  EXPECT_EQ(tp->requested_s_scale, 3);
  EXPECT_EQ(tp->request_r_scale, 1);
  EXPECT_EQ(tp->ts_recent, 777u);
  EXPECT_EQ(tp->peer_mss, 1460u);
  EXPECT_EQ(inp->foreign_port, htons(40001));
  EXPECT_EQ(inp->foreign_addr.ipa_v4.s_addr, kPeer.s_addr);
  EXPECT_EQ(inp->local_addr.ipa_v4.s_addr, kOwn.s_addr);
  EXPECT_TRUE(callout_active(tp->keep_timer));
  EXPECT_EQ(so->so_qlen, 1u) << "on the listener's completed queue";
  // No entry and no cookies: the caller answers with a reset.
  EXPECT_EQ(ack(so, key(8001, 40002), 5, 6, &made), 0);
}

TEST_F(tcp_syncache_t, TheThirtyFirstSynOfABucketEvictsItsOldest) {
  struct socket *so = listener(8002);
  // One more than the bucket limit of 30, all hashing to the same bucket.
  std::vector<tcp_connkey> keys = same_bucket(8002, 31);
  ASSERT_EQ(keys.size(), 31u);
  uint32_t overflows = tcpstat.sc_bucket_overflow;
  for (int i = 0; i < 30; i++) ASSERT_EQ(syn(so, keys[i], 1000 + i), 1);
  EXPECT_EQ(tcpstat.sc_bucket_overflow, overflows);
  for (int i = 0; i < 30; i++) ASSERT_NE(entry(keys[i]), nullptr) << i;
  ASSERT_EQ(syn(so, keys[30], 2000), 1);
  EXPECT_EQ(tcpstat.sc_bucket_overflow, overflows + 1);
  EXPECT_EQ(entry(keys[0]), nullptr) << "the oldest went";
  for (int i = 1; i < 31; i++) EXPECT_NE(entry(keys[i]), nullptr) << i;
  struct syncache_head *sch;
  (void)syncache_lookup(&keys[0], &sch);
  EXPECT_EQ(sch->sch_length, 30u);
  // The overflow time is kept in the listener's ts_recent; the cookie test depends on this stamp
  // to decide whether cookies are accepted.
  EXPECT_EQ(intotcpcb(static_cast<struct inpcb *>(so->so_pcb))->ts_recent, static_cast<uint32_t>(ticks))
      << "the listener notes the overflow";
}

// When the whole cache is full, the victim comes from the queue of the highest retransmission
// count, not from the bucket of the new SYN.
TEST_F(tcp_syncache_t, AFullCacheEvictsTheEntryFurthestAlongItsRetransmissions) {
  struct socket *so = listener(8009);
  tcp_connkey early = key(8009, 46000), a = key(8009, 46001), b = key(8009, 46002), c = key(8009, 46003);
  ASSERT_EQ(syn(so, early, 1), 1);
  advance_seconds(3);  // its SYN-ACK went again: on the second queue
  ASSERT_EQ(syn(so, a, 2), 1);
  uint32_t saved = tcp_syncache.cache_limit;
  // Leaves room for exactly one more entry: b fills it and c is one too many.
  tcp_syncache.cache_limit = tcp_syncache.cache_count + 1;
  ASSERT_EQ(syn(so, b, 3), 1);
  uint32_t overflows = tcpstat.sc_cache_overflow;
  ASSERT_EQ(syn(so, c, 4), 1);
  // Restored before the checks, so a failing one does not leave the small limit behind.
  tcp_syncache.cache_limit = saved;
  EXPECT_EQ(tcpstat.sc_cache_overflow, overflows + 1);
  EXPECT_EQ(entry(early), nullptr) << "the one retransmitted already";
  EXPECT_NE(entry(a), nullptr);
  EXPECT_NE(entry(b), nullptr);
  EXPECT_NE(entry(c), nullptr);
}

TEST_F(tcp_syncache_t, ASynWithASignatureNoKeyExpectsLeavesNothing) {
  struct socket *so = listener(8010);
  tcp_connkey k = key(8010, 47000);
  uint32_t drops = tcpstat.auth_drops, count = tcp_syncache.cache_count;
  // The SYN claims a signature, yet no security association covers this peer and port, so it is
  // refused before an entry is made or an answer sent.
  EXPECT_EQ(syn(so, k, 1, TOF_MSS | TOF_SIGNATURE), 0) << "the caller drops it";
  EXPECT_EQ(entry(k), nullptr);
  EXPECT_EQ(tcp_syncache.cache_count, count);
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(tcpstat.auth_drops, drops + 1);
}

// The waits double: 3, then 6 to reach 9, then 12 to reach 21, and after a last wait of 24 the
// entry goes at 45. With a limit of 1 there is one resend at 3, and the next expiry at 9 drops the
// entry.
TEST_F(tcp_syncache_t, SynAcksAreResentAfterThreeSixAndTwelveSecondsAndTheEntryGoesAt45) {
  struct row {
    uint32_t limit;
    std::vector<int> resent_at;  // seconds after the SYN
    int gone_at;
  } rows[] = {{3, {3, 9, 21}, 45}, {1, {3}, 9}};
  for (const row &r : rows) {
    int limit = static_cast<int>(r.limit);
    ASSERT_EQ(kernel_sysctlbyname(nullptr, "net.inet.tcp.syncache.rexmtlimit", nullptr, nullptr, &limit,
                                  sizeof limit, nullptr, 0),
              0);
    struct socket *so = listener(static_cast<uint16_t>(8100 + r.limit));
    tcp_connkey k = key(static_cast<uint16_t>(8100 + r.limit), 41000);
    sent.clear();
    int start = ticks;
    ASSERT_EQ(syn(so, k, 500), 1);
    std::vector<int> at;
    int gone = -1;
    uint32_t stale = tcpstat.sc_stale;
    // Bounded at 60 seconds so that an entry that never expires fails the comparison instead of
    // hanging the test.
    for (int s = 0; s < 60 && gone < 0; s++) {
      size_t before = sent.size();
      advance_seconds(1);
      if (sent.size() > before) at.push_back((ticks - start) / hz);
      if (entry(k) == nullptr) gone = (ticks - start) / hz;
    }
    EXPECT_EQ(at, r.resent_at) << "limit " << r.limit;
    EXPECT_EQ(gone, r.gone_at) << "limit " << r.limit;
    EXPECT_EQ(tcpstat.sc_stale, stale + 1);
    // Every copy must carry the same initial sequence number, or an ACK for an earlier SYN-ACK
    // would not match.
    for (size_t i = 1; i < sent.size(); i++) EXPECT_EQ(seq_of(sent[i]), seq_of(sent[0]));
  }
  // Back to the limit that the other timing tests assume.
  tcp_syncache.rexmt_limit = 3;
}

TEST_F(tcp_syncache_t, AClosedListenerLosesItsEntriesAtTheirTimer) {
  struct socket *so = listener(8003);
  tcp_connkey k = key(8003, 41001);
  ASSERT_EQ(syn(so, k, 500), 1);
  auto *inp = static_cast<struct inpcb *>(so->so_pcb);
  (void)tcp_close(intotcpcb(inp));
  // The control block is closed already, so TearDown must not handle this socket again.
  std::erase(listeners_, so);
  sent.clear();
  // The first retransmission timer fires at 3 seconds; that is when the entry finds its listener
  // gone.
  advance_seconds(3);
  EXPECT_EQ(entry(k), nullptr);
  EXPECT_TRUE(sent.empty()) << "no SYN-ACK for a gone listener";
}

TEST_F(tcp_syncache_t, TheSameAddressesInTwoTablesAreTwoEntries) {
  struct socket *so = listener(8004);
  // The two keys differ in the table id alone.
  tcp_connkey a = key(8004, 42000, kPeer, 0), b = key(8004, 42000, kPeer, 7);
  uint32_t count = tcp_syncache.cache_count;
  ASSERT_EQ(syn(so, a, 10), 1);
  ASSERT_EQ(syn(so, b, 20), 1);
  EXPECT_EQ(tcp_syncache.cache_count, count + 2);
  ASSERT_NE(entry(a), nullptr);
  ASSERT_NE(entry(b), nullptr);
  EXPECT_NE(entry(a), entry(b));
  EXPECT_EQ(entry(a)->sc_irs, 10u);
  EXPECT_EQ(entry(b)->sc_irs, 20u);
  // The wildcard matches on addresses and ports whatever the table, so which of the two entries it
  // returns is left open.
  tcp_connkey any = key(8004, 42000, kPeer, TCP_CONNKEY_ANY_TABLE);
  EXPECT_NE(entry(any), nullptr) << "any table finds one of them";
}

// With cookies on, the SYN-ACK's sequence number is itself the cookie, so an ACK can make a
// connection without an entry. It is accepted only if the listener's overflow stamp is fresh.
TEST_F(tcp_syncache_t, ACookieIsTakenOnlyAfterARecentOverflowAndWhileItsSecretLives) {
  int on = 1;
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "net.inet.tcp.syncookies", nullptr, nullptr, &on, sizeof on, nullptr, 0), 0);
  ASSERT_EQ(tcp_syncookies, 1);
  struct row {
    const char *what;
    // The overflow's age when the ACK arrives is the sum of both waits: 0 + 1 = 1 second in the
    // first row, 10 + 7 = 17 in the second.
    int overflow_before_syn;  // seconds
    int ack_after_syn;        // seconds
    bool taken;
  } rows[] = {
      {"overflow just before, ACK at once", 0, 1, true},
      {"overflow 17 s before the ACK", 10, 7, false},
      {"the secret expired", 0, 17, false},
  };
  uint16_t port = 8200;
  for (const row &r : rows) {
    port++;
    struct socket *so = listener(port);
    std::vector<tcp_connkey> keys = same_bucket(port, 32);
    // Overflow the bucket once, then wait.
    for (int i = 0; i < 31; i++) ASSERT_EQ(syn(so, keys[i], 100 + i), 1);
    advance_seconds(r.overflow_before_syn);
    // The SYN whose cookie we keep, then evicted without a new overflow stamp.
    tcp_connkey k = key(port, 30001);
    // Emptied after the wait, because the SYN-ACKs of the filling entries and their resends are in
    // it too.
    sent.clear();
    ASSERT_EQ(syn(so, k, 7000), 1);
    ASSERT_EQ(sent.size(), 1u);
    uint32_t cookie = seq_of(sent[0]);
    // Removes the entry without counting as an overflow, so the listener's stamp keeps its age and
    // the ACK has nothing but the cookie to go by.
    syncache_badack(&k);
    ASSERT_EQ(entry(k), nullptr);
    advance_seconds(r.ack_after_syn);
    struct socket *made = nullptr;
    uint32_t cookies = tcpstat.sc_cookie_completed;
    int got = ack(so, k, 7001, cookie + 1, &made);
    EXPECT_EQ(got, r.taken ? 1 : 0) << r.what;
    EXPECT_EQ(made != nullptr, r.taken) << r.what;
    EXPECT_EQ(tcpstat.sc_cookie_completed, cookies + (r.taken ? 1 : 0)) << r.what;
    if (made != nullptr) {
      struct tcpcb *tp = intotcpcb(static_cast<struct inpcb *>(made->so_pcb));
      // There is no entry to read from, so the state comes back out of the ACK: iss is its
      // acknowledgement less 1, and irs its sequence less 1, 7001 - 1 = 7000.
      EXPECT_EQ(tp->iss, cookie);
      EXPECT_EQ(tp->irs, 7000u);
      EXPECT_EQ(tp->peer_mss, 1460u) << "the MSS class the cookie carried";
      EXPECT_EQ(tp->flags & (TCB_RCVD_TSTMP | TCB_RCVD_SCALE), 0u) << "a cookie carries no options";
    }
    // A forged cookie is refused.
    if (r.taken) EXPECT_EQ(ack(so, key(port, 30002), 7001, cookie + 1, &made), 0);
  }
  // Other tests rely on cookies being off, such as the one that expects an ACK without an entry to
  // be refused.
  tcp_syncookies = 0;
}

TEST_F(tcp_syncache_t, ANoOptionsListenerSendsABareSynAck) {
  struct socket *so = listener(8005, TCB_NOOPT);
  ASSERT_EQ(syn(so, key(8005, 43000), 1, TOF_MSS | TOF_SCALE | TOF_TS | TOF_SACKPERM), 1);
  ASSERT_EQ(sent.size(), 1u);
  // Five words of header: no options, although the SYN offered all four.
  EXPECT_EQ(sent[0][32], 5 << 4);
  EXPECT_EQ(sent[0].size(), 40u);
  // With SACK permitted and no others: MSS, SACK permitted, padding.
  struct socket *plain = listener(8006);
  int saved = tcp_do_sack;
  tcp_do_sack = 1;
  ASSERT_EQ(syn(plain, key(8006, 43000), 1, TOF_MSS | TOF_SACKPERM), 1);
  tcp_do_sack = saved;
  ASSERT_EQ(sent.size(), 2u);
  // MSS takes 4 bytes and SACK permitted 2; two zero bytes pad the options to a multiple of 4.
  EXPECT_EQ(options_of(sent[1]), (bytes{2, 4, 0x02, 0x00, 4, 2, 0, 0}));
}

// The first matching error sets SCF_UNREACH, and the next SYN-ACK goes without don't-fragment, in
// case path MTU was the trouble. A later error drops the entry only once its retransmissions are
// on the last queue.
TEST_F(tcp_syncache_t, UnreachablesClearDontFragmentThenDrop) {
  struct socket *so = listener(8007);
  tcp_connkey k = key(8007, 44000);
  ASSERT_EQ(syn(so, k, 1), 1);
  uint32_t iss = seq_of(sent[0]);
  tcphdr quoted{};
  // In network order, unlike the headers passed to syncache_add: an ICMP error quotes the packet
  // as it was sent.
  quoted.th_seq = htonl(iss + 1);
  syncache_unreach(&k, &quoted);
  EXPECT_EQ(entry(k)->sc_flags & SCF_UNREACH, 0) << "another sequence is not ours";
  quoted.th_seq = htonl(iss);
  syncache_unreach(&k, &quoted);
  advance_seconds(3);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_FALSE(dont_fragment(sent[1]));
  syncache_unreach(&k, &quoted);
  EXPECT_NE(entry(k), nullptr) << "kept below the last queue";
  // 3 + 18 = 21 seconds after the SYN, the moment of the third resend, which puts the entry on
  // queue 3.
  advance_seconds(18);  // on the last queue at 21 s
  ASSERT_NE(entry(k), nullptr);
  EXPECT_EQ(entry(k)->sc_rxtslot, 3);
  uint32_t unreach = tcpstat.sc_unreach;
  syncache_unreach(&k, &quoted);
  EXPECT_EQ(entry(k), nullptr);
  EXPECT_EQ(tcpstat.sc_unreach, unreach + 1);
}

// A reset counts from the peer's initial number up to and including that number plus the window:
// 1000 + wnd drops the entry, while 1000 + wnd + 1 and 999 do not.
TEST_F(tcp_syncache_t, ResetsInTheWindowAndBadAcksDropTheEntry) {
  struct socket *so = listener(8008);
  tcp_connkey k = key(8008, 45000);
  ASSERT_EQ(syn(so, k, 1000), 1);
  uint16_t wnd = entry(k)->sc_wnd;
  tcphdr th{};
  th.th_seq = 1000 + wnd + 1;
  syncache_chkrst(&k, &th);
  EXPECT_NE(entry(k), nullptr) << "beyond the window";
  th.th_seq = 999;
  syncache_chkrst(&k, &th);
  EXPECT_NE(entry(k), nullptr) << "before the peer's ISN";
  uint32_t resets = tcpstat.sc_reset;
  th.th_seq = 1000 + wnd;
  syncache_chkrst(&k, &th);
  EXPECT_EQ(entry(k), nullptr);
  EXPECT_EQ(tcpstat.sc_reset, resets + 1);
  // The reset removed the entry, so the bad-ACK half needs a new one.
  ASSERT_EQ(syn(so, k, 1000), 1);
  uint32_t bad = tcpstat.sc_bad_ack;
  syncache_badack(&k);
  EXPECT_EQ(entry(k), nullptr);
  EXPECT_EQ(tcpstat.sc_bad_ack, bad + 1);
}

using tcp_syncache_start_death = tcp_base;

TEST_F(tcp_syncache_start_death, AHashSizeOf500WarnsAndTakes512) {
  // Runs in a child, so the cache of this process keeps its tables. The warning is printed to
  // standard output, while gtest matches standard error, hence the dup2. The limits follow from
  // the corrected size: the mask is 512 - 1 and the cache limit 512 x 30 - 1 = 15359.
  EXPECT_EXIT(
      {
        static char env[] = "net.inet.tcp.syncache.hashsize=500\0";
        kern_envp = env;
        dup2(2, 1);
        syncache_init();
        _exit(tcp_syncache.hashsize == 512 && tcp_syncache.hashmask == 511 &&
                      tcp_syncache.cache_limit == 15359 && tcp_syncache.bucket_limit == 30
                  ? 0
                  : 1);
      },
      ::testing::ExitedWithCode(0), "WARNING: syncache hash size is not a power of 2.");
}

}  // namespace

// ---- per-table segment sizes --------------------------------------------------------------

namespace {

using tcp_mss_syn = tcp_base;

// A stored value replaces the computed MSS in the SYN-ACK and is carried on into the connection's
// adv_mss.
TEST_F(tcp_mss_syn, AListenerAdvertisesTheStoredMssToThatPeerInThatTable) {
  struct socket *so = listener(8179);
  struct tcpcb *ltp = intotcpcb(static_cast<struct inpcb *>(so->so_pcb));
  const char *table = rt_table_get(AF_INET, 0)->rtb_name;
  struct tcpmss_req req{};
  memcpy(req.addr, &kPeer.s_addr, 4);
  // 1000 is 0x03e8, the two bytes that the first row expects in the option.
  req.mss = 1000;
  req.op = TCPMSS_OP_ADD;
  req.scope = TCPMSS_SCOPE_TABLE;
  req.namelen = static_cast<uint8_t>(strlen(table));
  // Settings name their table by name and length; the name need not be that of an existing table,
  // as the second request shows.
  memcpy(req.name, table, req.namelen);
  ASSERT_EQ(tcpmss_set_mssinfo(ltp, &req), 0);
  req.addr[0] ^= 1;
  req.mss = 1100;
  memcpy(req.name, "other", 6);
  req.namelen = 5;
  ASSERT_EQ(tcpmss_set_mssinfo(ltp, &req), 0) << "the same peer in another table";

  struct row {
    const char *what;
    in_addr peer;
    bytes mss;
    // Zero when no setting applied and the MSS was computed.
    uint16_t adv_mss;  // of the connection made
  };
  const row rows[] = {
      {"the stored peer", kPeer, {2, 4, 0x03, 0xe8}, 1000},
      {"another peer: the computed MSS", ip4(10, 7, 0, 10), {2, 4, 0x02, 0x00}, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    sent.clear();
    tcp_connkey k = key(8179, 40001, r.peer);
    ASSERT_EQ(syn(so, k, 100), 1);
    ASSERT_EQ(sent.size(), 1u);
    bytes opts = options_of(sent[0]);
    ASSERT_GE(opts.size(), 4u);
    EXPECT_EQ(bytes(opts.begin(), opts.begin() + 4), r.mss);
    struct socket *made = nullptr;
    // Completes the handshake too, since the value has to survive the move from the entry to the
    // connection.
    ASSERT_EQ(ack(so, k, 101, seq_of(sent[0]) + 1, &made), 1);
    ASSERT_NE(made, nullptr);
    struct tcpcb *tp = intotcpcb(static_cast<struct inpcb *>(made->so_pcb));
    EXPECT_EQ(tp->adv_mss, r.adv_mss);
  }

  // The settings outlive the listener and go with their table.
  tcpmss_rtb_aux_delete(rt_table_get(AF_INET, 0));
  memcpy(req.addr, &kPeer.s_addr, 4);
  // With table 0's settings deleted, the lookup that gave 1000 before now finds nothing.
  EXPECT_EQ(tcpmss_get_mss_value(AF_INET, table, req.addr, htons(8179), so->so_lrid), 0);
  req.op = TCPMSS_OP_DELETE;
  // Flips the address as before, so that the delete names the second setting; req still holds that
  // one's table name.
  req.addr[0] ^= 1;
  ASSERT_EQ(tcpmss_set_mssinfo(ltp, &req), 0);
  // An empty root shows that the last setting took its table's record with it.
  EXPECT_EQ(tcpmss_rtb_aux_root, nullptr);
}

}  // namespace

// ---- signed SYNs ---------------------------------------------------------------------------------

namespace {

// The listener's SA: MD5 towards the peer under the listener's port.
class tcp_sig_syncache : public tcp_base {
 protected:
  // The base class goes first: its connections and entries hold references to the SA, and these
  // should be gone before it is removed.
  void TearDown() override {
    tcp_base::TearDown();
    if (sa_ != nullptr) key_sa_remove(sa_);
  }
  // Installs the SA that TCP looks up for this peer: protocol 6, the peer as destination and the
  // listener's port as the SPI, in table 0 by name.
  struct secasvar *install(uint16_t port) {
    struct key_sa_tmpl t = {};
    t.af = 2;
    t.proto = 6;
    t.spi = port;
    memcpy(t.dst, &kPeer.s_addr, 4);
    // One byte less than the field, on a zeroed structure, keeps the name terminated.
    strncpy(t.rtb_name, rt_table_get(AF_INET, 0)->rtb_name, sizeof t.rtb_name - 1);
    struct sadb_akey k = {};
    // Key lengths are in bits: the 7 bytes of kKey give 56.
    k.sadb_key_bits = 8 * kKey.size();
    memcpy(k.sadb_key_data, kKey.data(), kKey.size());
    t.key_auth = &k;
    return sa_ = key_sa_install(&t);
  }
  // MD5 over what RFC 2385 covers of a segment without data.
  static bytes md5_of(const bytes &seg) {
    // An independent computation to check the cache against: addresses, pseudo-header tail, TCP
    // header, then the key.
    bytes in(seg.begin() + 12, seg.begin() + 20);
    // The length covers the options as well, although the options themselves are not hashed; it
    // fits in one byte for these short segments.
    in.insert(in.end(), {0, 6, 0, static_cast<uint8_t>(seg.size() - 20)});
    bytes th(seg.begin() + 20, seg.begin() + 40);
    // The checksum counts as zero in the digest, so the digest also holds for a packet whose
    // checksum has been filled in.
    th[16] = th[17] = 0;
    in.insert(in.end(), th.begin(), th.end());
    in.insert(in.end(), kKey.begin(), kKey.end());
    bytes out(16);
    unsigned n = 0;
    EVP_Digest(in.data(), in.size(), out.data(), &n, EVP_md5(), nullptr);
    return out;
  }
  // The peer's SYN with its MD5 option, signed as the peer signs it, or
  // with a digest of zeroes.
  int signed_syn(struct socket *so, tcp_connkey k, bool sign, const bytes &chain_opt = {},
                 struct keychain_elem *elem = nullptr) {
    // 20 bytes each of IP header, TCP header and options.
    bytes seg(20 + 20 + 20, 0);
    seg[0] = 0x45;
    seg[9] = 6;
    memcpy(&seg[12], &kPeer.s_addr, 4);
    memcpy(&seg[16], &kOwn.s_addr, 4);
    memcpy(&seg[20], &k.fport, 2);
    memcpy(&seg[22], &k.lport, 2);
    seg[27] = 100;  // sequence
    // A header of 40 bytes is 10 words.
    seg[32] = (40 / 4) << 4;
    seg[33] = TH_SYN;
    seg[34] = 0x40;
    // Two NOPs and an option of 18 bytes fill the 20 exactly and put the digest at offset 44.
    const uint8_t opt[4] = {1, 1, 19, 18};
    memcpy(&seg[40], opt, 4);
    // Replaces the MD5 option with the caller's; such options also keep their digest at offset 44.
    if (!chain_opt.empty()) memcpy(&seg[40], chain_opt.data(), chain_opt.size());
    if (sign && chain_opt.empty()) {
      const bytes d = md5_of(seg);
      memcpy(&seg[44], d.data(), 16);
    }
    struct mbuf *m = segment();
    m->m_len = m->m_pkthdr.len = static_cast<int>(seg.size());
    memcpy(mtod(m, uint8_t *), seg.data(), seg.size());
    auto *th = reinterpret_cast<struct tcphdr *>(mtod(m, uint8_t *) + 20);
    // The key-chain digest is computed over the header in network order and with the option bytes
    // in place, so it has to come before the conversions below.
    if (sign && elem != nullptr) tcp_compute_digest(m, mtod(m, void *), th, 40, 60, mtod(m, uint8_t *) + 44, sa_, elem);
    tcpopt to{};
    // Must follow the signing, since this is where the digest is copied into the record that
    // syncache_add checks.
    tcp_dooptions(&to, reinterpret_cast<uint8_t *>(th + 1), 20, 1);
    // syncache_add takes these fields in host order, as syn passes them.
    th->th_seq = ntohl(th->th_seq);
    th->th_win = ntohs(th->th_win);
    struct socket *sop = so;
    mtx_guard g(&tcbinfo.mtx);
    int r = syncache_add(&k, &to, th, &sop, m, 0, 60);
    if (r == 0) m_freem(m);
    return r;
  }

  static inline const bytes kKey = {'s', 'y', 'n', '-', 'k', 'e', 'y'};
  // Null when nothing is installed; a test that removes the SA early must reset it, or TearDown
  // would remove it a second time.
  struct secasvar *sa_ = nullptr;
};

TEST_F(tcp_sig_syncache, ASignedSynGetsASignedSynAckAndItsConnectionTheSa) {
  struct secasvar *sa = install(8101);
  struct socket *so = listener(8101);
  tcp_connkey k = key(8101, 40101);
  sent.clear();
  uint32_t drops = tcpstat.auth_drops;
  // The digest is all zeroes, so it cannot match the key; the refusal is counted and nothing is
  // sent.
  EXPECT_EQ(signed_syn(so, k, false), 0) << "a wrong digest leaves no entry";
  EXPECT_EQ(tcpstat.auth_drops, drops + 1);
  EXPECT_TRUE(sent.empty());

  ASSERT_EQ(signed_syn(so, k, true), 1);
  ASSERT_EQ(sent.size(), 1u);
  const bytes b = sent[0];
  const bytes opts = options_of(b);
  // MSS, then the signature: kind, length and the digest, padded.
  ASSERT_EQ(opts.size(), 24u);
  EXPECT_EQ(bytes(opts.begin(), opts.begin() + 2), (bytes{2, 4}));
  EXPECT_EQ(bytes(opts.begin() + 4, opts.begin() + 6), (bytes{19, 18}));
  EXPECT_EQ(bytes(opts.begin() + 6, opts.begin() + 22), md5_of(b));
  EXPECT_EQ(bytes(opts.begin() + 22, opts.end()), (bytes{0, 0}));
  ASSERT_NE(entry(k), nullptr);
  EXPECT_EQ(entry(k)->sc_sig_sa, sa);
  // One reference for the installed SA and one for the entry.
  EXPECT_EQ(sa->refcnt, 2u);

  struct socket *made = nullptr;
  ASSERT_EQ(ack(so, k, 101, seq_of(b) + 1, &made), 1);
  ASSERT_NE(made, nullptr);
  struct tcpcb *tp = intotcpcb(static_cast<struct inpcb *>(made->so_pcb));
  EXPECT_TRUE(tp->flags & TCB_MD5SIG);
  EXPECT_EQ(tp->sig_sa, sa);
  EXPECT_EQ(sa->refcnt, 2u) << "the entry's reference moved to the connection";
}

TEST_F(tcp_sig_syncache, ANoOptionListenerStillSignsAndAChainWithoutAValidKeySendsNothing) {
  (void)install(8102);
  struct socket *so = listener(8102, TCB_NOOPT);
  tcp_connkey k = key(8102, 40102);
  sent.clear();
  ASSERT_EQ(signed_syn(so, k, true), 1);
  ASSERT_EQ(sent.size(), 1u);
  const bytes opts = options_of(sent[0]);
  // 18 bytes of signature and 2 of padding: the listener's flag suppresses the negotiated options
  // but not the signature, without which the peer would discard the answer.
  ASSERT_EQ(opts.size(), 20u) << "the signature alone, padded";
  EXPECT_EQ(bytes(opts.begin(), opts.begin() + 2), (bytes{19, 18}));
  EXPECT_EQ(bytes(opts.begin() + 2, opts.begin() + 18), md5_of(sent[0]));

  // A key-chain SA whose only key starts ten seconds from now: the SYN is
  // within the key's tolerance, but no key is valid for the SYN-ACK.
  key_sa_remove(sa_);
  sa_ = nullptr;
  // The second argument is the tolerance of 30 seconds, which covers the 10 seconds that the key
  // still lies ahead.
  struct keychain *c = kcfill::chain("later", 30);
  const uint8_t key16[16] = {1};
  const time_t saved = time_second;
  // Fixes the clock that key lifetimes are judged by, 10 seconds before the key's start at 5010.
  time_second = 5000;
  ASSERT_EQ(kcfill::key(c, 3, 5010, key16, 16), 0);
  struct key_sa_tmpl t = {};
  t.af = 2;
  t.proto = 6;
  t.spi = 8103;
  t.kind = SADB_KIND_KEYCHAIN;
  t.alg_auth = SADB_AALG_SHA1HMAC;
  memcpy(t.dst, &kPeer.s_addr, 4);
  strncpy(t.rtb_name, rt_table_get(AF_INET, 0)->rtb_name, sizeof t.rtb_name - 1);
  struct sadb_akey name = {};
  // For a key-chain SA the key data is the chain's name, so 5 letters make 40 bits.
  name.sadb_key_bits = 40;
  memcpy(name.sadb_key_data, "later", 5);
  t.key_auth = &name;
  sa_ = key_sa_install(&t);
  struct keychain_elem *elem = nullptr;
  // The peer signs with this key although it is not valid for sending yet, so the element is
  // fetched by its id, 3.
  ASSERT_EQ(keychain_elem_get_byid(reinterpret_cast<const uint8_t *>("later"), 5, 3, &elem, &c), 0);
  struct socket *so2 = listener(8103);
  sent.clear();
  const uint32_t no_key = tcpstat.auth_no_key, drops = tcpstat.auth_drops;
  // A NOP, then kind 101, length 15 and key id 3; growing to 16 adds 12 zero bytes for the digest,
  // which thus starts at offset 44 of the packet.
  bytes opt = {1, 101, 15, 3};
  opt.resize(16);
  opt.resize(20, 1);  // NOPs to the header's end
  (void)signed_syn(so2, key(8103, 40103), true, opt, elem);
  EXPECT_EQ(tcpstat.auth_drops, drops) << "the SYN was accepted";
  // The SYN passed its check, so the missing answer is down to the key for sending, which
  // auth_no_key counts.
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(tcpstat.auth_no_key, no_key + 1);
  // The time is global and later tests would otherwise run at 5000.
  time_second = saved;
  kcfill::clear();
}

}  // namespace

// ---- control input for half-open connections ----------------------------------------------------

namespace {

using tcp_ctl_syncache = tcp_base;

TEST_F(tcp_ctl_syncache, AnErrorQuotingASynAckReachesItsEntryAndCountsAsUnmatched) {
  struct socket *so = listener(8201);
  tcp_connkey k = key(8201, 40201);
  ASSERT_EQ(syn(so, k, 100), 1);
  struct syncache *sc = entry(k);
  ASSERT_NE(sc, nullptr);
  // The SYN-ACK as the error quotes it: its IP header and 8 TCP bytes.
  uint8_t q[28] = {0x45, 0, 0, 40, 0, 0, 0, 0, 64, 6};
  memcpy(&q[12], &kOwn.s_addr, 4);
  memcpy(&q[16], &kPeer.s_addr, 4);
  memcpy(&q[20], &k.lport, 2);
  memcpy(&q[22], &k.fport, 2);
  struct sockaddr_in sin = {};
  sin.sin_len = sizeof sin;
  sin.sin_family = AF_INET;
  sin.sin_addr = kPeer;
  struct icmp_ctlparam param = {reinterpret_cast<struct ip *>(q), rt_table_get(AF_INET, 0), 0};
  const uint32_t unmatched = tcpstat.ctlinput_no_match;
  // The wrong number goes first: an entry already marked by the right one could not show that the
  // wrong one is ignored.
  for (uint32_t seq : {sc->sc_iss + 1, sc->sc_iss}) {
    const uint32_t net = htonl(seq);
    memcpy(&q[24], &net, 4);
    tcp_ctlinput(PRC_UNREACH_PORT, reinterpret_cast<struct sockaddr *>(&sin), &param);
    EXPECT_EQ((sc->sc_flags & SCF_UNREACH) != 0, seq == sc->sc_iss) << "only the entry's own sequence number";
  }
  // Both errors count, even the one that marked the entry, since neither found a connection in the
  // registry.
  EXPECT_EQ(tcpstat.ctlinput_no_match, unmatched + 2);
}

}  // namespace
