#pragma once

// Hidden files being written that must not outlive the process when a
// signal ends it: the writer registers each one, and the signal handler that
// installSignalCleanup() sets up removes them all before the process dies
// with that signal. Async-signal-safe; plain C++.

namespace kvm::io
{

// Adds or removes a path (UTF-8). A fixed number of slots; register returns
// false when they are all taken (the file is then still removed on normal
// failure, only not on a signal).
bool registerPendingFile(const char* path) noexcept;
void unregisterPendingFile(const char* path) noexcept;

// SIGINT, SIGTERM and SIGHUP remove the pending files, then end the process
// with the same signal (so the exit status tells the shell what happened).
// A signal the process started with ignored (SIGHUP under nohup) stays
// ignored. Replaces any handler installed before for these signals.
void installSignalCleanup() noexcept;

} // namespace kvm::io
