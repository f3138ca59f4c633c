// Mesh groups through the routing socket: the routing daemon adds,
// changes, deletes and reads the groups of a VPLS routing instance; every
// change reaches the sockets subscribed to mesh groups of its family.

#include "idl/l2_idl.h"
#include "idl/rts_idl.h"
#include "net/route_table.h"
#include "netrtsock/rts_listeners.h"
#include "netrtsock/rts_subs.h"
#include "netrtsock/rtsm.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_mesh.h"
#include "netrtsock/rtsock_svcobj.h"
#include "netvpls/vpls_mesh.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"

namespace {

rts_listener_registry<int, struct mesh_group *> rts_mesh_group_listeners;

constexpr int kOpAddAndGet = 8;
constexpr int kOpChangeAndGet = 9;
// The most of a request's name that is taken: 32 characters and the NUL.
constexpr uint32_t kNameMax = 33;

// The routing instance's table of (family, id), or NULL when the id is
// out of the family's range or its slot is empty or invalidated.
struct rtb *instance_table(unsigned af, uint16_t id) {
  if (af >= RT_NFAMILIES) return nullptr;
  return static_cast<struct rtb *>(rt_ift_lookup(&rt_table_list[af], id));
}

int request(int op, struct rtb *rtb, const struct mesh_group_req *req, struct mesh_group **out) {
  switch (op) {
    case RTM_OP_ADD:
    case kOpAddAndGet:
      if (req->name_len < 2) return EINVAL;
      return mesh_group_add_req(rtb, req, out);
    case RTM_OP_CHANGE:
    case kOpChangeAndGet:
      return mesh_group_change_req(rtb, req, out);
    case RTM_OP_DELETE:
      return mesh_group_delete_req(rtb, req);
    case RTM_OP_GET:
      return mesh_group_get_req(rtb, req, out);
    case RTM_OP_GETNEXT:
      return mesh_group_getnext_req(rtb, req, out);
    default:
      return EOPNOTSUPP;
  }
}

bool answers(int op) { return op == RTM_OP_GET || op == RTM_OP_GETNEXT || op == kOpAddAndGet || op == kOpChangeAndGet; }

int kind_reg(int flag, struct rts_list *list) { return rts_mesh_group_register(flag, rts_mesh_group_reporter, list); }

}  // namespace

extern "C" {

uint32_t rts_mesh_group_mlen(void) { return RTS_MESH_GROUP_MSGLEN; }

int rts_mesh_group_mput(int op, uint32_t seq, const struct mesh_group *g, struct mbuf **list) {
  struct mbuf *m = nullptr;
  auto *msg = static_cast<mesh_group_msg *>(rts_svc_idl_new(&m, sizeof(mesh_group_msg), RTS_MESH_GROUP_VERSION,
                                                            RTM_MESH_GROUP, op, seq, rts_mesh_group_mlen(), 0));
  if (msg == nullptr) return ENOMEM;
  msg->word2 = g->mg_msg_word;
  msg->gidx = g->mg_id;
  msg->af = g->mg_family;
  msg->table = g->mg_rtb_id;
  msg->flags = g->mg_flags;
  // The shorter of the name with its NUL and the group's name length.
  uint32_t n = static_cast<uint32_t>(strnlen(g->mg_name, sizeof g->mg_name - 1));
  if (g->mg_name_len == 0) n = 0;
  else if (n > g->mg_name_len - 1u) n = g->mg_name_len - 1u;
  if (auto *name = static_cast<uint8_t *>(rtsm_mbuf_alloc(&m, n + 1, 0))) {
    memcpy(name, g->mg_name, n);
    name[n] = 0;
    msg->name = name;
    msg->name_len = n + 1;
  }
  rts_svc_idl_append(list, m);
  return 0;
}

int rts_mesh_group_mproc(void *body, struct mbuf **answers_list, struct rtcb *rp) {
  auto *msg = static_cast<mesh_group_msg *>(body);
  if (msg->hdr.version >= RTS_MESH_GROUP_VERSION && msg->hdr.msglen < RTS_MESH_GROUP_MSGLEN) return EMSGSIZE;
  // A name longer than what is taken is refused rather than cut: two cut
  // names could meet as one key.
  uint32_t name_len = 0;
  if (msg->name != nullptr && msg->name_len != 0) {
    const char *name = reinterpret_cast<const char *>(msg->name);
    name_len = static_cast<uint32_t>(strnlen(name, msg->name_len)) + 1;
    if (name_len > kNameMax) return EINVAL;
  }
  struct rtb *rtb = instance_table(msg->af, msg->table);
  if (rtb == nullptr) return ENOENT;
  struct mesh_group_req req = {};
  req.id = msg->gidx;
  req.name_len = static_cast<uint16_t>(name_len);
  if (name_len != 0) memcpy(req.name, msg->name, name_len - 1);
  req.word = msg->word2;
  req.family = msg->af;
  req.rtb_id = msg->table;
  req.flags = msg->flags;

  const int op = msg->hdr.op;
  struct rtcb *saved = rtcb_enter(rp, RTM_MESH_GROUP, static_cast<uint8_t>(op));
  struct mesh_group *g = nullptr;
  int error = request(op, rtb, &req, &g);
  // Every answer is a get's, whatever the request was.
  if (error == 0 && answers(op) && g != nullptr) error = rts_mesh_group_mput(RTM_OP_GET, msg->hdr.seqno, g, answers_list);
  rtcb_leave(rp, saved);
  return error;
}

int rts_mesh_group_register(int flag, rts_mesh_group_reporter_t fn, void *arg) {
  return rts_mesh_group_listeners.reg(flag, fn, arg);
}

int rts_mesh_group_report(int op, struct mesh_group *g) { return rts_mesh_group_listeners.report(op, g); }

int rts_mesh_group_reporter(void *arg, int op, struct mesh_group *g) {
  // A socket that filters on another family neither qualifies nor
  // receives the report.
  return rts_svc_report_idl(arg, g->mg_family, RTM_MESH_GROUP, g->mg_lr, RTS_KIND_MESH_GROUP, g, nullptr,
                            [&](struct mbuf **m) { return rts_mesh_group_mput(op, 0, g, m); });
}

void rts_mesh_group_msg_init(void *) {
  rts_mesh_group_listeners = {};
  rts_kind_reg_set(RTS_KIND_MESH_GROUP, kind_reg);
}

}  // extern "C"

SYSINIT(rts_mesh_group_msg, SI_SUB_RTS_IFSTATE, SI_ORDER_SECOND, rts_mesh_group_msg_init, nullptr);
