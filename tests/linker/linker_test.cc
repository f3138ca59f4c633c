// The module registry and the kernel linker, through a test linker class:
// registration and status calls, system-call rows, preload ordering,
// dependencies with version ranges, the search path and hint files, and
// the kld calls.
#include <gtest/gtest.h>

#include "linker/linker_fixture.h"
#include "sys/veriexec.h"

namespace {

using namespace fixture;

// ---- modules --------------------------------------------------------------

std::vector<std::pair<std::string, int>> events;
// A non-null arg points at the int to answer with, so a test can make a handler fail: with &fail
// holding ENXIO the event is still recorded, then ENXIO is returned. With a null arg the answer is
// 0 whatever the event.
int record_event(module_t mod, int what, void *arg) {
  events.push_back({mod->name, what});
  return arg != nullptr ? *static_cast<int *>(arg) : (what == MOD_UNLOAD ? 0 : 0);
}

// Fixture for the registry tests, and the base of Linker. User memory starts at address 0, so an
// argument of 0x100 in a call's structure names the byte the test reaches as user + 0x100.
class Modules : public ::testing::Test {
 protected:
  unsigned char *user = nullptr;  // one page of user memory at address 0
  void SetUp() override {
    user = start(0x1000);
    // The list is a global that outlives a test; events left from an earlier test would break the
    // exact comparisons.
    events.clear();
  }
  void TearDown() override { stop(); }
  // Collects module ids as a user program would: id 0 asks for the first module, each answer
  // becomes the next question, and a result of 0 ends the walk. An error ends it too, so an empty
  // registry and a failed first call both give an empty vector.
  std::vector<int> walk() {
    std::vector<int> ids;
    struct modnext_args a = {0};
    while (modnext(&root, &a) == 0 && root.td_retval[0] != 0) {
      ids.push_back(root.td_retval[0]);
      a.modid = root.td_retval[0];
    }
    return ids;
  }
};

TEST_F(Modules, RegisterLookUpAndRefuseDuplicates) {
  moduledata_t a = {"alpha", record_event, nullptr}, b = {"beta", nullptr, nullptr}, dup = {"alpha", nullptr, nullptr};
  ASSERT_EQ(module_register(&a, nullptr), 0);
  ASSERT_EQ(module_register(&b, nullptr), 0);
  console_capture_begin();
  EXPECT_EQ(module_register(&dup, nullptr), EEXIST);
  EXPECT_EQ(console_capture_end(), "module_register: module alpha already exists!\n");
  // Lookups by name are made with the shared modules lock held. The pointers stay usable after the
  // unlock because nothing in the test unregisters the modules.
  modules_slock();
  module_t ma = module_lookupbyname("alpha"), mb = module_lookupbyname("beta");
  modules_sunlock();
  ASSERT_NE(ma, nullptr);
  EXPECT_EQ(ma->handler, record_event);
  // beta was registered with a null handler, and the registry put the default one in its place.
  EXPECT_EQ(mb->handler, modevent_nop);
  EXPECT_EQ(mb->id, ma->id + 1);
  // Ids come back in registration order, and the refused duplicate left no entry behind.
  EXPECT_EQ(walk(), (std::vector<int>{ma->id, mb->id}));
  struct modnext_args bad = {999};
  EXPECT_EQ(modnext(&root, &bad), ENOENT);
  // An unknown id sets the return value to -1 besides the error, so it cannot be taken for the 0
  // that ends a walk.
  EXPECT_EQ(root.td_retval[0], -1);

  // The default event function.
  struct {
    // The default handler accepts a load but answers EBUSY to an unload, so a module without a
    // handler of its own does not agree to go. Shutdown and quiesce are reported as unsupported.
    int what, result;
  } nop[] = {{MOD_LOAD, 0}, {MOD_UNLOAD, EBUSY}, {MOD_SHUTDOWN, EOPNOTSUPP}, {MOD_QUIESCE, EOPNOTSUPP}};
  for (auto &n : nop) EXPECT_EQ(modevent_nop(mb, n.what, nullptr), n.result);
}

// Registering and loading are separate steps: module_register enters the module,
// module_register_init sends MOD_LOAD. When that fails, the handler is sent MOD_UNLOAD as well and
// the module leaves the registry, which the empty walk shows.
TEST_F(Modules, FailedLoadUnloadsAndForgets) {
  static int fail = ENXIO;
  static moduledata_t bad = {"bad", record_event, &fail};
  ASSERT_EQ(module_register(&bad, nullptr), 0);
  console_capture_begin();
  module_register_init(&bad);
  std::string out = console_capture_end();
  EXPECT_EQ(events, (std::vector<std::pair<std::string, int>>{{"bad", MOD_LOAD}, {"bad", MOD_UNLOAD}}));
  // The message is checked at its start and its end, leaving the middle uncompared. rfind with
  // position 0 matches at the very start or not at all; error 6 is ENXIO, the value in fail.
  EXPECT_EQ(out.rfind("module_register_init: MOD_LOAD (bad, ", 0), 0u) << out;
  EXPECT_NE(out.find(") error 6\n"), std::string::npos) << out;
  EXPECT_TRUE(walk().empty());
}

// The caller's version field is the record size it expects. Layout: version at 0, a 32-byte name
// at 4, references at 36, id at 40, and the module's datum at 44.
TEST_F(Modules, StatusRecordAndFind) {
  moduledata_t m = {"abcdefghijabcdefghijabcdefghijabcdefghij", nullptr, nullptr};  // 40 characters
  moduledata_t s = {"short", nullptr, nullptr};
  ASSERT_EQ(module_register(&m, nullptr), 0);
  ASSERT_EQ(module_register(&s, nullptr), 0);
  modules_slock();
  module_t lm = module_lookupbyname(m.name), ls = module_lookupbyname("short");
  modules_sunlock();
  // Stored so that the 48-byte record has a known datum to report at offset 44.
  modspecific_t d;
  d.intval = 0x1234;
  module_setspecific(ls, &d);

  struct {
    int id;
    int32_t version;
    // 44 ends just before the datum and 48 includes it, while 40 matches no record. The unknown id
    // is paired with a good version, so its ENOENT comes from the id.
    int error;
  } cases[] = {{ls->id, 40, EINVAL}, {ls->id, 44, 0}, {ls->id, 48, 0}, {999, 48, ENOENT}};
  for (auto &c : cases) {
    // The 0xee fill exposes bytes the call did not write: after a version 44 request the word at
    // offset 44 must still read 0xeeeeeeee.
    memset(user, 0xee, 64);
    memcpy(user, &c.version, 4);
    struct modstat_args a = {c.id, 0};
    EXPECT_EQ(modstat(&root, &a), c.error) << c.version;
    if (c.error) continue;
    EXPECT_STREQ(reinterpret_cast<char *>(user + 4), "short");
    int32_t refs, id;
    memcpy(&refs, user + 36, 4);
    memcpy(&id, user + 40, 4);
    EXPECT_EQ(refs, 1);
    EXPECT_EQ(id, ls->id);
    uint32_t datum;
    memcpy(&datum, user + 44, 4);
    EXPECT_EQ(datum, c.version == 48 ? 0x1234u : 0xeeeeeeeeu);
  }
  int32_t v = 48;
  memcpy(user, &v, 4);
  struct modstat_args a = {lm->id, 0};
  ASSERT_EQ(modstat(&root, &a), 0);
  // Compared by length, not as a C string: the 40-character name is cut to 32 bytes, which fill
  // the field and leave no room for a terminator.
  EXPECT_EQ(std::string(reinterpret_cast<char *>(user + 4), 32), std::string(m.name, 32));
  EXPECT_EQ(user[36], 1);  // the count follows at once: no NUL was written

  // modfind: the name with its NUL must fit 32 bytes.
  strcpy(reinterpret_cast<char *>(user + 0x100), "short");
  struct modfind_args f = {0x100};
  EXPECT_EQ(modfind(&root, &f), 0);
  EXPECT_EQ(root.td_retval[0], ls->id);
  // 32 characters and the NUL make 33 bytes, one more than fits. The shorter "none" below passes
  // the length check and fails in the lookup instead.
  std::string n32(32, 'q');
  strcpy(reinterpret_cast<char *>(user + 0x100), n32.c_str());
  EXPECT_EQ(modfind(&root, &f), ENAMETOOLONG);
  strcpy(reinterpret_cast<char *>(user + 0x100), "none");
  EXPECT_EQ(modfind(&root, &f), ENOENT);
}

// A system call whose address marks a row as taken; the tests compare the pointer and do not call
// it.
int my_call(struct thread *, void *) { return 0; }

TEST_F(Modules, SystemCallRows) {
  struct sysent mine = {2 | SYF_MPSAFE, my_call, 0};
  // Slots 0 to 9 keep the rows replaced by the ten dynamic registrations, 10 goes to the refused
  // eleventh, and 11 is shared by the fixed-number cases.
  struct sysent saved[12];
  std::vector<int> offsets;
  for (int i = 0; i < 10; i++) {
    // -1 asks for a free row, and the number chosen is written back. It has to be reset on each
    // pass, or the next call would ask for the row just taken.
    int off = -1;
    ASSERT_EQ(syscall_register(&off, &mine, &saved[i]), 0);
    offsets.push_back(off);
    EXPECT_EQ(saved[i].sy_call, lkmnosys);
  }
  EXPECT_EQ(offsets, (std::vector<int>{210, 211, 212, 213, 214, 215, 216, 217, 218, 219}));
  int off = -1;
  // The ten dynamic rows are used up. Row 221 is still unclaimed here but is not handed out; it
  // has to be asked for by number, as the table below does.
  EXPECT_EQ(syscall_register(&off, &mine, &saved[10]), ENFILE);
  struct {
    // 221 succeeds first and fills saved[11]; the four refusals after it must leave that slot
    // alone, because it is used to restore row 221. Row 210 is refused since the loop above took
    // it; 456 and -2 are not acceptable row numbers.
    int number, error;
  } fixed[] = {{221, 0}, {202, EEXIST}, {456, EINVAL}, {-2, EINVAL}, {210, EEXIST}};
  for (auto &f : fixed) {
    int n = f.number;
    EXPECT_EQ(syscall_register(&n, &mine, &saved[11]), f.error) << f.number;
  }
  EXPECT_EQ(sysent[221].sy_call, my_call);
  int r = 221;
  syscall_deregister(&r, &saved[11]);
  // Row 221 goes back to lkmressys, not to the lkmnosys of the dynamic rows: deregistering puts
  // back what was saved rather than a fixed handler.
  EXPECT_EQ(sysent[221].sy_call, lkmressys);
  // Gives the rows back, since sysent is shared by the whole program and the next test expects 210
  // to be the first free one.
  for (int i = 0; i < 10; i++) syscall_deregister(&offsets[i], &saved[i]);
  EXPECT_EQ(sysent[215].sy_call, lkmnosys);
}

// The handler does the table work and then passes the event to the chained record_event. A load
// installs the row and stores its number both in the variable named by data and in the module's
// own datum; an unload restores the row.
TEST_F(Modules, SystemCallModuleRecordsItsRowAndChains) {
  static int number = -1;
  static struct sysent row = {1, my_call, 0};
  static struct syscall_module_data data = {record_event, nullptr, &number, &row, {}};
  static moduledata_t md = {"sc", syscall_module_handler, &data};
  ASSERT_EQ(module_register(&md, nullptr), 0);
  module_register_init(&md);
  modules_slock();
  module_t m = module_lookupbyname("sc");
  modules_sunlock();
  EXPECT_EQ(number, 210);
  EXPECT_EQ(m->data.intval, 210);
  EXPECT_EQ(sysent[210].sy_call, my_call);
  EXPECT_EQ(syscall_module_handler(m, MOD_UNLOAD, &data), 0);
  EXPECT_EQ(sysent[210].sy_call, lkmnosys);
  // Quiesce is refused without being chained, so the event list below holds just the load and the
  // unload.
  EXPECT_EQ(syscall_module_handler(m, MOD_QUIESCE, &data), EOPNOTSUPP);
  EXPECT_EQ(events, (std::vector<std::pair<std::string, int>>{{"sc", MOD_LOAD}, {"sc", MOD_UNLOAD}}));
}

// Neither module went through module_register_init, so the events come from registration alone.
// They arrive through the shutdown_final event, in registration order.
TEST_F(Modules, ShutdownEventsOnlyWithSync) {
  moduledata_t a = {"alpha", record_event, nullptr}, b = {"beta", record_event, nullptr};
  module_register(&a, nullptr);
  module_register(&b, nullptr);
  EVENTHANDLER_INVOKE(shutdown_final, 0x4);  // no sync
  EXPECT_TRUE(events.empty());
  EVENTHANDLER_INVOKE(shutdown_final, 0);
  EXPECT_EQ(events, (std::vector<std::pair<std::string, int>>{{"alpha", MOD_SHUTDOWN}, {"beta", MOD_SHUTDOWN}}));
}

// ---- the linker -------------------------------------------------------------

struct version_rec {
  // Metadata as a module would carry it, announcing one interface version. md points at v inside
  // the same object, so a copy would still refer to the first object's v; keep these as named
  // objects that outlive the images using them.
  struct mod_version v;
  struct mod_metadata md;
  version_rec(const char *name, int ver) : v{ver}, md{MDT_STRUCT_VERSION, MDT_VERSION, &v, name} {}
};
// Metadata asking for an interface with a lowest, a preferred and a highest version. The same rule
// on copying holds, as md points at d.
struct depend_rec {
  struct mod_depend d;
  struct mod_metadata md;
  depend_rec(const char *name, int lo, int pref, int hi)
      : d{lo, pref, hi}, md{MDT_STRUCT_VERSION, MDT_DEPEND, &d, name} {}
};
// Metadata declaring a module. Its handler gets a null argument, so record_event lets the load
// succeed.
struct module_rec {
  moduledata_t data;
  struct mod_metadata md;
  module_rec(const char *name) : data{name, record_event, nullptr}, md{MDT_STRUCT_VERSION, MDT_MODULE, &data, name} {}
};

class Linker : public Modules {
 protected:
  // Puts the name into user memory at 0x800 and passes that address, as a program calling kldload
  // would. On success the file's id is in root.td_retval[0]. The name and its NUL must fit the
  // 0x800 bytes left in the page.
  int load(const std::string &name) {
    strcpy(reinterpret_cast<char *>(user + 0x800), name.c_str());
    struct kldload_args a = {0x800};
    return kldload(&root, &a);
  }
};

TEST_F(Linker, LoadingByPathWithoutSuffixFindsTheLoadedFile) {
  image x;
  disk_images()["/boot/kernel/x.ko"] = &x;
  // Indexing alone creates the entry, which makes the path exist for the search; disk_images
  // supplies what the class loads from it.
  files()["/boot/kernel/x.ko"];
  ASSERT_EQ(load("x.ko"), 0);
  int id = root.td_retval[0];
  linker_file_t lf = linker_find_file_by_id(id);
  ASSERT_NE(lf, nullptr);
  EXPECT_STREQ(lf->filename, "x.ko");
  EXPECT_STREQ(lf->pathname, "/boot/kernel/x.ko");
  EXPECT_EQ(lf->refs, 1);
  linker_file_t again;
  // The kernel's own load call finds x.ko under the name without its suffix and adds a reference,
  // 1 to 2, where kldload further down answers EEXIST.
  ASSERT_EQ(linker_load_file("x", &again), 0);
  EXPECT_EQ(again, lf);
  EXPECT_EQ(lf->refs, 2);
  EXPECT_EQ(linker_find_file_by_name("x"), lf);
  // Already loaded by its base name.
  EXPECT_EQ(load("x.ko"), EEXIST);
}

TEST_F(Linker, BareNameSearchesHintsThenNameThenSuffix) {
  // One directory is written without a final slash and one with it; the expected paths show that a
  // slash is added just where it is missing.
  strcpy(linker_path, "/boot/kernel;/boot/modules/");
  EXPECT_EQ(load("foo"), ENOENT);
  EXPECT_EQ(stat_calls(), (std::vector<std::string>{
                              "/boot/kernel/linker.hints", "/boot/kernel/foo", "/boot/kernel/foo.ko",
                              "/boot/modules/linker.hints", "/boot/modules/foo", "/boot/modules/foo.ko"}));
  strcpy(linker_path, "/boot/kernel;/boot/modules;/modules;/boot;/");

  // A name with a dot is a file, searched without hints.
  stat_calls().clear();
  // Ten lookups are two tries in each of the five directories, with no hints file among them.
  EXPECT_EQ(load("foo.ko"), ENOENT);
  EXPECT_EQ(stat_calls().front(), "/boot/kernel/foo.ko");
  EXPECT_EQ(stat_calls().size(), 10u);
  // A file that exists but no class takes.
  files()["/modules/foo.ko"];
  // The path is found now, but no image is set for it, so the answer is the same ENOENT as for a
  // missing file.
  EXPECT_EQ(load("foo.ko"), ENOENT);
}

TEST_F(Linker, HintsChooseTheFileAndTheVersion) {
  files()["/boot/kernel/linker.hints"].data =
      hints_file({{"other", 1, "other.ko"}, {"net", 2, "net2.ko"}, {"net", 3, "net3.ko"}, {"net", 4, "net4.ko"}});
  files()["/boot/kernel/net2.ko"];
  files()["/boot/kernel/net3.ko"];
  files()["/boot/kernel/net4.ko"].mtime = 200;  // newer than the hints
  // Ranges are lowest, preferred, highest. {2, 3, 3} passes over the acceptable version 2 to reach
  // 3; {2, 2, 4} stops at 2 although 3 and 4 also fit; {1, 1, 1} matches no record, and no plain
  // "net" file exists to fall back on.
  struct mod_depend r23 = {2, 3, 3}, r22 = {2, 2, 4}, r1 = {1, 1, 1};
  struct {
    const struct mod_depend *range;
    const char *found;
    const char *message;
  } cases[] = {
      {nullptr, "/boot/kernel/net2.ko", ""},  // no range: the first record
      {&r23, "/boot/kernel/net3.ko", ""},     // the preferred version
      {&r22, "/boot/kernel/net2.ko", ""},     // preferred stops the scan
      {&r1, nullptr, ""},
  };
  for (auto &c : cases) {
    console_capture_begin();
    char *p = linker_search_module("net", 3, c.range);
    std::string out = console_capture_end();
    EXPECT_EQ(p != nullptr ? std::string(p) : "<none>", c.found != nullptr ? c.found : "<none>");
    EXPECT_EQ(out, c.message);
    // The path returned belongs to the caller, who must free it.
    if (p) kern_free_linker(p);
  }
  // The preferred version 9 does not exist, so the highest one in range wins: 3 fits, then 4
  // replaces it. The file chosen is newer than the hints, which gives a warning but does not
  // reject it.
  struct mod_depend r34 = {3, 9, 4};
  console_capture_begin();
  char *p = linker_search_module("net", 3, &r34);
  EXPECT_EQ(console_capture_end(), "warning: KLD '/boot/kernel/net4.ko' is newer than the linker.hints file\n");
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p, "/boot/kernel/net4.ko");
  kern_free_linker(p);
}

