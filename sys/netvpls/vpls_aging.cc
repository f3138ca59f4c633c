// Aging of hardware-learned addresses with the forwarding engines. An
// engine reports the addresses it learned and those it aged out in
// L2-address messages. An address of a unit on one engine goes at once;
// one of a unit that spans several engines (a bundle) may still be in use
// elsewhere, so every engine of the unit is asked first and the address
// goes only when all of them agree. Queries are batched per engine list and
// bounded in number; unanswered ones time out and keep the address.

#include "netvpls/vpls_aging.h"

#include "net/if_pred.h"
#include "net/if_var.h"
#include "net/route_table.h"
#include "net/rt_resolve.h"
#include "netpfe/pfe_peer.h"
#include "netvpls/vpls_hw.h"
#include "netvpls/vpls_learn.h"
#include "netvpls/vpls_lt.h"
#include "netvpls/vpls_rtb.h"
#include "netvpls/vpls_stat.h"
#include "platform/qrv_neighbours.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/socket.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"

// Turns an engine's message into records and runs them one by one through learning, deletion or
// the counting of answers. A deletion that needs agreement stores the number of answers expected
// in the entry and starts a timer; the answers then arrive in later messages and are added up in
// the same entry. A nonzero la_replies therefore marks a query as outstanding, and
// num_vpls_aging_timers counts the running queries over all entries. A query ends by full
// agreement, by a refusal once all have answered, or by the timer.
uint32_t vpls_max_outstanding_ask_delete_per_fe = 1000;
uint32_t learn_pfe_wait_timeout_sec = 20;

