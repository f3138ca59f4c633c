// Kernel objects: method dispatch through the per-class cache, inheritance
// order, interface defaults and the life of a compiled class.
#include <gtest/gtest.h>

#include "kmem_hooks.h"
#include "kern/bus_if.h"
#include "sys/errno.h"
#include "sys/kobj.h"

namespace {

// A small interface of its own: two methods and a third whose id lands in
// the first one's cache slot.
int ping_default(kobj_t) { return -1; }
int pong_default(kobj_t) { return -2; }
}  // namespace

KOBJ_METHOD_DECLARE(test_ping, TEST_PING, int, (kobj_t o), (o), o->ops)
KOBJ_METHOD_DECLARE(test_pong, TEST_PONG, int, (kobj_t o), (o), o->ops)
KOBJ_METHOD_DECLARE(test_alias, TEST_ALIAS, int, (kobj_t o), (o), o->ops)
KOBJ_METHOD_DEFINE(test_ping, ping_default);
KOBJ_METHOD_DEFINE(test_pong, pong_default);
KOBJ_METHOD_DEFINE(test_alias, pong_default);

namespace {
struct obj {
  struct kobj_ops *ops;
  int value;
};

int own_ping(kobj_t) { return 10; }
int base1_ping(kobj_t) { return 20; }
int base1_pong(kobj_t) { return 21; }
int base1_parent_pong(kobj_t) { return 22; }
int base2_pong(kobj_t) { return 30; }
int alias_impl(kobj_t) { return 40; }

const kobj_method_entry empty_methods[] = {KOBJMETHOD_END};
struct kobj_class empty_class = {"empty", empty_methods, sizeof(obj), nullptr, 0, nullptr};

// base1 inherits pong from base1_parent but defines its own; base2 has a
// pong too. The derived class must see its own ping and base1's pong.
const kobj_method_entry base1_parent_methods[] = {KOBJMETHOD(test_pong, base1_parent_pong), KOBJMETHOD_END};
struct kobj_class base1_parent = {"b1p", base1_parent_methods, sizeof(obj), nullptr, 0, nullptr};
kobj_class_t base1_bases[] = {&base1_parent, nullptr};
const kobj_method_entry base1_methods[] = {KOBJMETHOD(test_ping, base1_ping), KOBJMETHOD_END};
struct kobj_class base1 = {"b1", base1_methods, sizeof(obj), base1_bases, 0, nullptr};
const kobj_method_entry base2_methods[] = {KOBJMETHOD(test_pong, base2_pong), KOBJMETHOD_END};
struct kobj_class base2 = {"b2", base2_methods, sizeof(obj), nullptr, 0, nullptr};
kobj_class_t derived_bases[] = {&base1, &base2, nullptr};
const kobj_method_entry derived_methods[] = {KOBJMETHOD(test_ping, own_ping), KOBJMETHOD_END};
struct kobj_class derived = {"derived", derived_methods, sizeof(obj), derived_bases, 0, nullptr};

TEST(Kobj, EmptyClassReachesEveryDefault) {
  kobj_t o = kobj_create(&empty_class, M_TEMP, M_WAITOK);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(TEST_PING(o), -1);
  EXPECT_EQ(TEST_PONG(o), -2);
  // The core interfaces' defaults.
  auto dev = reinterpret_cast<device_t>(o);
  struct {
    int (*call)(device_t);
    int want;
  } cases[] = {
      {DEVICE_PROBE, ENXIO},       {DEVICE_ATTACH, ENXIO},     {DEVICE_DETACH, ENXIO},
      {DEVICE_SHUTDOWN, 0},        {DEVICE_SUSPEND, 0},        {DEVICE_RESUME, 0},
      {DEVICE_QUIESCE, EOPNOTSUPP},
  };
  for (auto &c : cases) EXPECT_EQ(c.call(dev), c.want);
  EXPECT_EQ(BUS_READ_IVAR(dev, dev, 0, nullptr), ENXIO);
  EXPECT_EQ(BUS_ALLOC_RESOURCE(dev, dev, 1, nullptr, 0, ~0u, 1, 0), nullptr);
  EXPECT_EQ(BUS_GET_RESOURCE_LIST(dev, dev), nullptr);
  // The error default takes each method's own type: a method returning a
  // pointer gets none (not the error number as an address), one returning
  // nothing simply returns.
  EXPECT_EQ(BUS_ADD_CHILD(dev, 0, "child", -1), nullptr);
  BUS_CHILD_DETACHED(dev, dev);
  // Calls again come from the cache and still answer the same.
  EXPECT_EQ(DEVICE_QUIESCE(dev), EOPNOTSUPP);
  EXPECT_EQ(TEST_PING(o), -1);
  kobj_delete(o, M_TEMP);
}

TEST(Kobj, MethodsSharingASlotAlternateCorrectly) {
  kobj_register_method(&test_ping_desc);
  kobj_register_method(&test_pong_desc);
  // Burn ids until the alias lands on ping's slot.
  static kobj_method_desc fillers[300];
  for (auto &f : fillers) {
    if ((kobj_next_id & 0xff) == (test_ping_desc.id & 0xff)) break;
    kobj_register_method(&f);
  }
  kobj_register_method(&test_alias_desc);
  ASSERT_EQ(test_alias_desc.id, test_ping_desc.id + 256);
  const kobj_method_entry methods[] = {KOBJMETHOD(test_ping, own_ping), KOBJMETHOD(test_alias, alias_impl),
                                       KOBJMETHOD_END};
  struct kobj_class cls = {"alias", methods, sizeof(obj), nullptr, 0, nullptr};
  obj o{};
  kobj_init(reinterpret_cast<kobj_t>(&o), &cls);
  auto k = reinterpret_cast<kobj_t>(&o);
  for (int round = 0; round < 3; round++) {
    EXPECT_EQ(TEST_PING(k), 10);
    EXPECT_EQ(TEST_ALIAS(k), 40);
  }
  kobj_delete(k, nullptr);
}

TEST(Kobj, OwnMethodBeatsBaseAndEarlierBaseWinsDepthFirst) {
  kobj_t o = kobj_create(&derived, M_TEMP, M_WAITOK);
  EXPECT_EQ(TEST_PING(o), 10);  // own, not base1's
  EXPECT_EQ(TEST_PONG(o), 22);  // base1's parent, searched before base2
  kobj_delete(o, M_TEMP);
  // base1 on its own still sees its parent; base2 its own.
  kobj_t b2 = kobj_create(&base2, M_TEMP, M_WAITOK);
  EXPECT_EQ(TEST_PONG(b2), 30);
  EXPECT_EQ(TEST_PING(b2), -1);
  kobj_delete(b2, M_TEMP);
}

TEST(Kobj, LastDeleteFreesTableAndNextObjectRecompiles) {
  int64_t tables = kmem::blocks(M_KOBJ);
  kobj_t a = kobj_create(&derived, M_TEMP, M_WAITOK);
  kobj_t b = kobj_create(&derived, M_TEMP, M_WAITOK);
  EXPECT_EQ(kmem::blocks(M_KOBJ), tables + 1);  // one table per class
  EXPECT_EQ(derived.refs, 2);
  kobj_delete(a, M_TEMP);
  EXPECT_NE(derived.ops, nullptr);
  kobj_class_free(&derived);  // still referenced: kept
  EXPECT_NE(derived.ops, nullptr);
  kobj_delete(b, M_TEMP);
  EXPECT_EQ(derived.ops, nullptr);
  EXPECT_EQ(kmem::blocks(M_KOBJ), tables);
  kobj_t c = kobj_create(&derived, M_TEMP, M_WAITOK);
  EXPECT_NE(derived.ops, nullptr);
  EXPECT_EQ(TEST_PING(c), 10);
  EXPECT_EQ(TEST_PONG(c), 22);
  kobj_delete(c, M_TEMP);
}

TEST(Kobj, DeleteWithoutTypeFreesNothing) {
  int64_t held = kmem::blocks(M_TEMP);
  obj embedded{};
  kobj_init(reinterpret_cast<kobj_t>(&embedded), &empty_class);
  kobj_delete(reinterpret_cast<kobj_t>(&embedded), nullptr);
  EXPECT_EQ(embedded.ops, nullptr);
  EXPECT_EQ(kmem::blocks(M_TEMP), held);
}

TEST(Kobj, FailedCreateRegistersNothing) {
  kmem::fail_nowait(true);
  EXPECT_EQ(kobj_create(&base2, M_TEMP, M_NOWAIT), nullptr);
  kmem::fail_nowait(false);
  EXPECT_EQ(base2.refs, 0);
}

void compile_without_memory() {
  kmem::fail_nowait(true);
  static struct kobj_class c = {"x", empty_methods, 4, nullptr, 0, nullptr};
  kobj_class_compile(&c);
}

TEST(KobjDeath, CompileWithoutMemoryPanics) {
  EXPECT_DEATH(compile_without_memory(), "kobj_compile_methods: out of memory");
}

}  // namespace
