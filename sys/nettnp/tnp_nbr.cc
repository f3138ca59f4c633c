// TNP neighbours: every node says hello once a second on each internal
// interface, and the table learnt from the hellos tells the network layer
// where an address is reached, in which version and with which MTU. The
// counts of neighbours per version decide what this engine speaks on
// broadcasts; the routing engines among the neighbours are kept in the
// presence and master bitmaps and get host routes.

#include "nettnp/tnp.h"

#include "net/if_dl.h"
#include "net/if_tree.h"
#include "net/if_var.h"
#include "platform/qrv_mastership.h"
#include "platform/qrv_re.h"
#include "platform/qrv_syscaps.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/socket.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"

// Learns which TNP address is reached through which interface and MAC, and announces this engine
// in turn. Adding an address to an interface makes two local entries, one for the engine and one
// for broadcasts, and can start a hello and an expiry timer. Received hellos go through
// tnp_hello_input, which adds or updates entries; silence or an interface delete removes them.
// Each of these steps keeps the version counts, presence bitmaps and host routes in line with the
// table. A slot is free exactly when its nbr_addr is TNP_ADDR_NONE, a rule the loops over the
// table rely on.
struct tnp_neighbor tnp_neighbor_table[TNP_MAX_NEIGHBORS];
// Indexed by version and counting non-local entries alone. An add, a version change and a delete
// must each adjust it, or rederive_broadcast_version picks a version nobody speaks.
uint64_t tnp_neighbor_count[4];
// Bit c stands for engine 0 of chassis c and bit 16 + c for engine 1, which is why chassis numbers
// above 15 are not recorded here.
uint32_t tnp_re_presence_bitmap, tnp_re_master_bitmap;
struct psd_re_bitmap_t tnp_psd_re_presence_bitmap, tnp_psd_re_master_bitmap;
// tnp_disable_hello silences both sending and receiving, and tnp_debug_mode keeps silent
// neighbours from expiring.
int tnp_disable_hello, tnp_debug_mode, tnp_detect_collisions, tnp_skip_local_addr_delete;
uint32_t tnp_fpc_valid_bitmap;
const uint8_t tnp_broad_macaddr[ETHER_ADDR_LEN] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

