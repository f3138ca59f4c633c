#pragma once
// What the socket calls share with the socket file operations.

struct thread;

// Giant around network work, unless the network runs MP-safe.
class net_giant {
 public:
  net_giant() { enter(); }
  ~net_giant() { leave(); }
  net_giant(const net_giant &) = delete;
  net_giant &operator=(const net_giant &) = delete;
  void enter();
  void leave();

 private:
  bool held_ = false;
};

// SIGPIPE to the thread's process, for a write refused with EPIPE.
void sopipe_signal(struct thread *td);
