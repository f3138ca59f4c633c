#pragma once
// What the interface messages share when they are built in message
// memory: names, socket-address elements, generic and applied-filter
// infos, and the append of a finished message to a caller's list.

#include "sys/cdefs.h"
#include "sys/types.h"

struct mbuf;
struct rts_hdr;
struct rts_msg_info;
struct sockaddr;
struct sockaddr_idl;

#define RTS_IFMSG_VERSION 103
#define RTS_INFO_GENERIC 0x70000ffu
#define RTS_INFO_DFW_APPLY 245u
#define RTS_IFMSG_NAMELEN 60  // longest name a message carries, its NUL included

__BEGIN_DECLS
// Zeroed storage of len bytes in the message's memory, aligned for the
// records that hold pointers, or NULL.
void *rts_ifmsg_alloc(struct mbuf **m, uint32_t len);
// Copies at most 59 characters of a name of up to 60 bytes and a NUL into
// the message's memory; *len counts the NUL. Nothing is set when the
// memory cannot be had.
void rts_ifmsg_put_name(struct mbuf **m, const char *name, uint8_t **out, uint32_t *len);
// Whether a decoded device name can name a device: none at all, or at
// most 60 characters ended by the NUL its length counts.
bool rts_ifmsg_name_ok(const uint8_t *name, uint32_t len);
// Words an estimate gives a name: 16 when it fills 60 bytes, else
// (length + 4) / 4.
uint32_t rts_ifmsg_name_words(const char *name);
// One element holding a copy of the address (count 1), or none (count 0)
// for a missing or empty address or when memory runs out.
void rts_ifmsg_put_addr(struct mbuf **m, const struct sockaddr *sa, struct sockaddr_idl **out, uint32_t *count);
// A zeroed generic info with room for len data bytes, or NULL.
struct rts_msg_info *rts_ifmsg_generic_info(struct mbuf **m, uint32_t len);
// A zeroed info of the type with `extra` bytes after it, taken from the
// message list being built, or NULL when memory runs out.
struct rts_msg_info *rts_ifmsg_new_info(struct mbuf **list, uint32_t type, uint32_t extra);
// Adds such an info to the list's message: 0, or ENOMEM for a NULL info,
// memory running out or a header that already holds its 32 infos.
[[nodiscard]] int rts_ifmsg_add_new_info(struct mbuf **list, struct rts_msg_info *info);
// Adds an info to the header: 0, or ENOMEM when memory runs out or the
// header already holds its 32 infos.
[[nodiscard]] int rts_ifmsg_info_add(struct rts_hdr *hdr, struct rts_msg_info *info, struct mbuf **m);
// The first generic info of a decoded header, or NULL.
struct rts_msg_info *rts_ifmsg_find_generic(const struct rts_hdr *hdr);
// Adds an applied-filter info with the list's entries when it has any:
// 0 or ENOMEM.
[[nodiscard]] int rts_ifmsg_apply_info(struct rts_hdr *hdr, const void *apply_list, struct mbuf **m);
// Links a finished message at the end of a list of messages.
void rts_ifmsg_append(struct mbuf **list, struct mbuf *m);
__END_DECLS
