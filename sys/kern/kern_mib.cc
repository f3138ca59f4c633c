// The top of the sysctl tree and the fixed nodes that describe the system:
// names and release, limits, page size, host name, domain name, host ID,
// security level, the POSIX utility limits and structure sizes; and the
// host-identity system calls.

#include "sys/jail.h"
#include "sys/mib.h"

#include "machine/md_var.h"
#include "sys/bio.h"
#include "sys/bootparam.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/smp.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/vmmeter.h"

// The top-level nodes.
SYSCTL_NODE(, CTL_KERN, kern, CTLFLAG_RW, nullptr, "High kernel, proc, limits &c");
// The first argument is the parent, empty for a top-level node. Nodes with a CTL_ constant have a
// fixed number that programs can use directly, while OID_AUTO nodes get theirs at registration and
// are best looked up by name.
SYSCTL_NODE(, CTL_VM, vm, CTLFLAG_RW, nullptr, "Virtual memory");
SYSCTL_NODE(, CTL_VFS, vfs, CTLFLAG_RW, nullptr, "File system");
SYSCTL_NODE(, CTL_NET, net, CTLFLAG_RW, nullptr, "Network, (see socket.h)");
SYSCTL_NODE(, CTL_DEBUG, debug, CTLFLAG_RW, nullptr, "Debugging");
SYSCTL_NODE(_debug, OID_AUTO, sizeof, CTLFLAG_RW, nullptr, "Sizeof various things");
SYSCTL_NODE(, CTL_HW, hw, CTLFLAG_RW, nullptr, "hardware");
SYSCTL_NODE(, CTL_MACHDEP, machdep, CTLFLAG_RW, nullptr, "machine dependent");
SYSCTL_NODE(, CTL_USER, user, CTLFLAG_RW, nullptr, "user-level");
SYSCTL_NODE(, CTL_P1003_1B, p1003_1b, CTLFLAG_RW, nullptr, "p1003_1b, (see p1003_1b.h)");
SYSCTL_NODE(, OID_AUTO, compat, CTLFLAG_RW, nullptr, "Compatibility code");
SYSCTL_NODE(, OID_AUTO, security, CTLFLAG_RW, nullptr, "Security");
SYSCTL_NODE(_security, OID_AUTO, bsd, CTLFLAG_RW, nullptr, "BSD security policy");

char machine[] = "i386";
char machine_arch[] = "i386";
char kern_ident[] = "QUORVAL";
int osreldate = 601000;
// The name of the system outside any jail; jailed processes see and set pr_host of their own
// prison instead.
char hostname[MAXHOSTNAMELEN];
char domainname[MAXHOSTNAMELEN];
uint32_t hostid;
// Changed through sysctl_kern_securelvl under securelevel_mtx, and normally only upwards. A jail
// may hold a higher level of its own, but it never sees one below this.
int securelevel = -1;
int secureconsole = 1;
// When 0, processes in a jail can still read their host name but not change it.
int jail_set_hostname_allowed = 1;
// Nonzero lifts the rule that secure levels may not go down, both for the system and for jails.
int regression_securelevel_nonmonotonic;
uint32_t kernel_debug_flags;

struct mtx securelevel_mtx;
// Runs in the lock stage of start-up, so the mutex is ready before a sysctl request can reach the
// secure level handler.
extern "C" void securelevel_init(void *) { mtx_init(&securelevel_mtx, "securelevel_mtx", nullptr, MTX_DEF); }
SYSINIT(securelevel_mtx, SI_SUB_LOCK, SI_ORDER_MIDDLE, securelevel_init, nullptr);

