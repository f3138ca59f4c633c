// The sysctl tree: registration and numbering, dynamic nodes and contexts,
// lookup and permission checks, the request protocol on kernel and user
// buffers, the meta-nodes and the old kernel-information call.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "env/console_capture.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/mib.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/vmmeter.h"
#include "support/user_memory.h"

int32_t test_knob = 7;
char test_text[8] = "abc";

SYSCTL_NODE(_debug, OID_AUTO, sysctltest, CTLFLAG_RW, nullptr, "test node");
SYSCTL_INT(_debug_sysctltest, OID_AUTO, knob, CTLFLAG_RW, &test_knob, 0, "a knob");
SYSCTL_INT(_debug_sysctltest, OID_AUTO, fixed, CTLFLAG_RD, nullptr, 42, "a constant");
SYSCTL_STRING(_debug_sysctltest, OID_AUTO, text, CTLFLAG_RW, test_text, sizeof test_text, "a text");

namespace {

struct ucred root_cred{0}, user_cred{1001};
struct thread root{&root_cred, {0, 0}, 0}, someone{&user_cred, {0, 0}, 0};

std::vector<int> oid_of(const char *name) {
  int oid[CTL_MAXNAME];
  size_t len = sizeof oid, got = 0;
  int qoid[2] = {0, 3};
  if (kernel_sysctl(&root, qoid, 2, oid, &len, name, strlen(name), &got, 0) != 0) return {};
  return std::vector<int>(oid, oid + got / sizeof(int));
}

int get(struct thread *td, std::vector<int> oid, void *old, size_t *oldlen, const void *nv = nullptr,
        size_t nlen = 0, size_t *got = nullptr) {
  return kernel_sysctl(td, oid.data(), static_cast<u_int>(oid.size()), old, oldlen, nv, nlen, got, 0);
}

std::string text_of(std::vector<int> oid) {
  char buf[1200];
  size_t len = sizeof buf, got = 0;
  if (get(&root, oid, buf, &len, nullptr, 0, &got) != 0) return "<error>";
  return std::string(buf, got);
}

class Sysctl : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!mtx_initialized(&Giant)) mtx_init(&Giant, "Giant", nullptr, MTX_DEF | MTX_RECURSE);
    sysctl_register_all(nullptr);
  }
};

TEST_F(Sysctl, StaticNodesReadWriteAndRefuse) {
  int32_t v = 0, nv = 9;
  size_t len = sizeof v, got = 0;
  ASSERT_EQ(kernel_sysctlbyname(&root, "debug.sysctltest.knob", &v, &len, &nv, sizeof nv, &got, 0), 0);
  EXPECT_EQ(v, 7);
  EXPECT_EQ(test_knob, 9);
  EXPECT_EQ(got, sizeof v);
  test_knob = 7;

  struct Case {
    const char *name;
    struct thread *td;
    bool write;
    int error;
  } cases[] = {
      {"debug.sysctltest.fixed", &root, false, 0},
      {"debug.sysctltest.fixed", &root, true, EPERM},      // read-only even for the superuser
      {"debug.sysctltest.knob", &someone, true, EPERM},    // writes need privilege
      {"debug.sysctltest.knob", &someone, false, 0},
      {"sysctltest.knob", &root, false, ENOENT},
      {"debug.sysctltest", &root, false, EISDIR},
      {"debug.sysctltest.knob.below", &root, false, ENOENT},  // name2oid stops at the leaf
      {"", &root, false, ENOENT},
  };
  for (const Case &c : cases) {
    len = sizeof v;
    EXPECT_EQ(kernel_sysctlbyname(c.td, c.name, &v, &len, c.write ? &nv : nullptr, c.write ? sizeof nv : 0,
                                  nullptr, 0),
              c.error)
        << c.name << (c.write ? " write" : " read");
  }
  EXPECT_EQ(test_knob, 7);

  // By number: below a leaf, a plain node.
  std::vector<int> knob = oid_of("debug.sysctltest.knob");
  ASSERT_EQ(knob.size(), 3u);
  std::vector<int> below = knob;
  below.push_back(1);
  len = sizeof v;
  EXPECT_EQ(get(&root, below, &v, &len), ENOTDIR);
  len = sizeof v;
  EXPECT_EQ(get(&root, {CTL_DEBUG}, &v, &len), EISDIR);
  len = sizeof v;
  EXPECT_EQ(get(&root, {CTL_DEBUG, 0x7ffffff0}, &v, &len), ENOENT);
}

