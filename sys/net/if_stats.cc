// Interface statistics and alarms. Counters live in the device and unit
// records, in the forwarding engines (asked through the device's stat slot)
// and in the MAC tables of Ethernet-like devices. Clearing copies the
// counters into a baseline that readers subtract; nothing is ever zeroed.

#include "net/if_stats.h"

#include "net/if_tree.h"
#include "net/if_var.h"
#include "net/if_var_calls.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rts_if_ifstate.h"
#include "netrtsock/rts_iflisteners.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/syslog.h"
#include "sys/mbuf.h"
#include "sys/systm.h"
#include "sys/time.h"

// Answers get, get-next and clear requests for the counters of devices, units and address
// families, and passes MAC table requests to the device. A request is first resolved to its target
// and checked against the requesting socket's rights. Then the device's slot is asked, where a
// result of -1 stands for "no answer", also when the slot is empty. Device and unit reads then
// fall back to the kernel's own counters, unless the device's own statistics were asked for.
// Replies mostly carry pointers to live counters and baselines, and hold a block that the caller
// must release. Alarms are read from the TLVs of a device statistics reply.
int stats_agging_delta_time = 10;
// Both count only decisions made by age: a zero stamp or a query that demands fresh data changes
// neither.
uint32_t stats_cache_hit, stats_cache_miss;

SYSCTL_NODE(_net, OID_AUTO, pfe, CTLFLAG_RW, nullptr, "PFE statistics");
SYSCTL_INT(_net_pfe, OID_AUTO, d_stats_agging_tsecs, CTLFLAG_RW, &stats_agging_delta_time, 0,
           "Age in tenths of a second after which cached statistics are fetched again");
SYSCTL_UINT(_net_pfe, OID_AUTO, d_cache_hits, CTLFLAG_RD, &stats_cache_hit, 0,
            "Statistics answered from the cache");
SYSCTL_UINT(_net_pfe, OID_AUTO, d_cache_miss, CTLFLAG_RD, &stats_cache_miss, 0,
            "Statistics fetched again");

namespace {

// Engine statistics arrive in host byte order, at any alignment.
uint16_t ld16(const uint8_t *p) {
  uint16_t v;
  // The copy avoids a misaligned load, which can trap on strict-alignment machines, since TLV
  // values may start at any byte.
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}
uint32_t ld32(const uint8_t *p) {
  uint32_t v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}

// Uptime in tenths of a second; the microseconds are scaled by
// (u + u/4 + u/16) / 2^17, close to u / 100000 without a division.
uint32_t uptime_tenths() {
  struct timeval tv;
  getmicrouptime(&tv);
  uint32_t u = static_cast<uint32_t>(tv.tv_usec);
  // The sum is about 1.3125 * u, so a tenth begins slightly early: 99999 us gives 131247 >> 17 =
  // 1. At 999999 us the result is 10, the same value the next second starts with, so the clock
  // does not step back between seconds.
  return static_cast<uint32_t>(tv.tv_sec) * 10 + ((u + u / 4 + u / 16) >> 17);
}

struct alarm_tlv {
  uint16_t type;
  uint32_t kind;
  uint8_t word;  // index of the 32-bit word of the value that holds the alarm
};
// The columns are TLV type, the kind reported to the caller, and the word index. Type 129 keeps
// its alarm in the second word, so its value must have at least 8 bytes. The word index is not
// used for the list type, which alarm_list_word reads.
constexpr alarm_tlv kAlarmTlvs[] = {
    {IFSTAT_TLV_ALARM_LIST, 1, 0}, {28, 2, 0}, {34, 3, 0}, {53, 4, 0},
    {98, 5, 0},  {115, 6, 0}, {129, 7, 1}, {150, 9, 0},
};

// The OR of the entries' alarm words. Engine data is outside input: only
// entries whose word lies inside the value are read.
uint32_t alarm_list_word(const uint8_t *val, uint32_t vlen) {
  if (vlen < 2) return 0;
  // The value starts with a 16-bit entry count. The count may promise more entries than the value
  // holds; the loop stops at the first one that would reach past the end and keeps what was
  // gathered so far.
  uint32_t n = ld16(val), word = 0;
  for (uint32_t i = 0; i < n; i++) {
    uint32_t off = IFSTAT_ALARM_ENTRY_WORD + IFSTAT_ALARM_ENTRY_SIZE * i;
    if (off + 4 > vlen) break;
    word |= ld32(val + off);
  }
  return word;
}

}  // namespace