SYSCTL_STRING(_kern, OID_AUTO, ident, CTLFLAG_RD, kern_ident, 0, "Kernel identifier");
SYSCTL_STRING(_kern, KERN_OSRELEASE, osrelease, CTLFLAG_RD, osrelease, 0, "Operating system release");
// With a null pointer the integer handler reports the number that follows as a constant. The same
// form serves the other fixed values below, which therefore need no variable.
SYSCTL_INT(_kern, KERN_OSREV, osrevision, CTLFLAG_RD, nullptr, 199506, "Operating system revision");
SYSCTL_STRING(_kern, KERN_VERSION, version, CTLFLAG_RD, version, 0, "Kernel version");
SYSCTL_STRING(_kern, KERN_OSTYPE, ostype, CTLFLAG_RD, ostype, 0, "Operating system type");
SYSCTL_INT(_kern, KERN_OSRELDATE, osreldate, CTLFLAG_RD, &osreldate, 0, "Kernel release date");
SYSCTL_INT(_kern, KERN_MAXPROC, maxproc, CTLFLAG_RD | CTLFLAG_TUN, &maxproc, 0, "Maximum number of processes");
SYSCTL_INT(_kern, KERN_MAXPROCPERUID, maxprocperuid, CTLFLAG_RW, &maxprocperuid, 0,
           "Maximum processes allowed per userid");
SYSCTL_INT(_kern, OID_AUTO, maxusers, CTLFLAG_RD | CTLFLAG_TUN, &maxusers, 0, "Hint for kernel tuning");
SYSCTL_INT(_kern, KERN_ARGMAX, argmax, CTLFLAG_RD, nullptr, 262144, "Maximum bytes of argument to execve(2)");
SYSCTL_INT(_kern, KERN_POSIX1, posix1version, CTLFLAG_RD, nullptr, 200112,
           "Version of POSIX attempting to comply to");
SYSCTL_INT(_kern, KERN_NGROUPS, ngroups, CTLFLAG_RD, nullptr, 16,
           "Maximum number of groups a user can belong to");
SYSCTL_INT(_kern, KERN_JOB_CONTROL, job_control, CTLFLAG_RD, nullptr, 1, "Whether job control is available");
SYSCTL_INT(_kern, KERN_SAVED_IDS, saved_ids, CTLFLAG_RD, nullptr, 0,
           "Whether saved set-group/user ID is available");
// Writable, so the real buffer size is passed to bound a new value; the read-only strings above
// pass 0.
SYSCTL_STRING(_kern, KERN_BOOTFILE, bootfile, CTLFLAG_RW, kernelname, sizeof kernelname,
              "Name of kernel file booted");
// 1234 is the usual BSD notation for little-endian order.
SYSCTL_INT(_hw, HW_BYTEORDER, byteorder, CTLFLAG_RD, nullptr, 1234, "System byte order");
SYSCTL_INT(_hw, HW_PAGESIZE, pagesize, CTLFLAG_RD, nullptr, 4096, "System memory page size");
SYSCTL_STRING(_hw, HW_MACHINE, machine, CTLFLAG_RD, machine, 0, "Machine class");
SYSCTL_STRING(_hw, HW_MACHINE_ARCH, machine_arch, CTLFLAG_RD, machine_arch, 0, "System architecture");
SYSCTL_INT(_hw, HW_NCPU, ncpu, CTLFLAG_RD, &mp_ncpus, 0, "Number of active CPUs");

// Memory sizes in bytes. The "long" kinds carry 32 bits, as on i386.
extern "C" int sysctl_hw_physmem(SYSCTL_HANDLER_ARGS) {
  // Maxmem counts pages, so 65536 pages of 4096 bytes are reported as 268435456. The handler gets
  // a local copy because the byte value is stored nowhere.
  uint32_t val = Maxmem * static_cast<uint32_t>(PAGE_SIZE);
  return sysctl_handle_long(oidp, &val, 0, req);
}
SYSCTL_PROC(_hw, HW_PHYSMEM, physmem, CTLTYPE_ULONG | CTLFLAG_RD, nullptr, 0, sysctl_hw_physmem, "LU", "");

extern "C" int sysctl_hw_realmem(SYSCTL_HANDLER_ARGS) {
  uint32_t val = realmem * static_cast<uint32_t>(PAGE_SIZE);
  return sysctl_handle_long(oidp, &val, 0, req);
}
SYSCTL_PROC(_hw, OID_AUTO, realmem, CTLTYPE_ULONG | CTLFLAG_RD, nullptr, 0, sysctl_hw_realmem, "LU", "");

