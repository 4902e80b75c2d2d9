// Sleeps.
#pragma once

#include <time.h>

extern "C" {

// A duration: seconds and nanoseconds.
typedef struct timespec st_timeout;

// Sleeps once for `timeout`; an interrupted sleep is not resumed.
void st_msleep(const st_timeout* timeout);

}  // extern "C"
