#pragma once
// Typed kernel memory: every allocation is charged to a malloc type, a
// named account declared by the subsystem that owns it.

#include "sys/kernel.h"
#include "sys/types.h"

#define M_NOWAIT 0x0001
#define M_WAITOK 0x0002
#define M_ZEROFILL 0x0100
#define M_ZERO M_ZEROFILL
#define M_NOVMPAGES 0x0200
#define M_USE_RESERVE 0x0400  // may dip into the page reserve

#define M_MAGIC 0x3454f8e9u

// One CPU slot's counts of a type; the statistics block is one per slot.
struct malloc_type_stats {
  uint64_t bytes_alloced;
  uint64_t bytes_freed;
  uint64_t num_allocs;
  uint64_t num_frees;
  uint64_t class_mask;  // bit i: a request went to size class i
  uint64_t reserved[3];
};
static_assert(sizeof(struct malloc_type_stats) == 64);

struct malloc_type {
  struct malloc_type *next;  // in kmemstatistics
  uint32_t reserved1[3];
  uint64_t reserved2;
  uint32_t high_water;       // bytes, kept by the kernel-memory daemon
  uint32_t magic;
  const char *short_name;
  struct malloc_type_stats *stats;  // none while the type is not registered
  uint32_t reserved3[7];
};

__BEGIN_DECLS
void malloc_init(void *type);
void malloc_uninit(void *type);
__END_DECLS

