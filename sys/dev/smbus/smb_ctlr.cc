// The SMBus controller interface: the operations of the host controller
// that attached (the PIIX4 routines until an ICH controller replaces
// them), and the segment selection and recovery of the board.

#include "dev/smbus/smb_ctlr.h"

#include "dev/piixsmb/piix_smb.h"

smb_xfer_t *smb_ctlr_read = piix_smb_ctlr_read;
smb_xfer_t *smb_ctlr_write = piix_smb_ctlr_write;
int (*smb_ctlr_get_stats)(struct smb_ctlr_stats *) = piix_smb_ctlr_get_stats;
smb_group_t *smb_hw_group_select_vector;
smb_recovery_t *smb_hw_error_recovery_vector;
