// The operating-system layer. Every call quentor makes to the OS goes through
// src/platform: opening, reading, flushing and locking files, the directory
// search, the lock file and the signals, memory, mapped windows, threads,
// console output, the clock and the random source. No other source file
// includes an OS header.
//
// Path texts inside the program follow DOS/Windows conventions ("\" and "/"
// both separate directories, "C:" is a drive). Only here, when a name is handed
// to the OS, is every backslash replaced by "/"; a drive prefix is left as it
// stands.
//
// The primitive calls sit in one table of function pointers, `platform_calls`
// (calls.h), which tests swap to inject faults. The functions of the concern
// headers add what the program relies on: retries on EINTR, loops over short
// reads and writes, and refusal of anything that is not a regular file.
//
// This header includes them all.
#ifndef QUENTOR_PLATFORM_PLATFORM_H
#define QUENTOR_PLATFORM_PLATFORM_H

#include "platform/calls.h"
#include "platform/clock_random.h"
#include "platform/console.h"
#include "platform/dir_search.h"
#include "platform/files.h"
#include "platform/map_window.h"
#include "platform/memory.h"
#include "platform/process.h"
#include "platform/threads.h"

#endif