namespace {

// Both forms start with a two-byte MTU. The short one follows with a one-byte address and the hop
// count; the long one with a zero byte, the hop count and a four-byte address.
constexpr int kEntryV1 = 4, kEntryV2 = 8;
// Hello interval and hold time, two bytes each, in milliseconds.
constexpr int kHelloHead = 4;
constexpr int kMaxServerLogs = 100;

// The hello and expiry timers of one TNP interface (each interface holds
// two local entries, so the table bounds the interfaces).
struct if_timers {
  ifl_t *ifl;
  struct callout hello, expire;
  // Set once the callouts are initialised and never cleared, so a slot that passes to another
  // interface does not initialise them twice.
  bool ready;
};
if_timers timers[TNP_MAX_NEIGHBORS / 2];
int server_logs;

inline uint16_t be16(uint16_t v) { return __builtin_bswap16(v); }
inline uint32_t be32(uint32_t v) { return __builtin_bswap32(v); }

const char *dev_name(const ifl_t *ifl) {
  return ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : nullptr;
}

void device_mac(const ifl_t *ifl, uint8_t out[ETHER_ADDR_LEN]) {
  // Zeroed first, so an interface without a device, or whose address is shorter than six bytes,
  // yields an all-zero MAC instead of leftover bytes.
  memset(out, 0, ETHER_ADDR_LEN);
  const ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
  unsigned alen = 0;
  const uint8_t *a = ifd != nullptr ? sdl_addr_bytes(ifd->ifd_addrs[0], &alen) : nullptr;
  if (a != nullptr && alen >= ETHER_ADDR_LEN) memcpy(out, a, ETHER_ADDR_LEN);
}

void set_link_header(struct tnp_neighbor *n, const uint8_t *mac, const ifl_t *ifl) {
  memcpy(n->nbr_lnkhdr.ether_dhost, mac, ETHER_ADDR_LEN);
  device_mac(ifl, n->nbr_lnkhdr.ether_shost);
  n->nbr_lnkhdr.ether_type = be16(ETHERTYPE_TNP);
}

bool keeps_local_entries() { return qrv_is_chassis_scc() || qrv_is_chassis_lcc() || qrv_in_psd(); }

// The lowest version a non-local neighbour speaks becomes the version of
// every local entry.
void rederive_broadcast_version() {
  // With counts of 0, 2 and 5 for versions 1, 2 and 3 the result is 2: broadcasts have to be
  // understood by the oldest speaker. With no neighbours left the local entries keep the version
  // they have.
  int v = 0;
  for (int i = 1; i <= 3 && v == 0; i++)
    if (tnp_neighbor_count[i] != 0) v = i;
  if (v == 0) return;
  // Starting prev at v keeps the log quiet when there are no local entries. Otherwise it ends as
  // the old version of the last local entry, so one line is logged for the whole table.
  int prev = v;
  for (tnp_neighbor &n : tnp_neighbor_table) {
    if (n.nbr_addr == TNP_ADDR_NONE || !n.nbr_local) continue;
    prev = n.nbr_version;
    n.nbr_version = static_cast<uint8_t>(v);
  }
  if (prev != v) kern_log(LOG_INFO, "TNP: version is changed from %d to %d\n", prev, v);
}

if_timers *timers_of(ifl_t *ifl, bool create) {
  if_timers *free_slot = nullptr;
  for (if_timers &t : timers) {
    // ifl must not be null here, because a free slot also holds null and would be returned as a
    // match.
    if (t.ifl == ifl) return &t;
    if (t.ifl == nullptr && free_slot == nullptr) free_slot = &t;
  }
  if (!create || free_slot == nullptr) return nullptr;
  if (!free_slot->ready) {
    callout_init(&free_slot->hello, 0);
    callout_init(&free_slot->expire, 0);
    free_slot->ready = true;
  }
  free_slot->ifl = ifl;
  return free_slot;
}

void cancel_timers(ifl_t *ifl) {
  if (if_timers *t = timers_of(ifl, false)) {
    callout_stop(&t->hello);
    callout_stop(&t->expire);
    // Clearing the owner also stops rearming: a timeout that runs after this finds no slot through
    // timers_of and does not schedule itself again.
    t->ifl = nullptr;
  }
}

uint32_t server_addr() {
  // Partition 3 gives 0x3e000301. Outside a partition the chassis number goes into the top byte
  // and the server node into the low bits.
  if (qrv_in_psd()) return static_cast<uint32_t>(sctl_sd_psd_id & 0x1f) << 8 | 0x3e000001u;
  return static_cast<uint32_t>(tnp_chassis_id) << 24 | TNP_NODE_SERVER;
}

// Presence and mastership of the two engines: r0 and r1 are their bits in
// the presence and master words.
void set_presence_bits(uint32_t *presence, uint32_t *master, uint32_t r0, uint32_t r1, int present, uint32_t node,
                       const uint8_t *mac) {
  switch (node) {
    case TNP_NODE_RE0:
    case TNP_NODE_RE1: {
      uint32_t bit = node == TNP_NODE_RE0 ? r0 : r1;
      // An engine that disappears loses its master bit together with its presence bit, so no
      // absent engine stays marked as master.
      if (present) {
        *presence |= bit;
      } else {
        *presence &= ~bit;
        *master &= ~bit;
      }
      break;
    }
    case TNP_NODE_SERVER: {
      // The server address moves between the engines, so the MAC tells which one holds it now. If
      // no engine entry with that MAC is in the table yet, the bitmaps are left as they are.
      int which = mac != nullptr ? tnp_get_tnp_address(mac) : 0;
      if (which == 0) return;
      uint32_t bit = which == TNP_NODE_RE0 ? r0 : r1, other = which == TNP_NODE_RE0 ? r1 : r0;
      // Setting one engine's bit clears the other's, so a chassis has at most one master. In
      // chassis 2, a server hello from engine 0 sets 0x4 and clears 0x40000.
      if (present) {
        *master |= bit;
        *master &= ~other;
      } else {
        *master &= ~bit;
      }
      break;
    }
    default:
      break;
  }
}

void tnp_set_re_presence_in_bitmap(int present, uint32_t addr, const uint8_t *mac) {
  uint32_t c = tnp_addr_chassis(addr);
  // The caller has checked that c is at most 15, which keeps the shift by 16 + c within 32 bits.
  set_presence_bits(&tnp_re_presence_bitmap, &tnp_re_master_bitmap, 1u << c, 1u << (16 + c), present,
                    tnp_addr_node(addr), mac);
}

void tnp_set_psd_re_presence_in_bitmap(int present, uint32_t addr, const uint8_t *mac) {
  uint32_t p = 1u << tnp_addr_partition(addr);
  uint32_t node = tnp_addr_node(addr);
  // Each engine has a word of its own: the bit is the same, the word differs.
  int engine = node == TNP_NODE_RE1 ? 1 : 0;
  if (node == TNP_NODE_SERVER) {
    int which = mac != nullptr ? tnp_get_tnp_address(mac) : 0;
    // As for a chassis, a server address whose MAC matches no known engine changes nothing.
    if (which == 0) return;
    engine = which == TNP_NODE_RE1 ? 1 : 0;
    if (present) {
      tnp_psd_re_master_bitmap.re[engine] |= p;
      tnp_psd_re_master_bitmap.re[1 - engine] &= ~p;
    } else {
      tnp_psd_re_master_bitmap.re[engine] &= ~p;
    }
    return;
  }
  if (node != TNP_NODE_RE0 && node != TNP_NODE_RE1) return;
  if (present) {
    tnp_psd_re_presence_bitmap.re[engine] |= p;
  } else {
    tnp_psd_re_presence_bitmap.re[engine] &= ~p;
    tnp_psd_re_master_bitmap.re[engine] &= ~p;
  }
}

void log_server_hello(uint32_t addr, uint32_t server) {
  // The backup address is the server's with its low six bits replaced, so chassis and partition
  // bits carry over.
  uint32_t backup = (server & ~0x3fu) | TNP_NODE_BACKUP_SERVER;
  // The limit covers both messages together and is lifted again by tnp_neighbor_reset alone;
  // without it a misplaced server would log once per hello.
  if (server_logs >= kMaxServerLogs) return;
  if (addr == server && tnp_master_re == 1) {
    server_logs++;
    kern_log(LOG_ERR, "%s Received TNP server hello when we were master!\n", "tnp_hello_input");
  } else if (addr == backup && tnp_master_re != 1 && backup == tnp_addr_chassis_server) {
    server_logs++;
    kern_log(LOG_ERR, "%s Received TNP backup hello when we were backup!\n", "tnp_hello_input");
  }
}

// Reads entry i of a hello's entries (each e bytes).
struct tnp_hello_entry hello_entry(const uint8_t *p, int e) {
  struct tnp_hello_entry he = {};
  he.mtu = static_cast<uint16_t>(p[0] << 8 | p[1]);
  if (e == kEntryV1) {
    // The short form has one byte for the address, so broadcast has a value of its own there and
    // is widened to the full constant on reading.
    he.addr = p[2] == TNP_ADDR_BROADCAST_V1 ? TNP_ADDR_BROADCAST : p[2];
    he.hopcount = p[3];
  } else {
    he.hopcount = p[3];
    uint32_t a;
    memcpy(&a, p + 4, 4);
    he.addr = be32(a);
  }
  return he;
}

void put_hello_entry(uint8_t *p, int e, uint16_t mtu, uint8_t hop, uint32_t addr) {
  // Written high byte first: an MTU of 1500 (0x05dc) goes out as 05 dc, which hello_entry reads
  // back without a swap.
  p[0] = static_cast<uint8_t>(mtu >> 8);
  p[1] = static_cast<uint8_t>(mtu);
  if (e == kEntryV1) {
    // Anything above the low byte is lost in the short form: 0x01000004 is sent as 04.
    p[2] = addr == TNP_ADDR_BROADCAST ? TNP_ADDR_BROADCAST_V1 : static_cast<uint8_t>(addr);
    p[3] = hop;
  } else {
    p[2] = 0;
    p[3] = hop;
    uint32_t a = be32(addr);
    memcpy(p + 4, &a, 4);
  }
}

}  // namespace

