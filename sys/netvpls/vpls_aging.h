#pragma once
// Aging of hardware-learned addresses with the forwarding engines: their
// L2-address messages, the queries to every engine of a unit that spans
// several, and the answers.

#include "netvpls/vpls_learn.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct pfe_peer;
struct ifd;

// The query being gathered while one engine message is handled: the
// engines asked, the device of the units and, for a message of more than
// one record, the records to send together.
struct vpls_age_batch {
  uint32_t *pfes;  // max_peer_listeners entries
  unsigned npfes;
  const struct ifd *dev;
  const struct vpls_l2addr_rec **recs;  // NULL: every query goes out alone
  unsigned nrecs;
};

__BEGIN_DECLS
extern uint32_t vpls_max_outstanding_ask_delete_per_fe;
extern uint32_t learn_pfe_wait_timeout_sec;
// An engine's message {u16 count (big-endian), u16 reserved, records}, each
// record {u32 unit, u16 length, u8 operation, u8 flags, address} padded to
// 4 bytes: the number of records whose handling failed, or ENOMEM.
int vpls_process_l2addr_msg(struct pfe_peer *peer, const uint8_t *body, uint32_t len);
// An engine aged `rec` out: the address goes at once on a unit of one
// engine, else every engine of the unit is asked (`rec` becomes the query).
// 0; ENOENT (no family, instance, entry or engine list), EINVAL (another
// unit's or a static address), E2BIG (too many queries running, too many
// engines), EALREADY (a query outstanding) or ENOMEM.
int vpls_delete_or_query(void *peer, struct vpls_l2addr_rec *rec, struct vpls_age_batch *batch);
// An engine's answer to a query: the last ack of all removes the address,
// any nack keeps it. 0, ENOENT or EINVAL (no query outstanding, another
// unit's address).
int vpls_account_ack_nack(void *peer, const struct vpls_l2addr_rec *rec);
// Hands a query to the platform; its error, counted.
int vpls_send_query(const uint32_t *pfes, unsigned npfes, const struct vpls_l2addr_rec *const *recs, unsigned nrecs);
// The timer of a query no engine finished answering: the address stays.
void learn_timeout(void *entry);
__END_DECLS
