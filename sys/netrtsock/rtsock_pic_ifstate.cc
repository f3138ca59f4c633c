// Replication of PIC records. After a delete the record keeps the PIC's
// slots and I2C id for the delete message, info and log.

#include <cstddef>

#include "idl/ifmsg_idl.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "net/if_pic.h"
#include "netrtsock/rtsm.h"
#include "netrtsock/rtsock_async.h"
#include "netrtsock/rtsock_pic_msg.h"
#include "netrtsock/rtsock_svcobj.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/systm.h"

namespace {

// core must stay the first member: rec() turns a pointer to it into a pointer to the whole record
// by a plain cast.
struct pic_rec {
  struct rts_ifstate core;
  struct pic_del_ident *ident;  // set at delete
  // Reached from outside only through rts_pic_get_handle.
  uint64_t ackmask;
};

pic_rec *rec(struct rts_ifstate *ifs) { return reinterpret_cast<pic_rec *>(ifs); }
// Goes from the record back to the PIC that holds it. Callers take a null result to mean that the
// PIC is gone.
const struct pic *live(struct rts_ifstate *ifs) { return rts_svc_owner<struct pic>(ifs, offsetof(struct pic, pic_ifs)); }

// index, I2C id and flags of a PIC or of what its record kept.
void ident_of(struct rts_ifstate *ifs, uint16_t *idx, uint16_t *i2c, uint16_t *flags) {
  *idx = *i2c = *flags = 0;
  if (const struct pic *p = live(ifs)) {
    *idx = static_cast<uint16_t>(p->pic_slot * PIC_PER_FPC + p->pic_num);
    *i2c = p->pic_id;
    *flags = p->pic_flags;
  } else if (const pic_del_ident *d = rec(ifs)->ident) {
    *idx = static_cast<uint16_t>(d->fpc_slot * PIC_PER_FPC + d->pic_slot);
    *i2c = d->i2c_id;
  }
}

}  // namespace