// A record for "net" whose file-name length claims more than is left.
std::string long_file_name() {
  std::string h = hints_file({{"net", 1, "net.ko"}});
  // The record ends with a length byte and the six characters of "net.ko", seven bytes in all, so
  // size - 7 is the length byte; 200 replaces the true 6.
  h[h.size() - 7] = static_cast<char>(200);
  return h;
}

TEST_F(Linker, BadHintFilesFallBackToTheModuleName) {
  files()["/boot/kernel/net"];
  struct {
    // The four-byte case passes its length explicitly, because the zero bytes in the literal would
    // otherwise end the string after the first byte.
    std::string hints;
    std::string message;
  } cases[] = {
      {std::string(102401, '\0'), "hints file too large 102401\n"},
      {std::string("\x02\0\0\0", 4), "hints file version mismatch 2\n"},
      {long_file_name(), ""},  // the file name runs past its record and the file
  };
  for (auto &c : cases) {
    files()["/boot/kernel/linker.hints"].data = c.hints;
    console_capture_begin();
    char *p = linker_search_module("net", 3, nullptr);
    EXPECT_EQ(console_capture_end(), c.message);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "/boot/kernel/net");
    kern_free_linker(p);
  }
}

TEST_F(Linker, DependencyVersionRangesPreferThePreferred) {
  version_rec v2("iface", 2), v3("iface", 3), v1("iface", 1), v4("iface", 4);
  // Accepts versions 2 to 3 and prefers 3, so with p2 and p3 both loaded the dependency must go to
  // p3.
  depend_rec need("iface", 2, 3, 3);
  image p2{{&v2.md}}, p3{{&v3.md}}, p1{{&v1.md}}, p4{{&v4.md}}, user_img{{&need.md}};
  disk_images() = {{"/boot/kernel/p2.ko", &p2}, {"/boot/kernel/p3.ko", &p3}, {"/boot/kernel/u.ko", &user_img}};
  files()["/boot/kernel/u.ko"];
  linker_file_t f2, f3, fu;
  ASSERT_EQ(linker_load_file("/boot/kernel/p2.ko", &f2), 0);
  ASSERT_EQ(linker_load_file("/boot/kernel/p3.ko", &f3), 0);
  ASSERT_EQ(linker_load_file("/boot/kernel/u.ko", &fu), 0);
  ASSERT_EQ(fu->ndeps, 2);
  // The kernel is the first dependency although the image does not name it; the declared one
  // follows.
  EXPECT_EQ(fu->deps[0], linker_kernel_file);
  EXPECT_EQ(fu->deps[1], f3);
  // One reference from its own load and one from u.ko. p2 also fits the range but was not chosen
  // and stays at 1.
  EXPECT_EQ(f3->refs, 2);
  EXPECT_EQ(f2->refs, 1);
  // Unloading the user releases the provider.
  EXPECT_EQ(linker_file_unload(fu, 0), 0);
  EXPECT_EQ(f3->refs, 1);
  // Both providers must go before the second half, or version 3 would still satisfy the
  // dependency.
  linker_file_unload(f2, 0);
  linker_file_unload(f3, 0);

  // Only 1 and 4: the load of the missing interface fails.
  disk_images() = {{"/boot/kernel/p1.ko", &p1}, {"/boot/kernel/p4.ko", &p4}, {"/boot/kernel/u.ko", &user_img}};
  linker_file_t g1, g4, gu = nullptr;
  ASSERT_EQ(linker_load_file("/boot/kernel/p1.ko", &g1), 0);
  ASSERT_EQ(linker_load_file("/boot/kernel/p4.ko", &g4), 0);
  console_capture_begin();
  // Version 1 is below the range and 4 above it, so neither loaded file will do, and the search
  // finds no file for iface. The failed load must leave no u.ko in the file list.
  EXPECT_EQ(linker_load_file("/boot/kernel/u.ko", &gu), ENOENT);
  EXPECT_EQ(console_capture_end(), "KLD u.ko: depends on iface - not available\n");
  EXPECT_EQ(linker_find_file_by_name("u.ko"), nullptr);
}

