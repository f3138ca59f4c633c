// System V shared memory and the common permission check. Address maps and
// memory objects are stood in for on the host (--wrap of the calls the
// segment code makes): a map is a list of ranges with their objects, an
// object is a record with a reference count.

#include <cstring>
#include <map>
#include <vector>

#include "ipc_fixture.h"
#include "support/user_memory.h"
#include "sys/ipc.h"
#include "sys/module.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/shm.h"
#include "sys/ucred.h"
#include "vm/pmap.h"
#include "vm/vm.h"
#include "vm/vm_map.h"
#include "vm/vm_object.h"

namespace {
// A range's start is its key in maps. inherit stays -1 until vm_map_inherit() is called, so a
// mapping without that call differs from VM_INHERIT_SHARE.
struct range {
  vm_size_t len;
  vm_object_t obj;
  vm_prot_t prot;
  int inherit = -1;
};
std::map<vm_map_t, std::map<vm_offset_t, range>> maps;
std::vector<vm_object_t> objects;  // every object made, never freed before the test ends
}  // namespace

extern "C" {
// The one reference made here belongs to the segment; mappings add theirs. A request of 5000 bytes
// rounds to 8192 and gives a size of 2 pages. OBJ_ONE_MAPPING is set so that CreateFindAndLimits
// can see the segment code clear it.
vm_object_t __wrap_vm_pager_allocate(int type, void *, uint64_t size, vm_prot_t, uint64_t) {
  auto *o = new vm_object{};
  mtx_init(&o->mtx, "vm object", nullptr, MTX_DEF | MTX_DUPOK);
  o->type = static_cast<decltype(o->type)>(type);
  o->size = static_cast<vm_pindex_t>(atop(round_page(size)));
  o->ref_count = 1;
  o->flags = OBJ_ONE_MAPPING;
  objects.push_back(o);
  return o;
}
void __wrap_vm_object_reference(vm_object_t o) { o->ref_count++; }
// The record stays allocated at 0, so a test can still read its count after the segment is gone;
// TearDown frees it.
void __wrap_vm_object_deallocate(vm_object_t o) {
  if (--o->ref_count < 0) ADD_FAILURE() << "an object released once too often";
}
int __wrap_vm_map_find(vm_map_t map, vm_object_t obj, uint64_t, vm_offset_t *addr, vm_size_t len, int find_space,
                       vm_prot_t prot, vm_prot_t, int) {
  auto &m = maps[map];
  // Two half-open ranges overlap when each starts before the other ends. With 0x2000 bytes at
  // 0x20000000, a request for 0x2000 at 0x20001000 starts before 0x20002000 and is refused.
  auto free_at = [&](vm_offset_t a) {
    for (auto &[start, r] : m)
      if (a < start + r.len && start < a + len) return false;
    return a + len <= 0xbfc00000u;
  };
  vm_offset_t a = *addr;
  if (!find_space) {
    if (!free_at(a)) return KR_NO_SPACE;
  } else {
    // Starting at 0x1000 keeps 0 from being handed out, which lets the tests treat an address
    // above 0 as success.
    if (a < 0x1000) a = 0x1000;
    while (!free_at(a)) {
      a += PAGE_SIZE;
      if (a + len > 0xbfc00000u) return KR_NO_SPACE;
    }
  }
  // The entry takes over a reference that the caller has already added, so the count is not raised
  // here; the remove call drops it.
  m[a] = {len, obj, prot};
  *addr = a;
  return KR_SUCCESS;
}
// A range goes as a whole, by its exact start and length; a partial one answers KR_INVALID_ADDRESS
// and changes nothing.
int __wrap_vm_map_remove(vm_map_t map, vm_offset_t start, vm_offset_t end) {
  auto &m = maps[map];
  auto it = m.find(start);
  if (it == m.end() || it->second.len != end - start) return KR_INVALID_ADDRESS;
  __wrap_vm_object_deallocate(it->second.obj);
  m.erase(it);
  return KR_SUCCESS;
}
// start must belong to a recorded range, because operator[] adds an empty one for an unknown key.
int __wrap_vm_map_inherit(vm_map_t map, vm_offset_t start, vm_offset_t, vm_inherit_t inh) {
  maps[map][start].inherit = inh;
  return KR_SUCCESS;
}
}

