// Operation vectors of the PIC models.
// interim: the forwarding-engine interface drivers, which own the PIC
// models, are not built; one generic model (I2C id 0x0e01) stands for
// them: it keeps what the request says, the options of a services card in
// application mode 4, and announces each change to the routing socket.

#include <cstddef>

#include "idl/rts_idl.h"
#include "net/if_pic_ops.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_pic_msg.h"
#include "sys/errno.h"
#include "sys/libkern.h"

namespace {

constexpr uint16_t kGenericI2c = 0x0e01;

void keep_options(pic_svc *s, const struct pic_request *req) {
  for (uint8_t i = 0; req->info != nullptr && i < req->ninfo; i++) {
    const rts_msg_info *in = req->info[i];
    if (in == nullptr || in->type != RTS_PIC_INFO_KORRIN) continue;
    memcpy(s->korrin, &in->u.pictlv_korrin_options, PIC_KORRIN_OPTIONS_LEN);
    s->has_korrin = 1;
  }
}

int generic_add(const struct pic_request *req, pic_svc **out) {
  struct pic *p = pic_alloc(req->fpc_slot, req->pic_slot,
                            sizeof(pic_svc) > PIC_RECORD_MIN ? sizeof(pic_svc) : PIC_RECORD_MIN);
  if (p == nullptr) return ENOMEM;
  auto *s = reinterpret_cast<pic_svc *>(p);
  memset(s, 0, sizeof *s);
  s->p.pic_slot = req->fpc_slot;
  s->p.pic_num = req->pic_slot;
  s->p.pic_id = req->i2c_id;
  s->p.pic_flags = req->flags;
  s->app_mode = req->app_mode;
  if (req->app_mode == PIC_APP_MODE_KORRIN) keep_options(s, req);
  (void)rts_pic_report(RTM_OP_ADD, s);
  rts_pic_ifstate_attach(s);
  *out = s;
  return 0;
}

int generic_config(int op, pic_svc *s, const struct pic_request *req) {
  if (op == RTM_OP_DELETE) {
    (void)rts_pic_report(RTM_OP_DELETE, s);
    rts_pic_ifstate_detach(s);
    return pic_dealloc(&s->p);
  }
  s->p.pic_flags = req->flags;
  s->app_mode = req->app_mode;
  if (req->app_mode == PIC_APP_MODE_KORRIN) keep_options(s, req);
  (void)rts_pic_report(RTM_OP_CHANGE, s);
  rts_pic_ifstate_change(s);
  return 0;
}

constexpr pic_pfe_vectors kGeneric = {generic_add, generic_config, nullptr};

}  // namespace

extern "C" const struct pic_pfe_vectors *pic_pfe_get_vectors(uint16_t i2c_id) {
  return i2c_id == kGenericI2c ? &kGeneric : nullptr;
}
