#pragma once
// The flow-collector cards as the routing socket reaches them: statistics
// queries towards a card, and the card's messages (notices and answers)
// handed to the routing socket's reports.

#include <cstdint>

#include "sys/cdefs.h"

struct mbuf;
struct socket;
typedef struct ifd ifd_t;

#define CP_QUERY_SLOTS 32

// A card's messages.
#define CP_PFE_DST_UNAVAIL 1   // "SNMP dest unavailable"
#define CP_PFE_FILE_FAIL 2     // "SNMP file transfer fail"
#define CP_PFE_OVLOAD 3        // "SNMP generic overload"
#define CP_PFE_MEM_OVLOAD 4    // "SNMP mem overload"
#define CP_PFE_FILE_STATS 5    // "Reply file stats"
#define CP_PFE_PIC_STATS 6     // "Reply PIC stats": u32 query id, then the 524-byte block

__BEGIN_DECLS
// Sends a statistics query for the request (a copy is kept) to the card of
// the device; unless the socket is non-blocking, waits for the answer:
// 0, or an errno (ETIMEDOUT when none came).
int cp_query_proc(int type, ifd_t *ifd, struct socket *so, struct mbuf *req, const uint8_t *msg);
// Sends a file-statistics query to the card of the device.
int send_pfe_cp_file_stats_query_msg(const uint8_t *msg, ifd_t *ifd, int a, int b);
// One message of a card, its body in network order: 0 or an errno.
int cp_pfe_msg_handler(int subtype, const uint8_t *body, uint32_t len);

// ---- the stand-in's own controls ----
// The card of a query: 0 when it was sent (the card may answer at once by
// calling cp_pfe_msg_handler with the id), or an errno. NULL: no card.
extern int (*pfe_test_cp_card)(int type, const ifd_t *ifd, const uint8_t *msg, uint32_t id);
// The card of a file-statistics query; NULL: no card.
extern int (*pfe_test_cp_file_card)(const ifd_t *ifd, const uint8_t *msg);
// Queries waiting for an answer.
int pfe_test_cp_pending(void);
// Drops every waiting query as its time-out would.
void pfe_test_cp_expire(void);
__END_DECLS
