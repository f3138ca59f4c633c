// ARP's tunables, counters, statistics block and a text dump of its timer
// queues, under net.link.ether.inet.

#include "netinet/if_arp.h"

#include "net/if_queue.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

namespace {

constexpr int kDumpRewriteMax = 52;
char dump_line[64 + 3 * kDumpRewriteMax];

int emit(struct sysctl_req *req) { return SYSCTL_OUT(req, dump_line, strlen(dump_line)); }

int dump_entry(struct sysctl_req *req, const struct arpnh *an, uint32_t now) {
  const uint8_t *a = reinterpret_cast<const uint8_t *>(&an->an_dst.sin_addr);
  char rewrite[3 * kDumpRewriteMax + 1] = "";
  int shown = an->an_l2len < kDumpRewriteMax ? an->an_l2len : kDumpRewriteMax;
  for (int i = 0; i < shown; i++) snprintf(rewrite + 3 * i, 4, "%02x:", an->an_rewrite[i]);
  char addr[16];
  snprintf(addr, sizeof addr, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
  snprintf(dump_line, sizeof dump_line, "Addr %s Expire %d Ref %d l2 ifl %d L2[%d]%s %d %d\n", addr,
           static_cast<int>(an->an_expire - now), static_cast<int>(an->an_rnh.rnh_refcnt),
           static_cast<int>(an->an_l2ifl), an->an_l2len, rewrite, an->an_vrrp_resolved, an->an_vrid);
  return emit(req);
}

int sysctl_arp_dump(SYSCTL_HANDLER_ARGS) {
  (void)oidp;
  (void)arg1;
  (void)arg2;
  uint32_t now = arp_uptime_tenths();
  snprintf(dump_line, sizeof dump_line, "CURR %d EXPIRE %d RETRY %d\n", static_cast<int>(now),
           static_cast<int>(arpt_expire_time - now), static_cast<int>(arpt_retry_time - now));
  if (int error = emit(req)) return error;
  for (int q = 0; q < ARPQ_COUNT; q++) {
    snprintf(dump_line, sizeof dump_line, "QUEUE %d\n=======\n", q);
    if (int error = emit(req)) return error;
    if (arpnh_roots[q].pr_keybytes == 0) continue;
    for (struct patnode *n = patricia_find_next(&arpnh_roots[q], nullptr); n != nullptr;
         n = patricia_find_next(&arpnh_roots[q], n))
      for (const struct arpnh *an = arp_patnode_to_arpnh(n); an != nullptr; an = an->an_next)
        if (int error = dump_entry(req, an, now)) return error;
  }
  return 0;
}

int sysctl_arp_aging_timer(SYSCTL_HANDLER_ARGS) {
  (void)arg1;
  (void)arg2;
  int value = static_cast<int>(arpt_timeouts[ARPQ_TIMEOUT] / 60 / 10);
  int error = sysctl_handle_int(oidp, &value, 0, req);
  if (error != 0 || req->newptr == nullptr) return error;
  arpt_timeouts[ARPQ_TIMEOUT] = static_cast<uint32_t>(value) * 600;
  return 0;
}

// The hold count is eight bits wide: a larger limit could never be
// reached, and the queue would grow without bound.
int sysctl_arp_holdpkts(SYSCTL_HANDLER_ARGS) {
  (void)arg1;
  (void)arg2;
  int value = arp_holdpkts;
  int error = sysctl_handle_int(oidp, &value, 0, req);
  if (error != 0 || req->newptr == nullptr) return error;
  if (value < 0 || value > 254) return EINVAL;
  arp_holdpkts = value;
  return 0;
}

}  // namespace

SYSCTL_DECL(_net_link);
SYSCTL_NODE(_net_link, OID_AUTO, ether, CTLFLAG_RW, nullptr, "Ethernet");
SYSCTL_NODE(_net_link_ether, OID_AUTO, inet, CTLFLAG_RW, nullptr, "IPv4 over Ethernet");
SYSCTL_DECL(_net_inet_ip);

SYSCTL_UINT(_net_link_ether_inet, OID_AUTO, retrans_intvl, CTLFLAG_RW, &arpt_timeouts[ARPQ_RETRY], 0, "");
SYSCTL_UINT(_net_link_ether_inet, OID_AUTO, max_age, CTLFLAG_RW, &arpt_timeouts[ARPQ_TIMEOUT], 0, "");
SYSCTL_UINT(_net_link_ether_inet, OID_AUTO, rearp_intvl, CTLFLAG_RW, &arpt_timeouts[ARPQ_REARP], 0, "");
SYSCTL_INT(_net_link_ether_inet, OID_AUTO, arp_passive_learning, CTLFLAG_RW, &arp_passive_learning, 0, "");
SYSCTL_PROC(_net_link_ether_inet, OID_AUTO, arp_aging_timer, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
            sysctl_arp_aging_timer, "I", "");
SYSCTL_INT(_net_link_ether_inet, OID_AUTO, arp_intr_sched_slot_percent, CTLFLAG_RW, &arp_max_run_sched_slot_percent,
           0, "");
SYSCTL_INT(_net_link_ether_inet, OID_AUTO, arp_max_intr_usecs, CTLFLAG_RW, &arp_max_intr_usecs, 0, "");
SYSCTL_INT(_net_link_ether_inet, OID_AUTO, arp_max_intr_pkts, CTLFLAG_RW, &arp_max_intr_pkts, 0, "");
SYSCTL_UINT(_net_link_ether_inet, OID_AUTO, arp_cache_size, CTLFLAG_RD, &arp_cache_size, 0, "");
SYSCTL_UINT(_net_link_ether_inet, OID_AUTO, arp_cache_perm_size, CTLFLAG_RD, &arp_cache_qsize[ARPQ_PERM], 0, "");
SYSCTL_UINT(_net_link_ether_inet, OID_AUTO, arp_bad_remove, CTLFLAG_RD, &arp_bad_remove, 0, "");
SYSCTL_UINT(_net_link_ether_inet, OID_AUTO, arp_same_expire, CTLFLAG_RD, &arp_same_expire, 0, "");
SYSCTL_UINT(_net_link_ether_inet, OID_AUTO, arp_sibling_add_fail, CTLFLAG_RD, &arp_sibling_add_fail, 0, "");
SYSCTL_UINT(_net_link_ether_inet, OID_AUTO, arp_sibling_remove_fail, CTLFLAG_RD, &arp_sibling_remove_fail, 0, "");
SYSCTL_INT(_net_link_ether_inet, OID_AUTO, maxtries, CTLFLAG_RW, &arp_maxtries, 0, "");
SYSCTL_INT(_net_link_ether_inet, OID_AUTO, proxyall, CTLFLAG_RW, &arp_proxyall, 0, "");
SYSCTL_PROC(_net_link_ether_inet, OID_AUTO, holdpkts, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_arp_holdpkts, "I",
            "");
SYSCTL_INT(_net_link_ether_inet, OID_AUTO, arp_cache_size_threshold, CTLFLAG_RW, &arp_cache_size_threshold, 0, "");
SYSCTL_INT(_net_link_ether_inet, OID_AUTO, arp_maxheld, CTLFLAG_RW, &arp_maxheld, 0,
           "packets all entries together hold while they resolve (0: no bound)");
SYSCTL_UINT(_net_link_ether_inet, OID_AUTO, arp_held, CTLFLAG_RD, &arp_holdpool.mp_held, 0, "packets held now");
SYSCTL_UINT(_net_link_ether_inet, OID_AUTO, arp_held_replaced, CTLFLAG_RD, &arp_holdpool.mp_replaced, 0,
            "held packets given up for a new entry's");
SYSCTL_UINT(_net_link_ether_inet, OID_AUTO, Q_maxlen, CTLFLAG_RW, &arpintrq.ifq_maxlen, 0, "");
SYSCTL_UINT(_net_link_ether_inet, OID_AUTO, Q_drops, CTLFLAG_RD, &arpintrq.ifq_drops, 0, "");
SYSCTL_STRUCT(_net_link_ether_inet, OID_AUTO, stats, CTLFLAG_RD, &arp_stats, arp_stats, "");
SYSCTL_UINT(_net_link_ether_inet, OID_AUTO, arp_cache_timeout_size, CTLFLAG_RD, &arp_cache_qsize[ARPQ_TIMEOUT], 0, "");
SYSCTL_UINT(_net_link_ether_inet, OID_AUTO, arp_cache_rearp_size, CTLFLAG_RD, &arp_cache_qsize[ARPQ_REARP], 0, "");
SYSCTL_UINT(_net_link_ether_inet, OID_AUTO, arp_cache_retry_size, CTLFLAG_RD, &arp_cache_qsize[ARPQ_RETRY], 0, "");
SYSCTL_PROC(_net_link_ether_inet, OID_AUTO, arp_dump, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0, sysctl_arp_dump, "A",
            "dump arp entries");
SYSCTL_INT(_net_inet_ip, OID_AUTO, noarplearn, CTLFLAG_RW, &ipnoarplearn, 0, "");
