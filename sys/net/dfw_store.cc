// The filter store: installed programs by filter index, counters carried
// across a change by name, policer states shared by name, the filter log,
// and the statistics queries and clears of the routing socket.

#include "net/dfw_store.h"

#include "libkern/itable.h"
#include "net/if_var.h"
#include "libkern/patricia.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/mbuf.h"
#include "sys/qrv_ratelimit.h"
#include "sys/systm.h"
#include "sys/time.h"

// Keeps the installed filter programs in a table keyed by filter index, and serves the requests
// that install, change, read, delete, query and clear them. dfw_request is the way in for
// programs: on a change it carries counters over by name, moves the references on shared policer
// states, then swaps the image and announces the result. Statistics and log queries walk the same
// table or the log ring and answer in mbuf chains. The table, the generation number, the
// shared-state tree and the log are global state without a lock here, so code that sleeps must
// look its record up again afterwards.
struct itable32 *dfw_tables;
// Raised for each installed or changed program and stored in its record. A change reuses the
// record, so the number is what shows a sleeper that the program behind the same pointer was
// replaced.
uint32_t dfw_generation_number;
// Slot of the newest log entry. The ring is filled downwards, so older entries lie at higher
// slots, modulo the ring size.
uint32_t dfw_log_last_entry;
uint32_t dfw_log_n_entries;

