// Image claims: while the tool makes an image (a snapshot's commit, a fork's
// temporary image) that no record names yet, a claim file under
// <home>/claims/ names the process making it (pid and start time, as a lease
// does) and the images it may leave. The process removes its images and the
// claim on every road it controls, signals included; what a process killed
// outright leaves is found by its dead claim and removed by the next save,
// fork or gc. A claim's file name is its key: a second claim of the same key
// while the first one's process lives is refused, which is how saves of one
// snapshot name exclude each other.
#pragma once

#include "runtime/rt.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// A claim held by this process; its file goes with the object.
class ImageClaim {
public:
    ImageClaim() = default;
    explicit ImageClaim(std::string path) : path_(std::move(path)) {}
    ~ImageClaim() { drop(); }
    ImageClaim(ImageClaim&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
    ImageClaim& operator=(ImageClaim&& o) noexcept;
    ImageClaim(const ImageClaim&) = delete;
    ImageClaim& operator=(const ImageClaim&) = delete;
    bool held() const { return !path_.empty(); }
    // One more image the claim names (an ID learnt on the way). Best effort.
    rt::task<void> add(std::string image);
    // Removes the claim file at once; idempotent.
    void drop() noexcept;

private:
    std::string path_;
};

// The claim `key` (letters, digits, "-", "_", "." only) naming `images`, or
// none when a live process holds it. A state directory that cannot be written
// raises the system's error: an image nobody could account for is not made.
rt::task<std::optional<ImageClaim>> take_image_claim(std::string key, std::vector<std::string> images);

// A claim whose process is gone, the images it names, and how long ago it
// was last written.
struct DeadClaim {
    std::string path;
    std::vector<std::string> images;
    int64_t age_secs = 0;
};
// Every dead claim, read from the claims folder (none when it is absent).
// A dead claim taken over by a new holder of its key is kept aside under a
// name of its own ("<key>.left-<random>"), so what it names is still swept.
rt::task<std::vector<DeadClaim>> dead_image_claims();
// How long after its last write a dead claim still counts as covering an
// engine call under way: a daemon's commit goes on after the tool that asked
// for it is killed, and its image appears only when it ends.
inline constexpr int64_t kClaimSettleSecs = 1800;
// Removes a dead claim once its images are gone, unless a process took it
// over meanwhile.
rt::task<void> remove_dead_claim(std::string path);

// The lock of the claims folder, held by a sweep from its last look at an
// image to its removal, so no claim is taken (and no record written under
// one) meanwhile.
rt::task<rt::file_lock> lock_image_claims();
// With that lock held: whether the claim at `path` is still there and dead,
// and every image that the claims of live processes name.
rt::task<bool> claim_still_dead(std::string path);
rt::task<std::vector<std::string>> live_claimed_images();

// The text of a claim file: "<pid> <start ticks>", then one image a line.
std::string claim_text(int pid, uint64_t start_ticks, const std::vector<std::string>& images);

// A claim's first line is written right after its file is made. One not yet
// whole in a file this many seconds old was cut short (a crash between the
// two, a full disk), not a write under way.
inline constexpr int64_t kClaimWriteGraceSecs = 60;

// The images of a claim's text (whole lines only), and whether its process
// is alive. A first line not yet whole counts as alive while the file is
// younger than kClaimWriteGraceSecs (`age_secs` old), unless the process it
// already names whole is gone.
struct ClaimReading {
    bool alive = false;
    std::vector<std::string> images;
};
ClaimReading read_claim_text(std::string_view text, int64_t age_secs);

}  // namespace tavrin