extern "C" int sysctl_hw_usermem(SYSCTL_HANDLER_ARGS) {
  // Wired pages cannot be paged out and are subtracted before the conversion to bytes: 65536 pages
  // with 5536 wired leave 60000, reported as 245760000.
  uint32_t val = (static_cast<uint32_t>(physmem) - cnt.v_wire_count) * static_cast<uint32_t>(PAGE_SIZE);
  return sysctl_handle_long(oidp, &val, 0, req);
}
SYSCTL_PROC(_hw, HW_USERMEM, usermem, CTLTYPE_ULONG | CTLFLAG_RD, nullptr, 0, sysctl_hw_usermem, "LU", "");

// Exports physmem directly, so unlike the three values above this one is in pages, not bytes.
SYSCTL_ULONG(_hw, OID_AUTO, availpages, CTLFLAG_RD, &physmem, 0, "");
SYSCTL_INT(_debug, OID_AUTO, bootverbose, CTLFLAG_RW, &bootverbose, 0, "Control the output of verbose kernel messages");

namespace {

// Serves two names under one node: a request without a thread, credentials or prison works on the
// global hostname, any other on the prison's own copy.
int sysctl_hostname(SYSCTL_HANDLER_ARGS) {
  struct prison *pr = req->td != nullptr && req->td->td_ucred != nullptr ? req->td->td_ucred->cr_prison : nullptr;
  if (pr == nullptr) return sysctl_handle_string(oidp, hostname, sizeof hostname, req);
  // Tested before any data is moved, so a refused write changes nothing; a plain read passes
  // because newptr is null.
  if (req->newptr != nullptr && !jail_set_hostname_allowed) return EPERM;
  char name[MAXHOSTNAMELEN];
  mtx_lock(&pr->pr_mtx);
  // The name goes through a local buffer because the string handler may touch user memory and
  // sleep, which is not allowed while holding pr_mtx.
  memcpy(name, pr->pr_host, sizeof name);
  mtx_unlock(&pr->pr_mtx);
  int error = sysctl_handle_string(oidp, name, sizeof name, req);
  // Stored only when new data was supplied and copied in without error, so a failed write leaves
  // the prison's name as it was.
  if (error == 0 && req->newptr != nullptr) {
    mtx_lock(&pr->pr_mtx);
    memcpy(pr->pr_host, name, sizeof name);
    mtx_unlock(&pr->pr_mtx);
  }
  return error;
}

// Reads report the effective level; writes raise the prison's level for a jailed caller and the
// global one otherwise. With the system at 1 and a jail at 0, the jail reads 1, is refused 0 with
// EPERM, and by writing 2 raises only itself.
int sysctl_kern_securelvl(SYSCTL_HANDLER_ARGS) {
  (void)arg1;
  (void)arg2;
  struct prison *pr = req->td != nullptr && req->td->td_ucred != nullptr ? req->td->td_ucred->cr_prison : nullptr;
  int level = securelevel;
  if (pr != nullptr) {
    mtx_lock(&pr->pr_mtx);
    // The stricter of the two levels applies, so a jail is never shown less than the system's own
    // level.
    if (pr->pr_securelevel > level) level = pr->pr_securelevel;
    mtx_unlock(&pr->pr_mtx);
  }
  // The handler overwrites level with the requested value, so the level in force is kept aside for
  // the comparison below.
  int shown = level;
  int error = sysctl_handle_int(oidp, &level, 0, req);
  if (error || req->newptr == nullptr) return error;
  if (pr != nullptr) {
    mtx_lock(&pr->pr_mtx);
    if (!regression_securelevel_nonmonotonic && level < shown) {
      mtx_unlock(&pr->pr_mtx);
      return EPERM;
    }
    pr->pr_securelevel = level;
    mtx_unlock(&pr->pr_mtx);
    return 0;
  }
  mtx_lock(&securelevel_mtx);
  // Compared with the variable itself rather than with the value read earlier, since another
  // writer may have raised it before the lock was taken.
  if (!regression_securelevel_nonmonotonic && level < securelevel) {
    mtx_unlock(&securelevel_mtx);
    return EPERM;
  }
  securelevel = level;
  mtx_unlock(&securelevel_mtx);
  return 0;
}

int sysctl_kern_secureconsole(SYSCTL_HANDLER_ARGS) {
  (void)arg1;
  (void)arg2;
  // The handler works on a copy, so a failed copy from the caller leaves secureconsole unchanged.
  // Unlike the secure level, this value may move in either direction.
  int v = secureconsole;
  int error = sysctl_handle_int(oidp, &v, 0, req);
  if (error || req->newptr == nullptr) return error;
  secureconsole = v;
  return 0;
}

}  // namespace

