#pragma once
// Public-key operations of the cryptographic hardware as the key-management
// daemons ask for them through routing sockets (request type 42, replies
// type 45).

#include "sys/cdefs.h"
#include "sys/types.h"

struct mbuf;

// Operation types of requests and replies.
#define PKCS_RSA_SIGN 2
#define PKCS_RSA_VERIFY 3
#define PKCS_DSA_SIGN 7
#define PKCS_DSA_VERIFY 8
#define PKCS_DH_GENERATE 9
#define PKCS_DH_COMPUTE 10

// The hardware's answer: u32, u32 request identifier, u32 status, then the
// operation's values (their bytes in the reverse of the daemon's order).
#define PKCS_ANSWER_LEN 656
#define PKCS_ANS_ID 4
#define PKCS_ANS_STATUS 8
#define PKCS_ANS_DATA 12
#define PKCS_ANS_DH_SECOND 144  // the second value of a Diffie-Hellman generation

__BEGIN_DECLS
// Starts the operation of a type-42 request (the whole message); 0 or
// EINVAL for an operation type the hardware does not know.
int ipsec_pkcs_request(struct mbuf *m);
// The hardware answered: hands the answer to the routing socket's
// reporters when any are registered. `engine_type` is the hardware's own
// operation code.
void ipsec_pkcs_reply(uint32_t engine_type, uint8_t *answer);
// The hardware's completions: answers every request waiting; how many.
int ipsec_pkcs_engine_poll(void);
// A short dump of a request or reply image: header, identifier, operation,
// status and block lengths, never the values.
void pkcs_dump_cmd_brief(const uint8_t *msg, uint32_t len);

// Routing-socket side.
int rts_pkcsreplyreport(int op, uint32_t optype, uint8_t *answer);
int rts_pkcsreply_listener_count(void);
__END_DECLS
