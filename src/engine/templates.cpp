/*
 * Turns a fixed set of short template words into full image references by scanning a small
 * constant table; several words may share one image.
 */
#include "engine/templates.h"

#include "engine/images.h"

#include <utility>

namespace tavrin {

std::optional<std::string> template_image(std::string_view name) {
    static const std::pair<std::string_view, std::string_view> table[] = {
        {"default", "debian:bookworm-slim"}, {"debian", "debian:bookworm-slim"},
        {"ubuntu", "ubuntu:24.04"},          {"alpine", "alpine:3.20"},
        {"node", "node:22-bookworm"},        {"agent", "node:22-bookworm"},
        {"python", "python:3.12-bookworm"},  {"go", "golang:1.23-bookworm"},
        {"golang", "golang:1.23-bookworm"},  {"rust", "rust:1.83-bookworm"},
    };
    for (const auto& [template_name, image] : table) {
        if (template_name != name) continue;
        std::string reference(kPublicRegistry);
        // Table entries name no registry or namespace, so both go in front: "go" gives
        // kPublicRegistry followed by "/library/golang:1.23-bookworm".
        reference.append("/library/").append(image);
        return reference;
    }
    return std::nullopt;
}

}  // namespace tavrin
