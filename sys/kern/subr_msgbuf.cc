// The message-buffer ring. Writers may arrive from interrupt context at any
// moment, so a writer reserves its slot with a compare-and-exchange of the
// write sequence before it stores the byte; readers correct for a writer
// that has lapped them.

#include "sys/msgbuf.h"
#include "sys/systm.h"

namespace {

// Bytes between the read and write sequences, never more than the ring holds.
u_int pending(const struct msgbuf *mbp, u_int rseq) {
  u_int len = MSGBUF_SEQSUB(mbp, mbp->msg_wseq, rseq);
  return len;
}

void set_data(struct msgbuf *mbp, void *ptr) {
  mbp->msg_ptr = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ptr));
  if (msgbuf_data(mbp) != ptr) panic("msgbuf: data %p too far from header %p", ptr, static_cast<void *>(mbp));
}

}  // namespace

extern "C" void msgbuf_init(struct msgbuf *mbp, void *ptr, int size) {
  set_data(mbp, ptr);
  mbp->msg_size = static_cast<uint32_t>(size);
  mbp->msg_seqmod = static_cast<uint32_t>(size) * 16;
  msgbuf_clear(mbp);
  mbp->msg_magic = MSG_MAGIC;
}

// A buffer found in memory at start-up keeps its geometry but loses its
// contents.
extern "C" void msgbuf_reinit(struct msgbuf *mbp, void *ptr, int size) {
  if (mbp->msg_magic != MSG_MAGIC || mbp->msg_size != static_cast<uint32_t>(size)) {
    msgbuf_init(mbp, ptr, size);
    return;
  }
  mbp->msg_seqmod = static_cast<uint32_t>(size) * 16;
  mbp->msg_wseq = MSGBUF_SEQNORM(mbp, mbp->msg_wseq);
  mbp->msg_rseq = MSGBUF_SEQNORM(mbp, mbp->msg_rseq);
  set_data(mbp, ptr);
  msgbuf_clear(mbp);
}

extern "C" void msgbuf_clear(struct msgbuf *mbp) {
  bzero(msgbuf_data(mbp), mbp->msg_size);
  mbp->msg_wseq = 0;
  mbp->msg_rseq = 0;
  mbp->msg_cksum = 0;
}

extern "C" int msgbuf_getcount(struct msgbuf *mbp) {
  u_int len = pending(mbp, mbp->msg_rseq);
  if (len > mbp->msg_size) len = mbp->msg_size;
  return static_cast<int>(len);
}

extern "C" void msgbuf_addchar(struct msgbuf *mbp, int c) {
  u_int seq, next;
  do {
    seq = __atomic_load_n(&mbp->msg_wseq, __ATOMIC_RELAXED);
    next = MSGBUF_SEQNORM(mbp, seq + 1);
  } while (!__atomic_compare_exchange_n(&mbp->msg_wseq, &seq, next, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_RELAXED));
  char *slot = msgbuf_data(mbp) + MSGBUF_SEQ_TO_POS(mbp, seq);
  __atomic_add_fetch(&mbp->msg_cksum,
                     static_cast<uint32_t>(static_cast<u_char>(c)) - static_cast<u_char>(*slot),
                     __ATOMIC_RELAXED);
  *slot = static_cast<char>(c);
}

extern "C" int msgbuf_getchar(struct msgbuf *mbp) {
  u_int len = pending(mbp, mbp->msg_rseq);
  if (len == 0) return -1;
  if (len > mbp->msg_size) mbp->msg_rseq = MSGBUF_SEQNORM(mbp, mbp->msg_wseq - mbp->msg_size);
  int c = static_cast<u_char>(msgbuf_data(mbp)[MSGBUF_SEQ_TO_POS(mbp, mbp->msg_rseq)]);
  mbp->msg_rseq = MSGBUF_SEQNORM(mbp, mbp->msg_rseq + 1);
  return c;
}

// Copies from *seqp up to the physical end of the data area at most; the
// caller loops for the rest.
static int copy_from(struct msgbuf *mbp, char *buf, int buflen, u_int *seqp) {
  u_int len = pending(mbp, *seqp);
  if (len == 0) return 0;
  if (len > mbp->msg_size) {
    *seqp = MSGBUF_SEQNORM(mbp, mbp->msg_wseq - mbp->msg_size);
    len = mbp->msg_size;
  }
  u_int pos = MSGBUF_SEQ_TO_POS(mbp, *seqp);
  len = min(len, mbp->msg_size - pos);
  len = min(len, static_cast<u_int>(buflen));
  bcopy(msgbuf_data(mbp) + pos, buf, len);
  *seqp = MSGBUF_SEQNORM(mbp, *seqp + len);
  return static_cast<int>(len);
}

extern "C" int msgbuf_getbytes(struct msgbuf *mbp, char *buf, int buflen) {
  if (buflen <= 0) return 0;
  return copy_from(mbp, buf, buflen, &mbp->msg_rseq);
}

extern "C" int msgbuf_peekbytes(struct msgbuf *mbp, char *buf, int buflen, u_int *seqp) {
  if (buf == nullptr) {
    *seqp = MSGBUF_SEQNORM(mbp, mbp->msg_wseq - mbp->msg_size);
    return 0;
  }
  if (buflen <= 0) return 0;
  return copy_from(mbp, buf, buflen, seqp);
}

extern "C" void msgbuf_copy(struct msgbuf *src, struct msgbuf *dst) {
  int c;
  while ((c = msgbuf_getchar(src)) >= 0) msgbuf_addchar(dst, c);
}
