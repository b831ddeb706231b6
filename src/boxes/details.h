// The read-only views of boxes the tool keeps: get/show (one box), ls/list
// (every box, filtered by metadata) and usage (counts). None of them writes a
// record or changes a container; the engine is asked only for state words.
#pragma once

#include "cli/args.h"
#include "runtime/rt.h"
#include "store/records.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tavrin {

// One box: the record in JSON mode (no engine call), else its shown state and
// the details, one per line.
rt::task<void> cmd_get(BoxConfig box);

// Every box of `boxes` (oldest first) whose metadata holds each --meta
// KEY=VALUE pair, as a table or a JSON array of records.
rt::task<void> cmd_ls(std::vector<BoxConfig> boxes, Args args);

// Box, running-box and snapshot counts and the state directory.
rt::task<void> cmd_usage(std::vector<BoxConfig> boxes);

// ---------------------------------------------------------------- text forms

// The lines of get's text form after its first (name and state) line, for a
// box shown at time `now` (epoch seconds).
std::vector<std::string> box_detail_lines(const BoxConfig& box, int64_t now);

// One ls row: name, shown state, template, age, ports.
std::vector<std::string> box_list_row(const BoxConfig& box, std::string shown_state, int64_t now);

// The --meta pairs in the order given; Usage for a value that is no KEY=VALUE.
using MetaFilter = std::vector<std::pair<std::string, std::string>>;
MetaFilter meta_filter(const Args& args);
// Every pair's key is in the box's metadata with exactly that value.
bool meta_matches(const BoxConfig& box, const MetaFilter& filter);

}  // namespace tavrin
