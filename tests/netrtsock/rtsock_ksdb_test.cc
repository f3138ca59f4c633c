// Session-database messages through routing sockets: requests by op with
// their service sessions as one info record, the first session of an
// empty key, reports to subscribers, and the client sessions'
// interface-state records with their delete identity and trace line.
#include <cstring>
#include <string>
#include <vector>

#include "svc_idl_fixture.h"
#include "idl/ksdb_idl.h"
#include "idl/ksdbsvc_idl.h"
#include "idl/rts_idl.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "net/if_session.h"
#include "netrtsock/rtsock_async.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "netrtsock/rtsock_ksdb.h"
#include "sys/errno.h"

namespace rtst {
namespace {

struct svc {
  uint64_t id;
  uint32_t v1 = 0, v2 = 0;
  uint16_t v3 = 0;
  uint32_t clear = 0, set = 3;
};

// 64-bit fields of the records are 4-aligned: read them by value.
uint64_t v64(uint64_t x) { return x; }

struct seen {
  ksdb_msg m;
  int ninfo = 0;
  uint32_t info_type = 0;
  std::vector<ksdb_service_info> services;
};

class rtsock_ksdb : public SvcIdl {
 protected:
  void SetUp() override {
    Rts::SetUp();
    start(RTS_IFS_KSDB, rts_ksdb_ifstate_init);
    rts_ksdb_msg_init(nullptr);
    if (ksdb_client_session_table == nullptr) ksdb_init();
  }
  void TearDown() override {
    struct ksdb_req all = {};
    EXPECT_EQ(ksdb_delete_req(&all, nullptr), 0);
    close_all();
    Rts::TearDown();
  }
  static bytes msg(int op, uint64_t csid, uint32_t ifl, const std::vector<svc> &s = {}, uint32_t len = 48) {
    ksdb_msg m = {};
    m.hdr.version = RTS_KSDB_VERSION;
    m.hdr.type = RTM_KSDB;
    m.hdr.op = static_cast<uint8_t>(op);
    m.hdr.seqno = 91;
    m.hdr.msglen = len;
    m.session_id = csid;
    m.ifl.idx = ifl;
    std::vector<ksdb_service_info> v;
    for (const svc &x : s) v.push_back({x.id, x.v1, x.v2, x.v3, x.clear, x.set});
    rts_msg_info info = {};
    rts_msg_info *infos[1] = {&info};
    if (!s.empty()) {
      info.type = RTS_KSDB_INFO_SERVICES;
      info.u.ksdb_service_info_seq.services = v.data();
      info.u.ksdb_service_info_seq.services_count = static_cast<uint32_t>(v.size());
      m.hdr.info = infos;
      m.hdr.info_count = 1;
    }
    return encode(RTM_KSDB, &m);
  }
  int req(const bytes &b) { return put_msg(w_, b); }
  std::vector<seen> got(int fd) {
    std::vector<seen> out;
    decode<ksdb_msg>(fd, RTM_KSDB, [&](const ksdb_msg &m) {
      seen s;
      s.m = m;
      s.m.hdr.info = nullptr;
      s.ninfo = static_cast<int>(m.hdr.info_count);
      if (s.ninfo > 0 && m.hdr.info[0] != nullptr) {
        s.info_type = m.hdr.info[0]->type;
        const auto &q = m.hdr.info[0]->u.ksdb_service_info_seq;
        s.services.assign(q.services, q.services + q.services_count);
      }
      out.push_back(s);
    });
    return out;
  }
};

// Op 8 adds and answers with the session and its services in list order
// (the newest first); op 9 changes and answers; 6 and 7 are refused, and
// database errors come back as they are.
TEST_F(rtsock_ksdb, RequestsByOperation) {
  ASSERT_EQ(req(msg(8, 5, 70, {{100, 7, 8, 9}, {101, 1, 2, 3, 0, 1}, {102}})), 0);
  auto r = got(w_);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].m.hdr.op, 8);
  EXPECT_EQ(r[0].m.hdr.seqno, 91u);
  EXPECT_EQ(r[0].m.hdr.msglen, 48u);
  EXPECT_EQ(v64(r[0].m.session_id), 5u);
  EXPECT_EQ(r[0].m.ifl.idx, 70u);
  ASSERT_EQ(r[0].ninfo, 1);
  EXPECT_EQ(r[0].info_type, 226u);
  ASSERT_EQ(r[0].services.size(), 3u);
  const ksdb_client_session *ks = ksdb_client_session_get(5);
  ASSERT_NE(ks, nullptr);
  size_t i = 0;
  for (const ksdb_service_session *s = ks->ks_services; s != nullptr; s = s->kss_next, i++) {
    EXPECT_EQ(v64(r[0].services[i].service_id), s->kss_id) << i;
    EXPECT_EQ(r[0].services[i].supplies, s->kss_flags) << i;
    EXPECT_EQ(r[0].services[i].concerns, s->kss_flags) << i;
  }
  EXPECT_EQ(v64(r[0].services[2].service_id), 100u) << "the first added is last in the list";
  EXPECT_EQ(r[0].services[2].word2, 7u);
  EXPECT_EQ(r[0].services[2].word3, 8u);
  EXPECT_EQ(r[0].services[2].word4, 9);
  EXPECT_EQ(r[0].services[1].word4, 0) << "value 3 of a service that did not set it";