// Tells whether statistics fetched at stamp, in tenths of a second of uptime, must be fetched
// again. Stamp 0 means never fetched. With the default age of 10, a stamp of 1000 is still good at
// 1010 and stale at 1011.
extern "C" bool stats_need_refresh(uint32_t stamp) {
  if (stamp == 0) return true;
  if (current_rtcb != nullptr && current_rtcb->rtcb_pfestati != nullptr &&
      (*static_cast<const uint8_t *>(current_rtcb->rtcb_pfestati) & IFSTATS_QUERY_FRESH))
    return true;
  if (stamp + static_cast<uint32_t>(stats_agging_delta_time) >= uptime_tenths()) {
    stats_cache_hit++;
    return false;
  }
  stats_cache_miss++;
  return true;
}

// Sums the packets linked by m_nextpkt, taking each length from the packet header rather than
// walking the buffers of a packet. An empty chain stores 0 in both results; if either result
// pointer is null, nothing is stored and 0 is returned.
extern "C" uint32_t ifget_pkt_counts_from_mbuf(struct mbuf *m, uint32_t *bytes, uint32_t *pkts) {
  if (bytes == nullptr || pkts == nullptr) return 0;
  uint32_t b = 0, n = 0;
  for (; m != nullptr; m = m->m_nextpkt) {
    b += static_cast<uint32_t>(m->m_pkthdr.len);
    n++;
  }
  *bytes = b;
  *pkts = n;
  return b;
}

extern "C" void ifdalarm_from_tlvs(const uint8_t *tlv, uint32_t len, uint32_t *word,
                                   uint32_t *kind) {
  *word = 0;
  *kind = 0;
  // A TLV whose length is 0, shorter than its head or longer than what
  // remains ends the walk.
  while (tlv != nullptr && len >= 4) {
    uint16_t type = ld16(tlv), tlen = ld16(tlv + 2);
    // The length includes the 4-byte head, so a smaller one would make vlen wrap.
    if (tlen < 4 || tlen > len) return;
    const uint8_t *val = tlv + 4;
    uint32_t vlen = tlen - 4u;
    // The first TLV of a known alarm type decides the result and ends the walk. If its value is
    // too short, the kind is still reported, with word 0.
    for (const alarm_tlv &a : kAlarmTlvs) {
      if (a.type != type) continue;
      *kind = a.kind;
      if (type == IFSTAT_TLV_ALARM_LIST)
        *word = alarm_list_word(val, vlen);
      else if (vlen >= 4u * (a.word + 1u))
        *word = ld32(val + 4u * a.word);
      return;
    }
    // TLVs start on 4-byte boundaries: a length of 10 advances by 12. The last one may lack its
    // padding, so step can exceed len; returning then keeps the subtraction below from wrapping.
    uint32_t step = (tlen + 3u) & ~3u;
    if (step >= len) return;
    tlv += step;
    len -= step;
  }
}

// ---- Requests ----

