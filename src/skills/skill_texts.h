// The skill texts, embedded by the build from the files under
// src/skills/texts (one <skill>/<path> file each), in the order the tool
// lists them. Constant data: nothing is built at start-up.
#pragma once

#include <span>
#include <string_view>

namespace tavrin {

struct SkillText {
    std::string_view skill;
    std::string_view path;
    std::string_view content;
};

std::span<const SkillText> embedded_skill_texts();

}  // namespace tavrin
