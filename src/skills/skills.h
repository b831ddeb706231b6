// The built-in agent skills and the agents that can take them: pure queries
// over data the build embedded. Nothing here touches the disk.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// The line by which the installer knows a SKILL.md that it wrote.
inline constexpr std::string_view kSkillMarker = "installed-by: tavrin";

// One file of a skill: its folder name, its path inside that folder ("/" as
// separator, "SKILL.md" first), and its whole text.
struct SkillFile {
    std::string skill;
    std::string path;
    std::string content;
};

// One agent: its name (also its flag and --target value) and its skill
// folders relative to the home folder.
struct SkillTarget {
    std::string name;
    std::vector<std::string> dirs;
};

// Every file of every skill, skill by skill, each skill's SKILL.md first.
std::vector<SkillFile> bundled_skill_files();

// The skills' names in order of first appearance.
std::vector<std::string> bundled_skill_names();

// The description line of the skill's SKILL.md front matter; "" for an
// unknown skill or a front matter without one.
std::string skill_description(std::string_view skill);

// The description in a SKILL.md text: the first "description:" line between
// the opening "---" and the closing one, trimmed; "" when there is none.
std::string front_matter_description(std::string_view content);

// The agents, in their fixed order.
std::vector<SkillTarget> skill_targets();

}  // namespace tavrin
