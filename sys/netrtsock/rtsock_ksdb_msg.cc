// The session database through the routing socket: a daemon adds,
// changes, deletes and reads client sessions with their service sessions,
// which travel as one info record of the message; every change reaches
// the sockets subscribed to sessions.

#include "idl/ksdb_idl.h"
#include "idl/ksdbsvc_idl.h"
#include "idl/rts_idl.h"
#include "net/if_session.h"
#include "netrtsock/rts_listeners.h"
#include "netrtsock/rts_subs.h"
#include "netrtsock/rtsm.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_ksdb.h"
#include "netrtsock/rtsock_svcobj.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/systm.h"

namespace {

rts_listener_registry<int, struct ksdb_client_session *> rts_ksdb_listeners;

constexpr int kOpAddAndGet = 8;
constexpr int kOpChangeAndGet = 9;
constexpr uint32_t kMaxServices = 0xFFFF;  // the request record counts them in 16 bits

const ksdb_service_info_seq *services_of(const ksdb_msg &msg) {
  for (uint32_t i = 0; i < msg.hdr.info_count && msg.hdr.info != nullptr; i++)
    if (msg.hdr.info[i] != nullptr && msg.hdr.info[i]->type == RTS_KSDB_INFO_SERVICES)
      return &msg.hdr.info[i]->u.ksdb_service_info_seq;
  return nullptr;
}

int request(int op, const struct ksdb_req *req, struct ksdb_client_session **out) {
  switch (op) {
    case RTM_OP_ADD:
    case kOpAddAndGet:
      return ksdb_add_req(req, out);
    case RTM_OP_CHANGE:
    case kOpChangeAndGet:
      return ksdb_change_req(req, out);
    case RTM_OP_DELETE:
      return ksdb_delete_req(req, out);
    case RTM_OP_GET:
      return ksdb_get_req(req, out);
    case RTM_OP_GETNEXT:
      return ksdb_getnext_req(req, out);
    default:
      return EOPNOTSUPP;
  }
}

bool answers(int op) { return op == RTM_OP_GET || op == RTM_OP_GETNEXT || op == kOpAddAndGet || op == kOpChangeAndGet; }

int kind_reg(int flag, struct rts_list *list) { return rts_ksdb_register(flag, rts_ksdbreporter, list); }

}  // namespace

extern "C" {

uint32_t rts_ksdbmlen(void) { return RTS_KSDB_MSGLEN; }

int rts_ksdbmput(int op, uint32_t seq, const struct ksdb_client_session *ks, struct mbuf **list) {
  struct mbuf *m = nullptr;
  auto *msg = static_cast<ksdb_msg *>(rts_svc_idl_new(&m, sizeof(ksdb_msg), RTS_KSDB_VERSION, RTM_KSDB, op, seq,
                                                      rts_ksdbmlen(), static_cast<uint16_t>(rts_ksdbmlen())));
  if (msg == nullptr) return ENOBUFS;
  msg->session_id = ks->ks_id;
  msg->ifl.idx = ks->ks_ifl;
  if (ks->ks_services != nullptr) {
    uint32_t n = 0;
    for (const ksdb_service_session *s = ks->ks_services; s != nullptr; s = s->kss_next) n++;
    auto *info = static_cast<rts_msg_info *>(rtsm_mbuf_alloc(&m, sizeof(rts_msg_info), 0));
    auto *v = info != nullptr ? static_cast<ksdb_service_info *>(rtsm_mbuf_alloc(&m, n * sizeof(ksdb_service_info), 0))
                              : nullptr;
    // Without room the message goes without its service sessions.
    if (v != nullptr) {
      memset(info, 0, sizeof *info);
      memset(v, 0, n * sizeof *v);
      info->type = RTS_KSDB_INFO_SERVICES;
      info->u.ksdb_service_info_seq.services = v;
      info->u.ksdb_service_info_seq.services_count = n;
      uint32_t i = 0;
      for (const ksdb_service_session *s = ks->ks_services; s != nullptr; s = s->kss_next, i++) {
        v[i].service_id = s->kss_id;
        v[i].word2 = static_cast<uint32_t>(s->kss_attr_a);
        v[i].word3 = static_cast<uint32_t>(s->kss_attr_a >> 32);
        v[i].word4 = s->kss_attr_b;
        v[i].concerns = s->kss_flags;
        v[i].supplies = s->kss_flags;
      }
      (void)rtsm_info_add(&msg->hdr, info, &m);
    }
  }
  rts_svc_idl_append(list, m);
  return 0;
}

int rts_ksdbmproc(void *body, struct mbuf **answers_list, struct rtcb *rp) {
  auto *msg = static_cast<ksdb_msg *>(body);
  if (msg->hdr.version >= RTS_KSDB_VERSION && msg->hdr.msglen < RTS_KSDB_MSGLEN) return EMSGSIZE;
  struct ksdb_req req = {};
  req.kr_client_id = msg->session_id;
  req.kr_ifl = msg->ifl.idx;
  struct ksdb_service_entry *entries = nullptr;
  if (const ksdb_service_info_seq *seq = services_of(*msg); seq != nullptr && seq->services_count != 0) {
    if (seq->services_count > kMaxServices || seq->services == nullptr) return EINVAL;
    entries = static_cast<struct ksdb_service_entry *>(
        malloc(seq->services_count * sizeof(struct ksdb_service_entry), M_TEMP, M_NOWAIT | M_ZERO));
    if (entries == nullptr) return ENOMEM;
    for (uint32_t i = 0; i < seq->services_count; i++) {
      const ksdb_service_info &s = seq->services[i];
      entries[i].kse_id = s.service_id;
      entries[i].kse_attr_a = s.word2 | static_cast<uint64_t>(s.word3) << 32;
      entries[i].kse_attr_b = s.word4;
      entries[i].kse_change_mask = s.concerns;
      entries[i].kse_value_mask = s.supplies;
    }
    req.kr_services = entries;
    req.kr_nservices = static_cast<uint16_t>(seq->services_count);
  }
  const int op = msg->hdr.op;
  struct rtcb *saved = rtcb_enter(rp, RTM_KSDB, static_cast<uint8_t>(op));
  struct ksdb_client_session *ks = nullptr;
  int error = request(op, &req, &ks);
  if (error == 0 && answers(op) && ks != nullptr) {
    if (rts_ksdbmput(op, msg->hdr.seqno, ks, answers_list) != 0) printf("rts_ksdbmproc: rts_ksdbmput length mismatch\n");
    error = -1;
  }
  rtcb_leave(rp, saved);
  if (entries != nullptr) free(entries, M_TEMP);
  return error;
}

int rts_ksdb_register(int flag, rts_ksdb_reporter_t fn, void *arg) { return rts_ksdb_listeners.reg(flag, fn, arg); }

void rts_ksdb_report(int op, struct ksdb_client_session *ks) { (void)rts_ksdb_listeners.report(op, ks); }

int rts_ksdbreporter(void *arg, int op, struct ksdb_client_session *ks) {
  return rts_svc_report_idl(arg, 0, RTM_KSDB, 255, RTS_KIND_KSDB, nullptr, nullptr,
                            [&](struct mbuf **m) { return rts_ksdbmput(op, 0, ks, m); });
}

void rts_ksdb_msg_init(void *) {
  rts_ksdb_listeners = {};
  rts_kind_reg_set(RTS_KIND_KSDB, kind_reg);
}

}  // extern "C"

SYSINIT(rts_ksdb_msg, SI_SUB_RTS_IFSTATE, SI_ORDER_SECOND, rts_ksdb_msg_init, nullptr);
