// Shared by the snapshot and fork end-to-end tests: a user's session whose
// boxes and images are removed at the end (containers first, since the engine
// keeps an image that a container uses), and what the engine says of an image.
#pragma once

#include "boxes/box_session.h"

#include <boost/json/parse.hpp>

#include <chrono>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

namespace tavrin::test {

struct snap_session : box_session {
    std::vector<std::string> images;

    ~snap_session() {
        remove_containers(containers());
        names.clear();
        remove_images(images);
    }

    // A box made by the tool, running.
    std::string make_box(std::string_view prefix, Words flags = {}) {
        std::string name = new_name(prefix);
        Words args{"create", "--name", name, "--no-wait"};
        args.insert(args.end(), flags.begin(), flags.end());
        auto r = tavrin(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return name;
    }

    // A snapshot name no other test uses; its image is removed at the end.
    std::string new_snapshot(std::string_view prefix = "snap") {
        std::string name = unique_name(prefix);
        images.push_back(snapshot_image(name));
        return name;
    }
    static std::string snapshot_image(const std::string& name) { return "tavrin-snap-" + name + ":latest"; }

    // Saves the box as a new snapshot and gives its name.
    std::string take_snapshot(const std::string& box, Words flags = {}) {
        std::string name = new_snapshot();
        Words args{"snapshot", "save", box, "--name", name};
        args.insert(args.end(), flags.begin(), flags.end());
        auto r = tavrin(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return name;
    }

    // The ID of the image a copy's container was made from (the fork's
    // temporary name is gone once the copies exist), removed at the end.
    std::string fork_image_of(const std::string& copy) {
        auto r = engine({"inspect", "--type", "container", "--format", "{{.Image}}", "tavrin-" + copy});
        EXPECT_EQ(r.status, 0) << r.err;
        images.push_back(trimmed(r.out));
        return images.back();
    }

    // The fork images of a box the engine holds now, whoever made them.
    static std::vector<std::string> fork_images(const std::string& box) {
        std::string stem = "tavrin-fork-";
        for (char c : box) stem += c == '_' ? '-' : c;
        stem += '-';
        // podman can fail a listing while other processes write its image
        // store; that says nothing about the images.
        auto r = engine({"images", "--format", "{{.Repository}}"});
        for (int again = 0; again < 10 && r.status != 0; ++again) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            r = engine({"images", "--format", "{{.Repository}}"});
        }
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<std::string> found;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) {
            std::string name = line.substr(line.rfind('/') == std::string::npos ? 0 : line.rfind('/') + 1);
            // Also the one name all forks of the box once shared.
            bool shared = name + "-" == stem;
            if ((name.starts_with(stem) && name.size() == stem.size() + 16) || shared)
                found.push_back(name + ":latest");
        }
        return found;
    }

    // A later commit to the same name leaves this image without one: it is
    // removed at the end by its ID.
    void keep_id_of(const std::string& image) {
        auto r = engine({"image", "inspect", "--format", "{{.Id}}", image});
        if (r.status == 0) images.push_back(trimmed(r.out));
    }

    std::string snapshot_path(const std::string& name) const { return home.path + "/snapshots/" + name + ".json"; }
    bool has_snapshot(const std::string& name) const { return std::filesystem::exists(snapshot_path(name)); }
    Snapshot snapshot(const std::string& name) const {
        return Snapshot::from_json(boost::json::parse(slurp(snapshot_path(name))));
    }
};

// The lines of a listing, empty ones left out.
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

inline bool image_present(const std::string& image) {
    return engine({"image", "inspect", "--format", "{{.Id}}", image}).status == 0;
}

// The environment an image gives its containers, one NAME=value per entry.
inline std::vector<std::string> image_env(const std::string& image) {
    auto r = engine({"image", "inspect", "--format", "{{json .Config.Env}}", image});
    std::vector<std::string> env;
    if (r.status != 0) return env;
    boost::json::value doc = boost::json::parse(r.out);
    for (const auto& v : doc.as_array()) env.emplace_back(v.as_string());
    return env;
}

// Runs a shell line in the box's container, past the tool.
inline std::string in_box(const std::string& box, const std::string& line) {
    return trimmed(engine({"exec", "tavrin-" + box, "sh", "-c", line}).out);
}

}  // namespace tavrin::test
