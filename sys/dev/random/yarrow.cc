// The Yarrow generator's pools, reseeds and output. Events from the
// harvest queues alternate between a fast and a slow pool; a source whose
// estimated entropy passes a pool's threshold reseeds the key from the
// pools' hash states. Output blocks are the AES encryption of a counter,
// and every gengateinterval blocks the generator re-keys itself from its
// own output so that earlier output cannot be recomputed.
//
// The key starts all zero, which anyone could predict: before the first
// read is answered the queued samples are fed into the pools and, unless
// that already reseeded, the key is reseeded from the fast pool.

#include "dev/random/yarrow.h"

#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/libkern.h"
#include "sys/poll.h"
#include "sys/sched.h"
#include "sys/systm.h"

struct random_state random_state;
struct mtx random_reseed_mtx;

namespace {

// The range of each parameter node.
constexpr u_int kGateMin = 4, kGateMax = 64;
constexpr u_int kBinsMin = 2, kBinsMax = 16;
constexpr u_int kThreshMin = 64, kThreshMax = 256;
constexpr u_int kOverMin = 1, kOverMax = 5;

// Reseed and output state, under random_reseed_mtx.
uint8_t v[TIMEBIN][KEYSIZE];
struct yarrow_hash context;
uint8_t genval[KEYSIZE];  // the last output block
int cur;                  // its unread bytes
int gate = 1;             // the first read gates first
bool reseeded;            // a reseed has set a key

// Serialises feeding the pools: the thread's passes and a first read.
struct mtx random_pool_mtx;

void wipe(void *p, size_t n) {
  volatile uint8_t *b = static_cast<volatile uint8_t *>(p);
  while (n-- > 0) *b++ = 0;
}

void put_le32(uint8_t *p, uint32_t x) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(x >> (8 * i));
}

// A new output block from the next counter value into `block`, and the
// gate when it is due.
void next_block(uint8_t *block) {
  random_state.counter[0]++;
  yarrow_encrypt(&random_state.key, random_state.counter, block);
  if (++random_state.outputblocks >= random_state.gengateinterval) {
    generator_gate();
    random_state.outputblocks = 0;
  }
}

// The stored value into [lo, hi], then the ordinary integer request.
int check_uint(SYSCTL_HANDLER_ARGS, u_int lo, u_int hi) {
  if (arg1 != nullptr) {
    auto *p = static_cast<u_int *>(arg1);
    if (*p <= lo)
      *p = lo;
    else if (*p > hi)
      *p = hi;
  }
  return sysctl_handle_int(oidp, arg1, arg2, req);
}

}  // namespace

extern "C" int random_check_uint_gengateinterval(SYSCTL_HANDLER_ARGS) {
  return check_uint(oidp, arg1, arg2, req, kGateMin, kGateMax);
}
extern "C" int random_check_uint_bins(SYSCTL_HANDLER_ARGS) {
  return check_uint(oidp, arg1, arg2, req, kBinsMin, kBinsMax);
}
extern "C" int random_check_uint_fastthresh(SYSCTL_HANDLER_ARGS) {
  return check_uint(oidp, arg1, arg2, req, kThreshMin, kThreshMax);
}
extern "C" int random_check_uint_slowthresh(SYSCTL_HANDLER_ARGS) {
  return check_uint(oidp, arg1, arg2, req, kThreshMin, kThreshMax);
}
extern "C" int random_check_uint_slowoverthresh(SYSCTL_HANDLER_ARGS) {
  return check_uint(oidp, arg1, arg2, req, kOverMin, kOverMax);
}

