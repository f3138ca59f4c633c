// The kernel's security-association database (module "ipsec_sadb").
//
// Heads of SA names live in two patricia trees, inbound names and the
// rest; each head keeps its SAs (children) oldest first. Every child holds
// a slot of the index table; an inbound child with an SPI also sits in
// one of 4096 chains chosen by the SPI's low 12 bits read little-endian.
// A delete keeps the index reserved until the replication layer has
// delivered it to every client and removes it (sadb_iftable_remove).
// Callers serialise every call; memory is taken without waiting.

#include "netkey/ipsec_sadb.h"

#include "net/if_tree.h"
#include "net/if_var.h"
#include "net/if_pointchange.h"
#include "net/if_var_req.h"
#include "net/if_ift.h"
#include "netinet/in.h"
#include "netinet6/in6_subr.h"
#include "netpfe/if_pfe_es.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_sadb.h"
#include "sys/errno.h"
#include "sys/socket.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"

// OPENSSL_cleanse clears memory in a way an optimiser will not drop, even when the bytes are not
// read again. ipsec_sadb_fill_entry relies on that for the key copies it leaves on its stack.
extern "C" void OPENSSL_cleanse(void *ptr, size_t len);

// The debug pair and its sysctls (net.inet.ipsec, net.inet6.ipsec6) are the
// IPsec layer's (ipsec.cc).

namespace {

struct patroot sadb_in_name_tree_root, sadb_out_name_tree_root;
// Maps a 16-bit index to its SA. ift_lookup yields null for a slot that ift_invalidate has marked,
// so a deleted SA cannot be found although its number is still taken.
struct ift sadb_iftable;
struct ipsec_sa *sadb_in_hashtbl[SADB_HASH_SIZE];
// Set once the trees, the index table and the chains are ready. ipsec_sadb_request tests it, so a
// request that comes before the module's load event still finds working tables.
bool sadb_initialized;

// A device's backup device name, as the SAs on it last gave it.
struct backup_name {
  struct backup_name *next;
  // Compared as a pointer only; a device has at most one record in the list.
  const ifd_t *ifd;
  char name[SADB_DEV_MAX];
};
struct backup_name *backup_names;

// Key material is wiped before its memory goes back.
void memset_zero(void *p, size_t n) { memset(p, 0, n); }


// Logs only when debugging is on and the level reaches pri. The do/while makes the macro one
// statement, so it can stand as the body of an if that has an else.
#define SADB_DEBUG(pri, ...)                                                              \
  do {                                                                                    \
    if (ipsec_debug != 0 && ipsec_debug_level >= (pri)) kern_log((pri), __VA_ARGS__);     \
  } while (0)

// Any direction other than SADB_DIR_IN falls into the second tree, so a head must be added, sought
// and deleted with the same direction value.
struct patroot *tree_of(uint16_t dir) {
  return dir == SADB_DIR_IN ? &sadb_in_name_tree_root : &sadb_out_name_tree_root;
}

// The cast holds only while sh_node is the first member of struct sadb_head.
struct sadb_head *head_of(struct patnode *n) { return reinterpret_cast<struct sadb_head *>(n); }

// The key is compared over all SADB_NAME_MAX bytes, so the caller must zero-fill it after the
// name. Stray bytes behind a short name would make it a different key.
struct sadb_head *find_head(uint16_t dir, const char key[SADB_NAME_MAX]) {
  struct patnode *n = patricia_get(tree_of(dir), SADB_NAME_MAX, key);
  return n != nullptr ? head_of(n) : nullptr;
}

// The child of a head with this SPI (network order); SPI 0 matches none.
struct ipsec_sa *child_of(const struct sadb_head *h, uint32_t spi) {
  // A null head is accepted, so the result of find_head can be passed straight in.
  if (h == nullptr || spi == 0) return nullptr;
  for (struct ipsec_sa *c = h->sh_first; c != nullptr; c = c->sa_sib_next)
    if (c->sa_spi != 0 && c->sa_spi == spi) return c;
  return nullptr;
}

// The chain of an SPI as it lies in memory (network order): its first
// byte plus the low four bits of its second byte times 256.
unsigned chain_of(uint32_t spi) { return ipsec_sadb_spi_chain(spi); }

}  // namespace

// Building the word from bytes gives the same chain on hosts of either byte order. SPI 0x12345678
// lies in memory as 12 34 56 78, reads as 0x78563412, and masked with 0xFFF gives chain 0x412, or
// 1042. SPIs that differ only in their last two bytes share a chain.
extern "C" unsigned ipsec_sadb_spi_chain(uint32_t spi) {
  uint8_t b[4];
  memcpy(b, &spi, 4);
  const uint32_t le = uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
  return le & (SADB_HASH_SIZE - 1);
}

