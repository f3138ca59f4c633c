#pragma once
// The routing socket's dispatch rows by message type and the statistics
// counting shared by both request paths and by delivery.

#include "netrtsock/rtsock.h"
#include "sys/cdefs.h"
#include "sys/types.h"

// Row flags.
#define RTS_F_LONG 0x01      // legacy requests may exceed 2048 bytes
#define RTS_F_NONCONTIG 0x02 // legacy messages may be built as long chains
#define RTS_F_OWNPERM 0x04   // the handler checks rights per object

struct rts_msgproc_row {
  rts_legacy_proc_t legacy;
  uint8_t legacy_flags;
  rts_idl_proc_t idl;
  uint8_t idl_flags;
};

__BEGIN_DECLS
// The row of a type 0-94 as dispatch sees it: the table's row with any
// handler installed at run time in place of the table's.
struct rts_msgproc_row rts_msgproc(int type);
// Installs handlers for a type (loadable modules and tests); NULL leaves
// the table's own.
void rts_msgproc_set(int type, rts_legacy_proc_t legacy, rts_idl_proc_t idl);

// Statistics of rp (nothing when it has none, the type is above 93 or the
// op above 9).
void rts_count_req(struct rtcb *rp, int outcome, int type, int op, uint32_t len);
void rts_count_sent(struct rtcb *rp, int type, int op, uint32_t len);

// Appends a record to rp's receive buffer and wakes its readers.
void rts_append_record(struct rtcb *rp, struct mbuf *m);

// The thread's routing-update flag.
void rts_mark_update(int op);
void rts_clear_update(void);
__END_DECLS
