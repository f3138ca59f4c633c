// The kernel session database: sessions bound to units, service updates,
// and the add, change, get, get-next and delete requests with their reports.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kmem_hooks.h"
#include "kernel_names.h"
#include "net/if_session.h"
#include "sys/errno.h"

namespace {

// Every report and replication-record call, in order: "r1:10" is a report of
// operation 1 for session 10, "a:10", "c:10", "d:10" attach, change, detach.
std::vector<std::string> calls;

void note(const char *what, const ksdb_client_session *ks) {
  calls.push_back(std::string(what) + ":" + std::to_string(ks->ks_id));
}

}  // namespace

extern "C" {
void __wrap_rts_ksdb_report(int op, struct ksdb_client_session *ks) {
  note(("r" + std::to_string(op)).c_str(), ks);
}
void __wrap_rts_ksdb_ifstate_attach(struct ksdb_client_session *ks) { note("a", ks); }
void __wrap_rts_ksdb_ifstate_change(struct ksdb_client_session *ks) { note("c", ks); }
void __wrap_rts_ksdb_ifstate_detach(struct ksdb_client_session *ks) {
  // Detach comes before the session is freed: it must still be findable.
  EXPECT_EQ(ksdb_client_session_get(ks->ks_id), ks);
  note("d", ks);
}
}

namespace {

ksdb_service_entry svc(uint64_t id, uint32_t change, uint32_t value, uint64_t a = 0,
                       uint32_t b = 0) {
  return {.kse_id = id, .kse_attr_a = a, .kse_attr_b = b, .kse_change_mask = change,
          .kse_value_mask = value};
}

ksdb_req req(uint64_t id, uint32_t ifl, std::vector<ksdb_service_entry> *s = nullptr) {
  return {.kr_client_id = id, .kr_ifl = ifl, .kr_services = s ? s->data() : nullptr,
          .kr_nservices = static_cast<uint16_t>(s ? s->size() : 0)};
}

ksdb_service_session *service(uint64_t id) {
  uint32_t k[2] = {static_cast<uint32_t>(id), static_cast<uint32_t>(id >> 32)};
  return static_cast<ksdb_service_session *>(itable64_lookup(ksdb_service_session_table, k));
}

// The ids of the sessions bound to a unit, first one first.
std::vector<uint64_t> unit_chain(uint32_t ifl) {
  std::vector<uint64_t> ids;
  for (auto *ks = ksdb_client_session_get_by_ifl_idx(ifl); ks; ks = ks->ks_next_on_ifl)
    ids.push_back(ks->ks_id);
  return ids;
}

std::vector<uint64_t> service_ids(const ksdb_client_session *ks) {
  std::vector<uint64_t> ids;
  for (auto *s = ks->ks_services; s; s = s->kss_next) ids.push_back(s->kss_id);
  return ids;
}

class ifnet_session : public ::testing::Test {
 protected:
  void SetUp() override {
    ksdb_is_populated = 0;
    ksdb_init();
    calls.clear();
  }
  void TearDown() override {
    kmem::fail_nowait(false);
    ksdb_req all = req(0, 0);
    EXPECT_EQ(ksdb_delete_req(&all, nullptr), 0);
    EXPECT_EQ(kmem::blocks(M_KSDB_CLIENT), 0);
    EXPECT_EQ(kmem::blocks(M_KSDB_SERVICE), 0);
    EXPECT_EQ(itable64_destroy(ksdb_client_session_table), 0u);
    EXPECT_EQ(itable64_destroy(ksdb_service_session_table), 0u);
    EXPECT_EQ(itable32_destroy(ksdb_ifl2sid_table), 0u);
    kern_free(ksdb_client_session_table, M_TEMP);
    kern_free(ksdb_service_session_table, M_TEMP);
    kern_free(ksdb_ifl2sid_table, M_ITABLE32);
  }

  ksdb_client_session *add(uint64_t id, uint32_t ifl, std::vector<ksdb_service_entry> s = {}) {
    ksdb_req r = req(id, ifl, &s);
    ksdb_client_session *ks = nullptr;
    EXPECT_EQ(ksdb_add_req(&r, &ks), 0) << "session " << id;
    return ks;
  }
};

TEST_F(ifnet_session, AddBindsReportsAndRefusesBadOrDuplicateSessions) {
  ksdb_client_session *ks = add(10, 5, {svc(100, 3, 3, 7, 0x12345)});
  ASSERT_NE(ks, nullptr);
  EXPECT_EQ(ksdb_is_populated, 1);
  EXPECT_EQ(ksdb_client_session_get(10), ks);
  EXPECT_EQ(ksdb_client_session_get_by_ifl_idx(5), ks);
  EXPECT_EQ(calls, (std::vector<std::string>{"r1:10", "a:10"}));
  ksdb_service_session *s = service(100);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->kss_client, ks);
  EXPECT_EQ(s->kss_attr_a, 7u);
  EXPECT_EQ(s->kss_attr_b, 0x2345u);  // attribute B is 16 bits wide
  EXPECT_EQ(s->kss_flags, KSDB_ATTR_A | KSDB_ATTR_B);

