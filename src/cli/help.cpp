/*
 * Reports the program's name and version, as a JSON document in JSON mode, otherwise as one plain
 * line.
 */
#include "cli/help.h"

#include "cli/output.h"

#include <boost/json/object.hpp>

namespace tavrin {

rt::task<void> cmd_version() {
    boost::json::object doc;
    doc["name"] = "tavrin";
    doc["version"] = TAVRIN_VERSION;
    doc["cpp"] = true;
    if (co_await json_only(doc)) co_return;
    co_await line(std::string("tavrin ") + TAVRIN_VERSION);
}

}  // namespace tavrin
