// Kernel malloc: typed allocations on the zone allocator. Small requests go
// to thirteen size-class zones, large ones become whole pages; every type
// keeps per-CPU counts, and a daemon measures each type against a ceiling
// of half the kernel memory map once a second.

#include "ddb/ddb.h"
#include "sys/bootparam.h"
#include "sys/errno.h"
#include "sys/kenv.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/kthread.h"
#include "sys/mutex.h"
#include "sys/param.h"
#include "sys/priority.h"
#include "sys/sbuf.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/vmmeter.h"
#include "vm/uma.h"
#include "vm/uma_int.h"
#include "vm/vm_kern.h"
#include "vm/vm_map.h"

// M_RNODE, M_ITABLE16, M_ITABLE32 and M_INDEXBUCKET are defined with the
// trees and tables that use them.
MALLOC_DEFINE(M_CACHE, "cache", "Various Dynamically allocated caches");
MALLOC_DEFINE(M_DEVBUF, "devbuf", "device driver memory");
MALLOC_DEFINE(M_TEMP, "temp", "misc temporary data buffers");
MALLOC_DEFINE(M_IP6OPT, "ip6opt", "IPv6 options");
MALLOC_DEFINE(M_IP6NDP, "ip6ndp", "IPv6 Neighbor Discovery");
MALLOC_DEFINE(M_IN6IFMULTI, "in6ifmulti", "IPv6 interface multicast");
MALLOC_DEFINE(M_IN6GRENTRY, "in6grentry", "IPv6 group entry");
MALLOC_DEFINE(M_IFTABLE, "iftable", "interface table");
MALLOC_DEFINE(M_IFLOGICAL, "iflogical", "logical interface");
MALLOC_DEFINE(M_IFFAMILY, "iffamily", "interface family");
MALLOC_DEFINE(M_RTNEXTHOP, "rtnexthop", "route next hop");
MALLOC_DEFINE(M_METRICS, "metrics", "route metrics");
MALLOC_DEFINE(M_INIFMULTI, "inifmulti", "IPv4 interface multicast");
MALLOC_DEFINE(M_INGRENTRY, "ingrentry", "IPv4 group entry");
MALLOC_DEFINE(M_RCACHE, "rcache", "route cache");
MALLOC_DEFINE(M_IFLIST, "iflist", "interface list");
MALLOC_DEFINE(M_TAGNH, "tagnh", "tag next hop");
MALLOC_DEFINE(M_IFDEVICE, "ifdevice", "interface device");
MALLOC_DEFINE(M_IFSTAT, "ifstat", "interface statistics");
MALLOC_DEFINE(M_RTDATA, "rtdata", "route data");
MALLOC_DEFINE(M_KTRACER, "ktracer", "kernel tracer");
MALLOC_DEFINE(M_IPFW, "ipfw", "firewall");
MALLOC_DEFINE(M_IFMADDR, "ifmaddr", "interface multicast address");
MALLOC_DEFINE(M_RTABLE, "rtable", "route table");
MALLOC_DEFINE(M_SYSCTL, "sysctl", "sysctl data");
MALLOC_DEFINE(M_IFADDR, "ifaddr", "interface address");
MALLOC_DEFINE(M_SOCKET, "socket", "socket structure");
MALLOC_DEFINE(M_RXLABEL, "rxlabel", "receive label");
MALLOC_DEFINE(M_SECA, "mkey", "security association");
MALLOC_DEFINE(M_PFEIPC, "pfe_ipc", "forwarding engine messages");
MALLOC_DEFINE(M_AUX, "maux", "mbuf auxiliary data");
MALLOC_DEFINE(M_IFSTATE, "ifstate", "interface state");
MALLOC_DEFINE(M_LOGICALROUTER, "lr", "logical router");
MALLOC_DEFINE(M_DULVO, "dulvo", "dulvo");
MALLOC_DEFINE(M_IFSERVICE, "ifservice", "interface service");
MALLOC_DEFINE(M_IFFCLASSSTAT, "iffclassstat", "family class statistics");
MALLOC_DEFINE(M_L2TP, "l2tp", "L2TP");
MALLOC_DEFINE(M_PIC, "pic", "service card");
MALLOC_DEFINE(M_PFESTAT, "pfestat", "forwarding engine statistics");
MALLOC_DEFINE(M_IFFRSTAT, "iffrstat", "family frame relay statistics");
MALLOC_DEFINE(M_DESTPROF, "destprof", "destination profile");
MALLOC_DEFINE(M_IPPOOL, "ippool", "address pool");
MALLOC_DEFINE(M_GENCFG, "gencfg", "generic configuration");
MALLOC_DEFINE(M_DIALERFLTLIST, "dialerFltList", "dialer filter list");
MALLOC_DEFINE(M_ISONH, "iso_ether_nh", "ISO Ethernet next hop");
MALLOC_DEFINE(M_ND6INTFNH, "nd6intfnh", "neighbor discovery next hop");
MALLOC_DEFINE(M_PLEV, "plev", "process events");
MALLOC_DEFINE(M_IDL_DECODE, "idl", "message decoding");
MALLOC_DEFINE(M_IFLPOLSTAT, "ifpolstats", "logical interface policer statistics");
MALLOC_DEFINE(M_RTSMSG, "rtsmsg", "routing socket message");
MALLOC_DEFINE(M_VLAN, "vlan", "VLAN");
MALLOC_DEFINE(M_FDBNH, "fdbnh", "forwarding database next hop");
MALLOC_DEFINE(M_KSDB_CLIENT, "ksdbc", "kernel database client");
MALLOC_DEFINE(M_KSDB_SERVICE, "ksdbs", "kernel database service");
MALLOC_DEFINE(M_IFBD, "InterFaceBridgeDomain", "interface bridge domain");
MALLOC_DEFINE(M_BRIDGE_DOMAIN, "Bridge Domain", "bridge domain");
MALLOC_DEFINE(M_MESH_GROUP, "mesh-group", "mesh group");
MALLOC_DEFINE(M_ANALYZER, "analyzer", "analyzer");
MALLOC_DEFINE(M_IFL_QSTAT, "ifl_qstats", "logical interface queue statistics");
MALLOC_DEFINE(M_IFL_ST_CTL, "ifl_st_ctl", "logical interface statistics control");
MALLOC_DEFINE(M_IFL_TLV_INFO, "ifl_tlv_info", "logical interface TLV information");
MALLOC_DEFINE(M_COMP_MRT, "comp-mrt", "composite multicast route");
MALLOC_DEFINE(M_FAB_MC_GRP, "fmgrp", "fabric multicast group");
MALLOC_DEFINE(M_SAMPLE, "sample", "sampling");
MALLOC_DEFINE(M_FREE, "free", "should be on free list");

