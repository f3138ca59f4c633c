#pragma once
// Packet buffers: the mbuf record, its packet header and external storage,
// and the chain and packet-tag operations.

#include "sys/cdefs.h"
#include "sys/malloc.h"
#include "sys/types.h"

#define MBUF_SIZE 256
#define MLEN 232
#define MHDRLEN 204
#define MCLSIZE 2048

#define M_EXT 0x0001
#define M_PKTHDR 0x0002
#define M_EOR 0x0004
#define M_RDONLY 0x0008
#define M_SKIPFW 0x4000

#define MT_DATA 1
#define MT_HEADER 2
#define MT_CONTROL 14

#define EXT_CLUST 1

MALLOC_DECLARE(M_MBUF);
MALLOC_DECLARE(M_PACKET_TAGS);

struct m_tag {
  struct m_tag *mt_next;
  uint16_t mt_type;
  uint16_t mt_len;
  uint32_t mt_cookie;
  void (*mt_free)(struct m_tag *);
};

struct pkthdr {
  uint32_t rcvif;      // logical unit the packet arrived on, 0 for none
  uint32_t nh_idx;
  int32_t len;         // total packet length
  uint32_t pkt_word3;
  uint32_t pkt_word4;
  uint32_t pkt_word5;
  struct m_tag *tags;
};

struct m_ext {
  uint8_t *ext_buf;
  void (*ext_free)(void *, void *);
  void *ext_args;
  uint32_t ext_size;
  uint32_t *ext_refcnt;
  int32_t ext_type;
};

struct mbuf {
  struct mbuf *m_next;
  struct mbuf *m_nextpkt;
  uint8_t *m_data;
  int32_t m_len;
  uint32_t m_flags;
  uint16_t m_type;
  union {
    struct {
      struct pkthdr m_pkthdr;
      union {
        struct m_ext m_ext;
        uint8_t m_pktdat[MHDRLEN];
      };
    };
    uint8_t m_dat[MLEN];
  };
};

#define mtod(m, t) ((t)((m)->m_data))

__BEGIN_DECLS
extern const uint32_t null_ifl_idx;
extern const uint32_t null_nh_idx;

struct mbuf *m_get(int how, int type);
struct mbuf *m_gethdr(int how, int type);
struct mbuf *m_getcl(int how, int type, int flags);
struct mbuf *m_free(struct mbuf *m);
void m_freem(struct mbuf *m);
void m_copydata(const struct mbuf *m, int off, int len, void *buf);
int m_copydata_nopanic(const struct mbuf *m, int off, int len, void *buf);

struct m_tag *m_tag_alloc(uint32_t cookie, int type, int len, int how);
void m_tag_free_default(struct m_tag *t);
void m_tag_delete_chain(struct mbuf *m, struct m_tag *t);
struct m_tag *m_tag_locate(struct mbuf *m, uint32_t cookie, int type, struct m_tag *t);
__END_DECLS
