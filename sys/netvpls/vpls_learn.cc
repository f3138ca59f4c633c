// MAC learning of VPLS instances: flushing a table's learned routes.

#include "net/route.h"
#include "netvpls/vpls_rtb.h"
#include "sys/errno.h"
#include "sys/socket.h"

namespace {

constexpr uint16_t kNotLearned = 0x0020;  // flood and token routes
constexpr uint8_t kTypeStaticSmac = 5;
constexpr int kFlushLearned = 7;

int vpls_learn_rt_delete(void *arg, rtentry_t *rt) {
  auto *rtb = static_cast<struct rtb *>(arg);
  if (rtb->rtb_af != AF_VPLS || (rt->rt_flags & kNotLearned) || rt->rt_type == kTypeStaticSmac) return 0;
  rt_delete(rtb, rt);
  return 0;
}

}  // namespace

extern "C" int delete_learnt_routes(struct rtb *rtb, int request) {
  if (request != kFlushLearned) return EOPNOTSUPP;
  if (rtb->rtb_ops == nullptr) return 0;
  // A table marked deleted may go with its last route: not during the walk.
  const bool set_here = !(rtb->rtb_flags & RTBF_DONT_FREE);
  rtb->rtb_flags |= RTBF_DONT_FREE;
  const int error = rtb->rtb_ops->rn_walk(rtb, nullptr, RNW_ALL, 0, nullptr, vpls_learn_rt_delete, rtb);
  if (set_here) rtb->rtb_flags &= ~RTBF_DONT_FREE;
  nuke_rtb_if_required(rtb);
  return error;
}
