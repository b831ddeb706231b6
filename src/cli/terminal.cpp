#include "cli/terminal.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace tavrin {

void tavrin_exit(int status) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::exit(status);
}

bool tavrin_isatty(int fd) { return ::isatty(fd) != 0; }

void tavrin_echo(bool on) {
    termios t{};
    if (::tcgetattr(0, &t) != 0) return;
    if (on)
        t.c_lflag |= ECHO;
    else
        t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(0, TCSAFLUSH, &t);
}

int tavrin_getpid() { return static_cast<int>(::getpid()); }

}  // namespace tavrin
