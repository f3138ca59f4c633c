// The two identity caches, users and groups: each entry is an identity
// payload as the daemon answered it, reachable from a bucket of its number
// and a bucket of its name.

#include "nfs4client/nfs4_idmap.h"

#include "nfs4client/nfs4_dev.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/lockmgr.h"
#include "sys/malloc.h"
#include "sys/proc.h"
#include "sys/queue.h"
#include "sys/systm.h"

// Answers identity questions from a cache and asks the daemon on a miss. The four public calls
// settle on a table, users or groups, and go through id_to_name or name_to_id, which look up, then
// on a miss fill a fresh entry with idmap_upcall and file it with idmap_add. Each filed entry sits
// on two lists of its table, both guarded by that table's hash_lock. idmap_init must run before
// any translation, and idmap_uninit ends the life of every name pointer handed out.
MALLOC_DEFINE(M_IDMAP, "idmap", "idmap");

namespace {

constexpr int IDMAP_HASH_SIZE = 37;

// Once filed, an entry is neither changed nor freed until uninit_table, which is why lookups may
// return it after dropping the lock.
struct idmap_entry {
  struct idmap_msg id_info;
  tailq_entry<idmap_entry> id_entry_id;
  tailq_entry<idmap_entry> id_entry_name;
};
using id_bucket = tailq<idmap_entry, &idmap_entry::id_entry_id>;
using name_bucket = tailq<idmap_entry, &idmap_entry::id_entry_name>;

// hash_lock covers both arrays, since an insertion has to touch one bucket in each.
struct idmap_hash {
  name_bucket hash_name[IDMAP_HASH_SIZE];
  id_bucket hash_id[IDMAP_HASH_SIZE];
  struct lockmgr_lock hash_lock;
};

struct idmap_hash idmap_uid_hash, idmap_gid_hash;

// The panic covers any other type, so callers need no null check on the result.
struct idmap_hash *table(uint32_t type) {
  if (type == IDMAP_TYPE_UID) return &idmap_uid_hash;
  if (type == IDMAP_TYPE_GID) return &idmap_gid_hash;
  panic("bad type");
}

// FNV-1 over the name's bytes up to its terminator, from this system's own
// start value.
uint32_t fnv_32_str(const char *s) {
  uint32_t h = 33554467u;
  // Bytes are read as unsigned, so a character above 0x7f mixes in the same way whether or not
  // plain char is signed.
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p != '\0'; p++) {
    h *= 16777619u;
    h ^= *p;
  }
  return h;
}

// Works out both bucket indexes of a complete entry. Number 1000 lands in id bucket 1, as 1000 -
// 27 * 37 = 1. The modulus must match the one in the two lookups, or filed entries would not be
// found.
void idmap_hashf(const struct idmap_entry *e, int *id_bucket_out, int *name_bucket_out) {
  if (e->id_info.id_type != IDMAP_TYPE_UID && e->id_info.id_type != IDMAP_TYPE_GID) panic("hashf: bad type!");
  if (e->id_info.id_namelen == 0 || e->id_info.id_namelen > IDMAP_MAXNAMELEN) panic("hashf: bad name");
  *id_bucket_out = static_cast<int>(e->id_info.id_id % IDMAP_HASH_SIZE);
  *name_bucket_out = static_cast<int>(fnv_32_str(e->id_info.id_name) % IDMAP_HASH_SIZE);
}

// The name ends in a NUL exactly at `len`.
bool terminated_at(const struct idmap_msg &m, uint32_t len) {
  // The caller has to bound len first: with len at most 249, the read at id_name[len] stays inside
  // the 252 bytes.
  for (uint32_t i = 0; i < len; i++)
    if (m.id_name[i] == '\0') return false;
  return m.id_name[len] == '\0';
}

void lock(struct idmap_hash *h, u_int how) { (void)lockmgr(&h->hash_lock, how, nullptr, curthread); }

