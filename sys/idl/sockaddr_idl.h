#pragma once
// Socket addresses inside messages: in memory a pointer to an ordinary
// socket address, on the wire the address union of link.idl. Link-level
// addresses travel as their structured record, every other family as its
// bytes.

#include "idl/link_idl.h"

struct sockaddr;

struct sockaddr_idl {
  struct sockaddr_idl_int sa;  // encoded when addr is null; filled by decoding
  struct sockaddr *addr;
};

struct sockaddr_idl_mask {
  struct sockaddr_idl_int_mask sa;
};

// The family of link-level socket addresses.
#define IDL_AF_LINK 18
// Scratch the encoders give sdl2idl: more than any conversion needs.
#define IDL_SDL_SCRATCH 1024

__BEGIN_DECLS
extern const idl_record idl_desc_sockaddr_idl;

uint32_t tlv_encode_sockaddr_idl_0(const struct sockaddr_idl *rec,
                                   const struct sockaddr_idl_mask *mask, void *buf,
                                   uint32_t size);
int32_t tlv_decode_sockaddr_idl_0(struct sockaddr_idl *rec, struct sockaddr_idl_mask *mask,
                                  const void *data, uint32_t len, idl_alloc_fn alloc, void *ctx);
void tlv_release_sockaddr_idl_0(struct sockaddr_idl *rec, struct sockaddr_idl_mask *mask,
                                idl_release_fn rel, void *ctx);
uint32_t idr_encode_sockaddr_idl_0(const struct sockaddr_idl *rec, void *buf, uint32_t size);
int32_t idr_decode_sockaddr_idl_0(struct sockaddr_idl *rec, const void *data, uint32_t len,
                                  idl_alloc_fn alloc, void *ctx);
void idr_release_sockaddr_idl_0(struct sockaddr_idl *rec, idl_release_fn rel, void *ctx);

// Fills rec from a link-level address; data, arrays and option records are
// carved from the scratch memory *cursor points into, which advances.
void sdl2idl(const struct sockaddr *addr, struct idl_sockaddr_dl *rec, uint8_t **cursor);
// The length of the link-level address rec describes; writes it to addr
// when addr is not null.
uint32_t idl2sdl(const struct idl_sockaddr_dl *rec, struct sockaddr *addr);
__END_DECLS