// CTLFLAG_PRISON admits writes from inside a jail. That fits this node and the secure level
// because their handlers redirect a jailed write to the prison's own record; secureconsole has no
// per-jail value and lacks the flag.
SYSCTL_PROC(_kern, KERN_HOSTNAME, hostname, CTLTYPE_STRING | CTLFLAG_RW | CTLFLAG_PRISON, nullptr, 0,
            sysctl_hostname, "A", "Hostname");
SYSCTL_PROC(_kern, KERN_SECURELVL, securelevel, CTLTYPE_INT | CTLFLAG_RW | CTLFLAG_PRISON, nullptr, 0,
            sysctl_kern_securelvl, "I", "Current secure level");
SYSCTL_PROC(_kern, OID_AUTO, secureconsole, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_kern_secureconsole, "I",
            "Current security of console");
SYSCTL_STRING(_kern, KERN_NISDOMAINNAME, domainname, CTLFLAG_RW, domainname, sizeof domainname,
              "Name of the current YP/NIS domain");
SYSCTL_ULONG(_kern, KERN_HOSTID, hostid, CTLFLAG_RW, &hostid, 0, "Host ID");

// The POSIX utility limits; none is set in this system.
SYSCTL_STRING(_user, 1, cs_path, CTLFLAG_RD, const_cast<char *>(""), 0, "PATH that finds all the standard utilities");
// The null pointer makes each of these a constant, here 0. The explicit numbers are the fixed
// identifiers under CTL_USER and must not be reordered.
SYSCTL_INT(_user, 2, bc_base_max, CTLFLAG_RD, nullptr, 0, "Max ibase/obase values in bc(1)");
SYSCTL_INT(_user, 3, bc_dim_max, CTLFLAG_RD, nullptr, 0, "Max array size in bc(1)");
SYSCTL_INT(_user, 4, bc_scale_max, CTLFLAG_RD, nullptr, 0, "Max scale value in bc(1)");
SYSCTL_INT(_user, 5, bc_string_max, CTLFLAG_RD, nullptr, 0, "Max string length in bc(1)");
SYSCTL_INT(_user, 6, coll_weights_max, CTLFLAG_RD, nullptr, 0, "Maximum number of weights assigned to an LC_COLLATE locale entry");
SYSCTL_INT(_user, 7, expr_nest_max, CTLFLAG_RD, nullptr, 0, "");
SYSCTL_INT(_user, 8, line_max, CTLFLAG_RD, nullptr, 0, "Max length (bytes) of a text-processing utility's input line");
SYSCTL_INT(_user, 9, re_dup_max, CTLFLAG_RD, nullptr, 0, "Maximum number of repeats of a regexp permitted");
SYSCTL_INT(_user, 10, posix2_version, CTLFLAG_RD, nullptr, 0, "The version of POSIX 1003.2 with which the system attempts to comply");
SYSCTL_INT(_user, 11, posix2_c_bind, CTLFLAG_RD, nullptr, 0, "Whether C development supports the C bindings option");
SYSCTL_INT(_user, 12, posix2_c_dev, CTLFLAG_RD, nullptr, 0, "Whether system supports the C development utilities option");
SYSCTL_INT(_user, 13, posix2_char_term, CTLFLAG_RD, nullptr, 0, "");
SYSCTL_INT(_user, 14, posix2_fort_dev, CTLFLAG_RD, nullptr, 0, "Whether system supports FORTRAN development utilities");
SYSCTL_INT(_user, 15, posix2_fort_run, CTLFLAG_RD, nullptr, 0, "Whether system supports FORTRAN runtime utilities");
SYSCTL_INT(_user, 16, posix2_localedef, CTLFLAG_RD, nullptr, 0, "Whether system supports creation of locales");
SYSCTL_INT(_user, 17, posix2_sw_dev, CTLFLAG_RD, nullptr, 0, "Whether system supports software development utilities");
SYSCTL_INT(_user, 18, posix2_upe, CTLFLAG_RD, nullptr, 0, "Whether system supports the user portability utilities");
SYSCTL_INT(_user, 19, stream_max, CTLFLAG_RD, nullptr, 0, "Min Maximum number of streams a process may have open at one time");
SYSCTL_INT(_user, 20, tzname_max, CTLFLAG_RD, nullptr, 0, "Min Maximum number of types supported for timezone names");