extern "C" int nmbclusters;  // the mbuf cluster limit

struct malloc_type *kmemstatistics;
int kmemcount;
int malloc_gc_enabled;
u_int vm_kmem_size, vm_kmem_size_max, vm_kmem_size_scale;
u_int vm_kmem_mt_max, vm_kmem_des_free, vm_kmem_mt_used_max_percent;
time_t t_malloc_fail, t_qrv_kmem_reclaim_called;
u_int qrv_kmem_reclaim_count;
time_t mt_severe_prevtime;
u_int mt_severe_count;
int vm_kmemd_needed;  // wait channel of the kernel-memory daemon

namespace {

constexpr u_int kKmemSizeMax = 0x23a00000;
constexpr u_int kKmemSizeScale = 3;
constexpr u_int kKmemBase = 0xc00000;  // bytes added to the cluster space
constexpr unsigned long kMaxZalloc = 4096;
constexpr int kMinAllocShift = 4;
constexpr size_t kLargestMalloc = 0x7fffffffu & ~size_t(PAGE_MASK);

struct mtx malloc_mtx;
uma_zone_t mt_zone;

struct kmemzone {
  u_int size;
  const char *name;
  uma_zone_t zone;
};
kmemzone kmemzones[] = {
    {16, "16", nullptr},   {32, "32", nullptr},   {64, "64", nullptr},     {96, "96", nullptr},
    {112, "112", nullptr}, {128, "128", nullptr}, {160, "160", nullptr},   {256, "256", nullptr},
    {272, "272", nullptr}, {512, "512", nullptr}, {1024, "1024", nullptr}, {2048, "2048", nullptr},
    {4096, "4096", nullptr},
};
constexpr int kNumZones = static_cast<int>(nitems(kmemzones));

// kmemsize[k]: the smallest class of at least 16 * k bytes.
uint8_t kmemsize[kMaxZalloc / 16 + 1];

void build_kmemsize() {
  int i = 0;
  for (int indx = 0; indx < kNumZones; indx++)
    for (; static_cast<u_int>(i) <= kmemzones[indx].size >> kMinAllocShift; i++)
      kmemsize[i] = static_cast<uint8_t>(indx);
}

struct malloc_type_stats *curstats(struct malloc_type *type) { return &type->stats[0]; }

// The old footprint of an allocation, from its slab.
unsigned long alloc_size(uma_slab_t slab) {
  return (slab->flags & SLAB_MALLOC) ? slab->size : slab->keg->size;
}

}  // namespace

