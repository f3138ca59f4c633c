// Terminal output.
// interim: a terminal is a bare output queue that nothing drains; line
// discipline, output processing, the queue limits and sleeping writers come
// with the terminal layer.

#include "sys/tty.h"

extern "C" int tputchar(int c, struct tty *tp) {
  if (tp->t_outcc >= static_cast<int>(sizeof tp->t_outq)) return -1;
  tp->t_outq[tp->t_outcc++] = static_cast<char>(c);
  return 0;
}

extern "C" int ttycheckoutq(struct tty *tp, int) { return tp->t_outcc < static_cast<int>(sizeof tp->t_outq); }