namespace {

constexpr int kPriSleep = 348;
// Must be at least DFW_NAMELEN_MAX, because name_key copies a bounded name into a key of this size
// without a check of its own.
constexpr uint32_t kKeyBytes = PATRICIA_MAXKEY;

// Copies bytes instead of dereferencing, since image fields need not be aligned: routing-instance
// records are 133 bytes long, so an odd number of them puts the counters at an odd offset.
inline uint32_t ld32(const uint8_t *p) {
  uint32_t v;
  __builtin_memcpy(&v, p, 4);
  return v;
}
inline void st32(uint8_t *p, uint32_t v) { __builtin_memcpy(p, &v, 4); }

#define HOFF(f) __builtin_offsetof(struct dfw_program_header, f)
#define COFF(f) __builtin_offsetof(struct dfw_counter, f)
#define POFF(f) __builtin_offsetof(struct dfw_policer, f)

// The sections a store operation walks, from a converted header.
struct records {
  uint8_t *counters;
  uint32_t ncounters;
  uint8_t *policers;
  uint32_t npolicers;
};

// Expects sizes already in host order and validated, as nothing is checked against the image
// length here. Example: with 104 bytes of actions and one 133-byte routing instance the counters
// start at 344 + 104 + 133 = 581; a counter section of 288 bytes then gives 2 counters and puts
// the policers at 869. The division drops a partial record at the end of a section.
records records_of(const uint8_t *prog) {
  uint32_t off = DFW_HDR_SIZE + ld32(prog + HOFF(dph_action_size)) + ld32(prog + HOFF(dph_ri_size));
  records r;
  r.counters = const_cast<uint8_t *>(prog) + off;
  r.ncounters = ld32(prog + HOFF(dph_counter_size)) / sizeof(struct dfw_counter);
  r.policers = r.counters + ld32(prog + HOFF(dph_counter_size));
  r.npolicers = ld32(prog + HOFF(dph_policer_size)) / sizeof(struct dfw_policer);
  return r;
}

// Names are bounded by their records whatever their length bytes say.
inline uint32_t bounded(uint32_t n) { return n > DFW_NAMELEN_MAX ? DFW_NAMELEN_MAX : n; }
inline const char *counter_name(const uint8_t *c, uint32_t *len) {
  *len = bounded(c[COFF(dc_namelen)]);
  return reinterpret_cast<const char *>(c + COFF(dc_name));
}
inline const char *policer_name(const uint8_t *p, uint32_t *len) {
  *len = bounded(p[POFF(dp_namelen)]);
  return reinterpret_cast<const char *>(p + POFF(dp_name));
}
inline const char *filter_name(const uint8_t *prog, uint32_t *len) {
  *len = bounded(prog[HOFF(dph_namelen)]);
  return reinterpret_cast<const char *>(prog + HOFF(dph_name));
}

// A name as a patricia key: zero-padded to the full key length, so that
// "p1" and "p10" are distinct keys.
void name_key(uint8_t *key, const char *name, uint32_t len) {
  bzero(key, kKeyBytes);
  bcopy(name, key, len);
}

// Sleeps without a mutex for at least one tick. A timeout of 0 would mean no timeout to msleep,
// and hz / 100 is 0 when hz is below 100. A pause that runs its full time returns EWOULDBLOCK,
// which callers treat as success.
int dfw_pause(void *chan, const char *wmesg, int timo) {
  return msleep(chan, nullptr, kPriSleep, wmesg, timo > 0 ? timo : 1);
}

// Uptime rather than wall time, so log stamps keep their order when the clock is set.
uint64_t uptime_ms() {
  struct timeval tv;
  getmicrouptime(&tv);
  return (uint64_t)tv.tv_sec * 1000 + (uint64_t)tv.tv_usec / 1000;
}

inline bool same_name(const char *a, uint32_t alen, const char *b, uint32_t blen) {
  return alen == blen && bcmp(a, b, alen) == 0;
}

// ---- Shared policer states ----

struct shared_policer {
  struct patnode sp_node;
  uint8_t sp_key[kKeyBytes];
  uint8_t sp_namelen;
  // Counts policer records, not programs: a program with two shared records of one name holds two
  // references. Taking and dropping walk the records the same way, so the counts balance.
  uint16_t sp_refcnt;
  struct dfw_policer_state sp_state;
};

struct patroot dfw_shared_policer_state_root;
bool dfw_inited;

shared_policer *shared_lookup(const uint8_t *policer) {
  uint8_t key[kKeyBytes];
  uint32_t len;
  const char *name = policer_name(policer, &len);
  name_key(key, name, len);
  return reinterpret_cast<shared_policer *>(
      patricia_get(&dfw_shared_policer_state_root, kKeyBytes, key));
}

// Finds or creates the state for the policer's name and takes one reference. A new state starts
// zeroed with count 0, and the increment at the end serves both cases.
int shared_ref(const uint8_t *policer) {
  if (policer == nullptr) {
    kern_log(3, "%s : policer structure null", __func__);
    return EINVAL;
  }
  shared_policer *sp = shared_lookup(policer);
  if (sp == nullptr) {
    sp = static_cast<shared_policer *>(malloc(sizeof *sp, M_IPFW, M_WAITOK | M_ZERO));
    uint32_t len;
    const char *name = policer_name(policer, &len);
    name_key(sp->sp_key, name, len);
    sp->sp_namelen = (uint8_t)len;
    patricia_node_init_length(&sp->sp_node, kKeyBytes);
    if (!patricia_add(&dfw_shared_policer_state_root, &sp->sp_node)) {
      free(sp, M_IPFW);
      return EEXIST;
    }
  }
  sp->sp_refcnt++;
  return 0;
}

void shared_unref(const uint8_t *policer) {
  shared_policer *sp = shared_lookup(policer);
  if (sp == nullptr) return;
  // The last reference takes the node out of the tree before freeing it, so no later lookup can
  // reach freed memory. Pointers from dfw_get_shared_policer_state are valid only while a
  // reference is held.
  if (--sp->sp_refcnt == 0) {
    patricia_delete(&dfw_shared_policer_state_root, &sp->sp_node);
    free(sp, M_IPFW);
  }
}

void shared_refs(const uint8_t *prog, bool take) {
  records r = records_of(prog);
  for (uint32_t i = 0; i < r.npolicers; i++) {
    const uint8_t *p = r.policers + i * sizeof(struct dfw_policer);
    if (!(p[POFF(dp_flags)] & DFW_POL_SHARED)) continue;
    if (take) {
      if (shared_ref(p) != 0) continue;
    } else {
      shared_unref(p);
    }
  }
}

// Moves shared-state references for one store operation. ADD needs the new program, DELETE the old
// one and CHANGE both; a missing one gives EINVAL before a reference is touched.
int dfw_update_local_shared_policer(int op, const uint8_t *odph, const uint8_t *ndph) {
  switch (op) {
    case DFW_OP_ADD:
      if (ndph == nullptr) {
        kern_log(3, "%s: ndph is null in RTM_ADD case", __func__);
        return EINVAL;
      }
      shared_refs(ndph, true);
      return 0;
    case DFW_OP_CHANGE:
      if (odph == nullptr || ndph == nullptr) {
        kern_log(3, "%s: Either odph is null or ndph in RTM_CHANGE case", __func__);
        return EINVAL;
      }
      // New references first, so that a state both programs name survives.
      shared_refs(ndph, true);
      // With one record named p1 in each program the count goes 1, 2, 1. In the other order it
      // would reach 0, and the state would be freed and made anew with its tokens and
      // out-of-profile count lost.
      shared_refs(odph, false);
      return 0;
    case DFW_OP_DELETE:
      if (odph == nullptr) {
        kern_log(3, "%s: odph is null in RTM_DELETE case", __func__);
        return EINVAL;
      }
      shared_refs(odph, false);
      return 0;
  }
  kern_log(3, "%s: Invalid opcode %d", __func__, op);
  return EINVAL;
}

// ---- Counter copy on change ----

struct counter_node {
  struct patnode cn_node;
  uint8_t cn_key[kKeyBytes];
  const uint8_t *cn_counter;
};

// Shared by all counter copies and zero at start, so the first check after boot normally finds a
// pause due.
struct timeval last_pause;

// Whether more than 5 ms of uptime have passed since the last pause.
bool pause_due() {
  struct timeval now;
  getmicrouptime(&now);
  int64_t us = ((int64_t)now.tv_sec - last_pause.tv_sec) * 1000000 +
               ((int64_t)now.tv_usec - last_pause.tv_usec);
  return us > 5000;
}

// Carries packet and byte counts from the old program to the new one by counter name, so that a
// change does not restart them. The old names go into a temporary tree, then each new counter is
// looked up there; one without a match keeps the values in its image. The copy can sleep, and
// returns an error when the sleep is interrupted or the filter changed meanwhile. A missing
// program or an empty counter section counts as nothing to do.
int dfw_local_counter_copy(struct dfw_t *rec, const uint8_t *odph, uint8_t *ndph) {
  if (odph == nullptr || ndph == nullptr) {
    kern_log(3, "%s: Either odph is null or ndph ", __func__);
    return 0;
  }
  // The record may be gone when a pause ends: what the checks and the
  // message need is taken now.
  uint32_t index = rec->dfw_index, gen = rec->dfw_gen, af = rec->dfw_af;
  records o = records_of(odph), n = records_of(ndph);
  if (o.ncounters == 0 || n.ncounters == 0) return 0;
  struct patroot root;
  patricia_root_init(&root, 0, kKeyBytes, 0);
  // One block holds all nodes and the root is on the stack, so freeing the block at the end
  // disposes of the whole tree.
  auto *nodes = static_cast<counter_node *>(
      malloc(sizeof(counter_node) * o.ncounters, M_TEMP, M_WAITOK | M_ZERO));
  for (uint32_t i = 0; i < o.ncounters; i++) {
    const uint8_t *c = o.counters + i * sizeof(struct dfw_counter);
    uint32_t len;
    const char *name = counter_name(c, &len);
    name_key(nodes[i].cn_key, name, len);
    nodes[i].cn_counter = c;
    patricia_node_init_length(&nodes[i].cn_node, kKeyBytes);
    patricia_add(&root, &nodes[i].cn_node);  // a repeated name keeps its first counter
  }
  int error = 0;
  for (uint32_t i = 0; i < n.ncounters; i++) {
    // The first counter is copied without a check, so each call makes some progress before it can
    // sleep.
    if (i > 0 && pause_due()) {
      int e = dfw_pause(&dfw_tables, "dfw-kernel counter copy", hz / 100);
      getmicrouptime(&last_pause);
      if (e != 0 && e != EWOULDBLOCK) {
        kern_log(3, "%s Intr while sleep. All cntrs may not be copied", __func__);
        error = e;
        break;
      }
      auto *now = static_cast<struct dfw_t *>(itable32_lookup(dfw_tables, &index));
      // The pointer is compared first, since rec may have been freed during the sleep and must not
      // be read. An equal pointer is not enough, because a change keeps the record and only gives
      // it a new generation. On a mismatch the loop ends before it follows cn_counter into an
      // image that may be gone.
      if (now != rec || now->dfw_gen != gen) {
        kern_log(3, "%s:Filter num=%d af = %d deleted/changed\n", __func__, (int)index, (int)af);
        error = EINVAL;
        break;
      }
    }
    uint8_t *c = n.counters + i * sizeof(struct dfw_counter);
    uint8_t key[kKeyBytes];
    uint32_t len;
    const char *name = counter_name(c, &len);
    name_key(key, name, len);
    auto *cn = reinterpret_cast<counter_node *>(patricia_get(&root, kKeyBytes, key));
    if (cn == nullptr) continue;
    st32(c + COFF(dc_packets), ld32(cn->cn_counter + COFF(dc_packets)));
    st32(c + COFF(dc_bytes), ld32(cn->cn_counter + COFF(dc_bytes)));
  }
  free(nodes, M_TEMP);
  return error;
}

// ---- The filter log ----

struct dfw_log_entry dfw_log_entries[DFW_LOG_ENTRIES];
struct qrv_ratelimit dfw_syslog_limit = QRV_RATELIMIT_INITIALIZER;

// Runs its body once and is called at the entry of the request functions, so they work whether or
// not dfw_init came first. A table that already exists is kept.
void dfw_init_once() {
  if (dfw_inited) return;
  dfw_inited = true;
  patricia_root_init(&dfw_shared_policer_state_root, 0, kKeyBytes, 0);
  if (dfw_tables == nullptr) dfw_tables = itable32_create(0, 0);
}

}  // namespace