// Both images carry the same version record. The second load fails with ENOEXEC, and the message
// names the file that already provides the interface.
TEST_F(Linker, InterfaceAlreadyPresentRefusesTheLoad) {
  version_rec v("iface", 1);
  image a{{&v.md}}, b{{&v.md}};
  disk_images() = {{"/a.ko", &a}, {"/b.ko", &b}};
  linker_file_t fa, fb = nullptr;
  ASSERT_EQ(linker_load_file("/a.ko", &fa), 0);
  console_capture_begin();
  EXPECT_EQ(linker_load_file("/b.ko", &fb), ENOEXEC);
  EXPECT_EQ(console_capture_end(), "interface iface.1 already present in the KLD 'a.ko'!\n");
}

// The boot loader's list puts b.ko ahead of the a.ko it needs, so the linker has to sort by
// dependency instead of taking list order.
TEST_F(Linker, PreloadOrderingAndDuplicates) {
  // b depends on a; c repeats a's module and version; d needs something
  // nobody has.
  version_rec va("amod", 1), vc("amod", 1), vb("bmod", 1);
  depend_rec b_on_a("amod", 1, 1, 1), d_on_z("zmod", 1, 1, 1);
  // The module's name differs from the interface name amod: dependencies are matched on the
  // interface, while the registry lookup at the end uses amodule.
  module_rec ma("amodule");
  image a{{&va.md, &ma.md}}, b{{&b_on_a.md, &vb.md}}, c{{&vc.md}}, d{{&d_on_z.md}};
  preloaded_images() = {{"b.ko", &b}, {"a.ko", &a}, {"c.ko", &c}, {"d.ko", &d}};

  // The loader's records, in the order b, a, c, d.
  std::vector<uint32_t> words;
  // Appends one record: type, length with the NUL, then the data padded to whole words. "b.ko" has
  // length 5 and takes (5 + 3) & ~3 = 8 bytes, two words; the length word keeps the unpadded 5.
  auto rec = [&](uint32_t type, const std::string &s) {
    words.push_back(type);
    words.push_back(static_cast<uint32_t>(s.size() + 1));
    std::string p = s;
    p.resize((s.size() + 1 + 3) & ~size_t{3}, '\0');
    for (size_t i = 0; i < p.size(); i += 4) {
      uint32_t w;
      memcpy(&w, p.data() + i, 4);
      words.push_back(w);
    }
  };
  for (const char *n : {"b.ko", "a.ko", "c.ko", "d.ko"}) {
    rec(MODINFO_NAME, n);
    rec(MODINFO_TYPE, "test module");
  }
  words.push_back(MODINFO_END);
  words.push_back(0);
  // Taken after the last push_back, since a growing vector may move its storage and leave earlier
  // pointers stale.
  preload_metadata = reinterpret_cast<caddr_t>(words.data());
  preload_metadata_end = reinterpret_cast<caddr_t>(words.data() + words.size());
  console_capture_begin();
  linker_preload(nullptr);
  std::string out = console_capture_end();
  // words is local to this test, so the global must not keep pointing into it.
  preload_metadata = nullptr;
  EXPECT_EQ(out, "module amod already present!\nKLD file d.ko is missing dependencies\n");

  // Order: a, then b; each depends on the kernel and is linked.
  linker_file_t fa = linker_find_file_by_name("a.ko"), fb = linker_find_file_by_name("b.ko");
  ASSERT_NE(fa, nullptr);
  ASSERT_NE(fb, nullptr);
  EXPECT_EQ(linker_find_file_by_name("c.ko"), nullptr);
  EXPECT_EQ(linker_find_file_by_name("d.ko"), nullptr);
  EXPECT_TRUE(fb->flags & LINKER_FILE_LINKED);
  ASSERT_EQ(fb->ndeps, 2);
  EXPECT_EQ(fb->deps[0], linker_kernel_file);
  EXPECT_EQ(fb->deps[1], fa);
  EXPECT_EQ(fa->userrefs, 1);
  // One reference is its own and the other is b.ko's dependency on it.
  EXPECT_EQ(fa->refs, 2);
  // Its module is registered with the file.
  modules_slock();
  module_t m = module_lookupbyname("amodule");
  modules_sunlock();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->file, fa);
  struct kldfirstmod_args fm = {fa->id};
  EXPECT_EQ(kldfirstmod(&root, &fm), 0);
  EXPECT_EQ(root.td_retval[0], m->id);
}