#define MALLOC_DEFINE(type, shortdesc, longdesc)                                           \
  struct malloc_type type[1] = {{nullptr, {0, 0, 0}, 0, 0, M_MAGIC, shortdesc, nullptr, {}}}; \
  SYSINIT(type##_init, SI_SUB_KMEM, SI_ORDER_SECOND, malloc_init, type)

#define MALLOC_DECLARE(type) extern struct malloc_type type[1]

// Types declared together with the allocator.
MALLOC_DECLARE(M_CACHE);
MALLOC_DECLARE(M_DEVBUF);
MALLOC_DECLARE(M_TEMP);
MALLOC_DECLARE(M_IP6OPT);
MALLOC_DECLARE(M_IP6NDP);
MALLOC_DECLARE(M_IN6IFMULTI);
MALLOC_DECLARE(M_IN6GRENTRY);
MALLOC_DECLARE(M_IFTABLE);
MALLOC_DECLARE(M_IFLOGICAL);
MALLOC_DECLARE(M_IFFAMILY);
MALLOC_DECLARE(M_RTNEXTHOP);
MALLOC_DECLARE(M_METRICS);
MALLOC_DECLARE(M_INIFMULTI);
MALLOC_DECLARE(M_INGRENTRY);
MALLOC_DECLARE(M_RNODE);
MALLOC_DECLARE(M_RCACHE);
MALLOC_DECLARE(M_IFLIST);
MALLOC_DECLARE(M_TAGNH);
MALLOC_DECLARE(M_IFDEVICE);
MALLOC_DECLARE(M_IFSTAT);
MALLOC_DECLARE(M_RTDATA);
MALLOC_DECLARE(M_KTRACER);
MALLOC_DECLARE(M_IPFW);
MALLOC_DECLARE(M_IFMADDR);
MALLOC_DECLARE(M_RTABLE);
MALLOC_DECLARE(M_SYSCTL);
MALLOC_DECLARE(M_IFADDR);
MALLOC_DECLARE(M_SOCKET);
MALLOC_DECLARE(M_RXLABEL);
MALLOC_DECLARE(M_SECA);
MALLOC_DECLARE(M_PFEIPC);
MALLOC_DECLARE(M_AUX);
MALLOC_DECLARE(M_IFSTATE);
MALLOC_DECLARE(M_INDEXBUCKET);
MALLOC_DECLARE(M_ITABLE16);
MALLOC_DECLARE(M_ITABLE32);
MALLOC_DECLARE(M_LOGICALROUTER);
MALLOC_DECLARE(M_DULVO);
MALLOC_DECLARE(M_IFSERVICE);
MALLOC_DECLARE(M_IFFCLASSSTAT);
MALLOC_DECLARE(M_L2TP);
MALLOC_DECLARE(M_PIC);
MALLOC_DECLARE(M_PFESTAT);
MALLOC_DECLARE(M_IFFRSTAT);
MALLOC_DECLARE(M_DESTPROF);
MALLOC_DECLARE(M_IPPOOL);
MALLOC_DECLARE(M_GENCFG);
MALLOC_DECLARE(M_DIALERFLTLIST);
MALLOC_DECLARE(M_ISONH);
MALLOC_DECLARE(M_ND6INTFNH);
MALLOC_DECLARE(M_PLEV);
MALLOC_DECLARE(M_IDL_DECODE);
MALLOC_DECLARE(M_IFLPOLSTAT);
MALLOC_DECLARE(M_RTSMSG);
MALLOC_DECLARE(M_VLAN);
MALLOC_DECLARE(M_FDBNH);
MALLOC_DECLARE(M_KSDB_CLIENT);
MALLOC_DECLARE(M_KSDB_SERVICE);
MALLOC_DECLARE(M_IFBD);
MALLOC_DECLARE(M_BRIDGE_DOMAIN);
MALLOC_DECLARE(M_MESH_GROUP);
MALLOC_DECLARE(M_ANALYZER);
MALLOC_DECLARE(M_IFL_QSTAT);
MALLOC_DECLARE(M_IFL_ST_CTL);
MALLOC_DECLARE(M_IFL_TLV_INFO);
MALLOC_DECLARE(M_COMP_MRT);
MALLOC_DECLARE(M_FAB_MC_GRP);
MALLOC_DECLARE(M_SAMPLE);
MALLOC_DECLARE(M_FREE);

__BEGIN_DECLS
// Host sources see the C library's malloc, free and realloc; tests reach the
// kernel's through tests/kernel_names.h.
#if !defined(HALVERN_HOST_CXX)
void *malloc(size_t size, struct malloc_type *type, int flags) __kname(malloc);
void free(void *addr, struct malloc_type *type) __kname(free);
void *realloc(void *addr, size_t size, struct malloc_type *type, int flags) __kname(realloc);
void *reallocf(void *addr, size_t size, struct malloc_type *type, int flags) __kname(reallocf);
#endif

void kmeminit(void *dummy);
void malloc_type_allocated(struct malloc_type *type, unsigned long size);
void malloc_type_zone_allocated(struct malloc_type *type, unsigned long size, int zindx);
void malloc_type_freed(struct malloc_type *type, unsigned long size);
int malloc_last_fail(void);
unsigned long malloc_size_in_bucket(unsigned long size);
unsigned long malloc_type_mem_used(struct malloc_type *type);
int malloc_type_mem_severe(struct malloc_type *type);
void malloc_check_kmem_types(void);
void vm_kmemd(void);
void db_show_malloc(void);

// Sizing of the kernel memory map from the page count, the cluster limit
// and the tunables (each present or not).
struct kmem_tunables {
  bool have_scale, have_max, have_old_size, have_size;
  u_int scale, max, old_size, size;
};
void kmem_size_init(u_int pages, int clusters, const struct kmem_tunables *t);
void vm_kmemd_pass(void);  // one pass of the kernel-memory daemon

extern struct malloc_type *kmemstatistics;
extern int kmemcount;
extern int malloc_gc_enabled;
extern u_int vm_kmem_size, vm_kmem_size_max, vm_kmem_size_scale;
extern u_int vm_kmem_mt_max, vm_kmem_des_free, vm_kmem_mt_used_max_percent;
extern time_t t_malloc_fail, t_qrv_kmem_reclaim_called;
extern u_int qrv_kmem_reclaim_count;
extern time_t mt_severe_prevtime;
extern u_int mt_severe_count;
__END_DECLS
