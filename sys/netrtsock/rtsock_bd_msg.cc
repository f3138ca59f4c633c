// Bridge domains through the routing socket: a daemon creates, changes,
// deletes and reads the domains of a VPLS routing instance by index or by
// (table, name); every change reaches the sockets subscribed to domains.

#include "idl/bdopt_idl.h"
#include "idl/bridge_idl.h"
#include "idl/rts_idl.h"
#include "net/route_table.h"
#include "netrtsock/qrv_caps.h"
#include "netrtsock/rts_listeners.h"
#include "netrtsock/rts_subs.h"
#include "netrtsock/rtsm.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_bd.h"
#include "netrtsock/rtsock_svcobj.h"
#include "netvpls/vpls_bd.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

// Callbacks that rts_bd_report runs for a change. kind_reg enters rts_bd_reporter here, with the
// subscribers' list as its argument.
rts_listener_registry<int, struct bridge_domain *> rts_bd_listeners;

constexpr int kOpAddAndGet = 8;
constexpr int kOpChangeAndGet = 9;

struct rtb *vpls_table(uint16_t id) { return static_cast<struct rtb *>(rt_ift_lookup(&rt_table_list[AF_VPLS], id)); }

// A request's string, ended inside its buffer.
void take(char *dst, size_t size, const uint8_t *src, uint32_t len) {
  // Zeroing the whole buffer first supplies the terminator. A 200-byte source for a 128-byte
  // buffer copies 127 bytes and leaves the last one zero; a null source leaves an empty string.
  memset(dst, 0, size);
  if (src == nullptr) return;
  memcpy(dst, src, len < size - 1 ? len : size - 1);
}

// A name of more than 127 characters is refused: cut to fit, it could
// meet another domain's key.
bool name_fits(const bd_msg &m) {
  // The scan stops at the first NUL and never passes name_len, so a 200-byte field holding a short
  // name is accepted while 128 bytes without a NUL are refused. A missing name passes here and is
  // refused by add() as empty.
  if (m.name == nullptr) return true;
  return strnlen(reinterpret_cast<const char *>(m.name), m.name_len) < BD_NAMESIZ;
}

// bp_descr stays empty here. add() fills it from the request's text; a change passes the structure
// on without it.
struct bd_params params_of(const bd_msg &m) {
  struct bd_params p = {};
  p.bp_vtag.bv_outer = m.vtag.vlan[0];
  p.bp_vtag.bv_inner = m.vtag.vlan[1];
  p.bp_vtag.bv_rest[0] = m.vtag.vlan2[0];
  p.bp_vtag.bv_rest[1] = m.vtag.vlan2[1];
  p.bp_seq = m.seqno;
  p.bp_cfg_flags = m.cfg_flags;
  p.bp_state_flags = m.state_flags;
  p.bp_max_l2addr = m.max_l2addr;
  p.bp_route_hold_time = m.bd_f14;
  p.bp_generation = m.bd_f17;
  p.bp_re_token = m.re_token;
  p.bp_mlp_token = m.mlp_token;
  return p;
}

// The checks all come before the index is allocated, so a refusal leaves nothing to undo. Name and
// text are both required. A table that is being deleted counts as missing, which keeps new domains
// from joining it.
int add(const bd_msg &m, struct bridge_domain **out) {
  if (!name_fits(m)) return EINVAL;
  char name[BD_NAMESIZ];
  take(name, sizeof name, m.name, m.name_len);
  if (name[0] == '\0' || m.text == nullptr || m.text_len == 0) return EINVAL;
  const struct rtb *rtb = vpls_table(m.table);
  if (rtb == nullptr || (rtb->rtb_flags & RTS_BD_TABLE_DELETING)) return ENOENT;
  struct bd_params p = params_of(m);
  take(reinterpret_cast<char *>(p.bp_descr), sizeof p.bp_descr, m.text, m.text_len);
  struct bridge_domain *bd = nullptr;
  int error = bd_alloc_index(m.idx, name, m.table, &p, &bd);
  // The request names the domain's IRB unit.
  if (error == 0) bd->bd_irb = m.irb.idx;
  if (out != nullptr) *out = bd;
  return error;
}

