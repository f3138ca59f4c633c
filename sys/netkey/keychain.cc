// Key chains for TCP segment authentication: the name tree, each chain's
// id table and time tree, reference counting with deferred deletion, and
// the key-chain messages of key sockets.

#include "netkey/keychain.h"

#include "libkern/itable.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/syslog.h"
#include "sys/systm.h"

// Keeps named chains of authentication keys and answers the key-socket messages that create,
// change, list and delete them. A message enters at keychain_parse, which picks a handler by
// operation, then writes the result and length into the same message or its larger replacement.
// Chains hang off one global name tree; a chain holds its elements twice, by id for edits and by
// start time for choosing the key in force, and both indexes must change together. A chain deleted
// while referenced is only marked dead, and the last keychain_deref frees it. A running byte total
// per chain lets a dump size its reply before writing it.
extern "C" void OPENSSL_cleanse(void *ptr, size_t len);

// Indexed by algorithm number and filled by keychain_init; an algorithm it does not list keeps
// length 0.
uint32_t key_digestlen[256];

namespace {

constexpr uint32_t kHdr = sizeof(struct keychain_msghdr);
constexpr uint32_t kMaxReply = 65535;  // lengths are 16-bit byte counts

bool initialised;
// Holds live chains and also dead ones still waiting for their last reference to go.
struct patroot name_tree;

// Rounds up to any multiple, not just powers of two: roundup_to(13, 4) is 16 / 4 * 4 = 16.
constexpr uint32_t roundup_to(uint32_t n, uint32_t m) { return (n + m - 1) / m * m; }
// Bytes an element takes in a reply.
constexpr uint32_t reply_size(uint32_t keylen) { return keylen == 0 ? 12 : roundup_to(8 + keylen, 4); }
// Bytes an element takes in an element-add request.
constexpr uint32_t request_size(uint32_t keylen) { return keylen == 0 ? 16 : roundup_to(8 + keylen, 8); }

// The cast works only while the tree node is the first member of struct keychain; the element cast
// below needs the same of its struct.
struct keychain *chain_of_node(struct patnode *n) { return reinterpret_cast<struct keychain *>(n); }
struct keychain_elem *elem_of_node(struct patnode *n) { return reinterpret_cast<struct keychain_elem *>(n); }

// A name copied into a zeroed buffer; false when it has more significant
// bytes than a chain name can hold.
bool name_key(const char *name, int len, char key[KEYCHAIN_NAMEBUF]) {
  // The tree compares a fixed KEYCHAIN_NAME_MAX bytes, so the unused tail must be zero or the same
  // name could give two different keys.
  memset(key, 0, KEYCHAIN_NAMEBUF);
  if (len < 0 || len > KEYCHAIN_NAME_MAX) return false;
  memcpy(key, name, static_cast<size_t>(len));
  return true;
}

// The name of a message: up to its NUL, within the field.
int msg_name_len(const struct keychain_msghdr *msg) {
  // The loop looks at KEYCHAIN_NAME_MAX + 1 bytes, so a name of full length still needs its NUL.
  // With no NUL the result is -1, which name_key turns down.
  for (int n = 0; n <= KEYCHAIN_NAME_MAX; n++)
    if (msg->keychain[n] == '\0') return n;
  return -1;
}

// The function name and line are the caller's, so the log shows which operation missed. A name of
// bad length also gives null, but without a log entry. The result carries no reference.
struct keychain *lookup(const char *name, int len, const char *fn, int line) {
  keychain_init();
  char key[KEYCHAIN_NAMEBUF];
  if (!name_key(name, len, key)) return nullptr;
  struct patnode *n = patricia_get(&name_tree, KEYCHAIN_NAME_MAX, key);
  if (n == nullptr) kern_log(LOG_ERR, "%s(%d): keychain %s not found\n", fn, line, key);
  return n != nullptr ? chain_of_node(n) : nullptr;
}

// Only releases memory: the element must already be out of the id table and the time tree, or must
// never have entered them.
void elem_free(struct keychain_elem *e) {
  if (e->key != nullptr) {
    // OPENSSL_cleanse rather than memset, because a compiler may drop a memset on memory that is
    // about to be freed.
    OPENSSL_cleanse(e->key, e->keylen);
    free(e->key, M_SECA);
  }
  OPENSSL_cleanse(e, sizeof *e);
  free(e, M_SECA);
}

// Start times are keyed as four bytes in network order, so the tree's byte order is also numeric
// time order.
void time_tree_init(struct keychain *kc) { patricia_root_init(&kc->time_tree, 0, sizeof(uint32_t), 0); }

// Frees every element of the time tree.
void elems_free(struct keychain *kc) {
  while (struct patnode *n = patricia_find_next(&kc->time_tree, nullptr)) {
    patricia_delete(&kc->time_tree, n);
    elem_free(elem_of_node(n));
  }
  kc->dumplen = 0;
}

// Does not touch the name tree. A linked chain must be taken out first; keychain_add also calls
// this for a chain that never got in.
void chain_free(struct keychain *kc) {
  elems_free(kc);
  if (kc->ids != nullptr) (void)itable16_destroy(kc->ids);
  OPENSSL_cleanse(kc, sizeof *kc);
  free(kc, M_SECA);
}

// A buffer of `size` bytes holding the message's header; the old one goes.
int grow(struct keychain_msghdr **msgp, uint32_t size) {
  if (size > kMaxReply) return ENOBUFS;
  auto *m = static_cast<struct keychain_msghdr *>(malloc(size, M_SECA, M_NOWAIT | M_ZERO));
  if (m == nullptr) return ENOBUFS;
  memcpy(m, *msgp, kHdr);
  free(*msgp, M_SECA);
  *msgp = m;
  return 0;
}

// The layout is four bytes of start in host order, one of id, one of key length, then the key. It
// writes 6 + keylen bytes and leaves the padding up to reply_size to the caller.
void put_elem(uint8_t *at, const struct keychain_elem *e) {
  uint32_t start = ntohl(e->start);
  memcpy(at, &start, sizeof start);
  at[4] = static_cast<uint8_t>(e->id);
  at[5] = e->keylen;
  memcpy(at + 6, e->key, e->keylen);
}

int32_t pid_of_writer() {
  struct thread *td = curthread;
  return td != nullptr && td->td_proc != nullptr ? td->td_proc->p_pid : 0;
}

}  // namespace