// In the status record the name is at 4, the id at 1032 and the path at 1044. Version 1044 is the
// size without the path, and 2068 is 1044 plus 1024 bytes of path.
TEST_F(Linker, KldCallsStatusUnloadAndPrivilege) {
  image x;
  disk_images()["/boot/kernel/x.ko"] = &x;
  files()["/boot/kernel/x.ko"];
  ASSERT_EQ(load("x"), 0);  // a module name: the hints, then the name, then ".ko"
  int id = root.td_retval[0];

  struct {
    int32_t version;
    int error;
  } cases[] = {{1000, EINVAL}, {1044, 0}, {2068, 0}};
  for (auto &c : cases) {
    unsigned char *rec = user;
    // Fills past the larger record, so that byte 1044 still reading 0xee proves the short form
    // stops before the path.
    memset(rec, 0xee, 2100);
    memcpy(rec, &c.version, 4);
    struct kldstat_args a = {id, 0};
    EXPECT_EQ(kldstat(&root, &a), c.error) << c.version;
    if (c.error) continue;
    EXPECT_STREQ(reinterpret_cast<char *>(rec + 4), "x.ko");
    int32_t rid;
    memcpy(&rid, rec + 1032, 4);
    EXPECT_EQ(rid, id);
    if (c.version == 1044)
      EXPECT_EQ(rec[1044], 0xee);
    else
      EXPECT_STREQ(reinterpret_cast<char *>(rec + 1044), "/boot/kernel/x.ko");
  }

  // Walking the files, finding by name.
  struct kldnext_args n = {0};
  ASSERT_EQ(kldnext(&root, &n), 0);
  EXPECT_EQ(root.td_retval[0], linker_kernel_file->id);
  n.fileid = linker_kernel_file->id;
  ASSERT_EQ(kldnext(&root, &n), 0);
  EXPECT_EQ(root.td_retval[0], id);
  // The file was not loaded from this directory; it is found because the lookup uses the last part
  // of the path and accepts it without ".ko".
  strcpy(reinterpret_cast<char *>(user + 0x100), "/some/dir/x");
  struct kldfind_args f = {0x100};
  EXPECT_EQ(kldfind(&root, &f), 0);
  EXPECT_EQ(root.td_retval[0], id);

  // The kernel's own file cannot be unloaded; flags must be 0 or 1.
  console_capture_begin();
  struct kldunload_args k = {linker_kernel_file->id};
  EXPECT_EQ(kldunload(&root, &k), EBUSY);
  EXPECT_EQ(console_capture_end(), "kldunload: attempt to unload file that was loaded by the kernel\n");
  struct kldunloadf_args uf = {id, 2};
  EXPECT_EQ(kldunloadf(&root, &uf), EINVAL);

  // A raised secure level without verified execution refuses both.
  securelevel = 1;
  // y.ko does not exist, yet the answer is EPERM and not ENOENT: the privilege check comes before
  // the search.
  EXPECT_EQ(load("y.ko"), EPERM);
  struct kldunload_args u = {id};
  EXPECT_EQ(kldunload(&root, &u), EPERM);
  // With verified execution active the same unload succeeds while the secure level is still
  // raised.
  veriexec_state = VERIEXEC_STATE_ACTIVE;
  EXPECT_EQ(kldunload(&root, &u), 0);
  veriexec_state = 0;
  // Both settings are globals and must be put back for later tests. It matters here too: a level
  // still at 1 would turn the ENOENT expected below into EPERM.
  securelevel = -1;
  EXPECT_EQ(linker_find_file_by_id(id), nullptr);
  EXPECT_EQ(kldunload(&root, &u), ENOENT);
}

