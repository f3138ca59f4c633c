// Option values moved between a caller and the socket layer: flat copies in
// both address spaces, and the mbuf-chain forms protocols use, with their
// sizing, fault and allocation-failure paths; then the accept-filter
// registry and its module event routine.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "kernel_names.h"
#include "kmem_hooks.h"
#include "mbuf_support.h"
#include "user_memory.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/module.h"
#include "sys/mutex.h"
#include "sys/socketvar.h"

extern "C" struct mtx accept_filter_mtx;
extern "C" int unloadable;

namespace {

using namespace mbt;
using bytes_t = std::vector<uint8_t>;

constexpr uint32_t kPage = 4096;

// Two pages of user memory at 0x10000; the page above is unmapped.
class socket_opt_copy : public MbufTest {
 protected:
  std::unique_ptr<user_memory> mem;
  void SetUp() override {
    MbufTest::SetUp();
    mem = std::make_unique<user_memory>(2 * kPage, 0x10000);
  }
  void TearDown() override {
    mem.reset();
    MbufTest::TearDown();
  }
  struct sockopt user_req(uint32_t off, uint32_t size) {
    return {SOPT_SET, SOL_SOCKET, SO_DEBUG, mem->ua(off), size, mem->thread()};
  }
  // A value whose first byte is `off` bytes below the unmapped page.
  uint32_t near_end(uint32_t off) const { return 2 * kPage - off; }
};

TEST_F(socket_opt_copy, CopyinChecksTheMinimumAndClampsToTheBuffer) {
  struct row {
    const char *name;
    uint32_t valsize, len, minlen;
    int error;
    uint32_t after;  // sopt_valsize afterwards
  };
  const row rows[] = {
      {"exact", 4, 4, 4, 0, 4},
      {"below the minimum", 3, 4, 4, EINVAL, 3},
      {"longer than the buffer", 12, 8, 8, 0, 8},
      {"between minimum and buffer", 6, 8, 4, 0, 6},
      {"empty with no minimum", 0, 8, 0, 0, 0},
  };
  const bytes_t src = pattern(16, 3);
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    for (bool user : {false, true}) {
      SCOPED_TRACE(user ? "user" : "kernel");
      memcpy(mem->bytes(), src.data(), src.size());
      bytes_t k(src);
      struct sockopt so = user ? user_req(0, r.valsize)
                               : sockopt{SOPT_SET, SOL_SOCKET, SO_DEBUG, k.data(), r.valsize, nullptr};
      uint8_t buf[16];
      memset(buf, 0xee, sizeof(buf));
      EXPECT_EQ(sooptcopyin(&so, buf, r.len, r.minlen), r.error);
      EXPECT_EQ(so.sopt_valsize, r.after);
      if (r.error == 0) {
        EXPECT_EQ(bytes_t(buf, buf + r.after), bytes_t(src.begin(), src.begin() + r.after));
        EXPECT_EQ(buf[r.after], 0xee);
      }
    }
  }
}

TEST_F(socket_opt_copy, CopyoutShortensToTheValueAndSkipsAMissingBuffer) {
  const bytes_t val = pattern(8, 5);
  struct sockopt so = user_req(0, 64);
  memset(mem->bytes(), 0, 16);
  ASSERT_EQ(sooptcopyout(&so, val.data(), 8), 0);
  EXPECT_EQ(so.sopt_valsize, 8u);
  EXPECT_EQ(bytes_t(mem->bytes(), mem->bytes() + 8), val);
  EXPECT_EQ(mem->bytes()[8], 0);

  // A smaller room than the value: only the room is written.
  so = user_req(0, 3);
  memset(mem->bytes(), 0, 16);
  ASSERT_EQ(sooptcopyout(&so, val.data(), 8), 0);
  EXPECT_EQ(so.sopt_valsize, 3u);
  EXPECT_EQ(mem->bytes()[3], 0);

  // No buffer: the size is reported alone.
  struct sockopt probe = {SOPT_GET, SOL_SOCKET, SO_TYPE, nullptr, 100, nullptr};
  ASSERT_EQ(sooptcopyout(&probe, val.data(), 4), 0);
  EXPECT_EQ(probe.sopt_valsize, 4u);
}

TEST_F(socket_opt_copy, UserFaultsAreReturnedUnchanged) {
  uint8_t buf[8] = {};
  struct sockopt in = user_req(near_end(2), 8);
  EXPECT_EQ(sooptcopyin(&in, buf, 8, 8), EFAULT);
  struct sockopt out = user_req(near_end(2), 8);
  EXPECT_EQ(sooptcopyout(&out, buf, 8), EFAULT);
}

