/*
 * Passes terminal and process requests on to the runtime.
 */
#include "cli/terminal.h"

#include "runtime/rt.h"

#include <iostream>

namespace tavrin {

void tavrin_exit(int status) {
    // Text still buffered in the C++ streams goes out before the process ends.
    std::cout.flush();
    std::cerr.flush();
    rt::exit_process(status);
}

bool tavrin_isatty(int fd) { return rt::is_terminal(fd); }

void tavrin_echo(bool on) { rt::set_terminal_echo(0, on); }

int tavrin_getpid() { return rt::process_id(); }

unsigned tavrin_getuid() { return rt::user_id(); }

}  // namespace tavrin