namespace {

constexpr uint32_t kRecHead = 8;  // unit, length, operation, flags

unsigned listeners() { return max_peer_listeners > 0 ? static_cast<unsigned>(max_peer_listeners) : 0; }

uint32_t be32(const uint8_t *p) {
  // The bytes are widened before the shift, since a first byte of 0x80 or more shifted as an int
  // would reach the sign bit.
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// The entry a delete or a reply names, with the counters of learning; 0 or
// the record's result.
int find_entry(const struct vpls_l2addr_rec *rec, struct learn_l2addr **out) {
  *out = nullptr;
  // The lookup goes from unit to family, to instance, to its learning data and then to the
  // address, and each step that fails has its own counter.
  struct iff *iff = rt_iff_lookup(AF_VPLS, rec->ifl);
  if (iff == nullptr) {
    vpls_stat.vps_noiff++;
    return ENOENT;
  }
  struct rtb *rtb = rt_table_get(iff->iff_af, iff->iff_rtb_id);
  if (rtb == nullptr) {
    vpls_stat.vps_nortb++;
    return ENOENT;
  }
  struct vpls_rtb_aux *a = get_vpls_rtb_aux(rtb->rtb_id);
  if (a == nullptr) {
    vpls_stat.vps_noaux++;
    return ENOENT;
  }
  *out = vpls_learn_lookup(a, rec->addr, rec->len);
  if (*out == nullptr) {
    vpls_stat.vps_age_unknown++;
    return ENOENT;
  }
  return 0;
}

// The order counts as well: {1, 2} and {2, 1} are different lists and end up in separate queries.
bool same_engines(const struct vpls_age_batch *b, const uint32_t *pfes, unsigned n) {
  if (b->npfes != n) return false;
  for (unsigned i = 0; i < n; i++)
    if (b->pfes[i] != pfes[i]) return false;
  return true;
}

void send_batch(struct vpls_age_batch *b) {
  if (b->nrecs == 0) return;
  (void)vpls_send_query(b->pfes, b->npfes, b->recs, b->nrecs);
  // The engine list stays in place but is no longer valid: with no records the next query must
  // fill it again.
  b->nrecs = 0;
  b->dev = nullptr;
}

}  // namespace

void learn_timeout(void *arg) {
  auto *e = static_cast<struct learn_l2addr *>(arg);
  e->la_timer.callout = nullptr;
  // Zeroing the expected answers reopens the entry for a new query, and makes an answer that comes
  // later fail as unknown.
  e->la_replies = e->la_acks = e->la_nacks = 0;
  vpls_stat.vps_query_timeout++;
  num_vpls_aging_timers--;
  if (vpls_debug)
    kern_log(LOG_DEBUG, "%s(): num_vpls_aging_timers decreased to %u for index %d \n", "learn_timeout",
             num_vpls_aging_timers, static_cast<int>(e->la_ifl));
}

int vpls_send_query(const uint32_t *pfes, unsigned npfes, const struct vpls_l2addr_rec *const *recs, unsigned nrecs) {
  // Without a platform hook the query counts as sent. Nobody answers it, so the timer ends it and
  // the address stays.
  if (vpls_hw_vectors.vhw_age_query == nullptr) return 0;
  const int error = vpls_hw_vectors.vhw_age_query(pfes, npfes, recs, nrecs);
  if (error != 0) vpls_stat.vps_query_fail++;
  return error;
}

int vpls_delete_or_query(void *, struct vpls_l2addr_rec *rec, struct vpls_age_batch *batch) {
  const char *fn = "vpls_delete_or_query";
  vpls_stat.vps_age_req++;
  struct learn_l2addr *e = nullptr;
  if (int error = find_entry(rec, &e)) return error;
  // The address may have moved to another unit since the engine aged it, and then the report no
  // longer concerns this entry.
  if (e->la_ifl != rec->ifl) {
    vpls_stat.vps_age_unknown++;
    return EINVAL;
  }
  if (e->la_rt != nullptr && (e->la_rt->rt_flags & VPLS_RTF_STATIC)) {
    vpls_stat.vps_age_static++;
    return EINVAL;
  }
  ifl_t *ifl = ifl_lookup_index(rec->ifl);
  if (ifl == nullptr || !ifl_can_span_fes(ifl)) {
    free_learn_l2addr(e, 1);
    vpls_stat.vps_aged++;
    return 0;
  }
  vpls_stat.vps_age_multi++;

  const unsigned size = listeners();
  // The extra byte keeps the request above zero when there are no listeners.
  auto *own = static_cast<uint32_t *>(malloc(size * sizeof(uint32_t) + 1, M_TEMP, M_NOWAIT | M_ZERO));
  if (own == nullptr) {
    kern_log(LOG_ERR, "%s(): Unable to allocate memory for fill_peer_array\n", fn);
    return ENOMEM;
  }
  const uint32_t *pfes = own;
  unsigned count = 0;
  int error = 0;
  // A record for the same device as the batch reuses the engine list already gathered instead of
  // asking the platform again.
  if (batch != nullptr && batch->nrecs > 0 && batch->dev == ifl->ifl_dev) {
    pfes = batch->pfes;
    count = batch->npfes;
  } else if (vpls_hw_vectors.vhw_ifl_pfes == nullptr ||
             vpls_hw_vectors.vhw_ifl_pfes(ifl, own, &count, size) == nullptr) {
    vpls_stat.vps_query_fail++;
    error = ENOENT;
  } else if (count > size) {
    count = size;  // the hook filled no more than it was given
  }

  if (error == 0) {
    if (count == 0) {
      vpls_stat.vps_query_noengine++;
      // The limit is an average over the engines asked: with 2 engines and 1000 per engine, a
      // query is refused once 2000 timers run, whichever engines those belong to.
      error = ENOENT;
    } else if (num_vpls_aging_timers >= count * vpls_max_outstanding_ask_delete_per_fe) {
      vpls_stat.vps_query_limit++;
      error = E2BIG;
    } else if (e->la_replies != 0) {
      vpls_stat.vps_age_busy++;
      error = EALREADY;
    } else if (agg_max_links < 0 || count > static_cast<unsigned>(agg_max_links)) {
      vpls_stat.vps_query_noengine++;
      error = E2BIG;
    }
  }
  if (error != 0) {
    free(own, M_TEMP);
    return error;
  }

  // From here the entry counts as queried. The state and the timer are set before the query goes
  // out, so a failed send is also cleaned up by the timeout.
  e->la_replies = static_cast<uint8_t>(count);
  e->la_acks = e->la_nacks = 0;
  e->la_timer = timeout(learn_timeout, e, static_cast<int>(learn_pfe_wait_timeout_sec) * hz);
  num_vpls_aging_timers++;
  if (vpls_debug)
    kern_log(LOG_DEBUG, "%s(): active timer: num_vpls_aging_timers increased to %u ifl_index %u\n", fn,
             num_vpls_aging_timers, rec->ifl);
  rec->op = VPLS_L2ADDR_QUERY;  // the record itself is the query

  if (batch == nullptr || batch->recs == nullptr) {
    const struct vpls_l2addr_rec *one = rec;
    (void)vpls_send_query(pfes, count, &one, 1);
    free(own, M_TEMP);
    return 0;
  }
  // One query goes to one engine list, so a record with a different list first pushes out what was
  // gathered.
  if (batch->nrecs > 0 && !same_engines(batch, pfes, count)) send_batch(batch);
  if (batch->nrecs == 0) {
    if (pfes != batch->pfes) memcpy(batch->pfes, pfes, count * sizeof(uint32_t));
    batch->npfes = count;
    batch->dev = ifl->ifl_dev;
  }
  // The batch keeps a pointer and no copy, so the record must stay in place until the batch is
  // sent.
  batch->recs[batch->nrecs++] = rec;
  free(own, M_TEMP);
  return 0;
}

int vpls_account_ack_nack(void *, const struct vpls_l2addr_rec *rec) {
  if (rec->op == VPLS_L2ADDR_ACK) vpls_stat.vps_ack++;
  else vpls_stat.vps_nack++;
  struct learn_l2addr *e = nullptr;
  if (int error = find_entry(rec, &e)) return error;
  // Answers that come after the timeout or after the query was settled end here, as no replies are
  // expected any more.
  if (e->la_ifl != rec->ifl || e->la_replies == 0) {
    vpls_stat.vps_age_unknown++;
    return EINVAL;
  }
  if (rec->op == VPLS_L2ADDR_ACK) e->la_acks++;
  else e->la_nacks++;
  // A refusal does not end the query early. With 3 engines, one nack and one ack still wait for
  // the third answer, which keeps it from being counted towards a later query.
  if (e->la_acks + e->la_nacks < e->la_replies) return 0;
  if (e->la_nacks == 0) {
    free_learn_l2addr(e, 1);  // every engine agreed
    vpls_stat.vps_aged++;
    return 0;
  }
  // The timer must go before the counts are cleared, or learn_timeout would later lower
  // num_vpls_aging_timers a second time for the same query.
  untimeout(learn_timeout, e, e->la_timer);
  e->la_timer.callout = nullptr;
  num_vpls_aging_timers--;
  if (vpls_debug)
    kern_log(LOG_DEBUG, "%s(): NACK-untimeout; decrement num_vpls_aging_timers to %u\n", "vpls_account_ack_nack",
             num_vpls_aging_timers);
  e->la_replies = e->la_acks = e->la_nacks = 0;
  return 0;
}

int vpls_process_l2addr_msg(struct pfe_peer *peer, const uint8_t *body, uint32_t len) {
  if (body == nullptr || len < 4) return 0;
  const unsigned n = be16(body);
  if (n == 0) return 0;
  struct vpls_age_batch batch = {};
  batch.pfes = static_cast<uint32_t *>(malloc(listeners() * sizeof(uint32_t) + 1, M_TEMP, M_NOWAIT | M_ZERO));
  auto *recs = static_cast<struct vpls_l2addr_rec *>(malloc(n * sizeof(struct vpls_l2addr_rec), M_TEMP, M_NOWAIT));
  // A message with a single record leaves the array null, which makes vpls_delete_or_query send
  // its query directly.
  if (n > 1)
    batch.recs =
        static_cast<const struct vpls_l2addr_rec **>(malloc(n * sizeof(*batch.recs), M_TEMP, M_NOWAIT | M_ZERO));
  if (batch.pfes == nullptr || recs == nullptr || (n > 1 && batch.recs == nullptr)) {
    if (batch.pfes != nullptr) free(batch.pfes, M_TEMP);
    if (recs != nullptr) free(recs, M_TEMP);
    if (batch.recs != nullptr) free(batch.recs, M_TEMP);
    return ENOMEM;
  }
  int failed = 0;
  uint32_t off = 4;
  for (unsigned i = 0; i < n; i++) {
    // A record cut short ends the message: it and those after it fail.
    if (len - off < kRecHead) {
      failed += static_cast<int>(n - i);
      break;
    }
    const uint8_t *p = body + off;
    const uint16_t alen = be16(p + 4);
    // Records are padded to 4 bytes: a 6-byte address gives 8 + 6 = 14, rounded up to 16.
    const uint32_t size = (kRecHead + alen + 3u) & ~3u;
    if (alen > len - off - kRecHead) {
      failed += static_cast<int>(n - i);
      break;
    }
    // The last record may lack its padding, so the step is cut to what is left. This keeps the
    // offset within the length, and the unsigned subtractions above cannot wrap.
    off += size < len - off ? size : len - off;
    // The length is believable enough to step over the record, so just this one fails and the loop
    // goes on.
    if (alen == 0 || alen > VPLS_L2ADDR_MAX) {
      failed++;
      continue;
    }
    struct vpls_l2addr_rec *r = &recs[i];
    *r = {};
    r->ifl = be32(p);
    r->len = alen;
    r->op = p[6];
    r->flags = p[7];
    memcpy(r->addr, p + kRecHead, alen);
    int error;
    switch (r->op) {
      case VPLS_L2ADDR_LEARN: error = vpls_learn_l2addr(peer, r, nullptr); break;
      case VPLS_L2ADDR_DELETE: error = vpls_delete_or_query(peer, r, &batch); break;
      case VPLS_L2ADDR_ACK:
      case VPLS_L2ADDR_NACK: error = vpls_account_ack_nack(peer, r); break;
      default: error = EOPNOTSUPP; break;
    }
    if (error != 0) failed++;
  }
  // The last batch has to leave before the records it points to are freed.
  send_batch(&batch);
  free(batch.pfes, M_TEMP);
  free(recs, M_TEMP);
  if (batch.recs != nullptr) free(batch.recs, M_TEMP);
  return failed;
}

SYSCTL_DECL(_net_vpls);
SYSCTL_UINT(_net_vpls, OID_AUTO, vpls_max_outstanding_ask_delete, CTLFLAG_RW,
            &vpls_max_outstanding_ask_delete_per_fe, 0, "Max. outstanding aging requests (average) to each FE");
SYSCTL_UINT(_net_vpls, OID_AUTO, learn_pfe_wait_timeout_sec, CTLFLAG_RW, &learn_pfe_wait_timeout_sec, 0,
            "Timeout for aging responses from PFE");
