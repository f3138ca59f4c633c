#pragma once
// Live dumps: an image of the running kernel written to a file while the
// system keeps running, and the listeners told when one starts and ends.

#include "sys/cdefs.h"
#include "sys/types.h"

#define LIVE_DUMP_FILE "/var/crash/dump.live"
#define LIVE_DUMP_NONE 0
#define LIVE_DUMP_RUNNING 1
#define LIVE_DUMP_DONE 2
#define DUMP_LISTENERS 16
#define DUMP_REASON_LEN 100
#define LIVE_DUMP_IFSTATE 0x1  // the dump is sensitive to interface-state replication

struct thread;
struct vnode;
struct dumperinfo;

typedef void dump_listener_t(int phase, int flags);

// The live dump's private record of its file.
struct live_scratch_pad {
  struct thread *td;
  struct vnode *vp;
  struct dumperinfo *di;
};

__BEGIN_DECLS
extern int live_dump_state;
extern int live_dump_min_interval;
extern const char *live_dump_file_g;

int dump_listener_register(dump_listener_t *fn);
void dump_report(int phase, int flags);
int kern_request_live_dump_proc(const char *reason);
int kern_do_live_dump(int flags, const char *reason);
int kern_can_do_live_dump(void);
void dump_live(int flags);
// The dump process's main loop, and one pass of it: the pending request,
// if any, is taken and cleared.
void kern_live_dump(void *arg) __dead2;
void kern_live_dump_pass(void);

int file_dumper_init(struct dumperinfo *di, const char *path);
int file_dumper(void *priv, void *virtual_, vm_offset_t physical, off_t offset, size_t length);
int file_dumper_close(struct dumperinfo *di);

// The file layer the live dump writes through.
int live_dump_file_exists(const char *path);
int live_dump_file_create(const char *path, struct vnode **vpp, u_int *blksize);
int live_dump_file_write(struct vnode *vp, const void *data, size_t len);
int live_dump_file_close(struct vnode *vp);
__END_DECLS
