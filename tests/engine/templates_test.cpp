// The template table.
#include "engine/templates.h"

#include "engine/stub_engine.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tavrin {
namespace {

// Looks up each name in a table with template_image and compares the whole optional, so a known
// name must give its exact image reference and an unknown one no value.
TEST(TemplateImage, Table) {
    struct Case {
        std::string name;
        std::optional<std::string> want;
    };
    // Matching is exact: "Default" differs only in case and "node " only by its trailing space,
    // yet both must give nullopt.
    const Case cases[] = {
        {"default", "docker.io/library/debian:bookworm-slim"},
        {"debian", "docker.io/library/debian:bookworm-slim"},
        {"ubuntu", "docker.io/library/ubuntu:24.04"},
        {"alpine", "docker.io/library/alpine:3.20"},
        {"node", "docker.io/library/node:22-bookworm"},
        {"agent", "docker.io/library/node:22-bookworm"},
        {"python", "docker.io/library/python:3.12-bookworm"},
        {"go", "docker.io/library/golang:1.23-bookworm"},
        {"golang", "docker.io/library/golang:1.23-bookworm"},
        {"rust", "docker.io/library/rust:1.83-bookworm"},
        {"Default", std::nullopt},
        {"node ", std::nullopt},
        {"", std::nullopt},
    };
    // A mismatch does not stop the loop, so the name is printed to tell which row failed.
    for (const auto& c : cases) EXPECT_EQ(template_image(c.name), c.want) << c.name;
}

}  // namespace
}  // namespace tavrin
