// Devfs rules and rulesets. A ruleset is a numbered list of rules sorted by
// rule number; a mount uses at most one, applied to every entry population
// makes, and any rule or ruleset can be applied to a whole mount on demand.
// Rulesets live while they hold rules or are referenced by a mount or by a
// rule that includes them.

#include "fs/devfs/devfs_rule.h"

#include "fs/devfs/devfs.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/sx.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

// Keeps the rules that mounts apply to their entries and answers the ioctls that edit, list and
// apply them. A command enters through devfs_rules_ioctl, which checks privilege and takes the
// rules lock exclusively before the dispatcher touches the lists. devfs_rules_apply takes the lock
// shared, because it reads the rules and changes only the entry. Both lists stay sorted by number,
// which the next-item commands and the order of application rely on. Code that drops a rule or a
// reference calls the reaper afterwards.
MALLOC_DEFINE(M_DEVFSRULE, "DEVFS_RULE", "DEVFS rules");

// The command numbers encode the size of their argument: 0xec in the rule commands is 236, the
// size of struct devfs_rule. A change to that struct would change the numbers, and the build stops
// here instead of callers breaking silently.
static_assert(DEVFSIO_RADD == 0xc0ec4400u && DEVFSIO_RDEL == 0x80044401u);
static_assert(DEVFSIO_RAPPLY == 0x80ec4402u && DEVFSIO_RAPPLYID == 0x80044403u);
static_assert(DEVFSIO_RGETNEXT == 0xc0ec4404u && DEVFSIO_SUSE == 0x8002440au);
static_assert(DEVFSIO_SAPPLY == 0x8002440bu && DEVFSIO_SGETNEXT == 0xc002440cu);

struct devfs_ruleset;

struct devfs_rule_node {
  tailq_entry<devfs_rule_node> dk_list;
  struct devfs_ruleset *dk_ruleset;
  struct devfs_rule dk_rule;
};
using rule_list = tailq<devfs_rule_node, &devfs_rule_node::dk_list>;

struct devfs_ruleset {
  tailq_entry<devfs_ruleset> ds_list;
  tailq_head<devfs_rule_node> ds_rules;
  uint16_t ds_number;
  int ds_refcount;
};
using ruleset_list = tailq<devfs_ruleset, &devfs_ruleset::ds_list>;

SYSCTL_DECL(_vfs_devfs);
// With the default of 1, an include runs the included ruleset at depth 0, where further includes
// are skipped. The bound is also what ends the recursion when rulesets include each other.
static u_int devfs_rule_depth = 1;
SYSCTL_UINT(_vfs_devfs, OID_AUTO, rule_depth, CTLFLAG_RW, &devfs_rule_depth, 0,
            "Max depth of ruleset include");

