# Writes OUT, a C++ source holding the bytes of the skill texts: FILES (paths
# under ROOT of the form <skill>/<path>, in the order the tool lists them).
# Run as: cmake -DROOT=... -DFILES=a;b -DOUT=... -P embed_skill_texts.cmake
set(body "")
foreach(file IN LISTS FILES)
  string(FIND "${file}" "/" slash)
  string(SUBSTRING "${file}" 0 ${slash} skill)
  math(EXPR rest "${slash} + 1")
  string(SUBSTRING "${file}" ${rest} -1 path)
  file(READ "${ROOT}/${file}" hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  # Every byte as a \x escape (each is followed by a backslash or a quote, so
  # no escape runs into the next character), 24 bytes to a line.
  string(REGEX REPLACE "(..)" "\\\\x\\1" escaped "${hex}")
  string(REPEAT "\\\\x.." 24 line_of_bytes)
  string(REGEX REPLACE "(${line_of_bytes})" "\\1\"\n        \"" escaped "${escaped}")
  string(APPEND body "    {\"${skill}\", \"${path}\",\n     std::string_view(\n        \"${escaped}\",\n        ${size})},\n")
endforeach()

set(text "// Generated at build time from src/skills/texts; edit those files instead.
#include \"skills/skill_texts.h\"

namespace tavrin {

namespace {

constexpr SkillText texts[] = {
${body}};

}  // namespace

std::span<const SkillText> embedded_skill_texts() { return texts; }

}  // namespace tavrin
")

# Rewritten only when it changes, so an unchanged text recompiles nothing.
set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
