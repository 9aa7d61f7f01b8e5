// The simulated host's state, whole: its records (records.h), the state
// file's text form (state_text.h), the locked store shared by every process
// (store.h), the kernel's rules for jail processes (reaping.h) and the errno
// names of failure injection (errno_names.h).
#pragma once

#include "platform/sim/errno_names.h"
#include "platform/sim/reaping.h"
#include "platform/sim/records.h"
#include "platform/sim/state_text.h"
#include "platform/sim/store.h"