namespace {

class Shm : public IpcTest {
 protected:
  void SetUp() override {
    IpcTest::SetUp();
    um_ = new user_memory(2 * 4096, 0x10000, td());
    saved_ = shminfo;
    // The maps are global and keyed by address, so ranges left by an earlier test could match a
    // new process's map.
    maps.clear();
    shminit();
  }
  void TearDown() override {
    struct vmspace *vm = td()->td_proc->p_vmspace;
    // Attachments go first, because a removed segment that is still attached would live on and
    // shmunload() would answer EBUSY. Object counts are checked last, once nothing should hold a
    // reference.
    shmexit(vm);
    for (int i = 0; i < shminfo.shmmni; i++) {
      int id = ctl(i, SHM_STAT, ua(0));
      if (id >= 0) (void)ctl(id, IPC_RMID);
    }
    EXPECT_EQ(shmunload(), 0);
    for (vm_object_t o : objects) {
      EXPECT_EQ(o->ref_count, 0) << "an object was not released";
      mtx_destroy(&o->mtx);
      delete o;
    }
    objects.clear();
    shminfo = saved_;
    shm_allow_removed = 0;
    delete um_;
    IpcTest::TearDown();
  }
  uint32_t ua(uint32_t off) { return um_->base() + off; }
  unsigned char *mem(uint32_t off) { return um_->bytes() + off; }
  struct vm_map *map() { return &td()->td_proc->p_vmspace->vm_map; }

  int sys(int (*fn)(struct thread *, void *), std::vector<uint32_t> args) {
    return IpcTest::sys(td(), fn, std::move(args));
  }
  int get(int32_t key, uint32_t size, int flags = 0600) {
    return sys(sys_shmget, {static_cast<uint32_t>(key), size, static_cast<uint32_t>(flags)});
  }
  // An address above 0x7fffffff is negative as an int, so just -1 to -99 count as errors.
  // 0xbf000000 comes back as -1090519040 and is turned into 3204448256.
  int64_t at(int id, uint32_t addr = 0, int flags = 0) {
    int r = sys(sys_shmat, {static_cast<uint32_t>(id), addr, static_cast<uint32_t>(flags)});
    return r < 0 && r > -100 ? r : static_cast<int64_t>(static_cast<uint32_t>(r));
  }
  int dt(uint32_t addr) { return sys(sys_shmdt, {addr}); }
  int ctl(int id, int cmd, uint32_t buf = 0) {
    return sys(sys_shmctl, {static_cast<uint32_t>(id), static_cast<uint32_t>(cmd), buf});
  }
  struct shmid_ds stat(int id) {
    struct shmid_ds ds = {};
    EXPECT_EQ(ctl(id, IPC_STAT, ua(0x100)), 0);
    memcpy(&ds, mem(0x100), sizeof ds);
    return ds;
  }

