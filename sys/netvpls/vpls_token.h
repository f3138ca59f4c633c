#pragma once
// VPLS tokens: 32-bit numbers that name VPLS forwarding objects to the
// forwarding engines. Bits 16-19 give the kind: 0 unicast (an interface),
// 3 to 7 flood (a flood object: a bridge domain's or a daemon's). Each kind
// draws from its own index table; a companion table counts references, and
// a token still referenced is not handed out again.

#include "sys/cdefs.h"
#include "sys/types.h"

#define VPLS_TOKEN_UCAST 1  // allocation kinds
#define VPLS_TOKEN_FLOOD 3
#define VPLS_UCAST_TOKEN_FIRST 97
#define VPLS_FLOOD_TOKEN_FIRST 0x30000
#define VPLS_TOKEN_MAX 0x7ffff
#define VPLS_TOKEN_GENCFG_MAJOR 13
#define IFF_VPLS_TOKEN 0x4000000ull  // the family has a unicast token

struct itable16;
struct itable32;
struct iff;
struct rnh;
struct rtb;

__BEGIN_DECLS
extern struct itable16 *vpls_ucast_tokens, *vpls_ucast_token_refs;
extern struct itable32 *vpls_flood_tokens, *vpls_flood_token_refs;

void vpls_token_init(void *);
// A token of `kind` naming `object`: `value` itself when nonzero (the
// backup's copy of the master's), else a free one.
int vpls_token_alloc(uint32_t *token, void *object, uint32_t value, int kind);
int vpls_token_insert(uint32_t token, void *object);
void vpls_token_invalidate(uint32_t token);
void vpls_token_free(uint32_t token);
int vpls_token_ref(uint32_t token);
int vpls_token_unref(uint32_t token);
// The object a token names, or NULL.
void *vpls_token_lookup(uint32_t token);
// The unicast token route of an interface on its token-keyed instance:
// key {domain of its single node or 0xffff, its mesh group, token << 5},
// 51 bits, route type 7, flags `flags` | 0x2020. ENOENT without the
// interface's record; nothing without the instance, the token-keyed flag
// or a token.
int vpls_token_ucast_rt_add(struct iff *iff, struct rnh *nh, uint32_t flags);
// Op 2 points the interface's token route at `nh` (ENOENT without one),
// op 3 deletes both token routes; other ops do nothing.
int vpls_fix_token_rts_on_iff(struct rtb *rtb, struct iff *iff, struct rnh *nh, int op, uint32_t flags);

// The interface's unicast token, or 0 without the token flag.
uint32_t vpls_get_ucast_token(const struct iff *iff);
__END_DECLS