extern "C" struct dfw_policer_state *dfw_get_shared_policer_state(const uint8_t *policer) {
  // Before initialisation the tree root is not set up and must not be searched.
  if (!dfw_inited) return nullptr;
  shared_policer *sp = shared_lookup(policer);
  return sp != nullptr ? &sp->sp_state : nullptr;
}

extern "C" bool dfw_syslog_allows(void) {
  return qrv_ratelimit_throttle_allows(&dfw_syslog_limit) != 0;
}

// Records one packet in the ring, overwriting the oldest entry once the ring is full.
extern "C" void dfw_log(const uint8_t *prog, int action, uint16_t tag, const uint8_t *key,
                        uint32_t keylen, uint8_t action_arg) {
  // Steps down one slot and wraps from 0 to the top. The first entry lands in DFW_LOG_ENTRIES - 1
  // and the second in DFW_LOG_ENTRIES - 2, so a reader going upwards from the newest slot meets
  // entries from new to old.
  dfw_log_last_entry = (dfw_log_last_entry == 0 ? DFW_LOG_ENTRIES : dfw_log_last_entry) - 1;
  if (dfw_log_n_entries < DFW_LOG_ENTRIES) dfw_log_n_entries++;
  struct dfw_log_entry *e = &dfw_log_entries[dfw_log_last_entry];
  uint8_t proto = prog[HOFF(dph_proto)];
  *e = dfw_log_entry{};
  e->dle_proto = proto == 2 ? 2 : proto == 3 ? 6 : 0;
  e->dle_action = (uint8_t)action;
  // Stored byte-swapped, 0x1234 as 0x3412; dfw_log_get swaps it back before comparing.
  e->dle_tag = __builtin_bswap16(tag);
  uint64_t ms = uptime_ms();
  e->dle_ms[0] = (uint32_t)ms;
  e->dle_ms[1] = (uint32_t)(ms >> 32);
  bcopy(key, e->dle_key, keylen < DFW_LOG_KEYLEN ? keylen : DFW_LOG_KEYLEN);
  // Replaces the first byte of the copied key, so this must come after the copy.
  e->dle_key[0] = action_arg;
}

