#pragma once
// The frame every service-object kind (class of service, filters,
// security associations, sampling, ...) is built on: the legacy request
// skeleton with its length checks and request bracket, replies built in
// the request's buffer, the reporter over one subscriber list, and the
// interface-state glue (records with a saved key, the sender stamp,
// delete and full messages for one client, parents).

#include <cstddef>
#include <cstdint>

#include "lib/libifstate/rtsock_ifstate.h"
#include "netrtsock/rts_listeners.h"
#include "netrtsock/rtsock.h"
#include "sys/cdefs.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/types.h"

struct mbuf;
struct rts_list;
struct socket;

// A legacy message type as its handler checks it.
struct rts_svc_msgtype {
  const char *proc;   // the handler's name, for its log lines
  uint8_t type;
  uint8_t version;    // the current version of the type
  uint16_t fixlen;    // header plus fixed body
  uint8_t flags;      // RTS_SVC_*
};

// A current request may declare a longer fixed part than the type's.
#define RTS_SVC_FIXLEN_MIN 0x01
// The handler leaves the current control block as it found it.
#define RTS_SVC_NO_BRACKET 0x02

// One legacy request in progress.
struct rts_svc_req {
  const struct rts_svc_msgtype *mt;
  struct mbuf *m;            // the request; its first buffer holds the header and fixed body
  struct mbuf **reply;
  struct rtcb *rp;
  struct rts_hdr_legacy *hdr;
  uint8_t *data;             // the header's first byte
  uint32_t len;              // total length
  uint8_t op;
  uint32_t seq;
  bool current;              // version at least the type's current one
};

// The request's operations; an empty slot answers EOPNOTSUPP.
struct rts_svc_ops {
  int (*check)(struct rts_svc_req *r);   // type-specific checks after the common ones
  int (*add)(struct rts_svc_req *r);
  int (*change)(struct rts_svc_req *r);
  int (*del)(struct rts_svc_req *r);
  int (*get)(struct rts_svc_req *r);     // op 4 and op 5
  int (*extra)(struct rts_svc_req *r);   // ops 6 to 9
};

__BEGIN_DECLS
// The common length checks of a legacy request: EMSGSIZE, EINVAL or 0.
[[nodiscard]] int rts_svc_check_len(const struct rts_svc_msgtype *mt, const struct rts_hdr_legacy *h, uint32_t len);
// An entry byte count must be the count times the entry size.
[[nodiscard]] int rts_svc_check_entries(uint32_t count, uint32_t bytes, uint32_t size);

// The legacy handler skeleton: checks, the request bracket on the control
// block, and the operation's step. 0, an errno, or -1 with *reply set.
int rts_svc_mproc(const struct rts_svc_msgtype *mt, const struct rts_svc_ops *ops, struct mbuf *m,
                  struct mbuf **reply, struct rtcb *rp);

// Writes a message of `len` bytes with `put` into m (contiguous or not);
// what put answered.
uint32_t rts_svc_put(struct mbuf *m, uint32_t len, uint32_t (*put)(const void *ctx, uint8_t *buf), const void *ctx);
__END_DECLS

// A reply of `len` bytes in the request's buffer (the header and fixed
// body the request carried stay where the put does not write): -1 with
// the reply stored, or ENOBUFS.
int rts_svc_reply_raw(struct rts_svc_req *r, uint32_t len, uint32_t (*put)(const void *ctx, uint8_t *buf),
                      const void *ctx);
template <typename Put>
int rts_svc_reply(struct rts_svc_req *r, uint32_t len, Put put) {
  return rts_svc_reply_raw(
      r, len, [](const void *c, uint8_t *b) { return (*static_cast<const Put *>(c))(b); }, &put);
}