  user_memory *um_ = nullptr;
  struct shminfo saved_ = {};
};

// The first class that matches decides: uid 11 with group 21 is judged by the owner bits, so mode
// 0040 refuses its read. A refused IPC_M gives EPERM, a refused read or write EACCES. The numbers
// are positive because ipcperm() is called directly and not through the fixture's sys().
TEST(IpcPerm, OwnerGroupOtherAndTheSuperuser) {
  struct tcase {
    const char *what;
    uint32_t uid;
    std::vector<uint32_t> groups;
    uint16_t mode;
    int request;
    int want;
  };
  // The object: creator 10/20, owner 11/21.
  const tcase cases[] = {
      {"owner read", 11, {1}, 0400, IPC_R, 0},
      {"owner write without the bit", 11, {1}, 0400, IPC_W, EACCES},
      {"creator counts as owner", 10, {1}, 0600, IPC_R | IPC_W, 0},
      {"owner administers whatever the mode", 11, {1}, 0, IPC_M, 0},
      {"owner bits are not group bits", 11, {21}, 0040, IPC_R, EACCES},
      {"owner group reads", 5, {21}, 0040, IPC_R, 0},
      {"creator group reads", 5, {20}, 0040, IPC_R, 0},
      {"group member may not write", 5, {21}, 0044, IPC_W, EACCES},
      {"other reads", 5, {1}, 0004, IPC_R, 0},
      {"other without the bit", 5, {1}, 0440, IPC_R, EACCES},
      {"others may not administer", 5, {21}, 0777, IPC_M, EPERM},
      {"the superuser administers", 0, {1}, 0, IPC_M, 0},
      {"the superuser reads anything", 0, {1}, 0, IPC_R | IPC_W, 0},
  };
  for (const auto &c : cases) {
    struct ucred cred = {};
    cred.cr_ref = 1;
    cred.cr_uid = c.uid;
    cred.cr_ngroups = static_cast<short>(c.groups.size());
    for (size_t i = 0; i < c.groups.size(); i++) cred.cr_groups[i] = c.groups[i];
    struct thread td = {};
    td.td_ucred = &cred;
    struct ipc_perm perm = {10, 20, 11, 21, c.mode, 1, 5};
    EXPECT_EQ(ipcperm(&td, &perm, c.request), c.want) << c.what;
  }
}

TEST_F(Shm, CreateFindAndLimits) {
  int a = get(IPC_PRIVATE, 5000);
  int b = get(IPC_PRIVATE, 5000);
  EXPECT_EQ(a, 1 * 65536 + 0) << "sequence 1, slot 0";
  EXPECT_EQ(b, 1 * 65536 + 1) << "key 0 always creates";
  EXPECT_EQ(stat(a).shm_segsz, 5000);
  EXPECT_EQ(stat(a).shm_perm.mode, 0600 | SHMSEG_ALLOCATED);
  EXPECT_EQ(stat(a).shm_cpid, td()->td_proc->p_pid);
  EXPECT_EQ(objects.back()->flags & (OBJ_ONE_MAPPING | OBJ_NO_SPLIT), OBJ_NO_SPLIT);
  EXPECT_EQ(objects.back()->type, OBJT_SWAP);

  EXPECT_EQ(get(9, 100), -ENOENT);
  int k = get(9, 100, IPC_CREAT | 0640);
  EXPECT_EQ(get(9, 0), k);
  EXPECT_EQ(get(9, 100), k);
  EXPECT_EQ(get(9, 101), -EINVAL) << "larger than the segment";
  EXPECT_EQ(get(9, 10, IPC_CREAT | IPC_EXCL), -EEXIST);
  EXPECT_EQ(get(IPC_PRIVATE, 0), -EINVAL) << "below shmmin";
  EXPECT_EQ(get(IPC_PRIVATE, static_cast<uint32_t>(shminfo.shmmax) + 1), -EINVAL);
  shminfo.shmall = 7;
  EXPECT_EQ(get(IPC_PRIVATE, 3 * 4096), -ENOMEM) << "2 + 2 + 1 + 3 pages above 7";

  // A reused slot: the old identifier no longer matches.
  ASSERT_EQ(ctl(a, IPC_RMID), 0);
  // Removing the first segment returned its 2 pages, so 3 + 1 = 4 stay within 7. The freed slot 0
  // comes back with sequence 2.
  int a2 = get(IPC_PRIVATE, 4096);
  EXPECT_EQ(a2, 2 * 65536 + 0);
  EXPECT_EQ(ctl(a, IPC_STAT, ua(0x100)), -EINVAL);
  EXPECT_EQ(at(a), -EINVAL);

  EXPECT_EQ(ctl(0, IPC_INFO, ua(0x200)), shminfo.shmmni);
  struct shminfo info;
  memcpy(&info, mem(0x200), sizeof info);
  EXPECT_EQ(info.shmall, 7);
  EXPECT_EQ(info.shmseg, 128);
  EXPECT_EQ(ctl(0, SHM_INFO, ua(0x200)), shminfo.shmmni);
  // The first word of the answer counts the segments in use: b, k and a2.
  int32_t used;
  memcpy(&used, mem(0x200), 4);
  EXPECT_EQ(used, 3);
  EXPECT_EQ(ctl(1, SHM_STAT, ua(0x200)), b) << "status by index returns the identifier";
  EXPECT_EQ(ctl(b, 9), -EINVAL);
  EXPECT_EQ(td()->td_retval[0], -1);
  EXPECT_EQ(sys(sys_shmsys, {5}), -EINVAL);
  EXPECT_EQ(sys(sys_shmsys, {static_cast<uint32_t>(-1)}), -EINVAL);
  EXPECT_EQ(sys(sys_shmsys, {3, IPC_PRIVATE, 4096, 0600}), 1 * 65536 + 3) << "shmget through the multiplexer";

  struct shmid_ds ds = stat(b);
  // The caller's buffer claims SHMSEG_FREE. Were the state bits taken from it, a live segment
  // would look like a free slot.
  ds.shm_perm.mode = 0x4000 | 0444 | SHMSEG_FREE;
  ds.shm_perm.uid = 33;
  memcpy(mem(0x300), &ds, sizeof ds);
  EXPECT_EQ(ctl(b, IPC_SET, ua(0x300)), 0);
  EXPECT_EQ(stat(b).shm_perm.mode, 0x4000 | 0444 | SHMSEG_ALLOCATED) << "state bits are the kernel's";
  EXPECT_EQ(stat(b).shm_perm.uid, 33);
}

TEST_F(Shm, AttachPlacesAndProtects) {
  int s = get(IPC_PRIVATE, 5000);
  int64_t va = at(s);
  ASSERT_GT(va, 0);
  const range &r = maps[map()][static_cast<vm_offset_t>(va)];
  EXPECT_EQ(r.len, 8192u) << "whole pages";
  EXPECT_EQ(r.prot, VM_PROT_ALL);
  EXPECT_EQ(r.inherit, VM_INHERIT_SHARE);
  EXPECT_EQ(stat(s).shm_nattch, 1);
  EXPECT_EQ(stat(s).shm_lpid, td()->td_proc->p_pid);

  EXPECT_EQ(at(s, 0x20000100), -EINVAL) << "not page-aligned";
  EXPECT_EQ(at(s, 0x20000100, SHM_RND | SHM_RDONLY), 0x20000000) << "rounded down";
  EXPECT_EQ(maps[map()][0x20000000].prot, VM_PROT_READ | VM_PROT_EXECUTE);
  EXPECT_EQ(at(s, 0x20001000), -ENOMEM) << "overlaps the last attachment";
  EXPECT_EQ(at(s, 0x30000000), 0x30000000);

  // Detaching looks for the exact attach address, so one inside the mapping fails.
  EXPECT_EQ(dt(0x20000100), -EINVAL);
  EXPECT_EQ(dt(0x20000000), 0);
  EXPECT_EQ(dt(0x20000000), -EINVAL) << "detached already";
  // Three attachments succeeded and one was detached; the two refused attaches left no count
  // behind.
  EXPECT_EQ(stat(s).shm_nattch, 2);
}

TEST_F(Shm, ARemovedSegmentLivesUntilItsLastDetach) {
  int s = get(77, 4096, IPC_CREAT | 0600);
  int64_t va = at(s);
  ASSERT_GT(va, 0);
  // With an attachment left, IPC_RMID just marks the segment; its slot and object stay until the
  // last detach.
  ASSERT_EQ(ctl(s, IPC_RMID), 0);
  EXPECT_EQ(get(77, 0), -ENOENT) << "no longer found by key";
  EXPECT_EQ(at(s), -EINVAL) << "nor by identifier";
  shm_allow_removed = 1;
  int64_t va2 = at(s);
  EXPECT_GT(va2, 0) << "unless attaching removed segments is allowed";
  EXPECT_EQ(stat(s).shm_perm.mode & SHMSEG_REMOVED, SHMSEG_REMOVED);
  shm_allow_removed = 0;
  vm_object_t obj = objects.back();
  EXPECT_EQ(obj->ref_count, 3) << "the segment and two mappings";
  ASSERT_EQ(dt(static_cast<uint32_t>(va)), 0);
  EXPECT_EQ(obj->ref_count, 2);
  // The last detach drops the mapping's reference and the segment's own, 2 to 0 in one call.
  ASSERT_EQ(dt(static_cast<uint32_t>(va2)), 0);
  EXPECT_EQ(obj->ref_count, 0) << "destroyed at the last detach";
  EXPECT_EQ(ctl(0, SHM_STAT, ua(0x100)), -EINVAL) << "the slot is free";
  int again = get(IPC_PRIVATE, 4096);
  EXPECT_EQ(IPCID_TO_IX(again), IPCID_TO_IX(s)) << "the freed slot is taken first";
  EXPECT_NE(again, s);
}

TEST_F(Shm, TheAttachTableHoldsShmsegEntries) {
  int s = get(IPC_PRIVATE, 4096);
  for (int i = 0; i < 128; i++) ASSERT_GT(at(s), 0) << i;
  EXPECT_EQ(at(s), -EMFILE);
  EXPECT_EQ(stat(s).shm_nattch, 128);
  // The refused 129th attach must leave no range in the map, or the check for an empty map below
  // would fail.
  shmexit(td()->td_proc->p_vmspace);
  EXPECT_EQ(stat(s).shm_nattch, 0);
  EXPECT_TRUE(maps[map()].empty());
}

TEST_F(Shm, ForkInheritsAndExitDetaches) {
  int s = get(IPC_PRIVATE, 4096);
  int t = get(IPC_PRIVATE, 8192);
  int64_t va = at(s);
  ASSERT_GT(at(t), 0);
  ASSERT_GT(at(s), 0);

  struct proc child = {};
  struct vmspace child_vm = {};
  child.p_vmspace = &child_vm;
  // The address map's fork copies the shared mappings; the hook copies the table.
  for (auto &[start, r] : maps[map()]) {
    // A copied range holds its own reference, which shmexit(&child_vm) gives back when it removes
    // the range. Without the increment the counts would later fall below 0.
    r.obj->ref_count++;
    maps[&child_vm.vm_map][start] = r;
  }
  // shmfork() adds the child's copies to the counts: 2 + 2 = 4 for s and 1 + 1 = 2 for t.
  shmfork(td()->td_proc, &child);
  EXPECT_EQ(stat(s).shm_nattch, 4);
  EXPECT_EQ(stat(t).shm_nattch, 2);
  ASSERT_EQ(ctl(s, IPC_RMID), 0);
  shmexit(&child_vm);
  EXPECT_EQ(child_vm.vm_shm, nullptr);
  EXPECT_TRUE(maps[&child_vm.vm_map].empty());
  EXPECT_EQ(stat(t).shm_nattch, 1);
  EXPECT_EQ(dt(static_cast<uint32_t>(va)), 0) << "the parent's attachments stay";
  EXPECT_EQ(shmunload(), EBUSY) << "segments exist";
}

TEST_F(Shm, StatusNeedsRead) {
  int s = get(IPC_PRIVATE, 4096, 0200);
  struct ucred *root = td()->td_ucred;
  EXPECT_EQ(ctl(s, IPC_STAT, ua(0x100)), 0) << "the superuser";
  struct ucred owner = *root;
  owner.cr_uid = 0;
  struct shmid_ds ds = stat(s);
  ds.shm_perm.uid = 500;
  ds.shm_perm.mode = 0200;
  memcpy(mem(0x300), &ds, sizeof ds);
  ASSERT_EQ(ctl(s, IPC_SET, ua(0x300)), 0);
  owner.cr_uid = 500;
  // owner is a local, so td_ucred has to point back at root before the test returns and TearDown
  // removes what is left.
  td()->td_ucred = &owner;
  EXPECT_EQ(ctl(s, IPC_STAT, ua(0x100)), -EACCES) << "the owner without read";
  // s is at least 65536, far past the last slot, so SHM_STAT refuses it as an index and
  // permissions play no part.
  EXPECT_EQ(ctl(s, SHM_STAT, ua(0x100)), -EINVAL) << "by index it is an index";
  EXPECT_EQ(ctl(IPCID_TO_IX(s), SHM_STAT, ua(0x100)), -EACCES);
  EXPECT_EQ(at(s), -EACCES);
  EXPECT_EQ(ctl(s, IPC_RMID), 0) << "but administers it";
  td()->td_ucred = root;
}

TEST_F(Shm, TheOldControlCallAndTheModule) {
  int s = get(IPC_PRIVATE, 4096);
  ASSERT_GT(at(s), 0);
  EXPECT_EQ(sys(sys_shmsys, {1, static_cast<uint32_t>(s), IPC_STAT, ua(0x400)}), 0);
  struct oshmid_ds o;
  memcpy(&o, mem(0x400), sizeof o);
  EXPECT_EQ(o.shm_segsz, 4096);
  EXPECT_EQ(o.shm_nattch, 1);
  // The old structure keeps process numbers in 16 bits, so the expected one is cut the same way.
  EXPECT_EQ(o.shm_cpid, static_cast<uint16_t>(td()->td_proc->p_pid));
  EXPECT_EQ(sysvshm_modload(nullptr, MOD_UNLOAD, nullptr), EBUSY);
  EXPECT_EQ(sysvshm_modload(nullptr, MOD_SHUTDOWN, nullptr), 0);
  EXPECT_EQ(sysvshm_modload(nullptr, 7, nullptr), EINVAL);
}

}  // namespace
