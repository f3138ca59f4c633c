#pragma once
// Asynchronous interface-state mode of routing sockets: the option's
// flags, entering and leaving the mode, interest changes through the
// subscription bits, the receive and poll paths, and the delivery of the
// messages that object kinds build for such a socket.

#include <cstdint>

#include "sys/cdefs.h"

struct mbuf;
struct rtcb;
struct rts_ifcl;
struct rts_ifstate;
struct rts_ifstate_client_methods;
struct socket;
struct sockaddr;
struct uio;
struct ucred;
struct thread;

#define RTS_ASYNC_IFSTATE 0x01
#define RTS_ASYNC_NODEL 0x02
#define RTS_ASYNC_TRACE 0x04
#define RTS_ASYNC_NEED_RESYNC 0x08
#define RTS_ASYNC_END_REPORT 0x10
#define RTS_ASYNC_END_PENDING 0x20

__BEGIN_DECLS
extern const struct rts_ifstate_client_methods rtsock_client_methods;

[[nodiscard]] int rts_setasyncmode(struct rtcb *rp, uint32_t flags);
[[nodiscard]] int rts_setasyncflags(struct rtcb *rp, uint32_t lo, uint32_t hi, uint32_t mode);
// Appends one message built for an asynchronous-mode socket: 0, or
// ENOBUFS when it does not fit (the chain is freed, the record stays
// pending and no sequence number is taken).
int rts_inputifstate(struct mbuf *m, struct rts_ifstate *ifs, struct rtcb *rp);
int rts_inputifstate_idl(struct mbuf *list, struct rts_ifstate *ifs, struct rtcb *rp);
// A record method's delivery of what it built for the owner's socket: a
// build error is returned (the list freed), nothing built skips the record
// for the client (-1), otherwise as rts_inputifstate_idl.
int rts_ifstate_deliver(struct mbuf *list, struct rts_ifstate *ifs, struct rts_ifcl **owner, int error);
int rts_send_ifscli_msg(int op, struct rtcb *rp, struct rts_ifcl *client, int flag);
// Appends the client's next message (or its end marker) when the socket's
// buffer is empty: what a receive does before the socket layer's own.
int rts_async_fill(struct rtcb *rp);
int rts_async_readable(struct socket *so);
// The fill of a blocking read: waits, unless nonblocking, until a record
// is there to build.
int rts_async_receive_wait(struct socket *so, struct rtcb *rp, int nonblocking);
int rts_usr_receive(struct socket *so, struct sockaddr **psa, struct uio *uio, struct mbuf **mp0,
                    struct mbuf **controlp, int *flagsp);
int rts_usr_poll(struct socket *so, int events, struct ucred *cred, struct thread *td);
__END_DECLS
