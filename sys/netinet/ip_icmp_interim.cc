// interim: ICMP is not built; the millisecond clock that timestamp options
// read stands here until ICMP's own module holds it.

#include "netinet/ip_icmp.h"

#include "sys/endian.h"
#include "sys/time.h"

uint32_t iptime(void) {
  struct timeval tv;
  getmicrotime(&tv);
  auto ms = static_cast<uint32_t>((tv.tv_sec % 86400) * 1000 + tv.tv_usec / 1000);
  return htonl(ms);
}
