/*
 * Checks the terminal helpers against a pseudo-terminal, so the results do not depend on where the
 * tests run. pty_pair supplies the device, stdin_swap puts its slave on descriptor 0 because
 * tavrin_echo takes no descriptor, and echo_on reads the flag back.
 */
#include "cli/terminal.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

namespace tavrin {
namespace {

struct pty_pair {
    int master = -1, slave = -1;
    pty_pair() {
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        // The slave can be opened only after grantpt and unlockpt; if a step fails it stays -1,
        // which the tests assert on.
        if (master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0)
            slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    }
    ~pty_pair() {
        if (slave >= 0) ::close(slave);
        if (master >= 0) ::close(master);
    }
};

// Puts `replacement` on standard input until destruction.
struct stdin_swap {
    int saved = ::dup(0);
    explicit stdin_swap(int replacement) { ::dup2(replacement, 0); }
    ~stdin_swap() {
        ::dup2(saved, 0);
        ::close(saved);
    }
};

bool echo_on(int fd) {
    termios t{};
    ::tcgetattr(fd, &t);
    return (t.c_lflag & ECHO) != 0;
}

TEST(Terminal, IsattyOnlyForOpenTerminals) {
    pty_pair term;
    ASSERT_GE(term.slave, 0);
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    EXPECT_TRUE(tavrin_isatty(term.slave));
    EXPECT_FALSE(tavrin_isatty(p[0]));
    ::close(p[0]);
    ::close(p[1]);
    EXPECT_FALSE(tavrin_isatty(p[0]));  // no longer open
    EXPECT_FALSE(tavrin_isatty(-1));
}

TEST(Terminal, EchoSwitchesTheTerminalOnStandardInput) {
    pty_pair term;
    ASSERT_GE(term.slave, 0);
    ASSERT_TRUE(echo_on(term.slave));
    {
        // Echo belongs to the terminal, not to the descriptor, so the change outlives the swap and
        // is read after standard input is restored.
        stdin_swap in(term.slave);
        tavrin_echo(false);
    }
    EXPECT_FALSE(echo_on(term.slave));
    {
        stdin_swap in(term.slave);
        tavrin_echo(true);
    }
    EXPECT_TRUE(echo_on(term.slave));
}

TEST(Terminal, Getpid) { EXPECT_EQ(tavrin_getpid(), static_cast<int>(::getpid())); }

}  // namespace
}  // namespace tavrin