// Sends the entry's payload and takes the reply in its place. A reply
// that is not a whole payload, that names more than a payload holds or
// answers another kind of id fails as a bad payload does.
int idmap_upcall(struct idmap_entry *e) {
  // The type is kept aside because it is what the reply gets checked against.
  uint32_t type = e->id_info.id_type;
  struct idmap_msg reply = {};
  size_t len = sizeof reply;
  int error = nfs4dev_call(NFS4DEV_TYPE_IDMAP, &e->id_info, sizeof e->id_info, &reply, &len);
  if (error != 0) return error;
  if (len != sizeof reply) return EFAULT;
  if (reply.id_type != type || reply.id_namelen > IDMAP_MAXNAMELEN || !terminated_at(reply, reply.id_namelen))
    return EFAULT;
  // Overwritten after all checks have passed, so a failed upcall leaves the question in place.
  // From here the number and name are the daemon's, and idmap_add hashes those.
  e->id_info = reply;
  return 0;
}

int idmap_add(struct idmap_entry *e) {
  // An empty name passes idmap_upcall, so it is stopped here, before idmap_hashf would panic on
  // it.
  if (e->id_info.id_namelen == 0) {
    printf("idmap_add: name of len 0\n");
    return EINVAL;
  }
  if (e->id_info.id_type != IDMAP_TYPE_UID && e->id_info.id_type != IDMAP_TYPE_GID) panic("idmap add: bad type!");
  int idb, nameb;
  idmap_hashf(e, &idb, &nameb);
  struct idmap_hash *h = table(e->id_info.id_type);
  // Both insertions happen under one exclusive hold, so no lookup sees an entry on one list alone.
  lock(h, LK_EXCLUSIVE);
  h->hash_id[idb].insert_tail(e);
  h->hash_name[nameb].insert_tail(e);
  lock(h, LK_RELEASE);
  return 0;
}

// Returns null on a miss. The shared lock lets lookups run side by side while keeping idmap_add
// out.
struct idmap_entry *idmap_id_lookup(uint32_t type, uint32_t id) {
  if (type != IDMAP_TYPE_UID && type != IDMAP_TYPE_GID) panic("lookup: bad type!");
  struct idmap_hash *h = table(type);
  struct idmap_entry *found = nullptr;
  lock(h, LK_SHARED);
  for (struct idmap_entry *e : iterate(h->hash_id[id % IDMAP_HASH_SIZE])) {
    if (e->id_info.id_id == id) {
      found = e;
      break;
    }
  }
  lock(h, LK_RELEASE);
  return found;
}

struct idmap_entry *idmap_name_lookup(uint32_t type, const char *name) {
  if (type != IDMAP_TYPE_UID && type != IDMAP_TYPE_GID) panic("lookup: bad type!");
  size_t len = strlen(name);
  // Names outside 1 to 249 bytes cannot be in the table, so they count as a miss without taking
  // the lock.
  if (len == 0 || len > IDMAP_MAXNAMELEN) return nullptr;
  struct idmap_hash *h = table(type);
  struct idmap_entry *found = nullptr;
  lock(h, LK_SHARED);
  for (struct idmap_entry *e : iterate(h->hash_name[fnv_32_str(name) % IDMAP_HASH_SIZE])) {
    // Different names may share a bucket, so length and bytes both have to match; comparing
    // lengths first keeps "bin" from matching "binary".
    if (e->id_info.id_namelen == len && memcmp(e->id_info.id_name, name, len) == 0) {
      found = e;
      break;
    }
  }
  lock(h, LK_RELEASE);
  return found;
}