// ---- sizing --------------------------------------------------------------

// Sizes the kernel memory map from the physical page count, the cluster
// limit and the tunables, in their order of precedence.
extern "C" void kmem_size_init(u_int pages, int clusters, const struct kmem_tunables *t) {
  vm_kmem_size = static_cast<u_int>(clusters) * PAGE_SIZE + kKmemBase;
  vm_kmem_size_scale = t->have_scale ? t->scale : kKmemSizeScale;
  if (vm_kmem_size_scale != 0 && pages / vm_kmem_size_scale > vm_kmem_size / PAGE_SIZE)
    vm_kmem_size = (pages / vm_kmem_size_scale) * PAGE_SIZE;
  vm_kmem_size_max = t->have_max ? t->max : kKmemSizeMax;
  if (vm_kmem_size_max != 0 && vm_kmem_size >= vm_kmem_size_max) vm_kmem_size = vm_kmem_size_max;
  if (t->have_old_size) {
    vm_kmem_size = t->old_size;
    printf("kern.vm.kmem.size is now called vm.kmem_size!\n");
  }
  if (t->have_size) vm_kmem_size = t->size;
  if (vm_kmem_size / (2 * PAGE_SIZE) > pages) vm_kmem_size = pages * 2 * PAGE_SIZE;
  vm_kmem_mt_max = vm_kmem_size / 2;
  vm_kmem_map_free = vm_kmem_size;
  vm_kmem_des_free = vm_kmem_size / 5;
}

namespace {
// The VM start-up of a booted kernel has started the zones before the
// first allocation. Only a kernel that boots no board (unit tests) gets here
// without them: it takes its boot pages from its early kernel memory.
void start_zones() {
  if (uma_started()) return;
  if (vm_page_startup_uma == nullptr) panic("kmeminit: kernel memory asked for before the VM start-up");
  vm_page_startup_uma();
}
}  // namespace

extern "C" void kmeminit(void *) {
  if (mt_zone != nullptr) return;  // already started on an early first use
  start_zones();
  mtx_init(&malloc_mtx, "malloc", nullptr, MTX_DEF);
  struct kmem_tunables t = {};
  u_long v;
  if ((t.have_scale = getenv_ulong("vm.kmem_size_scale", &v))) t.scale = static_cast<u_int>(v);
  if ((t.have_max = getenv_ulong("vm.kmem_size_max", &v))) t.max = static_cast<u_int>(v);
  if ((t.have_old_size = getenv_ulong("kern.vm.kmem.size", &v))) t.old_size = static_cast<u_int>(v);
  if ((t.have_size = getenv_ulong("vm.kmem_size", &v))) t.size = static_cast<u_int>(v);
  kmem_size_init(cnt.v_page_count, nmbclusters, &t);
  init_param3(vm_kmem_size / PAGE_SIZE);
  vm_offset_t lo, hi;
  kmem_map = kmem_suballoc(kernel_map, &lo, &hi, vm_kmem_size);
  kmem_map->system_map = 1;
  uma_startup2();
  mt_zone = uma_zcreate("mt_zone", sizeof(struct malloc_type_stats), nullptr, nullptr, nullptr, nullptr,
                        UMA_ALIGN_PTR, ZONE_MALLOC);
  build_kmemsize();
  for (auto &kz : kmemzones)
    kz.zone = uma_zcreate(kz.name, kz.size, nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR, ZONE_MALLOC);
}
SYSINIT(kmem, SI_SUB_KMEM, SI_ORDER_FIRST, kmeminit, nullptr);

