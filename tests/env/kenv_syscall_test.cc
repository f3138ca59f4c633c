// The kenv system call: reading, setting, removing and dumping the dynamic
// environment from user memory, with its privilege and size checks.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "env/kenv_names.h"
#include "sys/errno.h"
#include "sys/kenv.h"
#include "sys/proc.h"
#include "support/user_memory.h"

namespace {

// Drives kenv() as a user thread would: strings are placed in one page of user memory, their
// addresses are passed as numbers, and results come back in that page and in td_retval[0]. The
// fixture builds a fresh table of three entries before each test, and call() places the strings
// and issues the request. Tests then look at both sides, the page for what was copied out and the
// table, through env(), for what changed.
constexpr uint32_t kName = 0x100, kValue = 0x400, kUserSize = 0x1000;
// Lies past the end of the single page, so any copy from here has to fault.
constexpr uint32_t kOutside = kUserSize + 0x10;

class KenvCall : public ::testing::Test {
 protected:
  std::vector<char> block;
  std::unique_ptr<user_memory> mem;  // one page of user memory at address 0
  unsigned char *user = nullptr;
  // The two credentials differ only in user id, 0 and 1001, which is what the privilege checks go
  // by.
  struct ucred root_cred{0}, user_cred{1001};
  struct thread root{&root_cred, {0, 0}}, someone{&user_cred, {0, 0}};

  void SetUp() override {
    kenv_test_reset();
    for (const char *t : {"hw.physmem=512M", "kern.hz=100", "x="}) block.insert(block.end(), t, t + strlen(t) + 1);
    block.push_back('\0');
    kern_envp = block.data();
    init_dynamic_kenv(nullptr);
    mem = std::make_unique<user_memory>(kUserSize);
    user = mem->bytes();
    // The fill makes stray writes visible: a byte that still reads 0xee was not touched by the
    // call.
    memset(user, 0xee, kUserSize);
  }
  void TearDown() override {
    mem.reset();
    kenv_test_reset();
  }

  // Copies the NUL too. The name area ends where the value area begins, 0x300 (768) bytes later,
  // so a longer name would run into the value.
  void put(uint32_t at, const std::string &s) { memcpy(user + at, s.c_str(), s.size() + 1); }

  // The call as a thread makes it: error, and the result word on success.
  int call(struct thread *td, int what, const std::string &name, const std::string &value, int len,
           int32_t *result = nullptr, uint32_t value_at = kValue) {
    put(kName, name);
    // With another value address the string is not written, so a test that reads can find its
    // buffer untouched.
    if (value_at == kValue) put(kValue, value);
    struct kenv_args a = {what, kName, value_at, len};
    // Presetting -1 shows whether the call stored a result; the failing reads are expected to
    // leave it.
    td->td_retval[0] = -1;
    int error = kenv(td, &a);
    if (result) *result = td->td_retval[0];
    return error;
  }

  // The marker keeps an absent name apart from an empty value. The text is copied into s before
  // freeenv releases v.
  static std::string env(const char *name) {
    char *v = kern_getenv(name);
    std::string s = v ? v : "<absent>";
    freeenv(v);
    return s;
  }
};

TEST_F(KenvCall, GetCopiesUpToTheLength) {
  struct {
    const char *name;
    int len;
    int error;
    int32_t result;
    const char *copied;
  } cases[] = {
      {"hw.physmem", 100, 0, 5, "512M"},  // value and NUL
      {"hw.physmem", 2, 0, 2, "51"},      // cut, no NUL
      {"x", 10, 0, 1, ""},
      {"hw", 10, ENOENT, -1, nullptr},
      {"missing", 10, ENOENT, -1, nullptr},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << " " << c.len);
    memset(user + kValue, 0xee, 16);
    int32_t r;
    // The offset of 1 makes the destination address odd and also stops call() from writing its
    // value string. Reading needs no privilege, so the ordinary user makes the call.
    EXPECT_EQ(call(&someone, KENV_GET, c.name, "", c.len, &r, kValue + 1), c.error);
    if (c.error == 0) {
      EXPECT_EQ(r, c.result);
      EXPECT_EQ(memcmp(user + kValue + 1, c.copied, static_cast<size_t>(c.result)), 0);
      // The byte after the reported count must be untouched. With length 2, "51" is copied and the
      // next byte is still 0xee, not a NUL.
      EXPECT_EQ(user[kValue + 1 + c.result], 0xee);
    }
  }
}

TEST_F(KenvCall, SetAndUnsetNeedTheSuperuser) {
  // The length counts the NUL: "250" needs 4.
  EXPECT_EQ(call(&someone, KENV_SET, "kern.hz", "250", 4), EPERM);
  EXPECT_EQ(call(&someone, KENV_UNSET, "kern.hz", "", 0), EPERM);
  EXPECT_EQ(env("kern.hz"), "100");

  EXPECT_EQ(call(&root, KENV_SET, "kern.hz", "250", 4), 0);
  EXPECT_EQ(env("kern.hz"), "250");
  EXPECT_EQ(call(&root, KENV_SET, "new", "v", 200), 0);  // the length is only a bound
  EXPECT_EQ(env("new"), "v");
  EXPECT_EQ(call(&root, KENV_UNSET, "kern.hz", "", 0), 0);
  EXPECT_EQ(env("kern.hz"), "<absent>");
  EXPECT_EQ(call(&root, KENV_UNSET, "kern.hz", "", 0), ENOENT);
}

