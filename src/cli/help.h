// The texts the tool prints about itself.
#pragma once

#include "runtime/rt.h"

namespace tavrin {

// "tavrin 0.1.0", or its JSON form.
rt::task<void> cmd_version();

}  // namespace tavrin
