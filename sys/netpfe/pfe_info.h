#pragma once
// What the peers of the internal network answer about themselves: the
// information record of one peer, statistics blocks (at once or later),
// and next-hop database probes (the down map) towards one engine.

#include "sys/cdefs.h"
#include "sys/types.h"

struct mbuf;
struct rtcb;
typedef struct rnh rnh_t;

#define PFEINFO_RECORD_LEN 67836
#define PFESTAT_BLOCK_MAX 2048

// The statistics layer's answer (M_PFESTAT); the reply function consumes it.
struct pfe_stats_ctx {
  uint32_t seq;
  uint16_t peer_index;
  uint16_t peer_type;
  uint16_t len;
  uint16_t bufsize;
  uint8_t type;
  uint8_t op;
  uint8_t kind;
  uint8_t *block;
};

// An engine's answer to a down-map probe: u16, u16, u16 entry count, u16
// extra length, u32 next-hop indexes, extra data.
struct pfe_dwn_map_answer {
  uint16_t w0, w1;
  uint16_t count;
  uint16_t extra_len;
  const uint32_t *idx;
  const uint8_t *extra;
};

struct pfe_peer;

__BEGIN_DECLS
int pfeinfo_request(int op, uint8_t peer_type, uint8_t peer_index, uint8_t *record);
int pfestats_request(int op, uint32_t seq, uint8_t kind, uint8_t type, uint8_t peer_index, uint8_t peer_type,
                     struct pfe_stats_ctx **out, const uint8_t *data, uint32_t len);
struct pfe_peer *pfe_peer_get_remote_peer(const uint8_t addr[4], int *same_chassis);
int pfe_dwn_map_request(struct pfe_peer *peer, struct mbuf *m, uint32_t probe_len, uint32_t id);
int pfe_dwn_map_lcc_request(struct pfe_peer *peer, struct mbuf *m, uint32_t len, uint32_t id);
void pfe_dwn_map_delete_pending_req(struct rtcb *rp);

// Label words of a next hop carrying a label area; how many (at most 3).
int rt_pfe_gen_tags(rnh_t *rnh, uint32_t words[3]);
uint32_t nh_gen_tag_label(uint32_t label, uint32_t exp, uint32_t s, uint32_t ttl);
__END_DECLS