// Called by interface start-up, which builds the filter tables with its own.
extern "C" void dfw_init(void) { dfw_init_once(); }

// ---- Requests ----

extern "C" void dfw_free(struct dfw_t *rec) {
  dfw_image_free(rec->dfw_program);
  free(rec, M_IPFW);
}

// Reports the operation on the routing socket, then updates the interface state. It reads the
// record and its program, so a delete must call it before dfw_free.
extern "C" void dfw_update(int op, int af, uint32_t index, uint32_t len, struct dfw_t *rec) {
  rts_dfwmreport(op, af, index, len, rec->dfw_program);
  switch (op) {
    case DFW_OP_ADD: rts_dfw_ifstate_attach(rec); break;
    case DFW_OP_CHANGE: rts_dfw_ifstate_change(rec); break;
    case DFW_OP_DELETE: rts_dfw_ifstate_detach(rec); break;
  }
}

// Carries out one store operation. For ADD and CHANGE the image passes to the store on success,
// where it is either installed or freed as a duplicate; on an error it still belongs to the
// caller. The program returned by GET and GETNEXT is the installed image itself, not a copy, and
// must not be freed by the caller.
extern "C" int dfw_request(int op, int af, uint32_t index, uint32_t len, uint8_t *program,
                           uint32_t *out_index, uint32_t *out_len, uint8_t **out_program) {
  dfw_init_once();
  if (af < 1 || af > 61) af = 2;
  struct dfw_t *rec = static_cast<struct dfw_t *>(itable32_lookup(dfw_tables, &index));
  uint8_t *result = nullptr;
  uint32_t rindex = index;
  switch (op) {
    // ADD and CHANGE share one path: whether the index is already in the table decides which of
    // the two is done and reported. An ADD of an installed index is therefore handled as a change.
    case DFW_OP_ADD:
    case DFW_OP_CHANGE: {
      // Index 0 is never installed, which lets the statistics requests use 0 for no index given.
      if (index == 0 || index == 0xffff || program == nullptr) return EINVAL;
      uint32_t plen = dfw_program_length(program);
      // The same length and digest mean the program is already installed. The new image is
      // dropped, counters and generation stay as they are, nothing is reported, and the caller
      // gets a null program with length 0.
      if (rec != nullptr && dfw_program_length(rec->dfw_program) == plen &&
          bcmp(rec->dfw_program + HOFF(dph_digest), program + HOFF(dph_digest), 16) == 0) {
        dfw_image_free(program);
        break;
      }
      if (dfw_image_policer_states(program) == nullptr) {
        int error = dfw_image_alloc_policer_states(program, M_WAITOK);
        if (error != 0) return error;
      }
      int report;
      if (rec != nullptr) {
        // Comes first among the change steps because it can fail: until it succeeds, the
        // references and the installed program have not been touched.
        int error = dfw_local_counter_copy(rec, rec->dfw_program, program);
        if (error != 0) {
          kern_log(3, "dfw_local_counter_copy returned error %d", error);
          return error;
        }
        // The filter may have gone or changed while the copy slept.
        if (itable32_lookup(dfw_tables, &index) != rec) return EINVAL;
        error = dfw_update_local_shared_policer(DFW_OP_CHANGE, rec->dfw_program, program);
        if (error != 0) kern_log(3, "dfw_update_local_shared_policer returned error %d", error);
        // The old image can go only now, after its counters were copied and its shared policers
        // were read to drop their references.
        dfw_image_free(rec->dfw_program);
        report = DFW_OP_CHANGE;
      } else {
        rec = static_cast<struct dfw_t *>(malloc(sizeof *rec, M_IPFW, M_WAITOK | M_ZERO));
        int error = dfw_update_local_shared_policer(DFW_OP_ADD, nullptr, program);
        if (error != 0) kern_log(3, "dfw_update_local_shared_policer returned error %d", error);
        report = DFW_OP_ADD;
      }
      rec->dfw_gen = ++dfw_generation_number;
      rec->dfw_af = (uint8_t)af;
      rec->dfw_program = program;
      rec->dfw_index = index;
      if (report == DFW_OP_ADD) {
        int error = itable32_insert(dfw_tables, rec, &index);
        if (error != 0) {
          // Undoes the references taken above. Only the record is freed after this, not the image,
          // which the caller keeps on an error.
          dfw_update_local_shared_policer(DFW_OP_DELETE, program, nullptr);
          free(rec, M_IPFW);
          return error;
        }
      }
      dfw_update(report, af, index, plen, rec);
      result = program;
      break;
    }
    case DFW_OP_DELETE:
      if (rec == nullptr) return ENOENT;
      dfw_update_local_shared_policer(DFW_OP_DELETE, rec->dfw_program, nullptr);
      // Reported while the record and its program still exist; removal from the table and freeing
      // follow.
      dfw_update(DFW_OP_DELETE, rec->dfw_af, index, dfw_program_length(rec->dfw_program), rec);
      itable32_remove(dfw_tables, &index);
      dfw_free(rec);
      break;
    case DFW_OP_GET:
      if (rec == nullptr) return ENOENT;
      result = rec->dfw_program;
      break;
    case DFW_OP_GETNEXT:
      // The index found goes to rindex, so the caller receives the index of the returned program
      // and can pass it in again to continue the walk.
      rec = static_cast<struct dfw_t *>(
          itable32_getnext(dfw_tables, &index, &rindex, ITABLE_WALK_ALL));
      if (rec == nullptr) return ENOENT;
      result = rec->dfw_program;
      break;
    default:
      return EOPNOTSUPP;
  }
  if (out_index != nullptr) *out_index = rindex;
  if (out_program != nullptr) *out_program = result;
  if (out_len != nullptr) *out_len = result != nullptr ? dfw_program_length(result) : 0;
  return 0;
}

