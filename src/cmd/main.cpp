// The process entry: the command line as given, then the main task on the
// event loop, and the last word on whatever escapes the frame.
#include "cmd/main_cli.h"
#include "cli/output.h"
#include "cli/terminal.h"
#include "runtime/rt.h"

#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

namespace {

bool quietly_closed(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const tavrin::StreamClosed&) {
        return true;
    } catch (...) {
        return false;
    }
}

rt::task<void> entry(std::vector<std::string> args) {
    std::exception_ptr failure;
    try {
        co_await tavrin::main_cli(std::move(args));
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return;
    if (rt::is_cancellation(failure)) std::rethrow_exception(failure);
    if (quietly_closed(failure)) co_return;  // a reader that stopped early: no message
    // When even this write fails, the error reaches the top (status 1).
    co_await rt::write_stderr("tavrin: unexpected failure: " + tavrin::error_text(failure) + "\n");
    tavrin::tavrin_exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    rt::hold_standard_descriptors();

    std::vector<std::string> args;
    args.reserve(argc > 0 ? argc - 1 : 0);
    // Byte for byte: the words reach the engine and the box as typed; text is
    // repaired only where it is shown or stored as JSON.
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

    // A closed pipe becomes an ordinary write error that the frame handles.
    std::signal(SIGPIPE, SIG_IGN);

    int status;
    try {
        status = rt::run_main([&args]() { return entry(std::move(args)); });
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        status = 1;
    } catch (...) {
        std::fprintf(stderr, "unknown error\n");
        status = 1;
    }
    tavrin::tavrin_exit(status);
}