int change(const bd_msg &m, struct bridge_domain **out) {
  // Point changes branch off before the replication check, so they do not depend on
  // qrv_backup_replicated(); a full change does and gets EOPNOTSUPP without it. Here out must not
  // be null.
  if (m.flags & RTS_BD_F_POINTCHANGE) {
    int error = bd_tlv_pointchange(m.idx, m.hdr.info, m.hdr.info_count);
    // The point change names its domain by index alone.
    if (error == 0) *out = bd_lookup_index(m.idx);
    return error;
  }
  if (!qrv_backup_replicated()) return EOPNOTSUPP;
  const struct bd_params p = params_of(m);
  return bd_change_index(m.idx, &p, m.hdr.info, m.hdr.info_count, out);
}

// The index wins when both selectors are given; table and name count only while idx is
// BD_INDEX_NONE. With neither set, bd stays null and the result is ENOENT. A private domain gives
// the same error, so a reader cannot tell it from a missing one.
int get(const bd_msg &m, bool next, struct bridge_domain **out) {
  struct bridge_domain *bd = nullptr;
  if (m.idx != BD_INDEX_NONE) {
    bd = next ? bd_getnext(m.idx) : bd_lookup_index(m.idx);
  } else if (m.table != BD_INDEX_NONE) {
    if (vpls_table(m.table) == nullptr) return ENOENT;
    if (!name_fits(m)) return EINVAL;
    char name[BD_NAMESIZ];
    take(name, sizeof name, m.name, m.name_len);
    uint8_t key[BD_KEYLEN];
    bd_make_key(m.table, name, key);
    // For example, a get-next that has passed the last domain of table 5 may be handed one of
    // table 6; that result is dropped and the reader gets ENOENT, the end of its walk.
    bd = next ? bd_getnext_by_key(key) : bd_get_by_key(key);
    // A walk by key stays in its routing instance.
    if (bd != nullptr && bd->bd_rtb_id != m.table) bd = nullptr;
  }
  if (bd == nullptr || bd->bd_private) return ENOENT;
  *out = bd;
  return 0;
}

// Add, change and get fill out. A delete leaves it null, so there is no record to answer with.
int request(int op, const bd_msg &m, struct bridge_domain **out) {
  switch (op) {
    case RTM_OP_ADD:
    case kOpAddAndGet:
      return add(m, out);
    case RTM_OP_CHANGE:
    case kOpChangeAndGet:
      return change(m, out);
    case RTM_OP_DELETE:
      return bd_delete_index(m.idx);
    case RTM_OP_GET:
    case RTM_OP_GETNEXT:
      return get(m, op == RTM_OP_GETNEXT, out);
    default:
      return EOPNOTSUPP;
  }
}

// Plain add and change also yield a domain but send no record back; their variants 8 and 9 do.
bool answers(int op) { return op == RTM_OP_GET || op == RTM_OP_GETNEXT || op == kOpAddAndGet || op == kOpChangeAndGet; }

int kind_reg(int flag, struct rts_list *list) { return rts_bd_register(flag, rts_bd_reporter, list); }

}  // namespace

