#pragma once
// Resource managers: one numeric space (ports, memory, interrupt lines, DMA
// channels) as an ordered list of free and allocated regions.

#include "sys/cdefs.h"
#include "sys/malloc.h"
#include "sys/queue.h"
#include "sys/types.h"

struct device;
struct mtx;
struct rman;
struct rman_resource;

#define RF_ALLOCATED 0x0001
#define RF_ACTIVE 0x0002
#define RF_SHAREABLE 0x0004
#define RF_TIMESHARE 0x0008
#define RF_WANTED 0x0010
#define RF_FIRSTSHARE 0x0020
#define RF_PREFETCHABLE 0x0040
#define RF_ALIGNMENT_SHIFT 10
#define RF_ALIGNMENT_MASK (0x003f << RF_ALIGNMENT_SHIFT)
#define RF_ALIGNMENT_LOG2(x) ((x) << RF_ALIGNMENT_SHIFT)
#define RF_ALIGNMENT(x) (((x) & RF_ALIGNMENT_MASK) >> RF_ALIGNMENT_SHIFT)

enum rman_type { RMAN_UNINIT = 0, RMAN_GAUGE, RMAN_ARRAY };


struct rman_resource {
  tailq_entry<rman_resource> r_link;      // in the manager's regions
  tailq_entry<rman_resource> r_sharelink; // in the sharing list
  struct rman_sharehead *r_sharehead;     // co-owners of this range, or none
  uint32_t r_start;
  uint32_t r_end;  // inclusive
  uint32_t r_flags;
  void *r_virtual;
  uintptr_t r_bustag;
  uintptr_t r_bushandle;
  struct device *r_dev;  // holder; none for free regions
  struct rman *r_rm;
  int32_t r_rid;
};

struct rman_sharehead {
  tailq<rman_resource, &rman_resource::r_sharelink> members;
};

struct rman {
  tailq<rman_resource, &rman_resource::r_link> rm_list;
  struct mtx *rm_mtx;
  tailq_entry<rman> rm_link;  // in rman_head
  uint32_t rm_start;
  uint32_t rm_end;
  enum rman_type rm_type;
  const char *rm_descr;
};

// hw.bus.rman records.
struct u_rman {
  uint32_t rm_handle;
  char rm_descr[32];
  uint32_t rm_start;
  uint32_t rm_size;
  int32_t rm_type;
};
static_assert(sizeof(struct u_rman) == 48);

struct u_resource {
  uint32_t r_handle;
  uint32_t r_parent;
  uint32_t r_device;
  char r_devname[32];
  uint32_t r_start;
  uint32_t r_size;
  uint32_t r_flags;
};
static_assert(sizeof(struct u_resource) == 56);

MALLOC_DECLARE(M_RMAN);

__BEGIN_DECLS
extern int rman_debug;

[[nodiscard]] int rman_init(struct rman *rm);
[[nodiscard]] int rman_manage_region(struct rman *rm, uint32_t start, uint32_t end);
[[nodiscard]] int rman_fini(struct rman *rm);
struct rman_resource *rman_reserve_resource_bound(struct rman *rm, uint32_t start, uint32_t end, uint32_t count,
                                                  uint32_t bound, u_int flags, struct device *dev);
struct rman_resource *rman_reserve_resource(struct rman *rm, uint32_t start, uint32_t end, uint32_t count,
                                            u_int flags, struct device *dev);
int rman_activate_resource(struct rman_resource *r);
int rman_await_resource(struct rman_resource *r, int pri, int timo);
int rman_deactivate_resource(struct rman_resource *r);
int rman_release_resource(struct rman_resource *r);
uint32_t rman_make_alignment_flags(uint32_t size);

uint32_t rman_get_start(struct rman_resource *r);
uint32_t rman_get_end(struct rman_resource *r);
uint32_t rman_get_size(struct rman_resource *r);
u_int rman_get_flags(struct rman_resource *r);
void *rman_get_virtual(struct rman_resource *r);
void rman_set_virtual(struct rman_resource *r, void *v);
uintptr_t rman_get_bustag(struct rman_resource *r);
void rman_set_bustag(struct rman_resource *r, uintptr_t t);
uintptr_t rman_get_bushandle(struct rman_resource *r);
void rman_set_bushandle(struct rman_resource *r, uintptr_t h);
int rman_get_rid(struct rman_resource *r);
void rman_set_rid(struct rman_resource *r, int rid);
struct device *rman_get_device(struct rman_resource *r);
void rman_set_device(struct rman_resource *r, struct device *dev);
void rman_set_start(struct rman_resource *r, uint32_t start);
void rman_set_end(struct rman_resource *r, uint32_t end);

struct sysctl_oid;
struct sysctl_req;
int sysctl_rman(struct sysctl_oid *oidp, void *arg1, int arg2, struct sysctl_req *req);
__END_DECLS
