// The zones behind packet buffers: mbufs, clusters, mbuf-with-cluster
// packets and the jumbo clusters, their constructors, the limits and
// cluster-shortage thresholds, the statistics record and the accounting of
// allocation failures.

#include "sys/bootparam.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/param.h"
#include "sys/domain.h"
#include "sys/eventhandler.h"
#include "sys/kenv.h"
#include "sys/kernel.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/protosw.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/vmmeter.h"

extern "C" {
// mbuf_init creates these in dependency order; mb_zone_str later identifies a zone by comparing
// its handle with them.
uma_zone_t zone_mbuf, zone_clust, zone_pack, zone_jumbop, zone_jumbo9, zone_jumbo16;
// The ms_mbufs and ms_clusters members are gauges: constructors add, destructors subtract, and the
// packet zone's init and fini correct for clusters that sit idle inside packet items.
struct mbstat mbstat;
// For the three jumbo limits 0 means that no maximum is set on the zone; for nmbufs it means that
// mbuf_init derives the value from nmbclusters.
int nmbclusters, nmbufs, nmbjumbop, nmbjumbo9, nmbjumbo16;
// Despite the names, the low threshold is the largest number of the three and the high one the
// smallest; see the arithmetic in mbuf_init.
int m_ncl_sys_thresh_low, m_ncl_sys_thresh_medium, m_ncl_sys_thresh_high;
}

const uint32_t null_ifl_idx = 0;
const uint32_t null_nh_idx = 0;

MALLOC_DEFINE(M_MBUF, "mbextcnt", "mbuf external storage counters");

SYSCTL_DECL(_kern_ipc);
SYSCTL_INT(_kern_ipc, OID_AUTO, nmbclusters, CTLFLAG_RW, &nmbclusters, 0, "Maximum number of mbuf clusters allowed");
SYSCTL_INT(_kern_ipc, OID_AUTO, nmbufs, CTLFLAG_RW, &nmbufs, 0, "Maximum number of mbufs allowed");
SYSCTL_INT(_kern_ipc, OID_AUTO, nmbjumbop, CTLFLAG_RW, &nmbjumbop, 0,
           "Maximum number of mbuf page size jumbo clusters allowed");
SYSCTL_INT(_kern_ipc, OID_AUTO, nmbjumbo9, CTLFLAG_RW, &nmbjumbo9, 0,
           "Maximum number of mbuf 9k jumbo clusters allowed");
SYSCTL_INT(_kern_ipc, OID_AUTO, nmbjumbo16, CTLFLAG_RW, &nmbjumbo16, 0,
           "Maximum number of mbuf 16k jumbo clusters allowed");
SYSCTL_STRUCT(_kern_ipc, OID_AUTO, mbstat, CTLFLAG_RD, &mbstat, mbstat, "Mbuf general information and statistics");

namespace {

constexpr uint32_t kMemPerCluster = 51200;  // one cluster per 50 KiB of memory
// The cap takes effect from 20000 * 51200 = 1,024,000,000 bytes of memory, so qrv_get_nmbclusters
// never returns more than 20640.
constexpr uint32_t kMemClusterCap = 20000;
constexpr uint32_t kMinClusters = 640;

// The mbuf zone's alignment mask: items on 256-byte boundaries.
constexpr int kMbufAlign = MBUF_SIZE - 1;

// Every field is written because a recycled mbuf still holds its last user's values. The tags
// pointer matters most: the destructors walk that chain whenever M_PKTHDR is set. m_data is
// pointed at the internal buffer, which a caller with an attached cluster has to undo.
void init_pkthdr(struct mbuf *m) {
  m->m_data = m->m_pktdat;
  m->m_pkthdr.rcvif = null_ifl_idx;
  m->m_pkthdr.nh_idx = 0;
  m->m_pkthdr.len = 0;
  m->m_pkthdr.pkt_word3 = 0;
  m->m_pkthdr.pkt_word4 = 0;
  m->m_pkthdr.pkt_word5 = 0;
  m->m_pkthdr.tags = nullptr;
}

// Translates a zone's item size into the external storage type recorded in the mbuf. Any other
// size panics, so a new cluster size needs a case here before mb_ctor_clust can attach it.
int cluster_kind(int size) {
  switch (size) {
    case MCLSIZE: return EXT_CLUST;
    case MJUMPAGE: return EXT_JUMBO_PAGE;
    case MJUM9K: return EXT_JUMBO_9K;
    case MJUM16K: return EXT_JUMBO_16K;
  }
  panic("unknown cluster size");
}

// The cluster zones share one constructor and destructor, and mb_ctor_clust tells them apart by
// item size alone. A limit of 0 or less creates the zone without a maximum.
uma_zone_t cluster_zone(uint32_t size, uint32_t flags, int limit) {
  const char *name = size == MJUMPAGE ? "mbuf_jumbo_pagesize" : size == MJUM9K ? "mbuf_jumbo_9k" : "mbuf_jumbo_16k";
  if (size == MCLSIZE) name = "mbuf_cluster";
  uma_zone_t z = uma_zcreate(name, size, mb_ctor_clust, mb_dtor_clust, nullptr, nullptr, UMA_ALIGN_PTR, flags);
  if (limit > 0) uma_zone_set_max(z, limit);
  return z;
}

}  // namespace

