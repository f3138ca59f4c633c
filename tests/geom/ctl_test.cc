// Control requests through "geom.ctl": the records in user memory, copy-in
// and copy-out, the accessors and the first error's text.

#include <cstring>
#include <string>

#include "geom/geom_ctl.h"
#include "geom/geom_int.h"
#include "geom_fixture.h"
#include "sys/errno.h"
#include "user_memory.h"

namespace {

constexpr u_long kGeomCtl = 0x80244702;

// Set by the "twice" verb, as tctl_req returns nothing. The table of cases zeroes it before a
// request and ends with a "twice" case, so the value checked after the loop is that case's.
int second_error;
// The verb picks the accessor calls to make, and the results travel back through the request:
// changed parameters or the error text. An unknown verb does nothing.
void tctl_req(struct gctl_req *req, struct g_class *, const char *verb) {
  if (strcmp(verb, "set") == 0) {
    gctl_set_param(req, "out", "abcd", 4);
    int *n = static_cast<int *>(gctl_get_paraml(req, "num", sizeof(int)));
    // An assignment yields its left side, so this adds one in place and passes that int's address:
    // 41 goes back as 42. A null n means the accessor refused the parameter.
    if (n != nullptr) gctl_set_param(req, "num", &(*n += 1), sizeof(int));
  } else if (strcmp(verb, "ro") == 0) {
    // The test passes "num" with the read flag alone, so this set must fail: the caller's bytes
    // stay "keep" and the text names the argument.
    gctl_set_param(req, "num", "xxxx", 4);
  } else if (strcmp(verb, "twice") == 0) {
    gctl_error(req, "the first of two errors");
    second_error = gctl_error(req, "the second");
  } else if (strcmp(verb, "lookup") == 0) {
    // A failed lookup has already left its own text, so returning at once keeps it. The last
    // gctl_error is no failure: its text is how success reaches the test.
    if (gctl_get_provider(req, "provider") == nullptr) return;
    if (gctl_get_geom(req, nullptr, "geom") == nullptr) return;
    gctl_error(req, "found %s", gctl_get_asciiparam(req, "provider"));
  }
}

// The lambda runs during static initialization, so ctlreq is filled in before SetUp() loads the
// class. The class "mute" gets no such method, which one case relies on.
struct g_class tctl = [] {
  struct g_class c = test_class("TCTL");
  c.ctlreq = tctl_req;
  return c;
}();
struct g_class mute = test_class("MUTE");

// A request built in user memory: parameters, their names and values,
// the table and the error buffer.
class Ctl : public GeomTest {
 public:
  void SetUp() override {
    GeomTest::SetUp();
    // gtest builds a new fixture for each test while the classes are globals that stay loaded,
    // hence a static flag rather than a member.
    static bool loaded;
    if (!loaded) {
      ASSERT_EQ(load(&tctl), 0);
      ASSERT_EQ(load(&mute), 0);
      loaded = true;
    }
    // Four pages: run() uses the first for the error buffer, and put() hands out the 8192 bytes
    // from offset 8192 on. put() does not check that bound, so a request's names, values and
    // tables must fit.
    mem_ = std::make_unique<user_memory>(4 * 4096, 0x10000000, &main_.td);
    heap_ = 0;
    args_.clear();
  }
  void TearDown() override {
    cleanup();  // switches threads: the address space must still be there
    mem_.reset();
    KernelThreads::TearDown();
  }
  // Copies n bytes into user memory and returns their user address, the first being base + 8192.
  // The next free offset is rounded up to 8: the 6 bytes of "class" and its NUL take 8.
  uint32_t put(const void *p, size_t n) {
    uint32_t at = 8192 + heap_;
    memcpy(mem_->bytes() + at, p, n);
    heap_ += static_cast<uint32_t>((n + 7) & ~size_t{7});
    return mem_->base() + at;
  }
  // One entry of the parameter table as the request reads it: eight 32-bit words without padding,
  // addresses included, so run() can copy the vector's storage as it is.
  struct arg {
    uint32_t nlen, name, reserved[2], flag;
    int32_t len;
    uint32_t value, kvalue;
  };
  // An nlen of 0 means the name's true length with its NUL; another value lets a test misstate it.
  // At least one byte of value is stored, so a zero length still has a valid address. The address
  // returned lets a test look at the value after the request.
  uint32_t param(const char *name, const void *value, int len, uint32_t flag, uint32_t nlen = 0) {
    arg a = {};
    a.nlen = nlen != 0 ? nlen : static_cast<uint32_t>(strlen(name) + 1);
    a.name = put(name, strlen(name) + 1);
    a.flag = flag;
    a.len = len;
    a.value = put(value, static_cast<size_t>(len > 0 ? len : 1));
    args_.push_back(a);
    return a.value;
  }
  uint32_t ascii(const char *name, const char *value) {
    return param(name, value, static_cast<int>(strlen(value) + 1), GCTL_PARAM_RD | GCTL_PARAM_ASCII);
  }
  // Runs the request; the error buffer's bytes come back in `text`.
  int run(uint32_t lerror = 256, uint32_t version = 2) {
    // The fill tells bytes the request wrote from bytes it left alone, also just behind a cut
    // text.
    memset(mem_->bytes(), 0xee, 4096);
    struct {
      uint32_t version, r1, narg, arg, lerror, error, r2;
      int32_t nerror;
      uint32_t serror;
    } req = {};
    req.version = version;
    req.narg = static_cast<uint32_t>(args_.size());
    // The table lands behind the names and values and uses up heap too, so a test building another
    // request first clears args_ and sets heap_ to 0.
    req.arg = args_.empty() ? 0 : put(args_.data(), args_.size() * sizeof(arg));
    req.lerror = lerror;
    req.error = mem_->base();
    int error = g_ctl_ioctl(nullptr, kGeomCtl, reinterpret_cast<caddr_t>(&req), 0, &main_.td);
    text.assign(reinterpret_cast<char *>(mem_->bytes()), 256);
    return error;
  }
  std::string str() const { return std::string(text.c_str()); }
  std::unique_ptr<user_memory> mem_;
  uint32_t heap_ = 0;
  std::vector<arg> args_;
  std::string text;
};

TEST_F(Ctl, ErrorBufferAndVersion) {
  ascii("class", "TCTL");
  EXPECT_EQ(run(1), EINVAL);
  EXPECT_EQ(static_cast<unsigned char>(text[0]), 0xee);  // untouched
  // Once there is a usable error buffer, a refused request still returns 0 and its text carries
  // the failure.
  EXPECT_EQ(run(256, 1), 0);
  EXPECT_EQ(str(), "kernel and libgeom version mismatch.");
  EXPECT_EQ(g_ctl_ioctl(nullptr, kGeomCtl + 1, nullptr, 0, &main_.td), ENOIOCTL);
}

TEST_F(Ctl, ClassesVerbsAndTheFirstErrorText) {
  struct {
    const char *what;
    const char *klass;
    const char *verb;
    uint32_t lerror;
    int want;
    std::string text;  // the error buffer's bytes
  } cases[] = {
      {"no such class", "NOPE", "set", 256, 0, std::string("Class not found\0", 16)},
      {"class without a control method", "MUTE", "set", 256, 0, std::string("Class takes no requests\0", 24)},
      {"two errors keep the first", "TCTL", "twice", 256, 0, std::string("the first of two errors\0", 24)},
      {"a short buffer gets a cut text without its NUL", "TCTL", "twice", 8, 0, "the firs\xee"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    args_.clear();
    heap_ = 0;
    second_error = 0;
    ascii("class", c.klass);
    ascii("verb", c.verb);
    EXPECT_EQ(run(c.lerror), c.want);
    // The expected strings are built with explicit lengths to hold their NUL, so the terminator is
    // compared too. With 8 bytes of buffer the ninth must still be 0xee.
    EXPECT_EQ(text.substr(0, c.text.size()), c.text);
  }
  EXPECT_EQ(second_error, EEXIST);
}

TEST_F(Ctl, ParametersAreCopiedInAndChangedOnesOut) {
  ascii("class", "TCTL");
  ascii("verb", "set");
  uint32_t out = param("out", "....", 4, GCTL_PARAM_RD | GCTL_PARAM_WR);
  int n = 41;
  uint32_t num = param("num", &n, 4, GCTL_PARAM_RD | GCTL_PARAM_WR);
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(static_cast<unsigned char>(text[0]), 0xee);  // no error, no text
  EXPECT_EQ(memcmp(mem_->bytes() + (out - mem_->base()), "abcd", 4), 0);
  int got;
  memcpy(&got, mem_->bytes() + (num - mem_->base()), 4);
  EXPECT_EQ(got, 42);

  // Without the writable flag nothing goes back.
  args_.clear();
  heap_ = 0;
  ascii("class", "TCTL");
  ascii("verb", "ro");
  num = param("num", "keep", 4, GCTL_PARAM_RD);
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(str(), "No write access num argument");
  EXPECT_EQ(memcmp(mem_->bytes() + (num - mem_->base()), "keep", 4), 0);
}

TEST_F(Ctl, MalformedParametersStopTheCopyIn) {
  struct {
    const char *what;
    std::function<void(Ctl *)> build;
    int want;
    std::string text;
  } cases[] = {
      {"name of 64 bytes", [](Ctl *t) {
         // 63 letters and the NUL make 64 bytes, one too many for a name. The text says 1 because
         // "class" was parameter 0.
         t->ascii("class", "TCTL");
         t->param(std::string(63, 'n').c_str(), "v", 2, GCTL_PARAM_RD | GCTL_PARAM_ASCII, 64);
       }, 0, "wrong param name length 1: 64"},
      {"unterminated name", [](Ctl *t) { t->param("class", "TCTL", 5, GCTL_PARAM_RD | GCTL_PARAM_ASCII, 3); },
       0, "unterminated param name"},
      {"zero length", [](Ctl *t) { t->param("class", "", 0, GCTL_PARAM_RD); }, 0, "negative param length"},
      {"unterminated ascii value", [](Ctl *t) { t->param("class", "TCTL", 4, GCTL_PARAM_RD | GCTL_PARAM_ASCII); },
       0, "unterminated param value"},
      {"unterminated ascii value seen by the class", [](Ctl *t) {
         // Without the ASCII flag the copy-in does not look for a NUL, so the missing one is
         // noticed later, when the class name is fetched.
         t->param("class", "TCTL", 4, GCTL_PARAM_RD);
       }, 0, "Unterminated argument (class)"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    args_.clear();
    heap_ = 0;
    c.build(this);
    EXPECT_EQ(run(), c.want);
    EXPECT_EQ(str(), c.text);
  }
  // A table beyond user memory is a shortage; too many parameters, invalid.
  args_.clear();
  // The same layout as in run(), filled by hand because run() would supply a valid table address.
  struct {
    uint32_t version, r1, narg, arg, lerror, error, r2;
    int32_t nerror;
    uint32_t serror;
  } req = {2, 0, 3, 0x20000000, 64, mem_->base(), 0, 0, 0};
  EXPECT_EQ(g_ctl_ioctl(nullptr, kGeomCtl, reinterpret_cast<caddr_t>(&req), 0, &main_.td), ENOMEM);
  // The table address is still bad, so EINVAL instead of ENOMEM shows that the count is checked
  // before the table is copied.
  req.narg = 1025;
  EXPECT_EQ(g_ctl_ioctl(nullptr, kGeomCtl, reinterpret_cast<caddr_t>(&req), 0, &main_.td), EINVAL);
}

TEST_F(Ctl, LookupsOfProvidersAndGeoms) {
  new_disk("ctl0", 4096, 512);
  ascii("class", "TCTL");
  ascii("verb", "lookup");
  ascii("provider", "ctl0");
  ascii("geom", "ctl0");
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(str(), "found ctl0");
  args_.clear();
  heap_ = 0;
  ascii("class", "TCTL");
  ascii("verb", "lookup");
  // No "geom" parameter is needed here: the handler returns at the failed provider lookup.
  ascii("provider", "ctl9");
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(str(), "Provider not found");
}

}  // namespace
