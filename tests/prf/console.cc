#include "console.h"

#include <stdio.h>
#include <unistd.h>

#include <cstring>

#include "sys/cons.h"
#include "sys/hints.h"
#include "sys/kernel.h"
#include "sys/msgbuf.h"
#include "sys/mutex.h"

console_capture::console_capture() {
  // The kernel's console output reaches the board's line once a console
  // is chosen: the serial console of the compiled hints, whatever hint
  // source the test before chose.
  static bool once = [] {
    int saved_mode = hintmode;
    hintmode = 1;
    hints_test_reset();
    cninit();
    hintmode = saved_mode;
    hints_test_reset();
    return true;
  }();
  (void)once;
  fflush(stdout);
  FILE *f = tmpfile();
  fd_ = dup(fileno(f));
  fclose(f);
  saved_ = dup(1);
  dup2(fd_, 1);
}

console_capture::~console_capture() {
  dup2(saved_, 1);
  close(saved_);
  close(fd_);
}

std::string console_capture::text() {
  std::string s;
  char buf[4096];
  ssize_t n;
  off_t off = 0;
  while ((n = pread(fd_, buf, sizeof buf, off)) > 0) {
    s.append(buf, static_cast<size_t>(n));
    off += n;
  }
  std::string out;
  for (char c : s)
    if (c != '\r') out += c;
  return out;
}

namespace {
alignas(16) char area[MSGBUF_SIZE];
}

void fresh_msgbuf(int size) {
  // Machine start-up creates Giant; tests start without it.
  if (!mtx_initialized(&Giant)) mtx_init(&Giant, "Giant", nullptr, MTX_DEF | MTX_RECURSE);
  // The boot parameters set the clock rate; tests start without them.
  if (hz == 0) hz = 1000;
  msgbufmapped = 0;  // a new buffer, not a move of the old one
  msgbufinit(area, size);
  msglogchar('\n', -1);  // ends any dangling line of an earlier test
  msgbuf_clear(msgbufp);
  msgbuftrigger = 0;
}

std::string msgbuf_text() {
  std::string s;
  u_int seq = msgbufp->msg_rseq;
  char buf[128];
  int n;
  while ((n = msgbuf_peekbytes(msgbufp, buf, sizeof buf, &seq)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}
