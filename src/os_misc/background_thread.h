// Short-lived threads for system calls that have no time limit of their own
// (reading a file the host names, on a file system that may hang): the
// caller waits for the thread's signal only until its deadline and leaves
// when it passes; the thread finishes by itself. Not part of the host
// interface.
#pragma once

#include <stddef.h>

namespace ZORV {
namespace os {

// The stack every library thread runs on (os_thread.cpp gives the measure).
size_t libraryThreadStackBytes();

// Starts start(argument) on a detached thread with the library's stack and
// every signal blocked, so that none of the host's handlers ever runs on it. False when no thread
// could be started. Nothing waits for such a thread, not the process at its
// exit nor the host's dlclose: before the first one starts, the library is
// pinned (RTLD_NODELETE), so that a thread that ends after the host let
// the library go returns into code that is still there.
bool startBackgroundThread(void* (*start)(void*), void* argument);

// Waits until the descriptor `signal` (an eventfd the thread writes to) is
// readable or `deadline` (monotonic milliseconds) passes; without `bounded`
// it waits however long it takes. Signals do not cut the wait short. True
// when the signal came.
bool waitForSignal(int signal, unsigned int deadline, bool bounded);

}  // namespace os
}  // namespace ZORV
