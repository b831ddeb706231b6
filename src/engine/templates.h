// The template names a box can be made from and the images they stand for.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

// The image of a template name (exact, case-sensitive); none for other words.
std::optional<std::string> template_image(std::string_view name);

}  // namespace tavrin