// Scans the table in index-walk order and returns the first filter whose name matches in length
// and bytes. An empty name or no match gives null with the index set to 0.
extern "C" struct dfw_t *dfw_get_by_name(const char *name, uint32_t len, uint32_t *index) {
  dfw_init_once();
  *index = 0;
  if (len == 0) return nullptr;
  uint32_t i = 0;
  for (auto *rec = static_cast<struct dfw_t *>(itable32_getnext(dfw_tables, nullptr, &i, ITABLE_WALK_ALL));
       rec != nullptr;
       rec = static_cast<struct dfw_t *>(itable32_getnext(dfw_tables, &i, &i, ITABLE_WALK_ALL))) {
    uint32_t flen;
    const char *fname = filter_name(rec->dfw_program, &flen);
    if (same_name(fname, flen, name, len)) {
      *index = i;
      return rec;
    }
  }
  return nullptr;
}

// The buffer must hold DFW_NAMELEN_MAX + 1 bytes, 129, for a full-length name and its terminator.
extern "C" void dfw_get_filter_name(uint32_t index, char *buf) {
  dfw_init_once();
  auto *rec = static_cast<struct dfw_t *>(itable32_lookup(dfw_tables, &index));
  if (rec == nullptr) {
    strlcpy(buf, "Unknown", DFW_NAMELEN_MAX + 1);
    return;
  }
  uint32_t len;
  const char *name = filter_name(rec->dfw_program, &len);
  bcopy(name, buf, len);
  buf[len] = '\0';
}

// ---- Replies in cluster chains ----

namespace {

// Appends fixed-size records to a chain of clusters, starting a new
// cluster when the current one has no room for another record.
struct chain_writer {
  struct mbuf *head = nullptr, *tail = nullptr;
  uint32_t count = 0;
  // Copies one record to the end of the chain. The first cluster starts with hdrroom zeroed bytes
  // for the caller's reply header; these count in m_len but not in m_pkthdr.len. A fresh cluster
  // is not checked for room again, so hdrroom plus one record must fit in MCLSIZE. On false the
  // earlier records remain, and the caller must call abandon.
  bool put(const void *rec, uint32_t size, uint32_t hdrroom) {
    if (tail == nullptr || MCLSIZE - (uint32_t)tail->m_len < size) {
      // M_NOWAIT keeps the caller from sleeping in the middle of a walk over an image or the log.
      struct mbuf *m = m_getclust(M_NOWAIT, MT_DATA, head == nullptr ? M_PKTHDR : 0);
      if (m == nullptr) return false;
      if (head == nullptr) {
        head = m;
        bzero(m->m_data, hdrroom);
        m->m_len = (int32_t)hdrroom;
      } else {
        tail->m_next = m;
      }
      tail = m;
    }
    bcopy(rec, tail->m_data + tail->m_len, size);
    tail->m_len += (int32_t)size;
    head->m_pkthdr.len += (int32_t)size;
    count++;
    return true;
  }
  void abandon() {
    m_freem(head);
    head = tail = nullptr;
    count = 0;
  }
};

// Writes the low word first, whatever the alignment of the target.
inline void put64(uint32_t *w, uint64_t v) {
  w[0] = (uint32_t)v;
  w[1] = (uint32_t)(v >> 32);
}

}  // namespace

