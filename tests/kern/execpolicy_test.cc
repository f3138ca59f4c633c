// The execution policy over the test file system: fingerprint tables and
// their checks, file associations and /dev/fileassoc, provider and origin
// ids, and the policy engine's validation, evaluator, queries, privileges
// and limits at exec.

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "kmem_hooks.h"
#include "namei_fixture.h"
#include "sys/pcpu.h"
#include "sys/bootparam.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/fileassoc.h"
#include "sys/health_monitor.h"
#include "sys/jail.h"
#include "sys/socket.h"
#include "sys/taskqueue.h"
#include "sys/sysctl.h"
#include "sys/imgact.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/policy_eng.h"
#include "sys/proc.h"
#include "sys/provider_info.h"
#include "sys/qorvsys.h"
#include "sys/signal.h"
#include "sys/file.h"
#include "support/user_memory.h"
#include <unistd.h>
#include "sys/resource.h"
#include "sys/resourcevar.h"
#include "sys/sysent.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/veriexec.h"
#include "sys/vfs_syscalls.h"
#include "sys/vnode.h"

// Associations take over the memory given to fileassoc_add and free it with M_TEMP accounting, so
// data passed straight to them has to come from the kernel's own allocator and not from new or a
// vector.
extern "C" void *halvern_malloc(size_t size, struct malloc_type *type, int flags);
extern "C" int sys_kqueue(struct thread *td, const uint32_t *args);

namespace {

using bytes = std::vector<uint8_t>;

void *kalloc(size_t size, struct malloc_type *type, int flags) { return halvern_malloc(size, type, flags); }

// SetUp writes these bytes to "prog" and the digest tests pass the same array to host_digest. The
// conversion to std::string stops at the final NUL, so the digest covers the text without it.
const char kProgram[] = "#!/bin/sh\necho a program whose digest the host tools compute\n";

// The digest the host's own tool prints for the bytes.
std::string host_digest(const char *tool, const std::string &data) {
  // mkstemp replaces the six X's in place, so the template must be a writable array and not a
  // pointer to a literal.
  char path[] = "/tmp/execpolicy-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(fd);
  // The data is written and the descriptor closed before the tool starts, so the tool reads a
  // complete file.
  std::string cmd = std::string(tool) + " " + path;
  FILE *f = popen(cmd.c_str(), "r");
  char out[200] = {};
  EXPECT_NE(fgets(out, sizeof out, f), nullptr);
  pclose(f);
  unlink(path);
  // The tools print the digest, blanks and then the file name. Cutting at the first blank leaves
  // the hex digits alone, without the random name or the newline.
  return std::string(out, strcspn(out, " "));
}

// Takes two digits per byte, so "0a1f" gives {0x0a, 0x1f}. A single digit left at the end is
// dropped by the i + 1 bound, and a pair such as "zz" makes std::stoi throw.
bytes unhex(const std::string &h) {
  bytes b;
  for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return b;
}

// Counts lines, not occurrences: a line that contains the needle twice counts once. The log grows
// until it is cleared, so a test that repeats a check must clear it first or expect the sum.
int logged_count(const std::string &needle) {
  int n = 0;
  for (auto &[pri, line] : kmem::log())
    if (line.find(needle) != std::string::npos) n++;
  return n;
}

// Base fixture for the tests that need a file system. The secure level, the verified execution
// state, the mount's association table and the process marks are globals or outlive a single call,
// so SetUp gives them known values or saves them and TearDown undoes what a test did, even after a
// failed ASSERT.
class ExecPolicy : public NameiTest {
 protected:
  void SetUp() override {
    NameiTest::SetUp();
    // The attach functions register hooks that stay for the life of the test program, and
    // registering an existing name fails with -1. The static initializer therefore runs them once,
    // however many tests use the fixture.
    static bool once = [] {
      verifiedexecattach(nullptr);
      provider_info_init(nullptr);
      origin_info_init(nullptr);
      policy_eng_init(nullptr);
      return true;
    }();
    (void)once;
    saved_level = securelevel;
    mkfile("prog", kProgram);
    mkfile("other", "another file");
    mkdir("dir");
    // Cleared after the attach calls and file creation, so that the counts in a test start from
    // its own lines.
    kmem::log().clear();
    main_.p.p_rtflags = 0;
  }
  void TearDown() override {
    // This has to come before the release loop: fsid() calls vn(), which adds one more reference
    // to held. Dropping the device's table here keeps one test's fingerprints from deciding
    // another test's checks.
    veriexec_unmounted(fsid(), td());
    veriexec_state = 0;
    veriexec_debug = 0;
    (void)fileassoc_table_delete(&fs->mnt);
    securelevel = saved_level;
    main_.p.p_textvp = nullptr;
    main_.p.p_rtflags = 0;
    // One release per entry, before the base fixture takes down the file system that the vnodes
    // belong to.
    for (struct vnode *vp : held) vrele(vp);
    NameiTest::TearDown();
  }
  // Every call takes a reference and records it, so calling this twice for one path leaves two
  // entries and two releases. Tests can use the result freely and must not release it themselves.
  struct vnode *vn(const char *path) {
    struct vnode *vp = vnode(ino(path));
    held.push_back(vp);
    return vp;
  }
  // The number by which veriexec_unmounted finds a device's fingerprint table, taken from the
  // attributes of a file on it and cut to 32 bits.
  uint32_t fsid() {
    struct vattr va;
    EXPECT_EQ(VOP_GETATTR(vn("prog"), &va, td()->td_ucred, td()), 0);
    return static_cast<uint32_t>(va.va_fsid);
  }
  // Commands that need no argument still get a valid address: with arg null, the handler sees a
  // local zero, and whatever it stores there is lost. DEBUG_ON and GETSTATE callers must pass
  // their own int to see the result.
  int veriexec(uint32_t cmd, void *arg = nullptr) {
    int dummy = 0;
    return veriexec_ioctl(nullptr, cmd, static_cast<caddr_t>(arg != nullptr ? arg : &dummy), 0, td());
  }
  int load(uint32_t cmd, const char *path, uint8_t type, const bytes &digest, uint8_t flags = 0) {
    veriexec_params params = {};
    params.flags = flags;
    params.type = type;
    strlcpy(params.file, path, sizeof params.file);
    // At most 32 bytes are copied into a zeroed record. A 20-byte SHA-1 digest leaves the last 12
    // bytes zero, and a longer vector is cut instead of running over the field.
    memcpy(params.fingerprint, digest.data(), digest.size() < 32 ? digest.size() : 32);
    return veriexec(cmd, &params);
  }
  // check_veriexec on the file, as exec (or an interpreter run) makes it.
  int check(const char *path, bool interpreted = false, int flag = 0) {
    // With flag 0 the check is the one exec makes. With flag 1 it consults the tables loaded with
    // VERIEXEC_FILE, which is how an already open file is checked. interpreted says that the file
    // runs as a script's interpreter, which an indirect-only program requires.
    struct vnode *vp = vn(path);
    struct vattr va;
    EXPECT_EQ(VOP_GETATTR(vp, &va, td()->td_ucred, td()), 0);
    char fname[64];
    strlcpy(fname, path, sizeof fname);
    image_args args = {};
    args.fname = fname;
    image_params img = {};
    img.proc = &main_.p;
    img.vp = vp;
    img.attr = &va;
    img.args = &args;
    img.interpreted = interpreted;
    // The check may read and hash the file, so it runs with the vnode locked. The lock is released
    // below whatever the result, and the attributes were fetched beforehand.
    EXPECT_EQ(vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td()), 0);
    int error = check_veriexec(&img, flag, td());
    (void)VOP_UNLOCK(vp, 0, td());
    return error;
  }
  int fileassoc(uint32_t cmd, fileassoc_args *a) {
    return fileassoc_ioctl(nullptr, cmd, reinterpret_cast<caddr_t>(a), 0, td());
  }
  // The table belongs to the whole mount; path merely names a file on it. After table(4) on
  // "prog", data can be attached to "other" as well. A negative or zero count is passed on
  // unchecked so that the refusal can be tested.
  int table(int buckets, const char *path = "prog") {
    fileassoc_table_args t = {};
    t.buckets = static_cast<uint32_t>(buckets);
    strlcpy(t.path, path, sizeof t.path);
    return fileassoc_ioctl(nullptr, FILEASSOC_TABLE_ADD, reinterpret_cast<caddr_t>(&t), 0, td());
  }
  // The record is more than 2048 bytes, so it lives on the heap. Returns the handler's error after
  // freeing it. Empty data means size 0, which FILEASSOC_ADD treats as a request to clear.
  int attach(const char *path, const char *hook, const bytes &data, uint32_t cmd = FILEASSOC_ADD) {
    auto *a = new fileassoc_args{};
    strlcpy(a->path, path, sizeof a->path);
    strlcpy(a->hook, hook, sizeof a->hook);
    // The true size is stored even when the copy below is cut at 2048. A 2049-byte vector thus
    // announces 2049, which the handler must refuse, without overrunning the record here.
    a->size = static_cast<uint32_t>(data.size());
    if (!data.empty()) memcpy(a->data, data.data(), data.size() < 2048 ? data.size() : 2048);
    int error = fileassoc(cmd, a);
    delete a;
    return error;
  }
  int saved_level = 0;
  // One entry per reference taken by vn(), duplicates included.
  std::vector<struct vnode *> held;
};

// ---- verified execution ----

TEST_F(ExecPolicy, LoadCommandsFollowTheStateAndTheSecureLevel) {
  bytes zero(32);
  EXPECT_EQ(veriexec(VERIEXEC_ACTIVE), EINVAL) << "nothing loaded";
  EXPECT_EQ(veriexec(VERIEXEC_ENFORCE), EINVAL);
  EXPECT_EQ(veriexec(0x20005309u), ENODEV);
  // At secure level 1 a plain LOAD is refused while UPDATE still works. The successful update also
  // creates the first table, which is what lets ACTIVE succeed further down after failing at the
  // top.
  securelevel = 1;
  EXPECT_EQ(load(VERIEXEC_LOAD, "prog", FINGERPRINT_TYPE_SHA1, zero), EPERM);
  EXPECT_EQ(load(VERIEXEC_UPDATE, "prog", FINGERPRINT_TYPE_SHA1, zero), 0);
  EXPECT_EQ(load(VERIEXEC_UPDATE, "missing", FINGERPRINT_TYPE_SHA1, zero), ENOENT);
  int state = 0;
  EXPECT_EQ(veriexec(VERIEXEC_GETSTATE, &state), 0);
  EXPECT_EQ(state, VERIEXEC_STATE_LOADED);
  EXPECT_EQ(veriexec(VERIEXEC_ACTIVE), 0);
  EXPECT_EQ(veriexec(VERIEXEC_LOCK), 0);
  EXPECT_EQ(load(VERIEXEC_UPDATE, "other", FINGERPRINT_TYPE_SHA1, zero), EPERM) << "locked";
  EXPECT_EQ(veriexec(VERIEXEC_GETSTATE, &state), 0);
  // The state is a set of bits that add up: LOADED from the update, ACTIVE from the activation,
  // LOCKED from the lock. Locking clears neither of the others.
  EXPECT_EQ(state, VERIEXEC_STATE_LOADED | VERIEXEC_STATE_ACTIVE | VERIEXEC_STATE_LOCKED);
  int level = 0;
  EXPECT_EQ(veriexec(VERIEXEC_DEBUG_ON, &level), 0);
  EXPECT_EQ(level, 1) << "0 asks for one more";
  // A level other than 0 is taken as it is, here 6, while the call above turned 0 into the current
  // level plus one and wrote the result back.
  level = 6;
  EXPECT_EQ(veriexec(VERIEXEC_DEBUG_ON, &level), 0);
  EXPECT_EQ(veriexec_debug, 6);
  EXPECT_EQ(veriexec(VERIEXEC_DEBUG_OFF), 0);
  EXPECT_EQ(veriexec_debug, 0);
}