// Lengths of the chain soopt_getm builds for a value of the given size.
std::vector<int> shape_for(uint32_t size, bool user, std::vector<bool> *clusters) {
  struct sockopt so = {SOPT_SET, 41, 1, nullptr, size, user ? reinterpret_cast<struct thread *>(1) : nullptr};
  struct mbuf *m = nullptr;
  EXPECT_EQ(soopt_getm(&so, &m), 0);
  std::vector<int> lens;
  for (struct mbuf *n = m; n != nullptr; n = n->m_next) {
    lens.push_back(n->m_len);
    clusters->push_back((n->m_flags & M_EXT) != 0);
    EXPECT_EQ(n->m_flags & M_PKTHDR, 0);
    EXPECT_EQ(n->m_type, MT_DATA);
  }
  m_freem(m);
  return lens;
}

TEST_F(socket_opt_copy, GetmSizesTheChainForTheValue) {
  struct row {
    uint32_t size;
    std::vector<int> lens;
    std::vector<bool> clusters;
  };
  const row rows[] = {
      {1, {1}, {false}},
      {232, {232}, {false}},
      {233, {233}, {true}},
      {2048, {2048}, {true}},
      {2280, {2048, 232}, {true, false}},
      {2281, {2048, 233}, {true, true}},
      {5000, {2048, 2048, 904}, {true, true, true}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.size);
    std::vector<bool> cl;
    EXPECT_EQ(shape_for(r.size, false, &cl), r.lens);
    EXPECT_EQ(cl, r.clusters);
  }
}

TEST_F(socket_opt_copy, GetmFreesWhatItBuiltWhenAnAllocationFails) {
  // 2281 bytes take an mbuf and a cluster twice: fail each of the four.
  for (int nth = 1; nth <= 4; nth++) {
    SCOPED_TRACE(nth);
    fail_zone_nth(nth);
    struct sockopt so = {SOPT_SET, 41, 1, nullptr, 2281, nullptr};
    struct mbuf *m = reinterpret_cast<struct mbuf *>(0x1);
    EXPECT_EQ(soopt_getm(&so, &m), ENOBUFS);
    EXPECT_EQ(m, reinterpret_cast<struct mbuf *>(0x1));
    fail_zone_nth(0);
    EXPECT_EQ(now(), start_) << describe(now());
  }
}

TEST_F(socket_opt_copy, ChainsCarryAValueInAndOutAcrossMbufs) {
  const bytes_t val = pattern(2500, 9);
  memcpy(mem->bytes(), val.data(), val.size());
  struct sockopt so = user_req(0, 2500);
  struct mbuf *m = nullptr;
  ASSERT_EQ(soopt_getm(&so, &m), 0);
  ASSERT_EQ(soopt_mcopyin(&so, m), 0);
  EXPECT_EQ(bytes(m), val);
  EXPECT_EQ(so.sopt_valsize, 0u);
  EXPECT_EQ(so.sopt_val, mem->ua(2500));

  // Out to a room that holds the whole chain: the size becomes the bytes copied.
  memset(mem->bytes(), 0, 2 * kPage);
  so = user_req(100, 3000);
  ASSERT_EQ(soopt_mcopyout(&so, m), 0);
  EXPECT_EQ(so.sopt_valsize, 2500u);
  EXPECT_EQ(bytes_t(mem->bytes() + 100, mem->bytes() + 2600), val);
  m_freem(m);
}

TEST_F(socket_opt_copy, ChainErrorsFreeTheChain) {
  // A value running into the unmapped page faults part-way in.
  struct sockopt so = user_req(near_end(300), 500);
  struct mbuf *m = nullptr;
  ASSERT_EQ(soopt_getm(&so, &m), 0);
  EXPECT_EQ(soopt_mcopyin(&so, m), EFAULT);
  EXPECT_EQ(now(), start_) << describe(now());

  // Out: a room that ends inside the second mbuf refuses the whole chain.
  m = build({{PLAIN, 100}, {PLAIN, 100}}, pattern(200), false);
  so = user_req(0, 150);
  EXPECT_EQ(soopt_mcopyout(&so, m), EINVAL);
  EXPECT_EQ(now(), start_) << describe(now());

  // Out to a faulting address.
  m = build({{PLAIN, 100}, {PLAIN, 100}}, pattern(200), false);
  so = user_req(near_end(150), 200);
  EXPECT_EQ(soopt_mcopyout(&so, m), EFAULT);
  EXPECT_EQ(now(), start_) << describe(now());

  // No value: nothing happens, the chain stays the caller's.
  m = build({{PLAIN, 10}}, pattern(10), false);
  so = {SOPT_GET, 41, 1, nullptr, 10, nullptr};
  EXPECT_EQ(soopt_mcopyin(&so, m), 0);
  EXPECT_EQ(soopt_mcopyout(&so, m), 0);
  m_freem(m);
}

void copy_in_short_value() {
  struct mbuf *m = build({{PLAIN, 100}, {PLAIN, 100}}, pattern(200), false);
  uint8_t k[150] = {};
  struct sockopt so = {SOPT_SET, 41, 1, k, sizeof(k), nullptr};
  (void)soopt_mcopyin(&so, m);
}