TEST_F(Sysctl, SharedStaticNodeCountsAndLeafIsNotReused) {
  struct sysctl_oid *node = sysctl_find_oidname("sysctltest", SYSCTL_STATIC_CHILDREN(_debug));
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->oid_refcnt, 1);  // static 0, raised by the second record
  EXPECT_STREQ(node->oid_descr, "test node");
  int knobs = 0;
  for (struct sysctl_oid *p = SYSCTL_CHILDREN(node)->slh_first; p != nullptr; p = p->oid_link)
    knobs += strcmp(p->oid_name, "knob") == 0;
  EXPECT_EQ(knobs, 1);

  // The same refusal on a live registration prints the leaf's name.
  static struct sysctl_oid again = {SYSCTL_CHILDREN(node), nullptr, OID_AUTO, CTLTYPE_INT | CTLFLAG_RD,
                                    &test_knob, 0, "knob", sysctl_handle_int, "I", 0, nullptr};
  console_capture_begin();
  sysctl_register_oid(&again);
  EXPECT_EQ(console_capture_end(), "can't re-use a leaf (knob)!\n");
  EXPECT_EQ(again.oid_number, OID_AUTO);
}

TEST_F(Sysctl, ListsStaySortedAndAutomaticNumbersStartAt256) {
  // Every list of the tree is in ascending order; automatic numbers are a
  // run from 256 with no gaps.
  std::vector<int> autos;
  std::vector<struct sysctl_oid_list *> todo = {&sysctl__children};
  while (!todo.empty()) {
    struct sysctl_oid_list *l = todo.back();
    todo.pop_back();
    int last = -2;
    for (struct sysctl_oid *p = l->slh_first; p != nullptr; p = p->oid_link) {
      EXPECT_LE(last, p->oid_number) << p->oid_name;
      last = p->oid_number;
      if (p->oid_number >= 256) autos.push_back(p->oid_number);
      if ((p->oid_kind & CTLTYPE) == CTLTYPE_NODE && p->oid_handler == nullptr) todo.push_back(SYSCTL_CHILDREN(p));
    }
  }
  std::sort(autos.begin(), autos.end());
  ASSERT_FALSE(autos.empty());
  for (size_t i = 0; i < autos.size(); i++) EXPECT_EQ(autos[i], 256 + static_cast<int>(i));

  sysctl_ctx_list ctx;
  ASSERT_EQ(sysctl_ctx_init(&ctx), 0);
  int a = 1;
  struct sysctl_oid *n1 = SYSCTL_ADD_INT(&ctx, SYSCTL_STATIC_CHILDREN(_debug), OID_AUTO, "auto1", CTLFLAG_RW, &a, 0, "");
  struct sysctl_oid *n2 = SYSCTL_ADD_INT(&ctx, SYSCTL_STATIC_CHILDREN(_debug), OID_AUTO, "auto2", CTLFLAG_RW, &a, 0, "");
  // The next numbers follow every one handed out, those of oids already
  // removed included: a number is never given twice.
  EXPECT_GE(n1->oid_number, 256 + static_cast<int>(autos.size()));
  EXPECT_GT(n1->oid_number, autos.back());
  EXPECT_EQ(n2->oid_number, n1->oid_number + 1);
  EXPECT_EQ(sysctl_ctx_free(&ctx), 0);
  struct sysctl_oid *n3 = SYSCTL_ADD_INT(&ctx, SYSCTL_STATIC_CHILDREN(_debug), OID_AUTO, "auto3", CTLFLAG_RW, &a, 0, "");
  ASSERT_NE(n3, nullptr);
  EXPECT_EQ(n3->oid_number, n2->oid_number + 1);
  EXPECT_EQ(sysctl_ctx_free(&ctx), 0);
}