namespace {

bool stats_op(int op) { return op == IFOP_GET || op == IFOP_GETNEXT || op == IFOP_CLEAR; }

// Callers turn a refusal into ENOENT, so a private interface looks to the requester as if it did
// not exist.
bool may(int priv, int op) { return rts_rtcb_op_ok(current_rtcb, priv, op) != 0; }

// By name only when the index is 0 and a name is given: index 0 without a
// name is the .local. device.
ifd_t *device_by_index_or_name(uint32_t index, unsigned namelen, const char *name) {
  if (index != 0 || namelen == 0 || name == nullptr) return ifd_lookup_index(index);
  return ifd_find(name, namelen);
}

// Stores pointers into the device record, not copies, so the reply is usable only while the device
// and its baseline exist. Without a baseline the base pointers stay as they were. IFSTATS_FIRST
// gets the first counter block alone.
void fill_device_counters(struct ifallstats *r, ifd_t *ifd, int kind) {
  r->ias_counters = ifd->ifd_stats;
  if (kind != IFSTATS_FIRST) {
    r->ias_counters2 = ifd->ifd_stats2;
    r->ias_counters3 = ifd->ifd_stats3;
  }
  if (const uint8_t *base = ifd->ifd_stats_base) {
    r->ias_counters_base = base;
    if (kind != IFSTATS_FIRST) {
      r->ias_counters2_base = base + IFD_STATS_BASE_2;
      r->ias_counters3_base = base + IFD_STATS_BASE_3;
    }
  }
}

// A baseline block, allocated on first use; NULL when memory is short.
uint8_t *baseline(uint8_t **slot, size_t size, struct malloc_type *type) {
  if (*slot == nullptr) *slot = static_cast<uint8_t *>(malloc(size, type, M_NOWAIT | M_ZERO));
  return *slot;
}

// Packs the three counter blocks and the wall-clock time of the clear into one allocation. The
// offsets must agree with those in fill_device_counters, or readers would subtract the wrong
// counters.
void fill_device_baseline(ifd_t *ifd, uint8_t *base) {
  memcpy(base, ifd->ifd_stats, IFD_STATS_SIZE);
  struct timeval now;
  microtime(&now);
  uint32_t when[2] = {static_cast<uint32_t>(now.tv_sec), static_cast<uint32_t>(now.tv_usec)};
  memcpy(base + IFD_STATS_BASE_TIME, when, sizeof when);
  memcpy(base + IFD_STATS_BASE_2, ifd->ifd_stats2, IFD_STATS2_SIZE);
  memcpy(base + IFD_STATS_BASE_3, ifd->ifd_stats3, IFD_STATS3_SIZE);
}

// The flag is stored in a word of the counter block itself. When it is set, ifl_getstats does not
// offer the device's counters in place of a unit's missing ones.
bool device_counts_only_itself(const ifd_t *ifd) {
  uint32_t w;
  memcpy(&w, ifd->ifd_stats + 4 * IFD_STATS_DEVICE_ONLY_WORD, sizeof w);
  return w & IFD_STATS_DEVICE_ONLY;
}

}  // namespace

extern "C" int ifd_getstats(int op, uint16_t index, unsigned namelen, const char *name, int kind,
                            struct ifallstats *reply, ifd_t **out) {
  if (!stats_op(op)) return EOPNOTSUPP;
  ifd_t *ifd = op == IFOP_GETNEXT ? ifd_rtcb_getnext_ifd(index, namelen, name)
                                  : device_by_index_or_name(index, namelen, name);
  if (ifd == nullptr || !may(ifd_is_private(ifd), op)) return ENOENT;
  auto stat = ifd->ifd_ops.stat;

  if (op == IFOP_CLEAR) {
    // The baseline is obtained before the device is asked to clear, so a memory shortage fails the
    // request with nothing cleared.
    uint8_t *base = baseline(&ifd->ifd_stats_base, IFD_STATS_BASE_SIZE, M_IFSTAT);
    if (base == nullptr) return ENOMEM;
    // A result of -1 does not stop the clear: the kernel's copy of the counters still becomes the
    // new baseline.
    int r = stat != nullptr ? stat(ifd, IFOP_CLEAR, nullptr, kind, nullptr) : -1;
    if (r == ENOENT || r == EAGAIN) {
      free(base, M_IFSTAT);
      ifd->ifd_stats_base = nullptr;
      return r;
    }
    fill_device_baseline(ifd, base);
    static const uint32_t kZero[8] = {};
    ifd_stp_traffic_stats_update(ifd, kZero, 2);
    if (out != nullptr) *out = ifd;
    return 0;
  }

  // The block is attached before the device is asked and stays on the reply when an error is
  // returned, so the caller has to call ifd_release_ifallstats after failures too.
  if (reply != nullptr) reply->ias_block = if_pfe_alloc_tlv_stat(ifd);
  int r = stat != nullptr ? stat(ifd, op, nullptr, kind, reply) : -1;
  // The kernel's counters cannot stand in for the device's own statistics, so this kind fails
  // where the others fall back.
  if (r == -1 && kind == IFSTATS_DEVICE) return EPROTONOSUPPORT;
  if (r == -1) {
    if (reply != nullptr) {
      reply->ias_local_only = 1;
      fill_device_counters(reply, ifd, kind);
    }
  } else if (r != 0) {
    return r;
  } else if (reply != nullptr && reply->ias_counters == nullptr) {
    // The device answered but left the counters unset, so the kernel's are filled in without
    // marking the reply as local only.
    fill_device_counters(reply, ifd, kind);
  }
  if (out != nullptr) *out = ifd;
  return 0;
}

