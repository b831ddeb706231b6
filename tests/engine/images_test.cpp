// Images: names and references, IDs, pulls and the engine's answers about them.
#include "engine/images.h"

#include "engine/stub_engine.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tavrin {
namespace {

using test::run;
using test::StubEngine;
using Argv = std::vector<std::string>;

TEST(PresentImageIds, OneRunForManyImages) {
    StubEngine stub("podman");
    // The engine fails as a whole when one image is unknown, yet still prints the IDs it found.
    // Those must be kept despite status 125, with the blank line dropped and the space trimmed.
    stub.answer("image-inspect", 125, "sha256:a\n\nsha256:b \n", "Error: c: image not known\n");
    std::vector<std::string> ids = run([] {
        std::vector<std::string> images{"a", "c", "b"};
        return present_image_ids(images);
    });
    EXPECT_EQ(ids, (Argv{"sha256:a", "sha256:b"}));
    EXPECT_EQ(stub.only_call(), (Argv{"image", "inspect", "--format", "{{.Id}}", "a", "c", "b"}));
    stub.clear_calls();
    // An empty list is answered without starting the engine.
    EXPECT_TRUE(run([] { return present_image_ids({}); }).empty());
    EXPECT_TRUE(stub.calls().empty());
}

TEST(ImageId, TrimmedIdOrTheEngineError) {
    StubEngine stub("podman");
    stub.answer("image-inspect", 0, "sha256:abc\n");
    ImageId found = run([] { return image_id("img"); });
    EXPECT_EQ(found.id, "sha256:abc");
    EXPECT_TRUE(run([] { return image_exists("img"); }));
    stub.answer("image-inspect", 1, "", "Error: img: image not known\n");
    ImageId missing = run([] { return image_id("img"); });
    // The id is absent, not an empty string, and the engine's trimmed message takes its place in
    // error.
    EXPECT_FALSE(missing.id);
    EXPECT_EQ(missing.error, "Error: img: image not known");
    EXPECT_FALSE(run([] { return image_exists("img"); }));
}

TEST(PullReference, ShortNamesGetTheRegistryUnderPodman) {
    struct Case {
        std::string image, want;
    };
    {
        StubEngine stub("podman");
        // A bare name goes to docker.io/library, but a tavrin-snap- name stays as it is even
        // though it has no registry either. Names with a slash are left alone, with or without a
        // registry host.
        const Case cases[] = {
            {"ubuntu:24.04", "docker.io/library/ubuntu:24.04"},
            {"tavrin-snap-x:latest", "tavrin-snap-x:latest"},
            {"some-org/tool:1", "some-org/tool:1"},
            {"quay.io/a/b:1", "quay.io/a/b:1"},
        };
        for (const auto& c : cases)
            EXPECT_EQ(run([&] { return pull_reference(c.image); }), c.want);
    }
    StubEngine stub("docker");
    // Under docker the short name stays, and the engine is not asked about it.
    EXPECT_EQ(run([] { return pull_reference("ubuntu:24.04"); }), "ubuntu:24.04");
    EXPECT_TRUE(stub.calls().empty());
}

TEST(PullImage, NoticeAndEngineOutputOnStderr) {
    StubEngine stub("podman");
    stub.answer("pull", 0, "sha256:abc\n", "Trying to pull...\n");
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    bool ok = run([] { return pull_image("ubuntu:24.04"); });
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ok);
    EXPECT_EQ(out, "");
    // The notice has to come before any engine output, and it shows the completed reference that
    // is actually pulled.
    EXPECT_TRUE(err.starts_with("tavrin: pulling docker.io/library/ubuntu:24.04\n")) << err;
    EXPECT_NE(err.find("sha256:abc\n"), std::string::npos);
    EXPECT_EQ(stub.only_call(), (Argv{"pull", "docker.io/library/ubuntu:24.04"}));

    stub.answer("pull", 125, "", "no such host\n");
    ::testing::internal::CaptureStderr();
    // Standard error is captured here just to keep the expected failure out of the test's output.
    EXPECT_FALSE(run([] { return pull_image("ubuntu:24.04"); }));
    ::testing::internal::GetCapturedStderr();
}

