/*
 * Reads whose container or image stands under a name from one engine inspect, and stops a call
 * whose box another state folder holds. gate_boxes must come first: it fills the list of boxes
 * still to be looked at. run_box_gate and container_owner then take boxes off that list, inspect
 * them and pass the result to refuse_if_lost, which records a refusal and throws Failed. Both
 * lists are static and so shared by the whole process, and a recorded refusal stands until the
 * next gate_boxes.
 */
#include "engine/owner_gate.h"

#include "cli/error.h"
#include "cli/text.h"
#include "engine/images.h"
#include "engine/lookups.h"
#include "store/boxes_store.h"
#include "store/state_dir.h"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include <algorithm>
#include <utility>

namespace tavrin {

rt::task<std::string> home_label() {
    std::string folder = co_await state_folder_path();
    co_return std::string(kHomeLabelKey) + "=" + folder;
}

namespace {

// An engine ID as one engine word: hex digits (docker's may carry its
// algorithm in front).
bool engine_id_word(std::string_view id) {
    // The prefix alone is no ID, since nothing is left after it. Upper-case digits are refused
    // too, and no word that passes can begin with a dash, so the engine cannot read it as an
    // option.
    if (id.starts_with("sha256:")) id.remove_prefix(7);
    return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
}

}  // namespace

ContainerOwner owner_from_inspect(const CommandOutput& r) {
    ContainerOwner owner;
    owner.state = state_from_inspect(r);
    // A failed run leaves every field but the state at its default, so no label is taken from its
    // output.
    if (r.code != 0) return owner;
    // "<state>\t<id>\t<image>\t<labels as JSON>"
    std::string text = r.stdout_text();
    std::vector<std::string_view> cells;
    std::string_view rest = text;
    // At most three cuts are made, so the labels stay whole in the last cell:
    // "running\tab12\tsha256:cd\t{}" gives "running", "ab12", "sha256:cd" and "{}". With fewer
    // tabs there are fewer than four cells, and only the state is kept.
    for (int i = 0; i < 3; ++i) {
        size_t tab = rest.find('\t');
        if (tab == std::string_view::npos) break;
        cells.push_back(rest.substr(0, tab));
        rest = rest.substr(tab + 1);
    }
    cells.push_back(rest);
    owner.state = trim_space(cells[0]);
    if (cells.size() < 4) return owner;
    // A cell that is not hex leaves the ID empty, and owner_target then falls back to the
    // container's name.
    if (std::string id = trim_space(cells[1]); engine_id_word(id)) owner.id = id;
    if (std::string image = trim_space(cells[2]); engine_id_word(image)) owner.image = image;
    boost::system::error_code ec;
    boost::json::value labels = boost::json::parse(trim_space(cells[3]), ec);
    // JSON null, like text that does not parse, gives no object: the state and the IDs stay, and
    // the container counts as unlabelled.
    const boost::json::object* o = ec ? nullptr : labels.if_object();
    if (!o) return owner;
    auto text_of = [o](std::string_view key) -> std::optional<std::string> {
        // A label whose value is not a string reads as absent.
        const boost::json::value* v = o->if_contains(key);
        if (!v || !v->is_string()) return std::nullopt;
        return std::string(v->get_string());
    };
    owner.managed = text_of("tavrin.managed") == "1";
    owner.box = text_of("tavrin-name").value_or("");
    owner.home = text_of(kHomeLabelKey);
    return owner;
}

namespace {

// The boxes the call names whose containers the gate has not looked at yet.
std::vector<std::string>& ungated_boxes() {
    static std::vector<std::string> boxes;
    return boxes;
}

// The boxes the gate refused, with what it said: no later engine command of
// the call runs, clean-up runs included, so nothing reaches the container
// another state folder holds under the name.
std::vector<std::pair<std::string, std::string>>& refused_boxes() {
    static std::vector<std::pair<std::string, std::string>> boxes;
    return boxes;
}

// Whether `box` was waiting for the gate; it waits no more.
bool take_ungated(const std::string& box) {
    std::vector<std::string>& boxes = ungated_boxes();
    auto it = std::find(boxes.begin(), boxes.end(), box);
    if (it == boxes.end()) return false;
    boxes.erase(it);
    return true;
}

// The order of the fields is the order of the cells in owner_from_inspect, so the two must change
// together. The labels come last because that reader stops cutting after three tabs.
constexpr std::string_view kOwnerFormat = "{{.State.Status}}\t{{.Id}}\t{{.Image}}\t{{json .Config.Labels}}";

rt::task<ContainerOwner> look_at_owner(std::string box) {
    CommandOutput r = co_await inspect_box(std::move(box), std::string(kOwnerFormat));
    co_return owner_from_inspect(r);
}

// The gate's judgement of one look: a container another state folder's
// label claims, under the name of a box recorded here, makes the box lost.
// Without a record here the command says there is no such box.
rt::task<void> refuse_if_lost(const std::string& box, const ContainerOwner& owner) {
    std::optional<std::string> elsewhere = co_await other_state_folder(owner);
    if (!elsewhere) co_return;
    BoxRecordRead record = co_await read_box_record(box);
    // The box's record is read only once another folder's label is found, so the usual look costs
    // no read of it here.
    if (!record.present) co_return;
    // Recorded before the throw, so that a caller that catches Failed still meets the refusal at
    // its next run_box_gate.
    refused_boxes().emplace_back(box, lost_box_text(box, *elsewhere));
    throw Failed(1, refused_boxes().back().second);
}

}  // namespace

std::string lost_box_text(std::string_view box, std::string_view folder) {
    return "box '" + std::string(box) + "' is lost: " + held_elsewhere_text(box, folder);
}

void gate_boxes(std::vector<std::string> boxes) {
    std::vector<std::string>& waiting = ungated_boxes();
    // Both lists are emptied so that nothing waiting or refused from an earlier call carries over.
    waiting.clear();
    refused_boxes().clear();
    // A name the box-name rule refuses names no record: the command says so.
    for (std::string& box : boxes)
        if (valid_box_name(box) && std::find(waiting.begin(), waiting.end(), box) == waiting.end())
            waiting.push_back(std::move(box));
}

rt::task<void> run_box_gate() {
    if (!refused_boxes().empty()) throw Failed(1, refused_boxes().front().second);
    // The list is asked afresh each round, with no iterator kept, because it can change while a
    // look is awaited.
    while (!ungated_boxes().empty()) {
        std::string box = ungated_boxes().front();
        // Taken off before the look, because the look is itself an engine command and passes
        // through this gate: a box still on the list would be looked at again without end.
        ungated_boxes().erase(ungated_boxes().begin());
        ContainerOwner owner = co_await look_at_owner(box);
        co_await refuse_if_lost(box, owner);
    }
}

bool gate_let_through(std::string_view box) {
    if (!refused_boxes().empty()) return false;
    const std::vector<std::string>& waiting = ungated_boxes();
    // A box that gate_boxes was never given is not waiting, so it passes as long as nothing has
    // been refused.
    return std::find(waiting.begin(), waiting.end(), box) == waiting.end();
}

NamedOwner named_owner_from_inspect(const CommandOutput& r) {
    NamedOwner found;
    if (r.code != 0) {
        found.owner = owner_from_inspect(r);
        return found;
    }
    // "<name>\t" and then what owner_from_inspect reads.
    CommandOutput rest = r;
    // Only the first tab is cut here: "/web\trunning\tab12" gives the name "web" and leaves
    // "running\tab12" for owner_from_inspect.
    size_t tab = r.out.find('\t');
    if (tab == std::string::npos) {
        found.owner.state = "unknown";
        return found;
    }
    std::string_view name = std::string_view(r.out).substr(0, tab);
    if (name.starts_with('/')) name.remove_prefix(1);
    found.name = trim_space(name);
    rest.out = r.out.substr(tab + 1);
    found.owner = owner_from_inspect(rest);
    return found;
}

rt::task<NamedOwner> container_by_id(std::string id) {
    NamedOwner found;
    found.owner.state = "unknown";
    // An ID that fails the check returns with state "unknown" before any engine command is
    // started.
    if (!engine_id_word(id)) co_return found;
    std::vector<std::string> args{"inspect", "--type", "container", "--format",
                                  "{{.Name}}\t" + std::string(kOwnerFormat), std::move(id)};
    CommandOutput r = co_await docker_capture(std::move(args));
    co_return named_owner_from_inspect(r);
}

rt::task<ContainerOwner> container_owner(std::string box) {
    // The command's own first look at a box the call names is the gate's.
    bool gated = take_ungated(box);
    ContainerOwner owner = co_await look_at_owner(box);
    // Only a box that was still waiting is judged here. For others the owner is returned as found,
    // another folder's label included, and the caller has to ask other_state_folder.
    if (gated) co_await refuse_if_lost(box, owner);
    co_return owner;
}

ImageOwner image_owner_from_inspect(const CommandOutput& r) {
    ImageOwner owner;
    if (r.code != 0) return owner;
    // Set before the labels are parsed, so an image with unreadable labels still counts as
    // present, with no home.
    owner.present = true;
    boost::system::error_code ec;
    boost::json::value labels = boost::json::parse(trim_space(r.stdout_text()), ec);
    const boost::json::object* o = ec ? nullptr : labels.if_object();
    if (!o) return owner;
    if (const boost::json::value* home = o->if_contains(kHomeLabelKey); home && home->is_string())
        owner.home = std::string(home->get_string());
    return owner;
}

rt::task<ImageOwner> image_owner(std::string image) {
    check_image(image);
    std::vector<std::string> args{"image", "inspect", "--format", "{{json .Config.Labels}}", std::move(image)};
    CommandOutput r = co_await image_command(std::move(args));
    co_return image_owner_from_inspect(r);
}

rt::task<std::optional<std::string>> image_elsewhere(std::string image) {
    ImageOwner owner = co_await image_owner(std::move(image));
    if (!owner.present || !owner.home) co_return std::nullopt;
    bool ours = co_await names_this_state_folder(*owner.home);
    if (ours) co_return std::nullopt;
    co_return owner.home;
}

std::string image_held_elsewhere_text(std::string_view image, std::string_view folder) {
    return "the image '" + std::string(image) + "' belongs to the state folder " + std::string(folder);
}

rt::task<std::optional<std::string>> other_state_folder(const ContainerOwner& owner) {
    // Without a label, or without a container that was really seen, there is no claim to compare,
    // so this state folder is not looked up.
    if (!owner.home || owner.state == "missing" || owner.state == "unknown") co_return std::nullopt;
    bool ours = co_await names_this_state_folder(*owner.home);
    if (ours) co_return std::nullopt;
    co_return owner.home;
}

std::string held_elsewhere_text(std::string_view box, std::string_view folder) {
    return "a container named '" + container_name(box) + "' belongs to the state folder " +
           std::string(folder);
}

std::string owner_target(const ContainerOwner& owner, std::string_view box) {
    return owner.id.empty() ? container_name(box) : owner.id;
}

}  // namespace tavrin