  calls.clear();
  struct {
    uint64_t id;
    uint32_t ifl;
    int err;
  } const bad[] = {{0, 5, EINVAL}, {11, 0, EINVAL}, {10, 6, EEXIST}};
  for (auto &b : bad) {
    std::vector<ksdb_service_entry> e{svc(101, 1, 1)};
    ksdb_req r = req(b.id, b.ifl, &e);
    ksdb_client_session *out = nullptr;
    EXPECT_EQ(ksdb_add_req(&r, &out), b.err) << b.id << "/" << b.ifl;
    EXPECT_EQ(out, nullptr);
  }
  EXPECT_EQ(ksdb_client_session_get(10), ks);
  EXPECT_EQ(ks->ks_ifl, 5u);
  EXPECT_EQ(service_ids(ks), std::vector<uint64_t>{100});
  EXPECT_EQ(service(101), nullptr);
  EXPECT_EQ(ksdb_client_session_get_by_ifl_idx(6), nullptr);
  EXPECT_TRUE(calls.empty());
}

TEST_F(ifnet_session, FailedAddLeavesNoTrace) {
  ksdb_client_session *other = add(10, 5, {svc(100, 1, 1)});
  calls.clear();
  // The second entry names a service of session 10.
  std::vector<ksdb_service_entry> e{svc(200, 1, 1), svc(100, 1, 1)};
  ksdb_req r = req(20, 5, &e);
  EXPECT_EQ(ksdb_add_req(&r, nullptr), EINVAL);
  EXPECT_EQ(ksdb_client_session_get(20), nullptr);
  EXPECT_EQ(service(200), nullptr);
  EXPECT_EQ(service(100)->kss_client, other);
  EXPECT_EQ(unit_chain(5), std::vector<uint64_t>{10});
  EXPECT_TRUE(calls.empty());

  // No memory for the session itself.
  kmem::fail_nowait(true);
  ksdb_req r2 = req(30, 7);
  EXPECT_EQ(ksdb_add_req(&r2, nullptr), ENOMEM);
  kmem::fail_nowait(false);
  EXPECT_EQ(ksdb_client_session_get(30), nullptr);
  EXPECT_EQ(ksdb_client_session_get_by_ifl_idx(7), nullptr);
  EXPECT_EQ(kmem::blocks(M_KSDB_CLIENT), 1);
}

TEST_F(ifnet_session, ServiceUpdatesApplyTheMasks) {
  ksdb_service_entry e = svc(1, 0, 0);
  EXPECT_EQ(ksdb_service_session_update(&e, nullptr), EINVAL);
  ksdb_client_session *ks;
  ASSERT_EQ(ksdb_client_session_add(9, 3, &ks), 0);
  EXPECT_EQ(ksdb_service_session_update(&e, nullptr), EINVAL);

  // New service with only a value bit: attribute A stored and present.
  e = svc(1, 0, KSDB_ATTR_A, 5, 6);
  ASSERT_EQ(ksdb_service_session_update(&e, ks), 0);
  ksdb_service_session *s = service(1);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->kss_flags, KSDB_ATTR_A);
  EXPECT_EQ(s->kss_attr_a, 5u);
  EXPECT_EQ(ks->ks_nservices, 1);
  // Existing: store B, mark A absent.
  e = svc(1, KSDB_ATTR_A | KSDB_ATTR_B, KSDB_ATTR_B, 99, 9);
  ASSERT_EQ(ksdb_service_session_update(&e, ks), 0);
  EXPECT_EQ(service(1), s);
  EXPECT_EQ(s->kss_flags, KSDB_ATTR_B);
  EXPECT_EQ(s->kss_attr_a, 5u);
  EXPECT_EQ(s->kss_attr_b, 9u);
  // A second service goes to the head of the client's list.
  e = svc(2, 1, 1, 3);
  ASSERT_EQ(ksdb_service_session_update(&e, ks), 0);
  EXPECT_EQ(service_ids(ks), (std::vector<uint64_t>{2, 1}));
  EXPECT_EQ(ks->ks_nservices, 2);
  // Masks that share no bit remove the service.
  for (auto [change, value] : {std::pair{KSDB_ATTR_A, KSDB_ATTR_B}, std::pair{0, 0}}) {
    uint64_t id = ks->ks_services->kss_id;
    e = svc(id, change, value);
    ASSERT_EQ(ksdb_service_session_update(&e, ks), 0);
    EXPECT_EQ(service(id), nullptr);
  }
  EXPECT_EQ(ks->ks_services, nullptr);
  EXPECT_EQ(ks->ks_nservices, 0);
  EXPECT_EQ(kmem::blocks(M_KSDB_SERVICE), 0);
  EXPECT_EQ(ksdb_service_delete(1), ENOENT);
}

