// VPLS tokens: the two tables and their reference counts, the kinds the
// tables leave alone, and the flood tokens of generic configuration
// objects of major type 13 on the master and on the backup.
#include <cstring>
#include <vector>

#include "lib/libifstate/rtsock_ifstate.h"
#include "libkern/itable.h"
#include "netrtsock/gencfg.h"
#include "netrtsock/qrv_caps.h"
#include "netrtsock/rtsock_async.h"
#include "netrtsock/rtsock_gencfg.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "netvpls/vpls_token.h"
#include "kernel_names.h"
#include "rts_fixture.h"
#include "sys/errno.h"
#include "sys/malloc.h"

namespace rtst {
namespace {

class vpls_token : public Rts {
 protected:
  void SetUp() override {
    Rts::SetUp();
    if (client_methods == nullptr) rts_ifstate_init(RTS_IFSTATE_NUM_TYPES, RTS_IFSTATE_NUM_CLIENT_TYPES);
    if (client_methods[IFSTATE_CLIENT_USER_DAEMON] == nullptr)
      rts_ifstate_client_type_register(IFSTATE_CLIENT_USER_DAEMON, &rtsock_client_methods);
    if (rts_ifstate_methods_of(RTS_IFSTATE_GENCFG) == nullptr) rts_gencfg_ifstate_init(nullptr);
    gencfg_reset();
    vpls_token_init(nullptr);
  }
  void TearDown() override {
    for (uint8_t k : std::vector<uint8_t>(keys_)) {
      const uint8_t key[2] = {k, 0};
      const uint32_t any = 0;
      (void)request(RTM_OP_DELETE, key, &any);
    }
    qrv_cap_p->replica = 0;
    (void)itable16_destroy(vpls_ucast_tokens);
    (void)itable16_destroy(vpls_ucast_token_refs);
    for (struct itable32 *t : {vpls_flood_tokens, vpls_flood_token_refs}) {
      (void)itable32_destroy(t);
      kern_free(t, M_ITABLE32);
    }
    // The next user of the tokens in this process makes them afresh.
    vpls_ucast_tokens = vpls_ucast_token_refs = nullptr;
    vpls_flood_tokens = vpls_flood_token_refs = nullptr;
    Rts::TearDown();
  }
  // A major-13 request keyed by `key`, its blob {token, type 5}.
  int request(int op, const uint8_t *key, const uint32_t *token, gencfg_t **out = nullptr) {
    uint8_t blob[8] = {};
    if (token != nullptr) memcpy(blob, token, 4);
    blob[4] = 5;
    gencfg_req r = {};
    r.gr_op = static_cast<uint8_t>(op);
    r.gr_flags = GENCFG_F_KEY;
    r.gr_major = VPLS_TOKEN_GENCFG_MAJOR;
    r.gr_minor = 1;
    r.gr_key = key;
    r.gr_key_len = 2;
    if (token != nullptr) {
      r.gr_blob = blob;
      r.gr_blob_len = sizeof blob;
    }
    gencfg_t *n = nullptr;
    int error = gencfg_request(&r, &n, nullptr);
    if (error == 0 && op == RTM_OP_ADD) keys_.push_back(key[0]);
    if (error == 0 && op == RTM_OP_DELETE) std::erase(keys_, key[0]);
    if (out != nullptr) *out = n;
    return error;
  }
  static uint32_t stored_token(const gencfg_t *n) {
    uint32_t t;
    memcpy(&t, n->gencfg_blob, 4);
    return t;
  }
  std::vector<uint8_t> keys_;  // of the objects still stored
  int obj_[4] = {};
};

// Unicast tokens start at 97, flood tokens at 0x30000; an invalidated or
// still referenced token is not handed out again.
TEST_F(vpls_token, TablesAndReferences) {
  uint32_t u1 = 0, u2 = 0, f1 = 0;
  ASSERT_EQ(vpls_token_alloc(&u1, &obj_[0], 0, VPLS_TOKEN_UCAST), 0);
  ASSERT_EQ(vpls_token_alloc(&u2, &obj_[1], 0, VPLS_TOKEN_UCAST), 0);
  ASSERT_EQ(vpls_token_alloc(&f1, &obj_[2], 0, VPLS_TOKEN_FLOOD), 0);
  EXPECT_EQ(u1, 97u);
  EXPECT_EQ(u2, 98u);
  EXPECT_EQ(f1, 0x30000u);
  EXPECT_EQ(vpls_token_lookup(f1), &obj_[2]);

  // 97 invalidated stays reserved; 98 freed but referenced is skipped.
  vpls_token_invalidate(u1);
  EXPECT_EQ(vpls_token_lookup(u1), nullptr);
  ASSERT_EQ(vpls_token_ref(u2), 0);
  vpls_token_free(u2);
  uint32_t u3 = 0;
  ASSERT_EQ(vpls_token_alloc(&u3, &obj_[3], 0, VPLS_TOKEN_UCAST), 0);
  EXPECT_EQ(u3, 99u);
  ASSERT_EQ(vpls_token_unref(u2), 0);
  vpls_token_free(u1);
  uint32_t u4 = 0;
  ASSERT_EQ(vpls_token_alloc(&u4, &obj_[0], 0, VPLS_TOKEN_UCAST), 0);
  EXPECT_EQ(u4, 97u) << "freed at last, the lowest is given again";

  // The backup's way: the master's value, at that index; a taken one fails.
  uint32_t b = 0;
  ASSERT_EQ(vpls_token_alloc(&b, &obj_[1], 0x30007, VPLS_TOKEN_FLOOD), 0);
  EXPECT_EQ(b, 0x30007u);
  EXPECT_EQ(vpls_token_lookup(0x30007), &obj_[1]);

  // Kinds 1 and 2 (and the allocation kinds other than 1 and 3) are left alone.
  for (uint32_t other : {0x10005u, 0x20005u, 0x80005u}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(vpls_token_insert(other, &obj_[0]), 0);
    EXPECT_EQ(vpls_token_ref(other), 0);
    EXPECT_EQ(vpls_token_unref(other), 0);
    vpls_token_invalidate(other);
    vpls_token_free(other);
    EXPECT_EQ(vpls_token_lookup(other), nullptr);
  }
  uint32_t none = 7;
  EXPECT_EQ(vpls_token_alloc(&none, &obj_[0], 0, 2), 0);
  EXPECT_EQ(none, 7u) << "nothing allocated";
  vpls_token_free(0x5);  // below the unicast range: nothing there
  EXPECT_EQ(vpls_token_lookup(u4), &obj_[0]);
}

// A type-13 object takes a free flood token on the master whatever its
// blob said; a change must keep it; the delete frees it. The backup takes
// the master's token and refuses an add without one.
TEST_F(vpls_token, GenericObjectsOfType13) {
  const uint8_t ka[2] = {'a', 0}, kb[2] = {'b', 0}, kc[2] = {'c', 0};
  const uint32_t asked = 0xdead;
  gencfg_t *a = nullptr;
  ASSERT_EQ(request(RTM_OP_ADD, ka, &asked, &a), 0);
  EXPECT_EQ(stored_token(a), 0x30000u);
  EXPECT_EQ(vpls_token_lookup(0x30000), a);
  EXPECT_EQ(request(RTM_OP_ADD, kb, nullptr), EINVAL) << "no blob";

  uint32_t same = 0x30000, other = 0x30001;
  EXPECT_EQ(request(RTM_OP_CHANGE, ka, &other), EPERM);
  EXPECT_EQ(stored_token(a), 0x30000u) << "the refused change kept the blob";
  EXPECT_EQ(request(RTM_OP_CHANGE, ka, &same), 0);

  ASSERT_EQ(request(RTM_OP_DELETE, ka, &same), 0);
  EXPECT_EQ(vpls_token_lookup(0x30000), nullptr);

  qrv_cap_p->replica = 1;
  const uint32_t zero = 0, masters = 0x30042;
  EXPECT_EQ(request(RTM_OP_ADD, kb, &zero), EINVAL);
  gencfg_t *c = nullptr;
  ASSERT_EQ(request(RTM_OP_ADD, kc, &masters, &c), 0);
  EXPECT_EQ(stored_token(c), 0x30042u);
  qrv_cap_p->replica = 0;
  ASSERT_EQ(request(RTM_OP_DELETE, kc, &masters), 0);
  EXPECT_EQ(vpls_token_lookup(0x30042), nullptr);
}

}  // namespace
}  // namespace rtst