  ASSERT_EQ(req(msg(9, 5, 0, {{100, 0, 0, 44, 2, 2}})), 0);
  r = got(w_);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].m.hdr.op, 9);
  ASSERT_EQ(r[0].services.size(), 3u);
  EXPECT_EQ(r[0].services[2].word4, 44);

  struct {
    const char *what;
    bytes b;
    int want;
  } cases[] = {
      {"op 6", msg(6, 5, 70), -EOPNOTSUPP},
      {"op 7", msg(7, 5, 70), -EOPNOTSUPP},
      {"the same session again", msg(1, 5, 71), -EEXIST},
      {"add without unit", msg(1, 6, 0), -EINVAL},
      {"change without services", msg(2, 5, 70), -EINVAL},
      {"get of an unknown session", msg(4, 77, 0), -ENOENT},
      {"shorter than 48 bytes", msg(4, 5, 0, {}, 47), -EMSGSIZE},
  };
  for (const auto &c : cases) EXPECT_EQ(req(c.b), c.want) << c.what;
  EXPECT_TRUE(got(w_).empty());
  EXPECT_EQ(ksdb_client_session_get(6), nullptr);
}

// An empty key answers the first session; a session without services
// carries no info record; get-next walks in id order.
TEST_F(rtsock_ksdb, GetAndGetNext) {
  ASSERT_EQ(req(msg(1, 9, 71)), 0);
  ASSERT_EQ(req(msg(1, 4, 70, {{200}})), 0);
  ASSERT_EQ(req(msg(4, 0, 0)), 0);
  auto r = got(w_);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].m.hdr.op, RTM_OP_GET);
  EXPECT_EQ(v64(r[0].m.session_id), 4u);
  EXPECT_EQ(r[0].services.size(), 1u);
  ASSERT_EQ(req(msg(5, 4, 0)), 0);
  r = got(w_);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(v64(r[0].m.session_id), 9u);
  EXPECT_EQ(r[0].ninfo, 0);
  EXPECT_EQ(req(msg(5, 9, 0)), -ENOENT);
}

