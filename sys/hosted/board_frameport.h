#pragma once
// The board's frame ports: Ethernet NICs reduced to whole frames. Each port
// has a host descriptor that carries one frame per read and write (one end
// of a Unix datagram socket pair or a bound pair of Unix datagram sockets
// towards another hosted kernel or a test peer, a TAP device, or a packet
// socket on a veth end), a MAC address and an interrupt line. Frames that
// arrive wait in the port; the line is raised while any wait, at the
// board's interrupt windows and halts, so a run is repeatable for a given
// order of arrivals. Kernel drivers reach a port only through these calls.
//
// Board settings: frameport.N=dgram:<own path>,<peer path> binds the Unix
// datagram socket <own path> and sends to <peer path>; frameport.N=tap:<name>
// and frameport.N=packet:<interface> open a TAP device or a packet socket;
// frameport.N.mac=aa:bb:cc:dd:ee:ff (default 02:00:00:00:<N>:01) and
// frameport.N.irq=L (default board_frameport_default_irq(N); none: the
// port raises no line, as when a controller model is its cable and polls it);
// frameport.N.pause=on gives a port of a switch's flow control: a frame its
// host socket cannot take yet is held (board_frameport_send_ready false)
// rather than lost, until the far end reads.

#include <cstddef>
#include <cstdint>
#include <string>

constexpr int BOARD_FRAMEPORTS = 4;
constexpr size_t BOARD_FRAME_MAX = 9216;
// Frames a TAP or packet port's transmit queue holds (board_frameport_send).
constexpr uint32_t BOARD_FRAMEPORT_SEND_SLOTS = 1024;
// Frames a TAP or packet port reads ahead of the controller model into its
// receive FIFO; the rest wait in the host's queue.
constexpr uint32_t BOARD_FRAMEPORT_RECV_SLOTS = 128;

// Host side. Attaches a descriptor to a port (the port owns it from now on):
// false when the unit is out of range or already attached.
bool board_frameport_attach(int unit, int fd, const uint8_t mac[6], int irq);
void board_frameport_detach(int unit);
// Opens a descriptor as the settings above name it; -1 (with errno) when it
// cannot be opened.
int board_frameport_open(const std::string &spec);
// Attaches the ports the board settings name (at board load).
void board_frameports_from_settings();
// Reads what is readable on every attached port and raises or lowers their
// lines (tests; the windows read only the ports frames arrived on).
void board_frameports_poll();
// The controller models' cable checks: the length of the next frame
// waiting on the port, 0 when none does; the descriptor is read only when
// frames arrived on it since it was last read to its end. A model takes
// the frame (board_frameport_recv) only when its receive ring has room for
// it, so the rest wait in the port as in a controller's FIFO.
size_t board_frameport_next(int unit);
// Arrivals the I/O thread has reported on all ports so far (a halted
// CPU's clock does not jump past one). A TAP or packet port's arrivals are
// reported at the first frame after a quiet spell and then once for every
// BOARD_FRAMEPORT_REPORT_BATCH frames read, as a controller moderates its
// receive interrupts.
constexpr uint32_t BOARD_FRAMEPORT_REPORT_BATCH = 16;
uint64_t board_frameport_arrivals();

// Kernel side.
bool board_frameport_present(int unit);
void board_frameport_mac(int unit, uint8_t mac[6]);
int board_frameport_irq(int unit);
// The line of port `unit` when nothing names one: 10, 11, 9 and 6 for ports
// 0 to 3, since a line has one driver and the board's own devices take 1,
// 3-5, 7, 8 and 12-15 (the GPIO block raises 11 only for power events).
int board_frameport_default_irq(int unit);
// Sends one frame: 0, or an errno value. A TAP or packet port copies the
// frame into its transmit queue and the board's send thread writes it, in
// order; other ports write it at once.
int board_frameport_send(int unit, const void *frame, size_t len);
// Whether the wire takes a frame now: false while a TAP or packet port's
// transmit queue is full, until the send thread has written part of it. A
// controller model looks before it starts a frame and, when the wire is
// busy, stops its transmitter there (no descriptor is completed for a
// frame the wire has not taken) and looks again at later windows; the send
// thread counts an arrival and wakes a halted CPU once it has made room.
// A host that refuses frames does not hold the transmitter: the send
// thread writes on, losing them.
bool board_frameport_send_ready(int unit);
// Frames sent and lost: the transmit queue was full, or the host would not
// take them (a full buffer, a peer not there).
uint64_t board_frameport_send_losses(int unit);
// Takes the next waiting frame into buf (at most len bytes; a longer one is
// cut): its length, 0 when none waits.
size_t board_frameport_recv(int unit, void *buf, size_t len);
// The buffer of BOARD_FRAME_MAX bytes a controller model's cable check reads
// arrivals into. The checks run at every interrupt window, so they share one
// buffer made once (one a thread) rather than each making its own at every
// check.
uint8_t *board_frame_buffer();
// Frames dropped because too many waited (the port's FIFO overflowed: the
// controller models count them as missed).
uint64_t board_frameport_drops(int unit);
