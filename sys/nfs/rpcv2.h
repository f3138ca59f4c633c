#pragma once
// ONC RPC version 2 as the NFS client and server speak it: message and
// reply states, authentication flavours and the stream record mark.

#include <cstdint>

#define RPC_VER2 2

// Message direction.
#define RPC_CALL 0
#define RPC_REPLY 1

// Reply state and its two branches.
#define RPC_MSGACCEPTED 0
#define RPC_MSGDENIED 1
#define RPC_MISMATCH 0  // denied: version mismatch
#define RPC_AUTHERR 1   // denied: authentication error
#define RPC_SUCCESS 0   // accepted: procedure ran

// Authentication flavours.
#define RPCAUTH_NULL 0
#define RPCAUTH_UNIX 1

// Credential words of AUTH_UNIX before the supplementary groups: stamp,
// empty machine name, uid, gid, group count.
#define RPCX_UNIXBASE 20

// Words of a call header up to the credential body, plus the null
// verifier: xid, direction, RPC version, program, version, procedure,
// credential flavour and length, verifier flavour and length.
#define RPC_CALLHDR 40

// Record marking on stream sockets: one word before every record, the last
// (here the only) fragment flagged in bit 31.
#define RPC_LASTFRAG 0x80000000u
#define RPC_FRAGLEN 0x7fffffffu
