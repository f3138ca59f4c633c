#pragma once
// Control messages between routing engines (IPC major type 20): the
// version tables a resynchronised engine is sent, the close of a relayed
// statistics request, the news that a replicated engine is stopping, and
// the hand-out of next-hop indexes to another engine.

#include "sys/cdefs.h"
#include "sys/types.h"

struct ipc_msg_hdr;
struct pfe_peer;
struct pfestat_req;

#define RE_MSG_MAJOR 20
#define RE_MSG_SLAVE_ACK 3
#define RE_MSG_RTS_VERSION_INFO 4
#define RE_MSG_IPC_VERSION_INFO 5
#define RE_MSG_PFESTAT_CLOSE 7
#define RE_MSG_REPLICATION_INFO 9
#define RE_MSG_ALLOC_NH_INDICES 10
#define RE_MSG_NH_INDICES 11

#define RE_MSG_RTS_VERSION_LEN 100
#define RE_MSG_IPC_VERSION_LEN 52
#define RE_MSG_PFESTAT_CLOSE_LEN 8
#define RE_MSG_REPLICATION_INFO_LEN 16
#define RE_MSG_NH_INDEX_COUNT 25
#define RE_MSG_NH_INDICES_LEN (4 * RE_MSG_NH_INDEX_COUNT)

// The only replication-information code: the sender stops on a fatal error.
#define RE_REPLICATION_INFO_PANIC 1

// Version bytes of the IPC major types: byte 0 the count, then one byte per
// type 1..40.
#define RE_IPC_VERSION_COUNT 40

__BEGIN_DECLS
extern const uint8_t ipc_versions[RE_IPC_VERSION_COUNT + 1];
// The definition checksums both ends compare; all ones in this build.
extern const uint32_t os_rtsock_checksum;
extern const uint32_t os_ipc_checksum;

extern int re_replication_error_threshold_bkup;
extern int re_replication_error_threshold_lcc;
extern int re_replication_err_live_core;

[[nodiscard]] int re_msg_rts_version_info(struct pfe_peer *peer);
[[nodiscard]] int re_msg_ipc_version_info(struct pfe_peer *peer);
// This engine's internal-network address as a peer sees it.
uint32_t re_msg_local_peer_addr(void);

// Closes a relayed request towards the engine that asked: 1, or 0 when no
// message could be reserved.
int re_msg_pfestat_close(struct pfestat_req *req);
// Tells the master that this engine stops; only the first call of the
// system's life does anything.
int re_msg_replication_info(int code);

// The receive side of major type 20: 0, 2, 12, 22 or 45.
int re_msg_handler(struct ipc_msg_hdr *msg, int index);
int re_msg_pfestat_close_handler(struct ipc_msg_hdr *msg, int index);
int re_msg_replication_info_handler(struct ipc_msg_hdr *msg, int index);
int re_msg_alloc_nh_indices(struct ipc_msg_hdr *msg, int index);
__END_DECLS