// Structure sizes of this build. The user-visible process record has its
// i386 size on every target.
constexpr int kKinfoProcSize = 768;
// These sizes are fixed when the kernel is built and are passed as constants, so they follow the
// structure definitions without further upkeep.
SYSCTL_INT(_debug_sizeof, OID_AUTO, bio, CTLFLAG_RD, nullptr, sizeof(struct bio), "sizeof(struct bio)");
SYSCTL_INT(_debug_sizeof, OID_AUTO, buf, CTLFLAG_RD, nullptr, sizeof(struct buf), "sizeof(struct buf)");
SYSCTL_INT(_debug_sizeof, OID_AUTO, proc, CTLFLAG_RD, nullptr, sizeof(struct proc), "sizeof(struct proc)");
SYSCTL_INT(_debug_sizeof, OID_AUTO, kinfo_proc, CTLFLAG_RD, nullptr, kKinfoProcSize, "sizeof(struct kinfo_proc)");

// ---- host identity calls ------------------------------------------------

namespace {
// System call arguments carry user addresses as 32-bit numbers. Going through uintptr_t
// zero-extends them to the pointer width of the target.
void *uptr(uint32_t a) { return reinterpret_cast<void *>(static_cast<uintptr_t>(a)); }
}  // namespace

// Goes through the sysctl tree instead of reading hostname, so that a jailed caller gets its
// prison's name from sysctl_hostname. The argument 1 after &len says that the length lives in
// kernel memory, not in the caller's.
extern "C" int ogethostname(struct thread *td, struct gethostname_args *uap) {
  int name[2] = {CTL_KERN, KERN_HOSTNAME};
  size_t len = uap->len;
  mtx_lock(&Giant);
  int error = userland_sysctl(td, name, 2, uptr(uap->hostname), &len, 1, nullptr, 0, nullptr, 0);
  mtx_unlock(&Giant);
  return error;
}

// Has no privilege test of its own: permission for the write is decided on the sysctl path,
// including the jail rule in sysctl_hostname.
extern "C" int osethostname(struct thread *td, struct gethostname_args *uap) {
  int name[2] = {CTL_KERN, KERN_HOSTNAME};
  mtx_lock(&Giant);
  int error = userland_sysctl(td, name, 2, nullptr, nullptr, 0, uptr(uap->hostname), uap->len, nullptr, 0);
  mtx_unlock(&Giant);
  return error;
}

extern "C" int ogethostid(struct thread *td, void *) {
  // The result register is signed, so a host ID of 0xffffffff comes back as -1.
  td->td_retval[0] = static_cast<int32_t>(hostid);
  return 0;
}

extern "C" int osethostid(struct thread *td, struct sethostid_args *uap) {
  // Privilege is tested before Giant is taken, so a refused caller can return without unlocking.
  int error = suser(td);
  if (error) return error;
  mtx_lock(&Giant);
  hostid = static_cast<uint32_t>(uap->hostid);
  mtx_unlock(&Giant);
  return 0;
}