// The reporter over one subscriber list: nothing built unless a socket of
// the list qualifies; no buffer bumps the qualifying sockets' sequence;
// a put of another length stops the system with the reporter's name
// ("%s length mismatch", or the kind's own `mismatch` format, which takes
// the name, the computed length and the put's length in that order).
// A kind whose subscribers may filter its objects passes the filter kind
// and the object.
int rts_svc_report_raw(struct rts_list *list, int type, uint32_t len, const char *reporter,
                       uint32_t (*put)(const void *ctx, uint8_t *buf), const void *ctx,
                       int fkind = RTS_NO_FILTER, void *obj = nullptr, const char *mismatch = nullptr);
template <typename Put>
int rts_svc_report(void *list, int type, uint32_t len, const char *reporter, Put put) {
  return rts_svc_report_raw(
      static_cast<struct rts_list *>(list), type, len, reporter,
      [](const void *c, uint8_t *b) { return (*static_cast<const Put *>(c))(b); }, &put);
}
template <typename Put>
int rts_svc_report_as(void *list, int type, uint32_t len, const char *reporter, const char *mismatch, Put put) {
  return rts_svc_report_raw(
      static_cast<struct rts_list *>(list), type, len, reporter,
      [](const void *c, uint8_t *b) { return (*static_cast<const Put *>(c))(b); }, &put, RTS_NO_FILTER, nullptr,
      mismatch);
}
template <typename Put>
int rts_svc_report_filtered(void *list, int type, uint32_t len, const char *reporter, int fkind, void *obj,
                            Put put, const char *mismatch = nullptr) {
  return rts_svc_report_raw(
      static_cast<struct rts_list *>(list), type, len, reporter,
      [](const void *c, uint8_t *b) { return (*static_cast<const Put *>(c))(b); }, &put, fkind, obj, mismatch);
}

// A reply that comes after its request (a card's answer): built over the
// saved request, which it consumes, and appended to the asking socket's
// control block when it has room; dropped when the socket has closed in
// between (NULL) or has no room.
void rts_svc_answer_later_raw(struct rtcb *rp, struct mbuf *req, uint16_t fixlen, uint32_t len, const char *name,
                              uint32_t (*put)(const void *ctx, int op, uint32_t seq, uint8_t *buf), const void *ctx);
template <typename Put>
void rts_svc_answer_later(struct rtcb *rp, struct mbuf *req, uint16_t fixlen, uint32_t len, const char *name,
                          Put put) {
  rts_svc_answer_later_raw(
      rp, req, fixlen, len, name,
      [](const void *c, int op, uint32_t seq, uint8_t *b) { return (*static_cast<const Put *>(c))(op, seq, b); },
      &put);
}

// ---- interface-state glue ----

// Writes the sender of the change in progress into a record's identity.
void rts_svc_ifs_stamp(struct ifs_ident *ident);

// A broken invariant of a kind: stops the system in the kernel's
// assertion form, with the asserted text, the kind's source and the line.
[[noreturn]] void rts_svc_assert_failed(const char *what, const char *source, int line);

// A new record of `size` bytes (the engine's part first), zeroed, entered
// as an add and stamped; NULL when memory is short. Kinds whose attach
// runs where it may sleep take it with M_WAITOK.
struct rts_ifstate *rts_svc_ifs_new(size_t size, uint8_t type, struct rts_ifstate **slot, int how = M_NOWAIT);
// Queues a change of the object's record and stamps it.
void rts_svc_ifs_chg(struct rts_ifstate *ifs);
// Keeps `keylen` bytes of key in a block hung on *keyslot (when keylen is
// not 0), stamps the record and queues its delete for every client.
void rts_svc_ifs_del(struct rts_ifstate *ifs, void **keyslot, const void *key, size_t keylen);
// Releases a record and its saved key.
void rts_svc_ifs_free(struct rts_ifstate *ifs, void *savedkey);

// The object owning a record's slot, NULL once it is gone.
template <typename O>
O *rts_svc_owner(struct rts_ifstate *ifs, size_t slot_offset) {
  if (ifs->rts_ifs_ptr == nullptr) return nullptr;
  return reinterpret_cast<O *>(reinterpret_cast<char *>(ifs->rts_ifs_ptr) - slot_offset);
}

