// PIC state through the routing socket: the chassis daemon adds, changes,
// deletes, reads and walks the PIC records by (FPC slot, PIC slot); each
// model's operation vector does the work, and the services cards' options
// travel as an info entry.

#include "netrtsock/rtsock_pic_msg.h"

#include "idl/ifmsg_idl.h"
#include "idl/rts_idl.h"
#include "netpfe/pic_pfe.h"
#include "netrtsock/rts_listeners.h"
#include "netrtsock/rts_subs.h"
#include "netrtsock/rtsm.h"
#include "netrtsock/rtsock.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"

namespace {

rts_listener_registry<int, struct pic *> rts_pic_listeners;

// Links through m_nextpkt, which joins separate messages, and not through the mbufs of a single
// message.
void append(struct mbuf **list, struct mbuf *m) {
  while (*list != nullptr) list = &(*list)->m_nextpkt;
  *list = m;
}

struct pic *find(uint32_t fpc, uint32_t pic) { return pic_find(fpc, pic); }

// The subscriber list becomes the arg that rts_pic_reporter later casts back to an rts_list.
int kind_reg(int flag, struct rts_list *list) { return rts_pic_register(flag, rts_pic_reporter, list); }

}  // namespace

extern "C" {

uint32_t rts_picmlen(void) { return RTS_PIC_MSGLEN; }

// Appends to the list only as its last step, so after any error *list is unchanged and the partly
// built message has been freed.
int rts_picmput(int op, uint32_t seq, const struct pic *p, struct mbuf **list) {
  struct mbuf *m = nullptr;
  auto *msg = static_cast<pic_msg *>(rtsm_mbuf_alloc(&m, sizeof(pic_msg), RTSM_F_PKTHDR));
  if (msg == nullptr) {
    if (m != nullptr) rtsm_mbuf_free(m);
    return ENOBUFS;
  }
  memset(msg, 0, sizeof *msg);
  msg->hdr.version = RTS_PIC_VERSION;
  msg->hdr.type = RTM_PIC;
  msg->hdr.op = static_cast<uint8_t>(op);
  msg->hdr.seqno = seq;
  msg->hdr.msglen = rts_picmlen();
  msg->hdr.reserved9 = static_cast<uint16_t>(rts_picmlen());
  // rts_picmproc undoes this packing with a division and a remainder by PIC_PER_FPC.
  msg->addr = static_cast<uint16_t>(p->pic_slot * PIC_PER_FPC + p->pic_num);
  msg->type = p->pic_id;
  // The record's three words after its flags.
  msg->pic_f4 = p->pic_value;
  msg->pic_f5 = p->pic_ndevs;
  msg->pic_f6 = p->pic_ntop;
  msg->flags = p->pic_flags;
  msg->app_mode = p->pic_mode;
  const struct pic_korrin_options *korrin = pic_pfe_korrin_options(p);
  // Both conditions are needed: a PIC in this mode may have no options, and options are not sent
  // while another mode is set.
  if (p->pic_mode == PIC_APP_MODE_KORRIN && korrin != nullptr) {
    auto *info = static_cast<rts_msg_info *>(rtsm_mbuf_alloc(&m, sizeof(rts_msg_info), 0));
    if (info == nullptr) {
      rtsm_mbuf_free(m);
      return ENOMEM;
    }
    memset(info, 0, sizeof *info);
    info->type = RTS_PIC_INFO_KORRIN;
    memcpy(&info->u.pictlv_korrin_options, korrin, PIC_KORRIN_OPTIONS_LEN);
    if (int e = rtsm_info_add(&msg->hdr, info, &m); e != 0) {
      rtsm_mbuf_free(m);
      return e;
    }
    // Set only once the entry is attached. rts_picmproc likewise ignores the info entries of a
    // request unless this is 1.
    msg->has_tlvs = 1;
  }
  append(list, m);
  return 0;
}

// *out is written for add, change, get and get-next but not for delete, after which the caller
// must not expect a record. For a change it is set even if the hook then fails.
int pic_request(int op, const struct pic_request *req, struct pic **out) {
  if (req == nullptr || out == nullptr) return EINVAL;
  struct pic *p = find(req->fpc_slot, req->pic_slot);
  switch (op) {
    case RTM_OP_ADD: {
      if (p != nullptr) return EEXIST;
      // The model is chosen by I2C id, since there is no record yet whose hooks could be used. An
      // unknown id, or a model that cannot add, gives ENOENT.
      const pic_vector *v = pic_pfe_get_vectors(req->i2c_id);
      if (v == nullptr || v->add == nullptr) return ENOENT;
      const int e = v->add(req);
      // The add hook returns only a status, so the new record is found by looking it up again.
      if (e == 0) *out = find(req->fpc_slot, req->pic_slot);
      return e;
    }
    case RTM_OP_CHANGE:
      if (p == nullptr) return ENOENT;
      *out = p;
      // The selector picks one of two hooks, and a missing hook counts as success with nothing
      // changed.
      if (req->change_sel & PIC_CHANGE_POINT) return p->pic_pointchange != nullptr ? p->pic_pointchange(p, req) : 0;
      return p->pic_config != nullptr ? p->pic_config(RTM_OP_CHANGE, p, req) : 0;
    case RTM_OP_DELETE:
      if (p == nullptr) return ENOENT;
      // A record made without its hooks still leaves the table.
      return (p->pic_config != nullptr ? p->pic_config : pic_pfe_config_generic)(RTM_OP_DELETE, p, req);
    case RTM_OP_GET:
      if (p == nullptr) return ENOENT;
      *out = p;
      return 0;
    case RTM_OP_GETNEXT: {
      // Only a position inside the table has a next one.
      if (req->pic_slot >= PIC_PER_FPC || req->fpc_slot >= pic_fpc_slots()) return ENOENT;
      uint32_t fpc = req->fpc_slot, pic = req->pic_slot;
      for (;;) {
        // With 4 PICs to an FPC, the position after (0, 3) is (1, 0). Empty slots are skipped, and
        // the starting slot need not be occupied. The start itself is not returned, so a full walk
        // reads (0, 0) with a get first.
        if (++pic == PIC_PER_FPC) {
          pic = 0;
          fpc++;
        }
        if (fpc >= pic_fpc_slots()) return ENOENT;
        if ((p = find(fpc, pic)) != nullptr) break;
      }
      *out = p;
      return 0;
    }
    default:
      return EOPNOTSUPP;
  }
}

int rts_picmproc(void *body, struct mbuf **answers, struct rtcb *rp) {
  auto *msg = static_cast<pic_msg *>(body);
  struct pic_request req = {};
  // With 4 PICs to an FPC, address 9 would split into FPC 2 and PIC 1.
  req.fpc_slot = static_cast<uint16_t>(msg->addr / PIC_PER_FPC);
  req.pic_slot = static_cast<uint16_t>(msg->addr % PIC_PER_FPC);
  req.i2c_id = msg->type;
  req.flags = msg->flags;
  req.value = msg->pic_f4;
  req.app_mode = msg->app_mode;
  req.change_sel = static_cast<uint16_t>(msg->req_flags);
  // Otherwise info and ninfo keep the zeros from the initialiser, and the model hooks see no
  // entries.
  if (msg->has_tlvs == 1) {
    req.info = msg->hdr.info;
    req.ninfo = static_cast<uint8_t>(msg->hdr.info_count);
  }
  const int op = msg->hdr.op;
  struct rtcb *saved = rtcb_enter(rp, RTM_PIC, static_cast<uint8_t>(op));
  int error = EOPNOTSUPP;
  if (op >= RTM_OP_ADD && op <= RTM_OP_GETNEXT) {
    struct pic *p = nullptr;
    error = pic_request(op, &req, &p);
    // Only the two reads produce a message; add, change and delete answer with the error code
    // alone.
    if (error == 0 && (op == RTM_OP_GET || op == RTM_OP_GETNEXT))
      error = rts_picmput(op, msg->hdr.seqno, p, answers);
  }
  rtcb_leave(rp, saved);
  return error;
}

void pic_dump_picm(void) {}

int rts_pic_register(int flag, rts_pic_reporter_t fn, void *arg) { return rts_pic_listeners.reg(flag, fn, arg); }

int rts_pic_report(int op, struct pic *p) {
  // Only operations that alter a record are reported; anything outside this range is refused
  // before a listener is called.
  if (op < RTM_OP_ADD || op > RTM_OP_DELETE) return EINVAL;
  return rts_pic_listeners.report(op, p);
}

int rts_pic_reporter(void *arg, int op, struct pic *p) {
  auto *list = static_cast<struct rts_list *>(arg);
  // Types of 64 and above are told by bit (type - 64).
  if (!rts_list_wants(list, 0, RTM_PIC)) return 0;
  struct mbuf *m = nullptr;
  // rts_picmput leaves m null when it fails, so there is nothing to free here. The sequence is
  // advanced in place of the message, and 0 is returned so that the failure does not reach whoever
  // reported the change.
  if (p == nullptr || rts_picmput(op, 0, p, &m) != 0) {
    rts_bumpseq(list, 0, RTM_PIC);
    return 0;
  }
  return rts_input_idl(m, 0, list, 255, RTS_NO_FILTER, nullptr);
}

void rts_pic_msg_init(void *) {
  // Reset first, so that a registration made through the kind hook is not lost.
  rts_pic_listeners = {};
  rts_kind_reg_set(RTS_KIND_PIC, kind_reg);
}

}  // extern "C"

SYSINIT(rts_pic_msg, SI_SUB_RTS_IFSTATE, SI_ORDER_SECOND, rts_pic_msg_init, nullptr);