extern "C" void random_yarrow_init_alg(sysctl_ctx_list *clist, struct sysctl_oid *in_o) {
  if (in_o != nullptr) {
    struct sysctl_oid *o = SYSCTL_ADD_NODE(clist, SYSCTL_CHILDREN(in_o), OID_AUTO, "yarrow", CTLFLAG_RW, nullptr,
                                           "Yarrow Parameters");
    struct sysctl_oid_list *l = SYSCTL_CHILDREN(o);
    const struct {
      const char *name;
      u_int *value;
      sysctl_handler_t *handler;
      const char *descr;
    } params[] = {
        {"gengateinterval", &random_state.gengateinterval, random_check_uint_gengateinterval,
         "Generation gate interval"},
        {"bins", &random_state.bins, random_check_uint_bins, "Execution time tuner"},
        {"fastthresh", &random_state.pool[FAST].thresh, random_check_uint_fastthresh, "Fast reseed threshold"},
        {"slowthresh", &random_state.pool[SLOW].thresh, random_check_uint_slowthresh, "Slow reseed threshold"},
        {"slowoverthresh", &random_state.slowoverthresh, random_check_uint_slowoverthresh,
         "Slow over-threshold reseed"},
    };
    for (const auto &p : params)
      SYSCTL_ADD_PROC(clist, l, OID_AUTO, p.name, CTLTYPE_INT | CTLFLAG_RW, p.value, 1, p.handler, "I", p.descr);
  }
  random_state.gengateinterval = 10;
  random_state.bins = 10;
  random_state.pool[FAST].thresh = 3 * 64;
  random_state.pool[SLOW].thresh = 4 * 64;
  random_state.slowoverthresh = 2;
  random_state.which = FAST;
  for (auto &p : random_state.pool) {
    yarrow_hash_init(&p.hash);
    for (auto &s : p.source) s = {};
  }
  memset(random_state.counter, 0, sizeof random_state.counter);
  memset(&random_state.key, 0, sizeof random_state.key);
  random_state.outputblocks = 0;
  cur = 0;
  gate = 1;
  reseeded = false;
  mtx_init(&random_reseed_mtx, "random reseed", nullptr, MTX_DEF);
  mtx_init(&random_pool_mtx, "random pools", nullptr, MTX_DEF);
}

extern "C" void random_yarrow_deinit_alg(void) {
  mtx_destroy(&random_pool_mtx);
  mtx_destroy(&random_reseed_mtx);
  wipe(&random_state, sizeof random_state);
  wipe(genval, sizeof genval);
}

extern "C" void random_process_event(struct harvest_event *event) {
  struct random_state::pool *pool = &random_state.pool[random_state.which];
  // The whole sample field, whatever the harvest filled.
  yarrow_hash_iterate(&pool->hash, event->entropy, sizeof event->entropy);
  yarrow_hash_iterate(&pool->hash, &event->somecounter, sizeof event->somecounter);
  struct random_state::pool::source *source = &pool->source[event->source];
  source->frac += event->frac;
  source->bits += event->bits + source->frac / 1024;
  source->frac %= 1024;

  int over[2] = {0, 0};
  for (int p = FAST; p <= SLOW; p++)
    for (const auto &s : random_state.pool[p].source)
      if (s.bits > random_state.pool[p].thresh) over[p]++;
  if (over[FAST] > 0) reseed(FAST);
  if (over[SLOW] >= static_cast<int>(random_state.slowoverthresh)) reseed(SLOW);
  random_state.which = !random_state.which;
}

extern "C" void reseed(u_int fastslow) {
  uint8_t temp[KEYSIZE];
  mtx_lock(&random_reseed_mtx);

  // 1. The pools' hash states, the slow one first when it takes part.
  yarrow_hash_init(&context);
  if (fastslow == SLOW) yarrow_hash_iterate(&context, &random_state.pool[SLOW].hash, sizeof(struct yarrow_hash));
  yarrow_hash_iterate(&context, &random_state.pool[FAST].hash, sizeof(struct yarrow_hash));
  yarrow_hash_finish(&context, v[0]);

  // 2. bins - 1 iterations, each over the one before, v[0] and its index.
  if (random_state.bins > TIMEBIN) random_state.bins = TIMEBIN;
  for (u_int i = 1; i < random_state.bins; i++) {
    uint8_t index[4];
    put_le32(index, i);
    yarrow_hash_init(&context);
    yarrow_hash_iterate(&context, v[i - 1], KEYSIZE);
    yarrow_hash_iterate(&context, v[0], KEYSIZE);
    yarrow_hash_iterate(&context, index, sizeof index);
    yarrow_hash_finish(&context, v[i]);
  }

  // 3. The new key: the start of the old key record and the iterations.
  yarrow_hash_init(&context);
  yarrow_hash_iterate(&context, &random_state.key, KEYSIZE);
  for (u_int i = 1; i < random_state.bins; i++) yarrow_hash_iterate(&context, v[i], KEYSIZE);
  yarrow_hash_finish(&context, temp);
  yarrow_encrypt_init(&random_state.key, temp);

  // 4. The counter restarts from the encryption of zero.
  memset(random_state.counter, 0, sizeof random_state.counter);
  yarrow_encrypt(&random_state.key, random_state.counter, random_state.counter);

  // 5. The pools that took part count from nothing again.
  for (u_int p = FAST; p <= fastslow; p++)
    for (auto &s : random_state.pool[p].source) s = {};

  // 6.
  wipe(v, sizeof v);
  wipe(temp, sizeof temp);
  wipe(&context, sizeof context);
  reseeded = true;

  // 7.
  random_yarrow_unblock();
  mtx_unlock(&random_reseed_mtx);
}