extern "C" int ifl_getstats(int op, uint32_t ifl_index, uint16_t ifd_index, unsigned namelen,
                            const char *name, uint32_t unit, int kind, uint32_t sess_lo,
                            uint32_t sess_hi, struct ifallstats *reply, ifl_t **out) {
  if (!stats_op(op)) return EOPNOTSUPP;
  ifl_t *ifl = nullptr;
  if (op == IFOP_GETNEXT) {
    // The keys are tried in a fixed order: unit index, session id, then device and unit number.
    // The first one given decides; a session that is not found ends in ENOENT and does not fall
    // through to the name.
    ifl = ifl_rtcb_getnext_ifl(ifl_index, ifd_index, namelen, name, unit, 0);
  } else if (ifl_index != 0) {
    // A nonzero unit index makes the session, device and unit arguments irrelevant.
    ifl = ifl_lookup_index(ifl_index);
  } else if (uint64_t id = uint64_t{sess_lo} | uint64_t{sess_hi} << 32; id != 0) {
    // The two halves form a 64-bit id: low 1 and high 2 give 0x200000001. Id 0 means that no
    // session was named.
    if (void *ks = ksdb_client_session_get(id)) ifl = ifl_lookup_index(ksdb_client_session_ifl_index(ks));
  } else if (ifd_t *ifd = device_by_index_or_name(ifd_index, namelen, name)) {
    ifl = ifl_find(ifd, unit);
  }
  if (ifl == nullptr || !may(ifl_is_private(ifl), op)) return ENOENT;
  ifd_t *ifd = ifl->ifl_dev;

  int r;
  if (op == IFOP_CLEAR) {
    if (kind == IFSTATS_ALL) {
      // A unit without traffic counters reports EOPNOTSUPP, which must not keep the device
      // statistics from being cleared. Any other error stops here; otherwise the second call's
      // result is returned.
      r = ifl_clearstats(ifd, op, ifl, IFSTATS_TRAFFIC);
      if (r == 0 || r == EOPNOTSUPP) r = ifl_clearstats(ifd, op, ifl, IFSTATS_DEVICE);
    } else if (kind == IFSTATS_TRAFFIC || kind == IFSTATS_DEVICE) {
      r = ifl_clearstats(ifd, op, ifl, kind);
    } else {
      r = -1;
    }
    if (r == 0 && out != nullptr) *out = ifl;
    return r;
  }

  if (reply != nullptr) reply->ias_block = if_pfe_alloc_l_tlv_stat(ifl);
  r = -1;
  // Traffic counters are kept by the kernel, so the device is not asked for them, nor for a unit
  // with status bit 0x2 set. In both cases r stays -1 and the local path below runs, or the
  // request fails for IFSTATS_DEVICE.
  if (kind != IFSTATS_TRAFFIC && !(ifl->ifl_status & 0x2) && ifd->ifd_ops.stat != nullptr)
    r = ifd->ifd_ops.stat(ifd, op, ifl, kind, reply);
  if (r == -1 && kind == IFSTATS_DEVICE) return EPROTONOSUPPORT;
  if (r == -1) {
    if (reply != nullptr) {
      reply->ias_local_only = 1;
      // The unit's own counters come first, then the device's. If the device counts only itself,
      // the reply is left without counters.
      if (ifl->ifl_stats != nullptr) {
        reply->ias_counters = ifl->ifl_stats;
        reply->ias_counters_base = ifl->ifl_stats_base;
      } else if (!device_counts_only_itself(ifd)) {
        reply->ias_counters = ifd->ifd_stats;
        reply->ias_counters_base = ifd->ifd_stats_base;
      }
      // The unit's block must be given back before the pointer is overwritten with a device block,
      // or it would leak.
      ifl_release_ifallstats(reply);
      reply->ias_block = if_pfe_alloc_tlv_stat(ifd);
      ifl_arp_stats_op(ifl, op, reply);
    }
  } else if (r != 0) {
    return r;
  }
  if (out != nullptr) *out = ifl;
  return 0;
}