TEST_F(ExecPolicy, DigestsMatchTheHostToolsAndMismatchesFollowStrictness) {
  struct algo {
    const char *tool;
    uint8_t type;
  };
  for (algo a : {algo{"sha1sum", FINGERPRINT_TYPE_SHA1}, algo{"sha256sum", FINGERPRINT_TYPE_SHA256}}) {
    SCOPED_TRACE(a.tool);
    std::string hex = host_digest(a.tool, kProgram);
    ASSERT_EQ(load(VERIEXEC_UPDATE, "prog", a.type, unhex(hex)), 0);
    ASSERT_EQ(veriexec(VERIEXEC_ACTIVE), 0);
    // The vnode caches the result of an earlier check. Setting it to INVALID forces the next check
    // to read and hash the file.
    vn("prog")->fp_status = FINGERPRINT_INVALID;
    EXPECT_EQ(check("prog"), 0);
    EXPECT_EQ(vn("prog")->fp_status, FINGERPRINT_MATCHED);

    // A changed digest: logged with both digests, run unless strict.
    bytes wrong = unhex(hex);
    // Flipping all bits of the first byte guarantees a digest that differs from the real one while
    // the rest stays equal.
    wrong[0] ^= 0xff;
    // The status is still MATCHED from the check above and is not reset by hand. That the next
    // check reports a mismatch shows that the cached result does not survive an update of the
    // entry.
    ASSERT_EQ(load(VERIEXEC_UPDATE, "prog", a.type, wrong), 0);
    kmem::log().clear();
    EXPECT_EQ(check("prog"), 0);
    EXPECT_EQ(vn("prog")->fp_status, FINGERPRINT_MISMATCH);
    char stored[80];
    // Rebuilds the altered digest as text: if the real one begins with "3a", the stored one begins
    // with "c5" and goes on with the same digits from position 2. The log names the stored digest
    // first and the computed one second.
    snprintf(stored, sizeof stored, "%02x%s", wrong[0], hex.substr(2).c_str());
    std::string line = "veriexec: fingerprint for file='prog' dev=";
    ASSERT_EQ(logged_count(line), 1);
    EXPECT_EQ(logged_count(std::string(" ") + stored + " != " + hex + "\n"), 1);
    securelevel = 2;
    EXPECT_EQ(check("prog"), EAUTH) << "a secure level above 1 is strict";
    securelevel = saved_level;
  }
  // Sets the enforce bit directly, without the ioctl. The secure level is back at its saved value,
  // so the refusals below come from this bit. The entry for "prog" still holds the wrong SHA-256
  // digest from the last pass.
  veriexec_state |= VERIEXEC_STATE_ENFORCE;
  EXPECT_EQ(check("prog"), EAUTH);
  EXPECT_EQ(check("other"), EAUTH) << "the device has a table, the file no entry";
  EXPECT_EQ(vn("other")->fp_status, FINGERPRINT_NO_ENTRY);
  EXPECT_EQ(logged_count("veriexec: no fingerprint for file='other'"), 1);
}

TEST_F(ExecPolicy, CachedStatusIndirectOnlyFlagsAndUnmount) {
  std::string hex = host_digest("sha256sum", kProgram);
  // INDIRECT limits the program to running as an interpreter. NOTRACE shows up below as VV_NOTRACE
  // on the vnode, next to the VV_VERIFIED that a matching check sets.
  ASSERT_EQ(load(VERIEXEC_UPDATE, "prog", FINGERPRINT_TYPE_SHA256, unhex(hex),
                 VERIEXEC_INDIRECT | VERIEXEC_NOTRACE | VERIEXEC_TRUSTED),
            0);
  ASSERT_EQ(veriexec(VERIEXEC_ENFORCE), 0);
  struct vnode *vp = vn("prog");
  EXPECT_EQ(check("prog", true), 0) << "run as a script's interpreter";
  EXPECT_EQ(vp->fp_status, FINGERPRINT_INDIRECT_ONLY);
  EXPECT_EQ(vp->v_vflag & (VV_NOTRACE | VV_VERIFIED), VV_NOTRACE | VV_VERIFIED);
  // The status is cached: a failing read is never attempted again.
  fs->fail[&vop_read_desc] = EIO;
  // With reads set to fail, a fresh hash would give EIO. EPERM therefore proves that the answer
  // came from the cached INDIRECT_ONLY status.
  EXPECT_EQ(check("prog"), EPERM) << "direct execution of an indirect-only program";
  EXPECT_EQ(logged_count("veriexec: attempted direct execution of file='prog'"), 1);
  // Throwing the cached status away makes the same check read the file again, and now the injected
  // error comes through unchanged.
  vp->fp_status = FINGERPRINT_INVALID;
  EXPECT_EQ(check("prog", true), EIO) << "a hashing error is returned";
  fs->fail.clear();

  // A load without replace only adds flags to an indirect entry.
  bytes zero(32);
  // The zero digest would not match the file. If it had replaced the stored one, the check below
  // would fail under enforcement, so success means that the old digest is still in place.
  ASSERT_EQ(load(VERIEXEC_LOAD, "prog", FINGERPRINT_TYPE_SHA256, zero, VERIEXEC_INDIRECT), 0);
  EXPECT_EQ(check("prog", true), 0) << "the fingerprint was kept";

  veriexec_unmounted(fsid(), td());
  // Without this reset the cached status could answer for a table that no longer exists. With it,
  // the check finds no table for the device at all, which is a different status from a table
  // without an entry for the file.
  vp->fp_status = FINGERPRINT_INVALID;
  EXPECT_EQ(check("prog", true), EAUTH);
  EXPECT_EQ(vp->fp_status, FINGERPRINT_NO_DEVICE);
  EXPECT_EQ(logged_count("veriexec: no signatures for device. file='prog'"), 1);
}

TEST_F(ExecPolicy, OnRequestTablesAndWritesToFingerprintedFiles) {
  std::string hex = host_digest("sha1sum", kProgram);
  ASSERT_EQ(load(VERIEXEC_UPDATE, "prog", FINGERPRINT_TYPE_SHA1, unhex(hex), VERIEXEC_FILE), 0);
  ASSERT_EQ(veriexec(VERIEXEC_ENFORCE), 0);
  EXPECT_EQ(check("prog"), EAUTH) << "exec does not consult the on-request tables";
  // The refused check left its own status on the vnode, so it is reset before the check with flag
  // 1, which must look at the on-request table afresh.
  vn("prog")->fp_status = FINGERPRINT_INVALID;
  EXPECT_EQ(check("prog", false, 1), 0);
  // The open check: writing resets the status except at secure level 3.
  securelevel = 3;
  EXPECT_EQ(kern_open(td(), "prog", SEG_SYS, O_WRONLY, 0), EPERM);
  securelevel = 2;
  // At level 2 the open for writing succeeds, and it is the open itself that drops the cached
  // status: nothing is written before the close, yet the status ends as INVALID. td_retval[0]
  // carries the new descriptor.
  ASSERT_EQ(kern_open(td(), "prog", SEG_SYS, O_WRONLY, 0), 0);
  EXPECT_EQ(kern_close(td(), td()->td_retval[0]), 0);
  EXPECT_EQ(vn("prog")->fp_status, FINGERPRINT_INVALID);
}

// ---- file associations ----

TEST_F(ExecPolicy, HookRegistrationLimits) {
  // Aliases share the id of the hook they stand for, so data attached under one name is found
  // under the other.
  EXPECT_EQ(fileassoc_lookup_id("dev-id"), fileassoc_lookup_id("provider-id"));
  EXPECT_EQ(fileassoc_register("dev-prefix", nullptr, nullptr), -1) << "an alias's name";
  EXPECT_EQ(fileassoc_register("role", nullptr, nullptr), -1) << "an existing hook";
  EXPECT_EQ(fileassoc_register_alias("third", "role"), -1) << "both alias slots are used";
  std::vector<int> ids;
  // Offers more names than can fit and stops at the first refusal, so the number of ids collected
  // is the number of free slots: seven minus the six registered by the attach functions.
  for (const char *name : {"t1", "t2", "t3", "t4", "t5", "t6", "t7", "t8"}) {
    int id = fileassoc_register(name, nullptr, nullptr);
    if (id < 0) break;
    ids.push_back(id);
  }
  EXPECT_EQ(ids.size(), 1u) << "six hooks exist; seven is the maximum";
  // The registry outlives the test. Ids left registered here would use up the free slot for tests
  // that run later, or for a repeated run of this one.
  for (int id : ids) EXPECT_EQ(fileassoc_deregister(id), 0);
  EXPECT_EQ(fileassoc_deregister(7), EINVAL);
  EXPECT_EQ(fileassoc_lookup_id("t1"), -1);
}

