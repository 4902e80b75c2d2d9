#include "st_posix.h"

extern "C" {

// A tick that comes early after a signal is harmless, so neither the result
// nor the remaining time is looked at.
void st_msleep(const st_timeout* timeout) { nanosleep(timeout, nullptr); }

}  // extern "C"