namespace {
// Adds (sign 1) or takes back (sign -1) traffic on a unit's counters.
void count_traffic(ifl_t *ifl, size_t bytes_at, size_t packets_at, uint32_t bytes, uint32_t packets, int sign = 1) {
  if (ifl == nullptr || ifl->ifl_stats == nullptr) return;
  uint64_t v;
  memcpy(&v, ifl->ifl_stats + bytes_at, sizeof v);
  // The cast must come before the negation. Taking 60 from 1000 adds 2^64 - 60 and wraps to 940;
  // negated as 32 bits, it would add almost 2^32 instead.
  v += sign > 0 ? bytes : -static_cast<uint64_t>(bytes);
  memcpy(ifl->ifl_stats + bytes_at, &v, sizeof v);
  memcpy(&v, ifl->ifl_stats + packets_at, sizeof v);
  v += sign > 0 ? packets : -static_cast<uint64_t>(packets);
  memcpy(ifl->ifl_stats + packets_at, &v, sizeof v);
}
}  // namespace

extern "C" void ifl_count_output(ifl_t *ifl, uint32_t bytes, uint32_t packets) {
  count_traffic(ifl, IFSTAT_OBYTES, IFSTAT_OPACKETS, bytes, packets);
}

extern "C" void ifl_count_input(ifl_t *ifl, uint32_t bytes, uint32_t packets) {
  count_traffic(ifl, IFSTAT_IBYTES, IFSTAT_IPACKETS, bytes, packets);
}

// Reverses an earlier ifl_count_input, so it has to be given the same byte and packet numbers.
extern "C" void ifl_uncount_input(ifl_t *ifl, uint32_t bytes, uint32_t packets) {
  count_traffic(ifl, IFSTAT_IBYTES, IFSTAT_IPACKETS, bytes, packets, -1);
}

// Leaves ias_block set, so call it once per reply; ifl_release_ifallstats clears the pointer and
// may be repeated.
extern "C" void ifd_release_ifallstats(struct ifallstats *reply) {
  if (reply != nullptr && reply->ias_block != nullptr) if_pfe_free_tlv_stat(reply->ias_block);
}

extern "C" void ifl_release_ifallstats(struct ifallstats *reply) {
  if (reply == nullptr || reply->ias_block == nullptr) return;
  if_pfe_free_l_tlv_stat(reply->ias_block);
  reply->ias_block = nullptr;
}

// Makes the current counters the unit's new zero point for one kind, either traffic or device
// statistics. IFSTATS_ALL is refused with EINVAL; ifl_getstats splits it into two calls.
extern "C" int ifl_clearstats(ifd_t *ifd, int op, ifl_t *ifl, int kind) {
  uint8_t *counters, **base;
  if (kind == IFSTATS_TRAFFIC) {
    counters = ifl->ifl_stats;
    base = &ifl->ifl_stats_base;
  } else if (kind == IFSTATS_DEVICE) {
    if (int err = ifl_clearpolstats(ifl); err != 0) return err;
    counters = ifl->ifl_stats2;
    base = &ifl->ifl_stats2_base;
  } else {
    return EINVAL;
  }
  // Runs before the counter check, so the ARP statistics are asked to clear even for a unit that
  // then gets EOPNOTSUPP.
  ifl_arp_stats_op(ifl, IFOP_CLEAR, nullptr);
  if (counters == nullptr) return EOPNOTSUPP;
  // A new block is zeroed. If the device then reports ENOENT, subtracting it changes no reading,
  // and an older baseline keeps its values.
  if (baseline(base, IFD_STATS_SIZE, M_IFSTAT) == nullptr) return ENOMEM;
  int r = ifd->ifd_ops.stat != nullptr ? ifd->ifd_ops.stat(ifd, op, ifl, kind, nullptr) : -1;
  // A device with no answer does not make the clear fail. Errors other than ENOENT are returned,
  // but the baseline is still taken.
  if (r == -1) r = 0;
  if (r == ENOENT) return r;
  memcpy(*base, counters, IFD_STATS_SIZE);
  return r;
}

