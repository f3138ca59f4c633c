// interim: the per-table MSS store is not built here: a request for this
// connection only sets its segment size, and a request for a route table
// and peer is refused. The definition is weak so that the store replaces
// it.

#include "netinet/tcp_var.h"

#include "sys/cdefs.h"
#include "sys/errno.h"
#include "sys/libkern.h"

extern "C" __weak int tcpmss_set_mssinfo(struct tcpcb *tp, const struct tcpmss_req *req) {
  const auto *b = reinterpret_cast<const uint8_t *>(req);
  uint16_t mss, op, scope;
  memcpy(&mss, b + 16, 2);
  memcpy(&op, b + 18, 2);
  memcpy(&scope, b + 20, 2);
  if (scope != 1) return EOPNOTSUPP;
  if (op == 1 || op == 3) {
    tp->adv_mss = mss;
    return 0;
  }
  if (op == 2) {
    tp->adv_mss = 0;
    return 0;
  }
  return EINVAL;
}
