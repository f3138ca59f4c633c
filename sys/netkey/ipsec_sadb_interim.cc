// interim: the IPsec layer is not written yet: SAs live in a small table with no traffic processing, and no tunnels exist
// The security-association database as the routing socket drives it. An
// SA is named by its index or, with index 0, by its name; an add with
// index 0 takes the lowest free index. The index stays reserved in the
// index table after the SA is released, until the interface-state record
// of the SA is freed.

#include "netkey/ipsec_sadb.h"

#include "netrtsock/rtsock_sadb.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"

namespace {

// Serves the numbered requests that add, change, delete, get and step through SAs, holding each SA
// as a heap record in sas at its own index. An add and a change both go through fill, which checks
// the request on a copy and commits it in one assignment. The request paths then report the event
// through rts_sadbreport and update the interface state while the record is still allocated. The
// reserved array is kept apart from sas because an index can stay taken after its pointer is
// cleared; sadb_iftable_remove gives it back.
struct ipsec_sa *sas[SADB_INDEX_MAX];
uint8_t reserved[SADB_INDEX_MAX];

struct ipsec_sa *by_name(uint32_t namelen, const char *name) {
  // An unnamed SA is never found by name, so unnamed SAs do not clash with one another in an add.
  if (namelen == 0) return nullptr;
  // The stored length is one more than the name's: a request for "abc" has namelen 3 and needs
  // sa_namelen 4, so "abcd" with 5 fails before its bytes are compared.
  for (struct ipsec_sa *sa : sas)
    if (sa != nullptr && sa->sa_namelen == namelen + 1 && memcmp(sa->sa_name, name, namelen) == 0) return sa;
  return nullptr;
}

struct ipsec_sa *lookup(uint16_t index, uint32_t namelen, const char *name) {
  // A nonzero index wins and the name is ignored. An index past the table reads as no SA, which an
  // add then answers with ENOSPC.
  if (index != 0) return index < SADB_INDEX_MAX ? sas[index] : nullptr;
  return by_name(namelen, name);
}

int take_key(struct sadb_key *k, const uint8_t *blk) {
  memcpy(&k->word, blk, 2);
  memcpy(&k->bits, blk + 2, 2);
  // The count is in bits and is checked before the copy it sizes: 160 bits copy 20 bytes from
  // offset 4.
  if (k->bits / 8 > SADB_KEY_MAX) return EINVAL;
  memcpy(k->key, blk + 4, k->bits / 8);
  return 0;
}

int fill(struct ipsec_sa *sa, const struct sadb_request *q, uint32_t *keys_replaced) {
  // Working on a copy means that a bad key, IV or device name leaves the live SA as it was. Fields
  // the request does not carry, such as the index and name, survive a change.
  struct ipsec_sa n = *sa;
  n.sa_ifl = q->ifl;
  n.sa_value = q->value;
  n.sa_subunit = q->subunit;
  n.sa_af = q->af;
  n.sa_ttl = q->ttl;
  n.sa_seqsnap = q->seqsnap;
  n.sa_type = q->type;
  n.sa_mode = q->mode;
  n.sa_dir = q->dir;
  n.sa_proto = q->proto;
  n.sa_spi = q->spi;
  n.sa_aux_spi = q->aux_spi;
  n.sa_replay = q->replay;
  // These flags, not the key bytes, tell whether a key is in use, since a request without a key
  // does not touch sa_auth or sa_enc.
  n.sa_has_auth = q->auth != nullptr;
  n.sa_has_enc = q->enc != nullptr;
  n.sa_has_iv = q->iv != nullptr;
  if (q->auth != nullptr && take_key(&n.sa_auth, q->auth) != 0) return EINVAL;
  if (q->enc != nullptr && take_key(&n.sa_enc, q->enc) != 0) return EINVAL;
  if (q->iv != nullptr) {
    // Unlike the keys, the IV has a four-byte length that counts bytes.
    memcpy(&n.sa_ivlen, q->iv, 4);
    if (n.sa_ivlen > SADB_IV_MAX) return EINVAL;
    memcpy(n.sa_iv, q->iv + 4, n.sa_ivlen);
  } else {
    n.sa_ivlen = 0;
  }
  memset(n.sa_local, 0, sizeof n.sa_local);
  memset(n.sa_remote, 0, sizeof n.sa_remote);
  // The first byte of an address is its length and is copied with it; the cap keeps a larger value
  // from overrunning the field.
  if (q->local != nullptr) memcpy(n.sa_local, q->local, q->local[0] > SADB_ADDR_MAX ? SADB_ADDR_MAX : q->local[0]);
  if (q->remote != nullptr)
    memcpy(n.sa_remote, q->remote, q->remote[0] > SADB_ADDR_MAX ? SADB_ADDR_MAX : q->remote[0]);
  if (q->devlen + 1 > SADB_DEV_MAX || q->bdevlen + 1 > SADB_DEV_MAX) return EINVAL;
  memset(n.sa_dev, 0, sizeof n.sa_dev);
  memset(n.sa_bdev, 0, sizeof n.sa_bdev);
  // The stored length includes the zero byte left by the memset, so a devlen of 4 gives 5, and 0
  // means no device was given.
  n.sa_devlen = q->dev != nullptr ? static_cast<uint8_t>(q->devlen + 1) : 0;
  n.sa_bdevlen = q->bdev != nullptr ? static_cast<uint8_t>(q->bdevlen + 1) : 0;
  if (q->dev != nullptr) memcpy(n.sa_dev, q->dev, q->devlen);
  if (q->bdev != nullptr) memcpy(n.sa_bdev, q->bdev, q->bdevlen);
  // This has to run before *sa is overwritten. Comparing the flags as well catches a key that was
  // added or dropped.
  if (keys_replaced != nullptr)
    *keys_replaced = (n.sa_has_auth != sa->sa_has_auth || n.sa_has_enc != sa->sa_has_enc ||
                      memcmp(&n.sa_auth, &sa->sa_auth, sizeof n.sa_auth) != 0 ||
                      memcmp(&n.sa_enc, &sa->sa_enc, sizeof n.sa_enc) != 0)
                         ? 1
                         : 0;
  *sa = n;
  return 0;
}

}  // namespace

