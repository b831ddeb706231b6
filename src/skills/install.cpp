#include "skills/install.h"

#include "cli/error.h"
#include "cli/output.h"
#include "cli/terminal.h"
#include "cli/text.h"
#include "skills/skills.h"
#include "store/state_dir.h"

#include <boost/json/object.hpp>

#include <algorithm>
#include <optional>
#include <set>

namespace tavrin {

namespace {

std::string home_folder() {
    std::optional<std::string> home = rt::get_env("HOME");
    return home && !home->empty() ? *home : "/root";
}

bool is_script(std::string_view path) { return path.ends_with(".sh") || path.ends_with(".mjs"); }

// A file-system step whose failure becomes the skill's "failed".
template <class F>
rt::task<bool> succeeds(F step) {
    try {
        co_await step();
        co_return true;
    } catch (...) {
        rt::rethrow_if_cancelled();
        co_return false;
    }
}

// Whether the skill folder, or any path on the way to one of its files, is
// a symbolic link; none when that cannot be told.
rt::task<std::optional<bool>> holds_link(const std::string& folder, const std::vector<SkillFile>& files) {
    std::set<std::string> paths{folder};
    for (const SkillFile& file : files)
        for (size_t slash = 0; slash != std::string::npos;) {
            slash = file.path.find('/', slash + 1);
            paths.insert(path_join(folder, file.path.substr(0, slash)));
        }
    for (const std::string& path : paths) {
        bool link = false;
        try {
            link = co_await rt::is_symlink(path);
        } catch (...) {
            rt::rethrow_if_cancelled();
            co_return std::nullopt;
        }
        if (link) co_return true;
    }
    co_return false;
}

}  // namespace

bool written_by_us(const std::optional<std::string>& text, std::string_view built_in) {
    if (!text) return false;
    if (text->find(kSkillMarker) != std::string::npos) return true;
    // What an earlier run left when its write was cut short (a full disk
    // before files were renamed into place): empty, or the start of our text.
    return built_in.starts_with(*text);
}

boost::json::array json_list(const std::vector<std::string>& items) {
    boost::json::array a;
    for (const auto& item : items) a.emplace_back(item);
    return a;
}

rt::task<std::string> install_skill(std::string root, std::string skill) {
    std::vector<SkillFile> files = bundled_skill_files();
    std::erase_if(files, [&](const SkillFile& f) { return f.skill != skill; });

    const std::string folder = path_join(root, skill);
    // A link where the skill's folder, one of its folders or one of its files
    // should be is the user's own arrangement: following it would write, or
    // make executable, whatever it points at.
    std::optional<bool> linked = co_await holds_link(folder, files);
    if (!linked) co_return "failed";
    if (*linked) co_return "kept";
    if (!co_await succeeds([&] { return rt::make_dirs(folder, 0755); })) co_return "failed";

    // A SKILL.md that is there but does not read as text cannot be one of
    // ours (they are ASCII), so it is the user's as much as one without the
    // marker, and is never written over.
    TextFile own = co_await read_text_file(path_join(folder, "SKILL.md"));
    if (own.present && !written_by_us(own.text, files.front().content)) co_return "kept";
    std::string status = own.present ? "unchanged" : "installed";

    for (const SkillFile& file : files) {
        const std::string target = path_join(folder, file.path);
        // Not one condition: g++ 12 can break a coroutine's frame on a
        // co_await in the right side of "&&".
        if (file.path.find('/') != std::string::npos) {
            bool made = co_await succeeds([&] { return rt::make_dirs(path_dirname(target), 0755); });
            if (!made) co_return "failed";
        }
        std::optional<std::string> current = co_await read_text(target);
        if (current != file.content) {
            // A new file renamed into place: a write that fails (a full disk)
            // leaves the old file, or none, never an empty or cut one.
            if (!co_await succeeds([&] { return rt::replace_file(target, file.content, 0644); }))
                co_return "failed";
            if (status == "unchanged") status = "updated";
        }
        // Every run, so a script whose mode was narrowed by hand runs again.
        if (is_script(file.path)) co_await succeeds([&] { return rt::change_mode(target, 0755); });
    }
    co_return status;
}

rt::task<void> skills_install(std::vector<std::string> targets, std::vector<std::string> skills) {
    const std::string home = home_folder();
    std::vector<std::string> roots;
    std::vector<std::string> installed, updated, unchanged, kept, failed;

    for (const SkillTarget& agent : skill_targets()) {
        if (std::find(targets.begin(), targets.end(), agent.name) == targets.end()) continue;
        for (const std::string& dir : agent.dirs) {
            std::string root = path_join(home, dir);
            if (std::find(roots.begin(), roots.end(), root) != roots.end()) continue;
            roots.push_back(root);
            if (!co_await succeeds([&] { return rt::make_dirs(root, 0755); }))
                throw Failed(1, "could not create " + root);
            for (const std::string& skill : skills) {
                std::string status = co_await install_skill(root, skill);
                std::string label = skill + " (" + display_home(root) + ")";
                if (status == "installed") installed.push_back(label);
                else if (status == "updated") updated.push_back(label);
                else if (status == "unchanged") unchanged.push_back(label);
                else if (status == "kept") kept.push_back(label);
                else failed.push_back(label);
            }
        }
    }

    boost::json::object doc;
    doc["roots"] = json_list(roots);
    doc["installed"] = json_list(installed);
    doc["updated"] = json_list(updated);
    doc["unchanged"] = json_list(unchanged);
    doc["kept"] = json_list(kept);
    doc["failed"] = json_list(failed);
    if (co_await json_only(doc)) {
        // The document says what failed; the status says that something did.
        if (!failed.empty()) tavrin_exit(1);
        co_return;
    }

    if (!installed.empty()) co_await line("installed " + comma_list(installed));
    if (!updated.empty()) co_await line("updated " + comma_list(updated));
    if (!unchanged.empty()) co_await line("already up to date: " + comma_list(unchanged));
    if (!kept.empty()) co_await line("kept your own: " + comma_list(kept));
    if (!failed.empty()) throw Failed(1, "could not write " + comma_list(failed));
}

}  // namespace tavrin
