// The routing socket's protocol core: attach and detach, the legacy
// request checks in their order, the request bracket around a handler,
// replies, legacy message buffers and the rights of an ordinary user.
#include <functional>

#include "kernel_names.h"
#include "rts_fixture.h"
#include "mbuf_zones.h"
#include "sys/mbuf.h"
#include "sys/pcpu.h"
#include "sys/protosw.h"
#include "sys/proc.h"
#include "sys/socketvar.h"

extern "C" {
extern uint32_t peer_update_synchronous_calls;
extern int peer_update_synchronous_last;
}

namespace rtst {
namespace {

// What a recording handler saw of its request and what it answers.
struct seen {
  int calls = 0;
  struct rtcb *current = nullptr;
  struct mbuf *curmsg = nullptr, *req = nullptr;
  int req_len = 0, first_len = 0;
  uint32_t reqno = 0;
  uint8_t origin = 0;
  bool update_flag = false;
  uint8_t syncpeer = 0;                              // set by the handler
  std::function<int(struct mbuf *, struct mbuf **)> answer;  // default: 0
};
seen rec;

int recording_handler(struct mbuf *m, struct mbuf **reply, struct rtcb *rp) {
  struct rtcb *saved = rtcb_enter(rp, mtod(m, struct rts_hdr_legacy *)->rtm_type, mtod(m, struct rts_hdr_legacy *)->rtm_op);
  rec.calls++;
  rec.current = current_rtcb;
  rec.curmsg = rp->rtcb_curmsg;
  rec.req = m;
  rec.req_len = m->m_pkthdr.len;
  rec.first_len = m->m_len;
  rec.reqno = rp->rtcb_reqno;
  rec.origin = rp->rtcb_origin;
  rec.update_flag = (curthread->td_pflags & TDP_RTUPDATE) != 0;
  rp->rtcb_syncpeer = rec.syncpeer;
  int r = rec.answer ? rec.answer(m, reply) : 0;
  rtcb_leave(rp, saved);
  return r;
}

// A legacy answer of `len` bytes of type `type`, in a fresh chain.
struct mbuf *answer_chain(int type, int len) {
  struct mbuf *m = rts_getbuf(len, nullptr, M_WAITOK);
  bytes b = legacy(type, RTM_OP_GET, static_cast<uint32_t>(len));
  struct rts_hdr_legacy h = hdr_of(b);
  h.rtm_magic = 0xdeadbeef;
  memcpy(b.data(), &h, sizeof h);
  m_copyback(m, 0, len, b.data());
  return m;
}

class rtsockDispatch : public Rts {
 protected:
  void SetUp() override {
    Rts::SetUp();
    rec = seen{};
    for (int t : {2, 14, 15, 30, 40, 72}) rts_msgproc_set(t, recording_handler, nullptr);
  }
  void TearDown() override {
    rec = seen{};
    Rts::TearDown();
  }
};

TEST_F(rtsockDispatch, AttachSetsTheBlockAndDetachTakesItAway) {
  struct {
    bool root;
    int proto;
    bool priv;
  } cases[] = {{true, 0, true}, {false, 0, false}, {true, 2, true}};
  for (auto &c : cases) {
    int fd = rts(c.root, 4242, c.proto);
    struct rtcb *rp = rtcb_of(fd);
    ASSERT_NE(rp, nullptr);
    EXPECT_EQ((rp->rtcb_flags >> 63) & 1, c.priv ? 1u : 0u);
    EXPECT_EQ(rp->rtcb_flags & ~RTCB_F_PRIV, 0u);
    EXPECT_EQ(rp->rtcb_rtsid, 3);
    EXPECT_EQ(rp->rtcb_slave_perms, 13);
    EXPECT_EQ(rp->rtcb_master_perms, 15);
    EXPECT_EQ(rp->rtcb_pid, 4242);
    EXPECT_EQ(rp->rtcb_proto, c.proto);
    EXPECT_EQ(rp->rtcb_socket, so_of(fd));
    EXPECT_TRUE(so_of(fd)->so_state & SS_ISCONNECTED);
    EXPECT_EQ(so_of(fd)->so_rcv.sb_hiwat, RTS_RECVSPACE);
    EXPECT_EQ(rtcb_list_t::of(routecb_list).last(), rp);
    ASSERT_EQ(sc(sys_close, {static_cast<uint32_t>(fd)}), 0);
    EXPECT_TRUE(rtcb_list_t::of(routecb_list).empty());
  }
}

TEST_F(rtsockDispatch, DetachReleasesSubscriptionsFiltersStatisticsAndTheReleaseList) {
  int fd = rts();
  struct rtcb *rp = rtcb_of(fd);
  ASSERT_EQ(setopt_v<uint64_t>(fd, 1, (1ull << 7) | (1ull << 6)), 0);
  rp->rtcb_stats = static_cast<rts_stats_t *>(kern_malloc(sizeof(rts_stats_t), M_IFSTAT, M_WAITOK | M_ZERO));
  static int released;
  released = 0;
  static struct rtcb_release rr[2];
  rr[0] = {&rr[1], [](struct rtcb_release *, struct rtcb *) { released++; }};
  rr[1] = {nullptr, [](struct rtcb_release *, struct rtcb *) { released += 10; }};
  rp->rtcb_release = &rr[0];
  ASSERT_EQ(sc(sys_close, {static_cast<uint32_t>(fd)}), 0);
  EXPECT_EQ(released, 11);
  EXPECT_EQ(rts_lists[7].rl_count, 0u);
  EXPECT_EQ(rts_lists[6].rl_count, 0u);
  EXPECT_EQ(kmem::blocks(M_IFSTAT), 0);
}

TEST_F(rtsockDispatch, ImpossibleRequestsStopTheSystem) {
  int fd = rts();
  struct socket *so = so_of(fd);
  struct pr_usrreqs *u = so->so_proto->pr_usrreqs;
  EXPECT_DEATH(u->pru_abort(so), "rts_usrreq");
  EXPECT_DEATH(u->pru_accept(so, nullptr), "rts_usrreq");
  EXPECT_DEATH(u->pru_attach(so, 0, td()), "rts_usrreq PRU_ATTACH");
  EXPECT_EQ(u->pru_bind(so, nullptr, td()), EOPNOTSUPP);
  EXPECT_EQ(u->pru_listen(so, td()), EOPNOTSUPP);
  EXPECT_EQ(u->pru_rcvd(so, 0), EOPNOTSUPP);
  struct sockaddr *sa = nullptr;
  ASSERT_EQ(u->pru_sockaddr(so, &sa), 0);
  EXPECT_EQ(sa->sa_len, 2);
  EXPECT_EQ(sa->sa_family, AF_ROUTE);
  kern_free(sa, M_SONAME);
}

// One request through the checks of the legacy path, in their order.
struct output_case {
  const char *name;
  std::function<bytes()> msg;
  bool root;
  std::function<void()> setup;
  int error;
  int handler_calls;
};

TEST_F(rtsockDispatch, LegacyChecksInOrder) {
  auto with = [](bytes b, std::function<void(bytes &)> f) {
    f(b);
    return b;
  };
  auto backup = [] { qrv_cap_p->replica = 1; };
  auto nothing = [] {};
  const output_case cases[] = {
      {"first word 0x5011 is an encoded message", [&] {
         return with(legacy(30, 1, 32), [](bytes &b) { b[0] = 0x11, b[1] = 0x50; });
       }, true, nothing, EINVAL, 0},
      {"length word differs from the packet", [&] {
         return with(legacy(30, 1, 32), [](bytes &b) { b[8] = 33; });
       }, true, nothing, EINVAL, 0},
      {"type 94 although it has a row", [] { return legacy(94, 1); }, true, nothing, EOPNOTSUPP, 0},
      {"type 9 has no handler", [] { return legacy(9, 1); }, true, nothing, EOPNOTSUPP, 0},
      {"a legacy mesh-group request", [] { return legacy(87, 4, 60); }, true, nothing, EOPNOTSUPP, 0},
      {"a legacy session-database request", [] { return legacy(91, 4, 48); }, true, nothing, EOPNOTSUPP, 0},
      {"a legacy bulk-statistics request", [] { return legacy(92, 4, 60); }, true, nothing, EOPNOTSUPP, 0},
      {"version 95 for 96 only logs", [] { return legacy(30, 1, 24, 95); }, true, nothing, 0, 1},
      {"op 0", [] { return legacy(30, 0); }, true, nothing, EOPNOTSUPP, 0},
      {"op 10", [] { return legacy(30, 10); }, true, nothing, EOPNOTSUPP, 0},
      {"2048 bytes need no permission", [] { return legacy(30, 1, 2048); }, true, nothing, 0, 1},
      {"2049 bytes without flag bit 0", [] { return legacy(30, 1, 2049); }, true, nothing, EMSGSIZE, 0},
      {"2049 bytes with flag bit 0", [] { return legacy(14, 1, 2049); }, true, nothing, 0, 1},
      {"ordinary user: add", [] { return legacy(30, 1); }, false, nothing, EPERM, 0},
      {"ordinary user: change-and-get", [] { return legacy(30, 9); }, false, nothing, EPERM, 0},
      {"ordinary user: get", [] { return legacy(30, 4); }, false, nothing, 0, 1},
      {"ordinary user: get-next", [] { return legacy(30, 5); }, false, nothing, 0, 1},
      {"type 40 locked: add", [] { return legacy(40, 1); }, true, [] { rts_msg_lock(40); }, ENOBUFS, 0},
      {"type 40 locked: get", [] { return legacy(40, 4); }, true, [] { rts_msg_lock(40); }, 0, 1},
      {"backup, default slave mode: add", [] { return legacy(30, 1); }, true, backup, ENOENT, 0},
      {"backup, default slave mode: get", [] { return legacy(30, 4); }, true, backup, 0, 1},
      {"backup, row checks per object: add", [] { return legacy(15, 1); }, true, backup, 0, 1},
      {"vetoed", [] { return legacy(30, 1); }, true, [] { rts_veto = [](const rts_hdr_legacy *) { return EACCES; }; },
       EACCES, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    rec = seen{};
    qrv_cap_p->replica = 0;
    rts_veto = nullptr;
    c.setup();
    int fd = rts(c.root);
    size_t logs = kmem::log().size();
    EXPECT_EQ(put_msg(fd, c.msg()), -c.error);
    EXPECT_EQ(rec.calls, c.handler_calls);
    if (std::string(c.name).find("version") != std::string::npos) {
      ASSERT_GT(kmem::log().size(), logs);
      EXPECT_EQ(kmem::log()[logs].second,
                "rtsock: received msg 30 with version 95, expected 96, a reboot or upgrade may be required\n");
    }
    while (rts_msg_locked(40) == 1) rts_msg_unlock(40);
    ASSERT_EQ(sc(sys_close, {static_cast<uint32_t>(fd)}), 0);
  }
  rts_veto = nullptr;
}

TEST_F(rtsockDispatch, ChainsTooShortForAHeaderAreRefused) {
  int fd = rts();
  struct mbuf *m = m_gethead(M_WAITOK, MT_DATA);
  const uint8_t three[3] = {0x11, 0x50, 0};
  memcpy(m->m_data, three, 3);
  m->m_len = m->m_pkthdr.len = 3;
  EXPECT_EQ(rts_is_idl_msg(m), 0);
  EXPECT_EQ(rts_output(m, so_of(fd)), ENOBUFS);
  EXPECT_EQ(rts_output(nullptr, so_of(fd)), ENOBUFS);
}

TEST_F(rtsockDispatch, VetoesAreCountedByError) {
  int fd = rts();
  uint32_t before[3] = {rts_global_stats[0], rts_global_stats[1], rts_global_stats[2]};
  rts_veto = [](const rts_hdr_legacy *h) { return h->rtm_op == 1 ? ENOBUFS : EACCES; };
  EXPECT_EQ(put_msg(fd, legacy(30, 1)), -ENOBUFS);
  EXPECT_EQ(put_msg(fd, legacy(30, 2)), -EACCES);
  EXPECT_EQ(put_msg(fd, legacy(30, 3)), -EACCES);
  rts_veto = nullptr;
  EXPECT_EQ(rts_global_stats[0] - before[0], 1u);
  EXPECT_EQ(rts_global_stats[1] - before[1], 2u);
  EXPECT_EQ(rts_global_stats[2], before[2]);
  EXPECT_EQ(rec.calls, 0);
}

TEST_F(rtsockDispatch, TheHandlerRunsInsideTheRequestAndSeesItWhole) {
  int fd = rts();
  struct rtcb *rp = rtcb_of(fd);
  uint32_t calls0 = peer_update_synchronous_calls;
  struct {
    int op, len;
    uint8_t sync;
    bool update;
  } cases[] = {{1, 24, 1, true}, {4, 600, 0, false}, {9, 2048, 1, true}, {1, 3000, 0, true}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.len);
    rec.calls = 0;
    rec.syncpeer = c.sync;
    bytes b = legacy(c.len > 2048 ? 14 : 30, c.op, static_cast<uint32_t>(c.len));
    b[16] = 0x34, b[17] = 0x12;  // rtm_sender
    uint32_t global = rtcb_global;
    ASSERT_EQ(put_msg(fd, b), 0);
    ASSERT_EQ(rec.calls, 1);
    EXPECT_EQ(rec.current, rp);
    EXPECT_EQ(rec.curmsg, rec.req);
    EXPECT_EQ(rec.req_len, c.len);
    // Up to 2048 bytes arrive in one buffer; longer ones with at least 1024.
    if (c.len <= 2048)
      EXPECT_EQ(rec.first_len, c.len);
    else
      EXPECT_GE(rec.first_len, 1024);
    EXPECT_EQ(rec.reqno, global + 1);
    EXPECT_EQ(rec.origin, 0x34);
    EXPECT_EQ(rec.update_flag, c.update);
    EXPECT_EQ(current_rtcb, nullptr);
    EXPECT_EQ(rp->rtcb_curmsg, nullptr);
    EXPECT_EQ(rp->rtcb_syncpeer, 0);
    EXPECT_EQ(rp->rtcb_type, 0);
    EXPECT_EQ(curthread->td_pflags & TDP_RTUPDATE, 0);
    EXPECT_EQ(peer_update_synchronous_last, c.sync);
  }
  EXPECT_EQ(peer_update_synchronous_calls - calls0, 4u);
  // A failing handler pushes no peer update.
  rec.answer = [](struct mbuf *, struct mbuf **) { return EEXIST; };
  EXPECT_EQ(put_msg(fd, legacy(30, 1)), -EEXIST);
  EXPECT_EQ(peer_update_synchronous_calls - calls0, 4u);
  EXPECT_EQ(curthread->td_pflags & TDP_RTUPDATE, 0);
}

TEST_F(rtsockDispatch, AnswersReachTheRequester) {
  int fd = rts();
  struct socket *so = so_of(fd);
  // The request rewritten in place.
  rec.answer = [](struct mbuf *m, struct mbuf **) {
    mtod(m, struct rts_hdr_legacy *)->rtm_magic = 77;
    mtod(m, struct rts_hdr_legacy *)->rtm_op = 4;
    return -1;
  };
  ASSERT_EQ(put_msg(fd, legacy(30, 1, 40)), 0);
  auto r = records(fd);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].size(), 40u);
  EXPECT_EQ(hdr_of(r[0]).rtm_magic, 0u);
  EXPECT_EQ(hdr_of(r[0]).rtm_op, 4);