extern "C" {

// Replies pass on the request's sequence number; reports and replication messages pass 0. The list
// is touched only by the last step, so a failure after the message was begun frees m and leaves
// the caller's list as it was.
int rts_bdmput(int op, uint32_t seq, const struct bridge_domain *bd, struct mbuf **list) {
  struct mbuf *m = nullptr;
  auto *msg = static_cast<bd_msg *>(
      rts_svc_idl_new(&m, sizeof(bd_msg), RTS_BD_VERSION, RTM_BD, op, seq, RTS_BD_MSGLEN, RTS_BD_MSGLEN));
  if (msg == nullptr) return ENOBUFS;
  msg->idx = bd->bd_index;
  msg->table = bd->bd_rtb_id;
  msg->vtag.vlan[0] = bd->bd_vtag.bv_outer;
  msg->vtag.vlan[1] = bd->bd_vtag.bv_inner;
  msg->vtag.vlan2[0] = bd->bd_vtag.bv_rest[0];
  msg->vtag.vlan2[1] = bd->bd_vtag.bv_rest[1];
  msg->seqno = bd->bd_seq;
  msg->irb.idx = bd->bd_irb;
  msg->flags = bd->bd_deleted ? RTS_BD_F_DELETED : 0;
  msg->cfg_flags = bd->bd_cfg_flags;
  msg->state_flags = bd->bd_state_flags;
  msg->max_l2addr = bd->bd_max_l2addr;
  msg->bd_f14 = bd->bd_route_hold_time;
  msg->re_token = bd->bd_re_token;
  msg->mlp_token = bd->bd_mlp_token;
  msg->bd_f17 = bd->bd_generation;
  msg->name = rts_svc_idl_string(&m, bd->bd_name, BD_NAMESIZ, &msg->name_len);
  msg->text = rts_svc_idl_string(&m, bd->bd_descr, BD_DESCRSIZ, &msg->text_len);
  auto *info = static_cast<rts_msg_info *>(rtsm_mbuf_alloc(&m, sizeof(rts_msg_info), 0));
  if (info == nullptr) {
    rtsm_mbuf_free(m);
    return ENOMEM;
  }
  memset(info, 0, sizeof *info);
  info->type = RTS_BD_INFO_FILTERS;
  // Six indexes are split over two places: 0 and 1 go to filt1 and filt2, 2 to 5 to filters[0] to
  // filters[3]. Position alone tells them apart, so the order must hold.
  info->u.bdtlv_filter_index.filt1 = bd->bd_filter_index[0];
  info->u.bdtlv_filter_index.filt2 = bd->bd_filter_index[1];
  for (int f = 0; f < 4; f++) info->u.bdtlv_filter_index.filters[f] = bd->bd_filter_index[2 + f];
  if (rtsm_info_add(&msg->hdr, info, &m) != 0) {
    rtsm_mbuf_free(m);
    return ENOMEM;
  }
  rts_svc_idl_append(list, m);
  return 0;
}

// rtcb_enter and rtcb_leave bracket the work, so nothing between them may return early; a failure
// is carried in error past the leave. The reply is built after the request succeeded and shows the
// domain as it then stands.
int rts_bdmproc(void *body, struct mbuf **answers_list, struct rtcb *rp) {
  auto *msg = static_cast<bd_msg *>(body);
  const int op = msg->hdr.op;
  struct rtcb *saved = rtcb_enter(rp, RTM_BD, static_cast<uint8_t>(op));
  struct bridge_domain *bd = nullptr;
  int error = request(op, *msg, &bd);
  if (error == 0 && answers(op) && bd != nullptr) error = rts_bdmput(op, msg->hdr.seqno, bd, answers_list);
  rtcb_leave(rp, saved);
  return error;
}

int rts_bd_register(int flag, rts_bd_reporter_t fn, void *arg) { return rts_bd_listeners.reg(flag, fn, arg); }

// An operation outside the run from RTM_OP_ADD to RTM_OP_DELETE is refused before any listener is
// called.
int rts_bd_report(int op, struct bridge_domain *bd) {
  if (op < RTM_OP_ADD || op > RTM_OP_DELETE) return EINVAL;
  return rts_bd_listeners.report(op, bd);
}

int rts_bd_reporter(void *arg, int op, struct bridge_domain *bd) {
  // The message is built in a callback that captures op and bd by reference, so it is valid only
  // during this call.
  return rts_svc_report_idl(arg, 0, RTM_BD, 255, RTS_NO_FILTER, nullptr, "rts_bd_reporter",
                            [&](struct mbuf **m) { return rts_bdmput(op, 0, bd, m); });
}

void rts_bd_msg_init(void *) {
  // The registry is emptied before kind_reg can be reached; in the other order a subscription made
  // in between would be wiped.
  rts_bd_listeners = {};
  rts_kind_reg_set(RTS_KIND_BD, kind_reg);
}

}  // extern "C"

SYSINIT(rts_bd_msg, SI_SUB_RTS_IFSTATE, SI_ORDER_SECOND, rts_bd_msg_init, nullptr);