namespace {

// Decides chain membership for both insertion and removal. Direction and SPI must therefore not
// change while an SA is linked; ipsec_sadb_fill_entry unlinks first, changes them, then links
// again.
bool hashed(const struct ipsec_sa *sa) { return sa->sa_dir == SADB_DIR_IN && sa->sa_spi != 0; }

// Links at the front, so the newest SA of a chain is met first. The SA must not be on a chain
// already, since its old links are overwritten.
void hash_insert(struct ipsec_sa *sa) {
  struct ipsec_sa *&first = sadb_in_hashtbl[chain_of(sa->sa_spi)];
  sa->sa_hash_prev = nullptr;
  sa->sa_hash_next = first;
  if (first != nullptr) first->sa_hash_prev = sa;
  first = sa;
}

// An SA without a predecessor is either the first of its chain or not linked at all; comparing it
// with the chain's first entry tells the two apart. The chain is worked out from sa_spi, so this
// has to run before the SPI is changed or wiped.
void hash_remove(struct ipsec_sa *sa) {
  if (sa->sa_hash_prev != nullptr)
    sa->sa_hash_prev->sa_hash_next = sa->sa_hash_next;
  else if (sadb_in_hashtbl[chain_of(sa->sa_spi)] == sa)
    sadb_in_hashtbl[chain_of(sa->sa_spi)] = sa->sa_hash_next;
  else
    return;  // not linked
  if (sa->sa_hash_next != nullptr) sa->sa_hash_next->sa_hash_prev = sa->sa_hash_prev;
  sa->sa_hash_next = sa->sa_hash_prev = nullptr;
}

void free_head(struct sadb_head *h) {
  // A head whose node is not in a tree is just freed. For one that is, sh_dir must still name the
  // tree it was added to.
  if (patricia_node_in_tree(&h->sh_node)) (void)patricia_delete(tree_of(h->sh_dir), &h->sh_node);
  free(h, M_SECA);
}

// The wipe length is sa_replay, so this must run while that field still describes the bitmap held,
// before a new window size is stored. Clearing the pointer makes a second call harmless.
void release_buffers(struct ipsec_sa *sa) {
  if (sa->sa_rpl.bitmap != nullptr) {
    memset_zero(sa->sa_rpl.bitmap, sa->sa_replay);
    free(sa->sa_rpl.bitmap, M_SECA);
    sa->sa_rpl.bitmap = nullptr;
  }
}

// Leaves the index table (removed, or kept reserved), the head's list and
// the SPI chain, and frees the SA with its keys wiped; the head goes with
// its last child.
void ipsec_sadb_free_entry(struct ipsec_sa *sa, int remove_index) {
  // Index 0 means the SA holds no slot. Callers set it to 0 beforehand when the slot is not theirs
  // to give up, or when they deal with it themselves.
  if (sa->sa_index != 0 && sa->sa_index != SADB_INDEX_NONE) {
    if (remove_index != 0)
      ift_remove(&sadb_iftable, sa->sa_index);
    else
      ift_invalidate(&sadb_iftable, sa->sa_index);
  }
  // Kept in a local because the SA is wiped and freed before the head is checked for remaining
  // children.
  struct sadb_head *h = sa->sa_head;
  if (h != nullptr) {
    if (sa->sa_sib_prev != nullptr)
      sa->sa_sib_prev->sa_sib_next = sa->sa_sib_next;
    else
      h->sh_first = sa->sa_sib_next;
    if (sa->sa_sib_next != nullptr)
      sa->sa_sib_next->sa_sib_prev = sa->sa_sib_prev;
    else
      h->sh_last = sa->sa_sib_prev;
  }
  release_buffers(sa);
  // Has to come before the wipe: both the membership test and the choice of chain read the SA's
  // direction and SPI.
  if (hashed(sa)) hash_remove(sa);
  memset_zero(sa, sizeof *sa);
  free(sa, M_SECA);
  if (h != nullptr && h->sh_first == nullptr) free_head(h);
}

// The replication record must be off the SA by now, because the record leads back to the SA
// through sa_ifs and would be left pointing at freed memory. The panic enforces that.
void ipsec_sadb_delete_entry(struct ipsec_sa *sa, int remove_index) {
  if (sa->sa_ifs != nullptr) panic("Assertion %s failed!", "se->sadbe_ifstate == NULL");
  ipsec_sadb_free_entry(sa, remove_index);
}

// The tunnel family a tunnel-mode request names.
iff_t *resolve_iff(const struct sadb_request *q) {
  // With a nonzero unit index and a family in range, the family's table alone decides; a miss
  // there is final and the device name is not tried. Otherwise the lookup goes by device name and
  // subunit.
  if (q->ifl != 0 && q->af >= 1 && q->af < IF_NAF) {
    uint32_t index = q->ifl;
    return iftable[q->af] != nullptr ? static_cast<iff_t *>(itable32_lookup(iftable[q->af], &index)) : nullptr;
  }
  return ipsec_sadb_dev_family(q->dev, q->devlen, q->subunit, q->af);
}

// Copies a socket address into its slot; an address that claims more
// bytes than the slot holds is refused.
int copy_addr(uint8_t *slot, size_t slotlen, const uint8_t *a) {
  if (a == nullptr) return 0;
  // The first byte of a socket address is its whole length, itself included. An absent address or
  // a length of 0 copies nothing, and the caller's zeroed slot stays as it was.
  if (a[0] > slotlen) return EINVAL;
  memcpy(slot, a, a[0]);
  return 0;
}

// An address of one byte holds its length only: no family follows it.
bool is_inet6(const uint8_t *a) { return a != nullptr && a[0] >= 2 && a[1] == AF_INET6; }

// A key block is two bytes of algorithm, two bytes of bit length, then the key. The fields are
// copied with memcpy because the block may lie at any alignment.
int take_key(struct ipsec_sa_key *k, const uint8_t *blk) {
  memcpy(&k->word, blk, 2);
  memcpy(&k->bits, blk + 2, 2);
  // Checked before the copy, as bits comes from the request. 2048 bits give 256 bytes, which just
  // fits; 2056 give 257 and are refused.
  if (k->bits / 8u > SADB_KEY_MAX) return EINVAL;
  memcpy(k->key, blk + 4, k->bits / 8u);
  return 0;
}

// Sets an SA's contents from a request in two stages: first everything that can fail, into locals,
// then the changes. An error return therefore leaves the SA, its chain and its bitmap untouched.
// The SA must already have its name, head and index, which are not set here.
int ipsec_sadb_fill_entry(struct ipsec_sa *sa, const struct sadb_request *q) {
  iff_t *iff = nullptr;
  if (q->mode == SADB_MODE_TUNNEL) {
    iff = resolve_iff(q);
    if (iff == nullptr) {
      char dev[SADB_DEV_MAX] = "(null)";
      if (q->dev != nullptr) {
        // Clears the placeholder first, since the copy adds no NUL. Without this a device "em0"
        // would be logged as "em0ll)".
        memset(dev, 0, sizeof dev);
        memcpy(dev, q->dev, q->devlen < SADB_DEV_MAX - 1 ? q->devlen : SADB_DEV_MAX - 1);
      }
      kern_log(LOG_ERR, "CRYPTO: No iff configured: af %d ifl index %u ifd %s.%d.\n", q->af, q->ifl, dev,
               static_cast<int>(q->subunit));
      return EINVAL;
    }
  }
  // Everything is checked and allocated before the SA changes.
  struct ipsec_sa_key auth = {}, enc = {};
  // The keys pass through here on their way into the SA: no copy of them
  // stays on the stack, however the call ends.
  struct key_wipe {
    // Pointers to the caller's two locals, so the destructor clears the very objects the keys were
    // read into and runs on the early error returns too.
    struct ipsec_sa_key *a, *b;
    ~key_wipe() {
      OPENSSL_cleanse(a, sizeof *a);
      OPENSSL_cleanse(b, sizeof *b);
    }
  } wipe{&auth, &enc};
  if (q->auth != nullptr && take_key(&auth, q->auth) != 0) return EINVAL;
  if (q->enc != nullptr && take_key(&enc, q->enc) != 0) return EINVAL;
  uint8_t local[SADB_ADDR_MAX] = {}, remote[SADB_ADDR_MAX] = {}, src6[SADB_ADDR6_MAX] = {},
          dst6[SADB_ADDR6_MAX] = {};
  // The address's own family picks the slot: IPv6 goes to the 28-byte one, anything else to the
  // 16-byte one. The slot not chosen stays zero, so the SA later holds zeros for the family it
  // does not use.
  if (copy_addr(is_inet6(q->local) ? src6 : local, is_inet6(q->local) ? sizeof src6 : sizeof local, q->local) != 0 ||
      copy_addr(is_inet6(q->remote) ? dst6 : remote, is_inet6(q->remote) ? sizeof dst6 : sizeof remote,
                q->remote) != 0)
    return EINVAL;
  if ((q->dev != nullptr && q->devlen + 1 > SADB_DEV_MAX) || (q->bdev != nullptr && q->bdevlen + 1 > SADB_DEV_MAX))
    return EINVAL;
  uint8_t *bitmap = nullptr;
  // One byte is allocated per unit of the request's replay value. With 0 the bitmap stays null,
  // which stands for no window. This is the last step that can fail, so no later error path has to
  // free it.
  if (q->replay != 0) {
    bitmap = static_cast<uint8_t *>(malloc(q->replay, M_SECA, M_NOWAIT | M_ZERO));
    if (bitmap == nullptr) {
      SADB_DEBUG(LOG_ERR, "%s(%d): No memory for allocating anti replay bitmap\n", __func__, __LINE__);
      return ENOMEM;
    }
  }

  // Both calls read the old contents: the chain comes from the old SPI and the wipe length from
  // the old window size. They have to precede the assignments below.
  if (hashed(sa)) hash_remove(sa);
  release_buffers(sa);
  sa->sa_iff = iff;
  sa->sa_ifl = q->ifl;
  sa->sa_value = q->value;
  sa->sa_subunit = q->subunit;
  sa->sa_af = q->af;
  sa->sa_ttl = q->ttl;
  sa->sa_type = q->type;
  sa->sa_mode = q->mode;
  sa->sa_proto = q->proto;
  sa->sa_dir = q->dir;
  sa->sa_seqsnap = q->seqsnap;
  // The counters start from zero along with the new window, and the bitmap pointer is set after
  // this reset so that it is not lost.
  sa->sa_rpl = {};
  sa->sa_replay = q->replay;
  sa->sa_rpl.bitmap = bitmap;
  sa->sa_has_auth = q->auth != nullptr;
  sa->sa_auth = auth;
  sa->sa_has_enc = q->enc != nullptr;
  sa->sa_enc = enc;
  // An SA that already has a vector keeps it when it is filled again.
  if (sa->sa_has_enc && !sa->sa_has_iv) {
    // The starting vector comes from the random source, never a pattern.
    sa->sa_has_iv = 1;
    sa->sa_ivlen = SADB_IV_LEN;
    arc4rand(sa->sa_iv, SADB_IV_LEN, 0);
  }
  // The request carries SPIs in host order and the SA keeps network order, so lookups can compare
  // with a packet's field directly. The chain link below needs this value in place.
  sa->sa_spi = htonl(q->spi);
  sa->sa_aux_spi = htonl(q->aux_spi);
  if (hashed(sa)) hash_insert(sa);
  memcpy(sa->sa_local, local, sizeof local);
  memcpy(sa->sa_remote, remote, sizeof remote);
  memcpy(sa->sa_src6, src6, sizeof src6);
  memcpy(sa->sa_dst6, dst6, sizeof dst6);
  memset(sa->sa_dev, 0, sizeof sa->sa_dev);
  memset(sa->sa_bdev, 0, sizeof sa->sa_bdev);
  // The stored length counts the NUL: a 3-character name gives 4, an empty name 1 and an absent
  // one 0. Readers subtract 1 to get the characters.
  sa->sa_devlen = q->dev != nullptr ? static_cast<uint8_t>(q->devlen + 1) : 0;
  sa->sa_bdevlen = q->bdev != nullptr ? static_cast<uint8_t>(q->bdevlen + 1) : 0;
  if (q->dev != nullptr) memcpy(sa->sa_dev, q->dev, q->devlen);
  if (q->bdev != nullptr) memcpy(sa->sa_bdev, q->bdev, q->bdevlen);
  // Reads the device and backup names from the SA, so it must follow the copies above.
  if (q->bdev != nullptr && q->bdevlen != 0) ipsec_sadb_update_backup_ifd_name(sa);
  if (sa->sa_dir == SADB_DIR_OUT && sa->sa_seqsnap != 0)
    sa->sa_seqno_snapshot = ipsec_get_seq_no_snapshot(iff != nullptr ? iff->iff_ifl : nullptr, q->ifl);
  return 0;
}

// Returns a head that is in no tree yet and has no type, direction or child; the caller sets
// those. The node is told the full key length because patricia keys here are the whole zero-filled
// name.
struct sadb_head *ipsec_sadb_alloc_entry(const char key[SADB_NAME_MAX]) {
  auto *h = static_cast<struct sadb_head *>(malloc(sizeof(struct sadb_head), M_SECA, M_NOWAIT | M_ZERO));
  if (h == nullptr) return nullptr;
  memcpy(h->sh_name, key, SADB_NAME_MAX);
  patricia_node_init_length(&h->sh_node, SADB_NAME_MAX);
  return h;
}

// Checks the request, finds or makes the head, appends a child, gives it an index and fills it.
// head may be null when the name is new in this direction. On failure whatever was built is
// undone, and *out is written on success only.
int ipsec_sadb_add_entry(uint16_t index, uint32_t namelen, const char key[SADB_NAME_MAX],
                         const struct sadb_request *q, struct sadb_head *head, struct ipsec_sa **out) {
  static const char fn[] = "ipsec_sadb_add_entry";
  if (namelen > SADB_NAME_MAX) {
    kern_log(LOG_ERR, "%s(%d): SA name len is more than MAX len %d\n", fn, __LINE__, SADB_NAME_MAX);
    return EINVAL;
  }
  // An IPv4 address must be exactly 8 bytes: length, family, two port bytes and four address
  // bytes. Outbound SAs have their destination checked, inbound ones their source-slot address
  // below.
  if (q->dir == SADB_DIR_OUT && q->remote != nullptr && !is_inet6(q->remote) && q->remote[0] != 8) {
    kern_log(LOG_ERR, "CRYPTO:%s: Invalid dest addr len.\n", fn);
    return EINVAL;
  }
  if (q->dir == SADB_DIR_IN && q->local != nullptr && !is_inet6(q->local) && q->local[0] != 8) {
    kern_log(LOG_ERR, "CRYPTO:%s: Invalid Src addr len.\n", fn);
    return EINVAL;
  }
  // The bit length sits two bytes into the block. 192 bits give 24 bytes and pass, 200 give 25 and
  // are refused. This limit is tighter than the one in take_key, which allows 256 bytes.
  uint16_t encbits = 0;
  if (q->enc != nullptr) memcpy(&encbits, q->enc + 2, 2);
  if (encbits / 8u > SADB_ENC_KEY_MAX) {
    kern_log(LOG_ERR, "CRYPTO:%s: Invalid Encr len.\n", fn);
    return EINVAL;
  }
  if (q->spi == 0) {
    kern_log(LOG_ERR, "CRYPTO:%s: SPI is zero.\n", fn);
    return EINVAL;
  }
  if (q->mode == SADB_MODE_TUNNEL && q->af == 0) {
    kern_log(LOG_ERR, "CRYPTO:%s: af in unspecified.\n", fn);
    return EINVAL;
  }

  bool new_head = false;
  if (head == nullptr) {
    head = ipsec_sadb_alloc_entry(key);
    if (head == nullptr) return ENOMEM;
    // The head takes its type from the first SA under the name; later children do not change it.
    head->sh_type = q->type;
    head->sh_dir = q->dir;
    if (!patricia_add(tree_of(q->dir), &head->sh_node)) {
      SADB_DEBUG(LOG_ERR, "%s(%d): SA already exists in the tree\n", fn, __LINE__);
      // Freed directly, as the node never got into the tree.
      free(head, M_SECA);
      return EEXIST;
    }
    // Remembered so that a failed child allocation removes only a head made here. A head that was
    // passed in has other children and must stay.
    new_head = true;
  }
  char shown[SADB_NAME_MAX + 1] = {};
  memcpy(shown, key, SADB_NAME_MAX);
  // One name may hold several SAs as long as their SPIs differ. This also catches a request that
  // gives a fresh index for a name and SPI already present.
  if (child_of(head, htonl(q->spi)) != nullptr) {
    SADB_DEBUG(LOG_ERR, "%s(%d): SA already exists with the %s name & %d spi\n", fn, __LINE__, shown,
               static_cast<int>(q->spi));
    return EEXIST;
  }
  auto *sa = static_cast<struct ipsec_sa *>(malloc(sizeof(struct ipsec_sa), M_SECA, M_NOWAIT | M_ZERO));
  if (sa == nullptr) {
    SADB_DEBUG(LOG_ERR, "%s(%d): No memory to allocate a %s SA child\n", fn, __LINE__, shown);
    if (new_head) free_head(head);
    return ENOMEM;
  }
  sa->sa_cookie = SADB_INDEX_NONE;
  sa->sa_namelen = static_cast<uint8_t>(namelen + 1);
  memcpy(sa->sa_name, key, namelen);
  sa->sa_head = head;
  // Appending at the tail keeps the children in order of age.
  sa->sa_sib_prev = head->sh_last;
  if (head->sh_last != nullptr)
    head->sh_last->sa_sib_next = sa;
  else
    head->sh_first = sa;
  head->sh_last = sa;

  int error = 0;
  if (index != 0) {
    // An index asked for by the caller must not belong to a live SA. With index 0 the table picks
    // a number and writes it back through index.
    if (ift_lookup(&sadb_iftable, index) != nullptr) {
      error = EEXIST;
    } else if ((error = ift_insert(&sadb_iftable, sa, index)) != 0) {
      SADB_DEBUG(LOG_ERR, "%s(%d): Couldn't allocate idx %d for sa entry\n", fn, __LINE__, index);
    }
  } else if ((error = ift_alloc(&sadb_iftable, sa, nullptr, &index, 0)) != 0) {
    SADB_DEBUG(LOG_ERR, "%s(%d): Couldn't allocate memeory for sa index table\n", fn, __LINE__);
  }
  if (error != 0) {
    // The number may belong to another SA, so the release must not touch the table. The call still
    // unlinks the child and frees the head if this was its only one.
    sa->sa_index = 0;  // holds no slot
    ipsec_sadb_free_entry(sa, 1);
    return error;
  }
  // Set before the fill so that a failure there gives the slot back through ipsec_sadb_free_entry.
  sa->sa_index = index;
  if ((error = ipsec_sadb_fill_entry(sa, q)) != 0) {
    SADB_DEBUG(LOG_ERR, "%s(%d): ipsec_sadb_fill_entry failed with err %s\n", fn, __LINE__, strerror(error));
    ipsec_sadb_free_entry(sa, 1);
    return error;
  }
  *out = sa;
  return 0;
}

bool may_see(const struct ipsec_sa *sa, int op) {
  return rts_rtcb_op_ok(rts_current_rtcb(), sa->sa_type == SADB_TYPE_PRIVATE, op) != 0;
}

// Walks by index when an index is given or no name is, skipping SAs the requesting socket may not
// see. Otherwise it takes the head that follows the name in the request's tree and wants a child
// with the request's SPI there. out must not be null.
int getnext(uint16_t index, uint32_t namelen, const char key[SADB_NAME_MAX], const struct sadb_request *q,
            struct ipsec_sa **out) {
  struct ipsec_sa *found = nullptr;
  if (index != 0 || namelen == 0) {
    for (struct ipsec_sa *sa = ipsec_getnext_sadb(index); sa != nullptr; sa = ipsec_getnext_sadb(sa->sa_index))
      if (may_see(sa, SADB_OP_GETNEXT)) {
        found = sa;
        break;
      }
  } else if (struct patnode *n = patricia_getnext(tree_of(q->dir), SADB_NAME_MAX, key, false); n != nullptr) {
    const uint32_t spi = htonl(q->spi);
    for (struct ipsec_sa *c = head_of(n)->sh_first; c != nullptr; c = c->sa_sib_next)
      if (c->sa_spi != 0 && c->sa_spi == spi && may_see(c, SADB_OP_GETNEXT)) {
        found = c;
        break;
      }
  }
  *out = found;
  return found != nullptr ? 0 : ENOENT;
}

// The five-slot replication array of a request, while it runs.
struct addi_scope {
  struct rtcb *rp = nullptr;
  void *saved = nullptr;
  struct if_idx_obj objs[SADB_ADDI_SLOTS] = {};
  ~addi_scope() {
    if (rp != nullptr) rp->rtcb_addi = saved;
  }
};

void fill_addi(uint32_t kind, uint32_t slot, uint32_t value, void *array, unsigned size) {
  if_fill_obj_array(kind, slot, value, array, size);
}

// Names of 32 characters have no NUL in the key, so they are copied into a terminated buffer
// before printing. len must be at least 1.
void log_name(char *buf, size_t len, const char *name, size_t namelen) {
  const size_t n = namelen < len - 1 ? namelen : len - 1;
  memcpy(buf, name, n);
  buf[n] = 0;
}

}  // namespace

