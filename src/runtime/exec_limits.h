// What the kernel lets a program started from here receive on its command
// line, for callers that build long ones and must say so before they fail.
#pragma once

#include <cstddef>

namespace rt {

// `word`: the most bytes one argument may hold. `room`: the bytes left for
// all arguments (each its bytes, a NUL and a pointer) once this process's own
// environment, which children inherit, is counted.
struct argument_limits {
    size_t word = 0;
    size_t room = 0;
};
argument_limits exec_argument_limits();

}  // namespace rt
