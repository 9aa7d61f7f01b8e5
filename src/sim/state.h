// The simulated host's state, whole: its records (records.h), the state
// file's text form (state_text.h), the locked store shared by every process
// (store.h), the kernel's rules for jail processes (reaping.h) and the errno
// names of failure injection (errno_names.h).
#pragma once

#include "sim/errno_names.h"
#include "sim/reaping.h"
#include "sim/records.h"
#include "sim/state_text.h"
#include "sim/store.h"