// ---- lookups --------------------------------------------------------------------------

extern "C" struct tnp_neighbor *tnp_neighbor_lookup(uint32_t addr, struct ifl *ifl) {
  // Free slots hold TNP_ADDR_NONE, so without this test a search for it would return an unused
  // entry.
  if (addr == TNP_ADDR_NONE) return nullptr;
  for (tnp_neighbor &n : tnp_neighbor_table)
    if (n.nbr_addr == addr && (ifl == nullptr || n.nbr_ifl == ifl)) return &n;
  return nullptr;
}

extern "C" struct tnp_neighbor *tnp_neighbor_lookup_free(void) {
  for (tnp_neighbor &n : tnp_neighbor_table)
    if (n.nbr_addr == TNP_ADDR_NONE) return &n;
  return nullptr;
}

extern "C" struct tnp_neighbor *tnp_neighbor_lookup_alternate(uint32_t addr, struct ifl *ifl) {
  if (addr == TNP_ADDR_NONE) return nullptr;
  for (tnp_neighbor &n : tnp_neighbor_table)
    if (n.nbr_addr == addr && n.nbr_ifl != ifl) return &n;
  return nullptr;
}

extern "C" struct tnp_neighbor *tnp_neighbor_lookup_next(uint32_t addr, struct ifl *ifl) {
  struct tnp_neighbor *at = tnp_neighbor_lookup(addr, ifl);
  if (at == nullptr || ifl == nullptr) return nullptr;
  // Starts at the entry for ifl and looks no further back, unlike tnp_neighbor_lookup_alternate,
  // which takes the first match in the whole table. Repeated calls therefore move forward through
  // the interfaces and come to an end.
  for (struct tnp_neighbor *n = at; n < tnp_neighbor_table + TNP_MAX_NEIGHBORS; n++)
    if (n->nbr_addr == addr && n->nbr_ifl != ifl) return n;
  return nullptr;
}

