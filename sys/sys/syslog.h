#pragma once
// Log priorities: a level in the low three bits, a facility above.

#define LOG_EMERG 0
#define LOG_ALERT 1
#define LOG_CRIT 2
#define LOG_ERR 3
#define LOG_WARNING 4
#define LOG_NOTICE 5
#define LOG_INFO 6
#define LOG_DEBUG 7
#define LOG_PRIMASK 0x07

#define LOG_KERN (0 << 3)
#define LOG_CONSOLE (14 << 3)  // text written to the console
#define LOG_FACMASK 0x03f8