// Builds reply records for the counters or policers of one program, beginning at record number
// start. If nothing is selected it succeeds with a null chain and count 0.
extern "C" int dfw_counter_get(const uint8_t *prog, uint32_t hdrroom, const char *name,
                               uint32_t namelen, uint32_t start, int kind, struct mbuf **chain,
                               uint32_t *count) {
  *chain = nullptr;
  if (count != nullptr) *count = 0;
  if (kind != DFW_CTR_COUNTER && kind != DFW_CTR_POLICER && kind != DFW_CTR_NONE) {
    kern_log(3, "%s: Unknown counter type. ", __func__);
    return EINVAL;
  }
  records r = records_of(prog);
  if (kind == DFW_CTR_NONE) return 0;
  bool policers = kind == DFW_CTR_POLICER;
  uint32_t n = policers ? r.npolicers : r.ncounters;
  // Guarantees that the first cluster has room for the header space and one record, which
  // chain_writer relies on.
  if (hdrroom > MCLSIZE - sizeof(struct dfw_counter_reply)) return EINVAL;
  chain_writer cw;
  for (uint32_t i = start; i < n; i++) {
    // Without a name a reply holds at most 10 records, and the caller asks again with a higher
    // start: 25 counters come as 10, 10 and 5 for starts 0, 10 and 20. With a name the whole
    // section is searched.
    if (name == nullptr && cw.count >= 10) break;
    const uint8_t *rec = policers ? r.policers + i * sizeof(struct dfw_policer)
                                  : r.counters + i * sizeof(struct dfw_counter);
    uint32_t len;
    const char *rname = policers ? policer_name(rec, &len) : counter_name(rec, &len);
    if (name != nullptr && (namelen < len || bcmp(rname, name, len) != 0)) continue;
    struct dfw_counter_reply out{};
    bcopy(rname, out.dcr_name, len);
    out.dcr_kind = policers ? DFW_CTR_POLICER : DFW_CTR_COUNTER;
    if (policers) {
      // A shared policer's count lives in the state common to its name, an unshared one's in the
      // array beside the image at the same record number. A policer without a state reports 0, and
      // its byte count stays 0 in either case.
      const struct dfw_policer_state *st =
          (rec[POFF(dp_flags)] & DFW_POL_SHARED) ? dfw_get_shared_policer_state(rec)
                                                 : dfw_image_policer_state(prog, i);
      put64(out.dcr_packets, st ? st->dps_oop : 0);
    } else {
      put64(out.dcr_packets, ld32(rec + COFF(dc_packets)));
      put64(out.dcr_bytes, ld32(rec + COFF(dc_bytes)));
    }
    if (!cw.put(&out, sizeof out, hdrroom)) {
      cw.abandon();
      return ENOBUFS;
    }
  }
  *chain = cw.head;
  if (count != nullptr) *count = cw.count;
  return 0;
}

// Finds the filter, fills in its name, index and kind, then takes the counters from the local
// program for kind 1 or from the forwarding engines for kind 2.
extern "C" int dfwstats_request(const struct dfwstats_req *req, struct dfwstats_reply *reply) {
  dfw_init_once();
  *reply = dfwstats_reply{};
  if ((req->op != DFW_OP_GET && req->op != DFW_OP_GETNEXT) || (req->kind != 1 && req->kind != 2))
    return EOPNOTSUPP;
  uint32_t index = req->index;
  struct dfw_t *rec = nullptr;
  if (req->op == DFW_OP_GET) {
    if (index == 0) rec = dfw_get_by_name(req->fname, req->fnamelen, &index);
    else rec = static_cast<struct dfw_t *>(itable32_lookup(dfw_tables, &index));
  } else {
    // A GETNEXT by name turns the name into its index and continues with the filter after it. An
    // unknown name is EINVAL, which keeps it apart from the ENOENT at the end of the walk.
    if (index == 0 && req->fnamelen != 0) {
      if (dfw_get_by_name(req->fname, req->fnamelen, &index) == nullptr) return EINVAL;
    }
    for (;;) {
      rec = static_cast<struct dfw_t *>(
          itable32_getnext(dfw_tables, index ? &index : nullptr, &index, ITABLE_WALK_ALL));
      // Filters marked as hidden are stepped over in the walk, though a GET by index or name still
      // returns them.
      if (rec == nullptr || !(rec->dfw_program[HOFF(dph_flags)] & DFW_HDR_NOSTATS)) break;
    }
  }
  if (rec == nullptr) return ENOENT;
  uint32_t len;
  const char *name = filter_name(rec->dfw_program, &len);
  bcopy(name, reply->name, len);
  reply->index = index;
  reply->kind = rec->dfw_program[HOFF(dph_kind)];
  if (req->kind == 1)
    return dfw_counter_get(rec->dfw_program, req->hdrroom, req->cname, req->cnamelen, req->start,
                           req->ctrkind, &reply->chain, &reply->count);
  if (req->psa)
    return dfw_pfe_psa_counter_get(req->af, index, req->cname, req->cnamelen, req->start,
                                   req->policer, req->ctrkind, &reply->chain);
  return dfw_pfe_counter_get(req->af, index, req->cname, req->cnamelen, req->start, req->ctrkind,
                             &reply->chain);
}