extern "C" int tnp_get_tnp_address(const uint8_t mac[ETHER_ADDR_LEN]) {
  for (const tnp_neighbor &n : tnp_neighbor_table) {
    uint32_t node = tnp_addr_node(n.nbr_addr);
    // Free slots are skipped because they may still carry the MAC of their last neighbour. Local
    // entries do count, so this engine can be found by its own MAC.
    if (n.nbr_addr == TNP_ADDR_NONE || (node != TNP_NODE_RE0 && node != TNP_NODE_RE1)) continue;
    if (memcmp(n.nbr_lnkhdr.ether_dhost, mac, ETHER_ADDR_LEN) == 0) return static_cast<int>(node);
  }
  return 0;
}

// ---- add, update, delete ------------------------------------------------------------

extern "C" struct tnp_neighbor *tnp_neighbor_add(const struct tnp_hello_entry *he, int version, const uint8_t *mac,
                                                 int32_t expire, struct ifl *ifl, int local) {
  if (he == nullptr || mac == nullptr || ifl == nullptr || he->addr == TNP_ADDR_NONE) return nullptr;
  // Inside a partition, addresses of other partitions never enter the table. An engine of
  // partition 3 ignores a neighbour from partition 5 but accepts partition numbers outside 1 to
  // 30.
  if (tnp_addr_chassis(he->addr) == TNP_CHASSIS_PARTITIONED && qrv_in_psd()) {
    uint32_t p = tnp_addr_partition(he->addr);
    if (p >= 1 && p <= 30 && p != sctl_sd_psd_id) return nullptr;
  }
  struct tnp_neighbor *n = tnp_neighbor_lookup_free();
  if (n == nullptr) {
    kern_log(LOG_WARNING, "TNP: neighbor table full, not adding neighbor 0x%08X\n", he->addr);
    return nullptr;
  }
  // Local entries come in with version 0 and take the lowest version any neighbour speaks, or 3
  // when there are no version 1 or 2 neighbours.
  if (version == 0) version = tnp_neighbor_count[1] != 0 ? 1 : tnp_neighbor_count[2] != 0 ? 2 : 3;
  n->nbr_ifl = ifl;
  n->nbr_output = tnp_ether_output;
  n->nbr_addr = he->addr;
  n->nbr_version = static_cast<uint8_t>(version);
  n->nbr_hopcount = he->hopcount;
  n->nbr_mtu = he->mtu;
  n->nbr_expire = expire;
  // The mutex outlives the neighbour: a delete leaves the ready flag set, so reusing the slot does
  // not initialise the same mutex again.
  if (!n->nbr_fragq_ready) {
    mtx_init(&n->nbr_fragq.ifq_mtx, "nbr_fraq", nullptr, MTX_DEF);
    n->nbr_fragq_ready = true;
  }
  n->nbr_fragq.ifq_maxpkts = TNP_FRAGQ_MAXPKTS;
  n->nbr_fragq.ifq_maxlen = TNP_FRAGQ_MAXBYTES;
  n->nbr_local = static_cast<uint8_t>(local != 0);
  n->nbr_refresh = TNP_NBR_REFRESH;
  set_link_header(n, mac, ifl);
  n->nbr_dup = 0;
  if (!local) {
    // The broadcast version can change only when the first speaker of a version appears, so later
    // ones skip the pass over the table.
    if (++tnp_neighbor_count[version] == 1) rederive_broadcast_version();
    tnp_arp_rt_update(n->nbr_addr, mac, ifl);
  }
  if (const char *name = dev_name(ifl))
    kern_log(LOG_INFO, "TNPv%d: adding neighbor 0x%08X to interface %s.\n", version, n->nbr_addr, name);
  else
    kern_log(LOG_INFO, "TNP: adding neighbor 0x%08X to interface XXX.\n", n->nbr_addr);
  return n;
}