TEST_F(ifnet_session, UpdatesRefusedUntilASessionWasAdded) {
  ksdb_client_session fake{};
  ksdb_service_entry e = svc(1, 1, 1);
  EXPECT_EQ(ksdb_service_session_update(&e, &fake), EINVAL);
  EXPECT_EQ(service(1), nullptr);
  // Populated stays set once the last session is gone.
  ASSERT_EQ(ksdb_client_session_add(9, 3, nullptr), 0);
  ASSERT_EQ(ksdb_client_session_delete(9), 0);
  EXPECT_EQ(ksdb_is_populated, 1);
  EXPECT_EQ(ksdb_client_session_delete(9), ENOENT);
}

TEST_F(ifnet_session, UnbindingKeepsTheUnitChain) {
  // Later sessions go behind the unit's first one.
  add(1, 4);
  add(2, 4);
  add(3, 4);
  EXPECT_EQ(unit_chain(4), (std::vector<uint64_t>{1, 3, 2}));
  ASSERT_EQ(ksdb_client_session_delete(1), 0);
  EXPECT_EQ(unit_chain(4), (std::vector<uint64_t>{3, 2}));
  ASSERT_EQ(ksdb_client_session_delete(2), 0);  // the last one, not the first
  EXPECT_EQ(unit_chain(4), std::vector<uint64_t>{3});
  ASSERT_EQ(ksdb_client_session_delete(3), 0);
  EXPECT_EQ(ksdb_client_session_get_by_ifl_idx(4), nullptr);

  add(5, 8, {svc(50, 1, 1), svc(51, 1, 1)});
  add(6, 8, {svc(60, 1, 1)});
  add(7, 9);
  calls.clear();
  ksdb_client_session_delete_by_ifl_idx(8);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(ksdb_client_session_get_by_ifl_idx(8), nullptr);
  EXPECT_EQ(ksdb_client_session_get(5), nullptr);
  EXPECT_EQ(ksdb_client_session_get(6), nullptr);
  for (uint64_t id : {50, 51, 60}) EXPECT_EQ(service(id), nullptr) << id;
  EXPECT_EQ(unit_chain(9), std::vector<uint64_t>{7});
}

TEST_F(ifnet_session, ChangeFindsTheClientAndAppliesInOrder) {
  add(1, 4, {svc(10, 1, 1, 1)});
  add(2, 5, {svc(20, 1, 1, 2)});
  calls.clear();
  struct {
    const char *what;
    uint64_t id;
    uint32_t ifl;
    std::vector<ksdb_service_entry> entries;
    int err;
    uint64_t found;
  } rows[] = {
      {"no entries", 1, 4, {}, EINVAL, 0},
      {"unknown id", 3, 0, {svc(10, 1, 1)}, ENOENT, 0},
      {"no id, unknown service", 0, 0, {svc(99, 1, 1)}, ENOENT, 0},
      {"other unit", 1, 5, {svc(10, 1, 1)}, EINVAL, 0},
      {"by id", 1, 4, {svc(11, 1, 1, 11)}, 0, 1},
      {"by the first service's owner", 0, 0, {svc(20, 1, 1, 22), svc(21, 1, 1)}, 0, 2},
      {"stops at another client's service", 1, 0, {svc(12, 1, 1), svc(20, 1, 1), svc(13, 1, 1)},
       EINVAL, 0},
  };
  for (auto &r : rows) {
    calls.clear();
    ksdb_req q = req(r.id, r.ifl, &r.entries);
    ksdb_client_session *out = nullptr;
    EXPECT_EQ(ksdb_change_req(&q, &out), r.err) << r.what;
    if (r.err == 0) {
      ASSERT_NE(out, nullptr) << r.what;
      EXPECT_EQ(out->ks_id, r.found) << r.what;
      std::string id = std::to_string(r.found);
      EXPECT_EQ(calls, (std::vector<std::string>{"r2:" + id, "c:" + id})) << r.what;
    } else {
      EXPECT_TRUE(calls.empty()) << r.what;
    }
  }
  EXPECT_EQ(service(20)->kss_attr_a, 22u);
  EXPECT_EQ(service_ids(ksdb_client_session_get(2)), (std::vector<uint64_t>{21, 20}));
  // The failed change kept its first entry and applied nothing after the failure.
  EXPECT_NE(service(12), nullptr);
  EXPECT_EQ(service(13), nullptr);
  EXPECT_EQ(service(20)->kss_client, ksdb_client_session_get(2));
}

