/*
 * Answers each query by walking the embedded table afresh, so the functions share no state and
 * need no order of calls. skill_description finds a skill's SKILL.md and leaves the parsing to
 * front_matter_description.
 */
#include "skills/skills.h"

#include "cli/text.h"
#include "skills/skill_texts.h"

#include <algorithm>

namespace tavrin {

std::vector<SkillFile> bundled_skill_files() {
    std::vector<SkillFile> files;
    for (const SkillText& t : embedded_skill_texts())
        files.push_back({std::string(t.skill), std::string(t.path), std::string(t.content)});
    return files;
}

std::vector<std::string> bundled_skill_names() {
    std::vector<std::string> names;
    for (const SkillText& t : embedded_skill_texts())
        if (std::find(names.begin(), names.end(), t.skill) == names.end()) names.emplace_back(t.skill);
    return names;
}

// Given "---", "description: Foo", "---" as lines, the first sets `inside` and the second returns
// "Foo"; a description before the opening "---" is ignored.
std::string front_matter_description(std::string_view content) {
    constexpr std::string_view kKey = "description:";
    bool inside = false;
    while (true) {
        size_t end = content.find('\n');
        std::string_view piece = content.substr(0, end);
        if (piece == "---") {
            if (inside) return "";
            inside = true;
        } else if (inside && piece.starts_with(kKey)) {
            return trim_space(piece.substr(kKey.size()));
        }
        // Checked last, so a final line without a newline is still examined.
        if (end == std::string_view::npos) return "";
        content.remove_prefix(end + 1);
    }
}

std::string skill_description(std::string_view skill) {
    for (const SkillText& t : embedded_skill_texts())
        if (t.skill == skill && t.path == "SKILL.md") return front_matter_description(t.content);
    return "";
}

// Three agents share ".agents/skills", so a caller walking several targets meets that folder more
// than once.
std::vector<SkillTarget> skill_targets() {
    return {
        {"claude", {".claude/skills"}},
        {"codex", {".agents/skills"}},
        {"cursor", {".agents/skills"}},
        {"opencode", {".agents/skills"}},
        {"antigravity", {".gemini/config/skills"}},
    };
}

}  // namespace tavrin