// Quotas of this form are not implemented.
extern "C" int oquota(struct thread *, void *) { return ENOSYS; }

extern "C" int getdomainname(struct thread *, struct getdomainname_args *uap) {
  mtx_lock(&Giant);
  size_t n = strlen(domainname) + 1;
  // The count includes the terminating NUL, so "lab" needs 4 bytes. With a len of 10 those 4 are
  // copied; with a len of 2 only "la" is. The sign test comes first because a negative len would
  // turn into a huge size_t.
  if (uap->len >= 0 && n > static_cast<size_t>(uap->len)) n = static_cast<size_t>(uap->len);
  int error = uap->len < 0 ? EINVAL : copyout(domainname, uptr(uap->domainname), n);
  mtx_unlock(&Giant);
  return error;
}

extern "C" int setdomainname(struct thread *td, struct getdomainname_args *uap) {
  int error = suser(td);
  if (error) return error;
  // The upper bound keeps one byte free for the terminator: the largest accepted len is
  // MAXHOSTNAMELEN - 1, which puts the NUL in the last element. len does not have to count a NUL.
  if (uap->len < 0 || uap->len > static_cast<int32_t>(sizeof domainname) - 1) return EINVAL;
  mtx_lock(&Giant);
  error = copyin(uptr(uap->domainname), domainname, static_cast<size_t>(uap->len));
  // Needed because the copied bytes may lack a NUL. It also runs when copyin has failed, so the
  // string still ends inside the array.
  domainname[uap->len] = '\0';
  mtx_unlock(&Giant);
  return error;
}

// Fills five adjacent fields of SYS_NMLN bytes in user memory: system type, host name, release,
// version and machine. Four come through the sysctl tree, which gives a jailed caller its own host
// name; the version is copied byte by byte. After an error, fields already written stay written.
extern "C" int uname(struct thread *td, struct uname_args *uap) {
  char *base = static_cast<char *>(uptr(uap->name));
  struct field {
    int a, b;
    int at;
  };
  static constexpr field fields[] = {
      {CTL_KERN, KERN_OSTYPE, 0}, {CTL_KERN, KERN_HOSTNAME, SYS_NMLN}, {CTL_KERN, KERN_OSRELEASE, 2 * SYS_NMLN}};
  int error = 0;
  mtx_lock(&Giant);
  auto get = [&](int a, int b, int at) {
    int name[2] = {a, b};
    // Set afresh on each call because userland_sysctl can store the actual length back into it.
    size_t len = SYS_NMLN;
    int e = userland_sysctl(td, name, 2, base + at, &len, 1, nullptr, 0, nullptr, 0);
    // Ends the field even when the value fills it completely. The byte lies in user memory, so the
    // store goes through subyte, and a nonzero result means the address was bad.
    if (e == 0 && subyte(base + at + SYS_NMLN - 1, 0) != 0) e = EFAULT;
    return e;
  };
  for (const field &f : fields) {
    error = get(f.a, f.b, f.at);
    // Every exit after this point goes through the label at the end, since Giant is held and must
    // be released.
    if (error) goto out;
  }
  {
    // The version field: from the '#' of the build number to the ':'.
    const char *us = strchr(version, '#');
    // A version string without '#' is copied from its beginning instead.
    if (us == nullptr) us = version;
    char *p = base + 3 * SYS_NMLN;
    // A version containing "#3: Mon" yields "#3". Stopping at SYS_NMLN - 1 characters leaves room
    // for the terminator, which goes where p ends up.
    for (int n = 0; *us != '\0' && *us != ':' && n < SYS_NMLN - 1; n++, us++, p++) {
      if (subyte(p, *us) != 0) {
        error = EFAULT;
        goto out;
      }
    }
    if (subyte(p, 0) != 0) {
      error = EFAULT;
      goto out;
    }
  }
  // The last field needs no jump: its result, good or bad, falls through to the unlock and is
  // returned.
  error = get(CTL_HW, HW_MACHINE, 4 * SYS_NMLN);
out:
  mtx_unlock(&Giant);
  return error;
}
