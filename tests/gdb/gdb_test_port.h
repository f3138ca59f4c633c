#pragma once
// A debug port for the tests: the stub's characters go through a socket
// (one end of a socket pair, or a TCP connection to a debugger). While no
// socket is set the port's probe refuses it.

// The stub's end of the line; -1: no port.
extern int gdb_test_port_fd;
// Sends what the stub wrote since the port last waited for a character.
void gdb_test_port_flush();
// Forgets the serial debug port a console probe found (the compiled hints
// name one), so that the test port is the only port the stub can choose.
void gdb_test_port_alone();

// Host sockets for the tests (kept out of sources that include kernel
// headers): a connected pair, a loopback TCP listener on a free port, and
// the connection it accepts within the time. -1 on failure.
int gdb_test_socketpair(int fds[2]);
int gdb_test_listen(int *port);
int gdb_test_accept(int listener, int timeout_ms);
