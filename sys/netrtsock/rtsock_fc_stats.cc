// What the flow-collector cards say by themselves (a destination or file
// transfer failed, the card is overloaded or short of memory, file
// statistics) reported to the subscribers of flag 28, and the statistics
// requests the daemons send towards the cards: card statistics answered
// later into the asking socket, file statistics answered by a report.

#include "net/if_tree.h"
#include "net/if_var.h"
#include "netpfe/pfe_cp.h"
#include "netrtsock/rts_dispatch.h"
#include "netrtsock/rts_listeners.h"
#include "netrtsock/rts_subs.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_fc_msg.h"
#include "netrtsock/rtsock_svcobj.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/socketvar.h"
#include "sys/systm.h"

namespace {

// A report whose put wrote another length than computed.
constexpr const char *kReportMismatch = "%s: length mismatch len=%d:put=%d";

constexpr struct rts_svc_msgtype kStatsType = {"rts_cp_statsmproc", RTM_CP_STATS, 97, CP_STATS_LEN,
                                               RTS_SVC_FIXLEN_MIN};
constexpr struct rts_svc_msgtype kFileStatsType = {"rts_cp_file_statsmproc", RTM_CP_FILE_STATS, 97,
                                                   CP_FILE_STATS_LEN, RTS_SVC_FIXLEN_MIN};

// Request fields.
constexpr size_t kStatsIfd = 540, kStatsName = 552, kFileIfd = 96, kFileName = 220;
constexpr char kCpPrefix[] = "cp-";

rts_listener_registry<int, const struct cp_dst_unavail_rec *> rts_cp_dst_unavail_listeners;
rts_listener_registry<int, const struct cp_file_fail_rec *> rts_cp_file_fail_listeners;
rts_listener_registry<int, const struct cp_ovload_rec *> rts_cp_ovload_listeners;
rts_listener_registry<int, const struct cp_ovload_rec *> rts_cp_mem_ovload_listeners;
rts_listener_registry<int, const uint8_t *> rts_cp_stats_listeners;
rts_listener_registry<int, const uint8_t *> rts_cp_file_stats_listeners;

void hdr(uint8_t *b, uint8_t type, int op, uint32_t seq, uint32_t len) {
  memset(b, 0, len);
  rts_svc_hdr(b, 97, type, op, seq, len, static_cast<uint16_t>(len));
}

void put_str(uint8_t *b, size_t off, size_t room, const char *s) { memcpy(b + off, s, strnlen(s, room - 1)); }

int rts_cp_dst_unavail_reporter(void *list, int op, const struct cp_dst_unavail_rec *r) {
  return rts_svc_report_as(list, RTM_CP_DST_UNAVAIL, CP_DST_UNAVAIL_LEN, "rts_cp_dst_unavail_reporter", kReportMismatch,
                           [&](uint8_t *b) { return rts_cp_dst_unavailmput(op, 0, r, b); });
}
int rts_cp_file_fail_reporter(void *list, int op, const struct cp_file_fail_rec *r) {
  return rts_svc_report_as(list, RTM_CP_FILE_FAIL, CP_FILE_FAIL_LEN, "rts_cp_file_fail_reporter", kReportMismatch,
                           [&](uint8_t *b) { return rts_cp_file_failmput(op, 0, r, b); });
}
int rts_cp_ovload_reporter(void *list, int op, const struct cp_ovload_rec *r) {
  return rts_svc_report_as(list, RTM_CP_OVLOAD, CP_OVLOAD_LEN, "rts_cp_ovload_reporter", kReportMismatch,
                           [&](uint8_t *b) { return rts_cp_ovloadmput(op, 0, r, b); });
}
int rts_cp_mem_ovload_reporter(void *list, int op, const struct cp_ovload_rec *r) {
  return rts_svc_report_as(list, RTM_CP_MEM_OVLOAD, CP_OVLOAD_LEN, "rts_cp_mem_ovload_reporter", kReportMismatch,
                           [&](uint8_t *b) { return rts_cp_mem_ovloadmput(op, 0, r, b); });
}
int rts_cp_stats_reporter(void *list, int op, const uint8_t *s) {
  return rts_svc_report_as(list, RTM_CP_STATS, CP_STATS_LEN, "rts_cp_stats_reporter", kReportMismatch,
                           [&](uint8_t *b) { return rts_cp_statsmput(op, 0, s, b); });
}
int rts_cp_file_stats_reporter(void *list, int op, const uint8_t *s) {
  return rts_svc_report_as(list, RTM_CP_FILE_STATS, CP_FILE_STATS_LEN, "rts_cp_file_stats_reporter", kReportMismatch,
                           [&](uint8_t *b) { return rts_cp_file_statsmput(op, 0, s, b); });
}

int pic_kind_reg(int flag, struct rts_list *list) { return rts_cp_pic_register(flag, nullptr, list); }

// A device name of a request field, terminated within its 60 bytes.
void name_of(const uint8_t *m, size_t off, char name[CP_IFNAME_LEN]) {
  const size_t n = strnlen(reinterpret_cast<const char *>(m + off), CP_IFNAME_LEN - 1);
  memcpy(name, m + off, n);
  name[n] = '\0';
}

ifd_t *ifd_by_index(uint32_t index) { return index <= 0xffff ? ifd_lookup_index(index) : nullptr; }

int stats_get(struct rts_svc_req *r) {
  const uint32_t index = rts_svc_get<uint32_t>(r->data, kStatsIfd);
  char name[CP_IFNAME_LEN];
  name_of(r->data, kStatsName, name);
  ifd_t *ifd;
  if (index != 0) {
    if (r->op == RTM_OP_GETNEXT || name[0] != '\0') return EINVAL;
    ifd = ifd_by_index(index);
  } else if (name[0] == '\0') {
    ifd = rts_get_cp_ifd(nullptr, 0);
  } else {
    ifd = rts_get_cp_ifd(name, r->op == RTM_OP_GETNEXT);
  }
  if (ifd == nullptr) return ENOENT;
  return cp_query_proc(RTM_CP_STATS, ifd, r->rp->rtcb_socket, r->m, r->data);
}

int file_stats_get(struct rts_svc_req *r) {
  if (r->op != RTM_OP_GET) return EOPNOTSUPP;
  const uint32_t index = rts_svc_get<uint32_t>(r->data, kFileIfd);
  char name[CP_IFNAME_LEN];
  name_of(r->data, kFileName, name);
  ifd_t *ifd = index != 0 ? ifd_by_index(index) : rts_get_cp_ifd(name[0] != '\0' ? name : nullptr, 0);
  if (ifd == nullptr) return ENOENT;
  return send_pfe_cp_file_stats_query_msg(r->data, ifd, 0, 0);
}

int stats_check(struct rts_svc_req *) {
  rts_cp_init();
  return 0;
}

constexpr struct rts_svc_ops kStatsOps = {stats_check, nullptr, nullptr, nullptr, stats_get};
constexpr struct rts_svc_ops kFileStatsOps = {stats_check, nullptr, nullptr, nullptr, file_stats_get};

}  // namespace

