// Internal to the runtime: the loop's Asio types. Never included outside
// src/runtime.
#pragma once

#include "runtime/rt.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>
#include <sstream>
#include <system_error>

namespace rt::detail {

// The loop of the running main task (or test body).
boost::asio::io_context& loop();

// Raises std::system_error for errno with the given context ("open /x").
[[noreturn]] void throw_errno(const std::string& what);
[[noreturn]] void throw_errno(int err, const std::string& what);

// True once a cancelling signal has arrived.
bool signal_arrived();
// For a system call that failed with EINTR: raises the cancellation when a
// cancelling signal cut it short; otherwise returns, and the caller retries.
void after_eintr();

// The fields of /proc/PID/stat from the state on (field 3); none when the
// process is gone or the file cannot be read.
std::optional<std::istringstream> stat_fields(int pid);

// The soft descriptor limit the process started with, once it has raised its
// own: what the programs it starts are to get.
std::optional<uint64_t> started_descriptor_limit();

// Wraps a pipe end we own (it may be made non-blocking).
stream make_pipe_stream(int fd);

// Runs `fn` once, just before the current loop is torn down (objects bound to
// the loop, such as a watched standard input, must go while it still exists).
void on_loop_end(std::function<void()> fn);

// Starts a detached background task on the loop (reapers). Errors are dropped.
void spawn_background(std::function<task<void>()> fn);

}  // namespace rt::detail
