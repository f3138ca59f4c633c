#pragma once
// MAC address database (type 51) and MAC statistics (type 52) requests of
// the routing socket: their handlers, answer builders and answer lengths.

#include "sys/cdefs.h"
#include "sys/types.h"

struct ifd;
struct mbuf;
struct rtcb;

#define RTS_MAC_DB_FIXLEN 64
#define RTS_MAC_STATS_FIXLEN 352
#define RTS_MAC_STATS_BLOCK 304  // the device routine's statistics block
#define RTS_MAC_STATS_INPUT 8    // leading bytes of it a get hands in
#define RTS_MAC_ENTRY_LEN 48
#define RTS_MAC_DB_ENTRIES 12    // entries per array of one answer

// The answer record a device's MAC-database routine fills (1,160 bytes).
struct rts_mac_answer {
  uint16_t ma_word0;
  uint16_t ma_options;  // seeded with the request's query options
  uint16_t ma_count;    // entries in each array
  uint16_t ma_pad;
  uint8_t ma_first[RTS_MAC_DB_ENTRIES * RTS_MAC_ENTRY_LEN];
  uint8_t ma_second[RTS_MAC_DB_ENTRIES * RTS_MAC_ENTRY_LEN];
};
static_assert(sizeof(struct rts_mac_answer) == 1160);

__BEGIN_DECLS
// Legacy handlers of rows 51 and 52.
int rts_mac_dbmproc(struct mbuf *req, struct mbuf **reply, struct rtcb *rp);
int rts_mac_statsmproc(struct mbuf *req, struct mbuf **reply, struct rtcb *rp);
// Answer lengths.
int rts_mac_dbmlen(const struct ifd *ifd, const struct rts_mac_answer *a);
int rts_mac_statsmlen(const struct ifd *ifd);
// Build an answer in `buf`; the bytes written.
int rts_mac_dbmput(int op, uint32_t seq, uint8_t selector, const struct ifd *ifd, uint16_t hw24,
                   const struct rts_mac_answer *a, uint8_t *buf);
// The database answer built over a buffer chain of `len` bytes (reusing
// *mp): 0 or ENOBUFS. Answers past 2,048 bytes take this form; the
// 12-entry limit of the arrays keeps every answer below that length.
int rts_mac_dbmput_chain(int op, uint32_t seq, uint8_t selector, const struct ifd *ifd, uint16_t hw24,
                         const struct rts_mac_answer *a, int len, struct mbuf **mp);
int rts_mac_statsmput(int op, uint32_t seq, uint8_t selector, const struct ifd *ifd, uint16_t hw24,
                      const uint8_t *block, uint8_t *buf);
__END_DECLS