// On success *name points into the cached entry, so the caller must not free it; on failure
// neither output is written.
int id_to_name(uint32_t type, uint32_t id, char **name, size_t *len) {
  struct idmap_entry *e = idmap_id_lookup(type, id);
  if (e == nullptr) {
    // The allocation and the upcall may both sleep, and no table lock is held across them.
    e = static_cast<struct idmap_entry *>(malloc(sizeof(struct idmap_entry), M_IDMAP, M_WAITOK | M_ZERO));
    e->id_info.id_type = type;
    e->id_info.id_id = id;
    int error = idmap_upcall(e);
    if (error == 0) error = idmap_add(e);
    if (error != 0) {
      // Freeing is correct here because idmap_add fails before it links the entry into any list.
      free(e, M_IDMAP);
      return error;
    }
  }
  *name = e->id_info.id_name;
  *len = e->id_info.id_namelen;
  return 0;
}

int name_to_id(uint32_t type, const char *name, size_t len, uint32_t *id) {
  if (name == nullptr) return EFAULT;
  if (len == 0 || len > IDMAP_MAXNAMELEN) return EINVAL;
  // The caller's name carries a length and need not end in a NUL, while the lookup and the hash
  // need one, hence the copy with one extra byte.
  auto *tmp = static_cast<char *>(malloc(len + 1, M_TEMP, M_WAITOK));
  memcpy(tmp, name, len);
  tmp[len] = '\0';
  int error = 0;
  struct idmap_entry *e = idmap_name_lookup(type, tmp);
  if (e == nullptr) {
    // A name with a NUL inside it cannot be asked for as it stands.
    if (strlen(tmp) != len) {
      free(tmp, M_TEMP);
      return EINVAL;
    }
    e = static_cast<struct idmap_entry *>(malloc(sizeof(struct idmap_entry), M_IDMAP, M_WAITOK | M_ZERO));
    e->id_info.id_type = type;
    memcpy(e->id_info.id_name, tmp, len + 1);
    e->id_info.id_namelen = static_cast<uint32_t>(len);
    error = idmap_upcall(e);
    if (error == 0) error = idmap_add(e);
    if (error != 0) {
      free(e, M_IDMAP);
      // Cleared so that the tail skips the store and *id stays untouched on failure.
      e = nullptr;
    }
  }
  free(tmp, M_TEMP);
  if (e != nullptr) *id = e->id_info.id_id;
  return error;
}

void init_table(struct idmap_hash *h, const char *name) {
  for (int i = 0; i < IDMAP_HASH_SIZE; i++) {
    h->hash_name[i].init();
    h->hash_id[i].init();
  }
  lockinit(&h->hash_lock, PZERO, name, 0, 0);
}

// Takes no lock, so no other thread may still be using the table or a name from it.
void uninit_table(struct idmap_hash *h) {
  for (int i = 0; i < IDMAP_HASH_SIZE; i++) {
    // Each entry is on both lists but is freed once, through its id bucket.
    while (struct idmap_entry *e = h->hash_id[i].first()) {
      h->hash_id[i].remove(e);
      free(e, M_IDMAP);
    }
    // The name lists still link freed entries at this point and are reset without being walked.
    h->hash_name[i].init();
  }
  lockdestroy(&h->hash_lock);
}

}  // namespace

void idmap_init(void) {
  init_table(&idmap_uid_hash, "idmap uid hash table");
  init_table(&idmap_gid_hash, "idmap gid hash table");
}

void idmap_uninit(void) {
  uninit_table(&idmap_uid_hash);
  uninit_table(&idmap_gid_hash);
}

int idmap_uid_to_name(uint32_t uid, char **name, size_t *len) { return id_to_name(IDMAP_TYPE_UID, uid, name, len); }
int idmap_gid_to_name(uint32_t gid, char **name, size_t *len) { return id_to_name(IDMAP_TYPE_GID, gid, name, len); }
int idmap_name_to_uid(const char *name, size_t len, uint32_t *uid) {
  return name_to_id(IDMAP_TYPE_UID, name, len, uid);
}
int idmap_name_to_gid(const char *name, size_t len, uint32_t *gid) {
  return name_to_id(IDMAP_TYPE_GID, name, len, gid);
}