// A class is a kernel-object class: registering compiles it, its files are
// objects of it, and a method it leaves out answers with the default.
int sparse_preload(linker_class_t cls, const char *name, linker_file_t *result) {
  // A class answers ENOENT for a name that is not its own.
  if (strcmp(name, "sparse.ko") != 0) return ENOENT;
  *result = linker_make_file(name, cls);
  return 0;
}
const struct kobj_method_entry sparse_methods[] = {
    KOBJMETHOD(linker_link_preload, sparse_preload),
    KOBJMETHOD(linker_unload, t_unload),
    KOBJMETHOD_END,
};
struct kobj_class sparse_class = {"sparse", sparse_methods, sizeof(test_file), nullptr, 0, nullptr};

TEST_F(Linker, ClassesAreKernelObjectClasses) {
  ASSERT_EQ(linker_add_class(&sparse_class), 0);
  // The method table is compiled by the registration itself, before the class has any file.
  ASSERT_NE(sparse_class.ops, nullptr);
  linker_file_t lf = nullptr;
  ASSERT_EQ(LINKER_LINK_PRELOAD(&sparse_class, "sparse.ko", &lf), 0);
  ASSERT_NE(lf, nullptr);
  EXPECT_EQ(linker_file_class(lf), &sparse_class);
  EXPECT_EQ(LINKER_LINK_PRELOAD(&sparse_class, "other.ko", &lf), ENOENT);
  // Left out: the defaults answer ENXIO, and the linker reads that as "not
  // found".
  c_linker_sym_t sym;
  EXPECT_EQ(LINKER_LOOKUP_SYMBOL(lf, "x", &sym), ENXIO);
  EXPECT_EQ(LINKER_LOOKUP_SET(lf, MDT_SETNAME, nullptr, nullptr, nullptr), ENXIO);
  // The default's error reaches the caller as address 0.
  EXPECT_EQ(linker_file_lookup_symbol(lf, "x", 0), 0u);
  // Read while the file still exists, so it counts that file; the forced unload must lower it by
  // exactly one.
  int refs = sparse_class.refs;
  EXPECT_EQ(linker_file_unload(lf, LINKER_UNLOAD_FORCE), 0);
  // The registered class keeps its compiled methods after its last file.
  EXPECT_EQ(sparse_class.refs, refs - 1);
  EXPECT_NE(sparse_class.ops, nullptr);
}

TEST_F(Linker, ClassesCloseAtTheEndOfStartUp) {
  static struct kobj_class late = {"late", test_methods, sizeof(test_file), nullptr, 0, nullptr};
  // sparse_class was accepted before this call was made, so the EPERM comes from the timing and
  // not from the class.
  linker_stop_class_add(nullptr);
  EXPECT_EQ(linker_add_class(&late), EPERM);
}

// Needs no fixture, as it works on plain strings. The name starts after the last slash, but when
// the slash is the last character the result is the slash itself, not an empty string: "/boot/"
// gives "/".
TEST(LinkerNames, BaseName) {
  struct {
    const char *path, *base;
  } cases[] = {{"/boot/kernel/x.ko", "x.ko"}, {"x.ko", "x.ko"}, {"/boot/", "/"}, {"/", "/"}};
  for (auto &c : cases) EXPECT_STREQ(linker_basename(c.path), c.base) << c.path;
}

}  // namespace
