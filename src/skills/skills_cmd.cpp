/*
 * Turns the parsed arguments of the `skills` command into a listing or an install. cmd_skills
 * chooses by the first positional. For an install, both name lists are checked against the
 * built-in tables first, so an unknown name raises Usage before the user is asked or
 * skills_install starts.
 */
#include "skills/skills_cmd.h"

#include "cli/error.h"
#include "cli/output.h"
#include "cli/terminal.h"
#include "cli/text.h"
#include "runtime/utf8.h"
#include "skills/install.h"
#include "skills/skills.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>

namespace tavrin {

namespace {

// Listing descriptions are cut to this many UTF-16 units, then "..." follows.
constexpr size_t kListWidth = 96;

// The non-empty, trimmed comma-separated parts of every value of a flag.
std::vector<std::string> list_parts(const Args& args, const std::string& flag) {
    std::vector<std::string> parts;
    auto it = args.values.find(flag);
    if (it == args.values.end()) return parts;
    for (std::string_view value : it->second) {
        // Each pass takes the text up to the next comma, or the rest when none is left. "a, ,b"
        // gives "a" and "b", since the blank part trims to nothing.
        while (true) {
            size_t comma = value.find(',');
            std::string part = trim_space(value.substr(0, comma));
            if (!part.empty()) parts.emplace_back(part);
            if (comma == std::string_view::npos) break;
            value.remove_prefix(comma + 1);
        }
    }
    return parts;
}

// Keeps the first position of a repeated item: "b,a,b" ends as b, a.
void add_once(std::vector<std::string>& list, const std::string& item) {
    if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

// The dots come on top of the limit: 96 units pass unchanged, while longer text is cut and then
// extended by three.
std::string shortened(const std::string& description) {
    if (rt::utf8::utf16_len(description) <= kListWidth) return description;
    // The descriptions are ASCII, where a UTF-16 unit is a byte.
    return truncate_utf8(description, kListWidth) + "...";
}

rt::task<void> skills_install_command(const Args& args) {
    std::vector<std::string> targets = parse_targets(args);
    std::vector<std::string> skills = parse_skills(args);

    // The question is put only when standard output is a terminal; otherwise the install goes
    // ahead as if `yes` were given.
    if (!args.has("yes") && tavrin_isatty(1)) {
        bool yes = false;
        try {
            yes = co_await confirm("install " + comma_list(skills) + " for " + comma_list(targets) + "?");
        } catch (...) {
            // Cancellation must pass through as itself. Any other failure to ask leaves `yes`
            // false and counts as a refusal.
            rt::rethrow_if_cancelled();
        }
        if (!yes) throw Failed(1, "not installed (pass -y to confirm)");
    }
    co_await skills_install(std::move(targets), std::move(skills));
}

}  // namespace

std::vector<std::string> parse_targets(const Args& args) {
    std::vector<SkillTarget> table = skill_targets();
    std::vector<std::string> chosen;
    // Walking the table rather than the arguments makes the order of the flags irrelevant.
    for (const SkillTarget& t : table)
        if (args.has(t.name)) chosen.push_back(t.name);
    for (const std::string& part : list_parts(args, "target")) {
        bool known = std::any_of(table.begin(), table.end(), [&](const SkillTarget& t) { return t.name == part; });
        if (!known) throw Usage("unknown target '" + part + "' (claude, codex, cursor, opencode, antigravity)");
        add_once(chosen, part);
    }
    // Also reached when --target holds only blanks and commas, as in "--target ,".
    if (chosen.empty())
        for (const SkillTarget& t : table) chosen.push_back(t.name);
    return chosen;
}

std::vector<std::string> parse_skills(const Args& args) {
    std::vector<std::string> names = bundled_skill_names();
    std::vector<std::string> chosen;
    for (const std::string& part : list_parts(args, "only")) {
        if (std::find(names.begin(), names.end(), part) == names.end())
            throw Usage("no bundled skill '" + part + "'; run `tavrin skills list`");
        add_once(chosen, part);
    }
    // The bundled order applies only to this default; an explicit choice keeps the order the user
    // gave.
    return chosen.empty() ? names : chosen;
}

rt::task<void> skills_list() {
    std::vector<std::string> names = bundled_skill_names();
    boost::json::array doc;
    for (const std::string& name : names) {
        boost::json::object o;
        o["name"] = name;
        o["description"] = skill_description(name);
        doc.push_back(std::move(o));
    }
    // A true result ends the command here, so the table is never printed after the JSON.
    if (co_await json_only(doc)) co_return;

    std::vector<std::string> headers{"NAME", "DESCRIPTION"};
    std::vector<std::vector<std::string>> rows;
    // Only the table shortens descriptions; the JSON built above carries them whole.
    for (const std::string& name : names) rows.push_back(std::vector<std::string>{name, shortened(skill_description(name))});
    std::string table = render_table(headers, rows);
    co_await out(table);
}

// Taking `args` by value keeps it in the coroutine's frame, so `sub` and the reference handed to
// skills_install_command stay valid across each co_await.
rt::task<void> cmd_skills(Args args) {
    if (args.positionals.empty()) {
        co_await skills_list();
        co_return;
    }
    const std::string& sub = args.positionals.front();
    if (sub == "list" || sub == "ls") {
        co_await skills_list();
    } else if (sub == "install") {
        co_await skills_install_command(args);
    } else {
        throw Usage("unknown skills subcommand '" + sub + "' (use `list` or `install`)");
    }
}

}  // namespace tavrin