extern "C" int sadb_iftable_reserved(uint16_t index) { return index < SADB_INDEX_MAX && reserved[index] != 0; }
extern "C" void sadb_iftable_remove(uint16_t index) {
  if (index < SADB_INDEX_MAX) reserved[index] = 0;
}

extern "C" struct ipsec_sa *ipsec_sa_of_slot(struct rts_ifstate **slot) {
  if (slot == nullptr) return nullptr;
  // Steps back from the sa_ifs member to the SA around it, so slot must be the address of that
  // member inside an ipsec_sa.
  return reinterpret_cast<struct ipsec_sa *>(reinterpret_cast<char *>(slot) - offsetof(struct ipsec_sa, sa_ifs));
}

extern "C" int ipsec_sadb_request(int op, uint16_t index, uint32_t namelen, const char *name,
                                  const struct sadb_request *q, struct ipsec_sa **out) {
  if (namelen + 1 > SADB_NAME_MAX) return EINVAL;
  struct ipsec_sa *sa = lookup(index, namelen, name);
  switch (op) {
    case 1: {
      // The second test matters when an index is given, because lookup then ignores the name; it
      // keeps names unique for by_name.
      if (sa != nullptr || by_name(namelen, name) != nullptr) return EEXIST;
      if (index == 0) {
        // Starts at 1 because index 0 means "go by name". With 1 and 2 reserved it stops at 3;
        // with no free index it stops at SADB_INDEX_MAX.
        for (index = 1; index < SADB_INDEX_MAX && reserved[index] != 0; index++) {
        }
      }
      if (index >= SADB_INDEX_MAX) return ENOSPC;
      if (reserved[index] != 0) return EEXIST;  // still held for a delete not yet read
      auto *n = static_cast<struct ipsec_sa *>(malloc(sizeof(struct ipsec_sa), M_TEMP, M_WAITOK | M_ZERO));
      n->sa_index = index;
      n->sa_cookie = SADB_INDEX_NONE;
      n->sa_namelen = namelen != 0 ? static_cast<uint8_t>(namelen + 1) : 0;
      memcpy(n->sa_name, name, namelen);
      // The record is not in the table yet, so a refused request needs nothing undone but the
      // allocation.
      if (int e = fill(n, q, nullptr); e != 0) {
        free(n, M_TEMP);
        return e;
      }
      sas[index] = n;
      reserved[index] = 1;
      (void)rts_sadbreport(n, nullptr, 1);
      (void)rts_sadb_ifstate_attach(n);
      if (out != nullptr) *out = n;
      return 0;
    }
    case 2: {
      if (sa == nullptr) return ENOENT;
      uint32_t replaced = 0;
      if (int e = fill(sa, q, &replaced); e != 0) return e;
      (void)rts_sadbreport(sa, nullptr, 2);
      (void)rts_sadb_ifstate_change(sa, replaced);
      if (out != nullptr) *out = sa;
      return 0;
    }
    case 3: {
      if (sa == nullptr) return ENOENT;
      (void)rts_sadbreport(sa, nullptr, 3);
      // Sampled before the detach, so that the answer does not depend on what the detach leaves in
      // the field.
      const bool has_record = sa->sa_ifs != nullptr;
      (void)rts_sadb_ifstate_detach(sa);
      // Cleared before the free, so that no lookup can return the released record.
      sas[sa->sa_index] = nullptr;
      // Without a record no client will read the delete.
      if (!has_record) reserved[sa->sa_index] = 0;
      free(sa, M_TEMP);
      return 0;
    }
    case 4:
      if (sa == nullptr) return ENOENT;
      *out = sa;
      return 0;
    case 5:
      // The index is a cursor: 0 starts at slot 1, and passing back the last index found yields
      // the next SA. Empty slots are skipped, and ENOENT ends the walk.
      for (uint32_t i = static_cast<uint32_t>(index) + 1; i < SADB_INDEX_MAX; i++)
        if (sas[i] != nullptr) {
          *out = sas[i];
          return 0;
        }
      return ENOENT;
    default:
      return EOPNOTSUPP;
  }
}

extern "C" uint32_t ipsec_sadb_rep_info(const struct ipsec_sa *sa, uint8_t *buf, uint32_t *word) {
  // The backup engine learns the sequence state of the SA.
  memset(buf, 0, 8);
  // Bytes 0 and 1 hold the index and byte 2 the sequence value; the other five stay zero.
  memcpy(buf, &sa->sa_index, 2);
  buf[2] = sa->sa_seqsnap;
  *word = 8;
  return 8;
}

extern "C" struct rts_ifstate *ipsec_get_tunnel_from_iff(void *) { return nullptr; }

extern "C" void ipsec_sadb_flush(void) {
  // The loop variable refers to the table slot itself, so setting it to null empties the slot.
  for (struct ipsec_sa *&sa : sas) {
    if (sa == nullptr) continue;
    (void)rts_sadb_ifstate_detach(sa);
    free(sa, M_TEMP);
    sa = nullptr;
  }
}