  // Three answers as a packet list: three records, even into a full buffer.
  rec.answer = [](struct mbuf *, struct mbuf **reply) {
    struct mbuf *a = answer_chain(30, 100), *b = answer_chain(30, 300), *c = answer_chain(30, 32);
    a->m_nextpkt = b;
    b->m_nextpkt = c;
    *reply = a;
    return -1;
  };
  u_int hiwat = so->so_rcv.sb_hiwat;
  so->so_rcv.sb_hiwat = 0;
  ASSERT_EQ(put_msg(fd, legacy(30, 1)), 0);
  so->so_rcv.sb_hiwat = hiwat;
  r = records(fd);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].size(), 100u);
  EXPECT_EQ(r[1].size(), 300u);
  EXPECT_EQ(r[2].size(), 32u);
  for (auto &x : r) EXPECT_EQ(hdr_of(x).rtm_magic, 0u);

  // One answer above the free space: ENOBUFS though the work was done.
  rec.answer = [](struct mbuf *, struct mbuf **reply) {
    *reply = answer_chain(30, 200);
    return -1;
  };
  so->so_rcv.sb_hiwat = 199;
  rec.calls = 0;
  EXPECT_EQ(put_msg(fd, legacy(30, 1)), -ENOBUFS);
  EXPECT_EQ(rec.calls, 1);
  so->so_rcv.sb_hiwat = 200;
  EXPECT_EQ(put_msg(fd, legacy(30, 1)), 0);
  so->so_rcv.sb_hiwat = hiwat;
  EXPECT_EQ(records(fd).size(), 1u);
}