// Wall time minus uptime. The result moves when the wall clock is set, so it is worked out for
// each query and not stored.
extern "C" uint64_t dfw_boot_ms(void) {
  struct timeval now, up;
  microtime(&now);
  getmicrouptime(&up);
  return ((uint64_t)now.tv_sec * 1000 + (uint64_t)now.tv_usec / 1000) -
         ((uint64_t)up.tv_sec * 1000 + (uint64_t)up.tv_usec / 1000);
}

// Returns log entries from newest to oldest, narrowed by time, tag and key word; a zero in one of
// these means no restriction.
extern "C" int dfw_log_get(int flags, uint64_t since_ms, uint16_t tag, uint32_t keyword,
                           uint32_t *count, struct mbuf **chain, uint64_t *boot_ms) {
  *count = 0;
  *chain = nullptr;
  if (flags & 2) return ENOENT;
  const uint64_t boot = dfw_boot_ms();
  *boot_ms = boot;
  chain_writer cw;
  for (uint32_t k = 0; k < dfw_log_n_entries; k++) {
    const struct dfw_log_entry *e = &dfw_log_entries[(dfw_log_last_entry + k) % DFW_LOG_ENTRIES];
    uint64_t ms = (uint64_t)e->dle_ms[0] | ((uint64_t)e->dle_ms[1] << 32);
    // Entries get older from here on, so the first one at or before since_ms ends the walk. The
    // comparison uses the stored uptime stamps, before the boot time is added.
    if (since_ms != 0 && ms <= since_ms) break;
    uint32_t word = ld32(e->dle_key + 8);
    if (tag != 0 && __builtin_bswap16((uint16_t)e->dle_tag) != tag) continue;
    if (keyword != 0 && word != keyword) continue;
    // Conversion is done on a copy, so the ring keeps its stored form and can be read again.
    struct dfw_log_entry out = *e;
    out.dle_tag = __builtin_bswap32(e->dle_tag);
    st32(out.dle_key + 8, __builtin_bswap32(word));
    put64(out.dle_ms, ms + boot);
    if (!cw.put(&out, sizeof out, 0)) {
      cw.abandon();
      return ENOBUFS;
    }
  }
  *count = cw.count;
  *chain = cw.head;
  return 0;
}

extern "C" int dfwlog_request(int op, int kind, int af, uint32_t index, int flags,
                              uint64_t since_ms, uint16_t tag, uint32_t keyword,
                              struct dfwlog_reply *reply) {
  dfw_init_once();
  *reply = dfwlog_reply{};
  if ((op != DFW_OP_GET && op != DFW_OP_GETNEXT) || (kind != 1 && kind != 2)) return EOPNOTSUPP;
  if (op == DFW_OP_GETNEXT) {
    uint32_t next = 0;
    // The end of the table is not an error here: the reply carries index 0, and the log is still
    // returned.
    if (itable32_getnext(dfw_tables, &index, &next, ITABLE_WALK_ALL) == nullptr) next = 0;
    index = next;
  }
  reply->index = index;
  if (kind == 2) return dfw_pfe_log_get(af, index, keyword, &reply->count, &reply->chain, reply->time);
  // Stays 0 if dfw_log_get returns before working out the boot time, so the reply time is then
  // zero.
  uint64_t boot_ms = 0;
  const int error = dfw_log_get(flags, since_ms, tag, keyword, &reply->count, &reply->chain, &boot_ms);
  reply->time[0] = static_cast<uint32_t>(boot_ms / 1000);
  // The remainder in milliseconds becomes microseconds: a boot_ms of 1234567 gives 1234 seconds
  // and 567000 microseconds.
  reply->time[1] = static_cast<uint32_t>(boot_ms % 1000 * 1000);
  return error;
}

// ---- Clearing ----

