// How a failure reads in a message.
#pragma once

#include <exception>
#include <string>

namespace rt {

// The text of a failure as a message may show it: its context and reason
// ("bind: Address already in use"), never the source location and category
// that Boost's system errors carry. "unknown error" for a non-standard one.
std::string failure_text(const std::exception_ptr& e);
// The reason alone, as a message's last words: "address already in use".
std::string failure_reason(const std::exception_ptr& e);
// Whether the failure is a bind or listen that found the address taken
// (EADDRINUSE), from the runtime's own errors or Boost's.
bool address_was_in_use(const std::exception_ptr& e);

}  // namespace rt