// Starts the allocator on its first use when no start-up has run it (unit
// tests, and code that runs before the records): the page start-up, kmeminit
// and every static type record, as the start-up driver would.
extern "C" void uma_kmem_bootstrap(void) {
  static bool running;
  if (running) return;
  running = true;
  start_zones();
  kmeminit(nullptr);
  struct sysinit **sipp;
  SET_FOREACH(sipp, sysinit_set) {
    if ((*sipp)->func == sysinit_func<malloc_init>()) malloc_init(const_cast<void *>((*sipp)->udata));
  }
}

// ---- registration ----------------------------------------------------------

extern "C" void malloc_init(void *data) {
  auto *type = static_cast<struct malloc_type *>(data);
  if (__predict_false(mt_zone == nullptr)) uma_kmem_bootstrap();
  if (type->stats != nullptr) return;  // registered on an early first use
  type->stats = static_cast<struct malloc_type_stats *>(uma_zalloc(mt_zone, M_WAITOK | M_ZEROFILL));
  mtx_guard g(&malloc_mtx);
  type->next = kmemstatistics;
  kmemstatistics = type;
  kmemcount++;
}

extern "C" void malloc_uninit(void *data) {
  auto *type = static_cast<struct malloc_type *>(data);
  struct malloc_type_stats *mts = type->stats;
  if (mts == nullptr) return;
  mtx_lock(&malloc_mtx);
  type->stats = nullptr;
  if (kmemstatistics == type) {
    kmemstatistics = type->next;
  } else {
    for (struct malloc_type *t = kmemstatistics; t->next != nullptr; t = t->next) {
      if (t->next == type) {
        t->next = type->next;
        break;
      }
    }
  }
  type->next = nullptr;
  kmemcount--;
  mtx_unlock(&malloc_mtx);
  auto allocs = static_cast<int32_t>(mts->num_allocs - mts->num_frees);
  auto bytes = static_cast<int32_t>(mts->bytes_alloced - mts->bytes_freed);
  if (allocs > 0 || bytes > 0)
    printf("Warning: memory type %s leaked memory on destroy (%ld allocations, %ld bytes leaked).\n",
           type->short_name, static_cast<long>(allocs), static_cast<long>(bytes));
  uma_zfree_arg(mt_zone, mts, vtoslab(reinterpret_cast<vm_offset_t>(mts)));
}

// ---- accounting ------------------------------------------------------------

extern "C" void malloc_type_zone_allocated(struct malloc_type *type, unsigned long size, int zindx) {
  critical_enter();
  struct malloc_type_stats *mts = curstats(type);
  if (size > 0) {
    mts->bytes_alloced += size;
    mts->num_allocs++;
  }
  if (zindx != -1) mts->class_mask |= 1ull << zindx;
  critical_exit();
}

extern "C" void malloc_type_allocated(struct malloc_type *type, unsigned long size) {
  if (size > 0) malloc_type_zone_allocated(type, size, -1);
}

extern "C" void malloc_type_freed(struct malloc_type *type, unsigned long size) {
  critical_enter();
  struct malloc_type_stats *mts = curstats(type);
  mts->bytes_freed += size;
  mts->num_frees++;
  critical_exit();
}

extern "C" int malloc_last_fail(void) { return static_cast<int>(time_uptime - t_malloc_fail); }

extern "C" unsigned long malloc_size_in_bucket(unsigned long size) {
  if (size > kMaxZalloc) return round_page(size);
  return kmemzones[kmemsize[(size + 15) >> kMinAllocShift]].size;
}

extern "C" unsigned long malloc_type_mem_used(struct malloc_type *type) {
  int64_t used = 0;
  if (type->stats == nullptr) return 0;
  for (int i = 0; i < 1; i++)
    used += static_cast<int64_t>(type->stats[i].bytes_alloced - type->stats[i].bytes_freed);
  return used > 0 ? static_cast<unsigned long>(used) : 0;
}

