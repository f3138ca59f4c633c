#pragma once
// Jails: a subtree of the file system, one IPv4 address and a host name of
// their own for the processes inside, and the checks the rest of the kernel
// asks of them.

#include "sys/cdefs.h"
#include "sys/mutex.h"
#include "sys/queue.h"
#include "sys/taskqueue.h"
#include "sys/types.h"

struct ucred;
struct mount;
struct statfs;
struct thread;
struct vnode;
struct sockaddr;

#define JAIL_MAX 999999  // ids run from 1 to JAIL_MAX - 1
#define JAIL_PATHLEN 1024
#define JAIL_HOSTLEN 256

struct prison {
  list_entry<prison> pr_list;  // allprison, under allprison_mtx
  int32_t pr_id;
  int32_t pr_ref;              // under pr_mtx
  char pr_path[JAIL_PATHLEN];
  struct vnode *pr_root;       // one reference
  char pr_host[JAIL_HOSTLEN];  // under pr_mtx
  uint32_t pr_ip;              // host byte order
  void *pr_linux;              // emulation data, freed with the record
  int32_t pr_securelevel;      // under pr_mtx
  struct task pr_task;         // runs prison_complete
  struct mtx pr_mtx;
};

// The input record of jail (16 bytes).
struct jail {
  uint32_t version;
  uint32_t path;      // user address
  uint32_t hostname;  // user address
  uint32_t ip_number; // host byte order
};
static_assert(sizeof(struct jail) == 16);

// A record of security.jail.list (1,292 bytes).
struct xprison {
  int32_t pr_version;
  int32_t pr_id;
  char pr_path[JAIL_PATHLEN];
  char pr_host[JAIL_HOSTLEN];
  uint32_t pr_ip;
};
static_assert(sizeof(struct xprison) == 1292);
#define XPRISON_VERSION 1

extern struct mtx allprison_mtx;
extern int lastprid;
extern int prisoncount;
extern int jail_socket_unixiproute_only;
extern int jail_sysvipc_allowed;
extern int jail_enforce_statfs;
extern int jail_allow_raw_sockets;
extern int jail_chflags_allowed;

__BEGIN_DECLS
int sys_jail(struct thread *td, const uint32_t *args);
int sys_jail_attach(struct thread *td, const uint32_t *args);
[[nodiscard]] int kern_jail(struct thread *td, const struct jail *j, int seg);
[[nodiscard]] int kern_jail_attach(struct thread *td, int id);
void init_prison(void *);

int jailed(struct ucred *cred);
struct prison *prison_find(int id);  // allprison_mtx held; returns the jail locked
void prison_hold(struct prison *pr);
void prison_free(struct prison *pr);
int prison_check(struct ucred *cred1, struct ucred *cred2);
uint32_t prison_getip(struct ucred *cred);
int prison_ip(struct ucred *cred, int host_order, uint32_t *ip);
void prison_remote_ip(struct ucred *cred, int host_order, uint32_t *ip);
int prison_if(struct ucred *cred, struct sockaddr *sa);
void getcredhostname(struct ucred *cred, char *buf, size_t size);
int prison_canseemount(struct ucred *cred, struct mount *mp);
void prison_enforce_statfs(struct ucred *cred, struct mount *mp, struct statfs *sp);
int prison_priv_check(struct ucred *cred, int priv);
__END_DECLS