extern "C" {

// Yields null as soon as the device, the unit or the family is not found.
iff_t *ipsec_sadb_dev_family(const char *dev, uint32_t devlen, uint32_t subunit, uint8_t af) {
  ifd_t *ifd = dev != nullptr ? ifd_find(dev, devlen) : nullptr;
  ifl_t *ifl = ifd != nullptr ? ifl_find(ifd, subunit) : nullptr;
  return ifl != nullptr ? iff_find(ifl, af) : nullptr;
}

struct ipsec_sa *ipsec_sadb_lookup_index(uint16_t index) {
  if (index == 0 || index == SADB_INDEX_NONE) return nullptr;
  return static_cast<struct ipsec_sa *>(ift_lookup(&sadb_iftable, index));
}

struct ipsec_sa *ipsec_getnext_sadb(uint16_t index) {
  // The counter is 32 bits wide so that it cannot wrap: for index 0xFFFF it starts at 0x10000 and
  // the loop ends at once. Reserved slots are passed over because their lookup gives null.
  for (uint32_t i = uint32_t{index} + 1; i < sadb_iftable.ift_next && i < SADB_INDEX_NONE; i++)
    if (auto *sa = static_cast<struct ipsec_sa *>(ift_lookup(&sadb_iftable, i)); sa != nullptr) return sa;
  return nullptr;
}

// The third argument, a destination, takes no part in the match; chain, SPI and protocol decide.
// An SPI of 0 finds nothing, since such SAs are not put on a chain.
struct ipsec_sa *ipsec_sadb_inbound_lookup(uint32_t spi, uint8_t proto, const void *) {
  for (struct ipsec_sa *sa = sadb_in_hashtbl[chain_of(spi)]; sa != nullptr; sa = sa->sa_hash_next)
    if (sa->sa_dir == SADB_DIR_IN && sa->sa_spi == spi && sa->sa_proto == proto) return sa;
  return nullptr;
}

struct ipsec_sa *ipsec6_sadb_inbound_lookup(uint32_t spi, uint8_t proto) {
  return ipsec_sadb_inbound_lookup(spi, proto, nullptr);
}

struct sadb_head *ipsec_sadb_out_head(const char *name, uint32_t namelen) {
  char key[SADB_NAME_MAX] = {};
  // Zero-filled first and cut at 32 bytes, to form the same key the heads were stored under.
  memcpy(key, name, namelen < SADB_NAME_MAX ? namelen : SADB_NAME_MAX);
  return find_head(SADB_DIR_OUT, key);
}

// Entry point for add, delete, get and get-next. It finds the SA, checks the socket's rights, then
// acts. Change and clear pass the range check but end in EINVAL in the switch.
int ipsec_sadb_request(int op, uint16_t index, uint32_t namelen, const char *name, const struct sadb_request *q,
                       struct ipsec_sa **out) {
  static const char fn[] = "ipsec_sadb_request";
  if (q == nullptr) return ENOENT;
  if (!sadb_initialized) ipsec_sadb_init(nullptr);
  if (namelen > SADB_NAME_MAX) {
    SADB_DEBUG(LOG_ERR, "%s(%d): SA name len is more than max len, %d\n", fn, __LINE__, SADB_NAME_MAX);
    return EINVAL;
  }
  char key[SADB_NAME_MAX] = {};
  if (namelen != 0) memcpy(key, name, namelen);
  // Leaves before the common rights check because getnext applies the check to each candidate and
  // goes on to the next visible one.
  if (op == SADB_OP_GETNEXT) return getnext(index, namelen, key, q, out);
  // An operation the rights table has no row for is refused here.
  if (op < SADB_OP_ADD || op > SADB_OP_CLEAR) {
    if (out != nullptr) *out = nullptr;
    SADB_DEBUG(LOG_ERR, "(%s)(%d): Unknown operational type %d\n", fn, __LINE__, op);
    return EINVAL;
  }

  // Declared at function level so that the replication array stays in place through the attach
  // further down, which runs while rtcb_addi points at it.
  addi_scope addi;
  if (op == SADB_OP_ADD) {
    if (namelen == 0) {
      SADB_DEBUG(LOG_ERR, "%s(%d): Input SA name length is zero\n", fn, __LINE__);
      return EINVAL;
    }
    // No valid index: the table's bound names none.
    if (index == SADB_INDEX_NONE) return EINVAL;
    if (q->rep != nullptr && q->replen != 0) {
      struct ifd_devinfo_buf info = {const_cast<uint8_t *>(q->rep), static_cast<uint16_t>(q->replen), IFINFO_TLVS};
      if (int e = if_process_obj_index(&info, fill_addi, addi.objs, sizeof addi.objs); e != 0) {
        kern_log(LOG_ERR, "%s Error %d parsing info!\n", fn, e);
        return e;
      }
      if (struct rtcb *rp = rts_current_rtcb(); rp != nullptr) {
        addi.rp = rp;
        addi.saved = rp->rtcb_addi;
        rp->rtcb_addi = addi.objs;
      }
    }
  }

  struct ipsec_sa *sa = nullptr;
  struct sadb_head *head = nullptr;
  // A nonzero index is used alone: the name and SPI are not compared with the SA found.
  if (index != 0) {
    sa = ipsec_sadb_lookup_index(index);
  } else {
    head = find_head(q->dir, key);
    sa = child_of(head, htonl(q->spi));
  }
  // An add is judged by the type it asks for as well as by any SA already there, so the private
  // right is needed in both cases.
  const bool priv = (op == SADB_OP_ADD && q->type == SADB_TYPE_PRIVATE) ||
                    (sa != nullptr && sa->sa_type == SADB_TYPE_PRIVATE);
  if (!rts_rtcb_op_ok(rts_current_rtcb(), priv, op)) {
    if (out != nullptr) *out = nullptr;
    // A refused request gets the same answer as one for a missing SA, and *out is cleared, so the
    // caller does not learn that a private SA exists.
    return ENOENT;
  }
  if (out != nullptr) *out = sa;

  char label[SADB_NAME_MAX + 1];
  switch (op) {
    case SADB_OP_ADD: {
      if (sa != nullptr) {
        SADB_DEBUG(LOG_ERR, "%s(%d): Duplicate SA found for ADD operation sa_name %s index %d\n", fn, __LINE__,
                   sa->sa_name, sa->sa_index);
        // *out still points at the existing SA here, unlike the other failures of an add, which
        // leave it null.
        return EEXIST;
      }
      // The lookup by index left head unset, so the name is sought now. Without this, a second SA
      // under an existing name would try to create its head again and fail with EEXIST.
      if (index != 0) head = find_head(q->dir, key);
      struct ipsec_sa *n = nullptr;
      if (int e = ipsec_sadb_add_entry(index, namelen, key, q, head, &n); e != 0) return e;
      if (int e = if_pfe_es_sadb_config(n, SADB_OP_ADD); e != 0) {
        // Nothing has been attached yet, so the record check in the delete passes, and the index
        // can be freed at once because no client was told of the SA.
        ipsec_sadb_delete_entry(n, 1);
        return e;
      }
      // Follows the card's acceptance, so clients are told only of SAs that were taken.
      sadb_attach(n);
      (void)ipsec_handle_sa_db_op(n, SADB_OP_ADD);
      ipsec_sadb_dump_sa_entry(n);
      log_name(label, sizeof label, key, namelen);
      SADB_DEBUG(LOG_DEBUG, "%s: %s added\n", fn, label);
      if (out != nullptr) *out = nullptr;
      return 0;
    }
    case SADB_OP_DELETE:
      if (sa == nullptr) {
        SADB_DEBUG(LOG_ERR, "%s(%d): No SA found for DELETE operation\n", fn, __LINE__);
        return ENOENT;
      }
      (void)ipsec_handle_sa_db_op(sa, SADB_OP_DELETE);
      (void)if_pfe_es_sadb_config(sa, SADB_OP_DELETE);
      {
        // The index is held before the record goes to the replication
        // layer, which may free it (and release the index) at once; without
        // a record no client will read the delete.
        const bool has_record = sa->sa_ifs != nullptr;
        // Saved because the SA's own field is cleared, and the SA freed, before the last use.
        const uint16_t held = sa->sa_index;
        ift_invalidate(&sadb_iftable, held);
        sadb_detach(sa);
        ipsec_sadb_dump_sa_entry(sa);
        log_name(label, sizeof label, sa->sa_name, sa->sa_namelen != 0 ? sa->sa_namelen - 1u : 0u);
        SADB_DEBUG(LOG_DEBUG, "%s: %s deleted\n", fn, label);
        // It was set to the SA found, which is about to be freed.
        if (out != nullptr) *out = nullptr;
        sa->sa_index = 0;  // the slot is the replication layer's now
        ipsec_sadb_delete_entry(sa, 0);
        if (!has_record) ift_remove(&sadb_iftable, held);
      }
      return 0;
    case SADB_OP_GET:
      return sa != nullptr ? 0 : ENOENT;
    default:
      if (out != nullptr) *out = nullptr;
      SADB_DEBUG(LOG_ERR, "(%s)(%d): Unknown operational type %d\n", fn, __LINE__, op);
      return EINVAL;
  }
}

void sadb_attach(struct ipsec_sa *sa) {
  (void)rts_sadbreport(sa, nullptr, SADB_OP_ADD);
  (void)rts_sadb_ifstate_attach(sa);
}

void sadb_detach(struct ipsec_sa *sa) {
  (void)rts_sadbreport(sa, nullptr, SADB_OP_DELETE);
  (void)rts_sadb_ifstate_detach(sa);
}

void sadb_change(struct ipsec_sa *sa, int flags) {
  // Null is accepted, so callers need not test a lookup's result first.
  if (sa == nullptr) return;
  (void)rts_sadbreport(sa, nullptr, SADB_OP_CHANGE);
  (void)rts_sadb_ifstate_change(sa, static_cast<uint32_t>(flags));
}

void ipsec_sadb_update_backup_ifd_name(struct ipsec_sa *sa) {
  // A length of 1 is an empty name with its NUL, so there is no device to look for. With no such
  // device, or no memory for a new record, the name is simply not recorded.
  const ifd_t *ifd = sa->sa_devlen > 1 ? ifd_find(sa->sa_dev, sa->sa_devlen - 1u) : nullptr;
  if (ifd == nullptr) return;
  struct backup_name *b = backup_names;
  while (b != nullptr && b->ifd != ifd) b = b->next;
  if (b == nullptr) {
    b = static_cast<struct backup_name *>(malloc(sizeof *b, M_SECA, M_NOWAIT | M_ZERO));
    if (b == nullptr) return;
    b->ifd = ifd;
    b->next = backup_names;
    backup_names = b;
  }
  // Both arrays are SADB_DEV_MAX bytes, and sa_bdev was zeroed before its name went in, so the
  // copy brings its NUL along.
  memcpy(b->name, sa->sa_bdev, sizeof b->name);
  SADB_DEBUG(LOG_DEBUG, "%s: Updating backup IFD name: %s\n", "ipsec_sadb_update_backup_ifd_name", b->name);
}

const char *ipsec_sadb_backup_ifd_name(const struct ifd *ifd) {
  for (struct backup_name *b = backup_names; b != nullptr; b = b->next)
    if (b->ifd == ifd) return b->name;
  return nullptr;
}

// Describes sa when it is given and q otherwise, so q may be null only when sa is not. SPIs are
// converted for an SA but printed as they are for a request, which already holds host order.
void ipsec_sadb_format(const struct ipsec_sa *sa, const struct sadb_request *q, char *buf, size_t len) {
  static const char *const kTypes[] = {"?", "man", "dyn", "chld", "prv"};
  static const char *const kModes[] = {"?", "tr", "tu"};
  static const char *const kDirs[] = {"?", "in", "out"};
  const uint32_t type = sa != nullptr ? sa->sa_type : q->type, mode = sa != nullptr ? sa->sa_mode : q->mode,
                 dir = sa != nullptr ? sa->sa_dir : q->dir;
  size_t off = 0;
  auto put = [&](const char *fmt, auto... args) {
    // snprintf returns the length it wanted, so off may pass len after a cut. This test then stops
    // later pieces and keeps len - off from wrapping round.
    if (off >= len) return;
    const int n = snprintf(buf + off, len - off, fmt, args...);
    if (n > 0) off += static_cast<size_t>(n);
  };
  put(" satype=");
  put("%s mode=", type == 1 || type == 2 || type == 4 ? kTypes[type] : "?");
  put("%s dir=", mode == 1 || mode == 2 ? kModes[mode] : "?");
  put("%s", dir == 1 || dir == 2 ? kDirs[dir] : "?");
  char dev[SADB_DEV_MAX] = {};
  if (sa != nullptr) {
    put(" index=%u \n", sa->sa_index);
    // One byte short of the buffer, so the last zero remains as terminator.
    memcpy(dev, sa->sa_dev, sizeof dev - 1);
    put(" ifd_name=%s ", dev);
    put("ifl=%d subunit=%d af=%d ttl=%d\n", static_cast<int>(sa->sa_ifl), static_cast<int>(sa->sa_subunit), sa->sa_af,
        sa->sa_ttl);
    put(" spi=%u aux_spi=%u proto=", ntohl(sa->sa_spi), ntohl(sa->sa_aux_spi));
  } else {
    put(" index=%u \n", q->index);
    if (q->dev != nullptr) {
      memcpy(dev, q->dev, q->devlen < sizeof dev - 1 ? q->devlen : sizeof dev - 1);
      put(" ifd_name=%s ", dev);
    } else {
      put(" ifd_name=? ");
    }
    put("ifl=%d subunit=%d af=%d ttl=%d\n", static_cast<int>(q->ifl), static_cast<int>(q->subunit), q->af, q->ttl);
    put(" spi=%u aux_spi=%u proto=", q->spi, q->aux_spi);
  }
  const uint8_t proto = sa != nullptr ? sa->sa_proto : q->proto;
  put("%s", proto == SADB_PROTO_ESP ? "esp\n" : proto == SADB_PROTO_AH ? "ah\n" : "?\n");
  uint16_t abits = 0, ebits = 0;
  bool has_auth = false, has_enc = false;
  if (sa != nullptr) {
    has_auth = sa->sa_has_auth, has_enc = sa->sa_has_enc;
    abits = sa->sa_auth.bits, ebits = sa->sa_enc.bits;
  } else {
    if ((has_auth = q->auth != nullptr)) memcpy(&abits, q->auth + 2, 2);
    if ((has_enc = q->enc != nullptr)) memcpy(&ebits, q->enc + 2, 2);
  }
  if (has_auth)
    put(" auth_key=yes, auth_keylen=%d", abits / 8);
  else
    put(" auth_key=no");
  if (has_enc)
    put(" enc_key=yes, enc_keylen=%d\n", ebits / 8);
  else
    put(" enc_key=no\n");
  auto v4 = [&](const char *label, const uint8_t *a) {
    const uint8_t z[8] = {};
    if (a == nullptr) a = z;
    // Bytes 4 to 7 of an IPv4 socket address are the address itself, after length, family and
    // port. A null argument prints as 0.0.0.0.
    put(label, a[4], a[5], a[6], a[7]);
  };
  auto v6 = [&](const char *label, const uint8_t *a) {
    const uint8_t z[SADB_ADDR6_MAX] = {};
    uint8_t addr[16];
    // In an IPv6 socket address the 16 address bytes start at offset 8, after length, family, port
    // and flow information.
    memcpy(addr, (a != nullptr ? a : z) + 8, 16);
    put(label, ip6_sprintf(addr));
  };
  if (sa != nullptr) {
    v4(" src=%d.%d.%d.%d", sa->sa_local);
    v4(" dst=%d.%d.%d.%d", sa->sa_remote);
    v6(" src=%s", sa->sa_src6);
    v6(" dst=%s", sa->sa_dst6);
  } else if (q->af == AF_INET) {
    v4(" src=%d.%d.%d.%d", q->local != nullptr && !is_inet6(q->local) ? q->local : nullptr);
    v4(" dst=%d.%d.%d.%d", q->remote != nullptr && !is_inet6(q->remote) ? q->remote : nullptr);
  } else if (q->af == AF_INET6) {
    v6(" src=%s", is_inet6(q->local) ? q->local : nullptr);
    v6(" dst=%s", is_inet6(q->remote) ? q->remote : nullptr);
  }
}

void ipsec_sadb_dump_sa_entry(const struct ipsec_sa *sa) {
  // Returns before any formatting when the text would not be logged, so callers need not test the
  // debug level.
  if (ipsec_debug == 0 || ipsec_debug_level < LOG_DEBUG || sa == nullptr) return;
  char line[256];
  kern_log(LOG_DEBUG, "Dumping contents of %s entry\n", sa->sa_name);
  ipsec_sadb_format(sa, nullptr, line, sizeof line);
  kern_log(LOG_DEBUG, "%s\n", line);
  kern_log(LOG_DEBUG, "Replay window size=%d\n", static_cast<int>(sa->sa_replay));
}

void ipsec_sadb_dump_sa_request(const struct sadb_request *q, const char *label) {
  if (ipsec_debug == 0 || ipsec_debug_level < LOG_DEBUG || q == nullptr) return;
  char line[256];
  kern_log(LOG_DEBUG, "Dumping contents of %s request\n", label != nullptr ? label : "?");
  ipsec_sadb_format(nullptr, q, line, sizeof line);
  kern_log(LOG_DEBUG, "%s\n", line);
  kern_log(LOG_DEBUG, "Replay window size=%d\n", static_cast<int>(q->replay));
}

// Steps back from the address of the sa_ifs member to the SA around it. The slot must be that
// member of an SA that has not been freed.
struct ipsec_sa *ipsec_sa_of_slot(struct rts_ifstate **slot) {
  if (slot == nullptr) return nullptr;
  return reinterpret_cast<struct ipsec_sa *>(reinterpret_cast<char *>(slot) - offsetof(struct ipsec_sa, sa_ifs));
}

// Gives 1 for any occupied slot, a live SA's included; ipsec_sadb_lookup_index tells the two
// apart. The bound is tested before the bucket array is read.
int sadb_iftable_reserved(uint16_t index) {
  if (index == 0 || index == SADB_INDEX_NONE || index >= sadb_iftable.ift_next) return 0;
  ift_bucket_t *b = sadb_iftable.ift_buckets[IFT_BUCKET(index)];
  return b != nullptr && (*b)[IFT_SLOT(index)] != 0 ? 1 : 0;
}

void sadb_iftable_remove(uint16_t index) {
  if (index == 0 || index == SADB_INDEX_NONE) return;
  // Only a reserved slot is released here; a live SA keeps its index.
  if (ift_lookup(&sadb_iftable, index) == nullptr) ift_remove(&sadb_iftable, index);
}

// Each pass starts again from index 0. That ends because the slot handled is invalidated first and
// the search no longer returns it. Unlike a delete request, no delete is reported and neither the
// tunnel layer nor the card is called.
void ipsec_sadb_flush(void) {
  for (struct ipsec_sa *sa = ipsec_getnext_sadb(0); sa != nullptr; sa = ipsec_getnext_sadb(0)) {
    const bool has_record = sa->sa_ifs != nullptr;
    const uint16_t held = sa->sa_index;
    ift_invalidate(&sadb_iftable, held);
    (void)rts_sadb_ifstate_detach(sa);
    sa->sa_index = 0;
    ipsec_sadb_free_entry(sa, 0);
    // Without a record no client would ever release the number, so it is given back here.
    if (!has_record) ift_remove(&sadb_iftable, held);
  }
}

// A repeated call returns at once, which matters because both the load event and the first request
// may come here; a second setup would drop every SA in the tables.
void ipsec_sadb_init(void *) {
  if (sadb_initialized) return;
  for (struct ipsec_sa *&c : sadb_in_hashtbl) c = nullptr;
  (void)patricia_root_init(&sadb_in_name_tree_root, 0, SADB_NAME_MAX, 0);
  (void)patricia_root_init(&sadb_out_name_tree_root, 0, SADB_NAME_MAX, 0);
  ift_init(&sadb_iftable, 0, 0);
  sadb_initialized = true;
}

int ipsec_sadb_modevent(void *, int event, void *arg) {
  switch (event) {
    case MOD_LOAD:
      // arg carries the init function from the module data, cast to a data pointer there and back
      // to its own type here.
      if (arg != nullptr) reinterpret_cast<void (*)(void *)>(arg)(nullptr);
      return 0;
    case MOD_UNLOAD:
      SADB_DEBUG(LOG_ERR, "ipsec_sadb module unload - not possible for this module type\n");
      return EINVAL;
    default:
      return EOPNOTSUPP;
  }
}

}  // extern "C"

namespace {
int sadb_modevent(module_t mod, int event, void *arg) { return ipsec_sadb_modevent(mod, event, arg); }
// Binds the load event to ipsec_sadb_init through the third field, which reaches the handler as
// arg.
moduledata_t ipsec_sadb_mod = {"ipsec_sadb", sadb_modevent, reinterpret_cast<void *>(ipsec_sadb_init)};
}  // namespace
DECLARE_MODULE(ipsec_sadb, ipsec_sadb_mod, SI_SUB_CONFIGURE, SI_ORDER_SECOND);