extern "C" int ifl_clearpolstats(ifl_t *ifl) {
  // Nothing to clear counts as success, so ifl_clearstats goes on to the device counters.
  if (ifl->ifl_polstats == nullptr) return 0;
  if (baseline(&ifl->ifl_polstats_base, IFL_POLSTATS_SIZE, M_IFLPOLSTAT) == nullptr) return ENOMEM;
  memcpy(ifl->ifl_polstats_base, ifl->ifl_polstats, IFL_POLSTATS_SIZE);
  return 0;
}

// Serves one address family, and clearing is refused. The reply must have room for
// IFF_STATS_REPLY_SIZE bytes; it is zeroed once the family is found and permitted, so earlier
// errors leave it untouched.
extern "C" int iff_getstats(int op, uint32_t ifl_index, int kind, void *reply, unsigned af,
                            iff_t **out) {
  ifl_t *ifl = ifl_lookup_index(ifl_index);
  if (ifl == nullptr) return ENOENT;
  if (af != IFF_STATS_FAMILY) return EOPNOTSUPP;
  iff_t *iff;
  if (op == IFOP_GET)
    iff = iff_find(ifl, af);
  else if (op == IFOP_GETNEXT)
    iff = iff_getnext(ifl, af);
  else
    return EOPNOTSUPP;
  // Access is judged by the unit that carries the family.
  if (iff == nullptr || !may(ifl_is_private(ifl), op)) return ENOENT;
  memset(reply, 0, IFF_STATS_REPLY_SIZE);
  if (kind != IFSTATS_DEVICE || iff->iff_procs == nullptr || iff->iff_procs->stats == nullptr)
    return EOPNOTSUPP;
  int r = iff->iff_procs->stats(iff, op, reply);
  if (r == 0 && out != nullptr) *out = iff;
  return r;
}

// ---- MAC statistics and databases ----

extern "C" int ifd_getmacstats(int op, uint32_t ifl_index, int kind, void *reply, ifd_t **out) {
  // The index names a unit, but the permission check and the returned record are those of its
  // device.
  if (op != IFOP_GET && op != IFOP_CLEAR) return EOPNOTSUPP;
  ifl_t *ifl = ifl_lookup_index(ifl_index);
  if (ifl == nullptr) {
    kern_log(LOG_ERR, "Invalid ifl %d\n", static_cast<int>(ifl_index));
    return ENOENT;
  }
  ifd_t *ifd = ifl->ifl_dev;
  if (ifd == nullptr || !may(ifd_is_private(ifd), op)) return ENOENT;
  int r = -1;  // clearing goes through ifd_clearmacstats
  if (op == IFOP_GET) {
    r = ifd->ifd_ops.macstat != nullptr ? ifd->ifd_ops.macstat(ifd, op, ifl, kind, reply) : -1;
    if (r == -1 && kind == IFSTATS_DEVICE) r = EPROTONOSUPPORT;
  }
  if (r == 0 && out != nullptr) *out = ifd;
  return r;
}

extern "C" int ifd_getmacdb(int op, uint32_t index, unsigned namelen, const char *name, int kind,
                            void *reply, ifd_t **out) {
  if (op != IFOP_GET && op != IFOP_GETNEXT) {
    kern_log(LOG_ERR, "EOPNOTSUPP ifd %d\n", static_cast<int>(index));
    return EOPNOTSUPP;
  }
  if (reply == nullptr) return EOPNOTSUPP;
  ifl_t *ifl = nullptr;
  ifd_t *ifd;
  // The reply buffer is also input: a flag bit in it tells whether index is a unit index or a
  // device index, so the caller must fill it in beforehand. With the flag set, the name is
  // ignored.
  if (static_cast<const uint8_t *>(reply)[IFMACDB_UNIT_BYTE] & IFMACDB_UNIT_FLAG) {
    ifl = ifl_lookup_index(index);
    if (ifl == nullptr) {
      kern_log(LOG_ERR, "Invalid ifl %d\n", static_cast<int>(index));
      return EINVAL;
    }
    ifd = ifl->ifl_dev;
  } else {
    ifd = device_by_index_or_name(index, namelen, name);
  }
  if (ifd == nullptr || !may(ifd_is_private(ifd), op)) return ENOENT;
  // IFOP_GETNEXT resolves the same device as IFOP_GET; the difference is left to the slot, which
  // receives op.
  int r = ifd->ifd_ops.macdb != nullptr ? ifd->ifd_ops.macdb(ifd, op, ifl, kind, reply) : -1;
  if (r == -1) return EOPNOTSUPP;
  if (r == 0 && out != nullptr) *out = ifd;
  return r;
}