extern "C" int malloc_type_mem_severe(struct malloc_type *type) {
  return malloc_type_mem_used(type) > vm_kmem_mt_max;
}

// ---- allocation ------------------------------------------------------------

extern "C" void *malloc(size_t size, struct malloc_type *type, int flags) {
  if (__predict_false(mt_zone == nullptr)) uma_kmem_bootstrap();
  KASSERT(type->magic == M_MAGIC, ("malloc: bad malloc type magic"));
  void *va;
  if (__predict_false(size > kLargestMalloc)) {
    // Larger than any map can hold (and than a slab header can record).
    if (flags & M_NOWAIT) {
      t_malloc_fail = time_uptime;
      return nullptr;
    }
    panic("kmem_malloc(%ld): kmem_map too small: %ld total allocated", static_cast<long>(size),
          static_cast<long>(kmem_map->map_size));
  }
  if (size > kMaxZalloc) {
    size = round_page(size);
    va = uma_large_malloc(static_cast<int>(size), flags);
    if (va != nullptr) malloc_type_allocated(type, size);
  } else {
    if (size & ((1 << kMinAllocShift) - 1)) size = (size & ~((1 << kMinAllocShift) - 1)) + (1 << kMinAllocShift);
    int indx = kmemsize[size >> kMinAllocShift];
    uma_zone_t zone = kmemzones[indx].zone;
    va = uma_zalloc_arg(zone, nullptr, flags);
    malloc_type_zone_allocated(type, va != nullptr ? zone->keg->size : 0, indx);
  }
  if ((flags & M_WAITOK) == 0 && va == nullptr) t_malloc_fail = time_uptime;
  return va;
}

extern "C" void free(void *addr, struct malloc_type *type) {
  if (addr == nullptr) return;
  vm_offset_t page = trunc_page(reinterpret_cast<vm_offset_t>(addr));
  uma_slab_t slab = vtoslab(page);
  if (slab == nullptr)
    panic("free: address %p(%p) has not been allocated.\n", addr, reinterpret_cast<void *>(page));
  unsigned long size = alloc_size(slab);
  if (slab->flags & SLAB_MALLOC)
    uma_large_free(slab);
  else
    uma_zfree_arg(zone_list::of(slab->keg->zones).first(), addr, slab);
  malloc_type_freed(type, size);
}

extern "C" void *realloc(void *addr, size_t size, struct malloc_type *type, int flags) {
  if (addr == nullptr) return malloc(size, type, flags);
  uma_slab_t slab = vtoslab(trunc_page(reinterpret_cast<vm_offset_t>(addr)));
  if (slab == nullptr) panic("realloc: address %p out of range", addr);
  unsigned long alloc = alloc_size(slab);
  if (size <= alloc && (size > (alloc >> 1) || alloc == (1 << kMinAllocShift))) return addr;
  void *newaddr = malloc(size, type, flags);
  if (newaddr == nullptr) return nullptr;
  bcopy(addr, newaddr, MIN(size, alloc));
  free(addr, type);
  return newaddr;
}

extern "C" void *reallocf(void *addr, size_t size, struct malloc_type *type, int flags) {
  void *mem = realloc(addr, size, type, flags);
  if (mem == nullptr) free(addr, type);
  return mem;
}

// ---- per-type limits and the daemon ---------------------------------------

extern "C" void malloc_check_kmem_types(void) {
  u_int threshold = (vm_kmem_mt_max / 100) * 80;
  unsigned long largest = 0;
  mtx_lock(&malloc_mtx);
  for (struct malloc_type *type = kmemstatistics; type != nullptr; type = type->next) {
    unsigned long used = malloc_type_mem_used(type);
    if (type->high_water < used) type->high_water = static_cast<uint32_t>(used);
    if (used > largest) largest = used;
    if (used <= threshold) continue;
    time_t now = time_uptime;
    mt_severe_count++;
    if (mt_severe_count == 1 || now - mt_severe_prevtime >= 60) {
      kern_log(5, "kmem type %s using %dK, %s limit %uK\n", type->short_name, static_cast<int>(used / 1024),
               used >= vm_kmem_mt_max ? "exceeding" : "approaching", vm_kmem_mt_max / 1024);
      mt_severe_prevtime = now;
    }
  }
  mtx_unlock(&malloc_mtx);
  if (vm_kmem_mt_max / 1024 != 0)
    vm_kmem_mt_used_max_percent = static_cast<u_int>(((largest / 1024) * 100) / (vm_kmem_mt_max / 1024));
}

