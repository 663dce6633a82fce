// Tells a thread checker (valgrind's helgrind or DRD) about the ordering that
// single-byte flags carry between threads, which such a checker cannot see by
// itself. In the file layer: a fill's work is done before it clears `busy`,
// and a reader that finds `busy` clear sees all of it; a reader's request is
// set up before it raises `fillRequested`, and the file thread that finds the
// flag raised sees all of that. In the thread object: what the owner sets up
// before it clears `running` is seen by the thread that finds it cleared.
//
// The macros expand to a few instructions that do nothing unless the program
// runs under the checker; without the checker's header they are empty, so
// the library never depends on it at run time.
#pragma once

#if defined(__has_include)
#if __has_include(<valgrind/helgrind.h>) && !defined(ZORV_NO_THREAD_CHECKER)
#include <valgrind/helgrind.h>
#define ZORV_HAPPENS_BEFORE(address) ANNOTATE_HAPPENS_BEFORE(address)
#define ZORV_HAPPENS_AFTER(address) ANNOTATE_HAPPENS_AFTER(address)
// A field that both sides access as an atomic on purpose: checking it for
// races would only report its design.
#define ZORV_SHARED_ATOMIC(address) ANNOTATE_BENIGN_RACE_SIZED(address, sizeof(*(address)), "atomic field")
#endif
#endif

#ifndef ZORV_HAPPENS_BEFORE
#define ZORV_HAPPENS_BEFORE(address) ((void)(address))
#define ZORV_HAPPENS_AFTER(address) ((void)(address))
#define ZORV_SHARED_ATOMIC(address) ((void)(address))
#endif