// Builds one message for an interface-state client and hands it over:
// ENOBUFS without a buffer; a put of another length stops the system
// with the put function's name ("%s length mismatch", or the kind's own
// `mismatch` format over the name, the computed length and the put's).
int rts_svc_ifs_send_raw(struct ifs_ident *ident, struct rts_ifcl **owner, uint32_t len, const char *putname,
                         uint32_t (*put)(const void *ctx, uint8_t *buf), const void *ctx,
                         const char *mismatch = nullptr);
template <typename Put>
int rts_svc_ifs_send(struct ifs_ident *ident, struct rts_ifcl **owner, uint32_t len, const char *putname, Put put) {
  return rts_svc_ifs_send_raw(
      ident, owner, len, putname, [](const void *c, uint8_t *b) { return (*static_cast<const Put *>(c))(b); },
      &put);
}
template <typename Put>
int rts_svc_ifs_send_as(struct ifs_ident *ident, struct rts_ifcl **owner, uint32_t len, const char *putname,
                        const char *mismatch, Put put) {
  return rts_svc_ifs_send_raw(
      ident, owner, len, putname, [](const void *c, uint8_t *b) { return (*static_cast<const Put *>(c))(b); },
      &put, mismatch);
}

// A parent record the client must see first: `ifs` when the client has an
// operation (an add, with adds_only) pending on it, else NULL.
struct rts_ifstate *rts_svc_pending(struct rts_ifcl *client, struct rts_ifstate *ifs, int adds_only);

// ---- message bytes ----

// Host-order fields at byte offsets of a message.
template <typename T>
inline T rts_svc_get(const uint8_t *b, size_t off) {
  T v;
  __builtin_memcpy(&v, b + off, sizeof v);
  return v;
}
template <typename T>
inline void rts_svc_set(uint8_t *b, size_t off, T v) {
  __builtin_memcpy(b + off, &v, sizeof v);
}
// The header every built message carries: version, type, op, flags 0,
// length, sequence, originator 0, fixed length.
void rts_svc_hdr(uint8_t *b, uint8_t version, uint8_t type, int op, uint32_t seq, uint32_t len, uint16_t fixlen);

// ---- encoded (IDL) messages ----

__BEGIN_DECLS
// A new message list whose first buffer holds a zeroed body record of
// `size` bytes with its header written: version, type, op, flags 0,
// length, sequence, originator 0, fixed length. NULL without memory
// (nothing is left allocated).
void *rts_svc_idl_new(struct mbuf **m, uint32_t size, uint8_t version, uint8_t type, int op, uint32_t seq,
                      uint32_t len, uint16_t fixlen);
// Appends a finished message to a list of messages.
void rts_svc_idl_append(struct mbuf **list, struct mbuf *m);
// A copy of a string (at most max - 1 characters, then its NUL) in the
// message's memory; *len gets its length with the NUL, 0 without memory.
uint8_t *rts_svc_idl_string(struct mbuf **m, const char *s, size_t max, uint32_t *len);
// Queues a change of a record for some client types only, and stamps it.
void rts_svc_ifs_selective_chg(struct rts_ifstate *ifs, uint64_t client_mask, uint8_t type);
__END_DECLS

// The reporter of an encoded kind over one subscriber list: nothing is
// built unless a socket of the list qualifies for the family; `build`
// (struct mbuf **) answers 0 or an errno. A build that fails logs
// "%s: Could'nt build message!" with the reporter's name and answers its
// error when a name is given, else bumps the qualifying sockets' sequence.
int rts_svc_report_idl_raw(struct rts_list *list, int family, int type, int lrid, int fkind, void *obj,
                           const char *reporter, int (*build)(const void *ctx, struct mbuf **m), const void *ctx);
template <typename Build>
int rts_svc_report_idl(void *list, int family, int type, int lrid, int fkind, void *obj, const char *reporter,
                       Build build) {
  return rts_svc_report_idl_raw(
      static_cast<struct rts_list *>(list), family, type, lrid, fkind, obj, reporter,
      [](const void *c, struct mbuf **m) { return (*static_cast<const Build *>(c))(m); }, &build);
}