TEST_F(KenvCall, BadRequestsChangeNothing) {
  // With its NUL, a text of 127 characters fills the 128 bytes allowed, and one of 128 is a byte
  // too long.
  std::string v127(127, 'v'), v128(128, 'v'), n128(128, 'n');
  struct {
    const char *what;
    int action;
    std::string name, value;
    int len;
    int error;
  } cases[] = {
      {"zero length", KENV_SET, "hw.physmem", "1G", 0, EINVAL},
      {"unknown action", 4, "hw.physmem", "1G", 3, EINVAL},
      {"negative action", -1, "hw.physmem", "1G", 3, EINVAL},
      {"value of 128", KENV_SET, "hw.physmem", v128, 200, ENAMETOOLONG},
      {"value beyond the length", KENV_SET, "hw.physmem", "abcdefgh", 5, ENAMETOOLONG},
      {"name of 128", KENV_SET, n128, "1", 2, ENAMETOOLONG},
      {"name of 128 read", KENV_GET, n128, "", 10, ENAMETOOLONG},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Root makes these calls, so a refusal comes from the arguments and not from a missing
    // privilege. Unlike a read, which cuts the value, setting "abcdefgh" with length 5 is refused
    // outright.
    EXPECT_EQ(call(&root, c.action, c.name, c.value, c.len), c.error);
    EXPECT_EQ(env("hw.physmem"), "512M");
    EXPECT_EQ(testenv(n128.c_str()), 0);
  }
  EXPECT_EQ(call(&root, KENV_SET, "hw.physmem", v127, 128), 0);
  EXPECT_EQ(env("hw.physmem"), v127);

  // A name or value outside user memory is a copy fault.
  struct kenv_args a = {KENV_GET, kOutside, kValue, 10};
  EXPECT_EQ(kenv(&root, &a), EFAULT);
  a = {KENV_SET, kName, kOutside, 10};
  // The name is valid here, so the fault can come only from the value's address.
  put(kName, "hw.physmem");
  EXPECT_EQ(kenv(&root, &a), EFAULT);
  EXPECT_EQ(env("hw.physmem"), v127);
}

TEST_F(KenvCall, SetIntoAFullTableIsReported) {
  int n = 0;
  while (kenvp[n] != nullptr) n++;
  for (int i = n; i < KENV_SIZE; i++) ASSERT_EQ(kern_setenv(("k" + std::to_string(i)).c_str(), "1"), 0);
  // The table's failure reaches the caller as ENOMEM. Replacing kern.hz below needs no new slot
  // and still works.
  EXPECT_EQ(call(&root, KENV_SET, "onemore", "1", 2), ENOMEM);
  EXPECT_EQ(env("onemore"), "<absent>");
  EXPECT_EQ(call(&root, KENV_SET, "kern.hz", "1", 2), 0);
  EXPECT_EQ(env("kern.hz"), "1");
}

TEST_F(KenvCall, DumpCopiesWhatFitsAndReportsTheSizeNeeded) {
  // The length is given because the text holds NULs: 16 + 12 + 3 = 31 bytes, each entry counted
  // with its own.
  const std::string all("hw.physmem=512M\0kern.hz=100\0x=\0", 31);
  struct {
    const char *what;
    int len;
    uint32_t value;
    int32_t result;
    size_t copied;
  } cases[] = {
      {"length 0", 0, kValue, 31, 0},
      {"no buffer", 100, 0, 31, 0},
      {"exact", 31, kValue, 0, 31},
      {"larger", 100, kValue, 0, 31},
      {"short", 20, kValue, 31, 20},
      {"negative", -5, kValue, 31, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    memset(user + kValue, 0xee, 64);
    // The arguments are built directly because call() would write a name and a value into the
    // page. The result is 0 when everything fits and otherwise the 31 bytes needed. Length 20
    // copies the first entry and "kern", so a short dump can end inside a text.
    struct kenv_args a = {KENV_DUMP, 0, c.value, c.len};
    someone.td_retval[0] = -1;
    EXPECT_EQ(kenv(&someone, &a), 0);
    EXPECT_EQ(someone.td_retval[0], c.result);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(user + kValue), c.copied), all.substr(0, c.copied));
    EXPECT_EQ(user[kValue + c.copied], 0xee);
  }
  // Only 10 bytes remain before the end of the page while the dump needs 31, so the copy faults
  // even though the length given is large enough.
  struct kenv_args a = {KENV_DUMP, 0, kUserSize - 10, 100};
  EXPECT_EQ(kenv(&someone, &a), EFAULT);
}

}  // namespace
