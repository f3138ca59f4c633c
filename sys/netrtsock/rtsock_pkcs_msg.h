#pragma once
// PKCS requests (type 42) and their replies (type 45).

#include "netrtsock/rtsock.h"
#include "sys/cdefs.h"
#include "sys/types.h"

#define RTM_PKCS_REQ 42
#define RTM_PKCS_REPLY 45
#define PKCS_VERSION 97
#define PKCS_FIXLEN 68
#define PKCS_REQ_BLOCKS 14
#define PKCS_REPLY_BLOCKS 12
#define RTS_KIND_PKCS 17

// What a reply carries, filled from the hardware's answer.
struct pkcs_reply_desc {
  uint32_t id;
  uint32_t optype;
  uint32_t result;
  uint32_t status;
  struct {
    const uint8_t *ptr;
    uint32_t len;
  } blk[PKCS_REPLY_BLOCKS];
};

typedef int (*rts_pkcs_reporter_t)(void *list, int op, uint32_t optype, uint8_t *answer);

__BEGIN_DECLS
int rts_pkcsreqmproc(struct mbuf *m, struct mbuf **reply, struct rtcb *rp);
int rts_pkcsreplyregister(int flag, rts_pkcs_reporter_t fn, void *arg);
int rts_pkcsreplyreporter(void *list, int op, uint32_t optype, uint8_t *answer);
uint32_t rts_pkcsreplymlen(uint32_t optype, uint8_t *answer, struct pkcs_reply_desc *d);
uint32_t rts_pkcsreplymput(int op, uint32_t optype, const struct pkcs_reply_desc *d, uint8_t *buf);
void rts_pkcs_msg_init(void *);
__END_DECLS