// One pass of the kernel-memory daemon.
extern "C" void vm_kmemd_pass(void) {
  malloc_check_kmem_types();
  if (vm_kmem_map_free <= vm_kmem_des_free) {
    t_qrv_kmem_reclaim_called = time_uptime;
    qrv_kmem_reclaim_count++;
    mtx_lock(&Giant);
    uma_reclaim();
    mtx_unlock(&Giant);
  }
}

// The kernel-memory daemon ("vmkmemdaemon"): a pass when asked, or once a
// second.
extern "C" void vm_kmemd(void) {
  for (;;) {
    vm_kmemd_pass();
    msleep(&vm_kmemd_needed, nullptr, PVM, "psleep", hz);
  }
}

struct proc *vmkmemproc;
static const struct kproc_record vmkmemd_kp = {"vmkmemdaemon", vm_kmemd, &vmkmemproc};
SYSINIT(vmkmemd, SI_SUB_KTHREAD_LATE, SI_ORDER_ANY, kproc_start, &vmkmemd_kp);

// ---- statistics ------------------------------------------------------------

namespace {

void sum_stats(struct malloc_type *type, uint64_t *allocs, uint64_t *frees, uint64_t *alloced, uint64_t *freed,
               uint64_t *mask) {
  *allocs = *frees = *alloced = *freed = *mask = 0;
  for (int i = 0; i < 1; i++) {
    const struct malloc_type_stats *mts = &type->stats[i];
    *allocs += mts->num_allocs;
    *frees += mts->num_frees;
    *alloced += mts->bytes_alloced;
    *freed += mts->bytes_freed;
    *mask |= mts->class_mask;
  }
}

int sysctl_kern_malloc(SYSCTL_HANDLER_ARGS) {
  mtx_lock(&malloc_mtx);
  int cnt = kmemcount;
  mtx_unlock(&malloc_mtx);
  size_t buflen = (cnt + 1) * 128;
  auto *buf = static_cast<char *>(malloc(buflen, M_TEMP, M_WAITOK | M_ZEROFILL));
  struct sbuf sbuf;
  struct sbuf *sb = sbuf_new(&sbuf, buf, static_cast<int>(buflen), SB_FIXEDLEN);
  mtx_lock(&malloc_mtx);
  sbuf_printf(sb, "\n        Type  InUse MemUse HighUse Requests  Size(s)\n");
  int n = 0;
  for (struct malloc_type *type = kmemstatistics; type != nullptr && n < cnt; type = type->next, n++) {
    uint64_t allocs, frees, alloced, freed, mask;
    sum_stats(type, &allocs, &frees, &alloced, &freed, &mask);
    unsigned long inuse = frees < allocs ? allocs - frees : 0;
    unsigned long memuse = alloced > freed ? howmany(alloced - freed, 1024) : 0;
    sbuf_printf(sb, "%13s%6lu%6luK       -%9llu", type->short_name, inuse, memuse,
              static_cast<unsigned long long>(allocs));
    bool first = true;
    for (int i = 0; i < kNumZones; i++) {
      if ((mask & (1ull << i)) == 0) continue;
      sbuf_printf(sb, "%s%s", first ? "  " : ",", kmemzones[i].name);
      first = false;
    }
    sbuf_printf(sb, "\n");
  }
  sbuf_finish(sb);
  mtx_unlock(&malloc_mtx);
  int error = SYSCTL_OUT(req, sbuf_data(sb), sbuf_len(sb));
  sbuf_delete(sb);
  free(buf, M_TEMP);
  return error;
}

// The records of "kern.malloc_stats": little-endian, fixed width.
struct malloc_type_stream_header {
  uint32_t mtsh_version;
  uint32_t mtsh_maxcpus;
  uint32_t mtsh_count;
  uint32_t mtsh_pad;
};
static_assert(sizeof(malloc_type_stream_header) == 16);
constexpr size_t kTypeNameLen = 32;
constexpr size_t kTypeRecord = kTypeNameLen + sizeof(struct malloc_type_stats);
static_assert(kTypeRecord == 96);

int sysctl_kern_malloc_stats(SYSCTL_HANDLER_ARGS) {
  int cnt;
  size_t buflen;
  char *buffer;
  for (;;) {
    mtx_lock(&malloc_mtx);
    cnt = kmemcount;
    mtx_unlock(&malloc_mtx);
    buflen = cnt * kTypeRecord + sizeof(malloc_type_stream_header) + 1;
    buffer = static_cast<char *>(malloc(buflen, M_TEMP, M_WAITOK | M_ZEROFILL));
    mtx_lock(&malloc_mtx);
    if (kmemcount <= cnt) break;
    mtx_unlock(&malloc_mtx);
    free(buffer, M_TEMP);
  }
  struct sbuf sbuf;
  struct sbuf *sb = sbuf_new(&sbuf, buffer, static_cast<int>(buflen), SB_FIXEDLEN);
  malloc_type_stream_header hdr = {1, 1, static_cast<uint32_t>(kmemcount), 0};
  bool ok = sbuf_bcat(sb, &hdr, sizeof(hdr)) == 0;
  for (struct malloc_type *type = kmemstatistics; ok && type != nullptr; type = type->next) {
    char name[kTypeNameLen] = {};
    strlcpy(name, type->short_name, sizeof(name));
    ok = sbuf_bcat(sb, name, sizeof(name)) == 0 && sbuf_bcat(sb, type->stats, sizeof(struct malloc_type_stats)) == 0;
  }
  mtx_unlock(&malloc_mtx);
  int error = ENOMEM;
  if (ok) {
    sbuf_finish(sb);
    error = SYSCTL_OUT(req, sbuf_data(sb), sbuf_len(sb));
  }
  sbuf_delete(sb);
  free(buffer, M_TEMP);
  return error;
}

}  // namespace

