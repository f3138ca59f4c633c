// RED marking: an average of a measured value decides, between two
// thresholds, how often to mark; marks fall uniformly between 1 and about
// 1/p events apart. Also the small packet utilities of the route layer.

#include "net/rt_red.h"

#include "net/rt_nexthop.h"
#include "netinet/ip_var.h"
#include "netinet6/ip6_var.h"
#include "nettag/tag_var.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"

// Smooths a measured value and decides from the average when to mark, with small packet helpers
// beside it. red_init prepares a red_state, red_avg moves the stored average towards the value,
// and red_mark judges the average red_avg last left, so red_avg has to run first. The state keeps
// a pointer to the measured value, which must outlive it.
int lt_feature_status;
int lt_dscp;
int lt_output_queue, lt_output_restricted_queue;

namespace {

// floor(log2(x)); 0 for x = 0.
unsigned log2_floor(uint64_t x) { return x == 0 ? 0 : 63 - static_cast<unsigned>(__builtin_clzll(x)); }

struct l3_row {
  uint8_t mask;
  uint8_t value;
  int family;
};
constexpr l3_row kL3[] = {
    {0xff, 0x81, 7},   // ISO
    {0xf0, 0x40, 2},   // IPv4
    {0xf0, 0x60, 28},  // IPv6
};

}  // namespace

// Weight and probability become shifts, rounded down to powers of two, so weight 10 acts as 8.
// With min 100, max 356 and inv_prob 8 the product is 2048 and the shift 11.
int red_init(struct red_state *st, const uint32_t *value, uint32_t min, uint32_t max,
             uint32_t weight, uint32_t inv_prob, uint8_t tag) {
  if (value == nullptr || max < min) return EINVAL;
  if (weight == 0) weight = 1;
  if (inv_prob == 0) inv_prob = 8;
  if (min == 0) min = max / 16;
  unsigned wshift = log2_floor(weight);
  unsigned pshift = log2_floor(static_cast<uint64_t>(max - min) * inv_prob);
  if (wshift > 32 || pshift > 32) return EINVAL;
  st->red_min = min;
  st->red_max = max;
  st->red_tag = tag;
  st->red_wshift = static_cast<uint8_t>(wshift);
  st->red_pshift = static_cast<uint8_t>(pshift);
  st->red_avg = 0;
  st->red_value = value;
  st->red_count = -1;
  st->red_random = 0;
  return 0;
}

uint32_t red_avg(struct red_state *st) {
  // Signed 64-bit arithmetic lets the average fall as well as rise. With shift 3, average 100 and
  // value 180, it moves by 80 / 8 to 110.
  int64_t diff = static_cast<int64_t>(*st->red_value) - static_cast<int64_t>(st->red_avg);
  st->red_avg = static_cast<uint32_t>(static_cast<int64_t>(st->red_avg) +
                                      diff / (int64_t{1} << st->red_wshift));
  return st->red_avg;
}

int red_mark(struct red_state *st) {
  if (st->red_avg >= st->red_max || st->red_avg < st->red_min) {
    st->red_count = -1;
    return st->red_avg >= st->red_max;
  }
  int mark = 0;
  st->red_count++;
  // With pshift 11 and an average 128 above min, 128 << 21 is 2^28, so the draw keeps 4 random
  // bits (0 to 15) and a mark comes at the latest when the count reaches 15.
  unsigned n = log2_floor(static_cast<uint64_t>(st->red_avg - st->red_min) << (32 - st->red_pshift));
  uint32_t draw = n >= 32 ? 0 : st->red_random >> n;
  if (st->red_count != 0 && draw <= static_cast<uint32_t>(st->red_count)) {
    mark = 1;
    st->red_count = 0;
  }
  if (st->red_count == 0) st->red_random = arc4random();
  return mark;
}

int get_l3_proto(struct mbuf **mp, int offset, int len, int *family) {
  if (len > 1) return EINVAL;
  // m_pullup frees the chain when it fails, so the caller's pointer is replaced in that case too.
  struct mbuf *m = m_pullup(*mp, offset + len);
  *mp = m;
  if (m == nullptr) return ENOBUFS;
  uint8_t b = m->m_data[offset];
  *family = 0;
  for (const auto &r : kL3)
    if ((b & r.mask) == r.value) {
      *family = r.family;
      break;
    }
  return 0;
}

uint32_t *rt_used_first_nh_counter(int statfam) {
  switch (statfam) {
    case 2: return &ipstat.ips_nhstat;
    case 5: return &tagstat.tgs_first_nh;
    case 6: return &ip6stat.ip6s_nhstat;
    default: return nullptr;
  }
}

void rt_update_used_first_nh_stats(int statfam) {
  if (uint32_t *c = rt_used_first_nh_counter(statfam)) (*c)++;
}

void local_traffic_output_features(struct mbuf *m, rnh_t *rnh) {
  if (!lt_feature_status || (rnh != nullptr && rnh->rnh_type == RNH_LOCAL)) return;
  struct m_tag *t = m_tag_alloc(0, MTAG_LOCAL_TRAFFIC, 0, M_NOWAIT);
  // Without memory the packet simply stays untagged.
  if (t == nullptr) return;
  t->mt_next = m->m_pkthdr.tags;
  m->m_pkthdr.tags = t;
}