TEST_F(socket_opt_copy, MoreChainThanValueIsABrokenInvariant) {
  EXPECT_DEATH(copy_in_short_value(), "ip6_sooptmcopyin");
}

// ---- accept-filter registry ---------------------------------------------

void cb_a(struct socket *, void *, int) {}
void cb_b(struct socket *, void *, int) {}
void *create_a(struct socket *, char *) { return nullptr; }
void destroy_a(struct socket *) {}

struct accept_filter *new_filter(const char *name, void (*cb)(struct socket *, void *, int),
                                 void *(*create)(struct socket *, char *) = nullptr) {
  auto *f = static_cast<struct accept_filter *>(calloc(1, sizeof(struct accept_filter)));
  strncpy(f->accf_name, name, sizeof(f->accf_name) - 1);
  f->accf_callback = cb;
  f->accf_create = create;
  return f;
}

struct accept_filter *get(const char *name) { return accept_filt_get(const_cast<char *>(name)); }
int del(const char *name) { return accept_filt_del(const_cast<char *>(name)); }

class socket_accf_registry : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!mtx_initialized(&accept_filter_mtx)) mtx_init(&accept_filter_mtx, "accept_filter_mtx", nullptr, MTX_DEF);
  }
};

TEST_F(socket_accf_registry, AddFindDeleteAndRevive) {
  struct accept_filter *a = new_filter("reg_a", cb_a, create_a);
  a->accf_destroy = destroy_a;
  ASSERT_EQ(accept_filt_add(a), 0);
  EXPECT_EQ(get("reg_a"), a);
  EXPECT_EQ(get("reg_"), nullptr);

  // The same name while live.
  struct accept_filter *dup = new_filter("reg_a", cb_b);
  EXPECT_EQ(accept_filt_add(dup), EEXIST);
  free(dup);

  EXPECT_EQ(del("reg_a"), 0);
  EXPECT_EQ(del("reg_none"), ENOENT);
  // The entry stays for the listeners that point at it.
  ASSERT_EQ(get("reg_a"), a);
  EXPECT_EQ(a->accf_callback, nullptr);

  // Registered again: the old entry takes the new callback, keeps its own
  // create and destroy routines, and the new record is consumed.
  auto *again = static_cast<struct accept_filter *>(kern_malloc(sizeof(struct accept_filter), M_ACCF, M_WAITOK | M_ZERO));
  strcpy(again->accf_name, "reg_a");
  again->accf_callback = cb_b;
  const int64_t held = kmem::blocks(M_ACCF);
  EXPECT_EQ(accept_filt_add(again), 0);
  EXPECT_EQ(kmem::blocks(M_ACCF), held - 1);
  EXPECT_EQ(get("reg_a"), a);
  EXPECT_EQ(a->accf_callback, cb_b);
  EXPECT_EQ(a->accf_create, create_a);
  EXPECT_EQ(a->accf_destroy, destroy_a);
}

TEST_F(socket_accf_registry, ModuleEventsLoadAndRefuseUnloadUnlessAllowed) {
  struct accept_filter rec = {};
  strcpy(rec.accf_name, "mod_f");
  rec.accf_callback = cb_a;
  const int64_t held = kmem::blocks(M_ACCF);
  ASSERT_EQ(accept_filt_generic_mod_event(nullptr, MOD_LOAD, &rec), 0);
  struct accept_filter *f = get("mod_f");
  ASSERT_NE(f, nullptr);
  EXPECT_NE(f, &rec);  // a copy in the filters' own memory
  EXPECT_EQ(kmem::blocks(M_ACCF), held + 1);
  EXPECT_EQ(f->accf_callback, cb_a);

  // Loading twice: the second registration is refused and its copy freed.
  EXPECT_EQ(accept_filt_generic_mod_event(nullptr, MOD_LOAD, &rec), EEXIST);
  EXPECT_EQ(kmem::blocks(M_ACCF), held + 1);
  EXPECT_EQ(get("mod_f"), f);

  unloadable = 0;
  EXPECT_EQ(accept_filt_generic_mod_event(nullptr, MOD_UNLOAD, &rec), EOPNOTSUPP);
  EXPECT_EQ(f->accf_callback, cb_a);
  unloadable = 1;
  EXPECT_EQ(accept_filt_generic_mod_event(nullptr, MOD_UNLOAD, &rec), 0);
  EXPECT_EQ(f->accf_callback, nullptr);
  unloadable = 0;

  EXPECT_EQ(accept_filt_generic_mod_event(nullptr, MOD_SHUTDOWN, &rec), 0);
  EXPECT_EQ(accept_filt_generic_mod_event(nullptr, MOD_QUIESCE, &rec), EOPNOTSUPP);
}

}  // namespace
