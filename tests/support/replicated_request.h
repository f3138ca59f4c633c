#pragma once
// A backup routing engine applying one replicated routing-socket request:
// while the object lives, this engine receives replicated state and the
// request of the given type and op is the current one, carrying the given
// index objects as its additional information (as the message layer
// installs them). The engine's role and the previous request come back at
// the end.

#include "net/if_var.h"
#include "netrtsock/qrv_caps.h"
#include "netrtsock/rtsock.h"

class replicated_request {
 public:
  replicated_request(uint8_t type, uint8_t op, struct if_idx_obj *objs)
      : replica_(qrv_cap_p->replica), master_(qrv_cap_p->re_master) {
    saved_ = rtcb_enter(&rp_, type, op);
    rp_.rtcb_addi = objs;
    rp_.rtcb_addi_valid = 1;
    qrv_cap_p->replica = 1;
    qrv_cap_p->re_master = 0;
  }
  ~replicated_request() {
    qrv_cap_p->replica = replica_;
    qrv_cap_p->re_master = master_;
    rtcb_leave(&rp_, saved_);
  }
  replicated_request(const replicated_request &) = delete;
  replicated_request &operator=(const replicated_request &) = delete;
  // The request's op, for a further request of the same kind.
  void set_op(uint8_t op) { rp_.rtcb_op = op; }

 private:
  struct rtcb rp_ {};
  struct rtcb *saved_;
  int32_t replica_, master_;
};