namespace {

// Set while dfwstats_reset walks the whole table, which may sleep. Clear requests that arrive
// meanwhile return 0 at once without doing anything.
bool dfw_clear_busy;

// Clears the counters and policers of a program whose names match (all
// without a name); returns how many matched.
uint32_t dfw_local_counter_reset(uint8_t *prog, const char *name, uint32_t namelen) {
  records r = records_of(prog);
  uint32_t matched = 0;
  for (uint32_t i = 0; i < r.ncounters; i++) {
    uint8_t *c = r.counters + i * sizeof(struct dfw_counter);
    uint32_t len;
    const char *cname = counter_name(c, &len);
    if (name != nullptr && !same_name(cname, len, name, namelen)) continue;
    st32(c + COFF(dc_packets), 0);
    st32(c + COFF(dc_bytes), 0);
    matched++;
  }
  for (uint32_t i = 0; i < r.npolicers; i++) {
    const uint8_t *p = r.policers + i * sizeof(struct dfw_policer);
    uint32_t len;
    const char *pname = policer_name(p, &len);
    if (name != nullptr && !same_name(pname, len, name, namelen)) continue;
    struct dfw_policer_state *st = (p[POFF(dp_flags)] & DFW_POL_SHARED)
                                       ? dfw_get_shared_policer_state(p)
                                       : dfw_image_policer_state(prog, i);
    // Clears only the out-of-profile count. Tokens and time stamps stay, so a clear does not
    // change how traffic is policed.
    if (st != nullptr) st->dps_oop = 0;
    // A matching policer counts even when it has no state, so a request naming it does not end in
    // ENOENT.
    matched++;
  }
  return matched;
}

// Clears one filter, in the engines for flag 2 and in the local program for flag 1. The engines
// come first, so if one fails the local counts are still intact. ENOENT from an engine only means
// it has nothing for this filter, and is passed over.
int dfw_counter_reset(int flags, struct dfw_t *rec, const char *name, uint32_t namelen,
                      uint32_t *matched) {
  if (flags & 2) {
    int e = dfw_pfe_counter_reset(rec->dfw_af, rec->dfw_index, name, namelen);
    if (e != 0 && e != ENOENT) return e;
    e = dfw_pfe_psa_reset(rec->dfw_af, rec->dfw_index, name, namelen);
    if (e != 0 && e != ENOENT) return e;
  }
  if (flags & 1) *matched += dfw_local_counter_reset(rec->dfw_program, name, namelen);
  return 0;
}

}  // namespace

// Clears one filter when index is nonzero, otherwise walks the table, optionally limited to a
// family or a counter name. A named clear of local counters that matches nothing returns ENOENT;
// one sent to the engines alone does not.
extern "C" int dfwstats_reset(int flags, uint32_t index, const char *name, uint32_t namelen,
                              int af) {
  dfw_init_once();
  if (dfw_clear_busy) return 0;
  if (namelen == 0) name = nullptr;
  if (flags & 2) {
    // A backup takes the master's statistics first.
    if (if_re_is_backup()) {
      if (int e = dfw_re_fwstats_get(nullptr, nullptr); e != 0) return e;
    }
    // A whole family can be cleared in the engines with one call each, using index 0. Flag 2 is
    // then dropped so that the walk does not repeat it for each filter: flags 3 continue as 1, and
    // flags 2 are finished here.
    if (index == 0 && name == nullptr && af != 0) {
      int e = dfw_pfe_counter_reset(af, 0, nullptr, 0);
      if (e != 0 && e != ENOENT) return e;
      e = dfw_pfe_psa_reset(af, 0, nullptr, 0);
      if (e != 0 && e != ENOENT) return e;
      if (!(flags & 1)) return 0;
      flags &= ~2;
    }
  }
  uint32_t matched = 0;
  if (index != 0) {
    auto *rec = static_cast<struct dfw_t *>(itable32_lookup(dfw_tables, &index));
    if (rec == nullptr) return ENOENT;
    int e = dfw_counter_reset(flags, rec, name, namelen, &matched);
    if (e != 0) return e;
    return name != nullptr && (flags & 1) && matched == 0 ? ENOENT : 0;
  }
  dfw_clear_busy = true;
  int error = 0;
  uint32_t visited = 0, i = 0;
  for (auto *rec = static_cast<struct dfw_t *>(itable32_getnext(dfw_tables, nullptr, &i, ITABLE_WALK_ALL));
       rec != nullptr;
       rec = static_cast<struct dfw_t *>(itable32_getnext(dfw_tables, &i, &i, ITABLE_WALK_ALL))) {
    // A marked filter is passed over when everything is cleared, but a request with its index, a
    // counter name or a family still reaches it.
    if (rec->dfw_program[HOFF(dph_clear_named)] && name == nullptr && af == 0) continue;
    if (af != 0 && rec->dfw_af != af) continue;
    if ((error = dfw_counter_reset(flags, rec, name, namelen, &matched)) != 0) break;
    // Sleeps after every 256 filters handled, not counting those skipped above, so that a large
    // table does not hold the processor for the whole walk.
    if (++visited % 256 == 0) {
      // The walk resumes from the index, so a filter removed meanwhile is
      // simply not visited.
      int e = dfw_pause(&dfw_clear_busy, "dfw clear", hz / 20);
      if (e != 0 && e != EWOULDBLOCK) {
        error = e;
        break;
      }
    }
  }
  // Reached on errors too, because the loop breaks instead of returning; a flag left set would
  // turn later clears into no-ops.
  dfw_clear_busy = false;
  if (error == 0 && name != nullptr && (flags & 1) && matched == 0) error = ENOENT;
  return error;
}