TEST_F(Sysctl, DynamicNodesAndContexts) {
  sysctl_ctx_list ctx;
  EXPECT_EQ(sysctl_ctx_init(nullptr), EINVAL);
  ASSERT_EQ(sysctl_ctx_init(&ctx), 0);
  int32_t x = 5;
  struct sysctl_oid *dir = SYSCTL_ADD_NODE(&ctx, SYSCTL_STATIC_CHILDREN(_debug), OID_AUTO, "dyn", CTLFLAG_RW, nullptr, "d");
  ASSERT_NE(dir, nullptr);
  EXPECT_TRUE(dir->oid_kind & CTLFLAG_DYN);
  struct sysctl_oid *leaf = SYSCTL_ADD_INT(&ctx, SYSCTL_CHILDREN(dir), 7, "x", CTLFLAG_RW, &x, 0, "an x");
  ASSERT_NE(leaf, nullptr);
  int32_t v = 0;
  size_t len = sizeof v;
  ASSERT_EQ(kernel_sysctlbyname(&root, "debug.dyn.x", &v, &len, nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(v, 5);

  // A second add of the node shares it; a leaf name is refused.
  EXPECT_EQ(SYSCTL_ADD_NODE(&ctx, SYSCTL_STATIC_CHILDREN(_debug), OID_AUTO, "dyn", CTLFLAG_RW, nullptr, "d"), dir);
  EXPECT_EQ(dir->oid_refcnt, 2);
  console_capture_begin();
  EXPECT_EQ(SYSCTL_ADD_INT(&ctx, SYSCTL_CHILDREN(dir), OID_AUTO, "x", CTLFLAG_RW, &x, 0, ""), nullptr);
  EXPECT_EQ(SYSCTL_ADD_INT(&ctx, nullptr, OID_AUTO, "y", CTLFLAG_RW, &x, 0, ""), nullptr);
  EXPECT_EQ(console_capture_end(), "can't re-use a leaf (x)!\n");

  // Removal rules.
  struct sysctl_oid *stat = sysctl_find_oidname("sysctltest", SYSCTL_STATIC_CHILDREN(_debug));
  console_capture_begin();
  EXPECT_EQ(sysctl_remove_oid(stat, 1, 1), EINVAL);
  EXPECT_EQ(console_capture_end(), "can't remove non-dynamic nodes!\n");
  EXPECT_EQ(sysctl_remove_oid(nullptr, 1, 1), EINVAL);
  struct sysctl_oid *full = SYSCTL_ADD_NODE(nullptr, SYSCTL_STATIC_CHILDREN(_debug), OID_AUTO, "full", CTLFLAG_RW, nullptr, "");
  SYSCTL_ADD_INT(nullptr, SYSCTL_CHILDREN(full), OID_AUTO, "in", CTLFLAG_RD, &x, 0, "");
  EXPECT_EQ(sysctl_remove_oid(full, 1, 0), ENOTEMPTY);
  EXPECT_EQ(sysctl_remove_oid(full, 1, 1), 0);
  EXPECT_EQ(sysctl_find_oidname("full", SYSCTL_STATIC_CHILDREN(_debug)), nullptr);

  // A context with a node that cannot go: every node stays and EBUSY.
  sysctl_ctx_list other;
  sysctl_ctx_init(&other);
  struct sysctl_oid *o1 = SYSCTL_ADD_INT(&other, SYSCTL_STATIC_CHILDREN(_debug), OID_AUTO, "o1", CTLFLAG_RD, &x, 0, "");
  sysctl_ctx_entry_add(&other, stat);  // not dynamic
  struct sysctl_oid *o2 = SYSCTL_ADD_INT(&other, SYSCTL_STATIC_CHILDREN(_debug), OID_AUTO, "o2", CTLFLAG_RD, &x, 0, "");
  console_capture_begin();
  EXPECT_EQ(sysctl_ctx_free(&other), EBUSY);
  console_capture_end();
  EXPECT_EQ(sysctl_find_oidname("o1", SYSCTL_STATIC_CHILDREN(_debug)), o1);
  EXPECT_EQ(sysctl_find_oidname("o2", SYSCTL_STATIC_CHILDREN(_debug)), o2);
  EXPECT_EQ(sysctl_find_oidname("sysctltest", SYSCTL_STATIC_CHILDREN(_debug)), stat);
  len = sizeof v;
  EXPECT_EQ(kernel_sysctlbyname(&root, "debug.o1", &v, &len, nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(sysctl_ctx_entry_del(&other, stat), 0);
  EXPECT_EQ(sysctl_ctx_entry_del(&other, stat), ENOENT);
  EXPECT_EQ(sysctl_ctx_free(&other), 0);
  EXPECT_EQ(sysctl_find_oidname("o1", SYSCTL_STATIC_CHILDREN(_debug)), nullptr);

  // Moving gives a fresh number under the new parent.
  struct sysctl_oid *m = SYSCTL_ADD_INT(&ctx, SYSCTL_STATIC_CHILDREN(_debug), 77, "mv", CTLFLAG_RD, &x, 0, "");
  EXPECT_EQ(sysctl_move_oid(m, SYSCTL_CHILDREN(dir)), 0);
  EXPECT_GE(m->oid_number, 256);
  len = sizeof v;
  EXPECT_EQ(kernel_sysctlbyname(&root, "debug.dyn.mv", &v, &len, nullptr, 0, nullptr, 0), 0);
  struct sysctl_oid *clash = SYSCTL_ADD_INT(&ctx, SYSCTL_STATIC_CHILDREN(_debug), OID_AUTO, "mv", CTLFLAG_RD, &x, 0, "");
  EXPECT_EQ(sysctl_move_oid(clash, SYSCTL_CHILDREN(dir)), EEXIST);

  EXPECT_EQ(sysctl_ctx_free(&ctx), 0);
  EXPECT_EQ(sysctl_find_oidname("dyn", SYSCTL_STATIC_CHILDREN(_debug)), nullptr);
}

TEST_F(Sysctl, KernelBuffersSizesAndShortOutput) {
  std::vector<int> text = oid_of("debug.sysctltest.text");
  size_t got = 0;
  EXPECT_EQ(get(&root, text, nullptr, nullptr, nullptr, 0, &got), 0);
  EXPECT_EQ(got, 4u);
  char buf[4] = {'x', 'x', 'x', 'x'};
  size_t len = 2;
  EXPECT_EQ(get(&root, text, buf, &len, nullptr, 0, &got), ENOMEM);
  EXPECT_EQ(got, 2u);  // the valid length; the size query gives the full size
  EXPECT_EQ(std::string(buf, 4), "abxx");

  // A new text as long as the buffer leaves no room for its NUL.
  struct Case {
    std::string value;
    int error;
    const char *after;
  } cases[] = {{"12345678", EINVAL, "abc"}, {"1234567", 0, "1234567"}, {"", 0, ""}};
  for (const Case &c : cases) {
    strcpy(test_text, "abc");
    EXPECT_EQ(get(&root, text, nullptr, nullptr, c.value.data(), c.value.size()), c.error) << c.value;
    EXPECT_STREQ(test_text, c.after);
  }
  strcpy(test_text, "abc");
}

// Two pages of user memory at address 0.
constexpr uint32_t kUserSize = 0x2000;

class SysctlUser : public Sysctl {
 protected:
  std::unique_ptr<user_memory> mem;
  unsigned char *user = nullptr;
  void SetUp() override {
    Sysctl::SetUp();
    mem = std::make_unique<user_memory>(kUserSize);
    user = mem->bytes();
    memset(user, 0xee, kUserSize);
  }
  void TearDown() override { mem.reset(); }
  void put_name(uint32_t at, std::vector<int> oid) { memcpy(user + at, oid.data(), oid.size() * sizeof(int)); }
  uint32_t word(uint32_t at) {
    uint32_t w;
    memcpy(&w, user + at, 4);
    return w;
  }
  void set_word(uint32_t at, uint32_t w) { memcpy(user + at, &w, 4); }
};

TEST_F(SysctlUser, SystemCallChecksNameLengthBeforeCopying) {
  // The name lies outside user memory: a bad length must be refused first.
  struct sysctl_args a = {0x10000, 1, 0, 0, 0, 0};
  EXPECT_EQ(__sysctl(&root, &a), EINVAL);
  a.namelen = 25;
  EXPECT_EQ(__sysctl(&root, &a), EINVAL);
  a.namelen = 2;
  EXPECT_EQ(__sysctl(&root, &a), EFAULT);
}

// The old buffer is checked whole before the handler runs: one that runs
// past the mapped pages, or lies on a read-only page, gives EFAULT and not
// a byte of it is written.
TEST_F(SysctlUser, OldBufferMustBeWritableUserMemory) {
  put_name(0, oid_of("kern.ostype"));
  struct {
    uint32_t old, len;
    bool read_only;
    int want;
  } cases[] = {
      {0x200, 64, false, 0},
      {kUserSize - 4, 64, false, EFAULT},  // runs past the last page
      {0x1000 + 0x10, 64, true, EFAULT},   // second page read-only
      {0x1000 - 4, 8, true, EFAULT},       // crosses onto it
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.old);
    memset(user + 0x100, 0xee, kUserSize - 0x100);
    mem->set_writable(0x1000, !c.read_only);
    set_word(0x100, c.len);
    struct sysctl_args a = {0, 2, c.old, 0x100, 0, 0};
    EXPECT_EQ(__sysctl(&root, &a), c.want);
    if (c.want == 0) {
      EXPECT_STREQ(reinterpret_cast<char *>(user + c.old), "RAVEK");
    } else {
      for (uint32_t i = 0x200; i < kUserSize; i++) ASSERT_EQ(user[i], 0xee) << i;
      EXPECT_EQ(word(0x100), c.len);
    }
  }
  mem->set_writable(0x1000, true);
}

TEST_F(SysctlUser, SizeQueryAndShortBufferThroughTheSystemCall) {
  put_name(0, oid_of("kern.ostype"));
  set_word(0x100, 0);
  struct sysctl_args a = {0, 2, 0, 0x100, 0, 0};
  EXPECT_EQ(__sysctl(&root, &a), 0);
  EXPECT_EQ(word(0x100), 6u);  // "RAVEK" and its NUL

  set_word(0x100, 3);
  a.old = 0x200;
  EXPECT_EQ(__sysctl(&root, &a), ENOMEM);
  EXPECT_EQ(word(0x100), 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(user + 0x200), 4), "RAV\xee");

  set_word(0x100, 64);
  EXPECT_EQ(__sysctl(&root, &a), 0);
  EXPECT_EQ(word(0x100), 6u);
  EXPECT_STREQ(reinterpret_cast<char *>(user + 0x200), "RAVEK");

  // A new value from user memory, refused without privilege.
  put_name(0, oid_of("debug.sysctltest.knob"));
  set_word(0x300, 11);
  struct sysctl_args w = {0, 3, 0, 0, 0x300, 4};
  EXPECT_EQ(__sysctl(&someone, &w), EPERM);
  EXPECT_EQ(__sysctl(&root, &w), 0);
  EXPECT_EQ(test_knob, 11);
  test_knob = 7;
  w.new_ = 0x10000;
  EXPECT_EQ(__sysctl(&root, &w), EFAULT);
}

// The new value is checked whole before the node is looked at: one that
// runs past the mapped pages gives EFAULT, even to a caller the node would
// refuse, and the variable keeps its value.
TEST_F(SysctlUser, NewValueMustBeReadableUserMemory) {
  put_name(0, oid_of("debug.sysctltest.knob"));
  test_knob = 7;
  struct sysctl_args w = {0, 3, 0, 0, kUserSize - 2, 4};
  EXPECT_EQ(__sysctl(&someone, &w), EFAULT);
  EXPECT_EQ(__sysctl(&root, &w), EFAULT);
  EXPECT_EQ(test_knob, 7);
}

int again_calls;
int again_handler(SYSCTL_HANDLER_ARGS) {
  (void)oidp, (void)arg1, (void)arg2;
  // Partial output, then a restart: the next pass starts from scratch.
  int32_t v = again_calls;
  int error = SYSCTL_OUT(req, &v, sizeof v);
  if (error) return error;
  if (++again_calls < 3) return EAGAIN;
  return 0;
}

TEST_F(SysctlUser, HandlerAgainRestartsTheUserRequest) {
  sysctl_ctx_list ctx;
  sysctl_ctx_init(&ctx);
  struct sysctl_oid *o = SYSCTL_ADD_PROC(&ctx, SYSCTL_STATIC_CHILDREN(_debug), OID_AUTO, "again",
                                         CTLTYPE_INT | CTLFLAG_RD, nullptr, 0, again_handler, "I", "");
  ASSERT_NE(o, nullptr);
  again_calls = 0;
  std::vector<int> oid = oid_of("debug.again");
  size_t len = 64, got = 0;
  ASSERT_EQ(userland_sysctl(&root, oid.data(), 2, reinterpret_cast<void *>(0x40), &len, 1, nullptr, 0, &got, 0), 0);
  EXPECT_EQ(again_calls, 3);
  EXPECT_EQ(got, 4u);
  EXPECT_EQ(word(0x40), 2u);
  // The kernel form does not repeat.
  again_calls = 0;
  int32_t v;
  len = sizeof v;
  EXPECT_EQ(get(&root, oid, &v, &len), EAGAIN);
  EXPECT_EQ(again_calls, 1);
  sysctl_ctx_free(&ctx);
}

TEST_F(Sysctl, MetaNodeName) {
  struct Case {
    std::vector<int> path;
    std::string name;
  } cases[] = {
      {{CTL_KERN, 99999}, std::string("kern.99999") + '\0'},
      {{CTL_KERN, KERN_OSTYPE}, std::string("kern.ostype") + '\0'},
      {{99, 1}, std::string("99.1") + '\0'},
      {{CTL_KERN, KERN_OSTYPE, 5}, std::string("kern.ostype.5") + '\0'},
  };
  for (const Case &c : cases) {
    std::vector<int> q = {0, 1};
    q.insert(q.end(), c.path.begin(), c.path.end());
    EXPECT_EQ(text_of(q), c.name);
  }
}

TEST_F(Sysctl, MetaNodeName2oid) {
  EXPECT_EQ(oid_of("kern."), oid_of("kern"));
  EXPECT_EQ(oid_of("kern.ostype"), (std::vector<int>{CTL_KERN, KERN_OSTYPE}));
  int qoid[2] = {0, 3};
  int oid[CTL_MAXNAME];
  size_t len = sizeof oid;
  std::string big(1024, 'a'), fits(1023, 'a');
  EXPECT_EQ(kernel_sysctl(&someone, qoid, 2, oid, &len, big.data(), big.size(), nullptr, 0), ENAMETOOLONG);
  EXPECT_EQ(kernel_sysctl(&someone, qoid, 2, oid, &len, fits.data(), fits.size(), nullptr, 0), ENOENT);
  EXPECT_EQ(kernel_sysctl(&someone, qoid, 2, oid, &len, "x", 0, nullptr, 0), ENOENT);
}

TEST_F(Sysctl, MetaNodesFormatAndDescription) {
  std::vector<int> q = {0, 4};
  std::vector<int> knob = oid_of("debug.sysctltest.knob");
  q.insert(q.end(), knob.begin(), knob.end());
  std::string f = text_of(q);
  ASSERT_EQ(f.size(), 6u);
  uint32_t kind;
  memcpy(&kind, f.data(), 4);
  EXPECT_EQ(kind, CTLTYPE_INT | CTLFLAG_RW);
  EXPECT_EQ(f.substr(4), std::string("I") + '\0');
  q[1] = 5;
  EXPECT_EQ(text_of(q), std::string("a knob") + '\0');
}

// The format and description nodes asked about no name at all: nothing is
// read past the two numbers given (the name is a heap block of exactly
// that size), through the kernel's call and through the system call.
TEST_F(SysctlUser, FormatAndDescriptionOfNoNameAreNotFound) {
  for (int meta : {4, 5}) {
    std::unique_ptr<int[]> q(new int[2]{0, meta});
    char out[64];
    size_t len = sizeof out;
    EXPECT_EQ(kernel_sysctl(&someone, q.get(), 2, out, &len, nullptr, 0, nullptr, 0), ENOENT) << meta;
    put_name(0x100, {0, meta});
    set_word(0x200, 64);
    struct sysctl_args a = {0x100, 2, 0x300, 0x200, 0, 0};
    EXPECT_EQ(__sysctl(&someone, &a), ENOENT) << meta;
    EXPECT_EQ(word(0x300), 0xeeeeeeeeu) << meta;
  }
}

// The number path of the leaf after `path`, or empty.
std::vector<int> next_of(std::vector<int> path, int *error) {
  std::vector<int> q = {0, 2};
  q.insert(q.end(), path.begin(), path.end());
  int out[CTL_MAXNAME];
  size_t len = sizeof out, got = 0;
  *error = kernel_sysctl(&root, q.data(), static_cast<u_int>(q.size()), out, &len, nullptr, 0, &got, 0);
  return *error ? std::vector<int>{} : std::vector<int>(out, out + got / sizeof(int));
}

TEST_F(Sysctl, MetaNodeNextWalksEveryVisibleLeafInOrder) {
  // Collect the leaves (and nodes with handlers) by a walk of the lists.
  std::vector<std::vector<int>> expected;
  std::vector<int> prefix;
  auto walk = [&](auto &self, struct sysctl_oid_list *l) -> void {
    for (struct sysctl_oid *p = l->slh_first; p != nullptr; p = p->oid_link) {
      if (p->oid_kind & CTLFLAG_SKIP) continue;
      prefix.push_back(p->oid_number);
      if ((p->oid_kind & CTLTYPE) != CTLTYPE_NODE || p->oid_handler != nullptr)
        expected.push_back(prefix);
      else
        self(self, SYSCTL_CHILDREN(p));
      prefix.pop_back();
    }
  };
  sysctl_ctx_list ctx;
  sysctl_ctx_init(&ctx);
  int x = 0;
  SYSCTL_ADD_INT(&ctx, SYSCTL_STATIC_CHILDREN(_debug), OID_AUTO, "hidden", CTLFLAG_RD | CTLFLAG_SKIP, &x, 0, "");
  SYSCTL_ADD_NODE(&ctx, SYSCTL_STATIC_CHILDREN(_debug), OID_AUTO, "empty", CTLFLAG_RD, nullptr, "");
  walk(walk, &sysctl__children);
  ASSERT_GT(expected.size(), 50u);

  std::vector<std::vector<int>> seen;
  int error = 0;
  std::vector<int> at = next_of({}, &error);
  while (error == 0) {
    seen.push_back(at);
    at = next_of(at, &error);
  }
  EXPECT_EQ(error, ENOENT);
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(oid_of("debug.hidden").size(), 2u);  // it exists, it is only not walked
  sysctl_ctx_free(&ctx);
}

TEST_F(Sysctl, MetaNodeNextFromAPathThatIsNotInTheTree) {
  sysctl_ctx_list ctx;
  sysctl_ctx_init(&ctx);
  struct sysctl_oid *d = SYSCTL_ADD_NODE(&ctx, SYSCTL_STATIC_CHILDREN(_debug), 0x7ffffff0, "zz", CTLFLAG_RD, nullptr, "");
  int x;
  SYSCTL_ADD_INT(&ctx, SYSCTL_CHILDREN(d), 5, "leaf", CTLFLAG_RD, &x, 0, "");
  int error;
  console_capture_begin();
  std::vector<int> n = next_of({CTL_DEBUG, 0x7ffffff0, 4}, &error);
  std::string out = console_capture_end();
  EXPECT_EQ(error, 0);
  EXPECT_EQ(n, (std::vector<int>{CTL_DEBUG, 0x7ffffff0, 5}));
  EXPECT_EQ(out, "");
  sysctl_ctx_free(&ctx);
}

TEST_F(SysctlUser, OldKernelInformationCall) {
  // The system-information record: 92 bytes, then the three strings.
  std::string strings = std::string("RAVEK") + '\0' + osrelease + '\0' + "i386" + '\0';
  size_t needed = 92 + strings.size();
  struct getkerninfo_args a = {static_cast<int32_t>(KINFO_BSDI_SYSINFO), 0, 0x10, 0};
  root.td_retval[0] = -1;
  ASSERT_EQ(ogetkerninfo(&root, &a), 0);
  EXPECT_EQ(root.td_retval[0], static_cast<int32_t>(needed));
  EXPECT_EQ(word(0x10), needed);

  set_word(0x10, 4096);
  a.where = 0x100;
  ASSERT_EQ(ogetkerninfo(&root, &a), 0);
  EXPECT_EQ(word(0x10), needed);
  for (int i = 0; i < 23; i++) {
    uint32_t expect = i == 0 ? 92 + 6 + strlen(osrelease) + 1 : i == 8 ? 92 : i == 9 ? 98 : 0;
    EXPECT_EQ(word(0x100 + 4 * i), expect) << "word " << i;
  }
  EXPECT_EQ(std::string(reinterpret_cast<char *>(user + 0x100 + 92), strings.size()), strings);
  EXPECT_EQ(user[0x100 + needed], 0xee);

  // A size inside the record copies only that much.
  memset(user + 0x100, 0xee, 200);
  set_word(0x10, 10);
  ASSERT_EQ(ogetkerninfo(&root, &a), 0);
  EXPECT_EQ(user[0x100 + 10], 0xee);

  // Mapped operations and unknown ones.
  a.op = 0x0200;  // {1, 13}: not in this tree
  EXPECT_EQ(ogetkerninfo(&root, &a), ENOENT);
  a.op = 0x7700;
  EXPECT_EQ(ogetkerninfo(&root, &a), EOPNOTSUPP);
}

}  // namespace

namespace {

int32_t ticks_var;
uint8_t byte_var;

TEST_F(Sysctl, MillisecondsAsTicksAndByteVariables) {
  int saved_hz = hz;
  hz = 100;
  sysctl_ctx_list ctx;
  sysctl_ctx_init(&ctx);
  SYSCTL_ADD_PROC(&ctx, SYSCTL_STATIC_CHILDREN(_debug), OID_AUTO, "ms", CTLTYPE_INT | CTLFLAG_RW, &ticks_var, 0,
                  sysctl_msec_to_ticks, "I", "");
  SYSCTL_ADD_PROC(&ctx, SYSCTL_STATIC_CHILDREN(_debug), OID_AUTO, "byte", CTLTYPE_INT | CTLFLAG_RW, &byte_var, 0,
                  sysctl_handle_char, "IU", "");
  struct {
    int32_t write;
    int error;
    int32_t ticks, reads;
  } cases[] = {{250, 0, 25, 250}, {10, 0, 1, 10}, {9, EINVAL, 1, 10}, {0, EINVAL, 1, 10}, {15, 0, 1, 10}};
  for (auto &c : cases) {
    EXPECT_EQ(kernel_sysctlbyname(&root, "debug.ms", nullptr, nullptr, &c.write, sizeof c.write, nullptr, 0),
              c.error)
        << c.write;
    EXPECT_EQ(ticks_var, c.ticks) << c.write;
    int32_t v = -1;
    size_t len = sizeof v;
    ASSERT_EQ(kernel_sysctlbyname(&root, "debug.ms", &v, &len, nullptr, 0, nullptr, 0), 0);
    EXPECT_EQ(v, c.reads);
  }
  // A byte variable moves as a 4-byte int and keeps only the low byte.
  byte_var = 200;
  int32_t v = 0, nv = 0x1ff;
  size_t len = sizeof v;
  ASSERT_EQ(kernel_sysctlbyname(&root, "debug.byte", &v, &len, &nv, sizeof nv, nullptr, 0), 0);
  EXPECT_EQ(v, 200);
  EXPECT_EQ(byte_var, 0xff);
  sysctl_ctx_free(&ctx);
  hz = saved_hz;
}

}  // namespace

// A copy interrupted by a context switch is made again, three copies at
// most; the new value is read once, after the last copy.
namespace opaque_retry {
int copies;
int switch_on_copies;  // the first N copies each see a switch
char out[64];
int out_fn(struct sysctl_req *req, const void *p, size_t l) {
  copies++;
  if (copies <= switch_on_copies) cnt.v_swtch++;
  memcpy(out + req->oldidx, p, l);
  req->oldidx += l;
  return 0;
}
int ins;
int in_fn(struct sysctl_req *req, void *p, size_t l) {
  ins++;
  memcpy(p, static_cast<const char *>(req->newptr) + req->newidx, l);
  req->newidx += l;
  return 0;
}
}  // namespace opaque_retry

TEST(SysctlOpaque, CopiesAgainAfterASwitchAtMostThreeTimes) {
  using namespace opaque_retry;
  struct {
    int switches;
    int want_copies;
  } cases[] = {{0, 1}, {1, 2}, {2, 3}, {3, 3}, {10, 3}};
  for (auto &c : cases) {
    char data[12] = "opaque-data";
    const char newval[12] = "replacement";
    copies = ins = 0;
    switch_on_copies = c.switches;
    memset(out, 0, sizeof out);
    struct sysctl_req req = {};
    req.oldptr = out;
    req.oldlen = req.validlen = sizeof out;
    req.oldfunc = out_fn;
    req.newptr = newval;
    req.newlen = sizeof newval;
    req.newfunc = in_fn;
    EXPECT_EQ(sysctl_handle_opaque(nullptr, data, sizeof data, &req), 0);
    EXPECT_EQ(copies, c.want_copies) << c.switches;
    // Each retry starts over from the saved request: one record out.
    EXPECT_EQ(req.oldidx, sizeof data) << c.switches;
    EXPECT_STREQ(out, "opaque-data");
    EXPECT_EQ(ins, 1);
    EXPECT_STREQ(data, "replacement");
  }
}

// Wiring the output buffer of a user request: the pages are wired before
// the handler copies out and unwired when the request ends; over the wiring
// limit nothing may be copied out; a bad range is the handler's error.
namespace wiring {
int vslock_result;
std::vector<std::pair<uintptr_t, size_t>> locks, unlocks;
size_t wire_len;
int wire_error;
int seen_lock;
size_t seen_validlen;
int handler(SYSCTL_HANDLER_ARGS) {
  wire_error = sysctl_wire_old_buffer(req, wire_len);
  seen_lock = req->lock;
  seen_validlen = req->validlen;
  if (wire_error) return wire_error;
  char data[16];
  memset(data, 'w', sizeof data);
  return SYSCTL_OUT(req, data, sizeof data);
}
}  // namespace wiring

extern "C" int __wrap_vslock(void *addr, size_t len) {
  wiring::locks.emplace_back(reinterpret_cast<uintptr_t>(addr), len);
  return wiring::vslock_result;
}
extern "C" void __wrap_vsunlock(void *addr, size_t len) {
  wiring::unlocks.emplace_back(reinterpret_cast<uintptr_t>(addr), len);
}

TEST_F(SysctlUser, OutputBufferIsWiredForTheRequest) {
  using namespace wiring;
  sysctl_ctx_list ctx;
  sysctl_ctx_init(&ctx);
  ASSERT_NE(SYSCTL_ADD_PROC(&ctx, SYSCTL_STATIC_CHILDREN(_debug), OID_AUTO, "wired", CTLTYPE_OPAQUE | CTLFLAG_RD,
                            nullptr, 0, handler, "S", ""),
            nullptr);
  std::vector<int> oid = oid_of("debug.wired");
  using range = std::pair<uintptr_t, size_t>;
  struct {
    size_t wire_len;
    int vslock_result;
    int want_error;
    size_t want_got;
    std::vector<range> want_locks, want_unlocks;
    size_t want_validlen;
  } cases[] = {
      {0, 0, 0, 16, {{0x40, 64}}, {{0x40, 64}}, 64},
      {8, 0, ENOMEM, 8, {{0x40, 8}}, {{0x40, 8}}, 8},
      {100, 0, 0, 16, {{0x40, 64}}, {{0x40, 64}}, 64},  // at most the buffer
      {0, ENOMEM, ENOMEM, 0, {{0x40, 64}}, {}, 0},
      {0, EFAULT, EFAULT, 0, {{0x40, 64}}, {}, 64},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.wire_len) + " " + std::to_string(c.vslock_result));
    wire_len = c.wire_len;
    vslock_result = c.vslock_result;
    locks.clear();
    unlocks.clear();
    memset(user, 0xee, kUserSize);
    size_t len = 64, got = 0;
    EXPECT_EQ(userland_sysctl(&root, oid.data(), 2, reinterpret_cast<void *>(0x40), &len, 1, nullptr, 0, &got, 0),
              c.want_error);
    EXPECT_EQ(locks, c.want_locks);
    EXPECT_EQ(unlocks, c.want_unlocks);
    if (c.vslock_result != EFAULT) {
      EXPECT_EQ(seen_lock, REQ_WIRED);
      EXPECT_EQ(seen_validlen, c.want_validlen);
      EXPECT_EQ(got, c.want_got);
      EXPECT_EQ(std::string(reinterpret_cast<char *>(user) + 0x40, c.want_got), std::string(c.want_got, 'w'));
      EXPECT_EQ(user[0x40 + c.want_got], 0xee);
    }
  }
  // A kernel buffer is never wired.
  locks.clear();
  wire_len = 0;
  vslock_result = 0;
  char buf[64];
  size_t len = sizeof buf;
  EXPECT_EQ(kernel_sysctl(&root, oid.data(), 2, buf, &len, nullptr, 0, nullptr, 0), 0);
  EXPECT_TRUE(locks.empty());
  EXPECT_EQ(seen_lock, REQ_LOCKED);
  sysctl_ctx_free(&ctx);
}
