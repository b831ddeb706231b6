#include "boxes/leftovers.h"

#include "cli/args.h"
#include "cli/output.h"
#include "cli/text.h"
#include "engine/containers.h"
#include "engine/engine.h"
#include "engine/owner_gate.h"
#include "store/boxes_store.h"
#include "store/state_dir.h"

#include <algorithm>

namespace tavrin {

namespace {

constexpr std::string_view kContainerPrefix = "tavrin-";

// Whether a record file of the box is there, readable or not: a record that
// does not decode still speaks for its container (rm clears both).
rt::task<bool> has_record(std::string box) {
    BoxRecordRead read = co_await read_box_record(std::move(box));
    co_return read.present;
}

bool old_enough(const ListedContainer& item, int64_t now, int64_t grace) {
    return item.created_at && now - *item.created_at >= grace;
}

// Whether a record names the image by its ID (a box made from an image ID).
bool named_by_record(const std::string& id, const std::vector<std::string>& recorded) {
    std::string bare = id.starts_with("sha256:") ? id.substr(7) : id;
    return std::any_of(recorded.begin(), recorded.end(), [&](const std::string& name) {
        std::string image = name.starts_with("sha256:") ? name.substr(7) : name;
        return image.size() >= 12 && bare.starts_with(image);
    });
}

// The boxes whose records could name the container as the engine has it
// now: the box of the name the listing gave, of its current name and of its
// name label; in the one order every holder of two boxes' locks takes them.
std::vector<std::string> boxes_naming(const ListedContainer& item, const NamedOwner& now) {
    std::vector<std::string> boxes;
    for (std::optional<std::string> box :
         {container_box_name(item.name), container_box_name(now.name), std::optional<std::string>(now.owner.box)})
        if (box && valid_box_name(*box)) boxes.push_back(std::move(*box));
    std::sort(boxes.begin(), boxes.end());
    boxes.erase(std::unique(boxes.begin(), boxes.end()), boxes.end());
    return boxes;
}

// How often the container is looked up again when a rename moved it between
// the look and the locks; past that it waits for the next pass.
constexpr int kRemovalLooks = 3;

// One unrecorded container, judged again at the moment of its removal. The
// listing may be old: a rename may since have given the container (same ID)
// the name of a box that has a record. So the container is looked up by its
// ID, the locks of every box that could name it are taken (a command that
// records, renames or removes a box holds that box's lock, so what it does
// is judged once it is done), and under them it is looked up again: only a
// container still under that name, still this state directory's, that no
// record names under its name or its label goes, by its ID.
rt::task<bool> remove_unrecorded(const ListedContainer& item) {
    for (int look = 0; look < kRemovalLooks; ++look) {
        NamedOwner before = co_await container_by_id(item.id);
        if (before.owner.state == "missing" || before.owner.state == "unknown") co_return false;
        std::vector<std::string> boxes = boxes_naming(item, before);
        std::vector<rt::file_lock> locks;
        for (const std::string& box : boxes) locks.push_back(co_await lock_box(box));
        NamedOwner now = co_await container_by_id(item.id);
        if (now.owner.state == "missing" || now.owner.state == "unknown") co_return false;
        if (now.name != before.name || now.owner.box != before.owner.box) continue;
        std::optional<std::string> elsewhere = co_await other_state_folder(now.owner);
        if (elsewhere) co_return false;
        bool recorded = false;
        for (const std::string& box : boxes) recorded = recorded || co_await has_record(box);
        if (recorded) co_return false;
        CommandOutput r = co_await remove_container_named(item.id);
        // The names locked here name no box: they keep no lock folder. Let
        // go first: a folder goes only while no one holds its lock.
        locks.clear();
        for (const std::string& box : boxes) co_await drop_empty_lock_folder_of_absent(box);
        co_return r.code == 0;
    }
    co_return false;
}

}  // namespace

int64_t leftover_grace_secs() {
    if (std::optional<std::string> text = rt::get_env("TAVRIN_GC_GRACE"))
        if (std::optional<int32_t> secs = parse_int32(trim_space(*text)); secs && *secs >= 0) return *secs;
    return kLeftoverGraceSecs;
}

std::optional<std::string> container_box_name(std::string_view container) {
    if (!container.starts_with(kContainerPrefix)) return std::nullopt;
    std::string_view rest = container.substr(kContainerPrefix.size());
    std::string box(rest.substr(0, rest.find('.')));
    if (!valid_box_name(box)) return std::nullopt;
    return box;
}

rt::task<HomeLeftovers> leftovers_in(std::vector<ListedContainer> own) {
    HomeLeftovers found;
    for (ListedContainer& item : own) {
        std::optional<std::string> box = container_box_name(item.name);
        if (!box) continue;
        bool recorded = co_await has_record(*box);
        if (recorded) continue;
        bool astray = false;
        if (item.box && *item.box != *box && valid_box_name(*item.box)) astray = co_await has_record(*item.box);
        (astray ? found.astray : found.unrecorded).push_back(std::move(item));
    }
    co_return found;
}

rt::task<std::vector<ListedContainer>> unrecorded_in(std::vector<ListedContainer> own) {
    HomeLeftovers found = co_await leftovers_in(std::move(own));
    co_return std::move(found.unrecorded);
}

rt::task<std::optional<HomeLeftovers>> home_leftovers() {
    std::optional<std::vector<ListedContainer>> listed = co_await home_containers();
    if (!listed) co_return std::nullopt;
    co_return co_await leftovers_in(std::move(*listed));
}

rt::task<std::optional<std::vector<ListedContainer>>> unrecorded_containers() {
    std::optional<HomeLeftovers> found = co_await home_leftovers();
    if (!found) co_return std::nullopt;
    co_return std::move(found->unrecorded);
}

std::string unrecorded_text(const std::vector<ListedContainer>& containers) {
    std::string names;
    for (const ListedContainer& item : containers) {
        if (!names.empty()) names += ", ";
        names += item.name;
    }
    bool one = containers.size() == 1;
    return std::string(one ? "container " : "containers ") + names + (one ? " has" : " have") +
           " no box record; `tavrin gc` removes " + (one ? "it" : "them") + " once " + (one ? "it is" : "they are") +
           " " + format_duration(leftover_grace_secs()) + " old";
}

std::string astray_text(const std::vector<ListedContainer>& containers) {
    std::string text;
    for (const ListedContainer& item : containers) {
        if (!text.empty()) text += "; ";
        text += "container " + item.name + " holds box '" + item.box.value_or("") + "' under another name";
    }
    return text + "; `tavrin gc` gives a box such a container when its own is gone, and never removes it";
}

std::vector<std::string> due_unrecorded_containers(const std::vector<ListedContainer>& unrecorded, int64_t now,
                                                   int64_t grace) {
    std::vector<std::string> due;
    for (const ListedContainer& item : unrecorded)
        if (old_enough(item, now, grace) && !item.id.empty() && item.id.front() != '-') due.push_back(item.name);
    return due;
}

rt::task<std::vector<std::string>> sweep_unrecorded_containers(std::vector<ListedContainer> unrecorded, int64_t now,
                                                               int64_t grace) {
    std::vector<std::string> removed;
    for (const ListedContainer& item : unrecorded) {
        if (!old_enough(item, now, grace) || item.id.empty() || item.id.front() == '-') continue;
        bool gone = false;
        try {
            gone = co_await remove_unrecorded(item);
        } catch (...) {
            // A box another command holds, or an engine that does not
            // answer: the next pass looks again.
            rt::rethrow_if_cancelled();
        }
        if (gone) removed.push_back(item.name);
    }
    co_return removed;
}

rt::task<bool> sweep_unnamed_images(int64_t now, int64_t grace, std::vector<std::string> recorded) {
    std::optional<std::vector<ListedContainer>> images = co_await unnamed_home_images();
    if (!images) co_return false;
    for (const ListedContainer& image : *images) {
        if (!old_enough(image, now, grace) || image.id.empty() || image.id.front() == '-') continue;
        if (named_by_record(image.id, recorded)) continue;
        // Without force: the engine keeps an image a container still uses.
        std::vector<std::string> args{"image", "rm", image.id};
        try {
            co_await docker_capture(std::move(args));
        } catch (...) {
            rt::rethrow_if_cancelled();
        }
    }
    co_return true;
}


}  // namespace tavrin