extern "C" int tnp_neighbor_update(struct tnp_neighbor *n, const struct tnp_hello_entry *he, int version,
                                   const uint8_t *mac, int32_t expire, struct ifl *ifl) {
  if (n == nullptr || he == nullptr || mac == nullptr || ifl == nullptr) return EINVAL;
  // A longer path is ignored and does not extend the entry's life either. If an entry with hop
  // count 1 goes silent while hellos with 2 keep coming, it expires and the next of those hellos
  // adds the address anew. An expiry time of 0 marks entries that hellos may not alter, such as
  // the local ones.
  if (he->hopcount > n->nbr_hopcount || n->nbr_expire == 0) return 0;
  bool moved = n->nbr_ifl != nullptr && n->nbr_ifl != ifl && !n->nbr_local;
  // Interface and address are saved before being overwritten, as the old host route has to be
  // deleted under them.
  ifl_t *old_ifl = n->nbr_ifl;
  uint32_t old_addr = n->nbr_addr;
  n->nbr_ifl = ifl;
  n->nbr_output = tnp_ether_output;
  n->nbr_addr = he->addr;
  n->nbr_hopcount = he->hopcount;
  n->nbr_mtu = he->mtu;
  n->nbr_expire = expire;
  if (version != n->nbr_version && !n->nbr_local) {
    // Needs the old nbr_version, which is overwritten further down. Both counters are adjusted
    // before the version is derived, so a neighbour that switches is never counted twice or
    // missed.
    bool old_gone = --tnp_neighbor_count[n->nbr_version] == 0;
    bool new_first = ++tnp_neighbor_count[version] == 1;
    if (old_gone || new_first) rederive_broadcast_version();
  }
  n->nbr_version = static_cast<uint8_t>(version);
  set_link_header(n, mac, ifl);
  // tnp_neighbor_add does not touch the bitmaps, so an engine is first marked present when a
  // further hello reaches this update.
  tnp_set_re_presence(1, n->nbr_addr, mac);
  if (moved) {
    // The old route must go first: rt_update_one leaves a host route alone while it points at
    // another unit, so updating first would keep the traffic on the old interface.
    tnp_arp_rt_delete(old_addr, old_ifl);
    tnp_arp_rt_update(n->nbr_addr, mac, ifl);
    n->nbr_refresh = TNP_NBR_REFRESH;
  } else if (!n->nbr_local && n->nbr_refresh-- == 1) {
    // The countdown lets one in TNP_NBR_REFRESH updates renew the host routes, which restores a
    // route that was lost without a route lookup on every hello.
    n->nbr_refresh = TNP_NBR_REFRESH;
    tnp_arp_rt_update(n->nbr_addr, mac, ifl);
  }
  return 0;
}

extern "C" void tnp_neighbor_delete(struct tnp_neighbor *n) {
  if (n == nullptr || n->nbr_addr == TNP_ADDR_NONE) return;
  const char *name = dev_name(n->nbr_ifl);
  // Leaves the entry fully in place, with address, version and fragment queue, so an interface
  // delete must also keep the timers running in this case.
  if (n->nbr_local && tnp_skip_local_addr_delete && keeps_local_entries()) {
    kern_log(LOG_INFO, "TNP: not deleting neighbor %#x from interface %s.\n", n->nbr_addr, name ? name : "XXX");
    return;
  }
  if (name != nullptr)
    kern_log(LOG_INFO, "TNPv%d: deleting neighbor %#x from interface %s.\n", n->nbr_version, n->nbr_addr, name);
  else
    kern_log(LOG_INFO, "TNP: deleting neighbor %#x from interface XXX.\n", n->nbr_addr);
  // Routes and presence are withdrawn while the entry still holds its address and MAC, since both
  // are found from these.
  if (!n->nbr_local) tnp_arp_rt_delete(n->nbr_addr, n->nbr_ifl);
  tnp_set_re_presence(0, n->nbr_addr, n->nbr_lnkhdr.ether_dhost);
  n->nbr_addr = TNP_ADDR_NONE;
  // Reads nbr_local and nbr_version, so it must stay ahead of the lines that clear them. When the
  // last version 1 neighbour leaves, local entries can move up to the next version in use.
  if (!n->nbr_local && --tnp_neighbor_count[n->nbr_version] == 0) rederive_broadcast_version();
  n->nbr_version = 0;
  n->nbr_local = 0;
  n->nbr_refresh = 0;
  n->nbr_expire = 0;
  if (n->nbr_fragq_ready) tnp_dropQ(&n->nbr_fragq);
}

// ---- interface requests and hop counts ------------------------------------------------

extern "C" int get_hopcount_for_psd(struct ifl *ifl, struct iff *iff) {
  if (!qrv_in_psd()) panic("Non PSD RE cannot call this function");
  if (iff == nullptr) iff = iff_find(ifl, AF_TNP);
  // Bit 0 of the family flags makes an interface one hop better than its counterpart on the same
  // unit number: 2 against 3, or 0 against 1. As tnp_neighbor_update ignores higher hop counts,
  // peers prefer it.
  bool lower = iff != nullptr && (iff->iff_flags & 1) != 0;
  switch (ifl->ifl_subunit) {
    case 32763:
      return lower ? 2 : 3;
    case 32764:
      return lower ? 0 : 1;
    default:
      panic("Invalid IFL unit passed");
  }
}

extern "C" int get_hopcount_for_switch_re(struct ifl *ifl) {
  const char *name = dev_name(ifl);
  static const char *const bme[] = {"bme0", "bme1", "bme2"};
  // With engine types 38 to 40, bme2 counts as 2 and other names as 3. With the rest just bme0 and
  // bme1 are known and everything else, an unnamed device included, counts as 2.
  int named = qrv_re_type >= 38 && qrv_re_type <= 40 ? 3 : 2;
  for (int i = 0; name != nullptr && i < named; i++)
    if (strcmp(name, bme[i]) == 0) return i;
  return named;
}

