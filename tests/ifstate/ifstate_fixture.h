#pragma once
// A test kind for the interface-state engine and test clients that read
// it. Objects of the kind form trees: an object's parent is both the record
// its delete is suppressed under and a dependency that must reach a client
// first. Every read is logged per client as (object id, operation, version).

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kernel_names.h"
#include "lib/libifstate/rtsock_ifstate.h"


namespace ifst {

// A zero-filled record of the kernel's interface-state memory type.
void *kalloc(size_t size);

constexpr uint8_t kType = 0;       // the tree kind
constexpr uint8_t kLeafType = 1;   // the same kind under a second type
constexpr uint8_t kFlagType = 2;   // the kind with three interest flags
constexpr uint8_t kPlainType = 3;  // no tail handles at all
constexpr uint64_t kAllTypes = (1ull << kType) | (1ull << kLeafType) | (1ull << kFlagType) | (1ull << kPlainType);

struct obj;

// The record with the test kind's tail.
struct rec {
  rts_ifstate core;
  rts_ifs_flag_block<3> flags;
  rts_ifs_subs_list subs;
  uint64_t ackmask;
  int id;                // snapshot kept for reads after the object is gone
  uint32_t version;      // snapshot of the version
  rts_ifstate *parent;   // the parent's record, for suppression
};

struct obj {
  int id = 0;
  uint32_t version = 0;
  obj *parent = nullptr;
  std::vector<obj *> deps;  // must reach a client before this one
  rts_ifstate *ifs = nullptr;  // the owner slot
};

struct read_event {
  int id;
  int op;  // 1 add, 2 change, 3 delete
  uint32_t version;
  bool operator==(const read_event &o) const { return id == o.id && op == o.op && version == o.version; }
};
std::ostream &operator<<(std::ostream &os, const read_event &e);

struct client {
  rts_ifcl *cl = nullptr;  // the owner slot
  std::vector<read_event> got;
  int wakeups = 0;
};

// Starts the engine as the fixture below does.
void engine_start();

// Engine started over 50 types and 4 client types, the test kind
// registered as types 0-3, and every client type served by the test
// client methods. Clients and objects made through it are torn down.
class Engine : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

 public:
  obj *make(uint8_t type = kType, obj *parent = nullptr, uint8_t flags = 0);
  void change(obj *o, uint32_t interest_flags = 0);
  // Deletes o (detaching it); returns whether its record was freed at once.
  bool remove(obj *o);
  client *open(uint32_t type = IFSTATE_CLIENT_PFE_PEER, uint64_t interests = kAllTypes, int suppress_del = 0,
               int resync = 0, int ack = 0, const char *name = "test");
  void close(client *c);
  // Reads up to n records (all when n < 0), disposing each; returns how many.
  int read(client *c, int n = -1);
  // Records on the chain, head to tail, as object ids (-1 for a foreign record).
  std::vector<int> chain() const;
  size_t records() const;

  std::vector<std::unique_ptr<obj>> objs;
  std::vector<std::unique_ptr<client>> clients;
};

// The kind's methods and a switch for the permission hook the engine calls.
extern const rts_ifstate_methods test_methods;
extern const rts_ifstate_methods plain_methods;
extern const rts_ifstate_client_methods test_client_methods;
extern std::function<int(rts_ifcl *, rts_ifstate *, int)> op_ok_override;
extern int ack_notifications;
rec *rec_of(rts_ifstate *ifs);
obj *obj_of(rts_ifstate **slot);

}  // namespace ifst
