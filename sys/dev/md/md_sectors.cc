// The sector table of malloc-backed memory disks. Nodes are created as
// sectors are written and freed as their last slot empties, so memory
// follows what is stored.

#include "dev/md/md_sectors.h"

#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/systm.h"
#include "vm/uma.h"

MALLOC_DEFINE(M_MDSECT, "MD sectors", "Memory Disk Sectors");

namespace {

constexpr int NINDIR = 1024;
constexpr u_int nshift = 10;

struct indir *new_indir(u_int shift) {
  auto *ip = static_cast<struct indir *>(malloc(sizeof(struct indir), M_MD, M_NOWAIT | M_ZERO));
  if (ip == nullptr) return nullptr;
  ip->array = static_cast<uintptr_t *>(malloc(sizeof(uintptr_t) * NINDIR, M_MDSECT, M_NOWAIT | M_ZERO));
  if (ip->array == nullptr) {
    free(ip, M_MD);
    return nullptr;
  }
  ip->total = NINDIR;
  ip->shift = shift;
  return ip;
}

void del_indir(struct indir *ip) {
  free(ip->array, M_MDSECT);
  free(ip, M_MD);
}

void destroy_tree(struct indir *ip, uma_zone_t zone) {
  for (int i = 0; i < NINDIR; i++) {
    if (ip->array[i] == 0) continue;
    if (ip->shift != 0)
      destroy_tree(reinterpret_cast<struct indir *>(ip->array[i]), zone);
    else if (ip->array[i] > MD_LAST_UNIFORM)
      uma_zfree(zone, reinterpret_cast<void *>(ip->array[i]));
  }
  del_indir(ip);
}

}  // namespace

extern "C" void destroy_indir(struct indir *ip, uma_zone_t zone) { destroy_tree(ip, zone); }

extern "C" struct indir *dimension(off_t size) {
  off_t rcnt = size;
  u_int layer = 0;
  while (rcnt > NINDIR) {
    rcnt /= NINDIR;
    layer++;
  }
  auto *ip = static_cast<struct indir *>(malloc(sizeof(struct indir), M_MD, M_WAITOK | M_ZERO));
  ip->array = static_cast<uintptr_t *>(malloc(sizeof(uintptr_t) * NINDIR, M_MDSECT, M_WAITOK | M_ZERO));
  ip->total = NINDIR;
  ip->shift = layer * nshift;
  return ip;
}

extern "C" uintptr_t s_read(struct indir *ip, off_t offset) {
  if (md_debug > 1) printf("s_read(%jd)\n", static_cast<intmax_t>(offset));
  while (ip->shift != 0) {
    uintptr_t up = ip->array[(offset >> ip->shift) & (NINDIR - 1)];
    if (up == 0) return 0;
    ip = reinterpret_cast<struct indir *>(up);
  }
  return ip->array[offset & (NINDIR - 1)];
}

extern "C" int s_write(struct indir *ip, off_t offset, uintptr_t ptr) {
  if (md_debug > 1) printf("s_write(%jd, %p)\n", static_cast<intmax_t>(offset), reinterpret_cast<void *>(ptr));
  struct indir *path[8];
  int depth = 0;
  while (ip->shift != 0) {
    path[depth++] = ip;
    int idx = static_cast<int>((offset >> ip->shift) & (NINDIR - 1));
    uintptr_t up = ip->array[idx];
    if (up == 0) {
      struct indir *child = new_indir(ip->shift - nshift);
      if (child == nullptr) return ENOSPC;
      ip->array[idx] = reinterpret_cast<uintptr_t>(child);
      ip->used++;
      up = ip->array[idx];
    }
    ip = reinterpret_cast<struct indir *>(up);
  }
  int idx = static_cast<int>(offset & (NINDIR - 1));
  if (ip->array[idx] != 0) ip->used--;
  ip->array[idx] = ptr;
  if (ptr != 0) ip->used++;
  // Prune emptied nodes upwards, never the root.
  while (ip->used == 0 && depth > 0) {
    struct indir *parent = path[--depth];
    int pidx = static_cast<int>((offset >> parent->shift) & (NINDIR - 1));
    del_indir(ip);
    parent->array[pidx] = 0;
    parent->used--;
    ip = parent;
  }
  return 0;
}