// ---- start-up ----------------------------------------------------------

extern "C" int qrv_get_nmbclusters(void) {
  // 64-bit: 4 GiB of memory or more must not wrap the product to a small number.
  uint64_t bytes = static_cast<uint64_t>(cnt.v_page_count) * PAGE_SIZE;
  // With 256 MiB the division gives 268435456 / 51200 = 5242, and adding the minimum makes 5882
  // clusters.
  uint64_t extra = bytes / kMemPerCluster;
  if (extra > kMemClusterCap) extra = kMemClusterCap;
  return static_cast<int>(extra + kMinClusters);
}

// The computed default comes first so that a kernel environment setting can replace it: maxusers
// of 32 gives 32 * 64 + 1024 = 3072. nmbufs gets no default here and stays 0 unless set, which
// mbuf_init relies on.
extern "C" void tunable_mbinit(void *) {
  nmbclusters = maxusers * 64 + 1024;
  getenv_int("kern.ipc.nmbclusters", &nmbclusters);
  getenv_int("kern.ipc.nmbufs", &nmbufs);
}
SYSINIT(tunable_mbinit, SI_SUB_TUNABLES, SI_ORDER_ANY, tunable_mbinit, nullptr);

extern "C" void mbuf_init(void *) {
  zone_mbuf = uma_zcreate("mbuf", sizeof(struct mbuf), mb_ctor_mbuf, mb_dtor_mbuf, nullptr, nullptr, kMbufAlign,
                          ZONE_MAXBUCKET);
  // Created without a maximum because nmbclusters is not final until it has been compared with the
  // memory-based floor below.
  zone_clust = cluster_zone(MCLSIZE, ZONE_REFCNT, 0);

  int floor = qrv_get_nmbclusters();
  // The floor also overrides a smaller value from the kernel environment. With a floor of 5882, a
  // setting of 3072 becomes 5882, and an unset nmbufs becomes 23528.
  if (nmbclusters < floor) nmbclusters = floor;
  if (nmbufs == 0) nmbufs = nmbclusters * 4;
  uma_zone_set_max(zone_mbuf, nmbufs);

  // The thresholds are shares of 15 percent of the clusters, rounded down at each step. For 5882
  // clusters b is 882, giving 837 for low, 617 for medium and 264 for high.
  int b = nmbclusters * 15 / 100;
  m_ncl_sys_thresh_low = static_cast<int>(static_cast<u_int>(b) * 95 / 100);
  m_ncl_sys_thresh_medium = static_cast<int>(static_cast<u_int>(b) * 70 / 100);
  m_ncl_sys_thresh_high = static_cast<int>(static_cast<u_int>(b) * 30 / 100);

  mtx_init(&mbuf_debug_lock, "mbuf debug", nullptr, MTX_DEF);
  if (nmbclusters > 0) uma_zone_set_max(zone_clust, nmbclusters);
  // A secondary zone draws its items from the mbuf zone's storage, so zone_mbuf must exist first.
  // zone_clust must exist too, since mb_zinit_pack takes a cluster from it for each item.
  zone_pack = uma_zsecond_create("mbuf_packet", mb_ctor_pack, mb_dtor_pack, mb_zinit_pack, mb_zfini_pack, zone_mbuf);
  zone_jumbop = cluster_zone(MJUMPAGE, ZONE_REFCNT, nmbjumbop);
  zone_jumbo9 = cluster_zone(MJUM9K, ZONE_REFCNT, nmbjumbo9);
  zone_jumbo16 = cluster_zone(MJUM16K, ZONE_REFCNT, nmbjumbo16);

  // The lambda only adapts the event's two-argument handler form to mb_reclaim, which takes one
  // argument.
  EVENTHANDLER_REGISTER(vm_lowmem, [](void *arg, int) { mb_reclaim(arg); }, nullptr, 0);

  mbstat = {};
  mbstat.ms_msize = MBUF_SIZE;
  mbstat.ms_clsize = MCLSIZE;
  mbstat.ms_minclsize = MCLMIN;
  mbstat.ms_mlen = MLEN;
  mbstat.ms_mhdrlen = MHDRLEN;
  mbstat.ms_numtypes = MT_NTYPES;
}
SYSINIT(mbuf, SI_SUB_MBUF, SI_ORDER_FIRST, mbuf_init, nullptr);

