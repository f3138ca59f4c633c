#pragma once
// The board's SMBus as the platform code sees it: one read, one write and
// one statistics operation, filled in by whichever host controller driver
// attached.

#include "sys/cdefs.h"

#include <cstdint>

// Transfer flags.
constexpr int SMB_F_BYTE = 0x04;   // receive/send byte: no command byte
constexpr int SMB_F_FIXED = 0x08;  // the command stays; a count of 1 or 2 (a word)
constexpr int SMB_F_QUIET = 0x10;  // no message on failure

// Errors of the host protocol layer.
constexpr int SMB_EBUSERR = 0x01, SMB_ENOACK = 0x04, SMB_ECOLLI = 0x08, SMB_EABORT = 0x10, SMB_ETIMEOUT = 0x20,
              SMB_EBUSY = 0x40;

struct smb_ctlr_stats {
  uint32_t busy_timeouts;
  uint32_t busy_loops;  // the longest busy wait seen
  uint32_t bytes_read;
  uint32_t bytes_written;
  uint32_t ack_timeouts;
  uint32_t target_timeouts;
  uint32_t xmit_failures;
  uint32_t collisions;
};
static_assert(sizeof(struct smb_ctlr_stats) == 32);

struct smb_request;

typedef int smb_xfer_t(uint8_t addr, uint8_t cmd, int flags, int count, uint8_t *buf);
typedef int smb_group_t(int group);
typedef int smb_recovery_t(const struct smb_request *req, uint8_t cmd, int count, uint8_t *data, int is_read);

__BEGIN_DECLS
extern smb_xfer_t *smb_ctlr_read;
extern smb_xfer_t *smb_ctlr_write;
extern int (*smb_ctlr_get_stats)(struct smb_ctlr_stats *stats);
extern smb_group_t *smb_hw_group_select_vector;
extern smb_recovery_t *smb_hw_error_recovery_vector;

// Starts the SMBus character device once a controller is up.
void smb_drvinit(void);
__END_DECLS
