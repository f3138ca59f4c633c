// interim: the services-card peer layer is not written yet; a test card answers collector queries at once, later or never
// Stand-in for the flow-collector cards: statistics queries kept in 32
// slots until their card answers (or, for a non-blocking socket, until
// the stand-in's time-out is called), and the cards' messages turned to
// host order and handed to the routing socket's reports.

#include "netpfe/pfe_cp.h"

#include "netpfe/pfe_asker_interim.h"
#include "netrtsock/rtsock_fc_msg.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/socketvar.h"

extern "C" {
int (*pfe_test_cp_card)(int type, const ifd_t *ifd, const uint8_t *msg, uint32_t id);
int (*pfe_test_cp_file_card)(const ifd_t *ifd, const uint8_t *msg);
}

namespace {

struct cp_query {
  struct pfe_asker asker;  // the routing socket the answer goes to
  struct mbuf *req;
  uint32_t id;
};
cp_query queries[CP_QUERY_SLOTS];
uint32_t next_id = 1;

uint32_t be32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

void release(cp_query *q) {
  if (q->req != nullptr) m_freem(q->req);
  pfe_asker_drop(&q->asker);
  *q = {};
}

cp_query *find(uint32_t id) {
  for (auto &q : queries)
    if (q.req != nullptr && q.id == id) return &q;
  return nullptr;
}

void take_str(char *dst, size_t room, const uint8_t *src) {
  size_t n = strnlen(reinterpret_cast<const char *>(src), room - 1);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

}  // namespace

extern "C" int cp_query_proc(int type, ifd_t *ifd, struct socket *so, struct mbuf *req, const uint8_t *msg) {
  cp_query *q = nullptr;
  for (auto &s : queries)
    if (s.req == nullptr) {
      q = &s;
      break;
    }
  if (q == nullptr) return EBUSY;
  struct mbuf *copy = m_dup(req, M_NOWAIT);
  if (copy == nullptr) return ENOBUFS;
  *q = {{}, copy, next_id++};
  pfe_asker_hold(&q->asker, so != nullptr ? static_cast<struct rtcb *>(so->so_pcb) : nullptr);
  const uint32_t id = q->id;
  if (pfe_test_cp_card == nullptr) {
    release(q);
    return ENXIO;
  }
  if (int e = pfe_test_cp_card(type, ifd, msg, id); e != 0) {
    if ((q = find(id)) != nullptr) release(q);
    return e;
  }
  if ((q = find(id)) == nullptr) return 0;  // answered
  if (so != nullptr && (so->so_state & SS_NBIO)) return 0;
  release(q);
  return ETIMEDOUT;
}

extern "C" int send_pfe_cp_file_stats_query_msg(const uint8_t *msg, ifd_t *ifd, int, int) {
  return pfe_test_cp_file_card != nullptr ? pfe_test_cp_file_card(ifd, msg) : ENXIO;
}

extern "C" int cp_pfe_msg_handler(int subtype, const uint8_t *b, uint32_t len) {
  switch (subtype) {
    case CP_PFE_DST_UNAVAIL: {
      if (len < 16 + 256) return EINVAL;
      cp_dst_unavail_rec r = {};
      r.a = be32(b);
      r.b = be32(b + 4);
      r.c = be32(b + 8);
      r.d = b[12];
      take_str(r.str, sizeof r.str, b + 16);
      return rts_cp_pic_listeners(0) ? rts_cp_dst_unavail_report(1, &r) : 0;
    }
    case CP_PFE_FILE_FAIL: {
      if (len < 900) return EINVAL;
      cp_file_fail_rec r = {};
      r.a = be32(b);
      r.b = be32(b + 4);
      r.c = be32(b + 8);
      r.d = be32(b + 12);
      take_str(r.s1, sizeof r.s1, b + 16);
      take_str(r.s2, sizeof r.s2, b + 272);
      take_str(r.s3, sizeof r.s3, b + 388);
      take_str(r.s4, sizeof r.s4, b + 644);
      return rts_cp_pic_listeners(1) ? rts_cp_file_fail_report(1, &r) : 0;
    }
    case CP_PFE_OVLOAD:
    case CP_PFE_MEM_OVLOAD: {
      if (len < 21) return EINVAL;
      cp_ovload_rec r = {be32(b), be32(b + 4), be32(b + 8), be32(b + 12), be32(b + 16), b[20]};
      if (subtype == CP_PFE_OVLOAD) return rts_cp_pic_listeners(2) ? rts_cp_ovload_report(1, &r) : 0;
      return rts_cp_pic_listeners(3) ? rts_cp_mem_ovload_report(1, &r) : 0;
    }
    case CP_PFE_FILE_STATS:
      if (len < CP_FILE_STATS_BLOCK) return EINVAL;
      return rts_cp_pic_listeners(5) ? rts_cp_file_stats_report(1, b) : 0;
    case CP_PFE_PIC_STATS: {
      if (len < 4 + CP_STATS_BLOCK) return EINVAL;
      cp_query *q = find(be32(b));
      if (q == nullptr) return ENOENT;
      struct mbuf *req = q->req;
      struct rtcb *rp = q->asker.rp;
      q->req = nullptr;
      release(q);
      cp_stats_reply(rp, req, b + 4);
      return 0;
    }
    default:
      return EINVAL;
  }
}

extern "C" int pfe_test_cp_pending(void) {
  int n = 0;
  for (auto &q : queries) n += q.req != nullptr;
  return n;
}

extern "C" void pfe_test_cp_expire(void) {
  for (auto &q : queries)
    if (q.req != nullptr) release(&q);
}