namespace {

// The device and unit a MAC clear names: by name (and unit number unless
// the device itself is meant), by device index, or by unit index.
int mac_target(uint32_t index, unsigned namelen, const char *name, uint32_t unit, int devflag,
               ifd_t **ifd, ifl_t **ifl) {
  *ifl = nullptr;
  // A name takes precedence over the index. On success the device is non-null, which lets the
  // callers use its slots unchecked; the unit is null when devflag is set.
  if (namelen != 0 && name != nullptr) {
    *ifd = ifd_find(name, namelen);
    if (*ifd == nullptr) {
      kern_log(LOG_ERR, "Cannot retrieve ifd ptr for %.*s\n", static_cast<int>(namelen), name);
      return ENOENT;
    }
    if (devflag) return 0;
    *ifl = ifl_find(*ifd, unit);
    if (*ifl == nullptr) {
      kern_log(LOG_ERR, "canot retrieve ifl ptr for %.*s.%d\n", static_cast<int>(namelen), name,
               static_cast<int>(unit));
      return ENOENT;
    }
    return 0;
  }
  if (devflag) {
    *ifd = ifd_lookup_index(index);
    if (*ifd == nullptr) {
      kern_log(LOG_ERR, "cannot retrive ifd ptr from index=%d\n", static_cast<int>(index));
      return ENOENT;
    }
    return 0;
  }
  *ifl = ifl_lookup_index(index);
  *ifd = *ifl != nullptr ? (*ifl)->ifl_dev : nullptr;
  if (*ifd == nullptr) {
    kern_log(LOG_ERR, "cannot retrieve ifl ptr from index=%d\n", static_cast<int>(index));
    return ENOENT;
  }
  return 0;
}

}  // namespace

extern "C" int ifd_clearmacstats(uint32_t index, unsigned namelen, const char *name,
                                 uint32_t unit, int devflag) {
  ifd_t *ifd;
  ifl_t *ifl;
  if (int err = mac_target(index, namelen, name, unit, devflag, &ifd, &ifl); err != 0) return err;
  if (ifd->ifd_ops.clearmacstats == nullptr) return EOPNOTSUPP;
  // With devflag set the slot receives a null unit and has to act on the device as a whole.
  return ifd->ifd_ops.clearmacstats(ifd, ifl, devflag);
}

extern "C" int ifd_clearmacdb(uint32_t index, unsigned namelen, const char *name, uint32_t unit,
                              uint32_t w1, uint32_t w2, uint8_t kind, int devflag) {
  ifd_t *ifd;
  ifl_t *ifl;
  if (int err = mac_target(index, namelen, name, unit, devflag, &ifd, &ifl); err != 0) return err;
  if (ifd->ifd_ops.clearmacdb == nullptr) return EOPNOTSUPP;
  return ifd->ifd_ops.clearmacdb(ifd, ifl, w1, w2, kind, devflag);
}

// ---- Alarms ----

extern "C" int ifdalarm_request(int op, uint16_t index, unsigned namelen, const char *name,
                                uint32_t *word, uint32_t *kind, ifd_t **out) {
  struct ifallstats reply;
  // Zeroing leaves the TLV pointer null and its length 0 if the device supplies none, which the
  // parser turns into word 0 and kind 0.
  memset(&reply, 0, sizeof reply);
  *word = 0;
  *kind = 0;
  int r = ifd_getstats(op, index, namelen, name, IFSTATS_ALL, &reply, out);
  if (r == 0) ifdalarm_from_tlvs(reply.ias_tlv, reply.ias_tlv_len, word, kind);
  // Release follows parsing and runs for failures too, because ifd_getstats may have attached the
  // block before it failed.
  ifd_release_ifallstats(&reply);
  return r;
}

extern "C" void ifdalarm_change(ifd_t *ifd, uint32_t word, uint32_t word2, uint32_t extra) {
  // The alarm report is built only when someone is registered for it; the interface state change
  // below is issued either way.
  if (rts_ifdalmreporters.count != 0) rts_ifdalmreport(2, ifd, word, word2, extra);
  uint32_t words[2] = {word, word2};
  rts_ifd_ifstate_change(ifd, 32, words);
}
