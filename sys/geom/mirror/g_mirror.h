#pragma once
// The mirror (RAID1) class: its on-disk metadata, the device and
// component records, and what its control verbs share with the rest.

#include "geom/geom.h"
#include "sys/bio.h"
#include "sys/callout.h"
#include "sys/mutex.h"
#include "sys/queue.h"
#include "sys/sx.h"

#define G_MIRROR_CLASS_NAME "MIRROR"
#define G_MIRROR_MAGIC "GEOM::MIRROR"
#define G_MIRROR_VERSION 4  // the version written
#define G_MIRROR_METADATA_SIZE 143  // of version 4

#define G_MIRROR_BALANCE_NONE 0
#define G_MIRROR_BALANCE_ROUND_ROBIN 1
#define G_MIRROR_BALANCE_LOAD 2
#define G_MIRROR_BALANCE_SPLIT 3
#define G_MIRROR_BALANCE_PREFER 4
#define G_MIRROR_BALANCE_MAX 4

#define G_MIRROR_DISK_FLAG_DIRTY 0x1ull
#define G_MIRROR_DISK_FLAG_SYNCHRONIZING 0x2ull
#define G_MIRROR_DISK_FLAG_FORCE_SYNC 0x4ull
#define G_MIRROR_DISK_FLAG_INACTIVE 0x8ull
#define G_MIRROR_DISK_FLAG_HARDCODED 0x10ull
#define G_MIRROR_DISK_FLAG_BROKEN 0x20ull
#define G_MIRROR_DISK_FLAG_MASK 0x0full  // the flags metadata carries

#define G_MIRROR_DEVICE_FLAG_NOAUTOSYNC 0x1ull
#define G_MIRROR_DEVICE_FLAG_DESTROY (1ull << 56)
#define G_MIRROR_DEVICE_FLAG_WAIT (1ull << 57)
#define G_MIRROR_DEVICE_FLAG_MASK 0x1ull

#define G_MIRROR_DISK_STATE_NONE 0
#define G_MIRROR_DISK_STATE_NEW 1
#define G_MIRROR_DISK_STATE_ACTIVE 2
#define G_MIRROR_DISK_STATE_STALE 3
#define G_MIRROR_DISK_STATE_SYNCHRONIZING 4
#define G_MIRROR_DISK_STATE_DISCONNECTED 5
#define G_MIRROR_DISK_STATE_DESTROY 6

#define G_MIRROR_DEVICE_STATE_STARTING 0
#define G_MIRROR_DEVICE_STATE_RUNNING 1

#define G_MIRROR_BUMP_SYNCID 0x1
#define G_MIRROR_BUMP_GENID 0x2

#define G_MIRROR_EVENT_DONTWAIT 0x1
#define G_MIRROR_EVENT_WAIT 0x2
#define G_MIRROR_EVENT_DEVICE 0x4
#define G_MIRROR_EVENT_DONE 0x8

#define G_MIRROR_BIO_FLAG_REGULAR 0x1
#define G_MIRROR_BIO_FLAG_SYNC 0x2

#define G_MIRROR_SYNC_CHUNK 131072  // bytes copied per synchronisation request
#define G_MIRROR_SYNC_SAVE (100 * G_MIRROR_SYNC_CHUNK)  // progress saved this often
#define G_MIRROR_LABEL_KEEP 8192  // kept out of synchronisation by "keep label"

struct g_mirror_metadata {
  char md_magic[16];
  uint32_t md_version;
  char md_name[16];
  uint32_t md_mid;
  uint32_t md_did;
  uint8_t md_all;
  uint32_t md_genid;
  uint32_t md_syncid;
  uint8_t md_priority;
  uint32_t md_slice;
  uint8_t md_balance;
  int64_t md_mediasize;
  uint32_t md_sectorsize;
  uint64_t md_sync_offset;
  uint64_t md_mflags;
  uint64_t md_dflags;
  char md_provider[16];
  uint64_t md_provsize;
  uint64_t md_start_off;
  u_char md_hash[16];
};

struct g_mirror_softc;

// A component's copy in progress.
struct g_mirror_disk_sync {
  struct g_consumer *ds_consumer;  // on the device's provider; null when not copying
  uint64_t ds_offset;              // next offset to read
  uint64_t ds_offset_done;         // everything below is copied
  uint64_t ds_start_offset;
  uint32_t ds_syncid;
  u_int ds_inflight;
  struct bio **ds_bios;            // one slot per parallel request
};