extern "C" void tnp_neighbor_ifrequest(struct ifl *ifl, struct iff *iff, int op) {
  if (iff == nullptr || iff->iff_af != AF_TNP) panic("%s : Address Family on iff is not AF_TNP", "tnp_neighbor_ifrequest");
  switch (op) {
    case IFOP_ADD: {
      // Bit 0 of the flags gives hop count 0, otherwise 1; partitions and engine types 36 to 40
      // replace that value below.
      struct tnp_hello_entry he = {static_cast<uint16_t>(tnp_iff_mtu(iff)),
                                   static_cast<uint8_t>((iff->iff_flags & 1) ? 0 : 1), tnp_local_addr};
      if (qrv_in_psd())
        he.hopcount = static_cast<uint8_t>(get_hopcount_for_psd(ifl, iff));
      else if (qrv_re_type >= 36 && qrv_re_type <= 40)
        he.hopcount = static_cast<uint8_t>(get_hopcount_for_switch_re(ifl));
      uint8_t mac[ETHER_ADDR_LEN];
      device_mac(ifl, mac);
      (void)tnp_neighbor_add(&he, 0, mac, 0, ifl, 1);
      // The same entry is reused, so the broadcast neighbour announces the interface's MTU and hop
      // count too. Both adds pass expiry 0, which exempts them from ageing and from updates.
      he.addr = TNP_ADDR_BROADCAST;
      (void)tnp_neighbor_add(&he, 0, tnp_broad_macaddr, 0, ifl, 1);
      if (qrv_re_type < 26 || qrv_re_type > 40) {
        cancel_timers(ifl);
        if (timers_of(ifl, true) != nullptr) {
          // Called directly so that the first hello leaves at once. The slot has to be claimed
          // beforehand because each timeout rearms only if it finds one, and the local entries
          // must exist or tnp_hello_send gives up.
          tnp_expire_timeout(ifl);
          tnp_hello_timeout(ifl);
        }
      }
      break;
    }
    case IFOP_DELETE:
      // The timers stay when the local entries are kept, so the interface goes on saying hello;
      // neighbours learnt on it are still deleted below.
      if (!(keeps_local_entries() && tnp_skip_local_addr_delete)) cancel_timers(ifl);
      for (tnp_neighbor &n : tnp_neighbor_table)
        if (n.nbr_addr != TNP_ADDR_NONE && n.nbr_ifl == ifl) tnp_neighbor_delete(&n);
      break;
    default:
      break;  // a change needs nothing of the table
  }
}

// ---- hellos -------------------------------------------------------------------------------

extern "C" void tnp_hello_send(struct ifl *ifl, int version) {
  if (tnp_disable_hello) return;
  struct tnp_neighbor *self = tnp_neighbor_lookup(tnp_local_addr, ifl);
  // Hellos are sent only from an interface that holds the engine's address as a local entry,
  // because MTU and hop count come from it.
  if (self == nullptr || !self->nbr_local) return;
  int e = version >= 2 ? kEntryV2 : kEntryV1;
  struct mbuf *m = m_gethead(M_NOWAIT, MT_DATA);
  if (m == nullptr) return;
  uint8_t *p = mtod(m, uint8_t *);
  p[0] = TNP_HELLO_INTERVAL_MS >> 8, p[1] = TNP_HELLO_INTERVAL_MS & 0xff;
  p[2] = TNP_HELLO_HOLD_MS >> 8, p[3] = TNP_HELLO_HOLD_MS & 0xff;
  int len = kHelloHead;
  // The engine's own address comes first, then the server addresses when they are set. With one
  // server address a version 3 hello is 4 + 2 * 8 = 20 bytes and a version 1 hello 4 + 2 * 4 = 12.
  const uint32_t addrs[] = {self->nbr_addr, tnp_addr_chassis_server, tnp_addr_virt_chassis_server};
  for (uint32_t a : addrs) {
    if (a == TNP_ADDR_NONE) continue;
    put_hello_entry(p + len, e, self->nbr_mtu, self->nbr_hopcount, a);
    len += e;
  }
  m->m_len = m->m_pkthdr.len = len;
  (void)tnp_output_internal(m, TNP_ADDR_BROADCAST, 0, TNP_PROTO_HELLO, ifl, nullptr, version);
}

extern "C" void tnp_hello_timeout(void *arg) {
  auto *ifl = static_cast<ifl_t *>(arg);
  // Older versions are sent only while somebody speaks them, whereas version 3 goes out every time
  // so that a new node can be discovered.
  if (tnp_neighbor_count[1] != 0) tnp_hello_send(ifl, 1);
  if (tnp_neighbor_count[2] != 0) tnp_hello_send(ifl, 2);
  tnp_hello_send(ifl, 3);
  if (if_timers *t = timers_of(ifl, false)) callout_reset(&t->hello, hz, tnp_hello_timeout, ifl);
}

