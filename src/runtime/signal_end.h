// A last word before a signal ends the process.
#pragma once

namespace rt {

// `note` runs once, on the thread ending the process, right before a
// cancelling signal that arrived ends it by that signal (not for a second
// signal, which ends it at once from its handler). It must not throw.
void on_signal_end(void (*note)(int sig));

}  // namespace rt