extern "C" void db_show_malloc(void) {
  db_printf("%18s %12s %12s %12s\n", "Type", "Allocs", "Frees", "Used");
  for (struct malloc_type *type = kmemstatistics; type != nullptr; type = type->next) {
    uint64_t allocs, frees, alloced, freed, mask;
    sum_stats(type, &allocs, &frees, &alloced, &freed, &mask);
    db_printf("%18s %12ju %12ju %12ju\n", type->short_name, static_cast<uintmax_t>(allocs),
           static_cast<uintmax_t>(frees), static_cast<uintmax_t>(allocs - frees));
  }
}

SYSCTL_UINT(_vm, OID_AUTO, kmem_size, CTLFLAG_RD, &vm_kmem_size, 0, "Size of kernel memory");
SYSCTL_UINT(_vm, OID_AUTO, kmem_size_max, CTLFLAG_RD, &vm_kmem_size_max, 0, "Maximum size of kernel memory");
SYSCTL_UINT(_vm, OID_AUTO, kmem_size_scale, CTLFLAG_RD, &vm_kmem_size_scale, 0,
            "Scale factor for kernel memory size");
SYSCTL_UINT(_vm, OID_AUTO, kmem_map_free, CTLFLAG_RD, &vm_kmem_map_free, 0, "Size of free kernel memory ");
SYSCTL_UINT(_vm, OID_AUTO, kmem_mt_used_max_percent, CTLFLAG_RD, &vm_kmem_mt_used_max_percent, 0,
            "max percent usage of kmem by a memory type");
SYSCTL_OID(_kern, OID_AUTO, malloc, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0, sysctl_kern_malloc, "A",
           "Malloc Stats");
SYSCTL_PROC(_kern, OID_AUTO, malloc_stats, CTLFLAG_RD | CTLTYPE_STRUCT, nullptr, 0, sysctl_kern_malloc_stats,
            "s,malloc_type_ustats", "Return malloc types");
SYSCTL_INT(_kern, OID_AUTO, malloc_count, CTLFLAG_RD, &kmemcount, 0, "Count of kernel malloc types");

namespace {
void show_malloc(db_expr_t, bool, db_expr_t, const char *) { db_show_malloc(); }
}  // namespace
DB_SHOW_COMMAND_RECORD(malloc, show_malloc);
