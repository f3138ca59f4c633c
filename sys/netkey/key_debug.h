/*
 * Declares console printers that take their subject through a const pointer and return nothing,
 * next to three lookups that return a name for a number. The structures are only forward declared,
 * so an includer needs the full definitions only where it looks inside them.
 */
#pragma once
// Console dumps of key-socket messages, policies, selectors and buffers.

#include "sys/cdefs.h"
#include "sys/types.h"

struct mbuf;
struct sadb_msg;
struct sadb_ext;
struct secpolicy;
struct secpolicyindex;
struct secasindex;
struct secasvar;
struct secreplay;
struct sockaddr;
struct keychain_msghdr;

struct kdebug_name {
  uint32_t num;
  const char *name;
};

__BEGIN_DECLS
const char *kdebug_typestr(uint32_t num, const struct kdebug_name *list);
const char *kdebug_sadb_msg_typestr(uint32_t num);
const char *kdebug_sadb_ext_typestr(uint32_t num);
void kdebug_sadb(const struct sadb_msg *msg);
// The extension printers all take the generic sadb_ext, so the compiler cannot catch a mismatch:
// the caller has to pick the printer that fits the extension's type.
void kdebug_sadb_sa(const struct sadb_ext *ext);
void kdebug_sadb_lifetime(const struct sadb_ext *ext);
void kdebug_sadb_address(const struct sadb_ext *ext);
void kdebug_sadb_key(const struct sadb_ext *ext);
void kdebug_sadb_identity(const struct sadb_ext *ext);
void kdebug_sadb_prop(const struct sadb_ext *ext);
void kdebug_sadb_supported(const struct sadb_ext *ext);
void kdebug_sadb_x_sa2(const struct sadb_ext *ext);
void kdebug_sadb_x_policy(const struct sadb_ext *ext);
void kdebug_keychain(const struct keychain_msghdr *msg);
void kdebug_secpolicy(const struct secpolicy *sp);
void kdebug_secpolicyindex(const struct secpolicyindex *idx);
void kdebug_secasindex(const struct secasindex *idx);
void kdebug_secasv(const struct secasvar *sav);
void kdebug_secreplay(const struct secreplay *rpl);
void kdebug_sockaddr(const struct sockaddr *sa);
void kdebug_mbufhdr(const struct mbuf *m);
void kdebug_mbuf(const struct mbuf *m);
// A void pointer carries no size, so the caller states the length.
void ipsec_hexdump(const void *buf, int len);
void ipsec_bindump(const void *buf, int len);
__END_DECLS