extern "C" {

int rts_cp_pic_register(int flag, void *, void *arg) {
  if (!rts_cp_dst_unavail_listeners.reg(flag, rts_cp_dst_unavail_reporter, arg)) return 0;
  if (!rts_cp_file_fail_listeners.reg(flag, rts_cp_file_fail_reporter, arg)) return 0;
  if (!rts_cp_ovload_listeners.reg(flag, rts_cp_ovload_reporter, arg)) return 0;
  if (!rts_cp_mem_ovload_listeners.reg(flag, rts_cp_mem_ovload_reporter, arg)) return 0;
  if (!rts_cp_stats_listeners.reg(flag, rts_cp_stats_reporter, arg)) return 0;
  if (!rts_cp_file_stats_listeners.reg(flag, rts_cp_file_stats_reporter, arg)) return 0;
  return 1;
}

int rts_cp_pic_listeners(int which) {
  const int counts[] = {rts_cp_dst_unavail_listeners.count, rts_cp_file_fail_listeners.count,  rts_cp_ovload_listeners.count,
                        rts_cp_mem_ovload_listeners.count,  rts_cp_stats_listeners.count,      rts_cp_file_stats_listeners.count};
  return which >= 0 && which < 6 && counts[which] != 0;
}

int rts_cp_dst_unavail_report(int op, const struct cp_dst_unavail_rec *r) {
  return rts_cp_dst_unavail_listeners.report_until_error(op, r);
}
int rts_cp_file_fail_report(int op, const struct cp_file_fail_rec *r) {
  return rts_cp_file_fail_listeners.report_until_error(op, r);
}
int rts_cp_ovload_report(int op, const struct cp_ovload_rec *r) { return rts_cp_ovload_listeners.report_until_error(op, r); }
int rts_cp_mem_ovload_report(int op, const struct cp_ovload_rec *r) {
  return rts_cp_mem_ovload_listeners.report_until_error(op, r);
}
int rts_cp_stats_report(int op, const uint8_t *s) { return rts_cp_stats_listeners.report_until_error(op, s); }
int rts_cp_file_stats_report(int op, const uint8_t *s) { return rts_cp_file_stats_listeners.report_until_error(op, s); }

uint32_t rts_cp_dst_unavailmput(int op, uint32_t seq, const struct cp_dst_unavail_rec *r, uint8_t *b) {
  hdr(b, RTM_CP_DST_UNAVAIL, op, seq, CP_DST_UNAVAIL_LEN);
  rts_svc_set<uint32_t>(b, 28, r->a);
  rts_svc_set<uint32_t>(b, 32, r->c);
  rts_svc_set<uint32_t>(b, 36, r->b);
  put_str(b, 40, 256, r->str);
  b[296] = r->d;
  return CP_DST_UNAVAIL_LEN;
}

uint32_t rts_cp_file_failmput(int op, uint32_t seq, const struct cp_file_fail_rec *r, uint8_t *b) {
  hdr(b, RTM_CP_FILE_FAIL, op, seq, CP_FILE_FAIL_LEN);
  rts_svc_set<uint32_t>(b, 28, r->a);
  rts_svc_set<uint32_t>(b, 32, r->d);
  rts_svc_set<uint32_t>(b, 36, r->c);
  rts_svc_set<uint32_t>(b, 40, r->b);
  put_str(b, 44, 116, r->s2);
  put_str(b, 160, 256, r->s4);
  put_str(b, 416, 256, r->s1);
  put_str(b, 672, 256, r->s3);
  return CP_FILE_FAIL_LEN;
}

namespace {
uint32_t ovload_put(uint8_t type, int op, uint32_t seq, const struct cp_ovload_rec *r, uint32_t first,
                    uint32_t second, uint8_t *b) {
  hdr(b, type, op, seq, CP_OVLOAD_LEN);
  rts_svc_set<uint32_t>(b, 28, first);
  rts_svc_set<uint32_t>(b, 32, second);
  rts_svc_set<uint32_t>(b, 36, r->c);
  rts_svc_set<uint32_t>(b, 40, r->d);
  rts_svc_set<uint32_t>(b, 44, r->e);
  rts_svc_set<uint32_t>(b, 48, r->f);
  return CP_OVLOAD_LEN;
}
}  // namespace

// The two overload messages differ only in the order of A and B.
uint32_t rts_cp_ovloadmput(int op, uint32_t seq, const struct cp_ovload_rec *r, uint8_t *b) {
  return ovload_put(RTM_CP_OVLOAD, op, seq, r, r->b, r->a, b);
}
uint32_t rts_cp_mem_ovloadmput(int op, uint32_t seq, const struct cp_ovload_rec *r, uint8_t *b) {
  return ovload_put(RTM_CP_MEM_OVLOAD, op, seq, r, r->a, r->b, b);
}

uint32_t rts_cp_statsmlen(void) { return CP_STATS_LEN; }

// Header and block; the device name at 552 is left as the buffer holds it.
uint32_t rts_cp_statsmput(int op, uint32_t seq, const uint8_t *s, uint8_t *b) {
  memset(b, 0, 28);
  rts_svc_hdr(b, 97, RTM_CP_STATS, op, seq, CP_STATS_LEN, CP_STATS_LEN);
  memcpy(b + 28, s, CP_STATS_BLOCK);
  return CP_STATS_LEN;
}

uint32_t rts_cp_file_statsmput(int op, uint32_t seq, const uint8_t *s, uint8_t *b) {
  hdr(b, RTM_CP_FILE_STATS, op, seq, CP_FILE_STATS_LEN);
  memcpy(b + 28, s, CP_FILE_STATS_BLOCK);
  return CP_FILE_STATS_LEN;
}

ifd_t *rts_get_cp_ifd(const char *name, int next) {
  ifd_t *ifd = name != nullptr ? ifd_match(name, static_cast<unsigned>(strlen(name)))
                               : ifd_match(kCpPrefix, sizeof kCpPrefix - 1);
  if (ifd != nullptr && next) ifd = ifd_match_next(ifd, 3);
  return ifd;
}

int rts_cp_statsmproc(struct mbuf *m, struct mbuf **reply, struct rtcb *rp) {
  *reply = nullptr;
  return rts_svc_mproc(&kStatsType, &kStatsOps, m, reply, rp);
}

int rts_cp_file_statsmproc(struct mbuf *m, struct mbuf **reply, struct rtcb *rp) {
  *reply = nullptr;
  return rts_svc_mproc(&kFileStatsType, &kFileStatsOps, m, reply, rp);
}

void cp_stats_reply(struct rtcb *rp, struct mbuf *req, const uint8_t *stats) {
  // The device name the request carried stays at 552.
  uint8_t name[CP_IFNAME_LEN] = {};
  if (req != nullptr) m_copydata_nopanic(req, static_cast<int>(kStatsName), CP_IFNAME_LEN, name);
  rts_svc_answer_later(rp, req, CP_STATS_LEN, CP_STATS_LEN, "cp_stats_reply", [&](int op, uint32_t seq, uint8_t *b) {
    const uint32_t n = rts_cp_statsmput(op, seq, stats, b);
    memcpy(b + kStatsName, name, CP_IFNAME_LEN);
    return n;
  });
}

void rts_cp_stats_msg_init(void *) {
  rts_cp_dst_unavail_listeners = {};
  rts_cp_file_fail_listeners = {};
  rts_cp_ovload_listeners = {};
  rts_cp_mem_ovload_listeners = {};
  rts_cp_stats_listeners = {};
  rts_cp_file_stats_listeners = {};
  rts_kind_reg_set(RTS_KIND_CP_PIC, pic_kind_reg);
}

}  // extern "C"

SYSINIT(rts_cp_stats_msg, SI_SUB_RTS_IFSTATE, SI_ORDER_SECOND, rts_cp_stats_msg_init, nullptr);