// ---- constructors and destructors ----------------------------------------

extern "C" int mb_ctor_mbuf(void *mem, int, void *arg, int) {
  auto *m = static_cast<struct mbuf *>(mem);
  auto *args = static_cast<struct mb_args *>(arg);
  // An MT_UNINIT request gets the memory as it is, with no field set and nothing counted. The
  // requester must set m_flags before freeing the mbuf, because mb_dtor_mbuf reads it.
  if (args->type == MT_UNINIT) return 0;
  m->m_next = nullptr;
  m->m_nextpkt = nullptr;
  m->m_len = 0;
  m->m_flags = args->flags;
  m->m_type = args->type;
  // A packet header occupies the front of the internal buffer, so data starts behind it at
  // m_pktdat; without one the whole of m_dat is available.
  if (args->flags & M_PKTHDR)
    init_pkthdr(m);
  else
    m->m_data = m->m_dat;
  mbstat.ms_mbufs++;
  return 0;
}

extern "C" void mb_dtor_mbuf(void *mem, int, void *) {
  auto *m = static_cast<struct mbuf *>(mem);
  // Without M_PKTHDR the bytes where the tags pointer would be are ordinary packet data and must
  // not be followed.
  if (m->m_flags & M_PKTHDR) m_tag_delete_chain(m, nullptr);
  mbstat.ms_mbufs--;
}

// The allocated item is the cluster itself. An mbuf passed as the argument gets the cluster
// attached as a side effect; with a null argument the cluster is merely counted, and the caller
// has to attach it.
extern "C" int mb_ctor_clust(void *mem, int size, void *arg, int) {
  if (auto *m = static_cast<struct mbuf *>(arg); m != nullptr) {
    int kind = cluster_kind(size);
    m->m_ext.ext_buf = static_cast<uint8_t *>(mem);
    m->m_data = m->m_ext.ext_buf;
    m->m_flags |= M_EXT;
    m->m_ext.ext_free = nullptr;
    m->m_ext.ext_args = nullptr;
    m->m_ext.ext_size = static_cast<uint32_t>(size);
    m->m_ext.ext_type = kind;
    m->m_ext.ext_refcnt = nullptr;
    m->m_pkthdr.nh_idx = 0;
  }
  mbstat.ms_clusters++;
  return 0;
}

extern "C" void mb_dtor_clust(void *, int, void *) { mbstat.ms_clusters--; }

extern "C" int mb_zinit_pack(void *mem, int, int how) {
  auto *m = static_cast<struct mbuf *>(mem);
  // Cleared first so that the check on the next line can tell whether mb_ctor_clust really
  // attached a cluster to this mbuf.
  m->m_ext.ext_buf = nullptr;
  if (uma_zalloc_arg(zone_clust, m, how) == nullptr || m->m_ext.ext_buf == nullptr) return ENOMEM;
  // Replaces the EXT_CLUST that mb_ctor_clust has just stored, marking the cluster as belonging to
  // a packet item rather than standing alone.
  m->m_ext.ext_type = EXT_PACK;
  mbstat.ms_clusters--;  // an idle packet item holds no cluster in use
  return 0;
}

extern "C" void mb_zfini_pack(void *mem, int) {
  auto *m = static_cast<struct mbuf *>(mem);
  uma_zfree_arg(zone_clust, m->m_ext.ext_buf, nullptr);
  m->m_ext.ext_buf = nullptr;
  mbstat.ms_clusters++;  // the cluster zone's destructor took one it never counted
}