TEST_F(rtsockDispatch, LongLegacyAnswersOfAContiguousTypeStopTheSystem) {
  int fd = rts();
  rec.answer = [](struct mbuf *, struct mbuf **reply) {
    *reply = answer_chain(30, 2100);
    return -1;
  };
  EXPECT_DEATH((void)put_msg(fd, legacy(30, 1)), "rts_output: 30 mput function cannot deal with non-contiguous mbuf");
  // Type 3 may be built as a long chain.
  rec.answer = [](struct mbuf *, struct mbuf **reply) {
    *reply = answer_chain(3, 2100);
    return -1;
  };
  ASSERT_EQ(put_msg(fd, legacy(30, 1)), 0);
  auto r = records(fd);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].size(), 2100u);
}

TEST_F(rtsockDispatch, RequestsAndAnswersAreCounted) {
  int fd = rts();
  struct rtcb *rp = rtcb_of(fd);
  rp->rtcb_stats = static_cast<rts_stats_t *>(kern_malloc(sizeof(rts_stats_t), M_IFSTAT, M_WAITOK | M_ZERO));
  rec.answer = [](struct mbuf *m, struct mbuf **) { return mtod(m, struct rts_hdr_legacy *)->rtm_op == 4 ? -1 : EEXIST; };
  ASSERT_EQ(put_msg(fd, legacy(30, 4, 100)), 0);
  ASSERT_EQ(put_msg(fd, legacy(30, 4, 60)), 0);
  EXPECT_EQ(put_msg(fd, legacy(30, 1, 80)), -EEXIST);
  rts_msg_lock(30);
  EXPECT_EQ(put_msg(fd, legacy(30, 2, 50)), -ENOBUFS);
  rts_msg_unlock(30);
  const auto &all = (*rp->rtcb_stats)[RTS_STAT_ALL][30];
  EXPECT_EQ(all[4].rs_reqs_rcvd, 2u);
  EXPECT_EQ(all[4].rs_bytes_rcvd, 160u);
  EXPECT_EQ(all[4].rs_max_rcvd, 100u);
  EXPECT_EQ(all[4].rs_msgs_sent, 2u);
  EXPECT_EQ(all[4].rs_bytes_sent, 160u);
  EXPECT_EQ(all[4].rs_max_sent, 100u);
  EXPECT_EQ(all[1].rs_reqs_rcvd, 1u);
  EXPECT_EQ(all[2].rs_reqs_rcvd, 1u);
  EXPECT_EQ((*rp->rtcb_stats)[RTS_STAT_ERROR][30][1].rs_bytes_rcvd, 80u);
  EXPECT_EQ((*rp->rtcb_stats)[RTS_STAT_LOCKED][30][2].rs_reqs_rcvd, 1u);
  EXPECT_EQ((*rp->rtcb_stats)[RTS_STAT_ERROR][30][2].rs_reqs_rcvd, 0u);
  records(fd);
}