TEST(ImageId, AStoreBeingWrittenIsNoAnswerAboutTheImage) {
    // The ending "image not known" does not decide: it closes both a true case and the false
    // "inspecting object" one. The text before it tells a half-written store from an image that is
    // simply absent.
    const std::pair<std::string, bool> cases[] = {
        {"Error: reading image \"56d5a4\": locating image with ID \"56d5a4\": image not known", true},
        {"Error: locating item named \"manifest\" for image with ID \"16b8a8\" (consider removing the image to "
         "resolve the issue): file does not exist", true},
        {"Error: checking if image \"0454bb\" is dangling: reading data blob size \"manifest\" for \"bb3e54\": size "
         "is not known", true},
        {"Error: retrieving size of image \"47d2e8\": you may need to remove the image to resolve the error: locating "
         "image with ID \"47d2e8\": image not known", true},
        {"Error: inspecting object: tavrin-snap-x:latest: image not known", false},
        {"Error: No such image: tavrin-snap-x:latest", false},
        {"Cannot connect to the Docker daemon", false},
    };
    for (const auto& [err, want] : cases) EXPECT_EQ(image_read_raced(err), want) << err;
}

TEST(ImageRepository, NamesBothEnginesTake) {
    // Separators must stand between letters or digits. One dot, one or two underscores, or a run
    // of dashes will do, but "_-", ".-", ".." and "___" will not. Upper case, an empty part and a
    // tag are refused, and 255 characters is the longest name.
    const std::pair<std::string, bool> cases[] = {
        {"tavrin-snap-nightly", true},     {"tavrin-snap-v1.2_b__c---d", true},
        {"localhost/a/b", true},           {"tavrin-snap-Nightly", false},
        {"tavrin-snap-dev_", false},       {"tavrin-snap-dev_-20261215-0153", false},
        {"tavrin-snap-a..b", false},       {"tavrin-snap-a___b", false},
        {"tavrin-snap-a.-b", false},       {"tavrin-snap-a.", false},
        {"-a", false},                     {"a//b", false},
        {"a/", false},                     {"", false},
        {"a:b", false},                    {std::string(255, 'a'), true},
        {std::string(256, 'a'), false},
    };
    for (const auto& [name, want] : cases) EXPECT_EQ(valid_image_repository(name), want) << name;
}

TEST(ImageReferences, WhatTheEnginesReadAsAnImage) {
    struct Case {
        std::string text;
        bool transport;
        bool reference;
    };
    // A sha256 digest has 64 hex digits; "sha256:abc" below fails for being too short.
    const std::string digest = "sha256:" + std::string(64, 'a');
    // The two answers are independent. "docker-archive:/tmp/ok.tar" is no reference because a tag
    // cannot contain a slash, while "containers-storage:alpine" fits both readings. A caller that
    // must refuse transports therefore cannot rely on valid_image_reference alone.
    const Case cases[] = {
        {"alpine", false, true},
        {"alpine:3.20", false, true},
        {"localhost/tavrin-snap-kx:latest", false, true},
        {"registry.example.com:5000/team/app:1.0", false, true},
        {"127.0.0.1:1/tavrin-nosuch:1", false, true},
        {"app@" + digest, false, true},
        {"app:1@" + digest, false, true},
        {std::string(64, 'f'), false, true},
        {"docker-archive:/tmp/ok.tar", true, false},
        {"oci-archive:ok.tar", true, true},  // reads as "oci-archive", tag "ok.tar"
        {"containers-storage:alpine", true, true},
        {"docker://alpine", true, false},
        {"dir:/tmp/img", true, false},
        {"/tmp/ok.tar", false, false},
        {"./ok.tar", false, false},
        {"Alpine", false, false},
        {"alpine:", false, false},
        {"alpine:-x", false, false},
        {"app@sha256:abc", false, false},
        {"host:port/app", false, false},
        {"a b", false, false},
        {"", false, false},
    };
    for (const Case& c : cases) {
        // Names the text in both checks below, including the empty one.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(has_image_transport(c.text), c.transport);
        EXPECT_EQ(valid_image_reference(c.text), c.reference);
    }
}

}  // namespace
}  // namespace tavrin