namespace {

ruleset_list devfs_rulesets = {{nullptr, &devfs_rulesets.tqh_first}};
struct sx sx_rules;
bool sx_rules_ready;

constexpr int kNotHandled = -3;
constexpr uint16_t kAutoStep = 100;

void devfs_rules_init(void *) {
  if (sx_rules_ready) return;
  sx_init(&sx_rules, "DEVFS ruleset lock");
  sx_rules_ready = true;
}
SYSINIT(devfs_rules, SI_SUB_DEVFS, SI_ORDER_FIRST, devfs_rules_init, nullptr);

// Rule ioctls can come before the start-up records ran only in tests.
struct sx *rules_lock() {
  devfs_rules_init(nullptr);
  return &sx_rules;
}

rule_list &rules_of(devfs_ruleset *ds) { return rule_list::of(ds->ds_rules); }

devfs_ruleset *devfs_ruleset_bynum(uint16_t rsnum) {
  for (devfs_ruleset *ds = devfs_rulesets.first(); ds != nullptr; ds = ruleset_list::next(ds))
    if (ds->ds_number == rsnum) return ds;
  return nullptr;
}

devfs_ruleset *devfs_ruleset_create(uint16_t rsnum) {
  auto *ds = static_cast<devfs_ruleset *>(
      malloc(sizeof(devfs_ruleset), M_DEVFSRULE, M_WAITOK | M_ZERO));
  ds->ds_number = rsnum;
  rules_of(ds).init();
  // Inserts before the first higher number: with 5 and 20 present, 10 goes in front of 20. Callers
  // have already checked that the number is not taken.
  for (devfs_ruleset *s = devfs_rulesets.first(); s != nullptr; s = ruleset_list::next(s))
    if (s->ds_number > rsnum) {
      ruleset_list::insert_before(s, ds);
      return ds;
    }
  devfs_rulesets.insert_tail(ds);
  return ds;
}

// Does nothing to a ruleset that still has rules or references, so callers need not test first.
// After the call ds may be freed and must not be used.
void devfs_ruleset_reap(devfs_ruleset *ds) {
  if (!rules_of(ds).empty() || ds->ds_refcount != 0) return;
  devfs_rulesets.remove(ds);
  free(ds, M_DEVFSRULE);
}

devfs_rule_node *devfs_rule_byid(uint32_t rid) {
  devfs_ruleset *ds = devfs_ruleset_bynum(rid2rsn(rid));
  if (ds == nullptr) return nullptr;
  for (devfs_rule_node *dk = rules_of(ds).first(); dk != nullptr; dk = rule_list::next(dk)) {
    if (rid2rn(dk->dk_rule.dr_id) == rid2rn(rid)) return dk;
    if (rid2rn(dk->dk_rule.dr_id) > rid2rn(rid)) break;
  }
  return nullptr;
}

// An id without a ruleset part names the mount's ruleset.
uint32_t devfs_rid_input(uint32_t rid, const devfs_mnt *dm) {
  // With ruleset 5 on the mount, rid 100 becomes 0x00050064. If the mount has no ruleset either,
  // the ruleset part stays 0.
  if (rid2rsn(rid) == 0) return mkrid(dm->dm_ruleset, rid2rn(rid));
  return rid;
}

int devfs_rule_insert(struct devfs_rule *dr) {
  devfs_ruleset *dsi = nullptr;
  if (dr->dr_iacts & DRA_INCSET) {
    // The included ruleset is looked up before anything is created, so a failure with ESRCH leaves
    // no empty ruleset behind.
    dsi = devfs_ruleset_bynum(dr->dr_incset);
    if (dsi == nullptr) return ESRCH;
  }
  devfs_ruleset *ds = devfs_ruleset_bynum(rid2rsn(dr->dr_id));
  if (ds == nullptr) ds = devfs_ruleset_create(rid2rsn(dr->dr_id));
  uint16_t rn = rid2rn(dr->dr_id);
  if (rn == 0) {
    // Rule number 0 asks for a number one step after the last rule: 100 in an empty ruleset, 300
    // after 200. The sum is done in 32 bits so that 65500 + 100 = 65600 is seen as out of range
    // instead of wrapping to 64.
    devfs_rule_node *last = rules_of(ds).empty() ? nullptr : rules_of(ds).last();
    uint32_t next = last == nullptr ? kAutoStep : rid2rn(last->dk_rule.dr_id) + uint32_t(kAutoStep);
    if (next > 0xffff) {
      devfs_ruleset_reap(ds);
      return ERANGE;
    }
    rn = static_cast<uint16_t>(next);
  }
  auto *dk = static_cast<devfs_rule_node *>(
      malloc(sizeof(devfs_rule_node), M_DEVFSRULE, M_WAITOK | M_ZERO));
  dk->dk_ruleset = ds;
  if (dsi != nullptr) dsi->ds_refcount++;
  dk->dk_rule = *dr;
  dk->dk_rule.dr_id = mkrid(ds->ds_number, rn);
  for (devfs_rule_node *k = rules_of(ds).first(); k != nullptr; k = rule_list::next(k))
    if (rid2rn(k->dk_rule.dr_id) > rn) {
      rule_list::insert_before(k, dk);
      return 0;
    }
  rules_of(ds).insert_tail(dk);
  return 0;
}

int devfs_rule_delete(devfs_rule_node *dk) {
  // The include's reference goes first, while dk is still linked. If a ruleset includes itself,
  // its list is then not yet empty, and the first reap leaves it for the second one below.
  if (dk->dk_rule.dr_iacts & DRA_INCSET) {
    devfs_ruleset *dsi = devfs_ruleset_bynum(dk->dk_rule.dr_incset);
    KASSERT(dsi != nullptr, ("devfs_rule_delete: included ruleset gone"));
    dsi->ds_refcount--;
    devfs_ruleset_reap(dsi);
  }
  devfs_ruleset *ds = dk->dk_ruleset;
  rules_of(ds).remove(dk);
  devfs_ruleset_reap(ds);
  free(dk, M_DEVFSRULE);
  return 0;
}

struct cdev *entry_device(const devfs_dirent *de) {
  // Null for an entry without a device, and also for one whose record is no longer active, so
  // rules do not match on a withdrawn device.
  if (de->de_cdp == nullptr || (de->de_cdp->cdp_flags & CDP_ACTIVE) == 0) return nullptr;
  return &de->de_cdp->cdp_c;
}

bool devfs_rule_matchpath(const struct devfs_rule *dr, const devfs_dirent *de) {
  const char *name;
  if (struct cdev *dev = entry_device(de); dev != nullptr)
    name = dev->si_name;
  else if (de->de_dirent->d_type == DT_DIR || de->de_dirent->d_type == DT_LNK)
    name = de->de_dirent->d_name;
  else
    return false;
  // A device is matched by its si_name, a directory or link by its own entry name. With flags 0 a
  // wildcard also matches a slash, so "a*" matches a device named "a/b".
  return fnmatch(dr->dr_pathptrn, name, 0) == 0;
}

bool devfs_rule_match(const struct devfs_rule *dr, const devfs_dirent *de) {
  // Both conditions must hold if both are set, and a rule without conditions matches every entry.
  // One bit shared by dr_dswflags and the driver's flags is enough.
  if (dr->dr_icond & DRC_DSWFLAGS) {
    struct cdev *dev = entry_device(de);
    if (dev == nullptr || dev->si_devsw == nullptr ||
        (dev->si_devsw->d_flags & dr->dr_dswflags) == 0)
      return false;
  }
  if ((dr->dr_icond & DRC_PATHPTRN) && !devfs_rule_matchpath(dr, de)) return false;
  return true;
}

void devfs_ruleset_applyde(devfs_ruleset *ds, devfs_dirent *de, u_int depth);

void devfs_rule_run(const struct devfs_rule *dr, devfs_dirent *de, u_int depth) {
  if (!devfs_rule_match(dr, de)) return;
  if (dr->dr_iacts & DRA_BACTS) {
    // With both bits set, the unhide comes last and the entry ends up visible.
    if (dr->dr_bacts & DRB_HIDE) de->de_flags |= DE_WHITEOUT;
    if (dr->dr_bacts & DRB_UNHIDE) de->de_flags &= ~DE_WHITEOUT;
  }
  if (dr->dr_iacts & DRA_UID) de->de_uid = dr->dr_uid;
  if (dr->dr_iacts & DRA_GID) de->de_gid = dr->dr_gid;
  if (dr->dr_iacts & DRA_MODE) de->de_mode = dr->dr_mode;
  if ((dr->dr_iacts & DRA_INCSET) && depth > 0) {
    devfs_ruleset *ds = devfs_ruleset_bynum(dr->dr_incset);
    KASSERT(ds != nullptr, ("devfs_rule_run: included ruleset gone"));
    devfs_ruleset_applyde(ds, de, depth - 1);
  }
}

void devfs_ruleset_applyde(devfs_ruleset *ds, devfs_dirent *de, u_int depth) {
  // Rules run in ascending number and later ones overwrite earlier ones: if rule 100 hides an
  // entry and rule 200 unhides it, the entry is visible.
  for (devfs_rule_node *dk = rules_of(ds).first(); dk != nullptr; dk = rule_list::next(dk))
    devfs_rule_run(&dk->dk_rule, de, depth);
}

// Depth first: an entry's own entries before the entry.
void devfs_rule_applyde_recursive(const struct devfs_rule *dr, devfs_dirent *de) {
  for (devfs_dirent *e = devfs_dlist::of(de->de_dlist).first(); e != nullptr;
       e = devfs_dlist::next(e)) {
    // The dot entries get the rule themselves but are not descended into.
    if (e->de_flags & (DE_DOT | DE_DOTDOT)) {
      devfs_rule_run(dr, e, devfs_rule_depth);
      continue;
    }
    devfs_rule_applyde_recursive(dr, e);
  }
  devfs_rule_run(dr, de, devfs_rule_depth);
}

void devfs_rule_applydm(const struct devfs_rule *dr, devfs_mnt *dm) {
  devfs_rule_applyde_recursive(dr, dm->dm_rootdir);
}

void devfs_ruleset_applydm(devfs_ruleset *ds, devfs_mnt *dm) {
  for (devfs_rule_node *dk = rules_of(ds).first(); dk != nullptr; dk = rule_list::next(dk))
    devfs_rule_applydm(&dk->dk_rule, dm);
}

void devfs_ruleset_use(uint16_t rsnum, devfs_mnt *dm) {
  devfs_ruleset *ds = devfs_ruleset_bynum(rsnum);
  if (ds == nullptr) ds = devfs_ruleset_create(rsnum);
  // The new reference comes first: choosing the ruleset already in use must
  // not reap it in between.
  ds->ds_refcount++;
  if (dm->dm_ruleset != 0) {
    devfs_ruleset *cur = devfs_ruleset_bynum(dm->dm_ruleset);
    KASSERT(cur != nullptr, ("devfs_ruleset_use: the mount's ruleset is gone"));
    cur->ds_refcount--;
    devfs_ruleset_reap(cur);
  }
  dm->dm_ruleset = rsnum;
}

int check_rule(const struct devfs_rule *dr) {
  return dr->dr_magic == DEVFS_MAGIC ? 0 : ERPCMISMATCH;
}

int rules_ioctl_locked(devfs_mnt *dm, u_long cmd, void *data) {
  switch (cmd) {
    case DEVFSIO_RADD: {
      auto *dr = static_cast<struct devfs_rule *>(data);
      if (int error = check_rule(dr); error != 0) return error;
      dr->dr_id = devfs_rid_input(dr->dr_id, dm);
      // A request for an automatic number passes this test, because no stored rule has number 0.
      if (devfs_rule_byid(dr->dr_id) != nullptr) return EEXIST;
      if (rid2rsn(dr->dr_id) == 0) return EIO;
      return devfs_rule_insert(dr);
    }
    case DEVFSIO_RDEL: {
      uint32_t rid = devfs_rid_input(*static_cast<uint32_t *>(data), dm);
      devfs_rule_node *dk = devfs_rule_byid(rid);
      if (dk == nullptr) return ENOENT;
      return devfs_rule_delete(dk);
    }
    case DEVFSIO_RAPPLY: {
      auto *dr = static_cast<struct devfs_rule *>(data);
      if (int error = check_rule(dr); error != 0) return error;
      // The rule is applied without being stored. Its include is checked first, because
      // devfs_rule_run asserts that the included ruleset exists.
      struct devfs_rule copy = *dr;
      copy.dr_id = devfs_rid_input(copy.dr_id, dm);
      if ((copy.dr_iacts & DRA_INCSET) && devfs_ruleset_bynum(copy.dr_incset) == nullptr)
        return ESRCH;
      devfs_rule_applydm(&copy, dm);
      return 0;
    }
    case DEVFSIO_RAPPLYID: {
      uint32_t rid = devfs_rid_input(*static_cast<uint32_t *>(data), dm);
      devfs_rule_node *dk = devfs_rule_byid(rid);
      if (dk == nullptr) return ENOENT;
      devfs_rule_applydm(&dk->dk_rule, dm);
      return 0;
    }
    case DEVFSIO_RGETNEXT: {
      auto *dr = static_cast<struct devfs_rule *>(data);
      if (int error = check_rule(dr); error != 0) return error;
      // The id is the position of the last rule seen: with rules 100 and 200, number 0 returns
      // 100, 100 returns 200, and 200 ends with ENOENT. The returned rule carries its full id, so
      // it can be passed straight back in.
      uint32_t rid = devfs_rid_input(dr->dr_id, dm);
      devfs_ruleset *ds = devfs_ruleset_bynum(rid2rsn(rid));
      if (ds == nullptr) return ENOENT;
      for (devfs_rule_node *dk = rules_of(ds).first(); dk != nullptr; dk = rule_list::next(dk))
        if (rid2rn(dk->dk_rule.dr_id) > rid2rn(rid)) {
          *dr = dk->dk_rule;
          return 0;
        }
      return ENOENT;
    }
    case DEVFSIO_SUSE:
      devfs_ruleset_use(*static_cast<uint16_t *>(data), dm);
      return 0;
    case DEVFSIO_SAPPLY: {
      uint16_t rsnum = *static_cast<uint16_t *>(data);
      if (rsnum == 0) rsnum = dm->dm_ruleset;
      devfs_ruleset *ds = devfs_ruleset_bynum(rsnum);
      if (ds == nullptr) return ESRCH;
      devfs_ruleset_applydm(ds, dm);
      return 0;
    }
    case DEVFSIO_SGETNEXT: {
      auto *rsnum = static_cast<uint16_t *>(data);
      for (devfs_ruleset *ds = devfs_rulesets.first(); ds != nullptr; ds = ruleset_list::next(ds))
        if (ds->ds_number > *rsnum) {
          *rsnum = ds->ds_number;
          return 0;
        }
      return ENOENT;
    }
    default:
      return kNotHandled;
  }
}

}  // namespace

int devfs_rules_ioctl(devfs_mnt *dm, u_long cmd, void *data, struct thread *td) {
  if (int error = suser(td); error != 0) return error;
  sx_xlock(rules_lock());
  int error = rules_ioctl_locked(dm, cmd, data);
  sx_xunlock(rules_lock());
  return error;
}

void devfs_rules_apply(devfs_mnt *dm, devfs_dirent *de) {
  if (dm->dm_ruleset == 0) return;
  sx_slock(rules_lock());
  if (devfs_ruleset *ds = devfs_ruleset_bynum(dm->dm_ruleset); ds != nullptr)
    devfs_ruleset_applyde(ds, de, devfs_rule_depth);
  sx_sunlock(rules_lock());
}

void devfs_rules_cleanup(devfs_mnt *dm) {
  sx_xlock(rules_lock());
  if (dm->dm_ruleset != 0) {
    if (devfs_ruleset *ds = devfs_ruleset_bynum(dm->dm_ruleset); ds != nullptr) {
      ds->ds_refcount--;
      devfs_ruleset_reap(ds);
    }
    dm->dm_ruleset = 0;
  }
  sx_xunlock(rules_lock());
}