TEST_F(rtsockDispatch, LegacyBuffersHaveTheAskedShape) {
  struct {
    int len;
    std::vector<std::pair<int, bool>> bufs;  // length, cluster
  } cases[] = {
      {0, {{0, false}}},
      {204, {{204, false}}},
      {205, {{205, true}}},
      {2048, {{2048, true}}},
      {2049, {{2048, true}, {1, false}}},
      {2048 + 232, {{2048, true}, {232, false}}},
      {2048 + 233, {{2048, true}, {233, true}}},
      {6000, {{2048, true}, {2048, true}, {1904, true}}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.len);
    struct mbuf *m = rts_getbuf(c.len, nullptr, M_NOWAIT);
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(m->m_flags & M_PKTHDR);
    EXPECT_EQ(m->m_pkthdr.len, c.len);
    size_t i = 0;
    for (struct mbuf *n = m; n != nullptr; n = n->m_next, i++) {
      ASSERT_LT(i, c.bufs.size());
      EXPECT_EQ(n->m_len, c.bufs[i].first);
      EXPECT_EQ((n->m_flags & M_EXT) != 0, c.bufs[i].second);
    }
    EXPECT_EQ(i, c.bufs.size());
    m_freem(m);
  }
  // A given chain: its first mbuf is reused, its tail released.
  struct mbuf *m = rts_getbuf(3000, nullptr, M_NOWAIT);
  struct mbuf *again = rts_getbuf(432, m, M_NOWAIT);
  EXPECT_EQ(again, m);
  EXPECT_EQ(again->m_next, nullptr);
  EXPECT_EQ(again->m_len, 432);
  struct mbuf *plain = rts_getbuf(20, nullptr, M_NOWAIT);
  EXPECT_EQ(rts_getbuf(500, plain, M_NOWAIT), plain);
  EXPECT_TRUE(plain->m_flags & M_EXT);
  m_freem(plain);
  m_freem(again);
  // A failed allocation leaves nothing behind.
  mbuf_zones_fail_nth(2);
  EXPECT_EQ(rts_getbuf(5000, nullptr, M_NOWAIT), nullptr);
  mbuf_zones_fail_nth(0);
}

TEST_F(rtsockDispatch, AnOrdinaryUserMayOnlyRead) {
  int user = rts(false), root = rts(true);
  for (int t = 0; t < RTM_N_TYPES; t++) {
    rts_msgproc_row row = rts_msgproc(t);
    if (row.legacy == nullptr || row.legacy == recording_handler) continue;
    for (int op : {1, 2, 3, 6, 7, 8, 9}) {
      SCOPED_TRACE(std::to_string(t) + "/" + std::to_string(op));
      EXPECT_EQ(put_msg(user, legacy(t, op, 40)), -EPERM);
    }
    EXPECT_NE(put_msg(user, legacy(t, 4, 40)), -EPERM);
    EXPECT_NE(put_msg(user, legacy(t, 5, 40)), -EPERM);
    EXPECT_NE(put_msg(root, legacy(t, 1, 40)), -EPERM);
  }
  records(user);
  records(root);
}

}  // namespace
}  // namespace rtst
