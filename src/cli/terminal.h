// The few process and terminal primitives the commands share.
#pragma once

namespace tavrin {

// Flushes what is buffered and ends the process with `status`.
[[noreturn]] void tavrin_exit(int status);

// True when `fd` is an open terminal.
bool tavrin_isatty(int fd);

// Switches echo of standard input on or off; does nothing when standard input
// is not a terminal. Pending unread input is discarded.
void tavrin_echo(bool on);

int tavrin_getpid();
// The real user id of the process.
unsigned tavrin_getuid();

}  // namespace tavrin