extern "C" {

// Entry points call this before using the name tree, so no separate start-up order is needed. The
// flag makes later calls return at once; running it again would reset a tree that holds chains.
void keychain_init(void) {
  if (initialised) return;
  initialised = true;
  patricia_root_init(&name_tree, 0, KEYCHAIN_NAME_MAX, 0);
  memset(key_digestlen, 0, sizeof key_digestlen);
  key_digestlen[252] = 16;  // TCP-MD5
  key_digestlen[3] = 12;    // hmac-sha1
  key_digestlen[9] = 12;    // aes-xcbc-mac
}

// A missing or overlong name is not an error here: the result is 0 with *out null, so callers must
// test *out. Nothing is logged and no reference is taken.
int keychain_get(const uint8_t *name, int len, struct keychain **out) {
  keychain_init();
  char key[KEYCHAIN_NAMEBUF];
  struct patnode *n = name_key(reinterpret_cast<const char *>(name), len, key)
                          ? patricia_get(&name_tree, KEYCHAIN_NAME_MAX, key)
                          : nullptr;
  *out = n != nullptr ? chain_of_node(n) : nullptr;
  return 0;
}

struct keychain *keychain_ref(struct keychain *kc) {
  kc->ref_count++;
  return kc;
}

// A live chain stays when its count falls to zero; only a dead one is freed. For example, a chain
// with one reference is deleted and marked dead, then this call brings the count to 0 and
// keychain_delete_kc removes it. The caller must not use the chain afterwards.
void keychain_deref(struct keychain *kc) {
  if (--kc->ref_count < 0) kern_log(LOG_ERR, "ref_count for keychain %s went negative\n", kc->name);
  if (kc->ref_count <= 0 && kc->state == KEYCHAIN_STATE_DEAD) keychain_delete_kc(kc);
}

int keychain_add(const char *name, int len, uint32_t tolerance, struct keychain **out) {
  keychain_init();
  char key[KEYCHAIN_NAMEBUF];
  if (!name_key(name, len, key)) return EINVAL;
  auto *kc = static_cast<struct keychain *>(malloc(sizeof(struct keychain), M_SECA, M_NOWAIT | M_ZERO));
  if (kc == nullptr) {
    kern_log(LOG_ERR, "%s(%d): No memory to allocate keychain strucutre\n", __func__, __LINE__);
    return ENOMEM;
  }
  memcpy(kc->name, key, sizeof kc->name);
  kc->tolerance = tolerance;
  kc->ids = itable16_create(0, 0);
  if (kc->ids == nullptr) {
    kern_log(LOG_ERR, "Unable to allocate space for keyelements table\n");
    free(kc, M_SECA);
    return ENOMEM;
  }
  time_tree_init(kc);
  patricia_node_init_length(&kc->node, KEYCHAIN_NAME_MAX);
  // The chain is complete before it enters the tree, so a failed allocation above never leaves a
  // half-built one to be found. The add fails when the name is taken.
  if (!patricia_add(&name_tree, &kc->node)) {
    struct keychain *old = chain_of_node(patricia_get(&name_tree, KEYCHAIN_NAME_MAX, key));
    chain_free(kc);
    // EBUSY means the name is held by a deleted chain and becomes free when its last reference
    // goes; EEXIST means a live chain has it.
    if (old != nullptr && old->state == KEYCHAIN_STATE_DEAD) {
      kern_log(LOG_INFO, "%s(%d): Dead keychain %s already exists in the tree\n", __func__, __LINE__, key);
      return EBUSY;
    }
    kern_log(LOG_ERR, "%s(%d): keychain %s already exists in the tree\n", __func__, __LINE__, key);
    return EEXIST;
  }
  if (out != nullptr) *out = kc;
  return 0;
}

int keychain_update(const char *name, int len, uint32_t tolerance) {
  struct keychain *kc = lookup(name, len, __func__, __LINE__);
  if (kc == nullptr) return ENOENT;
  kc->tolerance = tolerance;
  return 0;
}

// With references outstanding, the chain stays in the name tree with its elements, so holders can
// go on using it and its name stays taken. Without any, it is unlinked and freed at once.
void keychain_delete_kc(struct keychain *kc) {
  if (kc->ref_count > 0) {
    kc->state = KEYCHAIN_STATE_DEAD;
    kern_log(LOG_NOTICE, "Delete keychain %s: still referenced, marked dead\n", kc->name);
    return;
  }
  patricia_delete(&name_tree, &kc->node);
  chain_free(kc);
}

// Returns 0 also when the chain was only marked dead, so success does not mean that the name can
// be reused yet.
int keychain_delete(const char *name, int len) {
  struct keychain *kc = lookup(name, len, __func__, __LINE__);
  if (kc == nullptr) return ENOENT;
  keychain_delete_kc(kc);
  return 0;
}

int keychain_flush(void) {
  keychain_init();
  struct patnode *n = patricia_find_next(&name_tree, nullptr);
  while (n != nullptr) {
    // The successor is fetched first because the deletion may free the current node. Chains that
    // are still referenced are marked dead and remain in the tree.
    struct patnode *next = patricia_find_next(&name_tree, n);
    keychain_delete_kc(chain_of_node(n));
    n = next;
  }
  return 0;
}

// Adds an element, or replaces the key and start of the one that already has this id. The start is
// in host order. Two elements of a chain cannot share a start time; a clash gives EEXIST.
int keychain_elem_add_single(struct keychain *kc, uint16_t id, uint32_t start, const uint8_t *key, uint8_t keylen,
                             struct keychain_elem **out) {
  auto *e = static_cast<struct keychain_elem *>(itable16_lookup(kc->ids, &id));
  const bool fresh = e == nullptr;
  bool moved = false;
  if (fresh) {
    e = static_cast<struct keychain_elem *>(malloc(sizeof(struct keychain_elem), M_SECA, M_NOWAIT | M_ZERO));
    if (e == nullptr) {
      kern_log(LOG_ERR, "%s(%d): No memory to allocate keychain element strucutre\n", __func__, __LINE__);
      return ENOMEM;
    }
    e->id = id;
  } else {
    moved = ntohl(e->start) != start;
  }
  // Allocated before an existing element is touched, so running out of memory leaves it as it was.
  // An empty key still gets one byte, which keeps the key pointer non-null.
  auto *buf = static_cast<uint8_t *>(malloc(keylen > 0 ? keylen : 1, M_SECA, M_NOWAIT));
  if (buf == nullptr) {
    kern_log(LOG_ERR, "%s(%d): No memory to allocate keychain element key\n", __func__, __LINE__);
    if (fresh) free(e, M_SECA);
    return ENOMEM;
  }
  if (!fresh) {
    // Needs the old key length, so it must run before the new one is stored. Replacing a 20-byte
    // key by a 16-byte one changes the total by 24 - 28, four bytes less.
    kc->dumplen += reply_size(keylen) - reply_size(e->keylen);
    OPENSSL_cleanse(e->key, e->keylen);
    free(e->key, M_SECA);
  }
  memcpy(buf, key, keylen);
  e->key = buf;
  e->keylen = keylen;
  if (fresh) {
    int error = itable16_insert(kc->ids, e, &id);
    if (error != 0) {
      kern_log(LOG_ERR, "%s(%d): keychain elem insert error in id table\n", __func__, __LINE__);
      elem_free(e);
      return error;
    }
  }
  if (fresh || moved) {
    const uint32_t old = e->start;
    // The tree finds a node by the start bytes inside the element, so the element must leave the
    // tree before those bytes change.
    if (moved) patricia_delete(&kc->time_tree, &e->node);
    e->start = htonl(start);
    patricia_node_init_length(&e->node, sizeof(uint32_t));
    if (!patricia_add(&kc->time_tree, &e->node)) {
      kern_log(LOG_ERR, "%s(%d): keychain elem already exists in the time tree\n", __func__, __LINE__);
      if (fresh) {
        // A new element is already in the id table at this point and must come out before it is
        // freed, or the table would keep a dangling pointer.
        itable16_remove(kc->ids, &id);
        elem_free(e);
      } else {
        // The element goes back under the start it has just left, so it is again reachable both by
        // id and by time.
        e->start = old;
        patricia_node_init_length(&e->node, sizeof(uint32_t));
        (void)patricia_add(&kc->time_tree, &e->node);
      }
      return EEXIST;
    }
  }
  // Counted only once the element is in both indexes, so the failure paths above have nothing to
  // take back.
  if (fresh) kc->dumplen += reply_size(keylen);
  if (out != nullptr) *out = e;
  return 0;
}

// Elements are handled one by one and the first failure stops the loop. Those already added stay,
// and errorid names the one that failed.
int keychain_elem_add(struct keychain_msghdr *msg, uint32_t len) {
  struct keychain *kc = lookup(msg->keychain, msg_name_len(msg), __func__, __LINE__);
  if (kc == nullptr) return ENOENT;
  const auto *base = reinterpret_cast<const uint8_t *>(msg);
  uint32_t off = kHdr;
  for (uint32_t i = 0; i < msg->entries; i++) {
    const uint8_t *el = base + off;
    const bool head = off + 8 <= len;
    // The key length byte is read only when eight bytes of the element are present. With a 16-byte
    // key the element ends at off + 22 and the next begins at off + 24; the last one may leave out
    // its padding.
    const uint32_t end = head ? off + 6 + el[5] : off + 8;
    if (!head || end > len) {
      kern_log(LOG_ERR, "%s(%d): length too short %d offset %d\n", __func__, __LINE__, static_cast<int>(len),
               static_cast<int>(end));
      // Set only when the id byte lies within the message.
      if (head) msg->errorid = el[4];
      return EINVAL;
    }
    uint32_t start;
    memcpy(&start, el, sizeof start);
    int error = keychain_elem_add_single(kc, el[4], start, el + 6, el[5], nullptr);
    if (error != 0) {
      msg->errorid = el[4];
      return error;
    }
    off += request_size(el[5]);
  }
  return 0;
}

int keychain_elem_delete_single(struct keychain *kc, uint16_t id) {
  auto *e = static_cast<struct keychain_elem *>(itable16_lookup(kc->ids, &id));
  if (e == nullptr) {
    kern_log(LOG_ERR, "%s(%d): keychain element with id %d doesn't exists in keychain %s\n", __func__, __LINE__, id,
             kc->name);
    return ENOENT;
  }
  // Both indexes drop the element, and its size leaves the total, before elem_free wipes the key
  // length that the total depends on.
  itable16_remove(kc->ids, &id);
  patricia_delete(&kc->time_tree, &e->node);
  kc->dumplen -= reply_size(e->keylen);
  elem_free(e);
  return 0;
}

int keychain_elem_delete(struct keychain_msghdr *msg, uint32_t len) {
  struct keychain *kc = lookup(msg->keychain, msg_name_len(msg), __func__, __LINE__);
  if (kc == nullptr) return ENOENT;
  // The ids are single bytes after the header, so the message needs one byte per entry. As with
  // adding, elements deleted before a failure stay deleted.
  if (len < kHdr + msg->entries) {
    kern_log(LOG_ERR, "%s(%d): keychain %s len %d too short need %zu \n", __func__, __LINE__, kc->name,
             static_cast<int>(len), static_cast<size_t>(kHdr + msg->entries));
    return EINVAL;
  }
  for (uint32_t i = 0; i < msg->entries; i++) {
    const uint8_t id = msg->ids[i];
    int error = keychain_elem_delete_single(kc, id);
    if (error != 0) {
      msg->errorid = id;
      return error;
    }
  }
  return 0;
}

int keychain_elem_flush_kc(struct keychain *kc) {
  // The new table is made first, so that a chain keeps its elements when
  // it cannot be.
  struct itable16 *ids = itable16_create(0, 0);
  if (ids == nullptr) {
    kern_log(LOG_ERR, "Unable to allocate space for keyelements table\n");
    return ENOMEM;
  }
  // The chain itself keeps its name, tolerance and references; only its elements go.
  elems_free(kc);
  (void)itable16_destroy(kc->ids);
  kc->ids = ids;
  return 0;
}

int keychain_elem_flush(const char *name, int len) {
  struct keychain *kc = lookup(name, len, __func__, __LINE__);
  // Flushing a chain that does not exist counts as success, unlike the other element changes,
  // which return ENOENT.
  if (kc == nullptr) return 0;
  return keychain_elem_flush_kc(kc);
}

// Writes the elements in order of start time. A chain without elements gives zero entries and
// leaves the buffer and *lenp as they were.
int keychain_dump_node(struct keychain *kc, struct keychain_msghdr **msgp, uint32_t *lenp) {
  (*msgp)->entries = 0;
  if (patricia_find_next(&kc->time_tree, nullptr) == nullptr) return 0;
  // The running total must equal the sum of reply_size over the elements, since the loop below
  // does not check bounds. Keys of 16 and 5 bytes take 24 + 16 = 40 bytes after the header.
  // Rounding to 8 suits the message length, which counts 8-byte units.
  const uint32_t need = roundup_to(kHdr + kc->dumplen, 8);
  if (need > kMaxReply) return ENOBUFS;
  if (*lenp < need) {
    int error = grow(msgp, need);
    if (error != 0) return error;
  }
  auto *base = reinterpret_cast<uint8_t *>(*msgp);
  // A buffer that was large enough is reused and still holds request data, which would otherwise
  // show through in the padding.
  memset(base + kHdr, 0, need - kHdr);
  uint32_t off = kHdr;
  uint16_t n = 0;
  for (struct patnode *p = patricia_find_next(&kc->time_tree, nullptr); p != nullptr;
       p = patricia_find_next(&kc->time_tree, p)) {
    const struct keychain_elem *e = elem_of_node(p);
    put_elem(base + off, e);
    off += reply_size(e->keylen);
    n++;
  }
  (*msgp)->entries = n;
  *lenp = need;
  return 0;
}

int keychain_get_entries(const char *name, struct keychain_msghdr **msgp, uint32_t *lenp) {
  // The name may lie inside *msgp, as it does when keychain_parse calls, and the dump may free
  // that message. It must not be read after this lookup.
  struct keychain *kc = lookup(name, static_cast<int>(strnlen(name, KEYCHAIN_NAMEBUF)), __func__, __LINE__);
  if (kc == nullptr) return 0;
  (*msgp)->tolerance = kc->tolerance;
  (*msgp)->state = kc->state;
  return keychain_dump_node(kc, msgp, lenp);
}

int keychain_get_next_entries(const char *name, struct keychain_msghdr **msgp, uint32_t *lenp) {
  keychain_init();
  char key[KEYCHAIN_NAMEBUF];
  if (!name_key(name, static_cast<int>(strnlen(name, KEYCHAIN_NAMEBUF)), key)) return EINVAL;
  // An empty name starts the walk at the first chain; otherwise it goes on with the chain after
  // the given name. The found name is written into the message, so a reply can serve as the next
  // request.
  struct patnode *n = key[0] == '\0' ? patricia_find_next(&name_tree, nullptr)
                                     : patricia_getnext(&name_tree, KEYCHAIN_NAME_MAX, key, false);
  if (n == nullptr) {
    // The end of the walk is shown by a blank name with result 0, not by an error.
    memset((*msgp)->keychain, 0, KEYCHAIN_NAMEBUF);
    return 0;
  }
  struct keychain *kc = chain_of_node(n);
  memcpy((*msgp)->keychain, kc->name, KEYCHAIN_NAME_MAX);
  (*msgp)->keychain[KEYCHAIN_NAME_MAX] = '\0';
  (*msgp)->tolerance = kc->tolerance;
  (*msgp)->state = kc->state;
  return keychain_dump_node(kc, msgp, lenp);
}

int keychain_elem_get(struct keychain_msghdr **msgp, uint32_t *lenp) {
  struct keychain_msghdr *msg = *msgp;
  if (*lenp <= kHdr) {
    kern_log(LOG_ERR, "%s(%d): keychain %.*s len %d too short need %zu \n", __func__, __LINE__, KEYCHAIN_NAME_MAX,
             msg->keychain, static_cast<int>(*lenp), static_cast<size_t>(kHdr + 1));
    return EINVAL;
  }
  // The id is saved and the reply cut down to a bare header before anything can fail, so an error
  // goes back with the requested id in errorid. Success clears errorid again.
  const uint16_t id = msg->ids[0];
  msg->errorid = static_cast<uint8_t>(id);
  msg->entries = 0;
  *lenp = kHdr;
  struct keychain_elem *e = nullptr;
  struct keychain *kc = nullptr;
  const int nlen = msg_name_len(msg);
  if (nlen < 0) return EINVAL;
  int error = keychain_elem_get_byid(reinterpret_cast<const uint8_t *>(msg->keychain), nlen, id, &e, &kc);
  if (error != 0) return error;
  if (e == nullptr) return ENOENT;
  const uint32_t need = 88 + e->keylen;
  error = grow(msgp, need);
  if (error != 0) return error;
  // grow has freed the old message, so the pointer must be reloaded before the header is filled
  // in.
  msg = *msgp;
  *lenp = need;
  msg->entries = 1;
  msg->errorid = 0;
  msg->tolerance = kc->tolerance;
  msg->state = kc->state;
  put_elem(reinterpret_cast<uint8_t *>(msg) + kHdr, e);
  return 0;
}

// Both outputs are optional and are written only on success. They carry no reference, so a caller
// that keeps the chain must take one with keychain_ref.
int keychain_elem_get_byid(const uint8_t *name, int len, uint16_t id, struct keychain_elem **elem,
                           struct keychain **chain) {
  struct keychain *kc = lookup(reinterpret_cast<const char *>(name), len, __func__, __LINE__);
  if (kc == nullptr) return ENOENT;
  auto *e = static_cast<struct keychain_elem *>(itable16_lookup(kc->ids, &id));
  if (e == nullptr) {
    kern_log(LOG_ERR, "%s(%d): keychain element with id %d doesn't exists in kychain %s\n", __func__, __LINE__, id,
             kc->name);
    return ENOENT;
  }
  if (elem != nullptr) *elem = e;
  if (chain != nullptr) *chain = kc;
  return 0;
}

// Finds the element with the latest start not after `now`, by taking the first later one and
// stepping back. With starts 100, 200 and 300, a `now` of 250 finds 300 and steps back to 200. At
// 350 nothing is later, so the last element, 300, is taken. At 50 nothing comes before 100 and the
// result is -1, not an errno.
int keychain_elem_get_bytime(const uint8_t *name, int len, uint32_t now, struct keychain_elem **elem,
                             struct keychain **chain) {
  struct keychain *kc = lookup(reinterpret_cast<const char *>(name), len, __func__, __LINE__);
  if (kc == nullptr) return ENOENT;
  const uint32_t key = htonl(now);
  struct patnode *later = patricia_getnext(&kc->time_tree, sizeof key, &key, false);
  struct patnode *at = later != nullptr ? patricia_find_prev(&kc->time_tree, later)
                                        : patricia_find_prev(&kc->time_tree, nullptr);
  if (at == nullptr) {
    kern_log(LOG_ERR, "%s(%d): keychain element with time %u doesn't exist in keychain %s\n", __func__, __LINE__,
             now, kc->name);
    return -1;
  }
  if (elem != nullptr) *elem = elem_of_node(at);
  if (chain != nullptr) *chain = kc;
  return 0;
}

// Gives the element with the next higher start, or null for the last. The element passed in must
// still be in this chain's time tree.
struct keychain_elem *keychain_elem_time_next(struct keychain *kc, struct keychain_elem *elem) {
  struct patnode *n = patricia_find_next(&kc->time_tree, &elem->node);
  return n != nullptr ? elem_of_node(n) : nullptr;
}

int keychain_parse(struct keychain_msghdr **msgp, uint32_t *lenp, struct socket *) {
  keychain_init();
  struct keychain_msghdr *msg = *msgp;
  // A message of another version goes back untouched: neither the pid nor the error field is
  // written.
  if (msg->sadb_msg_version != KEYCHAIN_MSG_VERSION) return EPROTONOSUPPORT;
  msg->sadb_msg_pid = static_cast<uint32_t>(pid_of_writer());
  const int nlen = msg_name_len(msg);
  int error = 0;
  // Operations that only change state answer with the header alone; the three that read data set
  // their own length.
  bool header_only = true;
  switch (msg->op) {
    case KEYCHAIN_OP_ADD:
      error = nlen < 0 ? EINVAL : keychain_add(msg->keychain, nlen, msg->tolerance, nullptr);
      break;
    case KEYCHAIN_OP_DELETE:
      error = nlen < 0 ? EINVAL : keychain_delete(msg->keychain, nlen);
      break;
    case KEYCHAIN_OP_UPDATE:
      error = nlen < 0 ? EINVAL : keychain_update(msg->keychain, nlen, msg->tolerance);
      break;
    case KEYCHAIN_OP_FLUSH:
      // Works on the whole tree, so the name field is ignored and may even lack its NUL.
      error = keychain_flush();
      break;
    case KEYCHAIN_OP_ELEM_ADD:
      error = nlen < 0 ? EINVAL : keychain_elem_add(msg, *lenp);
      break;
    case KEYCHAIN_OP_ELEM_DELETE:
      error = nlen < 0 ? EINVAL : keychain_elem_delete(msg, *lenp);
      break;
    case KEYCHAIN_OP_ELEM_FLUSH:
      error = nlen < 0 ? EINVAL : keychain_elem_flush(msg->keychain, nlen);
      break;
    case KEYCHAIN_OP_GET:
      header_only = false;
      error = nlen < 0 ? EINVAL : keychain_get_entries(msg->keychain, msgp, lenp);
      break;
    case KEYCHAIN_OP_GET_NEXT:
      header_only = false;
      error = nlen < 0 ? EINVAL : keychain_get_next_entries(msg->keychain, msgp, lenp);
      break;
    case KEYCHAIN_OP_ELEM_GET:
      header_only = false;
      error = keychain_elem_get(msgp, lenp);
      break;
    default:
      error = EOPNOTSUPP;
      break;
  }
  // The reading operations may have replaced the buffer, and the old pointer would then refer to
  // freed memory.
  msg = *msgp;
  // After a failed change the length stays that of the request, so the whole message goes back
  // with the error in its header.
  if (error == 0 && header_only) *lenp = kHdr;
  msg->sadb_msg_len = static_cast<uint16_t>(*lenp / 8);
  msg->sadb_msg_errno = static_cast<uint8_t>(error);
  return error;
}

}  // extern "C"