extern "C" void tnp_expire_timeout(void *arg) {
  auto *ifl = static_cast<ifl_t *>(arg);
  // Entries with expiry 0 are passed over, and an entry lives through the second named in
  // nbr_expire because the comparison is strict. The timer runs every three seconds, so removal
  // can lag by about that long.
  if (!tnp_debug_mode) {
    for (tnp_neighbor &n : tnp_neighbor_table)
      if (n.nbr_addr != TNP_ADDR_NONE && n.nbr_ifl == ifl && n.nbr_expire != 0 && n.nbr_expire < time_uptime)
        tnp_neighbor_delete(&n);
  }
  if (if_timers *t = timers_of(ifl, false)) callout_reset(&t->expire, 3 * hz, tnp_expire_timeout, ifl);
}

extern "C" void tnp_hello_input(struct mbuf *m, const struct ether_header *eh) {
  ifl_t *ifl = ifl_lookup_index(m->m_pkthdr.rcvif);
  const struct tnp_hdr *th = mtod(m, const struct tnp_hdr *);
  int version = tnp_hdr_version(th->th_vp);
  int e = version >= 2 ? kEntryV2 : kEntryV1;
  int payload = be16(th->th_len);
  int hlen = tnp_hdr_len_of(th->th_vp);
  uint32_t server = server_addr();
  // At least one whole entry is required: 8 bytes of payload for version 1 and 12 for later ones.
  // The upper bound limits the work one packet can cause.
  if (tnp_disable_hello || ifl == nullptr || payload < kHelloHead + e || payload - kHelloHead > TNP_HELLO_MAX_ENTRIES * e) {
    m_freem(m);
    return;
  }
  m_adj(m, hlen);
  // The header is stripped by now, so the remaining length must cover the payload it announced.
  // m_pullup makes the payload contiguous for the plain reads below; when it fails it has freed
  // the chain itself and m is null.
  if (m->m_pkthdr.len < payload || (m->m_len < payload && (m = m_pullup(m, payload)) == nullptr)) {
    m_freem(m);
    return;
  }
  const uint8_t *p = mtod(m, const uint8_t *);
  int hold = p[2] << 8 | p[3];
  // Whole seconds: a hold time of 3500 ms gives time_uptime + 3. Every entry of the packet shares
  // this expiry.
  int32_t expire = static_cast<int32_t>(time_uptime + hold / 1000);
  // Only whole entries count: a trailing piece of one is not read.
  int entries = (payload - kHelloHead) / e;
  for (int i = 0; i < entries; i++) {
    struct tnp_hello_entry he = hello_entry(p + kHelloHead + i * e, e);
    // Searched across all interfaces, so a learnt address has one entry that moves to the better
    // path. The search can also hit this engine's own local entries, which tnp_neighbor_update
    // leaves unchanged because their expiry is 0.
    struct tnp_neighbor *n = tnp_neighbor_lookup(he.addr, nullptr);
    log_server_hello(he.addr, server);
    if (n == nullptr) {
      n = tnp_neighbor_add(&he, version, eh->ether_shost, expire, ifl, 0);
    } else if (tnp_detect_collisions && n->nbr_ifl != nullptr && n->nbr_ifl->ifl_index == ifl->ifl_index &&
               memcmp(n->nbr_lnkhdr.ether_dhost, eh->ether_shost, ETHER_ADDR_LEN) != 0) {
      // Two MACs claim one address on the same interface. The entry keeps the MAC it had, and the
      // break drops the remaining entries of this hello as well.
      const uint8_t *a = eh->ether_shost, *b = n->nbr_lnkhdr.ether_dhost;
      kern_log(LOG_ERR,
               "Duplicate tnp address %#x receievedon interface %d from mac %02x:%02x:%02x:%02x:%02x:%02x nb table "
               "mac address %02x:%02x:%02x:%02x:%02x:%02x\n",
               he.addr, static_cast<int>(ifl->ifl_index), a[0], a[1], a[2], a[3], a[4], a[5], b[0], b[1], b[2], b[3],
               b[4], b[5]);
      n->nbr_dup = 1;
      tnpstat.tnps[TNPSTAT_IN][TNPS_DUP_ADDR]++;
      break;
    } else {
      (void)tnp_neighbor_update(n, &he, version, eh->ether_shost, expire, ifl);
    }
    // Somebody else answers as server, so an engine that is not master and has no server address
    // yet takes the backup one. n is null when the table was full or the address belongs to
    // another partition.
    if (tnp_master_re != 1 && n != nullptr && tnp_addr_chassis_server == 0 && he.addr == server)
      (void)set_server_tnp_address((server & ~0x3fu) | TNP_NODE_BACKUP_SERVER);
  }
  m_freem(m);
}