TEST_F(ExecPolicy, AttachGetClearAndTables) {
  bytes data = {1, 2, 3};
  // The errors come in a fixed order of checks: the table of the mount first, then the hook name
  // and the path, then the size of the data. One condition is satisfied at a time to show the
  // next.
  EXPECT_EQ(attach("prog", "role", data), ENOTDIR) << "the mount has no table";
  EXPECT_EQ(table(0), EINVAL);
  EXPECT_EQ(table(FILEASSOC_MAXBUCKETS + 1), EINVAL);
  ASSERT_EQ(table(16), 0);
  EXPECT_EQ(table(16), EEXIST);
  EXPECT_EQ(attach("prog", "nosuchhook", data), ENOATTR);
  EXPECT_EQ(attach("missing", "role", data), ENOENT);
  EXPECT_EQ(attach("prog", "role", bytes(2049)), EINVAL);
  ASSERT_EQ(attach("prog", "role", data), 0);
  EXPECT_EQ(attach("prog", "role", data), EEXIST);
  // The same record serves several GET calls. The handler overwrites size and data but the path
  // and hook stay, so they are filled in once.
  auto *a = new fileassoc_args{};
  strlcpy(a->path, "prog", sizeof a->path);
  strlcpy(a->hook, "role", sizeof a->hook);
  EXPECT_EQ(fileassoc(FILEASSOC_GET, a), 0);
  EXPECT_EQ(a->size, 3u);
  EXPECT_EQ(memcmp(a->data, data.data(), 3), 0);
  EXPECT_EQ(attach("prog", "role", {}), 0) << "size 0 clears";
  EXPECT_EQ(fileassoc(FILEASSOC_GET, a), ENOENT);

  // More than a record holds, attached by a kernel client.
  int role = fileassoc_lookup_id("role");
  // Allocated with M_TEMP because the association owns it once the add succeeds. The test does not
  // free it; deleting the table does.
  auto *big = static_cast<uint8_t *>(kalloc(3000, M_TEMP, M_WAITOK));
  for (int i = 0; i < 3000; i++) big[i] = static_cast<uint8_t>(i);
  // A direct call is not bound by the 2048 bytes of the ioctl record, so 3000 bytes can be
  // attached.
  ASSERT_EQ(fileassoc_add(vn("prog"), role, big, 3000), 0);
  memset(a->data, 0, sizeof a->data);
  EXPECT_EQ(fileassoc(FILEASSOC_GET, a), 0);
  // The full size is reported although only the first 2048 bytes fit into the record. A caller can
  // tell from size > 2048 that it got a part. The last byte copied is 2047 modulo 256, which is
  // 255.
  EXPECT_EQ(a->size, 3000u);
  EXPECT_EQ(a->data[2047], static_cast<uint8_t>(2047));
  delete a;

  // Starts at 99 so that the zero checked below must have been written by the failed lookup. The
  // size pointer may also be null.
  size_t size = 99;
  EXPECT_EQ(fileassoc_lookup(vn("other"), role, &size), nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(fileassoc_lookup(vn("other"), role, nullptr), nullptr);
  EXPECT_EQ(fileassoc_clear(vn("other"), role), ENOENT);

  // File ids with the top bit set are found like any other.
  auto *d = static_cast<uint8_t *>(kalloc(1, M_TEMP, M_WAITOK));
  // The hint stands in for the file id that would otherwise come from the vnode. Looking up id 1
  // must miss, which shows that the top bit of 0x80000001 takes part in the comparison.
  ASSERT_EQ(fileassoc_add_hint(vn("other"), role, d, 1, 0x80000001u), 0);
  EXPECT_EQ(fileassoc_lookup_hint(vn("other"), role, 0x80000001u, nullptr), d);
  EXPECT_EQ(fileassoc_lookup_hint(vn("other"), role, 1, nullptr), nullptr);
  // Two allocations made here, the 3000 bytes and the single byte, still hang on the table. The
  // count must fall when the table goes, though no clean-up function of the hook is there to free
  // them.
  int before = static_cast<int>(kmem::blocks(M_TEMP));
  EXPECT_EQ(fileassoc_table_delete(&fs->mnt), 0);
  EXPECT_LT(kmem::blocks(M_TEMP), before) << "data of hooks without clean-up goes with its entries";
  EXPECT_EQ(fileassoc_table_delete(&fs->mnt), EEXIST);
}

TEST_F(ExecPolicy, DeletionIsRefusedForFingerprintedFiles) {
  ASSERT_EQ(table(4), 0);
  ASSERT_EQ(attach("prog", "role", {7}), 0);
  ASSERT_EQ(attach("other", "role", {7}), 0);
  // Twenty zero bytes are not the digest of the file. That does not matter here: the refusal below
  // depends on the file having an entry, not on the entry matching.
  ASSERT_EQ(load(VERIEXEC_UPDATE, "prog", FINGERPRINT_TYPE_SHA1, bytes(20)), 0);
  ASSERT_EQ(veriexec(VERIEXEC_ACTIVE), 0);
  EXPECT_EQ(attach("prog", "role", {}, FILEASSOC_DELETE), EPERM) << "an entry, not yet evaluated";
  EXPECT_EQ(attach("other", "role", {}, FILEASSOC_DELETE), 0) << "no entry in the device's table";
  EXPECT_EQ(attach("other", "role", {}, FILEASSOC_DELETE), ENOENT);
  // The checked form of the add is refused from secure level 1 on. The level is put back at once,
  // so that the calls below are judged by the tables and the lock bit alone.
  securelevel = 1;
  EXPECT_EQ(attach("other", "role", {1}, FILEASSOC_ADD_CHECKED), EPERM);
  securelevel = saved_level;
  veriexec_unmounted(fsid(), td());
  // Both the entry and the cached status are gone at this point, so nothing marks the file as
  // fingerprinted any more and the deletion goes through.
  vn("prog")->fp_status = FINGERPRINT_INVALID;
  EXPECT_EQ(attach("prog", "role", {}, FILEASSOC_DELETE), 0) << "no table for the device";
  // Locking the verified execution state also closes plain FILEASSOC_ADD, whatever the file.
  // TearDown sets the state back to 0.
  veriexec_state |= VERIEXEC_STATE_LOCKED;
  EXPECT_EQ(attach("prog", "role", {1}), EPERM);
}

// ---- provider and origin ids ----

TEST_F(ExecPolicy, IdsAreValidatedAndMarkTheProcessAtExec) {
  ASSERT_EQ(table(8), 0);
  // A provider id has exactly two bytes, an origin id four, and a prefix is a non-empty string
  // with its single NUL at the end. Each refused call breaks one of these rules.
  EXPECT_EQ(attach("prog", "dev-id", {1, 2, 3}), EINVAL);
  EXPECT_EQ(attach("prog", "provider-prefix", {'a', 'b'}), EINVAL) << "no final NUL";
  EXPECT_EQ(attach("prog", "provider-prefix", {'a', 0, 'b', 0}), EINVAL) << "an inner NUL";
  EXPECT_EQ(attach("prog", "provider-prefix", {0}), EINVAL);
  EXPECT_EQ(attach("prog", "origin-id", {1, 2}), EINVAL);
  int hook = fileassoc_lookup_id("origin-id");
  auto *tabledata = static_cast<uint8_t *>(kalloc(4, M_TEMP, M_WAITOK | M_ZERO));
  EXPECT_EQ(fileassoc_tabledata_add(&fs->mnt, hook, tabledata, 4), EINVAL) << "ids are file data only";

  struct proc *p = &main_.p;
  // Starts at 9 so that the 0 checked below must have been written by the call. An unmarked
  // process reads as id 0 without an error, while asking for its prefix fails.
  uint16_t pid = 9;
  char buf[16];
  size_t len = sizeof buf;
  EXPECT_EQ(provider_info_get_proc_provider_id(p, &pid), 0);
  EXPECT_EQ(pid, 0) << "no mark";
  EXPECT_EQ(provider_info_get_proc_provider_prefix(p, buf, &len), ENOENT);
  EXPECT_EQ(provider_info_get_proc_provider_id(p, nullptr), EINVAL);

  // Ids are stored with the low byte first: {0x34, 0x12} is read back as 0x1234 further down.
  ASSERT_EQ(attach("prog", "dev-id", {0x34, 0x12}), 0);
  ASSERT_EQ(attach("prog", "dev-prefix", {'a', 'c', 'm', 'e', 0}), 0);
  struct vattr va;
  ASSERT_EQ(VOP_GETATTR(vn("prog"), &va, td()->td_ucred, td()), 0);
  char fname[] = "prog";
  image_args args = {};
  args.fname = fname;
  image_params img = {};
  img.proc = p;
  img.vp = vn("prog");
  img.attr = &va;
  img.args = &args;
  // These take the ids from the image's vnode and set a mark for what they find. "prog" has a
  // provider id but no origin id yet, so only one of the two marks appears.
  provider_info_at_exec(&img, p);
  origin_info_at_exec(&img, p);
  EXPECT_EQ(p->p_rtflags & (PXF_PROVIDER | PXF_ORIGIN), PXF_PROVIDER);
  // The policy step is called with the process lock held, unlike the two calls before it.
  PROC_LOCK(p);
  // Both ids must be present before a program gets the policy mark. Here the origin id is missing,
  // so the step is refused, logged, and PXF_POLICY stays clear.
  EXPECT_EQ(policy_eng_at_exec(&img, p), EPERM);
  PROC_UNLOCK(p);
  EXPECT_EQ(p->p_rtflags & PXF_POLICY, 0);
  EXPECT_EQ(logged_count("policy-eng: no origin ID for file='prog' dev="), 1);

  // Later questions about the process go through p_textvp and not through the image used at exec,
  // so the test has to set it itself.
  p->p_textvp = vn("prog");
  EXPECT_EQ(provider_info_get_proc_provider_id(p, &pid), 0);
  EXPECT_EQ(pid, 0x1234);
  // Three bytes hold two characters and the NUL, so "acme" comes back as "ac" without an error.
  len = 3;
  EXPECT_EQ(provider_info_get_proc_provider_prefix(p, buf, &len), 0);
  EXPECT_STREQ(buf, "ac") << "cut to the buffer";
  // With a null buffer only the length is returned: four letters and the NUL make 5.
  EXPECT_EQ(provider_info_get_vnode_provider_prefix(vn("prog"), nullptr, &len), 0);
  EXPECT_EQ(len, 5u);

  ASSERT_EQ(attach("prog", "origin-id", {1, 0, 0, 0}), 0);
  origin_info_at_exec(&img, p);
  PROC_LOCK(p);
  EXPECT_EQ(policy_eng_at_exec(&img, p), 0);
  PROC_UNLOCK(p);
  EXPECT_NE(p->p_rtflags & PXF_POLICY, 0);

  // A later program without ids keeps the marks; its lookups find nothing.
  img.vp = vn("other");
  p->p_textvp = vn("other");
  // Marks are added and not taken away. After this the process is marked but its program has no
  // ids, and the lookups answer ENOENT instead of the 0 that an unmarked process gets.
  provider_info_at_exec(&img, p);
  EXPECT_EQ(p->p_rtflags & (PXF_PROVIDER | PXF_ORIGIN), PXF_PROVIDER | PXF_ORIGIN);
  EXPECT_EQ(provider_info_get_proc_provider_id(p, &pid), ENOENT);
  uint32_t oid;
  EXPECT_EQ(origin_info_get_proc_origin_id(p, &oid), ENOENT);
  EXPECT_EQ(provider_info_get_proc_provider_prefix(p, buf, &len), ENOENT);
}

}  // namespace

// ---- the policy engine ----