extern "C" void generator_gate(void) {
  uint8_t temp[KEYSIZE];
  random_state.counter[0]++;
  yarrow_encrypt(&random_state.key, random_state.counter, temp);
  yarrow_encrypt_init(&random_state.key, temp);
  wipe(temp, sizeof temp);
}

extern "C" int random_yarrow_read(void *buf, int count) {
  if (!reseeded) {
    // Before the first answer: whatever the queues hold, then the fast
    // pool's reseed if those samples did not reseed by themselves.
    mtx_lock(&random_pool_mtx);
    random_harvest_drain_locked();
    if (!reseeded) reseed(FAST);
    mtx_unlock(&random_pool_mtx);
  }
  if (count <= 0) return 0;
  auto *out = static_cast<uint8_t *>(buf);
  mtx_guard g(&random_reseed_mtx);
  if (gate) {
    generator_gate();
    random_state.outputblocks = 0;
    gate = 0;
  }
  if (count >= KEYSIZE) {
    // Whole blocks of their own: the unread rest of genval stays for the
    // next short read and is never handed out twice.
    uint8_t block[KEYSIZE];
    for (int i = 0; i < count; i += KEYSIZE) {
      next_block(block);
      int n = count - i < KEYSIZE ? count - i : KEYSIZE;
      memcpy(out + i, block, static_cast<size_t>(n));
    }
    wipe(block, sizeof block);
    return count;
  }
  if (cur == 0) {
    next_block(genval);
    memcpy(out, genval, static_cast<size_t>(count));
    cur = KEYSIZE - count;
    return count;
  }
  int n = cur < count ? cur : count;
  memcpy(out, genval + (KEYSIZE - cur), static_cast<size_t>(n));
  cur -= n;
  return n;
}

extern "C" void random_yarrow_reseed(void) { reseed(SLOW); }

extern "C" void random_yarrow_unblock(void) {
  if (!random_systat.seeded) {
    random_systat.seeded = 1;
    selwakeuppri(&random_systat.rsel, PUSER);
    wakeup(&random_systat);
  }
}

extern "C" int random_yarrow_block(int flag) {
  int error = 0;
  mtx_guard g(&random_reseed_mtx);
  while (!random_systat.seeded && error == 0) {
    if (flag & O_NONBLOCK) {
      error = EWOULDBLOCK;
    } else {
      printf("Entropy device is blocking.\n");
      error = msleep(&random_systat, &random_reseed_mtx, PUSER | PCATCH, "block", 0);
    }
  }
  return error;
}

extern "C" int random_yarrow_poll(int events, struct thread *td) {
  mtx_guard g(&random_reseed_mtx);
  if (random_systat.seeded) return events & (POLLIN | POLLRDNORM);
  selrecord(td, &random_systat.rsel);
  return 0;
}

// Feeding the pools is the thread's, and the first read's before it is
// answered; random_pool_mtx keeps the two apart.
extern "C" void random_harvest_drain(void) {
  mtx_guard g(&random_pool_mtx);
  random_harvest_drain_locked();
}
