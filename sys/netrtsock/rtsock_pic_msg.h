#pragma once
// PIC state messages: the chassis daemon's requests on PIC records, the
// report to subscribed sockets and the replication of each PIC.

#include <cstdint>

#include "sys/cdefs.h"

struct mbuf;
struct rtcb;
struct rts_ifstate;
struct ifs_ident;
struct rts_ifcl;
struct pic;
struct pic_request;

#define RTM_PIC 68
#define RTS_PIC_VERSION 97
#define RTS_PIC_MSGLEN 68  // the message's length as i386 lays it out
#define RTS_KIND_PIC 30
#define RTS_IFS_PIC 34
#define RTS_PIC_INFO_APP_MODE 0x1000001
#define RTS_PIC_INFO_PRESENCE 0x1000002
#define RTS_PIC_INFO_KORRIN 0x1000003
#define RTS_PIC_INFO_BOUNCE 0x1000004

// What a PIC's record keeps once the PIC is gone.
struct pic_del_ident {
  uint16_t fpc_slot;
  uint16_t pic_slot;
  uint16_t i2c_id;
};

typedef int (*rts_pic_reporter_t)(void *arg, int op, struct pic *p);

__BEGIN_DECLS
int rts_picmproc(void *body, struct mbuf **answers, struct rtcb *rp);
int pic_request(int op, const struct pic_request *req, struct pic **out);
uint32_t rts_picmlen(void);
int rts_picmput(int op, uint32_t seq, const struct pic *p, struct mbuf **list);
void pic_dump_picm(void);

int rts_pic_register(int flag, rts_pic_reporter_t fn, void *arg);
int rts_pic_report(int op, struct pic *p);
int rts_pic_reporter(void *list, int op, struct pic *p);
void rts_pic_msg_init(void *);

void rts_pic_ifstate_init(void *);
void rts_pic_ifstate_attach(struct pic *p);
void rts_pic_ifstate_change(struct pic *p);
void rts_pic_ifstate_detach(struct pic *p);
void rts_pic_ifstate_free(struct rts_ifstate *ifs);
int rts_pic_ifstate_info(struct rts_ifstate **slot, struct ifs_ident *ident, void *out);
uint32_t rts_picdelmlen(void);
int rts_picdelmput(const struct pic_del_ident *d, struct mbuf **list);
int rts_picasyncmsg(int op, struct ifs_ident *ident, struct rts_ifcl **owner, struct rts_ifstate **slot);
int rts_picasyncdelmsg(struct ifs_ident *ident, struct rts_ifcl **owner);
int rts_pic_log(struct rts_ifstate *ifs, const char *prefix, char *buf, int size);
void *rts_pic_get_handle(struct rts_ifstate *ifs, int which);
extern const struct rts_ifstate_methods rts_pic_methods;
__END_DECLS
// ---- the saved identity of a record ----
struct rts_ifstate;
__BEGIN_DECLS
// The identity a deleted PIC's record kept, NULL before its delete.
const struct pic_del_ident *rts_pic_ifstate_del_ident(struct rts_ifstate *ifs);
__END_DECLS