// The cluster was attached by mb_zinit_pack and stays with the item from one use to the next, so
// only the per-use fields are set. M_EXT has to be added because the assignment replaces all the
// flags.
extern "C" int mb_ctor_pack(void *mem, int, void *arg, int) {
  auto *m = static_cast<struct mbuf *>(mem);
  auto *args = static_cast<struct mb_args *>(arg);
  m->m_next = nullptr;
  m->m_nextpkt = nullptr;
  m->m_len = 0;
  m->m_data = m->m_ext.ext_buf;
  m->m_flags = args->flags | M_EXT;
  m->m_type = args->type;
  m->m_ext.ext_refcnt = nullptr;
  if (args->flags & M_PKTHDR) {
    init_pkthdr(m);
    // init_pkthdr has just moved m_data to the internal buffer; this points it back at the
    // cluster.
    m->m_data = m->m_ext.ext_buf;
  }
  mbstat.ms_mbufs++;
  mbstat.ms_clusters++;
  return 0;
}

// Only the tags are released here. The cluster remains attached for the next mb_ctor_pack and is
// given back in mb_zfini_pack.
extern "C" void mb_dtor_pack(void *mem, int, void *) {
  auto *m = static_cast<struct mbuf *>(mem);
  if (m->m_flags & M_PKTHDR) m_tag_delete_chain(m, nullptr);
  mbstat.ms_mbufs--;
  mbstat.ms_clusters--;
}

// ---- reclaim and failures ----------------------------------------------

extern "C" void mb_reclaim(void *) {
  mbstat.ms_drains++;
  // Visits each protocol of each registered domain; the drain routine is optional, hence the null
  // test.
  for (struct domain *dp = domains; dp != nullptr; dp = dp->dom_next)
    for (struct protosw *pr = dp->dom_protosw; pr < dp->dom_protoswNPROTOSW; pr++)
      if (pr->pr_drain != nullptr) pr->pr_drain();
}

extern "C" const char *mb_zone_str(uma_zone_t zone) {
  if (zone == zone_mbuf) return "mbuf";
  if (zone == zone_pack) return "mbuf packet";
  if (zone == zone_clust) return "mbuf cluster";
  if (zone == zone_jumbop) return "mbuf jumbo 4K cluster";
  if (zone == zone_jumbo9) return "mbuf jumbo 9K cluster";
  if (zone == zone_jumbo16) return "mbuf jumbo 16K cluster";
  return "mbuf unknown";
}

namespace {
constexpr time_t kFailReportInterval = 60;  // seconds between two reports
// Counts failures of all zones together, including those that are not logged.
int fail_count;                             // since boot, never reset
struct timeval fail_last_report;

// A receive path short of clusters drops every frame that arrives, so
// buffers held by the protocols (fragments that never complete, packets
// waiting for neighbours, segments beyond a hole) would starve the link
// until they expire. A cluster shortage runs the protocols' drain routines,
// at most once a second, from the clock rather than where the shortage was
// seen: that caller may hold the locks the drain routines take.
struct callout reclaim_callout;
// True from scheduling until reclaim_run starts; it keeps mb_reclaim_soon from initialising a
// callout that is still pending.
bool reclaim_armed;
int reclaim_last;  // ticks of the last run; 0 before the first
void reclaim_run(void *) {
  reclaim_armed = false;
  // A tick count of exactly 0 is stored as 1, because 0 is reserved for "has not run yet".
  reclaim_last = ticks != 0 ? ticks : 1;
  mb_reclaim(nullptr);
}
}  // namespace

extern "C" void mb_reclaim_soon(void) {
  // With hz at 1000 and the last run at tick 5000, a shortage at tick 5400 is ignored and one at
  // tick 6000 schedules a new run.
  if (reclaim_armed || (reclaim_last != 0 && ticks - reclaim_last < hz)) return;
  reclaim_armed = true;
  callout_init(&reclaim_callout, 0);
  (void)callout_reset(&reclaim_callout, 1, reclaim_run, nullptr);
}

extern "C" void mb_uma_zalloc_fail(uma_zone_t zone, struct mb_args *, int) {
  // Only shortages of standard clusters, alone or in packets, start a drain; failures of the plain
  // mbuf and jumbo zones are just counted and reported.
  if (zone == zone_clust || zone == zone_pack) mb_reclaim_soon();
  struct timeval now;
  getmicrouptime(&now);
  time_t since = now.tv_sec - fail_last_report.tv_sec;
  fail_count++;
  // The first failure is always logged. If it comes at 100 seconds of uptime and 40 more follow by
  // 130, those stay silent, and the next at 165 logs count 42. The interval is shared, so the
  // message names only the zone that failed at that moment.
  if (fail_count != 1 && since < kFailReportInterval) return;
  kern_log(LOG_ERR, "%s zone alloc fail: (count %d)\n", mb_zone_str(zone), fail_count);
  fail_last_report = now;
}