struct g_mirror_disk {
  uint32_t d_id;
  struct g_consumer *d_consumer;
  struct g_mirror_softc *d_softc;
  u_int d_state;
  u_int d_priority;
  struct bintime d_delay;
  struct bintime d_last_used;
  uint64_t d_flags;
  uint32_t d_genid;
  struct g_mirror_disk_sync d_sync;
  list_entry<g_mirror_disk> d_next;
};

struct g_mirror_event {
  struct g_mirror_disk *e_disk;
  int e_state;
  int e_flags;
  int e_error;
  tailq_entry<g_mirror_event> e_next;
};

struct g_mirror_softc {
  u_int sc_state;
  u_int sc_slice;
  u_int sc_balance;
  off_t sc_mediasize;
  u_int sc_sectorsize;
  uint64_t sc_flags;
  struct g_geom *sc_geom;
  struct g_provider *sc_provider;
  uint32_t sc_id;
  struct sx sc_lock;  // "gmirror:lock": every field here
  struct bio_queue_head sc_queue;  // new requests and completions, in disk order
  struct mtx sc_queue_mtx;         // "gmirror:queue": sc_queue
  struct proc *sc_worker;
  struct bio_queue_head sc_regular_delayed;
  struct bio_queue_head sc_inflight;  // regular writes and deletes
  struct bio_queue_head sc_sync_delayed;
  list<g_mirror_disk, &g_mirror_disk::d_next> sc_disks;  // highest priority first
  u_int sc_ndisks;
  struct g_mirror_disk *sc_hint;
  uint32_t sc_genid;
  uint32_t sc_syncid;
  int sc_bump_id;
  struct g_geom *sc_sync_geom;  // "%s.sync"
  u_int sc_sync_ndisks;
  int sc_idle;
  time_t sc_last_write;
  u_int sc_writes;
  tailq<g_mirror_event, &g_mirror_event::e_next> sc_events;
  struct mtx sc_events_mtx;  // "gmirror:events": sc_events
  struct callout sc_callout;
  struct root_hold_token *sc_rootmount;
  uint64_t sc_start_offset;
};

MALLOC_DECLARE(M_MIRROR);

__BEGIN_DECLS
extern struct g_class g_mirror_class;
extern int g_mirror_debug;

// The metadata codec: encode writes version 4 with its hash into 143 bytes;
// decode reads versions 0-4 from a sector and returns 0, EINVAL (no magic),
// EOPNOTSUPP (a version above 4) or EILSEQ (hash mismatch).
void mirror_metadata_encode(struct g_mirror_metadata *md, u_char *data);
int mirror_metadata_decode(const u_char *data, size_t len, struct g_mirror_metadata *md);
const char *balance_name(u_int balance);
int balance_id(const char *name);

// Shared by the class and its verbs.
void g_mirror_printf(u_int level, struct bio *bp, const char *fmt, ...) __printflike(3, 4);
int g_mirror_read_metadata(struct g_consumer *cp, struct g_mirror_metadata *md);
int g_mirror_write_metadata(struct g_mirror_disk *disk, struct g_mirror_metadata *md);
int g_mirror_clear_metadata(struct g_mirror_disk *disk);
void g_mirror_fill_metadata(struct g_mirror_softc *sc, struct g_mirror_disk *disk, struct g_mirror_metadata *md);
void g_mirror_update_metadata(struct g_mirror_disk *disk);
void g_mirror_bump_syncid(struct g_mirror_softc *sc);
void g_mirror_bump_genid(struct g_mirror_softc *sc);
int g_mirror_event_send(void *arg, int state, int flags);
u_int g_mirror_ndisks(struct g_mirror_softc *sc, int state);
struct g_mirror_disk *g_mirror_find_disk(struct g_mirror_softc *sc, const char *name);
struct g_mirror_softc *g_mirror_find_device(struct g_class *mp, const char *name);
int g_mirror_add_disk(struct g_mirror_softc *sc, struct g_provider *pp, struct g_mirror_metadata *md);
int g_mirror_destroy(struct g_mirror_softc *sc, bool force);
void g_mirror_config(struct gctl_req *req, struct g_class *mp, const char *verb);
__END_DECLS

#define G_MIRROR_DEBUG(lvl, ...) g_mirror_printf((lvl), nullptr, __VA_ARGS__)
#define G_MIRROR_LOGREQ(lvl, bp, ...) g_mirror_printf((lvl), (bp), __VA_ARGS__)
