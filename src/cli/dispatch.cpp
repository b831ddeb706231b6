/*
 * Serves the version word in its three spellings; any other word raises Usage, which passes to the
 * caller.
 */
#include "cli/dispatch.h"

#include "cli/error.h"
#include "cli/help.h"

namespace tavrin {

rt::task<void> dispatch(std::string word, std::vector<std::string> words) {
    (void)words;
    if (word == "version" || word == "--version" || word == "-v") {
        co_await cmd_version();
        co_return;
    }
    throw Usage("unknown command '" + word + "'");
}

}  // namespace tavrin
