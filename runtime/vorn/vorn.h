// Everything the runtime declares.
#pragma once

#include "vorn/alloc.h"
#include "vorn/domain.h"
#include "vorn/domain_state.h"
#include "vorn/fail.h"
#include "vorn/hooks.h"
#include "vorn/io.h"
#include "vorn/roots.h"
#include "vorn/runtime.h"
#include "vorn/signals.h"
#include "vorn/values.h"