TEST_F(ifnet_session, GetAndGetNextWalks) {
  // Units 4: sessions 30 then 10 behind it; unit 7: 20; unit 9: 5.
  add(30, 4);
  add(10, 4);
  add(20, 7);
  add(5, 9);
  struct {
    const char *what;
    int (*fn)(const ksdb_req *, ksdb_client_session **);
    uint64_t id;
    uint32_t ifl;
    uint64_t want;  // 0: ENOENT
  } const rows[] = {
      {"get by id", ksdb_get_req, 20, 9, 20},
      {"get unknown id", ksdb_get_req, 21, 0, 0},
      {"get by unit", ksdb_get_req, 0, 4, 30},
      {"get unit without sessions", ksdb_get_req, 0, 5, 0},
      {"get first by id", ksdb_get_req, 0, 0, 5},
      {"next on unit", ksdb_getnext_req, 30, 4, 10},
      {"next on unit at its end", ksdb_getnext_req, 10, 4, 0},
      {"next on unit, unknown id", ksdb_getnext_req, 11, 4, 0},
      {"next on unit, id of another unit", ksdb_getnext_req, 20, 4, 0},
      {"next unit", ksdb_getnext_req, 0, 4, 20},
      {"next unit from one without sessions", ksdb_getnext_req, 0, 8, 5},
      {"next unit at the end", ksdb_getnext_req, 0, 9, 0},
      {"next by id from 0", ksdb_getnext_req, 0, 0, 5},
      {"next by id", ksdb_getnext_req, 10, 0, 20},
      {"next by unknown id", ksdb_getnext_req, 11, 0, 20},
      {"next by id at the end", ksdb_getnext_req, 30, 0, 0},
  };
  for (auto &r : rows) {
    ksdb_req q = req(r.id, r.ifl);
    ksdb_client_session *out = nullptr;
    int err = r.fn(&q, &out);
    if (r.want == 0) {
      EXPECT_EQ(err, ENOENT) << r.what;
    } else {
      ASSERT_EQ(err, 0) << r.what;
      EXPECT_EQ(out->ks_id, r.want) << r.what;
    }
  }
  ksdb_req none = req(0, 0);
  ASSERT_EQ(ksdb_delete_req(&none, nullptr), 0);
  EXPECT_EQ(ksdb_get_req(&none, nullptr), ENOENT);
}

TEST_F(ifnet_session, DeleteRequestsReportEachSessionBeforeFreeingIt) {
  add(30, 4, {svc(300, 1, 1)});
  add(10, 4);
  add(20, 7);
  add(5, 9);
  calls.clear();
  ksdb_req by_id = req(20, 0);
  EXPECT_EQ(ksdb_delete_req(&by_id, nullptr), 0);
  EXPECT_EQ(calls, (std::vector<std::string>{"r3:20", "d:20"}));
  EXPECT_EQ(ksdb_delete_req(&by_id, nullptr), ENOENT);
  EXPECT_EQ(ksdb_client_session_get_by_ifl_idx(7), nullptr);

  calls.clear();
  ksdb_req by_unit = req(0, 7);
  EXPECT_EQ(ksdb_delete_req(&by_unit, nullptr), ENOENT);
  add(40, 9);
  calls.clear();
  // Neither id nor unit: every session, unit by unit in index order.
  ksdb_req all = req(0, 0);
  EXPECT_EQ(ksdb_delete_req(&all, nullptr), 0);
  EXPECT_EQ(calls, (std::vector<std::string>{"r3:30", "d:30", "r3:10", "d:10", "r3:5", "d:5",
                                             "r3:40", "d:40"}));
  for (uint64_t id : {30, 10, 5, 40}) EXPECT_EQ(ksdb_client_session_get(id), nullptr);
  for (uint32_t ifl : {4, 9}) EXPECT_EQ(ksdb_client_session_get_by_ifl_idx(ifl), nullptr);
  EXPECT_EQ(service(300), nullptr);

  add(1, 3);
  add(2, 3);
  calls.clear();
  by_unit = req(0, 3);
  EXPECT_EQ(ksdb_delete_req(&by_unit, nullptr), 0);
  EXPECT_EQ(calls, (std::vector<std::string>{"r3:1", "d:1", "r3:2", "d:2"}));
  EXPECT_EQ(ksdb_client_session_get_by_ifl_idx(3), nullptr);
}

}  // namespace