// ---- presence bitmaps -------------------------------------------------------------------

extern "C" void tnp_set_re_presence(int present, uint32_t addr, const uint8_t *mac) {
  uint32_t chassis = tnp_addr_chassis(addr);
  if (chassis == TNP_CHASSIS_PARTITIONED)
    tnp_set_psd_re_presence_in_bitmap(present, addr, mac);
  else if (chassis <= 15)
    tnp_set_re_presence_in_bitmap(present, addr, mac);
}

extern "C" void tnp_neighbor_reset(void) {
  for (if_timers &t : timers)
    if (t.ifl != nullptr) cancel_timers(t.ifl);
  for (tnp_neighbor &n : tnp_neighbor_table) {
    // The queues are emptied but their mutexes and ready flags stay, in keeping with the rule that
    // a slot's mutex is initialised once.
    if (n.nbr_fragq_ready) {
      while (struct mbuf *m = ifq_dequeue(&n.nbr_fragq)) m_freem(m);
    }
    n.nbr_addr = TNP_ADDR_NONE;
    n.nbr_version = n.nbr_hopcount = 0;
    n.nbr_mtu = 0;
    n.nbr_ifl = nullptr;
    n.nbr_output = nullptr;
    n.nbr_expire = 0;
    n.nbr_lnkhdr = {};
    n.nbr_local = n.nbr_refresh = n.nbr_dup = 0;
  }
  for (uint64_t &c : tnp_neighbor_count) c = 0;
  tnp_re_presence_bitmap = tnp_re_master_bitmap = 0;
  tnp_psd_re_presence_bitmap = tnp_psd_re_master_bitmap = {};
  server_logs = 0;
}

// ---- sysctls -----------------------------------------------------------------------------

namespace {
int sysctl_tnp_neighbors(SYSCTL_HANDLER_ARGS) {
  (void)arg1, (void)arg2, (void)oidp;
  // The reply has a fixed size with unused places zero. Broadcast has an entry on each interface,
  // so duplicates are removed: 5, 3, 5 sorts to 3, 5, 5 and is returned as 3, 5, 0.
  uint32_t out[TNP_MAX_NEIGHBORS] = {};
  int n = 0;
  for (const tnp_neighbor &e : tnp_neighbor_table)
    if (e.nbr_addr != TNP_ADDR_NONE) out[n++] = e.nbr_addr;
  // Insertion sort: 160 entries at most, nearly sorted in practice.
  for (int i = 1; i < n; i++)
    for (int j = i; j > 0 && out[j - 1] > out[j]; j--) {
      uint32_t t = out[j];
      out[j] = out[j - 1];
      out[j - 1] = t;
    }
  int u = 0;
  for (int i = 0; i < n; i++)
    if (u == 0 || out[u - 1] != out[i]) out[u++] = out[i];
  // Squeezing out duplicates leaves old values behind the new end, which have to be zeroed or they
  // would show up as extra addresses.
  for (int i = u; i < n; i++) out[i] = 0;
  return SYSCTL_OUT(req, out, sizeof out);
}
}  // namespace

SYSCTL_DECL(_net_tnp);
SYSCTL_PROC(_net_tnp, OID_AUTO, neighbors, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0, sysctl_tnp_neighbors, "IU",
            "TNP neighbor addresses");
SYSCTL_UINT(_net_tnp, OID_AUTO, re_presence_bitmap, CTLFLAG_RD, &tnp_re_presence_bitmap, 0, "");
SYSCTL_UINT(_net_tnp, OID_AUTO, re_master_bitmap, CTLFLAG_RD, &tnp_re_master_bitmap, 0, "");
SYSCTL_OPAQUE(_net_tnp, OID_AUTO, psd_re_presence_bitmap, CTLFLAG_RD, &tnp_psd_re_presence_bitmap,
              sizeof(struct psd_re_bitmap_t), "psd_re_bitmap_t", "");
SYSCTL_OPAQUE(_net_tnp, OID_AUTO, psd_re_master_bitmap, CTLFLAG_RD, &tnp_psd_re_master_bitmap,
              sizeof(struct psd_re_bitmap_t), "psd_re_bitmap_t", "");
SYSCTL_INT(_net_tnp, OID_AUTO, tnp_disable_hello, CTLFLAG_RW, &tnp_disable_hello, 0, "");
SYSCTL_INT(_net_tnp, OID_AUTO, debug_mode, CTLFLAG_RW, &tnp_debug_mode, 0, "");
SYSCTL_UINT(_net_tnp, OID_AUTO, fpc_valid_bitmap, CTLFLAG_RW, &tnp_fpc_valid_bitmap, 0, "");
