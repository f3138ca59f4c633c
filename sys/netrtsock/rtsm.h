#pragma once
// Message-building memory for encoded routing-socket messages: an rtsm
// list is a chain of mbufs (linked by m_next) whose first buffer holds the
// message's body record, which starts with the in-memory header; later
// buffers hold the records carved for it. Finished messages are linked
// through m_nextpkt of their first mbufs.

#include "sys/cdefs.h"
#include "sys/types.h"

struct mbuf;
struct rts_hdr;
struct rts_msg;
struct rts_msg_info;
struct rts_msg_mask;

#define RTS_IDL_MAGIC_TLV 0x5011u
#define RTS_IDL_MAGIC_IDR 0x5022u
#define RTS_ENVELOPE_LEN 12
#define RTSM_MAX_INFO 32
#define RTSM_F_PKTHDR 0x02  // rtsm_mbuf_alloc: the first buffer of a message to be queued

__BEGIN_DECLS
// Storage of len bytes carved from the list (a new small or large buffer
// when none has room), or NULL.
void *rtsm_mbuf_alloc(struct mbuf **list, uint32_t len, int flags);
void rtsm_mbuf_free(struct mbuf *list);
// The allocator handed to the decoders: ctx is the struct mbuf ** list.
void *rts_idl_alloc(uint32_t len, void *ctx);
[[nodiscard]] int rtsm_info_add(struct rts_hdr *hdr, struct rts_msg_info *info, struct mbuf **list);
// The {type, body} pair of a finished list.
void rtsm_msg(struct mbuf *list, struct rts_msg *out);

void *rts_m_alloc(uint32_t len);
void rts_m_free(void *p);
void *kernel_idl_alloc(uint32_t len, void *ignored);
void kernel_idl_free(void *p, void *ignored);

// 0, ENOMEM, EOPNOTSUPP (fewer than 4 bytes) or EINVAL; *codec gets the
// codec's own result.
[[nodiscard]] int rts_decode_rts_msg(struct rts_msg *msg, struct rts_msg_mask *mask, struct mbuf *m,
                                     struct mbuf **mem, int32_t *codec);
uint32_t rts_tlv_encode_rts_msg(struct rts_msg *msg, struct mbuf *m, int off, uint32_t size);
int32_t rts_idr_encode_rts_msg(struct rts_msg *msg, struct mbuf *m, int ignored, uint32_t size);
uint32_t rts_idr_encode_rts_msg_dir(struct rts_msg *msg, void *buf, uint32_t size);
__END_DECLS
