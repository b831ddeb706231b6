// What the rest of the tool uses of box management: the creation pipeline
// (create, fork, run) and the handlers the dispatcher calls.
#pragma once

#include "boxes/create.h"
#include "boxes/fork.h"
#include "boxes/lifecycle.h"
#include "boxes/setup.h"
