// Class-of-service records that routes share: one record per distinct
// {value, rewrite bytes}, found through a name tree keyed by those ten
// bytes and named outside the kernel by an index.

#include "net/rt_cos.h"

#include "net/route.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/systm.h"

struct patroot rt_cos_data_root;
struct rt_ift rt_cos_data_iftable;
int rt_cos_initialized;

namespace {

constexpr unsigned kCodes = 4;
constexpr unsigned kSubs = 2;
constexpr uint32_t kReportHead = 16;
constexpr uint32_t kReportEntry = 4;

struct rt_cos_data *of(struct patnode *n) { return reinterpret_cast<struct rt_cos_data *>(n); }

}  // namespace

void rt_cos_init(void) {
  patricia_root_init(&rt_cos_data_root, 0, RT_COS_KEYLEN, 0);
  rt_cos_initialized = 1;
}

int rt_cos_fillin_kdata(uint8_t *key, const struct rt_cos_uinfo *info) {
  __builtin_memset(key, RT_COS_NONE, RT_COS_KEYLEN);
  __builtin_memcpy(key, &info->rcu_value, 2);
  for (uint32_t i = 0; i < info->rcu_entries_count; i++) {
    const rt_cos_entry &e = info->rcu_entries[i];
    if (e.rce_code >= kCodes || e.rce_sub >= kSubs) return EINVAL;
    key[2 + kSubs * e.rce_code + e.rce_sub] = e.rce_value;
  }
  return 0;
}

int rt_cos_add_rtdata(struct rtentry *rt, const struct rt_cos_uinfo *info) {
  uint8_t key[RT_COS_KEYLEN];
  if (int error = rt_cos_fillin_kdata(key, info)) return error;
  if (!rt_cos_initialized) rt_cos_init();
  struct rt_cos_data *rcd = nullptr;
  if (struct patnode *n = patricia_get(&rt_cos_data_root, RT_COS_KEYLEN, key)) rcd = of(n);
  if (rcd == nullptr) {
    if (info->rcu_index != 0 && rt_ift_lookup(&rt_cos_data_iftable, info->rcu_index) != nullptr)
      return EEXIST;
    rcd = static_cast<struct rt_cos_data *>(
        malloc(sizeof(struct rt_cos_data), M_RTDATA, M_NOWAIT | M_ZERO));
    if (rcd == nullptr) return ENOMEM;
    int error = info->rcu_index == 0
                    ? rt_ift_alloc(&rt_cos_data_iftable, rcd, &rcd->rcd_index)
                    : rt_ift_insert(&rt_cos_data_iftable, rcd, info->rcu_index);
    if (error != 0) {
      free(rcd, M_RTDATA);
      return error;
    }
    if (info->rcu_index != 0) rcd->rcd_index = info->rcu_index;
    __builtin_memcpy(rcd->rcd_key, key, RT_COS_KEYLEN);
    patricia_node_init_length(&rcd->rcd_node, RT_COS_KEYLEN);
    if (!patricia_add(&rt_cos_data_root, &rcd->rcd_node)) panic("COS rtdata already in tree");
    rts_rtcos_ifstate_attach(rcd);
  }
  rcd->rcd_refcnt++;
  if (rt->rt_cos != nullptr) rt_cos_delete_rtdata(rt);
  rt->rt_cos = rcd;
  return 0;
}

void rt_cos_delete_rtdata(struct rtentry *rt) {
  struct rt_cos_data *rcd = rt->rt_cos;
  rt->rt_cos = nullptr;
  if (rcd == nullptr || --rcd->rcd_refcnt != 0) return;
  if (!patricia_delete(&rt_cos_data_root, &rcd->rcd_node)) panic("COS rtdata not in tree");
  // A replicated record gives the index back once every client has read
  // its delete; without one it is free now.
  if (rcd->rcd_ifstate != nullptr)
    rt_ift_invalidate(&rt_cos_data_iftable, rcd->rcd_index);
  else
    rt_ift_remove(&rt_cos_data_iftable, rcd->rcd_index);
  rts_rtcos_ifstate_detach(rcd);
  free(rcd, M_RTDATA);
}

uint32_t rt_cos_fillin_cinfo(const struct rt_cos_data *rcd, struct rt_cos_uinfo *out,
                             rt_cos_entry *entries) {
  uint32_t n = 0;
  for (unsigned code = 0; code < kCodes; code++)
    for (unsigned sub = 0; sub < kSubs; sub++) {
      uint8_t v = rcd->rcd_key[2 + kSubs * code + sub];
      if (v == RT_COS_NONE) continue;
      if (out != nullptr && entries != nullptr)
        entries[n] = {static_cast<uint16_t>(code), static_cast<uint8_t>(sub), v};
      n++;
    }
  if (out != nullptr) {
    out->rcu_present = 1;
    __builtin_memcpy(&out->rcu_value, rcd->rcd_key, 2);
    out->rcu_index = rcd->rcd_index;
    out->rcu_entries = entries;
    out->rcu_entries_count = n;
  }
  return kReportHead + kReportEntry * n;
}

struct rt_cos_data *rt_cos_data_find_by_index(uint16_t index) {
  return static_cast<struct rt_cos_data *>(rt_ift_lookup(&rt_cos_data_iftable, index));
}

struct rt_cos_data *rt_cos_data_getnext_index(uint16_t index) {
  uint16_t out = 0;
  return static_cast<struct rt_cos_data *>(
      rt_ift_getnext(&rt_cos_data_iftable, false, index, &out));
}