// Subscribers hear add, change and delete; a reader gets the delete from
// the kept identity after the session is gone, with info and trace line.
TEST_F(rtsock_ksdb, DeleteFromTheKeptIdentity) {
  const int listener = sock(1ull << RTS_KIND_KSDB, 4242);
  const int reader = sock(1ull << RTS_KIND_KSDB, 4243, 0, true);
  records(reader);
  ASSERT_EQ(req(msg(1, 5, 70, {{300}})), 0);
  ASSERT_EQ(req(msg(2, 5, 70, {{301}})), 0);
  struct rts_ifstate *ifs = static_cast<struct rts_ifstate *>(ksdb_client_session_get(5)->ks_ifstate);
  ASSERT_NE(ifs, nullptr);
  auto seen_add = got(reader);
  ASSERT_EQ(seen_add.size(), 1u) << "the change folds into the pending add";
  EXPECT_EQ(seen_add[0].services.size(), 2u);
  ASSERT_EQ(req(msg(3, 5, 0)), 0);
  EXPECT_EQ(ksdb_client_session_get(5), nullptr);

  auto rep = got(listener);
  ASSERT_EQ(rep.size(), 3u);
  EXPECT_EQ(rep[0].m.hdr.op, 1);
  EXPECT_EQ(rep[1].m.hdr.op, 2);
  EXPECT_EQ(rep[2].m.hdr.op, 3);
  EXPECT_EQ(rep[1].services.size(), 2u);

  uint8_t info[12];
  EXPECT_EQ(rts_ksdb_ifstate_info(nullptr, &ifs->rts_ifs_ident, info), 12);
  uint64_t csid;
  uint32_t ifl;
  memcpy(&csid, info, 8);
  memcpy(&ifl, info + 8, 4);
  EXPECT_EQ(csid, 5u);
  EXPECT_EQ(ifl, 70u);
  EXPECT_EQ(rts_ksdb_ifstate_info(nullptr, &ifs->rts_ifs_ident, nullptr), 12);
  char line[64];
  rts_ksdb_log(ifs, "ignored", line, sizeof line);
  EXPECT_STREQ(line, "csid 5 iflidx 70\n");

  auto del = got(reader);
  ASSERT_EQ(del.size(), 1u);
  EXPECT_EQ(del[0].m.hdr.op, RTM_OP_DELETE);
  EXPECT_EQ(v64(del[0].m.session_id), 5u);
  EXPECT_EQ(del[0].m.ifl.idx, 70u);
  EXPECT_EQ(del[0].ninfo, 0);
}

// A session's record is taken waiting for memory, as the one allocation
// of interface-state memory the add makes.
int waiting_ifstate_allocs;
TEST_F(rtsock_ksdb, RecordsWaitForMemory) {
  const int reader = sock(1ull << RTS_KIND_KSDB, 4243, 0, true);
  records(reader);
  waiting_ifstate_allocs = 0;
  kmem::on_waiting_alloc(M_IFSTATE, [] { waiting_ifstate_allocs++; });
  const int e = req(msg(1, 6, 71));
  kmem::on_waiting_alloc(M_IFSTATE, nullptr);
  ASSERT_EQ(e, 0);
  EXPECT_EQ(waiting_ifstate_allocs, 1);
  ASSERT_NE(ksdb_client_session_get(6), nullptr);
  EXPECT_NE(ksdb_client_session_get(6)->ks_ifstate, nullptr);
  auto seen = got(reader);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(v64(seen[0].m.session_id), 6u);
}

}  // namespace
}  // namespace rtst

namespace rtst {
namespace {

// A session that a unit request made has no record; deleting it through a
// session message reports it and replicates nothing.
TEST_F(rtsock_ksdb, DeleteOfASessionMadeByAUnit) {
  const int listener = sock(1ull << RTS_KIND_KSDB, 4242);
  const int reader = sock(1ull << RTS_KIND_KSDB, 4243, 0, true);
  records(reader);
  ASSERT_EQ(ksdb_client_session_add(8, 80, nullptr), 0);
  EXPECT_EQ(ksdb_client_session_get(8)->ks_ifstate, nullptr);
  ASSERT_EQ(req(msg(3, 8, 0)), 0);
  EXPECT_EQ(ksdb_client_session_get(8), nullptr);
  auto rep = got(listener);
  ASSERT_EQ(rep.size(), 1u);
  EXPECT_EQ(rep[0].m.hdr.op, RTM_OP_DELETE);
  EXPECT_TRUE(got(reader).empty());
}

}  // namespace
}  // namespace rtst
