// The attribute store. Each entry is one patricia node holding its key, the
// length and a private copy of the blob, and a reference count: per-PIC code
// that stores a key already present only takes another reference, and the
// entry lives until the matching number of deletes. The store knows nothing
// of what a blob means.

#include "netpfe/if_pfe_attrib.h"

#include <cstddef>

#include "libkern/patricia.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/syslog.h"
#include "sys/systm.h"

int attrib_store_dbg;

namespace {

constexpr uint16_t kKeyBytes = sizeof(struct attrib_key);

struct attrib_node {
  struct patnode an_node;
  struct attrib_key an_key;
  uint16_t an_len;
  void *an_value;
  uint16_t an_ref;
};
static_assert(offsetof(attrib_node, an_key) == offsetof(attrib_node, an_node) + sizeof(struct patnode));

// Usable before its start-up run too: a zeroed root of the store's key shape.
struct patroot attrib_datastore = {nullptr, kKeyBytes, 0, 0};

attrib_node *lookup(const struct attrib_key *key) {
  struct patnode *n = patricia_get(&attrib_datastore, kKeyBytes, key);
  return n != nullptr ? reinterpret_cast<attrib_node *>(n) : nullptr;
}

#define ATTRIB_DBG(fmt, key)                                                     \
  do {                                                                           \
    if (attrib_store_dbg) kern_log(LOG_DEBUG, fmt, __func__, attrib_get_key_str(key)); \
  } while (0)

}  // namespace

extern "C" {

void attrib_store_init(void) { (void)patricia_root_init(&attrib_datastore, 0, kKeyBytes, 0); }

const char *attrib_get_key_str(const struct attrib_key *key) {
  static char buf[64];
  snprintf(buf, sizeof buf, "%d|0x%x|%d", static_cast<int>(key->ak_kind), key->ak_id, key->ak_attr);
  return buf;
}

int attrib_get(const struct attrib_key *key, struct attrib_value *out) {
  const attrib_node *n = lookup(key);
  if (n == nullptr) return ENOENT;
  out->av_len = n->an_len;
  out->av_data = n->an_value;
  return 0;
}

int attrib_store(const struct attrib_key *key, const struct attrib_value *value) {
  if (attrib_node *n = lookup(key)) {
    n->an_ref++;
    ATTRIB_DBG("%s: attrib (%s) found, incrementing ref\n", key);
    return 0;
  }
  auto *n = static_cast<attrib_node *>(malloc(sizeof(attrib_node), M_DEVBUF, M_NOWAIT | M_ZERO));
  if (n == nullptr) {
    kern_log(LOG_WARNING, "%s: unable to alloc memory for attrib (%s)\n", __func__, attrib_get_key_str(key));
    return ENOMEM;
  }
  n->an_value = malloc(value->av_len, M_DEVBUF, M_NOWAIT);
  if (n->an_value == nullptr && value->av_len != 0) {
    kern_log(LOG_WARNING, "%s: unable to alloc memory for attrib (%s)\n", __func__, attrib_get_key_str(key));
    free(n, M_DEVBUF);
    return ENOMEM;
  }
  n->an_key = *key;
  n->an_len = value->av_len;
  if (value->av_len != 0) memcpy(n->an_value, value->av_data, value->av_len);
  n->an_ref = 1;
  patricia_node_init_length(&n->an_node, kKeyBytes);
  if (!patricia_add(&attrib_datastore, &n->an_node)) {
    free(n->an_value, M_DEVBUF);
    free(n, M_DEVBUF);
    return EINVAL;
  }
  ATTRIB_DBG("%s: attribute (%s) stored successfully\n", key);
  return 0;
}

int attrib_delete(const struct attrib_key *key) {
  attrib_node *n = lookup(key);
  if (n == nullptr) return ENOENT;
  if (--n->an_ref != 0) {
    ATTRIB_DBG("%s: attrib (%s) non-zero ref, keeping node\n", key);
    return 0;
  }
  ATTRIB_DBG("%s: attrib (%s) ref is 0, freeing node\n", key);
  (void)patricia_delete(&attrib_datastore, &n->an_node);
  free(n->an_value, M_DEVBUF);
  free(n, M_DEVBUF);
  return 0;
}

}  // extern "C"
