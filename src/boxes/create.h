// Making boxes: the one creation pipeline every new box goes through (create,
// fork and run), and the create and templates commands.
#pragma once

#include "cli/args.h"
#include "runtime/rt.h"
#include "store/records.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// A request for a new box. Never stored: the record the pipeline writes is the
// box's only lasting form.
struct BoxSpec {
    std::string name;
    std::string template_;  // stored as given, never tested here
    std::string image;      // handed to the engine as given
    TextMap env;            // the user's variables only
    TextMap meta;
    std::vector<PortMap> ports;
    std::vector<std::string> secrets;  // names; those the store lacks are skipped
    int64_t auto_suspend_secs = 0;
    int64_t delete_at = 0;
};

// Makes the box: engine check, name rule, free name, image present or pulled,
// the keep-alive container with the box environment, secrets and ports, the
// shell probe, and the record. The checks are judged in that order even though
// the container may be started while the engine check is still out (a failed
// engine check then removes it). Answers the record exactly as written. A failure
// after the container was asked for removes it again, so a failed creation
// leaves neither container nor record (cancellation undoes only the staging
// file of the secrets).
rt::task<BoxConfig> create_box(BoxSpec spec);

// The checks of a new box's name that create_box makes, with its messages, for
// a command that must know every name is free before it makes anything (a
// fork's copies): the name rule, no record, no container under the name.
rt::task<void> check_new_box_name(std::string name);

// The arguments between the fixed head of the engine's run and the image:
// HOME and TAVRIN_BOX, the secrets file, the user's variables, the ports.
std::vector<std::string> box_run_extra_args(const BoxSpec& spec,
                                            const std::optional<std::string>& secrets_file);

// One --publish value: PORT (the same on both sides) or PORT:HOSTPORT.
PortMap parse_publish(std::string_view text);

// The create command.
rt::task<void> cmd_create(Args args);
// The templates command (takes nothing).
rt::task<void> cmd_templates();

}  // namespace tavrin
