#pragma once
// The process file system: every process as a directory of files that show
// its status, command line, map and limits, and through which a debugger
// reads and writes its memory and registers and controls it.

#include "fs/pseudofs/pseudofs.h"

extern struct pfs_info procfs_info;
extern struct vfsconf procfs_vfsconf;

// The procfs flags byte (p_pfsflags).
#define PF_LINGER 0x01  // stop events survive the last close of "mem"

// Visibility and attributes.
int procfs_notsystem(struct thread *td, struct proc *p, struct pfs_node *pn);
int procfs_candebug(struct thread *td, struct proc *p, struct pfs_node *pn);
int procfs_providermarked(struct thread *td, struct proc *p, struct pfs_node *pn);
int procfs_originmarked(struct thread *td, struct proc *p, struct pfs_node *pn);
int procfs_attr(struct thread *td, struct proc *p, struct pfs_node *pn, struct vattr *vap);

// Fill handlers.
pfs_fill_t procfs_docurproc, procfs_doprocfile, procfs_doprocdevid, procfs_doprocdevprefix, procfs_doprocproviderid,
    procfs_doprocproviderprefix, procfs_doprocoriginid, procfs_doproctype, procfs_doprocrlimit, procfs_doprocstatus,
    procfs_doproccmdline, procfs_doprocmap, procfs_doprocmem, procfs_doprocregs, procfs_doprocfpregs,
    procfs_doprocdbregs, procfs_doprocnote, procfs_doprocctl;

// "mem"'s ioctl and last-close handlers.
int procfs_ioctl(struct thread *td, struct proc *p, struct pfs_node *pn, u_long cmd, void *data);
int procfs_close(struct thread *td, struct proc *p, struct pfs_node *pn);

// Attach, detach, step, run and wait on a process.
enum procfs_ctl_op : int { PROCFS_CTL_ATTACH = 1, PROCFS_CTL_DETACH, PROCFS_CTL_STEP, PROCFS_CTL_RUN, PROCFS_CTL_WAIT };
[[nodiscard]] int procfs_control(struct thread *td, struct proc *p, int op);