extern "C" {

// Works from the saved identity alone, so it gives EINVAL for a record that has not been through
// rts_pic_ifstate_detach.
int rts_picasyncdelmsg(struct ifs_ident *ident, struct rts_ifcl **owner) {
  struct rts_ifstate *ifs = rts_ifstate_of(ident);
  const pic_del_ident *d = rec(ifs)->ident;
  if (d == nullptr) return EINVAL;
  struct mbuf *list = nullptr;
  // The console lines end with a newline, so the next message starts a line of its own.
  if (int e = rts_picdelmput(d, &list); e != 0) {
    printf("In rts_picasyncdelmsg, rts_picdelmput returned error code %d\n", e);
    return e;
  }
  return rts_inputifstate_idl(list, ifs, rtcb_of_owner(owner));
}

int rts_picasyncmsg(int op, struct ifs_ident *ident, struct rts_ifcl **owner, struct rts_ifstate **) {
  // Must come before the live lookup, which may find no PIC once a delete is being sent.
  if (op == RTM_OP_DELETE) return rts_picasyncdelmsg(ident, owner);
  struct rts_ifstate *ifs = rts_ifstate_of(ident);
  const struct pic *p = live(ifs);
  if (p == nullptr) return EINVAL;
  struct mbuf *list = nullptr;
  if (int e = rts_picmput(op, 0, p, &list); e != 0) {
    printf("In rts_picasyncmsg, rts_picmput returned error code %d\n", e);
    return e;
  }
  return rts_inputifstate_idl(list, ifs, rtcb_of_owner(owner));
}

// The entries are positional and must follow the member order of rts_ifstate_methods.
const struct rts_ifstate_methods rts_pic_methods = {
    rts_picasyncmsg,    nullptr, nullptr, rts_pic_ifstate_free, rts_pic_ifstate_info, nullptr,
    rts_pic_get_handle, rts_pic_log, nullptr};

void rts_pic_ifstate_init(void *) {
  int ret = rts_ifstate_register(RTS_IFS_PIC, &rts_pic_methods, 0);
  MPASS4(ret == 0, "ret == 0", "netrtsock/rtsock_pic_ifstate", __LINE__);
}

// The result is dropped, so a failure is not reported to the caller; change and detach do nothing
// when pic_ifs is null.
void rts_pic_ifstate_attach(struct pic *p) { (void)rts_svc_ifs_new(sizeof(pic_rec), RTS_IFS_PIC, &p->pic_ifs); }
void rts_pic_ifstate_change(struct pic *p) {
  if (p->pic_ifs != nullptr) rts_svc_ifs_chg(p->pic_ifs);
}
void rts_pic_ifstate_detach(struct pic *p) {
  if (p->pic_ifs == nullptr) return;
  // Copied while the PIC is still there, as the delete message, info and log are later produced
  // from these three values.
  const pic_del_ident d = {p->pic_slot, p->pic_num, p->pic_id};
  pic_rec *r = rec(p->pic_ifs);
  rts_svc_ifs_del(&r->core, reinterpret_cast<void **>(&r->ident), &d, sizeof d);
}
// Releases the record together with its saved identity, which is null if the PIC was never
// detached.
void rts_pic_ifstate_free(struct rts_ifstate *ifs) { rts_svc_ifs_free(ifs, rec(ifs)->ident); }

// Writes index, I2C id and flags as three 16-bit values, all zero if no record is given. ident
// takes precedence over slot. The size of 6 is returned even for a null out, so a caller can ask
// for it first.
int rts_pic_ifstate_info(struct rts_ifstate **slot, struct ifs_ident *ident, void *out) {
  if (out != nullptr) {
    struct rts_ifstate *ifs = ident != nullptr ? rts_ifstate_of(ident) : (slot != nullptr ? *slot : nullptr);
    uint16_t v[3] = {};
    if (ifs != nullptr) ident_of(ifs, &v[0], &v[1], &v[2]);
    memcpy(out, v, sizeof v);
  }
  return 6;
}

uint32_t rts_picdelmlen(void) { return rts_picmlen(); }

// Uses the same layout as a live PIC's message, with the fields that the identity lacks left zero.
// The message goes to the end of *list, which must be null or a valid chain.
int rts_picdelmput(const struct pic_del_ident *d, struct mbuf **list) {
  struct mbuf *m = nullptr;
  auto *msg = static_cast<pic_msg *>(rtsm_mbuf_alloc(&m, sizeof(pic_msg), RTSM_F_PKTHDR));
  if (msg == nullptr) {
    // The allocator may have set m even though it returned no message body, so m is checked
    // separately.
    if (m != nullptr) rtsm_mbuf_free(m);
    return ENOBUFS;
  }
  memset(msg, 0, sizeof *msg);
  msg->hdr.version = RTS_PIC_VERSION;
  msg->hdr.type = RTM_PIC;
  msg->hdr.op = RTM_OP_DELETE;
  msg->hdr.msglen = rts_picmlen();
  msg->hdr.reserved9 = static_cast<uint16_t>(rts_picmlen());
  msg->addr = static_cast<uint16_t>(d->fpc_slot * PIC_PER_FPC + d->pic_slot);
  msg->type = d->i2c_id;
  while (*list != nullptr) list = &(*list)->m_nextpkt;
  *list = m;
  return 0;
}

// Returns snprintf's result, which is the length wanted and can exceed size when the line was cut
// short.
int rts_pic_log(struct rts_ifstate *ifs, const char *prefix, char *buf, int size) {
  uint16_t idx, i2c, flags;
  ident_of(ifs, &idx, &i2c, &flags);
  return snprintf(buf, size, "%s  PIC: idx 0x%x i2c id 0x%x flags 0x%x\n", prefix, idx, i2c, flags);
}

// Any handle other than the acknowledgement mask yields null.
void *rts_pic_get_handle(struct rts_ifstate *ifs, int which) {
  return which == IFS_HANDLE_ACKMASK ? &rec(ifs)->ackmask : nullptr;
}

}  // extern "C"

SYSINIT(rts_pic_ifstate, SI_SUB_RTS_IFSTATE, SI_ORDER_SECOND, rts_pic_ifstate_init, nullptr);

// The identity a deleted PIC's record kept, NULL before its delete.
extern "C" const struct pic_del_ident *rts_pic_ifstate_del_ident(struct rts_ifstate *ifs) { return rec(ifs)->ident; }