namespace {

// Joins encoded pieces in order. The left side is a copy that is extended and returned, so the
// constants used as operands stay as they are.
bytes operator+(bytes a, const bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// The variable under test as an operand: a kind byte with no value after it.
const bytes X = {PE_KIND_VAR};
// A 32-bit constant operand: the tag and four bytes, low byte first. c32(1023) ends in ff 03 00
// 00. The cast to unsigned makes the shifts well defined for negative values, so c32(-5) ends in
// fb ff ff ff.
bytes c32(int32_t v) {
  auto u = static_cast<uint32_t>(v);
  return {PE_ARG_32, uint8_t(u), uint8_t(u >> 8), uint8_t(u >> 16), uint8_t(u >> 24)};
}
// Like c32 with eight bytes: for 1 << 32 the first four are 0 and the fifth is 1. The tag must
// agree with the kind of the variable, or the comparison fails with EINVAL.
bytes c64(int64_t v) {
  auto u = static_cast<uint64_t>(v);
  bytes b = {PE_ARG_64};
  for (int i = 0; i < 8; i++) b.push_back(uint8_t(u >> (8 * i)));
  return b;
}
// Wraps an expression for use as an operand. No length is stored, so an evaluator that skips this
// operand can find its end only by walking through it.
bytes sub(const bytes &expr) { return bytes{PE_ARG_EXPR} + expr; }
// Operators come first, followed by the left and the right operand. le(100) is seven bytes: the
// operator, the variable's kind byte, the constant's tag and four value bytes.
bytes op(int o, const bytes &a, const bytes &b) { return bytes{uint8_t(o)} + a + b; }
bytes le(int32_t c) { return op(PE_OP_LE, X, c32(c)); }
bytes ge(int32_t c) { return op(PE_OP_GE, X, c32(c)); }
bytes both(const bytes &a, const bytes &b) { return op(PE_OP_AND, sub(a), sub(b)); }

// Stores an offset with its low byte first over two bytes that must already exist. Values above
// 65535 lose their upper bits, so test blocks have to stay smaller than that.
void put16(bytes &b, size_t at, size_t v) {
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}

// One limit before encoding. type is 1 for 32-bit and 2 for 64-bit values and must fit the
// constants in expr.
struct lim {
  std::string name;
  uint8_t type;
  bytes expr;
};
// One capability or resource before encoding. perms is encoded for resources; policy_data ignores
// it for capabilities.
struct rec {
  std::string name;
  std::vector<lim> limits;
  std::vector<std::string> perms;
};

// A limits block in loaded form: records, terminator, expressions.
bytes limits_block(const std::vector<lim> &limits) {
  // A record is a 2-byte offset, the type, the name's length and the name; offsets count from the
  // start of the block. For one limit "v" the record takes bytes 0 to 4, the terminator 5 to 8,
  // and its expression starts at 9.
  bytes b;
  std::vector<size_t> at;
  for (const lim &l : limits) {
    // The place of an expression is known only after the last record and the terminator are
    // written. The records go in with offset 0 and their positions are kept for the second loop to
    // fill in.
    at.push_back(b.size());
    b = b + bytes{0, 0, l.type, uint8_t(l.name.size())} + bytes(l.name.begin(), l.name.end());
  }
  b = b + bytes{0, 0, 0, 0};
  for (size_t i = 0; i < limits.size(); i++) {
    put16(b, at[i], b.size());
    b = b + limits[i].expr;
  }
  return b;
}

// Capability (head 3) or resource (head 5) data in loaded form.
bytes policy_data(const std::vector<rec> &recs, bool resource) {
  // Both kinds begin with a 2-byte limits offset. A resource has a 2-byte permission offset after
  // it, and then comes the length of the name. A capability "cap" with limits fills bytes 0 to 5,
  // its terminator 6 to 8, and the limits block starts at 9.
  size_t head = resource ? 5 : 3;
  bytes b;
  std::vector<size_t> at;
  for (const rec &r : recs) {
    at.push_back(b.size());
    b = b + bytes(head - 1, 0) + bytes{uint8_t(r.name.size())} + bytes(r.name.begin(), r.name.end());
  }
  b = b + bytes(head, 0);
  for (size_t i = 0; i < recs.size(); i++) {
    // An offset of 0 stands for "none", so a resource without permissions or a record without
    // limits keeps the zeros it was written with. The words are each preceded by their length, and
    // a length of 0 ends the list.
    if (resource && !recs[i].perms.empty()) {
      put16(b, at[i] + 2, b.size());
      for (const std::string &w : recs[i].perms) b = b + bytes{uint8_t(w.size())} + bytes(w.begin(), w.end());
      b = b + bytes{0};
    }
    if (!recs[i].limits.empty()) {
      // Counts from the start of the whole data, as a loaded file has it. Validation later
      // rewrites it to count from the record.
      put16(b, at[i], b.size());
      b = b + limits_block(recs[i].limits);
    }
  }
  return b;
}

// Evaluates one expression as the only limit of a validated block.
int eval(const bytes &expr, uint8_t kind, int64_t x, int mode, int64_t *bound = nullptr) {
  bytes block = limits_block({{"v", kind, expr}});
  // The -1 cannot be mistaken for an error number. Validation looks at records and offsets but not
  // inside expressions, so a malformed expression gets past this line and shows up as EINVAL from
  // the evaluator.
  if (policy_eng_valid_limits(block.data(), block.size()) != 0) return -1;
  // A 64-bit value travels as two words: 5 << 32 becomes value 0 and high 5, and -1 becomes all
  // ones in both. A 32-bit value leaves high at 0.
  pe_result var = kind == PE_KIND_64 ? pe_result{kind, uint32_t(uint64_t(x)), uint32_t(uint64_t(x) >> 32)}
                                     : pe_result{kind, uint32_t(x), 0};
  pe_result acc = var;
  // The accumulator starts at the far end: the smallest value when searching for the highest
  // bound, the largest when searching for the lowest. If the expression sets no such bound, that
  // start value comes back unchanged.
  if (mode == PE_MODE_HIGH) acc = kind == PE_KIND_32 ? pe_result{kind, 0x80000000u, 0} : pe_result{kind, 0, 0x80000000u};
  if (mode == PE_MODE_LOW) acc = kind == PE_KIND_32 ? pe_result{kind, 0x7fffffffu, 0} : pe_result{kind, ~0u, 0x7fffffffu};
  int error = policy_eng_eval_limit(block.data(), block.data() + block.size(), &var, mode, &acc);
  // A 32-bit result passes through int32_t so that 0x80000000 reads as INT32_MIN and not as a
  // large positive number.
  if (bound != nullptr)
    *bound = kind == PE_KIND_64 ? int64_t(uint64_t(acc.high) << 32 | acc.value) : int64_t(int32_t(acc.value));
  return error;
}

struct test_case {
  const char *what;
  bytes expr;
  uint8_t kind;
  int64_t x;
  int result;
};

}  // namespace

TEST(PolicyEval, TestModeTable) {
  // An operator number that does not exist. Evaluating it gives EINVAL, so it reveals whether the
  // right side of an OR was read at all.
  bytes garbage = sub({99});
  bytes nested = X;
  // Each round wraps the expression once more in an AND with a true left side, so no level can be
  // skipped by short-circuiting and the depth exceeds PE_MAX_DEPTH.
  for (int i = 0; i < PE_MAX_DEPTH + 2; i++) nested = sub(op(PE_OP_AND, sub({PE_OP_NOP}), nested));
  // EPERM means a well-formed limit that the value breaks, EINVAL an expression that cannot be
  // evaluated. In the case of the passed-over operand, x = 5 makes x == 5 true, the evaluator
  // steps over x <= 0 to find x <= 4, and that one is false.
  const test_case cases[] = {
      {"x <= 100 with 100", le(100), PE_KIND_32, 100, 0},
      {"x <= 100 with 101", le(100), PE_KIND_32, 101, EPERM},
      {"signed 32-bit", le(0), PE_KIND_32, -5, 0},
      {"and, both true", both(le(100), ge(10)), PE_KIND_32, 50, 0},
      {"and, left false", both(le(100), ge(10)), PE_KIND_32, 5, EPERM},
      {"or with a true left side ignores the right", op(PE_OP_OR, sub(le(10)), garbage), PE_KIND_32, 1, 0},
      {"or with a false left side reads the right", op(PE_OP_OR, sub(le(10)), garbage), PE_KIND_32, 11, EINVAL},
      {"a short-circuited operand is passed over",
       op(PE_OP_AND, sub(op(PE_OP_OR, sub(op(PE_OP_EQ, X, c32(5))), sub(le(0)))), sub(le(4))), PE_KIND_32, 5,
       EPERM},
      {"nop", {PE_OP_NOP}, PE_KIND_32, 0, 0},
      {"kinds differ", op(PE_OP_LE, X, c64(5)), PE_KIND_32, 1, EINVAL},
      {"64-bit low words compare unsigned", op(PE_OP_LT, X, c64(int64_t{1} << 32)), PE_KIND_64, 0xffffffff, 0},
      {"64-bit high words compare signed", op(PE_OP_LT, X, c64(0)), PE_KIND_64, -1, 0},
      {"64-bit, false", op(PE_OP_GT, X, c64(int64_t{5} << 32)), PE_KIND_64, int64_t{5} << 32, EPERM},
      {"operator 8", op(8, X, c32(1)), PE_KIND_32, 0, EINVAL},
      {"unknown operand kind", op(PE_OP_EQ, X, {7, 0, 0, 0, 0}), PE_KIND_32, 0, EINVAL},
      {"constant cut by the end of the data", op(PE_OP_EQ, X, {PE_ARG_32, 1, 2}), PE_KIND_32, 0, EINVAL},
      {"operator missing", {}, PE_KIND_32, 0, EINVAL},
      {"nesting beyond the bound", op(PE_OP_EQ, nested, c32(1)), PE_KIND_32, 1, EINVAL},
  };
  for (const test_case &t : cases) EXPECT_EQ(eval(t.expr, t.kind, t.x, PE_MODE_TEST), t.result) << t.what;
}

TEST(PolicyEval, HighAndLowValues) {
  struct bounds {
    const char *what;
    bytes expr;
    int64_t high, low;
  };
  // Strict comparisons give the last value allowed: x < 100 has the high value 99 and x > 10 the
  // low value 11. With the constant on the left the sense turns, so 10 < x also gives 11.
  // INT32_MIN and 0x7fffffff are eval's start values and mean that no bound was found.
  const bounds cases[] = {
      {"and(x <= 100, x >= 10)", both(le(100), ge(10)), 100, 10},
      {"x < 100", op(PE_OP_LT, X, c32(100)), 99, 0x7fffffff},
      {"10 > x", op(PE_OP_GT, c32(10), X), 9, 0x7fffffff},
      {"x > 10", op(PE_OP_GT, X, c32(10)), INT32_MIN, 11},
      {"10 < x", op(PE_OP_LT, c32(10), X), INT32_MIN, 11},
      {"10 <= x", op(PE_OP_LE, c32(10), X), INT32_MIN, 10},
      {"10 >= x", op(PE_OP_GE, c32(10), X), 10, 0x7fffffff},
      {"x == 7", op(PE_OP_EQ, X, c32(7)), 7, 7},
      {"or keeps the widest", op(PE_OP_OR, sub(le(50)), sub(le(80))), 80, 0x7fffffff},
      {"constants alone bound nothing", op(PE_OP_LE, c32(1), c32(2)), INT32_MIN, 0x7fffffff},
  };
  for (const bounds &b : cases) {
    int64_t high = 0, low = 0;
    // The variable is 0 in these calls and fails some of the expressions, such as x > 10. The
    // result is still 0, because these modes collect bounds and do not judge the value.
    EXPECT_EQ(eval(b.expr, PE_KIND_32, 0, PE_MODE_HIGH, &high), 0) << b.what;
    EXPECT_EQ(eval(b.expr, PE_KIND_32, 0, PE_MODE_LOW, &low), 0) << b.what;
    EXPECT_EQ(high, b.high) << b.what;
    EXPECT_EQ(low, b.low) << b.what;
  }
  int64_t v;
  // 3 << 40 lies entirely in the upper word (0x300 there, 0 below), so a bound that lost its high
  // word would show as 0.
  EXPECT_EQ(eval(op(PE_OP_LE, X, c64(int64_t{3} << 40)), PE_KIND_64, 0, PE_MODE_HIGH, &v), 0);
  EXPECT_EQ(v, int64_t{3} << 40);
  EXPECT_EQ(eval(op(PE_OP_LE, X, c32(3)), PE_KIND_64, 0, PE_MODE_HIGH, &v), EINVAL) << "a constant of another kind";
}

TEST(PolicyValidation, RecordsAndOffsets) {
  // Of the four words two are known. "addx" begins with a real permission word and must not count
  // as one, and unknown words are passed over without an error.
  bytes res = policy_data({{"/process/file", {{"size", 2, le(1)}}, {"get", "delete", "bogus", "addx"}}}, true);
  void *data = res.data(), *to_free = nullptr;
  size_t size = res.size();
  ASSERT_EQ(policy_eng_add_resources(&data, &size, FILEASSOC_LEVEL_FILE, &to_free), 0);
  // Validation works in place: the 2-byte offset of the word list is replaced by the permission
  // bits that the words stand for.
  EXPECT_EQ(res[2] | res[3] << 8, PE_PERM_GET | PE_PERM_DELETE);
  // The data is built again because the first copy has been rewritten. The record takes 18 bytes,
  // the terminator 5 and the words 23, so the limits start at 46. That fits in one byte, which is
  // why comparing with the low byte alone is enough.
  EXPECT_EQ(res[0] | res[1] << 8, bytes(policy_data({{"/process/file", {{"size", 2, le(1)}}, {"get", "delete", "bogus", "addx"}}}, true))[0])
      << "the first record's offset is already relative to it";

  bytes caps = policy_data({{"a", {}, {}}, {"bind-low-ports", {{"port", 1, le(1023)}}, {}}}, false);
  // The record "a" is four bytes long, so the second record and its offset begin at byte 4. Its
  // limits block is loaded at 24 (17 bytes of record and 3 of terminator later) and becomes 20
  // after validation.
  size_t loaded = caps[4] | caps[5] << 8;
  data = caps.data();
  size = caps.size();
  ASSERT_EQ(policy_eng_add_capabilities(&data, &size, FILEASSOC_LEVEL_FILE, &to_free), 0);
  EXPECT_EQ(size_t(caps[4] | caps[5] << 8), loaded - 4) << "relative to the second record";

  struct bad {
    const char *what;
    bytes data;
    bool resource;
  };
  bytes inside = policy_data({{"cap", {{"l", 1, le(1)}}, {}}}, false);
  // The record for "cap" is 6 bytes long, so offset 3 points at its own name.
  put16(inside, 0, 3);  // the limits block inside the record
  bytes expr_in = policy_data({{"cap", {{"l", 1, le(1)}}, {}}}, false);
  size_t block = expr_in[0] | expr_in[1] << 8;
  // The limit record for "l" takes bytes 0 to 4 of its block, so offset 4 points at the name's
  // only letter.
  put16(expr_in, block, 4);  // the expression inside its limit record
  bytes perms_out = policy_data({{"r", {}, {"get"}}}, true);
  perms_out.pop_back();  // the word list does not end inside the data
  // A complete record with the data ending right behind it: there is no room for the three zero
  // bytes that must close the list.
  bytes unterminated = {0, 0, 3, 'c', 'a', 'p'};
  const bad cases[] = {
      {"limits offset inside the record", inside, false},
      {"expression offset inside the limit record", expr_in, false},
      {"permission list past the end", perms_out, true},
      {"no terminating record", unterminated, false},
      {"empty", {}, false},
  };
  for (const bad &b : cases) {
    // Validation writes into its input, so it gets a copy and the table of cases stays constant.
    bytes copy = b.data;
    void *d = copy.data(), *f = nullptr;
    size_t s = copy.size();
    int error = b.resource ? policy_eng_add_resources(&d, &s, FILEASSOC_LEVEL_FILE, &f)
                           : policy_eng_add_capabilities(&d, &s, FILEASSOC_LEVEL_FILE, &f);
    EXPECT_EQ(error, EINVAL) << b.what;
    // On refusal the caller's pointer and size are cleared and the original block is handed back
    // through the last argument, for the caller to free. Empty input leaves nothing to hand back.
    EXPECT_EQ(d, nullptr) << b.what;
    EXPECT_EQ(s, 0u) << b.what;
    EXPECT_EQ(f, b.data.empty() ? nullptr : static_cast<void *>(copy.data())) << b.what;
  }
  bytes ok = policy_data({{"a", {}, {}}}, false);
  data = ok.data();
  size = ok.size();
  // The data is valid, as the same kind of record passed above at file level. What is refused is
  // the level: policy data belongs to files, not to a mount's table.
  EXPECT_EQ(policy_eng_add_capabilities(&data, &size, FILEASSOC_LEVEL_TABLE, &to_free), EINVAL) << "table data";
  EXPECT_EQ(to_free, ok.data());
}

namespace {

// One generated accessor and the limit it must reach. Exactly one of check, get32 and get64 is
// set, and that choice tells the test how to call it.
struct accessor_row {
  const char *name;
  int (*check)(struct proc *, int64_t);
  int (*get32)(struct proc *, int32_t *);
  int (*get64)(struct proc *, int64_t *);
  bool capability;
  const char *item;
  const char *limit;
  int type;
  // For a getter, 1 means the high value and 0 the low value. Rows with a check function do not
  // use it.
  int which;
};

// Twelve limits with three accessors each: check, high and low. The unary plus turns a lambda into
// a plain function pointer, so that the 32-bit and 64-bit checks fit one signature. The getters
// keep their own types because they write through a pointer.
const accessor_row accessor_rows[] = {
  {"policy_eng_check_bind_low_ports_capability_port_limit", +[](struct proc *p, int64_t v) { return policy_eng_check_bind_low_ports_capability_port_limit(p, static_cast<int32_t>(v)); }, nullptr, nullptr, true, "bind-low-ports", "port", 1, 0},
  {"policy_eng_get_bind_low_ports_capability_port_limit_high_value", nullptr, policy_eng_get_bind_low_ports_capability_port_limit_high_value, nullptr, true, "bind-low-ports", "port", 1, 1},
  {"policy_eng_get_bind_low_ports_capability_port_limit_low_value", nullptr, policy_eng_get_bind_low_ports_capability_port_limit_low_value, nullptr, true, "bind-low-ports", "port", 1, 0},
  {"policy_eng_check_process_file_resource_size_limit", +[](struct proc *p, int64_t v) { return policy_eng_check_process_file_resource_size_limit(p, static_cast<int64_t>(v)); }, nullptr, nullptr, false, "/process/file", "size", 2, 0},
  {"policy_eng_check_process_file_resource_open_limit", +[](struct proc *p, int64_t v) { return policy_eng_check_process_file_resource_open_limit(p, static_cast<int64_t>(v)); }, nullptr, nullptr, false, "/process/file", "open", 2, 0},
  {"policy_eng_check_process_file_resource_core_size_limit", +[](struct proc *p, int64_t v) { return policy_eng_check_process_file_resource_core_size_limit(p, static_cast<int64_t>(v)); }, nullptr, nullptr, false, "/process/file", "core-size", 2, 0},
  {"policy_eng_check_process_memory_resource_data_size_limit", +[](struct proc *p, int64_t v) { return policy_eng_check_process_memory_resource_data_size_limit(p, static_cast<int64_t>(v)); }, nullptr, nullptr, false, "/process/memory", "data-size", 2, 0},
  {"policy_eng_check_process_memory_resource_locked_in_limit", +[](struct proc *p, int64_t v) { return policy_eng_check_process_memory_resource_locked_in_limit(p, static_cast<int64_t>(v)); }, nullptr, nullptr, false, "/process/memory", "locked-in", 2, 0},
  {"policy_eng_check_process_memory_resource_resident_set_size_limit", +[](struct proc *p, int64_t v) { return policy_eng_check_process_memory_resource_resident_set_size_limit(p, static_cast<int64_t>(v)); }, nullptr, nullptr, false, "/process/memory", "resident-set-size", 2, 0},
  {"policy_eng_check_process_memory_resource_socket_buffers_limit", +[](struct proc *p, int64_t v) { return policy_eng_check_process_memory_resource_socket_buffers_limit(p, static_cast<int64_t>(v)); }, nullptr, nullptr, false, "/process/memory", "socket-buffers", 2, 0},
  {"policy_eng_check_process_memory_resource_stack_size_limit", +[](struct proc *p, int64_t v) { return policy_eng_check_process_memory_resource_stack_size_limit(p, static_cast<int64_t>(v)); }, nullptr, nullptr, false, "/process/memory", "stack-size", 2, 0},
  {"policy_eng_check_process_memory_resource_virtual_process_size_limit", +[](struct proc *p, int64_t v) { return policy_eng_check_process_memory_resource_virtual_process_size_limit(p, static_cast<int64_t>(v)); }, nullptr, nullptr, false, "/process/memory", "virtual-process-size", 2, 0},
  {"policy_eng_check_process_cpu_resource_priority_limit", +[](struct proc *p, int64_t v) { return policy_eng_check_process_cpu_resource_priority_limit(p, static_cast<int32_t>(v)); }, nullptr, nullptr, false, "/process/cpu", "priority", 1, 0},
  {"policy_eng_check_process_cpu_resource_time_limit", +[](struct proc *p, int64_t v) { return policy_eng_check_process_cpu_resource_time_limit(p, static_cast<int64_t>(v)); }, nullptr, nullptr, false, "/process/cpu", "time", 2, 0},
  {"policy_eng_get_process_file_resource_size_limit_high_value", nullptr, nullptr, policy_eng_get_process_file_resource_size_limit_high_value, false, "/process/file", "size", 2, 1},
  {"policy_eng_get_process_file_resource_size_limit_low_value", nullptr, nullptr, policy_eng_get_process_file_resource_size_limit_low_value, false, "/process/file", "size", 2, 0},
  {"policy_eng_get_process_file_resource_open_limit_high_value", nullptr, nullptr, policy_eng_get_process_file_resource_open_limit_high_value, false, "/process/file", "open", 2, 1},
  {"policy_eng_get_process_file_resource_open_limit_low_value", nullptr, nullptr, policy_eng_get_process_file_resource_open_limit_low_value, false, "/process/file", "open", 2, 0},
  {"policy_eng_get_process_file_resource_core_size_limit_high_value", nullptr, nullptr, policy_eng_get_process_file_resource_core_size_limit_high_value, false, "/process/file", "core-size", 2, 1},
  {"policy_eng_get_process_file_resource_core_size_limit_low_value", nullptr, nullptr, policy_eng_get_process_file_resource_core_size_limit_low_value, false, "/process/file", "core-size", 2, 0},
  {"policy_eng_get_process_memory_resource_data_size_limit_high_value", nullptr, nullptr, policy_eng_get_process_memory_resource_data_size_limit_high_value, false, "/process/memory", "data-size", 2, 1},
  {"policy_eng_get_process_memory_resource_data_size_limit_low_value", nullptr, nullptr, policy_eng_get_process_memory_resource_data_size_limit_low_value, false, "/process/memory", "data-size", 2, 0},
  {"policy_eng_get_process_memory_resource_locked_in_limit_high_value", nullptr, nullptr, policy_eng_get_process_memory_resource_locked_in_limit_high_value, false, "/process/memory", "locked-in", 2, 1},
  {"policy_eng_get_process_memory_resource_locked_in_limit_low_value", nullptr, nullptr, policy_eng_get_process_memory_resource_locked_in_limit_low_value, false, "/process/memory", "locked-in", 2, 0},
  {"policy_eng_get_process_memory_resource_resident_set_size_limit_high_value", nullptr, nullptr, policy_eng_get_process_memory_resource_resident_set_size_limit_high_value, false, "/process/memory", "resident-set-size", 2, 1},
  {"policy_eng_get_process_memory_resource_resident_set_size_limit_low_value", nullptr, nullptr, policy_eng_get_process_memory_resource_resident_set_size_limit_low_value, false, "/process/memory", "resident-set-size", 2, 0},
  {"policy_eng_get_process_memory_resource_socket_buffers_limit_high_value", nullptr, nullptr, policy_eng_get_process_memory_resource_socket_buffers_limit_high_value, false, "/process/memory", "socket-buffers", 2, 1},
  {"policy_eng_get_process_memory_resource_socket_buffers_limit_low_value", nullptr, nullptr, policy_eng_get_process_memory_resource_socket_buffers_limit_low_value, false, "/process/memory", "socket-buffers", 2, 0},
  {"policy_eng_get_process_memory_resource_stack_size_limit_high_value", nullptr, nullptr, policy_eng_get_process_memory_resource_stack_size_limit_high_value, false, "/process/memory", "stack-size", 2, 1},
  {"policy_eng_get_process_memory_resource_stack_size_limit_low_value", nullptr, nullptr, policy_eng_get_process_memory_resource_stack_size_limit_low_value, false, "/process/memory", "stack-size", 2, 0},
  {"policy_eng_get_process_memory_resource_virtual_process_size_limit_high_value", nullptr, nullptr, policy_eng_get_process_memory_resource_virtual_process_size_limit_high_value, false, "/process/memory", "virtual-process-size", 2, 1},
  {"policy_eng_get_process_memory_resource_virtual_process_size_limit_low_value", nullptr, nullptr, policy_eng_get_process_memory_resource_virtual_process_size_limit_low_value, false, "/process/memory", "virtual-process-size", 2, 0},
  {"policy_eng_get_process_cpu_resource_priority_limit_high_value", nullptr, policy_eng_get_process_cpu_resource_priority_limit_high_value, nullptr, false, "/process/cpu", "priority", 1, 1},
  {"policy_eng_get_process_cpu_resource_priority_limit_low_value", nullptr, policy_eng_get_process_cpu_resource_priority_limit_low_value, nullptr, false, "/process/cpu", "priority", 1, 0},
  {"policy_eng_get_process_cpu_resource_time_limit_high_value", nullptr, nullptr, policy_eng_get_process_cpu_resource_time_limit_high_value, false, "/process/cpu", "time", 2, 1},
  {"policy_eng_get_process_cpu_resource_time_limit_low_value", nullptr, nullptr, policy_eng_get_process_cpu_resource_time_limit_low_value, false, "/process/cpu", "time", 2, 0},
};

// Every limit of the table above, each with its own bounds 1000+i and 500+i.
std::map<std::string, int> limit_bounds() {
  // Numbers the limits in the order in which they first appear: port is 0, size 1, open 2, up to
  // time with 11. Later rows for the same limit find the key and change nothing. As no two limits
  // share bounds, an accessor wired to the wrong limit reads a wrong number.
  std::map<std::string, int> m;
  int i = 0;
  for (const accessor_row &r : accessor_rows) {
    std::string key = std::string(r.item) + ":" + r.limit;
    if (!m.count(key)) m[key] = i++;
  }
  return m;
}

bytes accessor_data(bool capability) {
  std::map<std::string, std::vector<lim>> by_item;
  for (auto &[key, i] : limit_bounds()) {
    std::string item = key.substr(0, key.find(':')), name = key.substr(key.find(':') + 1);
    bool is_cap = item == "bind-low-ports";
    if (is_cap != capability) continue;
    // port and priority are the 32-bit limits, the rest are 64-bit. This must agree with the type
    // column of the table, since constants of the wrong width fail with EINVAL.
    bool wide = !(name == "port" || name == "priority");
    bytes e = wide ? op(PE_OP_AND, sub(op(PE_OP_LE, X, c64(1000 + i))), sub(op(PE_OP_GE, X, c64(500 + i))))
                   : both(le(1000 + i), ge(500 + i));
    // The map groups the limits by item, so that "/process/file", for one, becomes a single record
    // with its three limits.
    by_item[item].push_back({name, uint8_t(wide ? 2 : 1), e});
  }
  std::vector<rec> recs;
  for (auto &[item, limits] : by_item) recs.push_back({item, limits, {"get"}});
  // "get" is given to every record but is encoded for resources only. The second argument asks
  // whether this is resource data, hence the negation.
  return policy_data(recs, !capability);
}

class Policy : public ExecPolicy {
 protected:
  void SetUp() override {
    ExecPolicy::SetUp();
    // Policy data is attached to files, which needs a table on the mount. The queries then find it
    // through the process's text vnode, set on the next line and cleared by the base TearDown.
    ASSERT_EQ(table(8), 0);
    main_.p.p_textvp = vn("prog");
  }
};

TEST_F(Policy, QueriesNeedThePolicyFlag) {
  ASSERT_EQ(attach("prog", "capability", policy_data({{"bind-low-ports", {}, {}}}, false)), 0);
  struct proc *p = &main_.p;
  // The data is attached already, yet the question is not answered: the process must carry the
  // policy mark first. EOPNOTSUPP tells "no policy applies" apart from "capability not granted".
  EXPECT_EQ(policy_eng_has_capability(p, "bind-low-ports"), EOPNOTSUPP);
  p->p_rtflags |= PXF_POLICY;
  EXPECT_EQ(policy_eng_has_capability(p, "bind-low-ports"), 0);
  EXPECT_NE(policy_eng_has_capability(p, "network-ipv4-raw-socket"), 0);
  EXPECT_NE(policy_eng_has_capability(p, ""), 0);
  int32_t v;
  // The capability exists but was encoded with no limits, and there is no resource data at all.
  // Both are reported as ENOENT.
  EXPECT_EQ(policy_eng_get_bind_low_ports_capability_port_limit_high_value(p, &v), ENOENT) << "no limits";
  EXPECT_EQ(policy_eng_check_resource_access(p, "/process/file", PE_PERM_GET), ENOENT);

  // The privilege check grants 590 to an ordinary user, never 597.
  struct ucred *user = &user_cred;
  EXPECT_EQ(priv_check_cred(user, PRIV_NETINET_RESERVEDPORT, 0), 0);
  EXPECT_EQ(priv_check_cred(user, PRIV_NETINET_RAW, 0), EPERM);
  // The attached data stays. Taking the mark away is enough to lose the privilege again.
  p->p_rtflags &= ~PXF_POLICY;
  EXPECT_EQ(priv_check_cred(user, PRIV_NETINET_RESERVEDPORT, 0), EPERM);
}

TEST_F(Policy, OneRowPerAccessor) {
  ASSERT_EQ(attach("prog", "capability", accessor_data(true)), 0);
  ASSERT_EQ(attach("prog", "resource", accessor_data(false)), 0);
  struct proc *p = &main_.p;
  p->p_rtflags |= PXF_POLICY;
  auto bounds = limit_bounds();
  ASSERT_EQ(std::size(accessor_rows), 36u);
  for (const accessor_row &r : accessor_rows) {
    SCOPED_TRACE(r.name);
    int i = bounds[std::string(r.item) + ":" + r.limit];
    if (r.check != nullptr) {
      EXPECT_EQ(r.check(p, 1000 + i), 0);
      // 1000 + i is still allowed, one more is not, and 499 + i is one below the lower bound. For
      // port these are 1000, 1001 and 499.
      EXPECT_EQ(r.check(p, 1001 + i), EPERM);
      EXPECT_EQ(r.check(p, 499 + i), EPERM);
    } else if (r.get32 != nullptr) {
      int32_t v = 0;
      EXPECT_EQ(r.get32(p, &v), 0);
      EXPECT_EQ(v, r.which ? 1000 + i : 500 + i);
    } else {
      int64_t v = 0;
      EXPECT_EQ(r.get64(p, &v), 0);
      EXPECT_EQ(v, r.which ? 1000 + i : 500 + i);
    }
  }
  EXPECT_EQ(policy_eng_check_resource_access(p, "/process/file", PE_PERM_GET), 0);
  // All requested bits must be granted. GET is there but ADD is not, so the combined request fails
  // with 1.
  EXPECT_EQ(policy_eng_check_resource_access(p, "/process/file", PE_PERM_GET | PE_PERM_ADD), 1);
  int32_t narrow;
  // The empty entry ends the list. A type that is valid but narrower than the stored limit gives
  // EINVAL, a type that does not exist gives EFAULT, and an unknown name gives ENOENT.
  struct policy_eng_limit_get get[] = {{1, "size", 1, &narrow}, {}};
  EXPECT_EQ(policy_eng_get_resource_limit_values(p, "/process/file", get), EINVAL) << "32 bits of a 64-bit limit";
  struct policy_eng_limit_check bad_type[] = {{3, "size", 0}, {}};
  EXPECT_EQ(policy_eng_check_resource_limits(p, "/process/file", bad_type), EFAULT);
  struct policy_eng_limit_check absent[] = {{2, "nothing", 0}, {}};
  EXPECT_EQ(policy_eng_check_resource_limits(p, "/process/file", absent), ENOENT);
}

TEST_F(Policy, LimitsAtExec) {
  bytes res = policy_data({{"/process/cpu", {{"time", 2, op(PE_OP_LE, X, c64(1000))}, {"priority", 1, le(10)}}, {}},
                           {"/process/file", {{"open", 2, op(PE_OP_LE, X, c64(64))}}, {}}},
                          true);
  ASSERT_EQ(attach("prog", "resource", res), 0);
  struct proc *p = &main_.p;
  p->p_rtflags |= PXF_POLICY;
  static struct sysentvec plain_abi = {};
  struct sysentvec *saved_abi = p->p_sysent;
  struct plimit *saved_limit = p->p_limit;
  // The process gets an all-zero ABI vector and its own copy of the limits, since the call writes
  // to them. Both originals are put back at the end, after the copy is freed.
  p->p_sysent = &plain_abi;
  p->p_limit = lim_alloc();
  lim_copy(p->p_limit, saved_limit);
  struct limit_case {
    int64_t cpulimit;
    int nice;
    int64_t want_cpulimit;
    int want_nice;
  };
  // Policy lowers values and does not raise them. A CPU limit of 500 stays below the bound of 1000
  // while nice 15 is cut to 10; an infinite CPU limit comes down to 1000 while nice 0 stays.
  for (limit_case c : {limit_case{500, 15, 500, 10}, limit_case{RLIM_INFINITY, 0, 1000, 0}}) {
    p->p_cpulimit = c.cpulimit;
    p->p_nice = c.nice;
    PROC_LOCK(p);
    EXPECT_EQ(policy_eng_enforce_resource_limit(td()), 0);
    PROC_UNLOCK(p);
    EXPECT_EQ(p->p_cpulimit, c.want_cpulimit);
    EXPECT_EQ(p->p_nice, c.want_nice);
  }
  // The descriptor bound of 64 lands in the hard limit as well as the soft one, so the process
  // cannot raise the soft limit above it afterwards.
  EXPECT_EQ(p->p_limit->pl_rlimit[RLIMIT_NOFILE].rlim_cur, 64);
  EXPECT_EQ(p->p_limit->pl_rlimit[RLIMIT_NOFILE].rlim_max, 64);
  lim_free(p->p_limit);
  p->p_limit = saved_limit;
  p->p_sysent = saved_abi;
}

}  // namespace

// ---- the platform system call ----

// The forwarding side's disconnect is counted here; its effect on the
// engines' devices is the forwarding side's own tests'.
static int if_pfe_disconnect_all_calls;
extern "C" void __wrap_if_pfe_disconnect_all(void) { if_pfe_disconnect_all_calls++; }

// Ending a process is the signal code's: here the caller's end is seen as
// an exit with the signal's number, after the log lines it left.
extern "C" [[noreturn]] void __wrap_sigexit(struct thread *, int sig) {
  // The log goes to standard error because that is where the death tests look for their pattern.
  // _exit ends the child at once, without running exit handlers inherited from the test program.
  for (auto &[pri, line] : kmem::log()) fprintf(stderr, "%s\n", line.c_str());
  _exit(sig);
}

namespace {

class Qorvsys : public ExecPolicy {
 protected:
  int call(uint32_t cmd, uint32_t arg = 0) {
    uint32_t args[2] = {cmd, arg};
    // Starts at -1 so that a result left over from an earlier call cannot pass for this one's.
    td()->td_retval[0] = -1;
    return sys_qorvsys(td(), args);
  }
  void TearDown() override {
    // The command can raise the level but not lower it, so the variable is set back by hand. The
    // credential is restored before the base TearDown, which makes calls of its own with td_ucred
    // and must not use one that a test kept on its stack.
    fips_level = 0;
    td()->td_ucred = main_.p.p_ucred;
    ExecPolicy::TearDown();
  }
};

TEST_F(Qorvsys, UnknownCommandsAndPrivileges) {
  for (uint32_t cmd : {0u, 13u}) {
    kmem::log().clear();
    EXPECT_EQ(call(cmd), ENOENT);
    EXPECT_EQ(logged_count("Illegal Quorval syscall: process "), 1);
    EXPECT_EQ(logged_count(" command " + std::to_string(cmd) + "!\n"), 1);
  }
  int before = if_pfe_disconnect_all_calls;
  EXPECT_EQ(call(QORVSYS_PFE_DISCONNECT), 0);
  EXPECT_EQ(if_pfe_disconnect_all_calls, before + 1);
  td()->td_ucred = &user_cred;
  for (uint32_t cmd : {QORVSYS_PFE_DISCONNECT, QORVSYS_SCB_RESET, QORVSYS_CFEB_NMI, QORVSYS_PROC_EVENTS})
    EXPECT_EQ(call(cmd), EPERM) << cmd;
  // The refused call did not reach the wrapper, so the privilege is checked before the action and
  // not just reported.
  EXPECT_EQ(if_pfe_disconnect_all_calls, before + 1);
}

TEST_F(Qorvsys, FipsLevelOnlyRises) {
  EXPECT_EQ(call(QORVSYS_FIPS_SET_LEVEL, 1), EPERM) << "verified execution does not enforce";
  veriexec_state = VERIEXEC_STATE_LOADED | VERIEXEC_STATE_ACTIVE | VERIEXEC_STATE_ENFORCE;
  struct cmd_case {
    uint32_t arg;
    int level;
  };
  // The call returns 0 and hands back the level in force instead of failing. In turn: 5 is ignored
  // and leaves 0, 2 takes effect, 1 does not lower it, and 3 leaves it at 2.
  for (cmd_case c : {cmd_case{5, 0}, cmd_case{2, 2}, cmd_case{1, 2}, cmd_case{3, 2}}) {
    EXPECT_EQ(call(QORVSYS_FIPS_SET_LEVEL, c.arg), 0);
    EXPECT_EQ(td()->td_retval[0], c.level) << c.arg;
  }
  EXPECT_EQ(call(QORVSYS_FIPS_GET_LEVEL), 0);
  EXPECT_EQ(td()->td_retval[0], 2);
  // An effective uid of 0 is not enough when the real uid is 1000.
  struct ucred not_real_root = user_cred;
  not_real_root.cr_uid = 0;
  not_real_root.cr_ruid = 1000;
  td()->td_ucred = &not_real_root;
  EXPECT_EQ(call(QORVSYS_FIPS_SET_LEVEL, 2), EPERM);
}

TEST_F(Qorvsys, FipsErrorsPanicOnlyWhenTheyMust) {
  securelevel = 1;
  fips_level = 1;
  EXPECT_EQ(fips_error(nullptr, FIPS_CODE_NOPANIC, "self test"), EPERM) << "no process to end";
  EXPECT_EQ(logged_count("FIPS error 9: self test"), 1);
  // The statement runs in a child process, so the panic does not end the test program and changes
  // nothing in the parent.
  EXPECT_DEATH((void)fips_error(nullptr, 3, "rng stuck"), "FIPS error 3: rng stuck");
  fips_level = 0;
  EXPECT_EQ(fips_error(nullptr, 3, "rng stuck"), EPERM) << "level 0 does not panic";
}

TEST_F(Qorvsys, UnreadableReportsEndTheCaller) {
  user_memory um(4096, 0x10000, td());
  // User memory covers 4096 bytes from 0x10000, so 0x30000 cannot be read and the copy fails with
  // 14 (EFAULT). The wrapped sigexit calls _exit with the signal's number, hence an exit code and
  // not a death by signal.
  EXPECT_EXIT((void)call(QORVSYS_FIPS_ERROR, 0x30000), testing::ExitedWithCode(SIGABRT),
              "pid [0-9]+ \\(.*\\), uid 0, FIPS error -1: botched call: error=14");
  // A readable record whose message is not: "unknown error=14".
  auto *rec = reinterpret_cast<fips_report *>(um.bytes());
  *rec = {4, 20, 0x30000};
  EXPECT_EXIT((void)call(QORVSYS_FIPS_ERROR, um.base()), testing::ExitedWithCode(SIGABRT),
              "FIPS error 4: unknown error=14");
  *rec = {4, 5, um.base() + 64};
  // The record announces 5 bytes of an 11-byte text that has no NUL. The newline straight after
  // "hello" in the pattern proves that the length is respected.
  memcpy(um.bytes() + 64, "hello world", 11);
  EXPECT_EXIT((void)call(QORVSYS_FIPS_ERROR, um.base()), testing::ExitedWithCode(SIGABRT), "FIPS error 4: hello\n");
}

TEST_F(Qorvsys, CpuBindingKeepsGiant) {
  user_memory um(4096, 0x10000, td());
  *reinterpret_cast<int32_t *>(um.bytes()) = 5;
  // Giant is taken twice so that a call which drops it completely and takes it back only once
  // would be noticed: the depth read below must still be 2 after one success and two failures.
  mtx_lock(&Giant);
  mtx_lock(&Giant);
  EXPECT_EQ(call(QORVSYS_CPU_BIND, um.base()), EPERM) << "CPU 5 is not present";
  EXPECT_EQ(call(QORVSYS_CPU_BIND, 0x30000), EFAULT);
  EXPECT_EQ(call(QORVSYS_CPU_UNBIND), 0);
  int held = mtx_drop_giant();
  EXPECT_EQ(held, 2);
  // Dropping Giant was only a way to read its depth. It has to be taken back before the two
  // unlocks that pair with the locks above.
  mtx_pickup_giant(held);
  mtx_unlock(&Giant);
  mtx_unlock(&Giant);
}

TEST_F(Qorvsys, WatchdogFlagIsClearedDownTheTree) {
  static bool tables = (maxproc = 64, procinit(), true);
  (void)tables;
  struct proc child = {}, grandchild = {};
  // MTX_DUPOK allows a thread to hold several locks of this kind at once, here those of related
  // processes.
  for (struct proc *q : {&child, &grandchild}) mtx_init(&q->p_mtx, "process lock", nullptr, MTX_DEF | MTX_DUPOK);
  main_.p.p_children.lh_first = &child;
  child.p_children.lh_first = &grandchild;
  // The flags of the descendants are set by hand: setting through the call marks the caller, while
  // clearing has to reach the grandchild through the child.
  child.p_rtflags = grandchild.p_rtflags = PXF_WATCHDOG;
  EXPECT_EQ(call(QORVSYS_WATCHDOG_SET), 0);
  EXPECT_NE(main_.p.p_rtflags & PXF_WATCHDOG, 0);
  EXPECT_EQ(call(QORVSYS_WATCHDOG_CLEAR), 0);
  for (struct proc *q : {&main_.p, &child, &grandchild}) EXPECT_EQ(q->p_rtflags & PXF_WATCHDOG, 0);
  // The two processes live on this stack, so they are unlinked before their locks are destroyed
  // and before the function returns.
  main_.p.p_children.lh_first = nullptr;
  for (struct proc *q : {&child, &grandchild}) mtx_destroy(&q->p_mtx);
}

TEST_F(Qorvsys, FingerprintCheckOfAnOpenFile) {
  struct file *fp;
  int fd;
  // A bare file structure without a type of vnode. It carries two references, one of the
  // descriptor table and one returned in fp, so both the close and the fdrop are needed.
  ASSERT_EQ(falloc(td(), &fp, &fd), 0);
  EXPECT_EQ(call(QORVSYS_VERIEXEC_CHECK, static_cast<uint32_t>(fd)), EINVAL) << "not a vnode";
  EXPECT_EQ(kern_close(td(), fd), 0);
  (void)fdrop(fp, td());
  EXPECT_EQ(call(QORVSYS_VERIEXEC_CHECK, 99), EBADF);

  std::string hex = host_digest("sha1sum", kProgram);
  // Loaded with VERIEXEC_FILE, so an exec of "prog" would be refused in this state while the check
  // by descriptor finds the entry.
  ASSERT_EQ(load(VERIEXEC_UPDATE, "prog", FINGERPRINT_TYPE_SHA1, unhex(hex), VERIEXEC_FILE), 0);
  ASSERT_EQ(veriexec(VERIEXEC_ENFORCE), 0);
  ASSERT_EQ(kern_open(td(), "prog", SEG_SYS, O_RDONLY, 0), 0);
  int pfd = td()->td_retval[0];
  EXPECT_EQ(call(QORVSYS_VERIEXEC_CHECK, static_cast<uint32_t>(pfd)), 0) << "the on-request table is consulted";
  EXPECT_EQ(kern_close(td(), pfd), 0);
  ASSERT_EQ(kern_open(td(), "other", SEG_SYS, O_RDONLY, 0), 0);
  pfd = td()->td_retval[0];
  EXPECT_EQ(call(QORVSYS_VERIEXEC_CHECK, static_cast<uint32_t>(pfd)), EAUTH);
  EXPECT_EQ(kern_close(td(), pfd), 0);
}

// Command 10 registers process events for the administrator only: with a
// well-formed request, root reaches the queue (a descriptor that is not a
// queue: EBADF; a queue: 0) while a user is refused before anything is read.
TEST_F(Qorvsys, ProcessEventsNeedRoot) {
  static bool tables = (maxproc = 64, procinit(), true);
  (void)tables;
  user_memory um(4096, 0x10000, td());
  auto *req = reinterpret_cast<qorvsys_proc_events *>(um.bytes());
  ASSERT_EQ(kern_open(td(), "prog", SEG_SYS, O_RDONLY, 0), 0);
  const int file_fd = td()->td_retval[0];
  ASSERT_EQ(sys_kqueue(td(), nullptr), 0);
  const int kq_fd = td()->td_retval[0];

  struct events_case {
    bool root;
    int32_t fd;
    uint32_t addr;  // 0: the request in user memory
    int error;
  };
  // A user gets EPERM even with an address that cannot be read. If the request were copied in
  // before the privilege check, that case would give EFAULT, as it does for root.
  const events_case cases[] = {
      {true, file_fd, 0, EBADF},  {true, kq_fd, 0, 0},        {true, kq_fd, 0x30000, EFAULT},
      {false, kq_fd, 0, EPERM},   {false, file_fd, 0, EPERM}, {false, kq_fd, 0x30000, EPERM},
  };
  for (const events_case &c : cases) {
    *req = {c.fd, 0x80000000u, 7};
    td()->td_ucred = c.root ? main_.p.p_ucred : &user_cred;
    EXPECT_EQ(call(QORVSYS_PROC_EVENTS, c.addr != 0 ? c.addr : um.base()), c.error)
        << (c.root ? "root" : "user") << " fd " << c.fd << " at " << c.addr;
  }
  // The loop ends with the user's credential in place; the descriptors are closed with the
  // original one.
  td()->td_ucred = main_.p.p_ucred;
  EXPECT_EQ(kern_close(td(), kq_fd), 0);
  EXPECT_EQ(kern_close(td(), file_fd), 0);
}

}  // namespace

// ---- the CPU-hog monitor and the backtrace recorder ----

// The test clock: uptime stands still while a test holds it and moves only
// when the test says.
namespace {
bool clock_held;
// Starts well above 0 because a stamp of 0 means "no stamp" to the monitor. It keeps running from
// test to test, so only differences count.
struct timeval test_uptime = {100, 0};
// Carries full seconds over: 600000 added to 600000 gives one second and 200000 microseconds. us
// must not be negative.
void advance_us(long us) {
  test_uptime.tv_usec += us;
  test_uptime.tv_sec += test_uptime.tv_usec / 1000000;
  test_uptime.tv_usec %= 1000000;
}
}  // namespace
extern "C" void __real_microuptime(struct timeval *tv);
extern "C" void __wrap_microuptime(struct timeval *tv) {
  if (clock_held)
    *tv = test_uptime;
  else
    __real_microuptime(tv);
}

namespace {

class CpuHog : public ExecPolicy {
 protected:
  void SetUp() override {
    ExecPolicy::SetUp();
    // From here until TearDown the monitor sees the test clock. TearDown turns detection off
    // before it releases the clock, so that a stamp from one clock is not compared with the uptime
    // of the other.
    clock_held = true;
    cpu_hog_checking_enable = 1;
    suppress_cpu_hog_detection(0);
  }
  void TearDown() override {
    suppress_cpu_hog_detection(1);
    cpu_hog_checking_enable = 0;
    clock_held = false;
    ExecPolicy::TearDown();
  }
  // Goes through the sysctl handler rather than the variable, so that range checks and the split
  // into seconds and microseconds take part.
  int set_int(const char *name, int v) {
    return kernel_sysctlbyname(td(), name, nullptr, nullptr, &v, sizeof v, nullptr, 0);
  }
  // A stretch of `us` microseconds between the stamp and the check.
  void stretch(long us) {
    // The stamp must come first, since the check measures from it. Time passes only through
    // advance_us, so the measured length is exactly us.
    update_exec_start_time();
    advance_us(us);
    check_kernel_exec_time();
  }
};

TEST_F(CpuHog, ThresholdControl) {
  EXPECT_EQ(set_int("kern.cpu_hog_thresh_usecs", 0), EINVAL);
  EXPECT_EQ(set_int("kern.cpu_hog_thresh_usecs", -5), EINVAL);
  ASSERT_EQ(set_int("kern.cpu_hog_thresh_usecs", 1500000), 0);
  EXPECT_EQ(cpu_hog_threshold.tv_sec, 1);
  EXPECT_EQ(cpu_hog_threshold.tv_usec, 500000);
  // Leaves the threshold at half a second, the value that the figures in the next test assume.
  ASSERT_EQ(set_int("kern.cpu_hog_thresh_usecs", 500000), 0);
}

TEST_F(CpuHog, StretchesAboveTheThresholdAreReported) {
  strlcpy(main_.p.p_comm, "rpd", sizeof main_.p.p_comm);
  main_.p.p_pid = 77;
  main_.td.td_tid = 100077;
  // The reason stays until it is replaced, so it covers both stretches that follow.
  update_exec_reason(td(), EXEC_REASON_SYSCALL, 54);
  int count = cpu_hog_log_count;
  stretch(500000);
  EXPECT_EQ(cpu_hog_log_count, count) << "exactly the threshold is silent";
  stretch(600000);
  EXPECT_EQ(cpu_hog_log_count, count + 1);
  EXPECT_EQ(logged_count("rpd pid 77 tid 100077 syscall 54 ran for 600.000 ms\n"), 1);
  update_exec_reason(td(), EXEC_REASON_TRAP, 12);
  stretch(1234567);
  EXPECT_EQ(logged_count("rpd pid 77 tid 100077 trap 12 ran for 1234.567 ms\n"), 1);
  update_exec_reason(td(), EXEC_REASON_NONE, 0);
  stretch(700000);
  EXPECT_EQ(logged_count("rpd pid 77 tid 100077 ran for 700.000 ms\n"), 1);
  suppress_cpu_hog_detection(1);
  stretch(900000);
  // Three reports were made: 600, 1234.567 and 700 ms. The suppressed stretch of 900 ms adds none
  // although it is above the threshold.
  EXPECT_EQ(cpu_hog_log_count, count + 3) << "silent until init starts";
  suppress_cpu_hog_detection(0);
  set_cpu_hog_panic(1);
  // Stamp and time are set up outside the death test. The child inherits them and only has to run
  // the check that panics.
  update_exec_start_time();
  advance_us(800000);
  EXPECT_DEATH(check_kernel_exec_time(), "rpd pid 77 tid 100077 ran for 800.000 ms");
  set_cpu_hog_panic(2);
  EXPECT_EQ(cpu_hog_panic, 0) << "only 1 turns panicking on";
}

TEST_F(CpuHog, TheStampIsTheCpusOwn) {
  int count = cpu_hog_log_count;
  advance_us(1000);
  update_exec_start_time();
  EXPECT_TRUE(PCPU_GET(exec_start).sec != 0 || PCPU_GET(exec_start).usec != 0);
  // What the switch and exit paths do while the monitor is off: the next
  // check finds no stamp and reports nothing, however long ago it was.
  PCPU_PTR(exec_start)->sec = 0;
  PCPU_PTR(exec_start)->usec = 0;
  advance_us(900000);
  check_kernel_exec_time();
  EXPECT_EQ(cpu_hog_log_count, count);
  EXPECT_TRUE(PCPU_GET(exec_start).sec != 0 || PCPU_GET(exec_start).usec != 0) << "stamped anew";
}

TEST_F(CpuHog, BacktraceIsRecordedOnceAndReadOnce) {
  // 3 sets both bits, armed and log. The recording clears the whole state, logging included, and
  // has to be armed again for another.
  ASSERT_EQ(set_int("debug.kern_backtrace_state", 3), 0);
  EXPECT_EQ(kern_backtrace_state, KBT_ARMED | KBT_LOG);
  kern_backtrace("net/if.c", 321);
  EXPECT_EQ(kern_backtrace_state, 0);
  EXPECT_EQ(logged_count("kern_backtrace from net/if.c:321\n"), 1);
  EXPECT_EQ(logged_count("kern_backtrace addr[0] 0x"), 1) << "the first address after the recorder's own";
  EXPECT_EQ(logged_count("kern_backtrace addr[9] 0x"), 0) << "at most nine lines";
  bt_rec rec = {};
  size_t len = sizeof rec, got = 0;
  ASSERT_EQ(kernel_sysctlbyname(td(), "debug.kern_backtrace_info", &rec, &len, nullptr, 0, &got, 0), 0);
  EXPECT_EQ(got, 96u);
  EXPECT_NE(rec.addr[0], 0u);
  EXPECT_EQ(rec.line, 321);
  EXPECT_STREQ(rec.file, "net/if.c");
  len = sizeof rec;
  // The first read takes the record away, so a second one finds nothing. len is reset before it
  // because the first call stores the size it returned there.
  EXPECT_EQ(kernel_sysctlbyname(td(), "debug.kern_backtrace_info", &rec, &len, nullptr, 0, nullptr, 0), ENOENT);
  kern_backtrace("again.c", 1);
  EXPECT_EQ(logged_count("again.c"), 0) << "one recording per arming";
  EXPECT_EQ(set_int("debug.kern_backtrace_state", 0), 0);
}

}  // namespace

// ---- jails ----

// The "thread" task queue runs a queued task at once.
extern "C" int __wrap_taskqueue_enqueue(struct taskqueue *, struct task *task) {
  // Running the task inside the enqueue means that work put off to the queue is finished when the
  // caller returns. The jail tests rely on this when they read prisoncount straight after crfree.
  task->ta_func(task->ta_context, 1);
  return 0;
}

namespace {

class Jail : public ExecPolicy {
 protected:
  void SetUp() override {
    ExecPolicy::SetUp();
    init_prison(nullptr);
    saved_cred = main_.p.p_ucred;
    main_.p.p_ucred = crdup(saved_cred);  // a counted credential, as exec replaces them
    mkdir("jails");
    mkdir("jails/a");
    mkdir("jails/a/tmp");
  }
  void TearDown() override {
    // The jailed credentials go, and with them their jails.
    struct ucred *cr = main_.p.p_ucred;
    // The process gets its saved credential back before the other one is freed, so it never points
    // at freed memory. Freeing it may drop the last reference to a jail and so remove that too.
    main_.p.p_ucred = saved_cred;
    if (cr != saved_cred) crfree(cr);
    td()->td_ucred = saved_cred;
    leave_jail_dirs();
    ExecPolicy::TearDown();
  }
  int make_jail(const char *path, const char *host, uint32_t ip, uint32_t version = 0) {
    // The structure holds 32-bit addresses, so path and host must lie below 4 GB. SEG_SYS says
    // that they point to kernel memory.
    struct jail j = {version, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(path)),
                     static_cast<uint32_t>(reinterpret_cast<uintptr_t>(host)), ip};
    td()->td_retval[0] = -1;
    int error = kern_jail(td(), &j, SEG_SYS);
    // Puts two answers into one number: a positive value is the new jail's id, a negative one the
    // error with its sign changed.
    return error != 0 ? -error : td()->td_retval[0];
  }
  // A credential in a jail record made here, not attached to any process.
  struct prison *stand_alone(const char *path, uint32_t ip) {
    // Not on the jail list and not counted in prisoncount. The reference on its root belongs to
    // held, so the test only destroys the mutex and deletes the record.
    auto *pr = new prison{};
    strlcpy(pr->pr_path, path, sizeof pr->pr_path);
    pr->pr_ip = ip;
    pr->pr_root = vn(path[0] == '/' ? path + 1 : path);
    mtx_init(&pr->pr_mtx, "jail mutex", nullptr, MTX_DEF);
    return pr;
  }
  // Back to the test file system's root as current and root directory.
  void leave_jail_dirs() {
    struct filedesc *f = fdp();
    // The old directories are remembered and released last. The root may itself be one of them,
    // and taking its two new references first keeps it alive throughout. fd_jaildir may be null
    // and needs no replacement.
    struct vnode *old[] = {f->fd_curdir, f->fd_rootdir, f->fd_jaildir};
    vref(root);
    vref(root);
    f->fd_curdir = f->fd_rootdir = root;
    f->fd_jaildir = nullptr;
    for (struct vnode *vp : old)
      if (vp != nullptr) vrele(vp);
  }
  struct ucred *saved_cred = nullptr;
};

TEST_F(Jail, CreationIdsAndAttach) {
  EXPECT_EQ(make_jail("jails/a", "cell", 0x0a000005, 1), -EINVAL);
  EXPECT_EQ(make_jail("missing", "cell", 0x0a000005), -ENOENT);
  EXPECT_EQ(prisoncount, 0) << "nothing is left behind";
  // The search for an id starts after the last one used, so 0 makes the next one 1 whatever ran
  // before.
  lastprid = 0;
  // Ids from 1; after 999998 the search starts again at 1 and skips used ids.
  int id = make_jail("jails/a", "cell", 0x0a000005);
  EXPECT_EQ(id, 1);
  struct ucred *jailed_cred = main_.p.p_ucred;
  ASSERT_NE(jailed_cred->cr_prison, nullptr);
  // The new jail is referenced by the process's credential and by nothing else, so freeing that
  // credential is what ends the jail.
  EXPECT_EQ(jailed_cred->cr_prison->pr_ref, 1) << "the credential's reference only";
  EXPECT_STREQ(jailed_cred->cr_prison->pr_host, "cell");
  EXPECT_EQ(fdp()->fd_rootdir, vn("jails/a"));
  EXPECT_NE(main_.p.p_flag & P_SUGID, 0);
  char host[32];
  getcredhostname(jailed_cred, host, sizeof host);
  EXPECT_STREQ(host, "cell");

  // A jailed process holds no privilege 110.
  td()->td_ucred = jailed_cred;
  EXPECT_EQ(kern_jail_attach(td(), id), EPERM);
  td()->td_ucred = saved_cred;
  EXPECT_EQ(kern_jail_attach(td(), 424242), EINVAL);

  // Puts the counter at the end of the range. The search wraps round to 1, finds it taken by the
  // jail that first keeps alive, and settles on 2.
  lastprid = JAIL_MAX - 1;
  struct ucred *first = main_.p.p_ucred;
  // The jailed credential is set aside, not freed, and the process gets an unjailed copy and its
  // old directories, so that the second jail is made from outside the first.
  main_.p.p_ucred = crdup(saved_cred);
  leave_jail_dirs();
  EXPECT_EQ(make_jail("jails", "second", 1), 2) << "1 is in use";
  EXPECT_EQ(prisoncount, 2);
  struct ucred *second = main_.p.p_ucred;
  main_.p.p_ucred = crdup(saved_cred);
  leave_jail_dirs();
  // The list as an unjailed reader sees it: newest first.
  size_t len = 0, got = 0;
  // A null buffer asks for the size alone. The second call then fills a buffer of that size.
  ASSERT_EQ(kernel_sysctlbyname(td(), "security.jail.list", nullptr, &len, nullptr, 0, &got, 0), 0);
  EXPECT_EQ(got, 2 * sizeof(xprison));
  std::vector<xprison> list(2);
  len = got;
  ASSERT_EQ(kernel_sysctlbyname(td(), "security.jail.list", list.data(), &len, nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(list[0].pr_id, 2);
  EXPECT_EQ(list[1].pr_id, 1);
  EXPECT_EQ(list[1].pr_version, XPRISON_VERSION);
  EXPECT_STREQ(list[1].pr_path, "jails/a");
  EXPECT_EQ(list[1].pr_ip, 0x0a000005u);
  struct ucred *unjailed = main_.p.p_ucred;
  // Process and thread are both given the jailed credential, so the reader counts as jailed
  // whichever of the two is consulted. Both are put back before that credential is freed.
  main_.p.p_ucred = td()->td_ucred = first;
  len = 2 * sizeof(xprison);
  ASSERT_EQ(kernel_sysctlbyname(td(), "security.jail.list", list.data(), &len, nullptr, 0, &got, 0), 0);
  EXPECT_EQ(got, 0u) << "a jailed reader gets nothing";
  int32_t in = 0;
  len = sizeof in;
  ASSERT_EQ(kernel_sysctlbyname(td(), "security.jail.jailed", &in, &len, nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(in, 1);
  td()->td_ucred = saved_cred;
  main_.p.p_ucred = unjailed;
  crfree(first);
  EXPECT_EQ(prisoncount, 1) << "the last reference unlinks the jail";
  crfree(second);
  EXPECT_EQ(prisoncount, 0);
}

TEST_F(Jail, AddressesMountsAndPrivileges) {
  struct prison *pr = stand_alone("/jails/a", 0x0a000005);
  // A copy on the stack that points at the jail without counting a reference. It must not go
  // through crfree, and the jail has to outlive it.
  struct ucred cred = user_cred;
  cred.cr_uid = 0;
  cred.cr_prison = pr;
  struct addr_case {
    uint32_t in;
    int host_order;
    int result;
    uint32_t out;
  };
  const addr_case cases[] = {
      {0, 1, 0, 0x0a000005},
      {0x7f000001, 1, 0, 0x0a000005},
      {0x0100007f, 0, 0, 0x0500000a},  // network order in and out
      {0x0a000005, 1, 0, 0x0a000005},
      {0x0a000006, 1, 1, 0x0a000006},  // a foreign address
  };
  for (const addr_case &c : cases) {
    uint32_t a = c.in;
    EXPECT_EQ(prison_ip(&cred, c.host_order, &a), c.result) << std::hex << c.in;
    EXPECT_EQ(a, c.out) << std::hex << c.in;
  }
  uint32_t remote = 0x7f000001;
  prison_remote_ip(&cred, 1, &remote);
  EXPECT_EQ(remote, 0x0a000005u);
  uint32_t plain = 0x7f000001;
  EXPECT_EQ(prison_ip(&user_cred, 1, &plain), 0);
  EXPECT_EQ(plain, 0x7f000001u) << "an unjailed credential keeps its address";
  struct sockaddr unix_sa = {16, AF_LOCAL, {}};
  EXPECT_EQ(prison_if(&cred, &unix_sa), 1);
  // The switch is a global that decides whether other address families are refused. It is set back
  // to 1 right after the check.
  jail_socket_unixiproute_only = 0;
  EXPECT_EQ(prison_if(&cred, &unix_sa), 0);
  jail_socket_unixiproute_only = 1;

  // Mount visibility with enforce_statfs 1 and the jail at /jails/a.
  struct mount ab = {}, tmp = {}, other = {};
  // "/jails/ab" begins with the jail's path as a string but is not below it. The comparison must
  // respect the end of a path component, or this mount would be shown.
  strlcpy(ab.mnt_stat.f_mntonname, "/jails/ab", MNAMELEN);
  strlcpy(tmp.mnt_stat.f_mntonname, "/jails/a/tmp", MNAMELEN);
  strlcpy(other.mnt_stat.f_mntonname, "/usr", MNAMELEN);
  jail_enforce_statfs = 1;
  EXPECT_EQ(prison_canseemount(&cred, &ab), ENOENT);
  EXPECT_EQ(prison_canseemount(&cred, &tmp), 0);
  EXPECT_EQ(prison_canseemount(&cred, &fs->mnt), 0) << "the mount of the jail's root";
  struct statfs sf = {};
  strlcpy(sf.f_mntonname, "/jails/a/tmp", MNAMELEN);
  prison_enforce_statfs(&cred, &tmp, &sf);
  // The jail's path, eight characters, is cut off the front. A mount outside is shown as
  // "[restricted]", and the one that holds the jail's root as "/".
  EXPECT_STREQ(sf.f_mntonname, "/tmp");
  strlcpy(sf.f_mntonname, "/usr", MNAMELEN);
  prison_enforce_statfs(&cred, &other, &sf);
  EXPECT_STREQ(sf.f_mntonname, "[restricted]");
  prison_enforce_statfs(&cred, &fs->mnt, &sf);
  EXPECT_STREQ(sf.f_mntonname, "/");
  // At 2 even mounts below the jail's path are hidden, and at 0 nothing is, not even "/jails/ab".
  // The value is put back to 2 afterwards.
  jail_enforce_statfs = 2;
  EXPECT_EQ(prison_canseemount(&cred, &tmp), ENOENT);
  jail_enforce_statfs = 0;
  EXPECT_EQ(prison_canseemount(&cred, &ab), 0);
  jail_enforce_statfs = 2;

  struct priv_case {
    int priv;
    int result;
  };
  // Neighbours with opposite results, such as 44 and 45, 174 and 175 or 598 and 599, mark where
  // the allowed ranges end. 597 and 339 are refused here because their switches are off; the lines
  // below turn these on.
  const priv_case privs[] = {{1, EPERM},  {5, 0},     {42, 0},    {44, 0},   {45, EPERM}, {60, 0},   {110, EPERM},
                             {174, 0},    {175, EPERM}, {231, 0},  {275, 0},  {319, 0},    {320, EPERM}, {338, 0},
                             {339, EPERM}, {590, 0},   {597, EPERM}, {598, 0}, {599, EPERM}};
  for (const priv_case &c : privs) EXPECT_EQ(prison_priv_check(&cred, c.priv), c.result) << c.priv;
  jail_allow_raw_sockets = 1;
  jail_chflags_allowed = 1;
  EXPECT_EQ(prison_priv_check(&cred, 597), 0);
  EXPECT_EQ(prison_priv_check(&cred, 339), 0);
  jail_allow_raw_sockets = jail_chflags_allowed = 0;
  EXPECT_EQ(priv_check_cred(&cred, PRIV_ROOT, 0), EPERM) << "a jailed uid 0 is not the superuser";
  // Visibility goes one way: a jailed credential does not find an unjailed one, while the reverse
  // is allowed.
  EXPECT_EQ(prison_check(&cred, &user_cred), ESRCH);
  EXPECT_EQ(prison_check(&user_cred, &cred), 0);

  // The jail's own level raises what its processes see.
  pr->pr_securelevel = 2;
  // With the host at 0 and the jail at 2, the higher of the two counts inside: 2 > 1 is refused,
  // while the unjailed user is judged by 0.
  securelevel = 0;
  EXPECT_EQ(securelevel_gt(&cred, 1), EPERM);
  EXPECT_EQ(securelevel_gt(&user_cred, 1), 0);
  mtx_destroy(&pr->pr_mtx);
  delete pr;
}

}  // namespace
